"""The host kernels' speed, one thread, matrices larger than the caches: GB/s of packed weights
read per core of every row, column, chunk and Zurezuzizud kernel at every level this computer
runs, as ratios to single-core memcpy of the same bytes and to numpy and torch products of the
decoded weights (f32 and bf16) timed in the same run; the microseconds per (expert, token) pair of
the three products calls at real widths on 1, 2, 4 and 8 threads; the vector levels' speed-ups
over scalar; and the time of the level check.

Run: PELK_BUILD=build .venv/bin/python bench/cpu/cpu_bench.py"""

import os

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("MKL_NUM_THREADS", "1")

import ctypes  # noqa: E402
import tempfile  # noqa: E402
import pathlib  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

BUILD = pathlib.Path(os.environ.get("PELK_BUILD", pathlib.Path(__file__).resolve().parents[2] / "build"))
LIB = ctypes.CDLL(str(BUILD / "bench" / "cpu" / "libpelk_cpu_bench.so"))
u64, i32, d = ctypes.c_uint64, ctypes.c_int, ctypes.c_double
for name, args in {"pelk_bench_rows": [i32, i32, u64, u64, i32, i32], "pelk_bench_cols": [i32, i32, i32, u64, u64, i32],
                   "pelk_bench_hb": [i32, i32, ctypes.c_uint32, u64, u64, i32],
                   "pelk_bench_block": [i32, i32, ctypes.c_uint32, u64, u64, i32], "pelk_bench_memcpy": [u64, i32],
                   "pelk_bench_products": [i32, i32, u64, u64, i32, u64, u64, u64, i32],
                   "pelk_bench_choose": [i32],
                   "pelk_bench_expert_reads": [ctypes.c_char_p, i32, u64, u64, u64, i32]}.items():
    getattr(LIB, name).argtypes = args
    getattr(LIB, name).restype = d
torch.set_num_threads(1)

