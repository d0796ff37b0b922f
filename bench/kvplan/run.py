"""The block predictor and the scheduler's hold step, each beside its peer in the same run.

1. `kvplan.Predictor.blocks` on a 40,960-token sequence, tokens per second, beside a NumPy brute
   force (every block's per-layer sums of the counts of its 16 tokens): real-looking counts, most
   tokens with few exceptions and a heavy tail, over a 32,000-token vocabulary and 32 layers, with
   the threshold of 8 leaf heads' capacity.
2. The hold step: µs per `schedule` of the hooked scheduler with 10,000 waiting requests (each with
   a cached prediction; the second extra memory nearly full, so the walk holds some), beside the fake
   vLLM base scheduler's `schedule` alone on the same queue.

    .venv/bin/python bench/kvplan/run.py [--repeat K]
"""
import argparse
import pathlib
import sys
import time
import types

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "fakes" / "vllm")]

import fakevllm  # noqa: E402

fakevllm.install()

from pelk_gpu import kvplan, vllm_cache, vllm_queue  # noqa: E402
from vllm.config import SchedulerConfig, VllmConfig  # noqa: E402
from vllm.v1.core.sched.scheduler import Scheduler  # noqa: E402
from vllm.v1.kv_cache_interface import AttentionSpec, KVCacheConfig, KVCacheGroupSpec  # noqa: E402
from vllm.v1.request import Request  # noqa: E402


def counts(rows=32000, layers=32, seed=0):
    g = np.random.default_rng(seed)
    base = g.poisson(2.0, (rows, 1))
    spread = g.poisson(1.0, (rows, layers))
    heavy = g.random(rows) < 0.01  # a few tokens whose values leave their windows in many layers
    out = base + spread
    out[heavy] += g.integers(20, 160, (int(heavy.sum()), layers))
    return out.astype(np.int16), np.flatnonzero(heavy)


def brute(exc, thr, ids):
    rows = exc.shape[0]
    ids = np.minimum(np.asarray(ids), rows - 1)
    out = []
    for s in range(0, len(ids), 16):
        sums = exc[ids[s:s + 16]].astype(np.int32).sum(0)
        out.append(int((sums > thr).sum()))
    return np.array(out, np.int32)


def bench_predictor(repeat):
    exc, heavy = counts()
    heads = 8
    p = kvplan.Predictor(exc, heads, vllm_cache.free_bay(heads) + vllm_cache.ND * vllm_cache.CH)
    g = np.random.default_rng(1)
    ids = g.integers(0, exc.shape[0], 40960)
    runs = g.choice(40960 // 16, 40, replace=False)  # a few blocks of one heavy token repeated
    for b in runs:
        ids[16 * b:16 * b + 16] = g.choice(heavy)
    want = brute(p.exc[:-1], p.thr, ids)
    assert np.array_equal(p.blocks(ids), want), "the predictor and the brute force differ"
    t = time.perf_counter()
    for _ in range(repeat):
        p.blocks(ids)
    fast = (time.perf_counter() - t) / repeat
    t = time.perf_counter()
    brute(p.exc[:-1], p.thr, ids)
    slow = time.perf_counter() - t
    print(f"Predictor.blocks, 40,960 tokens (32 layers, {int(want.sum())} lumps predicted): "
          f"{40960 / fast / 1e6:.2f} M tokens/s; NumPy brute force {40960 / slow / 1e6:.3f} M tokens/s "
          f"({slow / fast:.0f}x)")


class Need:
    def blocks(self, ids):
        out = np.zeros(-(-len(ids) // 16), np.int32)
        out[0] = int(ids[0]) % 7
        return out


def scheduler(hooked):
    vc = VllmConfig(model_config=types.SimpleNamespace(max_model_len=4096, quantization=None),
                    scheduler_config=SchedulerConfig(max_num_batched_tokens=64, max_num_seqs=64))
    kc = KVCacheConfig(num_blocks=8, kv_cache_tensors=[],
                       kv_cache_groups=[KVCacheGroupSpec(["l"], AttentionSpec(16, 1, 128, None))])
    kw = dict(vllm_config=vc, kv_cache_config=kc, structured_output_manager=None, block_size=16)
    s = vllm_queue.make(**kw) if hooked else Scheduler(**kw)
    for i in range(10000):
        s.add_request(Request(f"r{i}", [i] + [7] * 15, types.SimpleNamespace(max_tokens=1), None))
    if hooked:
        s._pelk_predictor = Need()
        vllm_cache._EXTRA[0] = types.SimpleNamespace(lumps=40)
    return s


def bench_hold(repeat):
    times = {}
    for hooked in (False, True):
        s = scheduler(hooked)
        # the pool holds 7 blocks: nothing starts, the queue stays as it is from step to step
        s.kv_cache_manager.block_pool.get_new_blocks(7)
        s.schedule()
        t = time.perf_counter()
        for _ in range(repeat):
            s.schedule()
        times[hooked] = (time.perf_counter() - t) / repeat
    vllm_cache._EXTRA.clear()
    print(f"schedule with 10,000 waiting requests: hooked {times[True] * 1e6:.0f} µs; the fake base scheduler "
          f"alone {times[False] * 1e6:.0f} µs (hold step {max(times[True] - times[False], 0) * 1e6:.0f} µs)")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=50)
    a = ap.parse_args()
    bench_predictor(a.repeat)
    bench_hold(a.repeat)


if __name__ == "__main__":
    main()
