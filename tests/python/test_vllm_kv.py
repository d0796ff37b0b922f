"""The lossless KV cache's decision (its ten rows), its refusals (fifteen rows, in order), the tables'
preparation at configuration time (the engine arguments, the fallbacks of kv auto, the scheduler
class) and their set-up at model build (the band search and its four refusals), on the fake vLLM
with the KV-tables and cache modules of kv_standins."""

import logging
import os
import types

import pytest
import torch

from tests.python.kv_standins import kv_modules, write_tables  # noqa: F401 (a fixture)
from tests.python.vllm_standins import fresh, va  # noqa: F401 (fresh: autouse)
from vllm.config import (AttentionConfig, CacheConfig, KVTransferConfig, ParallelConfig, SchedulerConfig,
                         SpeculativeConfig, VllmConfig)
from vllm.config.model import ModelConfig
from vllm.platforms import interface
from vllm.v1.attention.backends.registry import AttentionBackendEnum, register_backend

CUSTOM = AttentionBackendEnum.CUSTOM


def model(**over):
    """A text configuration: 32 query heads over 8 KV heads of 128."""
    return types.SimpleNamespace(**{"num_attention_heads": 32, "num_key_value_heads": 8, "head_dim": 128,
                                    "hidden_size": 4096, "max_position_embeddings": 8192, **over})


def config(hf=None, mml=8192, gpu="NVIDIA L4", cap=(9, 0), model_fields=None, **parts):
    interface.Platform._name, interface.Platform._capability = gpu, cap
    mc = ModelConfig(model="org/m", hf_config=hf or model(), max_model_len=mml, **(model_fields or {}))
    return VllmConfig(model_config=mc, **parts)


# ---- the decision -------------------------------------------------------------------------------

R1X = ("pelk: the KV cache stays vLLM's (kv auto): exact is on, and with the lossless KV cache it would run every "
       "request on a bf16 copy of its cache (slower, more memory): kv lossless asks for that")
R1V = ("pelk: the KV cache stays vLLM's (kv auto): verify is on, and with the lossless KV cache it would keep a bf16 "
       "copy of the cache (more memory): kv lossless asks for that")
WINDOW = "--max-model-len 40,961: the KV cache's tables cover up to 40,960 positions"
BLOCK = "--block-size 8: a multiple of 16"


def r2(name):
    return ("pelk: the KV cache stays vLLM's here (kv auto holds it on an A100, an L4, an H100 and a GH200, where it "
            f"is measured faster; this is {name}: kv lossless turns it on)")


@pytest.mark.parametrize("kv, ev, gpu, hf, more, want", [
    ("off", (False, False), None, None, {}, ("off", None, None)),
    ("auto", (True, True), "NVIDIA L4", None, {}, ("off", R1X, "info")),
    ("auto", (False, True), "NVIDIA L4", None, {}, ("off", R1V, "info")),
    ("auto", (False, False), "NVIDIA L40S", None, {}, ("off", r2("NVIDIA L40S"), "info")),
    ("auto", (False, False), "NVIDIA L4", model(head_dim=256), {},
     ("off", "pelk: the KV cache stays vLLM's (kv auto): it is not measured faster than vLLM's own yet for a model of "
             "head size 256: kv lossless turns it on", "info")),
    ("auto", (False, False), "NVIDIA L4", None, {}, ("lossless", None, None)),
    ("auto", (False, False), "NVIDIA H100 80GB HBM3", None, {"cache_config": CacheConfig(block_size=8)},
     ("off", f"pelk: the KV cache stays vLLM's (kv auto): {BLOCK}", "info")),
    ("auto", (False, False), "NVIDIA A100-SXM4-80GB", None, {"mml": 40961},
     ("off", f"pelk: the KV cache stays vLLM's (kv auto): {WINDOW}", "info")),
    ("lossless", (True, True), "NVIDIA L40S", None, {"cache_config": CacheConfig(block_size=8), "mml": 40961},
     ValueError(f"pelk: kv lossless is not held here: {BLOCK}; {WINDOW}")),
    ("lossless", (True, False), "NVIDIA L40S", model(head_dim=256), {}, ("lossless", None, None)),
    ("lossless", (False, False), "NVIDIA L40S", None, {"mml": 40961},
     ("off", f"pelk: kv lossless is off for this run, and vLLM's own KV cache serves the model's window: {WINDOW}; "
             "serve with --max-model-len 40960 or less to use it", "warning")),
])
def test_kv_decide(kv_modules, kv, ev, gpu, hf, more, want):  # noqa: F811
    vc = None if kv == "off" else config(hf, gpu=gpu, **more)
    if isinstance(want, Exception):
        with pytest.raises(ValueError) as e:
            va._kv_decide(vc, kv, vc.model_config.hf_config, *ev)
        assert str(e.value) == str(want)
        return
    assert va._kv_decide(vc, kv, None if vc is None else vc.model_config.hf_config, *ev) == want


