"""The host's codebook row kernels through their dispatchers: every vector level gives the scalar
level's bits, the scalar level gives the bits of an exact oracle in the product's fixed order, and
products of realistic size match a float64 numpy product of independently decoded weights."""

import numpy as np
import pytest

from cpu_oracle import (ENTRIES, F32, NAN, KernelError, cb_rows, cb_rows_multi, f32_bits, load, oracle_row,
                        plane_order, ptr, random_book, random_rows, write_rows)

LIB = load()
VECTOR = pytest.mark.parametrize("level", [2, pytest.param(3, marks=pytest.mark.skipif(
    not LIB.pelk_cpu_level_available(3), reason="this machine does not run AVX-512F"))])

# (type, cols): every type, ternary rows shorter than a block, of a partial last byte and block.
SHAPES = [(0, 160), (0, 330), (0, 1000), (0, 97), (1, 256), (1, 768), (2, 256), (2, 512), (3, 256), (3, 1024)]


def activations(rng, m):
    x = rng.standard_normal(m.cols).astype(F32) * F32(3.0)
    return plane_order(x, m.cols) if m.type == 0 else x


def all_rows(level, m, z, first, end):
    """run_cb_rows over [first, end) in calls of at most 64 rows."""
    out = []
    for start in range(first, end, 64):
        stop = min(end, start + 64)
        out.append(cb_rows(LIB, level, m, z, start, stop)[:stop - start])
    return np.concatenate(out)


@VECTOR
@pytest.mark.parametrize("type_,cols", SHAPES)
def test_levels_agree_on_every_range(level, type_, cols):
    rng = np.random.default_rng(cols * 7 + type_)
    m = random_rows(rng, type_, 71, cols)
    z = activations(rng, m)
    for first, end in [(0, 71), (1, 64), (3, 4), (5, 7), (9, 12), (13, 71), (70, 71), (8, 8)]:
        want = all_rows(0, m, z, first, end) if end > first else np.zeros(0, F32)
        got = all_rows(level, m, z, first, end) if end > first else np.zeros(0, F32)
        assert np.array_equal(f32_bits(got), f32_bits(want)), (first, end)


@VECTOR
@pytest.mark.parametrize("type_", [0, 1, 2, 3])
def test_specials_give_the_same_bits(level, type_):
    """NaN, infinities and huge values in weights and activations, compared as bit patterns."""
    rng = np.random.default_rng(type_)
    cols = 330 if type_ == 0 else 512
    m = random_rows(rng, type_, 9, cols, spread=60)
    m.book[2, :] = 0x7F80  # +inf
    m.book[4, 0] = 0xFF80  # -inf
    results = []
    for special in ([], [(3, NAN)], [(3, np.inf)], [(3, np.inf), (40, -np.inf)], [(slice(100, 110), 3e38)]):
        x = rng.standard_normal(cols).astype(F32)
        for at, value in special:
            x[at] = value
        z = plane_order(x, cols) if type_ == 0 else x
        want = cb_rows(LIB, 0, m, z, 0, 9)
        assert np.array_equal(f32_bits(cb_rows(LIB, level, m, z, 0, 9)), f32_bits(want)), special
        results.append(want[:9])
    assert np.isnan(results).any() and np.isinf(results).any() and np.isfinite(results).any()


@pytest.mark.parametrize("type_,cols", [(0, 330), (0, 160), (1, 256), (2, 256), (3, 256)])
def test_scalar_is_the_exact_order(type_, cols):
    rng = np.random.default_rng(100 + type_)
    m = random_rows(rng, type_, 3, cols, spread=12)
    x = (rng.standard_normal(cols) * np.exp2(rng.integers(-12, 12, cols))).astype(F32)
    z = plane_order(x, cols) if type_ == 0 else x
    got = cb_rows(LIB, 0, m, z, 0, 3)
    want = np.array([oracle_row(m, r, z) for r in range(3)], dtype=F32)
    assert np.array_equal(f32_bits(got[:3]), f32_bits(want))


@pytest.mark.parametrize("type_,cols", [(0, 2880), (0, 2900), (1, 3072), (2, 3072), (3, 2880 + 192)])
def test_realistic_rows_match_float64(type_, cols):
    """Each lane chain has cols / 32 roundings (ternary: 2 per byte of a block, cols / 80) and the
    tree five more, each at most 2^-24 relative to the partial sum, which is bounded by the sum of
    |w z|; so |got - exact| <= (chain + 6) x 2^-24 x sum |w z| (with room for second-order terms)."""
    rng = np.random.default_rng(cols + type_)
    m = random_rows(rng, type_, 64, cols)
    x = rng.standard_normal(cols).astype(F32)
    z = plane_order(x, cols) if type_ == 0 else x
    got = cb_rows(LIB, 0, m, z, 0, 64).astype(np.float64)
    w = m.weights().astype(np.float64)
    exact = w @ x.astype(np.float64)
    chain = cols / 80 if type_ == 0 else cols / 32
    bound = (chain + 6) * 2.0 ** -24 * (np.abs(w) @ np.abs(x.astype(np.float64))) * 1.01
    assert np.all(np.abs(got - exact) <= bound)


