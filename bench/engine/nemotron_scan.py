"""The Nemotron-H engine's Mamba-2 scan on the simulated device: one layer's pass of 2048 rows by
the chunked scan (pk_125, pk_126, pk_128, pk_127 and pk_129 over chunks of 128 rows) beside the
recurrent one (pk_130, row by row), milliseconds a pass, and how far the two passes' outputs and
states lie apart.

    .venv/bin/python bench/engine/nemotron_scan.py [BUILD_DIR] [--rows N] [--heads M] [--groups G]
        [--repeat K]

Build first: ninja -C BUILD_DIR pelk_kernel_image pelk_kernel_image_sim pelk_sim_cuda. The simulated
device is a CPU: its figures are those of the kernels run on fibers, not of a GPU; the ratio of the
two scans is the figure to watch.
"""

import argparse
import math
import os
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

HEAD_DIM, STATE, CHUNK = 64, 128, 128


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--rows", type=int, default=2048)
    ap.add_argument("--heads", type=int, default=8)
    ap.add_argument("--groups", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    os.environ["PELK_BUILD"] = str(pathlib.Path(args.build).resolve())

    import ctypes

    import numpy as np
    import torch

    from tests.e2e.test_dev_kernels import ENGINE_IMAGE, Driver

    n, heads, groups = args.rows, args.heads, args.groups
    inner = heads * HEAD_DIM
    conv_dim = inner + 2 * groups * STATE
    width = 2 * inner + 2 * groups * STATE + heads
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    k = lambda name: d.function(d.engine, name)  # noqa: E731
    i32 = ctypes.c_int

    def bf16(t):
        return t.to(torch.bfloat16).view(torch.int16).numpy().view(np.uint16)

    g = torch.Generator().manual_seed(1)
    xbc = d.upload(bf16(torch.randn(n, conv_dim, generator=g)))
    proj = d.upload(bf16(torch.randn(n, width, generator=g)))
    dt = ctypes.c_uint64(proj.value + (inner + conv_dim) * 2)
    dt_bias = d.upload(bf16(torch.linspace(-2, 0.5, heads)))
    a_log = d.upload(bf16(torch.linspace(-1, 1.5, heads)))
    skip = d.upload(bf16(torch.ones(heads)))
    chunks = math.ceil(n / CHUNK)
    steps, cums = d.zeros((heads, chunks, CHUNK), np.float32), d.zeros((heads, chunks, CHUNK), np.float32)
    scores = d.zeros((groups, chunks, CHUNK, CHUNK), np.float32)
    chunk_states = d.zeros((heads, chunks, HEAD_DIM, STATE), np.float32)

    def chunked(states, y):
        d.launch(k("pk_125"), (chunks, math.ceil(heads / 128)), (128,),
                 [dt, i32(width), dt_bias, a_log, steps, cums, i32(n), i32(heads), i32(0)])
        d.launch(k("pk_126"), (chunks, groups), (256,), [xbc, i32(conv_dim), scores, i32(n), i32(heads), i32(groups)])
        d.launch(k("pk_128"), (chunks, heads), (256,),
                 [xbc, i32(conv_dim), steps, cums, chunk_states, i32(n), i32(heads), i32(groups)])
        d.launch(k("pk_127"), (32 * heads,), (256,), [cums, chunk_states, states, i32(n), i32(heads), i32(chunks)])
        d.launch(k("pk_129"), (chunks, heads, 2), (256,),
                 [xbc, i32(conv_dim), steps, cums, scores, chunk_states, skip, y, i32(n), i32(heads), i32(groups)])

    def recurrent(states, y):
        d.launch(k("pk_130"), (heads, 8), (256,),
                 [xbc, i32(conv_dim), dt, i32(width), dt_bias, a_log, skip, states, y, i32(n), i32(heads),
                  i32(groups), i32(0)])

    results = {}
    for name, scan in (("chunked", chunked), ("recurrent", recurrent)):
        best = math.inf
        for _ in range(args.repeat):
            states = d.zeros((heads, HEAD_DIM, STATE), np.float32)
            y = d.zeros((n, inner), np.uint16)
            d.check("cuStreamSynchronize", d.stream)
            start = time.perf_counter()
            scan(states, y)
            d.check("cuStreamSynchronize", d.stream)
            best = min(best, time.perf_counter() - start)
        out = (d.download(y, (n, inner), np.uint16).astype(np.uint32) << 16).view(np.float32)
        results[name] = (best, out, d.download(states, (heads, HEAD_DIM, STATE), np.float32))

    print(f"Mamba-2 scan of one layer, {n} rows, {heads} heads of {HEAD_DIM} in {groups} groups, state {STATE}, "
          f"on the simulated device (best of {args.repeat})")
    for name, (seconds, _, _) in results.items():
        print(f"  {name:<10} {seconds * 1e3:10.1f} ms a pass  {n / seconds:10.0f} rows/s")
    c, r = results["chunked"], results["recurrent"]
    print(f"  chunked / recurrent time: {c[0] / r[0]:.2f}")
    print(f"  largest difference: output {np.abs(c[1] - r[1]).max() / np.abs(r[1]).max():.2e}, "
          f"state {np.abs(c[2] - r[2]).max() / np.abs(r[2]).max():.2e} (of the largest value)")


if __name__ == "__main__":
    main()
