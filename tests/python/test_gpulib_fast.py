"""The GPU kernel library's fast layout on the simulated device.

The package's packer makes the packs; the library's decode must give the matrix's 16-bit patterns
bit for bit (escaped exponents, zeros, infinities and NaN payloads included), and its products the
float32 sums in ascending k of the decoded weights, rounded once (FORMATS.md 6).
"""
import numpy as np
import pytest
import torch

from test_gpulib_entropy import _expected, bits, same_bits, weights
from test_gpulib_f8 import LIB, SIM, lib  # noqa: F401  (the library on the simulator)
from pelk_gpu import kernels as K

pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built")


def _escaping(rows, cols, seed):
    """Finite weights with a tail of rare exponents, so that segments hold escapes."""
    w = weights(rows, cols, seed)
    g = torch.Generator().manual_seed(seed + 1)
    tail = w.view(-1)[::37]
    w.view(-1)[::37] = tail * torch.pow(2.0, torch.randint(-30, 30, tail.shape, generator=g).float()).to(torch.bfloat16)
    return w


# K of one short segment, of a full and a short segment (1536), of two full ones (2048).
SHAPES = [(3, 128), (5, 1536), (2, 2048)]


@pytest.mark.parametrize("shape", SHAPES)
def test_decode_returns_every_pattern(lib, shape):  # noqa: F811
    w = _escaping(*shape, 1)
    p = K.pack_fast(w)
    assert p.exc.numel() > 0
    assert same_bits(K.fast_unpack(p), w)


def test_every_pattern_round_trips(lib):  # noqa: F811
    w = bits(65536, 2).view(64, 1024)
    assert same_bits(K.fast_unpack(K.pack_fast(w)), w)


def test_rows_by_id(lib):  # noqa: F811
    w = _escaping(6, 1536, 3)
    p = K.pack_fast(w)
    ids = torch.tensor([[5, 0, 5], [2, 2, 1]])
    assert same_bits(K.fast_rows(p, ids), w[ids.reshape(-1)])
    assert K.fast_rows(p, torch.tensor([], dtype=torch.int64)).shape == (0, 1536)


@pytest.mark.parametrize("M", [1, 2, 3])
def test_products_are_the_sums_on_the_decoded_weights(lib, M):  # noqa: F811
    w = _escaping(5, 1536, 4)
    g = torch.Generator().manual_seed(5)
    x = torch.randn(M, 1536, generator=g).to(torch.bfloat16)
    bias = torch.randn(5, generator=g).to(torch.bfloat16)
    p = K.pack_fast(w)
    want = torch.stack([_expected(w, x[m], bias) for m in range(M)])
    assert same_bits(K.fast_gemm(p, x, bias), want)
    assert same_bits(K.fast_gemm(p, x.T.contiguous().T), torch.stack([_expected(w, x[m]) for m in range(M)]))
    if M == 1:
        assert same_bits(K.fast_gemv(p, x, bias), want[0])
        assert same_bits(K.fast_gemv(p, x[0], bias), want[0])


def test_batched_product(lib):  # noqa: F811
    w = _escaping(3, 1024, 6)
    x = torch.randn(4, 1024, generator=torch.Generator().manual_seed(7)).to(torch.bfloat16)
    p = K.pack_fast(w)
    assert same_bits(K.fast_bgemv(p, x), torch.stack([_expected(w, x[m]) for m in range(4)]))
