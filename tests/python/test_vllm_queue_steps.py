"""The scheduler hooks in an engine-core loop: the fake vLLM scheduler (with the hooks) schedules,
the model step runs through the lossless cache and the GPU library on the simulated device, and
`update_from_output` takes the step back. Tables come from the fake calibration of a toy model with
a few heavy tokens; the second extra memory is made small. Requests are held back, or lose leaves
and are preempted and recomputed, and every request's tokens equal an ample-memory run's; one that
can never fit ends with an error finish carrying `MESSAGE`."""

import json
import sys
import types

import pytest
import torch

from tests.conftest import ROOT
from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))
import fakevllm  # noqa: E402

fakevllm.install()

from pelk_gpu import kvplan, vllm_gate, vllm_queue as vq  # noqa: E402
from pelk_gpu import vllm_cache as C  # noqa: E402
from tests.fixtures.tiny_models import _tokenizer  # noqa: E402
from tests.fixtures.vllm_kv_driver import Driver, Request as Step, fresh_cache, reset_cache  # noqa: E402,F401
from vllm import _toy  # noqa: E402
from vllm.config import SchedulerConfig, VllmConfig  # noqa: E402
from vllm.v1.engine import FinishReason  # noqa: E402
from vllm.v1.kv_cache_interface import AttentionSpec, KVCacheConfig, KVCacheGroupSpec  # noqa: E402
from vllm.v1.outputs import ModelRunnerOutput  # noqa: E402
from vllm.v1.request import Request  # noqa: E402

pytestmark = [pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built"),
              pytest.mark.usefixtures("lib", "fresh_cache")]

HEAVY = list(range(310, 320))  # ids the corpus never holds: only the sweep sees them
SHAPES = [(2, 1, 128), (2, 1, 128)]
TOY = {"layers": [[1, 128], [1, 128]], "heavy": HEAVY}


@pytest.fixture(scope="module")
def tables(tmp_path_factory):
    d = tmp_path_factory.mktemp("toy")
    (d / "m").mkdir()
    _tokenizer(d / "m")
    (d / "m" / "config.json").write_text(json.dumps({"model_type": "llama", "max_position_embeddings": 40960,
                                                     "toy": TOY}))
    state = {k: (type(v)() if isinstance(v, (list, dict)) else v) for k, v in kvplan._STATE.items()}
    old, kvplan._STATE = kvplan._STATE, state
    lengths = kvplan.lengths
    kvplan.lengths = lambda positions, window=None: (lengths(positions, window)[0], 600)
    try:
        kvplan.make_tables(str(d / "m"), {}, str(d / "t.npz"), 4096, log=lambda s: None)
    finally:
        kvplan._STATE, kvplan.lengths = old, lengths
    return str(d / "t.npz")


def qkv(ids, pos):
    out = []
    for li, (nq, nkv, hd) in enumerate(SHAPES):
        k, v = _toy.kv({**_toy.DEFAULT, **TOY}, li, ids, pos)
        q = torch.cos(pos[:, None].float() * 0.1 + torch.arange(nq * hd)[None] * 0.01).to(torch.bfloat16)
        out.append((q.view(-1, nq, hd), k.view(-1, nkv, hd), v.view(-1, nkv, hd)))
    return out


