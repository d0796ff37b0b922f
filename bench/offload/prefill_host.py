"""The streaming prefill's host experts: GFLOP/s of run_prefill_host_products at every CpuLevel this
computer runs, on a synthetic layer (experts of 2560 x 640, c+b ... types 1 to 3, pairs routed
over a 512-token chunk), beside numpy's float32 matmuls of the same experts' decoded weights in the
same run. Counts 2 x 3 x N x W flops a pair (gate, up and down).

    PELK_BUILD=build .venv/bin/python bench/offload/prefill_host.py [--experts E] [--pairs P] [--threads T]
"""

import argparse
import ctypes
import os
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT), str(ROOT / "tests"), str(ROOT / "tests" / "python")]
os.environ.setdefault("PELK_BUILD", str(ROOT / "build"))

from cpu_oracle import F32, load, random_expert, widen  # noqa: E402
from test_prefill_host import Record, regions  # noqa: E402

BUILD = pathlib.Path(os.environ["PELK_BUILD"])
PROBE = BUILD / "tests" / "engine" / "offload" / "libpelk_prefill_probe.so"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--experts", type=int, default=4)
    ap.add_argument("--pairs", type=int, default=256)
    ap.add_argument("--threads", type=int, default=0)
    ap.add_argument("--tokens", type=int, default=512)
    a = ap.parse_args()
    n, w = 640, 2560
    cpu = load()
    lib = ctypes.CDLL(str(PROBE))
    u64, p = ctypes.c_uint64, ctypes.c_void_p
    lib.pelk_prefill_host.argtypes = [ctypes.c_int, u64, p, p, p, p, p, u64, p, u64, p, u64, u64, u64,
                                      ctypes.c_float, p, ctypes.c_char_p, u64]
    rng = np.random.default_rng(0)
    experts = [random_expert(rng, 1 + e % 3, 1 + (e + 1) % 3, n, w, 7.0) for e in range(a.experts)]
    keep = [regions(e) for e in experts]
    records = (Record * len(experts))(*[Record(0, 0, 0, c.ctypes.data, b.ctypes.data, w, n, e.gate_up.type,
                                               e.down.type) for e, (c, b) in zip(experts, keep)])
    per = [a.pairs // a.experts + (1 if e < a.pairs % a.experts else 0) for e in range(a.experts)]
    offsets = np.cumsum([0] + per).astype(np.uint64)
    tokens = rng.integers(0, a.tokens, int(offsets[-1])).astype(np.int32)
    weights = rng.random(int(offsets[-1])).astype(F32)
    x = rng.standard_normal((a.tokens, w)).astype(F32)
    z = (x.view(np.uint32) >> 16).astype(np.uint16).reshape(-1)
    out = np.zeros(z.size, dtype=F32)
    flags = np.ones(a.experts, dtype=np.uint8)
    done = np.zeros(2, dtype=np.uint64)
    err = ctypes.create_string_buffer(512)
    flops = 2 * 3 * n * w * int(offsets[-1])

    def run(level):
        best = 1e30
        for _ in range(3):
            t = time.perf_counter()
            rc = lib.pelk_prefill_host(level, a.experts, records, flags.ctypes.data, offsets.ctypes.data,
                                       tokens.ctypes.data, weights.ctypes.data, int(offsets[-1]), z.ctypes.data,
                                       z.size, out.ctypes.data, out.size, w, a.threads, 7.0, done.ctypes.data, err,
                                       512)
            best = min(best, time.perf_counter() - t)
            if rc:
                sys.exit(err.value.decode())
        return best

    decoded = [(e.gate_up.weights(), e.down.weights()) for e in experts]
    xs = widen(z).reshape(a.tokens, w)

    def numpy_run():
        np.seterr(over="ignore")
        t = time.perf_counter()
        for e, (gu, dn) in enumerate(decoded):
            rows = xs[tokens[offsets[e]:offsets[e + 1]]]
            gate_up = rows @ gu.T
            g, u = gate_up[:, :n], gate_up[:, n:]
            h = np.clip(u, -7, 7) * (np.minimum(g, 7) / (1 + np.exp(-np.minimum(g, 7))))
            _ = h @ dn
        return time.perf_counter() - t

    ref = min(numpy_run() for _ in range(3))
    print(f"host experts: {a.experts} experts of {w} x {n}, {int(offsets[-1])} pairs, threads {a.threads or 'all'}")
    print(f"  {'numpy (decoded f32)':<22} {flops / ref / 1e9:8.2f} GFLOP/s")
    for level, name in ((0, "scalar"), (2, "avx2"), (3, "avx512")):
        if cpu.pelk_cpu_level_available(level):
            s = run(level)
            print(f"  {name:<22} {flops / s / 1e9:8.2f} GFLOP/s  ({ref / s:.2f}x numpy)")


if __name__ == "__main__":
    main()
