"""The GPU kernel library's decode attention over keys and values held as mma packs plus a tail,
on the simulated device, against a float64 softmax in numpy."""
import ctypes

import numpy as np
import pytest

from test_gpulib_kv import bf16_bits, fnv1a
from test_gpulib_mma import Pack, as_f32, c_p, i64
from test_gpulib_mma import gpu  # noqa: F401  (the module's device fixture)
from test_gpulib_mma import pytestmark  # noqa: F401

ATTN = [c_p, i64, c_p, c_p, c_p, c_p, c_p, c_p, c_p, c_p, c_p, c_p, i64, i64, i64, i64, ctypes.c_double, c_p, c_p,
        ctypes.c_size_t, c_p, c_p]


def attn(gpu, q, kp, vp, tk, tv, tlen, pairs, G, P, scale, D):
    out = gpu.put(np.full(pairs * G * D, 0xAAAA, np.uint16))
    f = ctypes.CFUNCTYPE(ctypes.c_int32, *ATTN)(gpu.fns[fnv1a("attn_decode")])
    kargs = kp.args() if kp else [None] * 3 + [ctypes.cast((ctypes.c_uint32 * 3)(2 << 24, 0, 0), c_p)]
    vargs = vp.args() if vp else kargs
    r = f(gpu.put(q), D, *kargs, *vargs, gpu.put(tk) if tlen else None, gpu.put(tv) if tlen else None, tlen, pairs, G,
          P, scale, out, None, 0, None, gpu.stream)
    return r, gpu.get(out, np.uint16, pairs * G * D).reshape(pairs, G, D)


def reference(q, k, v, scale):
    """q [pairs, G, D], k and v [pairs, T, D] as float: softmax(q k^T scale) v in float64."""
    s = np.einsum("pgd,ptd->pgt", q, k) * scale
    s = np.exp(s - s.max(axis=2, keepdims=True))
    return np.einsum("pgt,ptd->pgd", s / s.sum(axis=2, keepdims=True), v)


@pytest.mark.parametrize("D,G,P,tlen", [(128, 4, 2, 5), (64, 1, 1, 0), (64, 16, 0, 63)])
def test_attention_over_packed_blocks_and_the_tail(gpu, tmp_path, D, G, P, tlen):  # noqa: F811
    rng = np.random.default_rng(D + G + P + tlen)
    pairs, T = 2, 64 * P + tlen
    k = bf16_bits(rng.standard_normal((pairs, T, D)).astype(np.float32))
    v = bf16_bits(rng.standard_normal((pairs, T, D)).astype(np.float32))
    q = bf16_bits(rng.standard_normal((pairs, G, D)).astype(np.float32))
    packed = lambda a: np.ascontiguousarray(a[:, :64 * P].reshape(pairs * 64 * P, D))  # noqa: E731
    kp = Pack(gpu, tmp_path, "mma", packed(k), label="k") if P else None
    vp = Pack(gpu, tmp_path, "mma", packed(v), label="v") if P else None
    tk, tv = np.ascontiguousarray(k[:, 64 * P:]), np.ascontiguousarray(v[:, 64 * P:])
    scale = 1 / np.sqrt(D)
    r, got = attn(gpu, q, kp, vp, tk, tv, tlen, pairs, G, P, scale, D)
    assert r == 0, gpu.error_string(r)
    want = reference(as_f32(q).astype(np.float64), as_f32(k).astype(np.float64), as_f32(v).astype(np.float64), scale)
    np.testing.assert_allclose(as_f32(got), want, rtol=1 / 64, atol=1e-3)


def test_refusals(gpu, tmp_path):  # noqa: F811
    q = np.zeros((1, 1, 64), np.uint16)
    tail = np.zeros((1, 5, 64), np.uint16)
    for what, D, G, P, tlen in [("D 96", 96, 1, 0, 5), ("D 256", 256, 1, 0, 5), ("G 0", 64, 0, 0, 5),
                                ("G 17", 64, 17, 0, 5), ("a tail of 64", 64, 1, 1, 64), ("nothing", 64, 1, 0, 0)]:
        r, _ = attn(gpu, q, None, None, tail, tail, tlen, 1, G, P, 0.125, D)
        assert gpu.error_string(r) == b"an argument is out of range", what
    # Keys and values are held losslessly: a block layout's pack is no key pack.
    lossy = Pack(gpu, tmp_path, "i6", bf16_bits(np.full((64, 64), 0.5, np.float32)))
    r, _ = attn(gpu, q, lossy, lossy, None, None, 0, 1, 1, 1, 0.125, 64)
    assert gpu.error_string(r) == b"an argument is out of range", "a block layout"
    size = ctypes.c_uint64(7)
    f = ctypes.CFUNCTYPE(ctypes.c_int32, i64, i64, i64, i64, c_p)(gpu.fns[fnv1a("attn_decode_workspace")])
    assert f(128, 5, 8, 4, ctypes.byref(size)) == 0 and size.value == 0
