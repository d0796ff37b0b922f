"""The GPU kernel library's lossless one-byte packs on the simulated device.

The host reference (pelk_gpu.f8reference) is the format's definition: the library's pack must be
its pack byte for byte, and each side must decode the other's. The product is checked against
torch on the decoded e4m3 weights times their scales, summed in the documented order.
"""
import ctypes
import os

import numpy as np
import pytest
import torch

from conftest import BUILD
from pelk_gpu import _native as N
from pelk_gpu import f8reference as ref
from pelk_gpu import kernels as K
from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)

pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built")


def _rng(seed):
    return np.random.default_rng(seed)


def weights_like(rows, cols, seed):
    """e4m3 bytes of normal weights: few exponents dominate, as in real checkpoints."""
    w = torch.from_numpy(_rng(seed).normal(0, 0.05, (rows, cols)).astype(np.float32))
    return w.to(torch.float8_e4m3fn).view(torch.uint8).numpy()


# Matrices that reach each road of the format: coded patches with every stream, plain patches
# (uniform bytes save nothing), partial patches on both edges, one row, and the literal stream.
def _mixed(seed):
    m = weights_like(130, 300, seed)
    m[64:128, 128:256] = _rng(seed + 1).integers(0, 256, (64, 128), dtype=np.uint8)
    return m


def _skewed(seed):
    # Up to the literal limit: exponents of the last ranks in about a thousand places.
    m = np.full((64, 128), 0x38, dtype=np.uint8)
    g = _rng(seed)
    m.reshape(-1)[g.choice(8192, 1100, replace=False)] = (g.integers(0, 16, 1100) << 3).astype(np.uint8)
    return m


MATRICES = {
    "weights": lambda: weights_like(64, 128, 1),
    "mixed": lambda: _mixed(2),
    "uniform": lambda: _rng(3).integers(0, 256, (65, 129), dtype=np.uint8),
    "one row": lambda: weights_like(1, 200, 4),
    "constant": lambda: np.zeros((70, 130), dtype=np.uint8),
    "skewed": lambda: _skewed(5),
}


def _as_reference(p):
    return ref.Packed(p.shape, p.core.numpy(), p.heads.numpy().view(np.uint32), p.var.numpy().view(np.uint32))


@pytest.mark.parametrize("name", list(MATRICES))
def test_pack_is_the_reference_pack(lib, name):
    m = MATRICES[name]()
    want = ref.pack(m)
    got = K.f8_pack(torch.from_numpy(m))
    assert got.shape == want.shape
    assert np.array_equal(got.heads.numpy().view(np.uint32), want.heads)
    assert np.array_equal(got.core.numpy(), want.core)
    assert np.array_equal(got.var.numpy().view(np.uint32), want.var)
    # Each side decodes the other's record.
    assert np.array_equal(ref.unpack(_as_reference(got)), m)
    theirs = K.F8Packed(want.shape, torch.from_numpy(want.core), torch.from_numpy(want.heads.view(np.int32)),
                        torch.from_numpy(want.var.view(np.int32)))
    assert np.array_equal(K.f8_unpack(theirs).view(torch.uint8).numpy(), m)


def test_pack_reads_through_the_row_stride_and_decodes_into_strided_rows(lib):
    wide = torch.from_numpy(weights_like(70, 400, 6))
    view = wide[:, 50:350]
    p = K.f8_pack(view)
    assert np.array_equal(p.core.numpy(), ref.pack(view.numpy()).core)
    out = torch.full((70, 512), 0xAA, dtype=torch.uint8)
    K.f8_unpack_into(p, out[:, 7:307])
    assert torch.equal(out[:, 7:307], view)
    assert bool((out[:, :7] == 0xAA).all()) and bool((out[:, 307:] == 0xAA).all())
    assert torch.equal(K.f8_pack(view.view(torch.float8_e4m3fn)).var, p.var)