@pytest.mark.parametrize("gpu, shown", [("NVIDIA GH200 480GB", None), ("NVIDIA A10", "NVIDIA A10"),
                                        ("NVIDIA H200", "NVIDIA H200"), ("nvidia a100", "nvidia a100"),
                                        ("", "a GPU of unknown name"), (None, "a GPU of unknown name")])
def test_kv_auto_by_the_gpu_s_name(kv_modules, gpu, shown):  # noqa: F811
    vc = config(gpu=gpu)
    want = ("lossless", None, None) if shown is None else ("off", r2(shown), "info")
    assert va._kv_decide(vc, "auto", vc.model_config.hf_config) == want  # None: the query raises


@pytest.mark.parametrize("hf, want", [
    (None, None), (model(), None), (model(head_dim=256), "head size 256"),
    (model(head_dim=None, hidden_size=8192, num_attention_heads=32), "head size 256"),
    (model(layer_types=["full_attention", "linear_attention"]), "linear-attention layers"),
    (model(head_dim=256, layer_types=["linear_attention"]), "head size 256 and linear-attention layers"),
])
def test_kv_unmeasured(hf, want):
    assert va._kv_unmeasured(hf) == want


@pytest.mark.parametrize("mml, want", [(40960, None), (4096, None), (40961, WINDOW)])
def test_kv_window(kv_modules, mml, want):  # noqa: F811
    assert va._kv_window(config(mml=mml)) == want


def test_kv_backend_routes_full_attention_to_custom_once():
    vc = config()
    before = {"sliding_attention": AttentionBackendEnum.FLASH_ATTN}
    vc.attention_config.backend_per_kind = types.MappingProxyType(before)
    va._kv_backend(vc)
    per = vc.attention_config.backend_per_kind
    assert per == {**before, "full_attention": CUSTOM} and "full_attention" not in before
    va._kv_backend(vc)
    assert vc.attention_config.backend_per_kind is per


@pytest.mark.parametrize("given", [None, {}])
def test_kv_backend_takes_no_choice_per_kind_as_none_or_empty(given):
    vc = config()
    assert vc.attention_config.backend_per_kind == {}  # vLLM's own default
    vc.attention_config.backend_per_kind = given
    va._kv_backend(vc)
    assert vc.attention_config.backend_per_kind == {"full_attention": CUSTOM}


# ---- the refusals -------------------------------------------------------------------------------

def other_plugin():
    register_backend(CUSTOM, "another.Backend")


