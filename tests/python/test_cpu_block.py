"""Experts in the host block form on the host pool against float64 numpy: the rows are written
here from the form's description (nibble plane, high-bit plane, padding to 16 bytes), the
reference decodes the same codes in natural order and computes weight x relu(A x)^2 B."""

import ctypes

import numpy as np
import pytest

from cpu_oracle import F32, KernelError, load, ptr

LIB = load()
AVX512 = pytest.mark.skipif(not LIB.pelk_cpu_level_available(3), reason="this machine does not run AVX-512F")
EVERY = pytest.mark.parametrize("level", [0, 2, pytest.param(3, marks=AVX512)])


def stride(bits, cols):
    return (bits * cols // 8 + 15) // 16 * 16


def write_rows(codes, bits):
    """The host block form of codes [rows, cols] (one code per weight, below 2^bits)."""
    rows, cols = codes.shape
    out = np.zeros((rows, stride(bits, cols)), dtype=np.uint8)
    for b in range(cols // 32):
        c = codes[:, 32 * b:32 * b + 32].astype(np.uint64)
        nib = np.zeros((rows, 4), dtype=np.uint64)
        high = np.zeros((rows, 2), dtype=np.uint64)
        for j in range(32):
            nib[:, j // 8] |= (c[:, j] & 15) << (16 * (j % 2) + 4 * ((j // 2) % 4))
            if bits == 5:
                high[:, 0] |= ((c[:, j] >> 4) & 1) << (j // 2 + 16 * (j % 2))
            if bits == 6:
                high[:, j // 16] |= ((c[:, j] >> 4) & 3) << (2 * ((j // 2) % 8) + 16 * (j % 2))
        out[:, 16 * b:16 * b + 16] = nib.astype("<u4").view(np.uint8).reshape(rows, 16)
        if bits > 4:
            n = 4 if bits == 5 else 8
            at = cols // 2 + n * b
            out[:, at:at + n] = high.astype("<u4").view(np.uint8).reshape(rows, 8)[:, :n]
    return out


class Matrix:
    def __init__(self, rng, rows, cols, bits):
        self.rows, self.cols, self.bits = rows, cols, bits
        self.codes = rng.integers(0, 1 << bits, size=(rows, cols), dtype=np.uint8)
        scale = rng.uniform(1 / 256, 1 / 32, size=(rows, cols // 32)).astype(F32)
        self.scales = (scale.view(np.uint32) >> 16).astype(np.uint16)  # bf16 by truncation
        self.data = np.ascontiguousarray(write_rows(self.codes, bits))
        self.scale_bytes = np.ascontiguousarray(self.scales.astype("<u2"))

    def weights(self):
        s = (self.scales.astype(np.uint32) << 16).view(F32).astype(np.float64)
        w = self.codes.astype(np.float64) - (1 << (self.bits - 1))
        return w * np.repeat(s, 32, axis=1)


def block_products(level, experts, pairs, z, threads):
    lib = LIB
    u64, p = ctypes.c_uint64, ctypes.c_void_p
    lib.pelk_block_products.argtypes = [ctypes.c_int, u64, p, u64, u64, ctypes.c_uint32, u64, p, p, p, p, u64, p,
                                        u64, u64, p, ctypes.c_char_p, u64]
    arrays = []
    for up, down in experts:
        arrays += [up.data, up.scale_bytes, down.data, down.scale_bytes]
    table = (ctypes.c_void_p * len(arrays))(*[a.ctypes.data for a in arrays])
    e = np.array([q[0] for q in pairs], dtype=np.uint64)
    t = np.array([q[1] for q in pairs], dtype=np.uint64)
    w = np.array([q[2] for q in pairs], dtype=F32)
    z = np.ascontiguousarray(z, dtype=F32)
    up0 = experts[0][0]
    out = np.full(len(pairs) * up0.cols, 9.0, dtype=F32)
    counts = np.zeros(len(pairs), dtype=np.uint32)
    err = ctypes.create_string_buffer(256)
    if lib.pelk_block_products(level, len(experts), table, up0.rows, up0.cols, up0.bits, len(pairs), ptr(e), ptr(t),
                               ptr(w), ptr(z), z.size, ptr(out), out.size, threads, ptr(counts), err, 256):
        raise KernelError(err.value.decode())
    return out.reshape(len(pairs), up0.cols), counts


@EVERY
@pytest.mark.parametrize("bits", [4, 5, 6])
def test_products_equal_numpy_relu_squared(level, bits):
    rng = np.random.default_rng(bits)
    rows, cols = 300, 96  # three blocks of neurons; an odd count of 32-column blocks pads Int6 rows
    experts = [(Matrix(rng, rows, cols, bits), Matrix(rng, rows, cols, bits)) for _ in range(2)]
    z = rng.uniform(-1, 1, size=(3, cols)).astype(F32)
    pairs = [(0, 0, 0.5), (1, 2, -1.25), (0, 2, 2.0), (1, 0, 1.0)]
    got, counts = block_products(level, experts, pairs, z.ravel(), 4)
    for k, (e, t, w) in enumerate(pairs):
        a, b = experts[e][0].weights(), experts[e][1].weights()
        y = a @ z[t].astype(np.float64)
        act = np.where(y > 0, y * y, 0.0)
        want = w * (act @ b)
        bound = abs(w) * (act @ np.abs(b))  # each neuron's value is off by at most ~2^-7 of itself
        assert np.all(np.abs(got[k] - want) <= 2e-2 * bound + 1e-6), (k, np.max(np.abs(got[k] - want)))
        assert abs(int(counts[k]) - int(np.sum(y > 0))) <= 1
    # the same bits whatever the thread count
    again, again_counts = block_products(level, experts, pairs, z.ravel(), 1)
    assert np.array_equal(again.view(np.uint32), got.view(np.uint32))
    assert np.array_equal(again_counts, counts)


def test_a_token_past_the_batch_is_refused():
    rng = np.random.default_rng(9)
    experts = [(Matrix(rng, 64, 32, 4), Matrix(rng, 64, 32, 4))]
    with pytest.raises(KernelError, match="^pair 0: an expert of width 32 and token 2, where 32 and 0 to 1 are wanted$"):
        block_products(0, experts, [(0, 2, 1.0)], np.zeros(64, dtype=F32), 1)
