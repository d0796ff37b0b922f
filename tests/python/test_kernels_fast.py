"""The fast layout and the 8-bit float pack record, checked against a decoder of the layout."""

import numpy as np
import pytest
import torch

from pelk_gpu import kernels as K


def decode_fast(p):
    O, Kc = p.shape
    S = (Kc + K.SEG - 1) // K.SEG
    planes = p.planes.numpy().astype(np.int64) & 0xFFFFFFFF
    core = p.core.numpy().astype(np.uint32)
    x = np.arange(O * Kc)
    g, j = x // 32, x % 32
    code = sum(((planes[3 * g + b] >> j) & 1) << b for b in range(3))
    top = [(p.top >> 8 * i) & 255 for i in range(7)]
    e = np.array(top + [0])[code]
    exc = p.exc.numpy()
    base = p.exc_base.numpy()
    esc = (code == 7).reshape(O, Kc)
    for r in range(O):
        for s in range(S):
            cols = np.nonzero(esc[r, s * K.SEG:(s + 1) * K.SEG])[0]
            e.reshape(O, Kc)[r, s * K.SEG + cols] = exc[base[r * S + s]:base[r * S + s] + len(cols)]
    return (((core >> 7) << 15) | (e.astype(np.uint32) << 7) | (core & 127)).astype(np.uint16).reshape(O, Kc)


def patterns(w):
    return w.contiguous().view(torch.int16).numpy().astype(np.uint16)


@pytest.mark.parametrize("shape,std", [((4, 128), 0.02), ((3, 1152), 1.0), ((5, 2048), 40.0), ((2, 1536), 0.02)])
def test_round_trip(shape, std):
    g = torch.Generator().manual_seed(shape[1])
    w = (torch.randn(*shape, generator=g) * std).to(torch.bfloat16)
    w.view(-1)[:4] = torch.tensor([float("inf"), float("nan"), -0.0, 1e-40])
    p = K.pack_fast(w)
    assert np.array_equal(decode_fast(p), patterns(w))
    S = (shape[1] + 1023) // 1024
    assert p.planes.numel() == 3 * w.numel() // 32 and p.exc_base.numel() == shape[0] * S
    assert p.exc.numel() > 0


def test_few_exponents_have_no_escapes():
    w = torch.zeros(128, 128, dtype=torch.bfloat16)
    w[0, :3] = torch.tensor([1.0, -2.0, 0.5])
    w[1, 0] = -0.0
    p = K.pack_fast(w)
    assert p.exc.numel() == 0 and not p.exc_base.any()
    assert int(p.core[128]) == 0x80 and p.top & 255 == 0
    assert p.nbytes() == 16384 + 6144 + 0 + 512 + 8
    assert np.array_equal(decode_fast(p), patterns(w))


def test_transposed_matrix_packs_its_row_major_copy():
    w = torch.randn(128, 4).to(torch.bfloat16).t()
    assert np.array_equal(decode_fast(K.pack_fast(w)), patterns(w))


def test_chunked_rows_give_the_same_pack(monkeypatch):
    w = torch.randn(6, 256).to(torch.bfloat16)
    a = K.pack_fast(w)
    monkeypatch.setattr(K, "CHUNK", 256)
    b = K.pack_fast(w)
    assert all(torch.equal(getattr(a, f), getattr(b, f)) for f in ("core", "planes", "exc", "exc_base"))


@pytest.mark.parametrize("w", [torch.zeros(4, 100, dtype=torch.bfloat16), torch.zeros(4, 128),
                               torch.zeros(128, dtype=torch.bfloat16)])
def test_requirements(w):
    with pytest.raises(AssertionError):
        K.pack_fast(w)


def test_top_folds_the_seven():
    exps = [120, 121, 119, 122, 118, 123, 117]
    counts = [70, 60, 50, 40, 30, 20, 10]
    # zeros are the most frequent exponent (232 of 512), so the seven are 0 and the first six above
    pats = np.concatenate([np.full(c, e << 7) for e, c in zip(exps, counts)] + [np.zeros(512 - 280)])
    pats = pats.astype(np.uint16)
    w = torch.tensor(pats.astype(np.int16).reshape(4, 128)).view(torch.bfloat16)
    p = K.pack_fast(w)
    assert [(p.top >> 8 * i) & 255 for i in range(8)][1:7] == exps[:6] and p.top >> 56 == 0


class TestF8Packed:
    def test_record(self):
        heads = torch.zeros(3, 8, dtype=torch.int32)
        heads[1, 3] = -2 ** 31
        p = K.F8Packed([64, 128], torch.zeros(3, 6144, dtype=torch.uint8), heads, torch.zeros(5, dtype=torch.int32))
        assert p.shape == (64, 128) and p.n == 8192 and p.plain() == 1
        assert p.nbytes() == 3 * 6144 + 3 * 32 + 20 + 8

    def test_one_patch_bits(self):
        p = K.F8Packed((64, 128), torch.zeros(1, 6144, dtype=torch.uint8), torch.zeros(1, 8, dtype=torch.int32),
                       torch.zeros(0, dtype=torch.int32))
        assert p.bits_per_value() == (6144 + 32 + 8) * 8 / 8192 and p.plain() == 0
