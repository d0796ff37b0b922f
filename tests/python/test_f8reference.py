"""The host reference pack of 8-bit float matrices: layout facts, round trips and refusals."""

import numpy as np
import pytest
import torch

from pelk_gpu import f8reference as f8


def e4m3_like(rows, cols, seed=0, scale=0.02):
    """Bytes of a float8_e4m3fn weight matrix drawn like trained weights (normal, small scale)."""
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(rows, cols, generator=g) * scale / 0.002
    return w.clamp(-448, 448).to(torch.float8_e4m3fn).view(torch.uint8).numpy()


def patch_with_exponents(exps):
    """A 64 x 128 matrix whose exponent fields are `exps` in row-major order, random sign/mantissa."""
    rng = np.random.default_rng(1)
    sm = rng.integers(0, 256, size=f8.VALUES, dtype=np.uint8) & 0x87
    return (sm | (np.asarray(exps, dtype=np.uint8) << 3)).reshape(64, 128)


class TestTables:
    def test_perm_is_the_lane_order(self):
        assert sorted(f8.PERM.tolist()) == list(range(8192))
        assert f8.PERM[:16].tolist() == [0, 1, 2, 3, 1024, 1025, 1026, 1027,
                                         16, 17, 18, 19, 1040, 1041, 1042, 1043]
        assert (f8.PERM[16], f8.PERM[64], f8.PERM[512], f8.PERM[2048]) == (32, 4, 256, 2048)

    def test_shift_tables(self):
        assert f8._D1_SHIFT.tolist() == [0, 4, 8, 12, 16, 20, 24, 28, 2, 6, 10, 14, 18, 22, 26, 30]
        assert f8._S_SHIFT.tolist() == [7, 15, 23, 31, 3, 11, 19, 27]
        assert f8._M_SHIFT.tolist() == [0, 8, 16, 24, 28, 4, 12, 20]
        bits = set()
        for k in range(8):
            bits.add(int(f8._S_SHIFT[k]))
            bits.update(int(f8._M_SHIFT[k]) + i for i in range(3))
        assert bits == set(range(32))

    @pytest.mark.parametrize("mask,want", [
        (np.zeros((2, 8192), bool), [[0, 0, 0], [0, 0, 0]]),
        (np.ones((2, 8192), bool), [[2048, 4096, 6144]] * 2),
        (np.eye(1, 8192, 2048, dtype=bool), [[0, 1, 1]]),
    ])
    def test_offsets(self, mask, want):
        assert f8._offsets(mask).tolist() == want

    def test_offsets_of_no_rows(self):
        assert f8._offsets(np.zeros((0, 8192), bool)).shape == (0, 3)

    @pytest.mark.parametrize("ti,c,want", [
        ([0, 0, 1, 1, 1, 3], 4, [0, 1, 0, 1, 2, 0]),
        ([], 3, []),
        ([2, 2], 1, [0, 1]),
    ])
    def test_ordinal(self, ti, c, want):
        assert f8._ordinal(np.array(ti, dtype=np.int64), c).tolist() == want


class TestBitFields:
    def test_field_ending_at_bit_31_stays_in_one_word(self):
        out = f8._fields(1, np.array([28]), np.array([15]), 4)
        assert out.tolist() == [15 << 28]

    def test_straddling_field(self):
        out = f8._fields(1, np.array([30]), np.array([5]), 3)
        assert out.tolist() == [1073741824, 1]
        assert f8._read(out, np.array([30]), 3).tolist() == [5]

    def test_no_fields_and_shared_words(self):
        assert f8._fields(3, np.array([], np.int64), np.array([], np.int64), 2).tolist() == [0, 0, 0]
        assert f8._fields(1, np.array([0, 2]), np.array([3, 1]), 2).tolist() == [7]

    def test_straddle_at_the_end_lengthens_the_result(self):
        assert len(f8._fields(1, np.array([31]), np.array([0]), 2)) == 2

    def test_read_in_the_last_word(self):
        assert f8._read(np.array([0, 0xF0000000], np.uint32), np.array([60]), 4).tolist() == [15]

    def test_random_fields_read_back(self):
        rng = np.random.default_rng(3)
        widths = rng.choice([2, 3, 4], size=500)
        at = np.concatenate([[0], np.cumsum(widths)[:-1]])
        vals = rng.integers(0, 1 << widths)
        words = f8._fields(0, at, vals, widths)
        for w in (2, 3, 4):
            sel = widths == w
            assert f8._read(words, at[sel], w).tolist() == vals[sel].tolist()


