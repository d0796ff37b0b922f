"""The host's column kernels of neuron-major down matrices (blocks of 128 outputs for one or two
tokens, chunks of 256 or 160 outputs for one token): levels agree bit for bit, two tokens equal two
calls of one, a chunk equals the blocks over its columns, the scalar level equals an exact oracle
and realistic sizes match float64 numpy within a derived bound."""

import numpy as np
import pytest

from cpu_oracle import (ENTRIES, F32, NAN, KernelError, cb_chunk, cb_cols, f32_bits, load, oracle_columns,
                        random_book, random_rows, write_rows)

LIB = load()
AVX512 = pytest.mark.skipif(not LIB.pelk_cpu_level_available(3), reason="this machine does not run AVX-512F")
VECTOR = pytest.mark.parametrize("level", [2, pytest.param(3, marks=AVX512)])
EVERY = pytest.mark.parametrize("level", [0, 2, pytest.param(3, marks=AVX512)])


def same(a, b):
    return np.array_equal(f32_bits(a), f32_bits(b))


def chunk_starts(m):
    width = 160 if m.type == 0 else 256
    return range(0, m.cols, width)


@VECTOR
@pytest.mark.parametrize("type_,cols", [(1, 512), (2, 768), (3, 512)])
def test_blocks_agree_across_levels_and_token_counts(level, type_, cols):
    rng = np.random.default_rng(type_ * 11 + cols)
    m = random_rows(rng, type_, 45, cols)
    a, b = rng.standard_normal((2, 45)).astype(F32)
    a[7], b[9] = np.inf, NAN
    for col0 in range(0, cols, 128):
        want_a, = cb_cols(LIB, 0, m, [a], col0)
        want_b, = cb_cols(LIB, 0, m, [b], col0)
        for lv in (0, level):
            pair = cb_cols(LIB, lv, m, [a, b], col0)
            assert same(pair[0], want_a) and same(pair[1], want_b), (lv, col0)
        assert same(cb_cols(LIB, level, m, [a], col0)[0], want_a), col0


@VECTOR
@pytest.mark.parametrize("type_,cols", [(0, 1000), (0, 160), (0, 2900), (1, 768), (2, 512), (3, 256)])
def test_chunks_agree_across_levels(level, type_, cols):
    rng = np.random.default_rng(type_ * 13 + cols)
    m = random_rows(rng, type_, 37, cols)
    x = rng.standard_normal(37).astype(F32)
    x[3] = -np.inf
    for col0 in chunk_starts(m):
        assert same(cb_chunk(LIB, level, m, x, col0), cb_chunk(LIB, 0, m, x, col0)), col0


@EVERY
@pytest.mark.parametrize("type_,cols", [(1, 512), (2, 512), (3, 768)])
def test_a_chunk_equals_the_blocks_over_its_columns(level, type_, cols):
    rng = np.random.default_rng(cols + type_)
    m = random_rows(rng, type_, 20, cols)
    x = rng.standard_normal(20).astype(F32)
    for col0 in chunk_starts(m):
        blocks = np.concatenate([cb_cols(LIB, level, m, [x], col0 + 128 * i)[0] for i in range(2)])
        assert same(cb_chunk(LIB, level, m, x, col0), blocks), col0


@EVERY
def test_the_last_ternary_chunk_writes_its_columns_only(level):
    rng = np.random.default_rng(4)
    m = random_rows(rng, 0, 6, 1000)
    assert m.codes.shape[1] == 200
    x = rng.standard_normal(6).astype(F32)
    out = cb_chunk(LIB, level, m, x, 960)
    assert np.all(out[40:] == 5.0)
    assert same(out[:40], cb_chunk(LIB, 0, m, x, 960)[:40])
    assert same(out[:40], oracle_columns(m, x, 960, 40))


@pytest.mark.parametrize("type_,cols,col0", [(0, 330, 160), (0, 330, 320), (1, 256, 0), (2, 512, 256), (3, 256, 0)])
def test_scalar_is_the_exact_order(type_, cols, col0):
    rng = np.random.default_rng(200 + type_)
    m = random_rows(rng, type_, 9, cols, spread=12)
    x = (rng.standard_normal(9) * np.exp2(rng.integers(-10, 10, 9))).astype(F32)
    n = min(cols - col0, 160) if type_ == 0 else 256
    assert same(cb_chunk(LIB, 0, m, x, col0)[:n], oracle_columns(m, x, col0, n))
    if type_ != 0:
        assert same(cb_cols(LIB, 0, m, [x], col0 + 128)[0], oracle_columns(m, x, col0 + 128, 128))


@pytest.mark.parametrize("type_,cols", [(0, 2880), (1, 3072), (2, 3072), (3, 3072)])
def test_realistic_chunks_match_float64(type_, cols):
    """One chain of `rows` fused multiply-adds per output, each rounding at most 2^-24 of a partial
    sum bounded by sum |w x|: |got - exact| <= rows x 2^-24 x sum |w x| (1% room for second order)."""
    rows = 512
    rng = np.random.default_rng(cols + type_)
    m = random_rows(rng, type_, rows, cols)
    x = rng.standard_normal(rows).astype(F32)
    got = np.concatenate([cb_chunk(LIB, 0, m, x, c)[:min(cols - c, 160 if type_ == 0 else 256)]
                          for c in chunk_starts(m)]).astype(np.float64)
    w = m.weights().astype(np.float64)
    exact = x.astype(np.float64) @ w
    bound = rows * 2.0 ** -24 * (np.abs(x.astype(np.float64)) @ np.abs(w)) * 1.01
    assert np.all(np.abs(got - exact) <= bound)


@EVERY
@pytest.mark.parametrize("type_", [0, 1, 2, 3])
def test_zero_sums_are_positive(level, type_):
    """-0.0 first products and all-zero activations leave +0.0; one code everywhere gives its entry."""
    k = ENTRIES[type_]
    cols = 330 if type_ == 0 else 256
    rng = np.random.default_rng(8)
    book = random_book(rng, 3, k) | 0x8000
    m = write_rows(type_, rng.integers(0, k, (3, cols)), book)
    assert np.all(f32_bits(cb_chunk(LIB, level, m, np.zeros(3, F32), 0)[:160]) == 0)
    same_code = write_rows(type_, np.full((3, cols), k - 1), book)
    x = np.array([2.0, 0.0, 0.0], dtype=F32)
    want = np.float32(np.asarray((int(book[0, k - 1]) << 16), dtype=np.uint32).view(F32) * F32(2.0))
    assert np.all(cb_chunk(LIB, level, same_code, x, 0)[:160] == want)
    if type_ != 0:
        assert np.all(f32_bits(cb_cols(LIB, level, m, [np.zeros(3, F32)], 128)[0]) == 0)


def test_refusals_reach_the_caller():
    rng = np.random.default_rng(1)
    m = random_rows(rng, 0, 2, 330)
    with pytest.raises(KernelError, match="^outputs 0 of 330, 1 tokens$"):
        cb_cols(LIB, 0, m, [np.zeros(2, F32)], 0)
    with pytest.raises(KernelError, match="^2 neurons of 330 outputs, 1 activations, outputs 0 on, room for 256$"):
        cb_chunk(LIB, 0, m, np.zeros(1, F32), 0)
