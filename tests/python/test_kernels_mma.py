"""The package's mma and mma12 packers, checked against decoders written from the layouts alone."""

import numpy as np
import pytest
import torch

from pelk_gpu import kernels as K


def bf16(patterns, shape):
    return torch.tensor(np.asarray(patterns, dtype=np.uint16).astype(np.int16).reshape(shape)).view(torch.bfloat16)


def realistic(rows, cols, seed=0, std=0.02):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(rows, cols, generator=g) * std).to(torch.bfloat16)


def place(b, KS, lane, q):
    """Row and column of element (lane, q) of block b, for both tensor-core layouts."""
    row = 64 * (b // KS) + 8 * (q >> 2) + (lane >> 2)
    col = 16 * (b % KS) + 8 * ((q >> 1) & 1) + 2 * (lane & 3) + (q & 1)
    return row, col


def decode_mma(p):
    O, Kc = p.shape
    KS = Kc // 16
    data = p.data.numpy()
    blocks = p.blocks.numpy()
    base = p.block_base.numpy().astype(np.int64) & 0x7FFFFFFF
    sym = K._symbols(p.tiers)
    out = np.zeros((O, Kc), dtype=np.uint16)
    for b in range(O * Kc // 1024):
        d = data[1280 * b:1280 * (b + 1)]
        words = d[:256].view("<u4")
        d1 = [[(int(words[32 * (q // 16) + lane]) >> 2 * (q % 16)) & 3 for q in range(32)] for lane in range(32)]
        mant = [[int(d[256 + 512 * (q // 16) + 16 * lane + q % 16]) for q in range(32)] for lane in range(32)]
        body = blocks[base[b]:base[b + 1]]
        bits = np.unpackbits(body, bitorder="little")
        escapes = [(lane, q) for lane in range(32) for q in range(32) if d1[lane][q] == 3]
        E = len(escapes)
        size = len(body)
        code2 = []
        for k in range(E):
            w0 = size - 4 * ((k >> 4) + 1)
            word = int.from_bytes(body[w0:w0 + 4].tobytes(), "little")
            code2.append((word >> 2 * (k & 15)) & 3)
        T = code2.count(3)
        third_bytes = (2 * T + 7) >> 3
        lit_bytes = size - third_bytes - 4 * ((E + 15) >> 4)
        L = 8 * lit_bytes // 18
        literals = {}
        for m in range(L):
            at = 8 * third_bytes + 18 * m
            entry = int(sum(int(bits[at + i]) << i for i in range(18)))
            literals[entry & 1023] = entry >> 10
        j = 0
        ranks = {}
        for k, (lane, q) in enumerate(escapes):
            c = code2[k]
            if c == 3:
                ranks[(lane, q)] = 6 + (int(bits[2 * j]) | int(bits[2 * j + 1]) << 1)
                j += 1
            elif c:
                ranks[(lane, q)] = 3 + c
            else:
                ranks[(lane, q)] = ("lit", literals[k]) if k in literals else 3
        for lane in range(32):
            for q in range(32):
                r = ranks.get((lane, q), d1[lane][q])
                e = r[1] if isinstance(r, tuple) else sym[r]
                pattern = ((mant[lane][q ^ 1] & 1) << 15) | (e << 7) | (mant[lane][q] >> 1)
                out[place(b, KS, lane, q)] = pattern
    return out


def decode_mma12(p):
    O, Kc = p.shape
    KS = Kc // 16
    data = p.data.numpy()
    exc = p.exc.numpy()
    base = p.exc_base.numpy()
    out = np.zeros((O, Kc), dtype=np.uint16)
    for t in range(O * Kc // 1024):
        d = data[1536 * t:1536 * (t + 1)]
        fix = {int(e) & 0xFFFF: (int(e) >> 16) & 127 for e in exc[base[t]:base[t + 1]]}
        for pos in range(1024):
            lane, k = pos // 32, pos % 32
            q, g, i = k // 8, (k // 4) % 2, k % 4
            W = int(d[16 * lane + 4 * q:16 * lane + 4 * q + 4].view("<u4")[0])
            if g == 0:
                o, s = (W >> 8 * i) & 7, (W >> (8 * i + 7)) & 1
            else:
                o, s = (W >> (8 * ((i - 1) % 4) + 4)) & 7, (W >> (8 * i + 3)) & 1
            low = d[512 + 16 * lane + k] if k < 16 else d[1024 + 16 * lane + k - 16]
            pattern = (s << 15) | ((p.hb + o) << 8) | int(low)
            pattern ^= fix.get(pos, 0) << 8
            out[place(t, KS, lane, k)] = pattern
    return out


@pytest.fixture
def tensor_ops(monkeypatch):
    """The packers on the road a GPU takes, their tensor operations in steps, whatever ran before in
    this process: once the GPU library is loaded, its host codec packs a matrix here, and it
    ignores the step size."""
    monkeypatch.setattr(K, "_host", lambda t: False)


def patterns(w):
    return w.contiguous().view(torch.int16).numpy().astype(np.uint16)


def with_exponents(exps, shape, seed=0):
    rng = np.random.default_rng(seed)
    sm = rng.integers(0, 1 << 16, size=int(np.prod(shape)), dtype=np.uint32) & 0x807F
    return bf16(sm | (np.asarray(exps, dtype=np.uint32).reshape(-1) << 7), shape)


MATRICES = {
    "realistic": lambda: realistic(128, 64),
    "wide exponents": lambda: with_exponents(np.random.default_rng(2).integers(0, 256, 64 * 32), (64, 32)),
    "zeros": lambda: torch.zeros(64, 16, dtype=torch.bfloat16),
    "special values": lambda: bf16(np.random.default_rng(3).choice(
        [0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC1, 0x0001, 0x8001, 0x3F80], 64 * 48), (64, 48)),
    "random patterns": lambda: bf16(np.random.default_rng(4).integers(0, 1 << 16, 128 * 32), (128, 32)),
}


@pytest.mark.parametrize("name", MATRICES)
class TestRoundTrip:
    def test_mma(self, name):
        w = MATRICES[name]()
        p = K.pack_mma(w)
        assert np.array_equal(decode_mma(p), patterns(w))
        assert p.block_base[-1] == p.blocks.numel() - 256 and int(p.block_base[0]) & 0x7FFFFFFF == 128

    def test_mma12(self, name):
        w = MATRICES[name]()
        p = K.pack_mma12(w)
        assert np.array_equal(decode_mma12(p), patterns(w))
        assert p.exc.numel() % 4 == 0 and p.exc[-1] == 0


class TestMmaLayout:
    def test_pair_partner_signs(self):
        w = torch.zeros(64, 16, dtype=torch.bfloat16)
        w[0, 0], w[0, 1] = 1.0, -1.0
        p = K.pack_mma(w)
        assert (int(p.data[256]), int(p.data[257])) == (0x01, 0x00)

    def test_tier_words(self):
        exps = np.repeat(np.arange(120, 130), [200, 190, 180, 170, 160, 150, 140, 130, 120, 100])
        p = K.pack_mma(with_exponents(np.concatenate([exps, np.full(2048 - len(exps), 120)]), (64, 32)))
        words = [list(int(t).to_bytes(4, "little")) for t in p.tiers]
        assert words == [[120, 121, 122, 2], [123, 124, 125, 255], [126, 127, 128, 129]]

    def test_few_exponents_give_empty_bodies(self):
        p = K.pack_mma(torch.zeros(128, 32, dtype=torch.bfloat16))
        assert p.blocks.numel() == 384 and not p.blocks.any()
        assert (p.block_base == 128).all()
        assert K._symbols(p.tiers) == list(range(10))

    def test_all_rank_three_block_is_flagged(self):
        # exponents 1, 2, 3 fill 3 x 1024 weights of other blocks; block 0 holds only the fourth
        exps = np.concatenate([np.full(1024, 4), np.full(1024, 1), np.full(1024, 2), np.full(1024, 3)])
        w = with_exponents(exps.reshape(4, 64, 16).transpose(1, 0, 2).reshape(64, 64), (64, 64))
        p = K.pack_mma(w)
        assert int(p.block_base[1]) & 0x7FFFFFFF == 128 + 256 and p.block_base[0] < 0 and p.flagged() == 1

    @pytest.mark.parametrize("escapes,flagged", [(512, False), (513, True)])
    def test_flag_rule_of_escapes(self, escapes, flagged):
        # block 0: common exponent 51 and `escapes` weights of the rank-3 exponent 60
        exps = np.concatenate([np.full(1024 - escapes, 51), np.full(escapes, 60)])
        other = np.repeat([51, 52, 53], [1024, 1024, 1024])
        w = with_exponents(np.concatenate([exps, other]).reshape(4, 64, 16).transpose(1, 0, 2).reshape(64, 64),
                           (64, 64))
        p = K.pack_mma(w)
        assert (p.block_base[0] < 0) == flagged

    def test_given_tiers_and_their_refusals(self):
        a = K.pack_mma(realistic(64, 32, seed=1))
        b = K.pack_mma(realistic(64, 32, seed=2, std=3.0), a.tiers)
        assert b.tiers is a.tiers
        assert np.array_equal(decode_mma(b), patterns(realistic(64, 32, seed=2, std=3.0)))
        for tag in (COMPACT := K.COMPACT_TAG, K.OLD_TAG):
            with pytest.raises(ValueError, match="^words of another layout$"):
                K.pack_mma(realistic(64, 32), [a.tiers[0] & 0xFFFFFF | tag << 24, a.tiers[1], a.tiers[2]])
        assert COMPACT == 3

    @pytest.mark.parametrize("rows", [1, 63, 70, 130])
    def test_rows_past_the_last_full_block_are_refused(self, rows):
        u = realistic(rows, 32).view(torch.int16)
        with pytest.raises(ValueError, match=f"^a matrix of {rows} rows: the mma layout packs rows in blocks of 64$"):
            K._mma_arrays(u, None, K.PACK_CHUNK)

    @pytest.mark.parametrize("chunk", [0, 1, 64 * 32, 10 ** 9])
    def test_chunk_does_not_change_the_pack(self, chunk, tensor_ops):
        w = realistic(256, 32, seed=7, std=1.0)
        a, b = K.pack_mma(w), K.pack_mma(w, chunk=chunk)
        for f in ("data", "blocks", "block_base"):
            assert torch.equal(getattr(a, f), getattr(b, f))

    def test_cat_is_the_pack_of_the_stack(self):
        top, bottom = realistic(64, 32, seed=3), realistic(128, 32, seed=4)
        a = K.pack_mma(top)
        b = K.pack_mma(bottom, a.tiers)
        c = K.mma_cat(a, b)
        assert c.block_base.numel() == 2 + 4 + 1 and int(c.block_base[0]) == 128
        assert not c.blocks[-256:].any()
        assert np.array_equal(decode_mma(c), patterns(torch.cat([top, bottom])))
        assert c.flagged() == a.flagged() + b.flagged()

    def test_requirements_hold_under_optimisation(self):
        for w in (realistic(96, 16), realistic(64, 24), torch.zeros(64, 16), torch.zeros(64, dtype=torch.bfloat16)):
            with pytest.raises(AssertionError):
                K.pack_mma(w)


class TestMmaObject:
    def test_words_of_an_unknown_layout(self):
        with pytest.raises(ValueError) as e:
            K.Mma((64, 16), torch.zeros(1280, dtype=torch.uint8), torch.zeros(384, dtype=torch.uint8),
                  torch.tensor([128, 128], dtype=torch.int32), [0x01020304, 255, 0])
        assert str(e.value) == "an mma pack's words ['0x1020304', '0xff', '0x0']: not a layout this package reads"

    def test_compact_form_is_kept(self):
        data = torch.zeros(768, dtype=torch.uint8)
        p = K.Mma([64, 16], data, torch.zeros(384, dtype=torch.uint8), torch.tensor([128, 128], dtype=torch.int32),
                  [3 << 24 | 0xABCDEF, 0, 0])
        assert p.compact() and p.core is data and p.n == 1024 and p.shape == [64, 16]

    def test_measures(self):
        p = K.Mma((64, 16), torch.zeros(1280, dtype=torch.uint8), torch.zeros(400, dtype=torch.uint8),
                  torch.tensor([128, -5, 144], dtype=torch.int32), [2 << 24 | 5, 0, 0])
        assert p.nbytes() == 1280 + 400 + 12 + 12 and p.flagged() == 1 and not p.compact()
        last_negative = K.Mma((64, 16), p.data, p.blocks, torch.tensor([1, -1], dtype=torch.int32), p.tiers)
        assert last_negative.flagged() == 0

    @pytest.mark.parametrize("hb", [-1, 121, True, False, 7.0, "7"])
    def test_mma12_refuses_a_bad_hb(self, hb):
        with pytest.raises(ValueError) as e:
            K.Mma12((64, 16), None, None, None, hb)
        assert str(e.value) == f"an mma12 pack's hb {hb!r}: an int 0-120"

    def test_mma12_fields(self):
        data = torch.zeros(1536, dtype=torch.uint8)
        p = K.Mma12((64, 16), data, torch.zeros(4, dtype=torch.int32), torch.zeros(2, dtype=torch.int32), 120)
        assert p.sym == [120 * 16843009, 0, 0, 0] and p.core is data and p.n == 1024
        assert p.nbytes() == 1536 + 16 + 8 + 16 and p.bits_per_weight() == p.nbytes() * 8 / 1024


class TestMma12Layout:
    def test_ones(self):
        p = K.pack_mma12(torch.ones(64, 16, dtype=torch.bfloat16))
        assert p.hb == 56 and (p.data[:512] == 0x77).all() and (p.data[512:] == 0x80).all()
        assert p.exc.tolist() == [0] * 4 and p.exc_base.tolist() == [0, 0]

    def test_one_zero_among_ones(self):
        w = torch.ones(64, 16, dtype=torch.bfloat16)
        w[0, 0] = 0
        p = K.pack_mma12(w)
        assert p.hb == 56 and p.exc.tolist() == [3670016, 0, 0, 0] and p.exc_base.tolist() == [0, 1]
        assert p.data[:4].tolist() == [0x70, 0x77, 0x77, 0x77] and int(p.data[512]) == 0

    @pytest.mark.parametrize("value,byte", [(-1.0, 0xFF), (0.0, 0x00)])
    def test_uniform_words(self, value, byte):
        p = K.pack_mma12(torch.full((64, 16), value, dtype=torch.bfloat16))
        assert (p.data[:512] == byte).all()

    def test_ties_take_the_lowest_window(self):
        hi = np.repeat([10, 30], 512)
        p = K.pack_mma12(bf16(hi << 8, (64, 16)))
        assert p.hb == 3 and int(p.exc_base[-1]) == 512

    def test_infinities(self):
        assert K.pack_mma12(torch.full((64, 16), float("inf"), dtype=torch.bfloat16)).hb == 120

    @pytest.mark.parametrize("count,tail", [(0, 4), (4, 4), (5, 3)])
    def test_exception_padding(self, count, tail):
        w = torch.ones(64, 16, dtype=torch.bfloat16)
        w.view(-1)[:count] = 1e30
        p = K.pack_mma12(w)
        assert p.exc.numel() == count + tail

    def test_wide_band_is_chunked_alike(self, monkeypatch, tensor_ops):
        w = realistic(128, 2048, seed=5)
        a = K.pack_mma12(w)
        monkeypatch.setattr(K, "PACK_CHUNK", 64 * 2048)
        b = K.pack_mma12(w)
        for f in ("data", "exc", "exc_base"):
            assert torch.equal(getattr(a, f), getattr(b, f))


class TestSmallest:
    def test_typical_weights_keep_mma(self):
        p = K.pack_smallest(realistic(128, 64))
        assert type(p) is K.Mma

    def test_spread_exponents_choose_mma12(self):
        w = bf16(np.random.default_rng(9).integers(0, 1 << 16, 128 * 64), (128, 64))
        p = K.pack_smallest(w)
        assert type(p) is K.Mma12 and np.array_equal(decode_mma12(p), patterns(w))

    def test_prediction_matches_the_mma12_pack(self):
        w = realistic(128, 64, seed=6, std=5.0)
        _, inside = K._window(w.view(torch.int16))
        n = w.numel() - inside
        steps = w.numel() // 1024
        assert K.pack_mma12(w).nbytes() == 1536 * steps + 4 * (n + 4 - n % 4) + 4 * (steps + 1) + 16


def test_hist_and_placeholders():
    u = bf16([0x8000 | 5 << 7, 5 << 7, 0x3F80], (3,)).view(torch.int16)
    h = K._hist(u)
    assert h[5] == 2 and h[127] == 1 and h.sum() == 3
    assert K._none("cpu") is K._none("cpu") and K._none("cpu").numel() == 0
    assert K._symbols([0, 0, 10 << 24 | 11 << 16 | 12 << 8 | 13])[-4:] == [13, 12, 11, 10]
