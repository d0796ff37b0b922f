"""The GPU kernel library's entropy-packed layout on the simulated device.

The package's packer drives the library's two passes; what it makes must decode to the tensor's
16-bit patterns bit for bit (every pattern, whatever the span geometry), and the product must
equal the float32 sum in ascending k of the decoded weights, rounded once (FORMATS.md 5).
"""
import numpy as np
import pytest
import torch

from test_gpulib_f8 import LIB, SIM, lib  # noqa: F401  (the library on the simulator)
from pelk_gpu import kernels as K

pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built")


def bits(n, seed):
    """Every bf16 pattern at least once, then random ones: NaN payloads, infinities, subnormals."""
    g = np.random.default_rng(seed)
    u = np.concatenate([np.arange(65536, dtype=np.uint16), g.integers(0, 65536, max(n - 65536, 0), dtype=np.uint16)])
    return torch.from_numpy(g.permutation(u)[:n].astype(np.uint16).view(np.int16)).view(torch.bfloat16)


def weights(rows, cols, seed):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(rows, cols, generator=g) * 0.03).to(torch.bfloat16)


def same_bits(a, b):
    return torch.equal(a.contiguous().view(torch.int16), b.contiguous().view(torch.int16))


# Shapes that reach each span geometry: whole rows per span (V 16 and 4), rows that cross spans
# (K past 8192), flat spans (K not a multiple of 128, and tensors that are not matrices) with a
# short last span.
SHAPES = {
    "rows, V 16": (64, 512),
    "rows, V 4": (40, 384),
    "rows cross spans": (3, 8704),
    "flat, 100 columns": (300, 100),
    "flat, one dimension": (70000,),
    "flat, three dimensions": (3, 5, 7),
}


@pytest.mark.parametrize("name", list(SHAPES))
def test_every_pattern_round_trips(lib, name):  # noqa: F811
    shape = SHAPES[name]
    n = int(np.prod(shape))
    w = bits(n, 1).view(shape)
    p = K.pack(w)
    assert same_bits(K.unpack(p), w)


def test_a_single_exponent_takes_one_bit_a_weight(lib):  # noqa: F811
    w = torch.full((4, 1024), 1.5, dtype=torch.bfloat16)
    w[0, :7] = torch.tensor([-1.25, 1.0, 1.75, -1.5, 1.125, 1.875, 1.0], dtype=torch.bfloat16)
    p = K.pack(w)
    assert p.stream.numel() == 4096 // 32 + 4
    assert same_bits(K.unpack(p), w)


def test_rows_and_spans(lib):  # noqa: F811
    w = weights(64, 512, 2)
    p = K.pack(w)
    assert p.rows_per_span > 0
    assert same_bits(K.rows(p, torch.tensor([5, 5, 0, 63])), w[[5, 5, 0, 63]])
    out = torch.full((p.n + 100,), 7.0, dtype=torch.bfloat16)
    view = K.unpack(p, out)
    assert same_bits(view, w) and bool((out[p.n:] == 7.0).all())


def _expected(w, x, bias=None):
    acc = np.zeros(w.shape[0], dtype=np.float32)
    wf, xf = w.float().double().numpy(), x.float().double().numpy()
    for k in range(w.shape[1]):  # each product is exact in float64; one rounding to float32 a step
        acc = (acc.astype(np.float64) + wf[:, k] * xf[k]).astype(np.float32)
    if bias is not None:
        acc = acc + bias.float().numpy()
    return torch.from_numpy(acc).to(torch.bfloat16)


@pytest.mark.parametrize("shape", [(64, 512), (40, 384), (3, 8704)])
def test_gemv_is_the_product_on_the_decoded_weights(lib, shape):  # noqa: F811
    w = weights(*shape, 3)
    g = torch.Generator().manual_seed(4)
    x = torch.randn(shape[1], generator=g).to(torch.bfloat16)
    bias = torch.randn(shape[0], generator=g).to(torch.bfloat16)
    p = K.pack(w)
    assert same_bits(K.gemv(p, x, bias), _expected(w, x, bias))
    assert same_bits(K.gemv(p, x), _expected(w, x))
    assert same_bits(K.gemv(p, torch.stack([x, x], 1)[:, 0]), _expected(w, x))
