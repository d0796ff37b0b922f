"""Admission of prompts by KV room: the input processor's hook, the tables read once per processor,
the predictor once per tables file, the room as the cache sizes its second memory, and the refusal
as vLLM's validation error."""

import logging
import types

import numpy as np
import pytest

from tests.python.kv_standins import kv_modules, write_tables  # noqa: F401 (a fixture)
from tests.python.vllm_standins import fresh  # noqa: F401 (autouse)
from vllm.config import CacheConfig, VllmConfig
from vllm.config.model import ModelConfig
from vllm.exceptions import VLLMValidationError
from vllm.v1.engine.input_processor import InputProcessor


@pytest.fixture
def gate(kv_modules, monkeypatch):  # noqa: F811
    import importlib
    import sys
    monkeypatch.delitem(sys.modules, "pelk_gpu.vllm_gate", raising=False)
    g = importlib.import_module("pelk_gpu.vllm_gate")
    yield g
    sys.modules.pop("pelk_gpu.vllm_gate", None)


def processor(tables=None, blocks=100, block_size=16):
    ac = {"pelk": {"kv": "lossless", "kv_tables": {"path": tables}}} if tables else {}
    mc = ModelConfig(model="org/m", hf_config=types.SimpleNamespace(), max_model_len=8192)
    return InputProcessor(VllmConfig(model_config=mc, cache_config=CacheConfig(block_size=block_size,
                                                                               num_gpu_blocks=blocks),
                                     additional_config=ac))


class Need:
    """A predictor whose blocks add up to `need`."""
    active = True

    def __init__(self, need):
        self.need = need

    def blocks(self, ids):
        return np.array([self.need], dtype=np.int32) if len(ids) else np.zeros(0, dtype=np.int32)


def ready(ip, need, room):
    ip.__dict__["_pelk_front"] = (Need(need), {"heads": 8})
    ip.__dict__["_pelk_room"] = room
    return ip


@pytest.mark.parametrize("need, room, refused", [(1500, 1000, None), (1501, 1000, "1,501 against 1,000"),
                                                 (0, 0, None), (1, 0, "1 against 0")])
def test_check_against_the_room(gate, need, room, refused):
    ip = ready(processor(), need, room)
    ids = list(range(37))
    if refused is None:
        assert gate.check(ip, ids) == need
        return
    with pytest.raises(VLLMValidationError) as e:
        gate.check(ip, ids)
    assert e.value.args[0] == (f"pelk kv: this prompt needs more room in the lossless KV cache than it has ({refused}): "
                            "send a shorter prompt, or serve with kv off")
    assert (e.value.parameter, e.value.value) == ("prompt", 37)


def test_the_room_is_computed_once_the_cache_is_sized(gate, kv_modules, monkeypatch):  # noqa: F811
    ip = processor(blocks=None)
    ip.__dict__["_pelk_front"] = (Need(10 ** 9), {"heads": 8, "layers": 2})
    assert gate.check(ip, [1]) == 10 ** 9 and ip.__dict__["_pelk_room"] is None
    ip.vllm_config.cache_config.num_gpu_blocks = 100000
    with pytest.raises(VLLMValidationError):
        gate.check(ip, [1])
    c = kv_modules.vllm_cache
    pct = c.second_percent({"heads": 8, "layers": 2})
    leaf = c.leaf_bytes(8, c.free_bay(8))
    assert ip.__dict__["_pelk_room"] == int(pct / 100 * (100000 * 2 * leaf) / (8 * 2048)) > c.SECOND_MIN