def test_experts_decode_the_chosen_matrices(lib):
    E, O, Kc = 3, 64, 200
    stack = weights_like(E * O, Kc, 7)
    stack[O:2 * O] = _rng(8).integers(0, 256, (O, Kc), dtype=np.uint8)
    p = K.f8_pack(torch.from_numpy(stack))
    ids = torch.tensor([2, 0, 1, 2], dtype=torch.int32)
    out = torch.full((5, O, Kc), 0x55, dtype=torch.uint8)
    K.f8_unpack_experts(p, E, ids, out)
    for i, e in enumerate(ids.tolist()):
        assert np.array_equal(out[i].numpy(), stack[e * O:(e + 1) * O]), i
    assert bool((out[4] == 0x55).all())


def _e4m3(m):
    return torch.from_numpy(m).view(torch.float8_e4m3fn).to(torch.float32)


def _expected(m, scale_full, x):
    """float32 sums in ascending k of x times (e4m3 value x scale), one rounding to bf16.

    Each step is taken in float64 (the product of a bf16 and a float32 value is exact there) and
    rounded to float32: a fused multiply-add, but for double-rounding ties that these fixed
    seeds do not meet.
    """
    w = (_e4m3(m) * scale_full).double().numpy()  # one float32 product per weight
    xf = x.to(torch.float32).double().numpy()
    acc = np.zeros((x.shape[0], m.shape[0]), dtype=np.float32)
    for k in range(m.shape[1]):
        acc = (acc.astype(np.float64) + xf[:, k:k + 1] * w[None, :, k]).astype(np.float32)
    return torch.from_numpy(acc).to(torch.bfloat16)


def _full_scale(kind, scale, N_, K_):
    n = torch.arange(N_)[:, None]
    k = torch.arange(K_)[None, :]
    if kind == "block":
        return scale[n // 128, k // 128]
    if kind == "tensor":
        return scale.reshape(()).expand(N_, K_)
    if kind == "channel":
        return scale.reshape(N_, 1).expand(N_, K_)
    powers = torch.pow(2.0, scale.to(torch.float32) - 127)
    if kind == "mx":
        return powers[n, k // 32]
    return powers[n // 32, k // 32]


@pytest.mark.parametrize("kind", ["block", "tensor", "mx", "ds32", "channel"])
def test_linear_is_the_product_on_the_decoded_weights(lib, kind):
    N_, K_, M = 130, 300, 3
    m = weights_like(N_, K_, 9)
    g = torch.Generator().manual_seed(10)
    shapes = {"block": (2, 3), "tensor": (), "mx": (N_, 10), "ds32": (5, 10), "channel": (N_,)}
    if kind in ("mx", "ds32"):
        scale = torch.randint(120, 134, shapes[kind], generator=g, dtype=torch.uint8)
    else:
        scale = torch.rand(shapes[kind], generator=g) + 0.5
    x = (torch.randn(M, K_, generator=g)).to(torch.bfloat16)
    p = K.f8_pack(torch.from_numpy(m))
    y = K.f8_linear(p, kind, scale, x)
    want = _expected(m, _full_scale(kind, scale, N_, K_), x)
    assert torch.equal(y.view(torch.int16), want.view(torch.int16))


def test_a_var_too_short_is_not_written_past_its_end(lib):
    m = _rng(11).integers(0, 256, (64, 256), dtype=np.uint8)  # two plain patches of 512 words each
    w = torch.from_numpy(m)
    heads = torch.empty(2 * 8, dtype=torch.int32)
    V = N.f8_size(w, 256, 64, 256, heads)
    assert V == 2 * 512 + 8
    room = torch.full((V,), -7, dtype=torch.int32)
    core = torch.empty(2 * 6144, dtype=torch.uint8)
    N.f8_pack(w, 256, 64, 256, heads, core, room[:V - 100])
    assert bool((room[V - 100:] == -7).all())