class TestRecord:
    def test_shape_becomes_a_tuple_and_arrays_are_kept(self):
        core, heads, var = np.zeros((1, 6144), np.uint8), np.zeros((1, 8), np.uint32), np.zeros(8, np.uint32)
        p = f8.Packed([64, 128], core, heads, var)
        assert p.shape == (64, 128) and p.core is core and p.heads is heads and p.var is var

    def test_plain_reads_only_the_flag(self):
        heads = np.zeros((2, 8), np.uint32)
        heads[0, 3], heads[1, 3] = 2147483647, 2147483648
        assert f8.Packed((1, 1), np.zeros(0, np.uint8), heads, np.zeros(0, np.uint32)).plain() == 1

    @pytest.mark.parametrize("name,w,nbytes,bits,plain", [
        ("one exponent", patch_with_exponents(np.full(8192, 5)), 6216, 6.0703125, 0),
        ("all sixteen evenly", patch_with_exponents(np.repeat(np.arange(16), 512)), 8264, 8.0703125, 1),
        ("one value", np.array([[0x38]], np.uint8), 6216, 49728.0, 0),
    ])
    def test_measures(self, name, w, nbytes, bits, plain):
        p = f8.pack(w)
        assert (p.nbytes(), p.bits_per_value(), p.plain()) == (nbytes, bits, plain)
        assert np.array_equal(f8.unpack(p), w)