class Engine:
    """vLLM's engine core over the hooked scheduler and the driver's model step."""

    def __init__(self, tables, lumps, blocks=40, predict=True):
        reset_cache()  # each engine its own devices' memories and monitors
        self.d = Driver(tables, SHAPES, block_size=16, blocks=blocks, lumps=lumps, mml=2048, batched=512, seqs=8)
        C._STATE.scheduler = True
        vc = VllmConfig(model_config=types.SimpleNamespace(max_model_len=2048, quantization=None),
                        scheduler_config=SchedulerConfig(max_num_batched_tokens=512, max_num_seqs=8))
        vc.cache_config.enable_prefix_caching = False
        kc = KVCacheConfig(num_blocks=blocks, kv_cache_tensors=[],
                           kv_cache_groups=[KVCacheGroupSpec(["l"], AttentionSpec(16, 1, 128, torch.bfloat16))],
                           _zeroing=True)
        self.s = vq.make(vllm_config=vc, kv_cache_config=kc, structured_output_manager=None, block_size=16)
        if not predict:
            self.s._pelk_predictor = None
        self.tokens, self.finish, self.steps = {}, {}, 0

    def add(self, rid, ids, max_tokens=4):
        self.s.add_request(Request(rid, list(ids), types.SimpleNamespace(max_tokens=max_tokens), None))
        self.tokens[rid] = []

    def step(self):
        s = self.s
        so = s.schedule()
        todo = [(rid, n) for rid, n in so.num_scheduled_tokens.items() if n > 0]
        todo.sort(key=lambda x: x[1] != 1)  # decodes first, as vLLM orders them for this back end
        sampled = {}
        if todo:
            steps, ids, pos, last = [], [], [], []
            for rid, n in todo:
                r = s.requests[rid]
                start = r.num_computed_tokens - n
                steps.append(Step(blocks=s.kv_cache_manager.get_block_ids(rid)[0], context=start, new=n))
                ids += r.all_token_ids[start:start + n]
                pos += range(start, start + n)
                last.append(len(ids) - 1)
            outs = self.d.step(steps, qkv(torch.tensor(ids), torch.tensor(pos)))
            for (rid, n), i in zip(todo, last):
                # the next token follows from the attention over the cache: a lost value changes it
                sampled[rid] = int(outs[-1][i].float().abs().sum() * 1000) % 300
        ids_ = list(sampled)
        out = s.update_from_output(so, ModelRunnerOutput(req_ids=ids_, req_id_to_index={r: i for i, r in enumerate(ids_)},
                                                         sampled_token_ids=[[sampled[r]] for r in ids_]))
        for eco in out.values():
            for o in eco.outputs:
                self.tokens[o.request_id] += o.new_token_ids
                if o.finish_reason is not None:
                    self.finish[o.request_id] = (o.finish_reason, o.stop_reason)
        self.steps += 1
        return so

    def run(self, limit=200):
        while self.s.has_requests() and self.steps < limit:
            self.step()
        assert not self.s.has_requests()
        return self.tokens


PROMPTS = {"a": [5, 6] + HEAVY * 4 + [7] * 10, "b": HEAVY[::-1] * 4 + [8] * 20, "c": [9] * 30 + HEAVY * 3}


def ample(tables):
    e = Engine(tables, lumps=4096)
    for rid, ids in PROMPTS.items():
        e.add(rid, ids)
    return e.run()


def test_the_tables_predict_the_heavy_tokens(tables):
    t = kvplan.Tables(tables)
    p = vllm_gate.predictor(t)
    assert p is not None and p.blocks((HEAVY * 2)[:16]).tolist() == [2] and p.blocks([7] * 32).tolist() == [0, 0]


def test_requests_are_held_back_until_there_is_room(tables):
    want = ample(tables)
    # a and b take 12 of the 14 lumps (6 each, as predicted); c's 4 wait until they are given back
    e = Engine(tables, lumps=14)
    for rid, ids in PROMPTS.items():
        e.add(rid, ids)
    first = e.step()
    assert set(first.num_scheduled_tokens) == {"a", "b"} and e.s._pelk_store() == (14, 12)
    got = e.run()
    assert got == want and all(len(t) == 4 for t in got.values())
    assert e.s.pelk_stats == {"held": 1, "preempted": 0, "refused": 0, "failed": 0} and C.LOST == [0]


def test_lost_leaves_preempt_and_the_rerun_gives_the_same_tokens(tables):
    want = ample(tables)
    e = Engine(tables, lumps=12, predict=False)
    for rid, ids in PROMPTS.items():
        e.add(rid, ids)
    got = e.run()
    assert e.s.pelk_stats["preempted"] >= 1 and got == want


def test_a_request_that_can_never_fit_ends_with_an_error(tables):
    e = Engine(tables, lumps=4)
    e.add("huge", HEAVY * 12)
    e.add("small", [7] * 20)
    e.run()
    assert e.finish["huge"] == (FinishReason.ERROR, vq.MESSAGE) and e.tokens["huge"] == []
    assert len(e.tokens["small"]) == 4 and e.s.pelk_stats["refused"] == 1
    e = Engine(tables, lumps=4, predict=False)
    e.add("huge", HEAVY * 12)
    e.run()
    assert e.finish["huge"] == (FinishReason.ERROR, vq.MESSAGE) and e.s.pelk_stats["failed"] == 1

