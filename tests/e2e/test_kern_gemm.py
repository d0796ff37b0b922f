"""The GEMM tile kernels of the engine's kernel image on the simulated device, against numpy.

C = A x W^T, bf16 operands, float32 accumulation, one bf16 rounding (nearest even) at the store.

Accumulation order and tolerance: the simulator adds the products of each output one by one in k
order; a bf16 x bf16 product is exact in float32, so a sequential float32 sum in numpy reproduces it
bit for bit, and that is what these tests demand there. On a GPU the tensor cores add each run of 16
products in their own order, so the documented bound against the float64 product is
|C - ref| <= 2^-8 |ref| + k 2^-23 sum_k |a w| (one bf16 rounding plus the float32 sums), which is
checked here as well. The fused tiles store SiLU(gate) x up computed in float from the two sums;
they are held to one bf16 step of the float64 value of that expression.
"""
import ctypes

import numpy as np
import pytest

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists(),
    reason="needs the simulated driver and the kernel image (a build with nvcc)")

# name: rows, columns, depth step, threads, stages, fused
TILES = {
    "pk_61": (128, 128, 64, 128, 3, False),
    "pk_62": (128, 128, 32, 128, 4, False),
    "pk_63": (128, 256, 64, 256, 2, False),
    "pk_64": (128, 256, 32, 256, 3, False),
    "pk_65": (256, 128, 64, 256, 2, False),
    "pk_66": (256, 128, 32, 256, 3, False),
    "pk_67": (64, 64, 64, 128, 3, False),
    "pk_71": (64, 64, 64, 128, 3, False),
    "pk_68": (128, 256, 64, 256, 2, True),
    "pk_69": (128, 256, 32, 256, 3, True),
    "pk_70": (256, 128, 32, 256, 3, True),
}


@pytest.fixture(scope="module")
def gpu():
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    return d


def to_bf16(x):
    """float32 -> bf16 bits, nearest even (as the kernels store)."""
    u = np.ascontiguousarray(x, np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def from_bf16(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


def sequential_sum(a, w):
    """A x W^T summed in float32 in k order (each product exact), as the simulator does."""
    acc = np.zeros((a.shape[0], w.shape[0]), np.float32)
    for d in range(a.shape[1]):
        acc += np.outer(a[:, d], w[:, d]).astype(np.float32)
    return acc


def run_tile(gpu, name, a_bits, w_bits, out_cols):
    rows, cols, depth, threads, stages, fused = TILES[name]
    m, k = a_bits.shape
    n = w_bits.shape[0]
    f = gpu.function(gpu.engine, name)
    shared = 2 * stages * (rows + cols) * depth
    gpu.lib.cuFuncSetAttribute.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    gpu.check("cuFuncSetAttribute", f, 8, shared)
    da, dw, dc = gpu.upload(a_bits), gpu.upload(w_bits), gpu.zeros((m, out_cols), np.uint16)
    grid = -(-m // rows) * (n // cols)
    gpu.launch(f, (grid,), (threads,), [da, dw, dc, ctypes.c_uint(m), ctypes.c_uint(n), ctypes.c_uint(k)],
               shared=shared)
    return gpu.download(dc, (m, out_cols), np.uint16)


def operands(seed, m, n, k, scale=1.0):
    rng = np.random.default_rng(seed)
    a = to_bf16(rng.normal(0, scale, (m, k)))
    w = to_bf16(rng.normal(0, scale, (n, k)))
    return a, w


@pytest.mark.parametrize("name", [n for n, t in TILES.items() if not t[5]])
def test_tile_matches_numpy(gpu, name):
    rows, cols, depth, _, stages, _ = TILES[name]
    # Two column tiles, a partial last row tile, and more depth steps than stages (the ring wraps).
    m, n, k = rows + 3, 2 * cols, depth * (stages + 2)
    a_bits, w_bits = operands(int(name[3:]), m, n, k)
    got_bits = run_tile(gpu, name, a_bits, w_bits, n)
    a, w = from_bf16(a_bits), from_bf16(w_bits)
    np.testing.assert_array_equal(got_bits, to_bf16(sequential_sum(a, w)))
    got = from_bf16(got_bits).astype(np.float64)
    ref = a.astype(np.float64) @ w.astype(np.float64).T
    bound = 2.0 ** -8 * np.abs(ref) + k * 2.0 ** -23 * (np.abs(a).astype(np.float64) @ np.abs(w).T)
    assert np.all(np.abs(got - ref) <= bound)


@pytest.mark.parametrize("m", [1, 17])
def test_few_rows_leave_the_rest_of_the_output_alone(gpu, m):
    a_bits, w_bits = operands(m, m, 64, 128)
    got = run_tile(gpu, "pk_67", a_bits, w_bits, 64)
    np.testing.assert_array_equal(got, to_bf16(sequential_sum(from_bf16(a_bits), from_bf16(w_bits))))


@pytest.mark.parametrize("name", [n for n, t in TILES.items() if t[5]])
def test_fused_tile_writes_silu_gate_times_up(gpu, name):
    rows, cols, depth, _, stages, _ = TILES[name]
    m, n, k = rows + 5, 2 * cols, depth * (stages + 1)  # n = 2I: the gate rows, then the up rows
    a_bits, w_bits = operands(int(name[3:]), m, n, k, scale=0.5)
    got = from_bf16(run_tile(gpu, name, a_bits, w_bits, n // 2)).astype(np.float64)
    sums = sequential_sum(from_bf16(a_bits), from_bf16(w_bits)).astype(np.float64)
    gate, up = sums[:, : n // 2], sums[:, n // 2:]
    want = gate / (1.0 + np.exp(-gate)) * up
    step = 2.0 ** (np.floor(np.log2(np.maximum(np.abs(want), 1e-30))) - 7)  # one bf16 step
    assert np.all(np.abs(got - want) <= step), np.max(np.abs(got - want) / step)