@pytest.mark.parametrize("level", [0, 2, pytest.param(3, marks=pytest.mark.skipif(
    not LIB.pelk_cpu_level_available(3), reason="this machine does not run AVX-512F"))])
@pytest.mark.parametrize("type_,cols", [(0, 330), (1, 256), (2, 256), (3, 256)])
def test_each_column_decodes_to_its_own_weight(level, type_, cols):
    """A one-hot activation picks out one weight exactly: every code position of a group (t2's
    code 2 over bytes 0 and 1 and code 21 over its two words included), ternary 242 and 5."""
    rng = np.random.default_rng(type_)
    k = ENTRIES[type_]
    codes = rng.integers(0, k, (4, cols))
    if type_ == 0:
        codes[0, :5] = 2  # byte 242
        codes[0, 5:10] = [2, 1, 0, 0, 0]  # byte 5
    m = write_rows(type_, codes, random_book(rng, 4, k))
    if type_ == 0:
        assert m.codes[0, 0] == 242 and m.codes[0, 1] == 5 and m.codes.shape[1] == 66
    w = m.weights()
    for c in list(range(40)) + [cols - 1]:
        x = np.zeros(cols, dtype=F32)
        x[c] = 1.0
        z = plane_order(x, cols) if type_ == 0 else x
        assert type_ != 0 or z.size == 480
        got = cb_rows(LIB, level, m, z, 0, 4)[:4]
        assert np.array_equal(f32_bits(got), f32_bits(w[:, c])), c
    assert np.array_equal(m.code_matrix(), codes)


@pytest.mark.parametrize("level", [0, 2, pytest.param(3, marks=pytest.mark.skipif(
    not LIB.pelk_cpu_level_available(3), reason="this machine does not run AVX-512F"))])
@pytest.mark.parametrize("type_", [0, 1, 2, 3])
def test_negative_zero_products_sum_to_positive_zero(level, type_):
    cols = 330 if type_ == 0 else 256
    rng = np.random.default_rng(5)
    book = random_book(rng, 2, ENTRIES[type_]) | 0x8000  # all negative
    m = write_rows(type_, rng.integers(0, ENTRIES[type_], (2, cols)), book)
    z = np.zeros(480 if type_ == 0 else cols, dtype=F32)
    assert np.all(f32_bits(cb_rows(LIB, level, m, z, 0, 2)[:2]) == 0)


@pytest.mark.parametrize("level", [0, 2, pytest.param(3, marks=pytest.mark.skipif(
    not LIB.pelk_cpu_level_available(3), reason="this machine does not run AVX-512F"))])
@pytest.mark.parametrize("type_,cols", [(1, 256), (2, 512), (3, 768)])
def test_several_token_vectors_give_one_vector_bits(level, type_, cols):
    rng = np.random.default_rng(cols)
    m = random_rows(rng, type_, 67, cols)
    tokens = [rng.standard_normal(cols).astype(F32) for _ in range(4)]
    for first, end in [(0, 67), (1, 8), (3, 6), (64, 67), (5, 5)]:
        alone = [cb_rows_multi(LIB, 0, m, [t], first, end)[0] for t in tokens]
        if end - first <= 64 and end > first:
            table = cb_rows(LIB, level, m, tokens[0], first, end)[:end - first]
            assert np.array_equal(f32_bits(table), f32_bits(alone[0]))
        for n in (1, 2, 3, 4):
            got = cb_rows_multi(LIB, level, m, tokens[:n], first, end)
            for t in range(n):
                assert np.array_equal(f32_bits(got[t]), f32_bits(alone[t])), (first, end, n, t)


def test_refusals_reach_the_caller():
    rng = np.random.default_rng(1)
    m = random_rows(rng, 0, 2, 330)
    with pytest.raises(KernelError, match="^rows 0 to 2 of 2, 1 tokens$"):
        cb_rows_multi(LIB, 0, m, [np.zeros(330, F32)], 0, 2)
    with pytest.raises(KernelError, match="^a kernel this computer does not run$"):
        cb_rows(LIB, 1, m, np.zeros(480, F32), 0, 2)


def test_ternary_block_decode_matches_base_three():
    rng = np.random.default_rng(3)
    table = np.zeros(16, dtype=F32)
    table[:3] = [1.5, -2.0, 7.25]
    block = rng.integers(0, 243, 32).astype(np.uint8)
    block[:2] = [242, 5]
    out = np.zeros(160, dtype=F32)
    LIB.pelk_decode_ternary_block(ptr(out), ptr(table), ptr(block))
    digits = (block.astype(np.int64)[None, :] // 3 ** np.arange(5)[:, None]) % 3
    assert np.array_equal(out, table[digits].reshape(-1))
    assert list(digits[:, 0]) == [2, 2, 2, 2, 2] and list(digits[:, 1]) == [2, 1, 0, 0, 0]
