"""What the package's kernel front ends cost on the host, per call: the whole-step closure's run,
mma_linear, mma_moe, f8_linear and fast_gemm, with the GPU library told to answer 0 at once
(PELK_GPU_STATUS), so only the host path is timed. Beside each: the bare ctypes call of the same
bound function with the same arguments made beforehand (the floor of any front end), and torch's
CPU linear of [1, 64] x [64, 64] (a small framework call), all measured in this run.

    .venv/bin/python bench/kernels/front_ends.py [BUILD_DIR] [--calls N]

Build first: ninja -C BUILD_DIR pelk_gpu_cuda13 pelk_sim_cuda. The figures are the median of five
runs of N calls each.
"""

import argparse
import ctypes
import os
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
TIMED = ["mma_linear", "mma_moe", "f8_linear", "fast_gemm"]


def per_call(f, calls):
    """Median microseconds per call of f over five runs."""
    runs = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(calls):
            f()
        runs.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(runs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--calls", type=int, default=20000)
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    os.environ["PELK_GPU_STATUS"] = ",".join(f"{name}=0" for name in TIMED)  # read at the library's first call
    sys.path.insert(0, str(ROOT))
    ctypes.CDLL(str(build / "sim" / "libcuda.so.1"), mode=ctypes.RTLD_GLOBAL)
    import torch

    from pelk_gpu import _native as N
    N.load(build / "gpulib" / "libpelk_gpu_cuda13.so")

    bf16, i32 = torch.bfloat16, torch.int32
    data, a, b = torch.zeros(64, dtype=torch.uint8), torch.zeros(64, dtype=torch.uint8), torch.zeros(64, dtype=i32)
    tiers = [1, 2, 3]
    words = N._words(tiers, 3, "the mma pack's parameters")
    x, y, none = torch.zeros(1, 64, dtype=bf16), torch.zeros(1, 64, dtype=bf16), torch.empty(0, dtype=bf16)
    s = N._stream(0)
    step = N.step(data, a, b, tiers, 3, (64, 64), None, [None, 1])

    E, plan, ids = 4, torch.zeros(2 + 8 + 1, dtype=i32), torch.zeros(1, dtype=torch.int64)
    core, heads, var = torch.zeros(64, dtype=torch.uint8), torch.zeros(8, dtype=i32), torch.zeros(8, dtype=i32)
    scale = torch.ones(1)
    fast = (torch.zeros(64, dtype=torch.uint8), torch.zeros(64, dtype=i32), torch.zeros(64, dtype=torch.uint8),
            torch.zeros(64, dtype=i32), 0)
    ptr = lambda t: t.data_ptr()  # noqa: E731
    linear_counters = N._counters("mma_linear", 0, s, 1, N._UNITS)
    moe_counters = N._counters("mma_moe", 0, s, 1, 65536)
    f8_counters = N._counters("f8_linear", 0, s, 1, 1024)
    fronts = {  # name: (front end call, the bare bound function and its arguments)
        "step run": (lambda: step(x), N._fn["mma_linear"],
                     (ptr(data), ptr(a), ptr(b), words, 64, 64, ptr(x), 1, None, ptr(y), 1, None, 0,
                      linear_counters, s)),
        "mma_linear": (lambda: N.mma_linear(data, a, b, tiers, 64, 64, x, none, y, 1), N._fn["mma_linear"],
                       (ptr(data), ptr(a), ptr(b), words, 64, 64, ptr(x), 1, None, ptr(y), 1, None, 0,
                        linear_counters, s)),
        "mma_moe": (lambda: N.mma_moe(data, a, b, tiers, E, 64, 64, x, 1, 1, plan, 0, none, none, ids, y),
                    N._fn["mma_moe"],
                    (ptr(data), ptr(a), ptr(b), words, E, 64, 64, ptr(x), 1, 1, 1, ptr(plan), 0, None, None, 0, None,
                     ptr(y), None, 0, moe_counters, s)),
        "f8_linear": (lambda: N.f8_linear(core, heads, var, 64, 64, 1, scale, 1, x, y), N._fn["f8_linear"],
                      (ptr(core), ptr(heads), ptr(var), 64, 64, 1, ptr(scale), 1, ptr(x), 64, 1, ptr(y), 64, None, 0,
                       f8_counters, s)),
        "fast_gemm": (lambda: N.fast_gemm(*fast, 64, 64, x, none, y), N._fn["fast_gemm"],
                      tuple(ptr(t) for t in fast[:4]) + (0, 64, 64, ptr(x), 1, None, ptr(y), None, 0, s)),
    }
    w = torch.zeros(64, 64)
    xf = torch.zeros(1, 64)
    framework = per_call(lambda: torch.nn.functional.linear(xf, w), args.calls)
    print(f"host path of the front ends, microseconds a call (median of 5 x {args.calls}); the library answers 0")
    print(f"torch.nn.functional.linear [1, 64] x [64, 64] on the CPU: {framework:.2f} us")
    print(f"{'front end':12} {'us':>7} {'bare call':>10} {'x bare':>7} {'x torch':>8}")
    for name, (front, fn, c_args) in fronts.items():
        front()  # warm: plans, workspace sizes and counter areas made
        us = per_call(front, args.calls)
        floor = per_call(lambda: fn(*c_args), args.calls)
        print(f"{name:12} {us:7.2f} {floor:10.2f} {us / floor:7.1f} {us / framework:8.2f}")


if __name__ == "__main__":
    main()