@pytest.mark.parametrize("meta, blocks, block_size, want", [
    ({"heads": 8, "layers": 2}, 1, 16, 256),  # a tiny cache: the floor
    ({"heads": 8, "layers": 0}, 10 ** 6, 8, "layers 1, one leaf a block"),
    ({"heads": 8}, 10 ** 6, 32, "layers 1, two leaves a block"),
])
def test_room(gate, kv_modules, meta, blocks, block_size, want):  # noqa: F811
    c = kv_modules.vllm_cache
    vc = processor(blocks=blocks, block_size=block_size).vllm_config
    if isinstance(want, str):
        leaves = max(block_size // c.PT, 1)
        pct = c.second_percent(meta)
        want = max(c.SECOND_MIN, int(pct / 100 * (blocks * leaves * c.leaf_bytes(8, c.free_bay(8))) / (8 * 2048)))
    assert gate.room(vc, meta) == want


def test_no_second_memory_no_room(gate, kv_modules, monkeypatch):  # noqa: F811
    monkeypatch.setattr(kv_modules.vllm_cache, "second_percent", lambda meta, H=0: 0.0)
    assert gate.room(processor().vllm_config, {"heads": 8}) == 0


def test_the_hook_wraps_once_and_tests_decoder_token_prompts_only(gate, monkeypatch):
    seen, checked = [], []
    monkeypatch.setattr(InputProcessor, "_validate_model_input", lambda self, p, kind: seen.append(kind))
    own = InputProcessor._validate_model_input
    assert gate.install_front() is True
    wrapped = InputProcessor._validate_model_input
    assert gate.install_front() is True and InputProcessor._validate_model_input is wrapped
    assert wrapped._pelk_checks is True and wrapped.__wrapped__ is own
    monkeypatch.setattr(gate, "check", lambda ip, ids: checked.append(ids))
    ip = processor()
    prompts = [({"type": "token", "prompt_token_ids": [1, 2]}, "decoder"),
               ({"type": "embeds", "prompt_embeds": [[0.0]], "prompt_token_ids": [3]}, "decoder"),
               ({"type": "token", "prompt_token_ids": [4]}, "encoder"), ({"type": "token"}, "decoder")]
    for prompt, kind in prompts:
        assert ip._validate_model_input(prompt, kind) is None
    assert seen == [kind for _, kind in prompts] and checked == [[1, 2]]


def test_vllm_s_own_validation_comes_first(gate, monkeypatch):
    monkeypatch.setattr(InputProcessor, "_validate_model_input", InputProcessor._validate_model_input)
    gate.install_front()
    assert InputProcessor._validate_model_input.__name__ == "_validate_model_input"
    monkeypatch.setattr(gate, "check", lambda ip, ids: pytest.fail("checked"))
    with pytest.raises(VLLMValidationError, match="longer than the maximum model length"):
        processor()._validate_model_input({"type": "token", "prompt_token_ids": [0] * 8193}, "decoder")


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "vllm.pelk"]


def test_front_reads_the_tables_once_and_a_failure_is_told_once(gate, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    assert gate.front(processor()) is None
    for ac in (None, {"pelk": None}, {"pelk": {"kv_tables": "t.npz"}}, {"pelk": {"kv_tables": {"path": ""}}}):
        ip = processor()
        ip.vllm_config.additional_config = ac
        assert gate.front(ip) is None and gate.check(ip, [1]) == 0
    gone = str(tmp_path / "gone.npz")
    ip = processor(gone)
    assert gate.front(ip) is None and gate.front(ip) is None and gate.check(ip, [1]) == 0
    [(level, text)] = records(caplog)
    assert level == "WARNING" and text.startswith(f"pelk kv: this process cannot read the KV tables {gone} (")
    assert text.endswith("): a prompt that could never fit the cache is ended by the engine with an error finish, "
                         "not refused with a 400")


def test_tables_of_an_earlier_version_warn_once_per_file(gate, tmp_path, caplog):
    caplog.set_level(logging.INFO)
    old = write_tables(tmp_path / "old.npz", {})
    for _ in range(2):
        assert gate.front(processor(old)) is None
    assert records(caplog) == [("WARNING", f"pelk kv: the tables {old} were made by an earlier version: requests are "
                                           "not held back for room before they run, only preempted where the cache "
                                           "runs out; make new tables (python -m pelk_gpu kvplan MODEL)")]


def test_a_predictor_is_made_once_per_tables_file_and_only_when_it_tells_something(gate, kv_modules, tmp_path,
                                                                                  monkeypatch):  # noqa: F811
    made = []
    real = kv_modules.kvplan.Predictor

    def counting(exc, heads, capacity):
        made.append((heads, capacity))
        return real(exc, heads, capacity)
    monkeypatch.setattr(kv_modules.kvplan, "Predictor", counting)
    counts = np.zeros((300, 2), dtype=np.int16)
    counts[7] = 4000
    loud = write_tables(tmp_path / "loud.npz", {}, counts)
    quiet = write_tables(tmp_path / "quiet.npz", {}, np.zeros((300, 2)))
    headless = write_tables(tmp_path / "headless.npz", {"heads": 0}, counts)
    p, meta = gate.front(processor(loud))
    assert p.active and meta["heads"] == 8 and gate.front(processor(loud))[0] is p
    assert gate.front(processor(quiet)) is None and gate.front(processor(headless)) is None
    c = kv_modules.vllm_cache
    assert made == [(8, c.free_bay(8) + c.ND * c.CH)] * 2 and gate.predictor(None) is None