@pytest.mark.parametrize("change, want", [
    ({"parallel_config": ParallelConfig(tensor_parallel_size=2, pipeline_parallel_size=2)},
     "tensor, pipeline and context parallel are not held yet (one GPU)"),
    ({"parallel_config": ParallelConfig(decode_context_parallel_size=2)},
     "tensor, pipeline and context parallel are not held yet (one GPU)"),
    ({"speculative_config": SpeculativeConfig()}, "speculative decoding is not held yet"),
    ({"cache_config": CacheConfig(cache_dtype="fp8")},
     "--kv-cache-dtype fp8: kv lossless is the KV cache's dtype (leave it auto)"),
    ({"cache_config": CacheConfig(cache_dtype="bfloat16", block_size=48)}, None),
    ({"cache_config": CacheConfig(block_size=24)}, "--block-size 24: a multiple of 16"),
    ({"cache_config": CacheConfig(block_size=None)}, None),  # vLLM's platform picks it later
    ({"parallel_config": ParallelConfig(distributed_executor_backend="mp")},
     "--distributed-executor-backend mp: the engine's scheduler and the worker must be one process"),
    ({"parallel_config": ParallelConfig(distributed_executor_backend="uni")}, None),
    ({"cache_config": CacheConfig(kv_offloading_size=4)},
     "KV connectors and KV offloading move the cache as bf16 (not held)"),
    ({"kv_transfer_config": KVTransferConfig()}, "KV connectors and KV offloading move the cache as bf16 (not held)"),
    ({"model_fields": {"dtype": "float16"}}, "torch.float16: bf16 only"),
    ({"hf": model(kv_lora_rank=512)}, "a model with multi-head latent attention (MLA) keeps another cache"),
    ({"hf": model(sliding_window=4096)}, "sliding window and state-space layers are not held"),
    ({"hf": model(sliding_window=4096, use_sliding_window=False)}, None),
    ({"hf": model(layer_types=["full_attention", "sliding_attention"])},
     "sliding window and state-space layers are not held"),
    ({"hf": model(layer_types=["full_attention", "linear_attention"])}, None),
    ({"hf": model(head_dim=64)}, "head size 64: 128 or 256 only"),
    ({"hf": model(head_dim=None)}, None),
    ({"hf": model(num_key_value_heads=2)}, "16 query heads to a KV head: up to 8"),
    ({"hf": model(num_key_value_heads=4)}, None),
    ({"cap": (10, 0)}, "compute capability 10.0: Ampere, Ada and Hopper only so far"),
    ({"cap": (8, 9)}, None),
    ({"cap": None}, None),
    ({"mml": 40961}, WINDOW),
    ({"attention_config": AttentionConfig(backend=AttentionBackendEnum.FLASH_ATTN)},
     "--attention-backend FLASH_ATTN: the KV cache's own backend takes the full-attention layers"),
    ({"attention_config": AttentionConfig(backend=CUSTOM)}, None),
    ({"other": other_plugin}, "another plugin holds vLLM's CUSTOM attention backend"),
])
def test_kv_refusals_row_by_row(kv_modules, change, want):  # noqa: F811
    change = dict(change)
    change.pop("other", lambda: None)()
    vc = config(**change)
    assert va._kv_refusals(vc, vc.model_config.hf_config) == ([] if want is None else [want])


def test_kv_refusals_in_order_and_without_the_window_when_asked(kv_modules):  # noqa: F811
    vc = config(hf=model(head_dim=64, num_key_value_heads=2), mml=40961, cap=(12, 0),
                parallel_config=ParallelConfig(tensor_parallel_size=2), cache_config=CacheConfig(block_size=8),
                attention_config=AttentionConfig(backend=AttentionBackendEnum.TRITON_ATTN))
    hf = vc.model_config.hf_config
    want = ["tensor, pipeline and context parallel are not held yet (one GPU)", BLOCK, "head size 64: 128 or 256 only",
            "16 query heads to a KV head: up to 8", "compute capability 12.0: Ampere, Ada and Hopper only so far",
            WINDOW, "--attention-backend TRITON_ATTN: the KV cache's own backend takes the full-attention layers"]
    assert va._kv_refusals(vc, hf) == want
    assert va._kv_refusals(vc, hf, window=False) == [t for t in want if t != WINDOW]
    assert va._kv_refusals(vc, None, window=False) == [want[0], BLOCK, "head size 0: 128 or 256 only", want[4],
                                                       want[6]]


