"""The qwen4x engine's skinny products (pk_193 i4, pk_194 i5, pk_195 i6) on the simulated device:
one matrix (2560 x 2560 by default, the model's hidden width) times 1 and 8 rows, as packed bytes
read per second, beside torch's matmul of the decoded weights on the CPU (float32 and bfloat16),
measured in the same run and shown as ratios.

    PELK_BUILD=build .venv/bin/python bench/kernels/skinny.py [--rows R] [--cols C] [--repeat K]

Build first: ninja -C build pelk_sim pelk_kernel_image_fatbin pelk_kernel_image_sim cross_tool. The
simulated device is a CPU too: its rates are those of the kernels run on fibers (SIMGPU_THREADS sets
its pool), not of a GPU; torch runs on its own CPU threads.
"""

import argparse
import ctypes
import pathlib
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT)]

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, Driver  # noqa: E402  (imports torch first)
from tests.e2e.test_kern_qx_skinny import KERNEL, TILE, bf16_bits, encode  # noqa: E402
import torch  # noqa: E402


def best_of(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def measure(O=2560, K=2560, repeat=3):
    """Prints the table: each form at 1 and 8 rows, the simulated device's packed GB/s beside torch's."""
    gpu = Driver()
    gpu.engine = gpu.module(ENGINE_IMAGE)
    rng = np.random.default_rng(1)
    w = rng.standard_normal((O, K)).astype(np.float32) * 0.02
    print(f"skinny products of one {O} x {K} matrix on the simulated device, best of {repeat}")
    print(f"{'form':5} {'n':>2} {'packed MB':>10} {'GB/s':>8} {'torch f32 GB/s':>15} {'ratio':>7} "
          f"{'torch bf16 GB/s':>16} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        for form, kernel in KERNEL.items():
            data, blocks, decoded = encode(pathlib.Path(tmp), form, bf16_bits(w))
            packed = data.nbytes + blocks.nbytes
            assert data.nbytes == O * K // 1024 * TILE[form]
            d, b = gpu.upload(data), gpu.upload(blocks)
            f = gpu.function(gpu.engine, kernel)
            w32 = torch.from_numpy((decoded.astype(np.uint32) << 16).view(np.float32))
            w16 = w32.to(torch.bfloat16)
            for n in (1, 8):
                xb = bf16_bits(rng.standard_normal((n, K)).astype(np.float32))
                x, y = gpu.upload(xb), gpu.zeros((n, O), np.uint16)

                def run():
                    gpu.launch(f, (O // 64,), (256,),
                               [d, b, x, y, ctypes.c_uint(O), ctypes.c_uint(K), ctypes.c_uint(n)])
                    gpu.check("cuStreamSynchronize", gpu.stream)

                run()  # the first launch loads the image's CPU build
                sim = packed / best_of(repeat, run) / 1e9
                x32 = torch.from_numpy((xb.astype(np.uint32) << 16).view(np.float32))
                x16 = x32.to(torch.bfloat16)
                t32 = packed / best_of(repeat, lambda: x32 @ w32.T) / 1e9
                t16 = packed / best_of(repeat, lambda: x16 @ w16.T) / 1e9
                print(f"{form:5} {n:>2} {packed / 1e6:>10.2f} {sim:>8.3f} {t32:>15.3f} {sim / t32:>7.3f} "
                      f"{t16:>16.3f} {sim / t16:>7.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=2560)
    ap.add_argument("--cols", type=int, default=2560)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    measure(args.rows, args.cols, args.repeat)


if __name__ == "__main__":
    main()