LEVELS = [lv for lv in (0, 2, 3) if LIB.pelk_bench_level_available(lv)]
NAMES = {0: "scalar", 2: "avx2", 3: "avx512"}
ROW_BYTES = {0: lambda c: -(-c // 5), 1: lambda c: c // 4, 2: lambda c: 3 * c // 8, 3: lambda c: c // 2}


def packed_bytes(t, rows, cols):
    return rows * (ROW_BYTES[t](cols) + 2 * (3, 4, 8, 16)[t])


def peers(rows, cols, reps=3):
    """Seconds of numpy f32 and torch f32 / bf16 matrix-vector products of a rows x cols matrix."""
    w = np.random.default_rng(0).standard_normal((rows, cols), dtype=np.float32)
    x = np.ones(cols, dtype=np.float32)
    tw, tx = torch.from_numpy(w), torch.from_numpy(x)
    bw, bx = tw.to(torch.bfloat16), tx.to(torch.bfloat16)
    out = {}
    for name, fn in (("numpy f32", lambda: w @ x), ("torch f32", lambda: tw @ tx), ("torch bf16", lambda: bw @ bx)):
        fn()
        start = time.perf_counter()
        for _ in range(reps):
            fn()
        out[name] = (time.perf_counter() - start) / reps
    return out


def line(label, seconds, nbytes, peer_seconds, memcpy_seconds):
    ratios = "  ".join(f"{k} x{v / seconds:5.2f}" for k, v in peer_seconds.items())
    print(f"  {label:<28} {nbytes / seconds / 1e9:7.2f} GB/s   memcpy x{memcpy_seconds / seconds:5.2f}  {ratios}")


def kernels():
    print("Kernels, one thread (GB/s of packed weights; ratios: how many times faster than the peer)")
    rows, cols = 8192, 3072
    peer = peers(rows, cols)
    speed = {}
    for lv in LEVELS:
        print(f"level {NAMES[lv]}")
        for t in (0, 1, 2, 3):
            c = 2880 if t == 0 else cols
            nb = packed_bytes(t, rows, c)
            mc = LIB.pelk_bench_memcpy(nb, 5)
            for tokens in ((1,) if t == 0 else (1, 2, 4)):
                s = LIB.pelk_bench_rows(lv, t, rows, c, tokens, 2)
                speed[(lv, "rows", t, tokens)] = s
                line(f"rows t{t} x{tokens}", s, nb, {k: v * tokens for k, v in peer.items()}, mc)
            if t != 0:
                s = LIB.pelk_bench_cols(0, lv, t, rows, c, 2)
                speed[(lv, "cols", t)] = s
                line(f"cols t{t}", s, nb, peer, mc)
            s = LIB.pelk_bench_cols(1, lv, t, rows, c, 2)
            speed[(lv, "chunk", t)] = s
            line(f"chunk t{t}", s, nb, peer, mc)
        for bits in (2, 3):
            nb = rows * (bits * cols // 8 + cols // 16 + (2 << bits))
            mc = LIB.pelk_bench_memcpy(nb, 5)
            for kind, name in ((0, "hb rows"), (1, "hb down")):
                s = LIB.pelk_bench_hb(kind, lv, bits, rows, cols, 2)
                speed[(lv, name, bits)] = s
                line(f"{name} {bits} bits", s, nb, peer, mc)
        for bits in (4, 5, 6):
            nb = rows * ((bits * cols // 8 + 15) // 16 * 16 + cols // 16)
            mc = LIB.pelk_bench_memcpy(nb, 5)
            for kind, name in ((0, "block rows"), (1, "block neurons")):
                s = LIB.pelk_bench_block(kind, lv, bits, rows, cols, 2)
                speed[(lv, name, bits)] = s
                line(f"{name} {bits} bits", s, nb, peer, mc)
    for lv in LEVELS:
        if lv == 0:
            continue
        ups = [speed[(0,) + k[1:]] / v for k, v in speed.items() if k[0] == lv]
        print(f"{NAMES[lv]} over scalar: median x{np.median(ups):.2f}, range x{min(ups):.2f} to x{max(ups):.2f}")


def products():
    print("Products, microseconds per (expert, token) pair, level", NAMES[LEVELS[-1]])
    cases = [("run_cb_products W 2880 ternary down", 0, 2880, 0), ("run_cb_products W 3072 t1", 0, 3072, 1),
             ("run_cb_products W 3072 t2", 0, 3072, 2), ("run_cb_products W 3072 t3", 0, 3072, 3),
             ("run_cb_prefill_products W 3072 t1", 1, 3072, 1), ("run_cb_prefill_products W 3072 t3", 1, 3072, 3),
             ("run_hb_products W 1024", 2, 1024, 2)]
    for label, kind, width, t in cases:
        times = [LIB.pelk_bench_products(kind, LEVELS[-1], th, width, t, 512, 4, 16, 3) for th in (1, 2, 4, 8)]
        print(f"  {label:<40} " + "  ".join(f"{th}t {us:8.1f}" for th, us in zip((1, 2, 4, 8), times)))


def level_check():
    print(f"choose_host_level: {LIB.pelk_bench_choose(3) * 1e3:.2f} ms")


def expert_reads():
    print("read_expert_members, 32 experts of 1024 x 2048 at 3 bits (MB/s; ratio: over one plain pread an expert)")
    with tempfile.TemporaryDirectory(dir=os.environ.get("PELK_BENCH_DIR", "/tmp")) as d:
        rates = {name: LIB.pelk_bench_expert_reads(d.encode(), mode, 32, 1024, 2048, 3)
                 for mode, name in ((0, "direct"), (1, "buffered"), (2, "pread"))}
    for name in ("direct", "buffered"):
        print(f"  {name:<10} {rates[name]:9.1f} MB/s   x{rates[name] / rates['pread']:5.2f}")


if __name__ == "__main__":
    kernels()
    products()
    level_check()
    expert_reads()