class TestChunkEncoder:
    def test_zero_patch(self):
        core, heads, var = f8._pack_chunk(np.zeros((1, 8192), np.uint8))
        assert len(var) == 0 and not core.any()
        assert [(int(heads[0, 1]) >> 4 * k) & 15 for k in range(8)] == [0, 15, 14, 13, 12, 11, 10, 9]
        assert [(int(heads[0, 2]) >> 4 * k) & 15 for k in range(6)] == [8, 7, 6, 5, 4, 0]
        assert heads[0, 3:].tolist() == [0] * 5

    def test_equal_counts_put_the_larger_exponent_first(self):
        x = patch_with_exponents(np.repeat([3, 9], 4096)).reshape(1, -1)
        _, heads, var = f8._pack_chunk(x)
        order = [(int(heads[0, 1]) >> 4 * k) & 15 for k in range(8)]
        order += [(int(heads[0, 2]) >> 4 * k) & 15 for k in range(5)]
        assert order == [9, 3, 15, 14, 13, 12, 11, 10, 8, 7, 6, 5, 4] and len(var) == 0

    def test_evenly_spread_exponents_are_plain(self):
        x = patch_with_exponents(np.repeat(np.arange(16), 512)).reshape(1, -1)
        core, heads, var = f8._pack_chunk(x)
        assert heads[0].tolist() == [0, 0, 0, 2147483648, 0, 0, 0, 0]
        assert len(var) == 512
        assert np.array_equal(core[0], x[0, f8.PERM][:6144])

    def test_streams_and_heads_of_a_mixed_patch(self):
        rng = np.random.default_rng(5)
        # ranks 0-2 common, a tail of rarer exponents that reaches every tier
        exps = rng.choice(16, size=8192, p=np.array([30, 25, 20, 5, 4, 3, 2, 2, 2, 1, 1, 1, 1, .5, .5, .5])
                          / 98.5)
        x = patch_with_exponents(exps).reshape(1, -1)
        core, heads, var = f8._pack_chunk(x)
        n1 = int(heads[0, 3]) & 16383
        n2 = (int(heads[0, 3]) >> 14) & 16383
        n3 = int(heads[0, 2]) >> 20
        assert len(var) == -(-n1 // 16) + -(-3 * n2 // 32) + -(-n3 // 8)
        assert n3 > 0 and n2 > n3 and n1 > n2
        o4 = [(int(heads[0, 7]) >> s) & 1023 for s in (0, 10, 20)]
        assert o4 == sorted(o4) and o4[2] <= n3
        assert np.array_equal(f8._unpack_chunk(core, heads, np.concatenate([var, np.zeros(8, np.uint32)])), x)

    @pytest.mark.parametrize("target_words,plain", [(511, False), (512, True)])
    def test_word_limit_is_at_least(self, target_words, plain):
        # Ranks 0-2 get a values each, ranks 3-5 b each, ranks 6-12 d each: n1 = 3b + 7d, n2 = 7d.
        def words(b, d):
            return -(-(3 * b + 7 * d) // 16) + -(-(21 * d) // 32)
        b, d = next((b, d) for d in range(1, 1200) for b in range(d, 1200)
                    if words(b, d) == target_words and (8192 - 3 * b - 7 * d) % 3 == 0
                    and (8192 - 3 * b - 7 * d) // 3 >= b)
        a = (8192 - 3 * b - 7 * d) // 3
        exps = np.repeat(np.arange(13), [a] * 3 + [b] * 3 + [d] * 7)
        _, heads, var = f8._pack_chunk(patch_with_exponents(exps).reshape(1, -1))
        assert bool(heads[0, 3] >> 31) == plain
        assert len(var) == (512 if plain else target_words)


class TestRoundTrip:
    @pytest.mark.parametrize("shape", [(1, 1), (64, 128), (65, 129), (3, 100), (200, 300), (1, 4096)])
    def test_random_bytes(self, shape):
        w = np.random.default_rng(sum(shape)).integers(0, 256, size=shape, dtype=np.uint8)
        p = f8.pack(w)
        assert p.shape == shape
        assert p.var[-8:].tolist() == [0] * 8
        out = f8.unpack(p)
        assert out.dtype == np.uint8 and out.flags.c_contiguous and np.array_equal(out, w)

    def test_e4m3_like_weights_pack_smaller(self):
        w = e4m3_like(256, 512)
        p = f8.pack(w)
        assert np.array_equal(f8.unpack(p), w)
        assert p.plain() == 0 and p.bits_per_value() < 8

    def test_e4m3_like_odd_shape(self):
        w = e4m3_like(130, 250, seed=4)
        assert np.array_equal(f8.unpack(f8.pack(w)), w)

    def test_several_chunks(self):
        w = e4m3_like(64 * 3, 128 * 43, seed=2)  # 129 patches: two chunks, the second of one patch
        p = f8.pack(w)
        assert p.core.shape == (129, 6144)
        first = f8._pack_chunk(np.ascontiguousarray(
            w.reshape(3, 64, 43, 128).transpose(0, 2, 1, 3).reshape(129, 8192)[:128]))
        assert p.heads[128, 0] == len(first[2])
        assert np.array_equal(f8.unpack(p), w)
        # patch 128 is tile row 2, tile column 42; decoded alone with the whole var
        one = f8._unpack_chunk(p.core[128:], p.heads[128:], p.var)
        assert np.array_equal(one[0].reshape(64, 128), w[128:192, 5376:5504])

    def test_input_is_not_changed_and_result_is_fresh(self):
        w = e4m3_like(64, 128)
        keep = w.copy()
        p = f8.pack(w)
        out = f8.unpack(p)
        out[:] = 0
        assert np.array_equal(w, keep) and np.array_equal(f8.unpack(p), keep)

    def test_empty_pack_unpacks_to_no_rows(self):
        p = f8.Packed((0, 5), np.zeros((0, 6144), np.uint8), np.zeros((0, 8), np.uint32), np.zeros(8, np.uint32))
        assert f8.unpack(p).shape == (0, 5)


class TestRefusals:
    @pytest.mark.parametrize("w", [
        np.zeros((4, 4), np.int8),
        np.zeros((4, 4), np.uint16),
        np.zeros((0, 5), np.uint8),
        np.zeros(16, np.uint8),
        np.zeros((2, 2, 2), np.uint8),
        np.zeros((4, 4), np.float16),
    ], ids=["int8", "uint16", "empty", "vector", "stack", "float16"])
    def test_not_a_byte_matrix(self, w):
        with pytest.raises(ValueError, match="^w must be a non-empty uint8 matrix$"):
            f8.pack(w)

    @pytest.mark.parametrize("field,shift", [("n1", 0), ("n2", 14), ("n3", 52)])
    def test_a_count_off_by_one_is_refused(self, field, shift):
        w = patch_with_exponents(np.random.default_rng(6).choice(
            16, size=8192, p=np.array([40, 20, 10, 6, 5, 4, 3, 2, 2, 2, 2, 1, 1, 1, .5, .5]) / 100))
        p = f8.pack(w)
        word, bit = (3, shift) if shift < 32 else (2, shift - 32)
        p.heads[0, word] += np.uint32(1 << bit)
        with pytest.raises(ValueError, match="^a pack whose digits are not the counts of its heads$"):
            f8.unpack(p)

    def test_plain_patches_ignore_their_counts(self):
        p = f8.pack(patch_with_exponents(np.repeat(np.arange(16), 512)))
        p.heads[0, 3] |= np.uint32(5)
        assert f8.unpack(p).shape == (64, 128)
