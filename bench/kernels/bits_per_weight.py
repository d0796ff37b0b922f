"""Bits per weight of each of the package's layouts on trained-like bf16 matrices.

The matrices are made as the engine's codec benchmark makes them (no installed package ships
trained LLM weights): per-row scales drawn log-normally around 0.02 (sigma 0.35), normal values,
rounded to bf16. Beside each layout: its share of the raw bits (16 for bf16, 8 for the 8-bit float
line) and its distance from the empirical entropy of the values, the bound of any lossless code of
single values.

    .venv/bin/python bench/kernels/bits_per_weight.py [rows] [cols]     (default 1024 x 2048)

Layouts that the GPU library packs (entropy, 8-bit float) are measured when the library loads
(PELK_GPU_LIB, with the simulated driver on LD_LIBRARY_PATH here) and implements them.
"""
import sys
import time

import torch

from pelk_gpu import kernels as K


def trained_like(rows, cols, seed=1):
    g = torch.Generator().manual_seed(seed)
    row_std = 0.02 * torch.exp(torch.randn(rows, 1, generator=g) * 0.35)
    return (torch.randn(rows, cols, generator=g) * row_std).to(torch.bfloat16)


def entropy_bits(w):
    counts = torch.bincount(w.contiguous().view(torch.int16).reshape(-1).to(torch.int64) & 0xFFFF, minlength=65536)
    p = counts[counts > 0].double() / w.numel()
    return float(-(p * p.log2()).sum())


def measure(name, pack, w, bits, raw=16, raw_name="bf16"):
    start = time.perf_counter()
    try:
        p = pack(w)
    except (RuntimeError, OSError) as e:
        print(f"{name:<16} {'-':>8}   ({e})")
        return
    seconds = time.perf_counter() - start
    bpw = p.nbytes() * 8 / p.n
    print(f"{name:<16} {bpw:8.3f}   {bpw / raw:6.3f} of {raw_name}   {bpw - bits:+7.3f} over entropy   {seconds:6.2f} s pack")


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    cols = int(sys.argv[2]) if len(sys.argv) > 2 else 2048
    w = trained_like(rows, cols)
    h = entropy_bits(w)
    print(f"trained-like {rows} x {cols}: empirical entropy {h:.3f} bits a weight (raw 16)")
    measure("mma", K.pack_mma, w, h)
    measure("mma12", K.pack_mma12, w, h)
    measure("smallest", K.pack_smallest, w, h)
    measure("fast", K.pack_fast, w, h)
    measure("entropy", K.pack, w, h)
    fp8 = torch.randn(rows, cols, generator=torch.Generator().manual_seed(2)).to(getattr(torch, "float8_e4m3fn"))
    counts = torch.bincount(fp8.view(torch.uint8).reshape(-1).to(torch.int64), minlength=256)
    p = counts[counts > 0].double() / fp8.numel()
    h8 = float(-(p * p.log2()).sum())
    print(f"fp8-valued {rows} x {cols}: empirical entropy {h8:.3f} bits a value (raw 8)")
    measure("f8 (lossless)", lambda m: K.f8_pack(m.view(torch.uint8)), fp8, h8, raw=8, raw_name="fp8")


if __name__ == "__main__":
    main()