# ---- the preparation at configuration time ------------------------------------------------------

OPTS = ("mma", False, False, 0.5, "lossless", False)


@pytest.fixture
def ensure(kv_modules, monkeypatch, tmp_path):  # noqa: F811
    """kvplan.ensure recorded, returning a tables file of the meta in `answer["meta"]` (or raising
    `answer["error"]`)."""
    calls, answer = [], {"meta": {}}

    def fake(model, key_of, engine, log, revision, need):
        calls.append({"model": model, "key_of": key_of, "engine": engine, "log": log, "revision": revision,
                      "need": need})
        if "error" in answer:
            raise answer["error"]
        return write_tables(tmp_path / "made.npz", answer["meta"])
    monkeypatch.setattr(kv_modules.kvplan, "ensure", fake)
    return types.SimpleNamespace(calls=calls, answer=answer)


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "vllm.pelk"]


def test_prepare_off_writes_only_kv(kv_modules, ensure, caplog):  # noqa: F811
    caplog.set_level(logging.INFO)
    vc = config(gpu="NVIDIA A10", scheduler_config=SchedulerConfig(scheduler_cls="my.Scheduler"))
    assert va._kv_prepare(vc, OPTS[:4] + ("auto", False)) == "off"
    assert vc.additional_config == {"pelk": {"kv": "off"}} and vc.scheduler_config.scheduler_cls == "my.Scheduler"
    assert records(caplog) == [("INFO", r2("NVIDIA A10"))] and ensure.calls == []


@pytest.mark.parametrize("fields, load, want", [
    ({"quantization": None, "tokenizer": "org/m"}, None, {"trust_remote_code": False}),
    ({"quantization": None, "tokenizer": "org/tok", "trust_remote_code": True,
      "multimodal_config": types.SimpleNamespace(language_model_only=True)}, "/d",
     {"trust_remote_code": True, "download_dir": "/d", "tokenizer": "org/tok", "language_model_only": True}),
    ({"quantization": "pelk", "tokenizer": "org/m"}, None,
     {"trust_remote_code": False, "quantization": "pelk",
      "additional_config": {"pelk": {"layout": "mma", "fraction": 0.5, "kv": "off"}}}),
])
def test_prepare_lossless_hands_ensure_the_engine_s_arguments(kv_modules, ensure, fields, load, want):  # noqa: F811
    vc = config(model_fields=fields, quant_config=object())
    vc.load_config.download_dir = load
    vc.additional_config = {"pelk": {"kv_tables": {"path": "given.npz"}, "layout": "mma"}}
    assert va._kv_prepare(vc, OPTS) == "lossless"
    [call] = ensure.calls
    assert call["engine"] == want and (call["model"], call["revision"], call["need"]) == ("org/m", None, 8192)
    assert call["log"] == va.log.info and call["key_of"](4096) == va._kv_key(vc, 4096)
    pc = vc.additional_config["pelk"]
    assert pc == {"kv": "lossless", "kv_tables": pc["kv_tables"], "layout": "mma", "scheduler_cls": None}
    assert pc["kv_tables"]["path"].endswith("made.npz") and vc.scheduler_config.scheduler_cls == va.SCHEDULER
    assert vc.attention_config.backend_per_kind == {"full_attention": CUSTOM}


class Mine:
    pass


@pytest.mark.parametrize("before, recorded", [(None, None), ("my.Scheduler", "my.Scheduler"),
                                              (Mine, f"{__name__}.Mine"), (va.SCHEDULER, "kept")])
def test_prepare_records_vllm_s_scheduler_class(kv_modules, ensure, before, recorded):  # noqa: F811
    vc = config(scheduler_config=SchedulerConfig(scheduler_cls=before))
    vc.additional_config = {"pelk": {"scheduler_cls": "kept"}} if before == va.SCHEDULER else {"pelk": "not a dict"}
    va._kv_prepare(vc, OPTS)
    assert vc.additional_config["pelk"]["scheduler_cls"] == recorded
    assert vc.scheduler_config.scheduler_cls == va.SCHEDULER


