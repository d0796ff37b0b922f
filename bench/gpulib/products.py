"""The GPU kernel library's packed products on the simulated device: per form (mma and the block
layouts i6, i5, i4, i4x, i3), one matrix (4096 x 4096 by default) at M 1, 8 and 64, as packed bytes
read per second, beside the mma form of the same matrix and beside numpy's matmul of the decoded
weights on the CPU, all measured in this run and shown as ratios.

    .venv/bin/python bench/gpulib/products.py [BUILD_DIR] [--size N] [--repeat K]

Build first: ninja -C BUILD_DIR pelk_gpu_cuda13 cross_tool pelk_sim_cuda. The simulated device is
a CPU too: its rates are those of the kernels run on fibers, not of a GPU (SIMGPU_THREADS sets its
pool); numpy's matmul runs float32 on its BLAS threads. The host decode of the same codec core is
build/bench/gpulib/decode_bench.
"""

import argparse
import os
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
FORMS = ["mma", "i6", "i5", "i4", "i4x", "i3"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    os.environ["PELK_BUILD"] = str(pathlib.Path(args.build).resolve())
    sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "python")]
    from test_gpulib_kv import bf16_bits
    from test_gpulib_mma import MmaGpu, Pack, as_f32, block_weights

    gpu = MmaGpu()
    n = args.size
    rng = np.random.default_rng(1)
    trained = block_weights(rng, n, n, "i6")
    exact = block_weights(rng, n, n, "i4x")
    print(f"products of one {n} x {n} matrix on the simulated device, best of {args.repeat}")
    print(f"{'form':5} {'M':>3} {'packed MB':>10} {'GB/s':>8} {'vs mma':>8} {'vs numpy':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        mma_rate = {}
        for form in FORMS:
            bits = exact if form == "i4x" else trained
            p = Pack(gpu, tmp, form, bits, label=f"{form}-")
            packed = p.data.nbytes + p.second.nbytes + (p.third.nbytes if form == "mma" else 0)
            w = as_f32(p.decoded)
            for M in (1, 8, 64):
                x = bf16_bits(rng.standard_normal((M, n)).astype(np.float32))
                best = best_of(args.repeat, lambda: p.linear(x))
                xf = as_f32(x)
                numpy_best = best_of(args.repeat, lambda: xf @ w.T)
                rate = packed / best
                if form == "mma":
                    mma_rate[M] = rate
                # numpy reads the decoded float32 matrix; the ratio is of wall times for one product.
                print(f"{form:5} {M:3} {packed / 1e6:10.1f} {rate / 1e9:8.3f} {rate / mma_rate[M]:7.2f}x "
                      f"{numpy_best / best:8.4f}x", flush=True)


def best_of(repeat, f):
    """The best wall time of `repeat` calls after one that warms caches and thread pools."""
    f()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


if __name__ == "__main__":
    main()
