"""Bits per value and throughput of the host reference FP8 pack, beside zlib and the byte entropy.

Run: .venv/bin/python bench/f8/bench_f8reference.py [--rows 1024 --cols 4096]
The weights are e4m3 bytes of normal draws at the scales trained layers show (a peer of real
FP8 checkpoints, which no installed package ships).
"""

import argparse
import sys
import time
import zlib
from pathlib import Path

import numpy as np
import torch

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))
from pelk_gpu import f8reference as f8  # noqa: E402


def e4m3_bytes(rows, cols, std, seed):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(rows, cols, generator=g) * std).clamp(-448, 448).to(torch.float8_e4m3fn) \
        .view(torch.uint8).numpy()


def entropy_bits(b):
    counts = np.bincount(b.reshape(-1), minlength=256).astype(np.float64)
    p = counts[counts > 0] / counts.sum()
    return float(-(p * np.log2(p)).sum())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1024)
    ap.add_argument("--cols", type=int, default=4096)
    args = ap.parse_args()
    print(f"{'weights':<22}{'pack b/v':>10}{'zlib-9 b/v':>12}{'entropy':>10}{'pack MB/s':>11}{'unpack MB/s':>13}")
    for name, std in [("per-tensor scaled", 1.5), ("block scaled", 40.0), ("small", 0.05)]:
        w = e4m3_bytes(args.rows, args.cols, std, 0)
        t0 = time.perf_counter()
        p = f8.pack(w)
        t1 = time.perf_counter()
        back = f8.unpack(p)
        t2 = time.perf_counter()
        assert np.array_equal(back, w)
        mb = w.nbytes / 1e6
        z = len(zlib.compress(w.tobytes(), 9)) * 8 / w.size
        print(f"{name:<22}{p.bits_per_value():>10.3f}{z:>12.3f}{entropy_bits(w):>10.3f}"
              f"{mb / (t1 - t0):>11.1f}{mb / (t2 - t1):>13.1f}")


if __name__ == "__main__":
    main()