@pytest.mark.parametrize("kv, held, error, want", [
    ("auto", {"k": 0.0004, "v": 0.0016}, None,
     "ValueError: the model's values compress too poorly (worst kind of text left out: K 0.040%, V 0.160%, the "
     "limit 0.15%)"),
    ("auto", {"k": 0.0015, "v": 0.0015}, None, None),
    ("lossless", {"k": 0.0004, "v": 0.0016}, None, None),
    ("auto", None, RuntimeError("pelk: the KV cache's tables for org/m ends with status 1 ends:\nTraceback\nboom"),
     "RuntimeError: pelk: the KV cache's tables for org/m ends with status 1 ends:"),
    ("auto", None, OSError(""), "OSError: "),
    ("auto", None, ValueError("x" * 400), "ValueError: " + "x" * 300),
])
def test_prepare_kv_auto_falls_back_when_its_tables_cannot_be_had(kv_modules, ensure, caplog, kv, held, error,
                                                                  want):  # noqa: F811
    caplog.set_level(logging.INFO)
    if held is not None:
        ensure.answer["meta"] = {"held_out_rate": held}
    if error is not None:
        ensure.answer["error"] = error
    vc = config()
    got = va._kv_prepare(vc, OPTS[:4] + (kv, False))
    if want is None:
        assert got == "lossless" and vc.additional_config["pelk"]["kv"] == "lossless" and records(caplog) == []
        return
    assert got == "off" and vc.additional_config == {"pelk": {"kv": "off"}}
    assert records(caplog) == [("WARNING", "pelk: the KV cache stays vLLM's (kv auto): its tables for org/m could not "
                                           f"be had ({want}); kv lossless asks for them and says why they are not "
                                           "there")]
    assert vc.scheduler_config.scheduler_cls is None


def test_prepare_kv_lossless_lets_a_failure_through(kv_modules, ensure):  # noqa: F811
    ensure.answer["error"] = RuntimeError("no tables")
    vc = config()
    with pytest.raises(RuntimeError, match="^no tables$"):
        va._kv_prepare(vc, OPTS)
    with pytest.raises(ValueError, match="^pelk: kv lossless is not held here: --block-size 8"):
        va._kv_prepare(config(cache_config=CacheConfig(block_size=8)), OPTS)


def test_prepare_kv_lossless_beyond_the_tables_window_warns_and_stays_off(kv_modules, ensure, caplog):  # noqa: F811
    caplog.set_level(logging.INFO)
    vc = config(mml=40961)
    assert va._kv_prepare(vc, OPTS) == "off" and vc.additional_config == {"pelk": {"kv": "off"}}
    [(level, text)] = records(caplog)
    assert level == "WARNING" and text.startswith("pelk: kv lossless is off for this run") and ensure.calls == []


# ---- the set-up at model build ------------------------------------------------------------------

def cached(kv_modules, vc, band, meta=None):  # noqa: F811
    os.makedirs(kv_modules.kvplan.cache_dir(), exist_ok=True)
    path = os.path.join(kv_modules.kvplan.cache_dir(), f"kvtab-{va._kv_key(vc, band)}.npz")
    return write_tables(path, {"positions": band, **(meta or {})})


def test_setup_takes_the_smallest_band_file_that_reaches_the_window(kv_modules):  # noqa: F811
    vc = config(mml=5000)
    cached(kv_modules, vc, 32768)
    want = cached(kv_modules, vc, 8192)
    for given in (None, {}, {"path": ""}):
        assert va._kv_setup(vc, given, True, False) == {"path": want}
    assert vc.attention_config.backend_per_kind == {"full_attention": CUSTOM}
    if kv_modules.standing_in:
        assert kv_modules.vllm_cache.used[-1] == (want, True, False)


def test_setup_s_refusals_in_their_order(kv_modules, tmp_path):  # noqa: F811
    two = config(parallel_config=ParallelConfig(tensor_parallel_size=2))
    small = write_tables(tmp_path / "small.npz", {"positions": 8192, "held_out_rate": {"k": 0.0016, "v": 0}})
    with pytest.raises(ValueError) as e:
        va._kv_setup(two, {"path": small})
    assert str(e.value) == "pelk: kv lossless is not held here: tensor, pipeline and context parallel are not held " \
                           "yet (one GPU)"
    vc = config(mml=8193)
    for given, inside in ((None, ""), ({"path": str(tmp_path / "gone.npz")}, str(tmp_path / "gone.npz"))):
        with pytest.raises(ValueError) as e:
            va._kv_setup(vc, given)
        assert str(e.value) == (f"pelk: kv lossless has no tables for org/m ({inside}): they are made on a first start "
                                "by vllm serve's engine process; make them by hand with python -m pelk_gpu kvplan "
                                "MODEL")
    with pytest.raises(ValueError) as e:
        va._kv_setup(vc, {"path": small})
    assert str(e.value) == (f"pelk: kv lossless: the tables {small} are made for 8,192 positions and --max-model-len "
                            "is 8,193: make tables for that many (python -m pelk_gpu kvplan MODEL --positions N), or "
                            "serve with --max-model-len 8192 or less")
    with pytest.raises(ValueError) as e:
        va._kv_setup(config(mml=8192), {"path": small})
    assert str(e.value) == ("pelk: kv lossless refused for org/m: the model's values compress too poorly (worst kind "
                            "of text left out: K 0.160%, V 0.000%, the limit 0.15%): serve with kv off")


def test_setup_refuses_kv_tables_given_as_a_bare_path(kv_modules, tmp_path):  # noqa: F811
    path = write_tables(tmp_path / "t.npz", {})
    with pytest.raises(ValueError) as e:
        va._kv_setup(config(), path)
    assert str(e.value) == "pelk: --additional-config's \"pelk\" kv_tables is a str, not an object with \"path\""
    assert va._kv_setup(config(), {"path": path}) == {"path": path}


# ---- the memory plan's packed tables; one family's plain embedding --------------------------------

@pytest.mark.parametrize("other, plan, one, want", [
    (1000, (True, True, None), False, 1000), (1000, (True, False, "r"), False, 500),
    (1000, (False, True, "r"), False, 500), (1000, (False, False, "r"), False, 0),
    (1001, (True, True, None), False, 1000), (1000, (True, False, "r"), True, 1000),
    (1000, (False, True, "r"), True, 0),
])
def test_held(other, plan, one, want):
    assert va._held(other, plan, one) == want


def test_held_wants_a_plan_of_three():
    with pytest.raises(ValueError):
        va._held(1000, (True, True), False)


def test_ple_plain(monkeypatch):
    import sys
    seen = []

    class Method:
        @staticmethod
        def from_quant_config(quant_config, prefix, embedding_dtype):
            seen.append((quant_config, prefix, embedding_dtype))
            return "made"
    original = Method.__dict__["from_quant_config"]
    va._ple_plain()
    assert Method.__dict__["from_quant_config"] is original
    mod = types.ModuleType(va._PLE)
    mod.Qwen4ExpPLEEmbeddingMethod = Method
    assert va._PLE not in sys.modules
    monkeypatch.setitem(sys.modules, va._PLE, mod)
    va._ple_plain()
    wrapped = Method.from_quant_config
    va._ple_plain()
    assert Method.from_quant_config is wrapped and wrapped.pelk is True
    other = object()
    assert Method.from_quant_config(va.PelkConfig(), "p") == "made"
    Method.from_quant_config(other, "q", torch.float32)
    Method.from_quant_config(None, "r")
    assert seen == [(None, "p", None), (other, "q", torch.float32), (None, "r", None)]
    with pytest.raises(TypeError):
        Method.from_quant_config(None)
