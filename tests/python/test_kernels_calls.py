"""The package's kernel calls on packs, through the built GPU library on the simulated device.

Where the library computes a call, its result is checked against torch on the weights the pack was
made from (the packs are lossless); where this build answers "not implemented in this build", the
call must surface that as the library function's RuntimeError. Argument checks run first either way.
"""
import ctypes
import os

import pytest
import torch

from conftest import BUILD
from pelk_gpu import _native as N
from pelk_gpu import kernels as K
from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)

pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built")

NOT_YET = "not implemented in this build"


def weights(rows, cols, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(rows, cols, generator=g) * 0.02).to(torch.bfloat16)


def acts(rows, cols, seed=1):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(rows, cols, generator=g).to(torch.bfloat16)


def unaligned(x):
    """A contiguous copy of x that starts one element past a 16-byte boundary."""
    flat = torch.empty(x.numel() + 8, dtype=x.dtype)
    start = 1 if flat.data_ptr() % 16 == 0 else 0
    out = flat[start:start + x.numel()].view(x.shape)
    out.copy_(x)
    return out


def computed(name, call, expected, exact=False):
    """The call's result equals `expected` (a callable; bit for bit when exact, else as a product rounds
    to bf16). Every call checked this way is computed by this build, so "not implemented" fails."""
    got = call()
    want = expected()
    if exact or not isinstance(want, torch.Tensor):
        assert torch.equal(got, want) if isinstance(want, torch.Tensor) else got == want, name
    else:
        torch.testing.assert_close(got.float(), want.float(), rtol=2e-2, atol=2e-2, msg=name)


W = weights(128, 256)
MMA = K.pack_mma(W)
MMA12 = K.pack_mma12(W)
FAST = K.pack_fast(W)
X = acts(3, 256)
REF = (X.float() @ W.float().T).to(torch.bfloat16)


@pytest.mark.parametrize("p", [MMA, MMA12], ids=["mma", "mma12"])
class TestTensorCoreLayouts:
    def test_products(self, lib, p):
        twelve = isinstance(p, K.Mma12)
        prefix = "mma12" if twelve else "mma"
        cases = [("linear", lambda: K.mma_linear(p, X)), ("gemm", lambda: K.mma_gemm(p, X)),
                 ("gemm_x1", lambda: K.mma_gemm_x1(p, X))]
        if twelve:
            cases += [("gemm_x2", lambda: K.mma_gemm_x2(p, X)), ("gemm_x3", lambda: K.mma_gemm_x3(p, X))]
        for name, call in cases:
            computed(f"{prefix}_{name}", call, lambda: REF)
        computed(f"{prefix}_linear", lambda: K.mma_linear(p, X.T.contiguous().T), lambda: REF)

    def test_decodes_and_rows(self, lib, p):
        prefix = "mma12" if isinstance(p, K.Mma12) else "mma"
        computed(f"{prefix}_unpack", lambda: K.mma_unpack(p, row0=64), lambda: W[64:], exact=True)
        ids = torch.tensor([[5, 5, 0], [127, 64, 1]])
        computed(f"{prefix}_rows", lambda: K.mma_rows(p, ids), lambda: W[ids.reshape(-1)], exact=True)

    def test_shape_refusals(self, lib, p):
        rows = "ids int64 and out [n, K] on the pack's GPU, K a multiple of 16, rows of 64"
        cases = [
            (lambda: K.mma_gemm(p, acts(65, 256)), "O a multiple of 64, K of 16, up to 64 tokens, X contiguous [M, K]"),
            (lambda: K.mma_linear(p, acts(3, 128)), "O a multiple of 64, K of 16, X contiguous [M, K]"),
            (lambda: K.mma_gemm_x1(p, unaligned(X)), "O a multiple of 64, K of 64, X contiguous [M, K]"),
            (lambda: K.mma_gemm_x1(p, acts(3, 80)), "O a multiple of 64, K of 64, X contiguous [M, K]"),
            (lambda: K.mma_rows(p, torch.tensor([1, 2], dtype=torch.int32)), rows),
            (lambda: K.mma_rows(p, torch.tensor([1, 2]), out=torch.empty(2, 255, dtype=torch.bfloat16)), rows),
            (lambda: K.mma_unpack(p, row0=32), "rows a multiple of 64"),
        ]
        for call, text in cases:
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == text

    def test_layout_words(self, lib, p):
        if isinstance(p, K.Mma12):
            with pytest.raises(RuntimeError, match=r"^the mma12 pack's parameters$"):
                N.mma12_gemm(p.data, p.exc, p.exc_base, p.sym[:3], 128, 256, X, torch.empty(0), torch.empty(3, 128))
        else:
            with pytest.raises(RuntimeError, match=r"^the mma pack's parameters$"):
                N.mma_gemm(p.data, p.blocks, p.block_base, list(p.tiers) + [0], 128, 256, X, torch.empty(0),
                           torch.empty(3, 128))


@pytest.mark.parametrize("p", [MMA, MMA12], ids=["mma", "mma12"])
def test_step_closure(lib, p):
    twelve = isinstance(p, K.Mma12)
    a, b, words = (p.exc, p.exc_base, p.sym) if twelve else (p.blocks, p.block_base, p.tiers)
    run = N.step(p.data, a, b, words, 4 if twelve else 3, p.shape, None, [None, K.GEMM, None, K.GEMM])
    assert run(acts(2, 256)) is None  # a row count the caller's list declines
    assert run(acts(3, 128)) is None and run(X.T.contiguous().T) is None and run(acts(9, 256)) is None
    name = "mma12_linear" if twelve else "mma_linear"
    computed(name, lambda: run(X), lambda: REF)
    x = X.reshape(1, 3, 256)
    computed(name, lambda: run(x), lambda: REF.reshape(1, 3, 128))
    with pytest.raises(RuntimeError, match=r"^the pack's mma or mma12 parameters$"):
        N.step(p.data, a, b, list(words)[:2], 3, p.shape, None, [None])


def test_mma12_only_products(lib):
    with pytest.raises(AssertionError, match="^this product takes the mma12 layout$"):
        K.mma_gemm_x2(MMA, X)
    with pytest.raises(AttributeError):
        K.mma_unpack_part(MMA, 4)
    with pytest.raises(RuntimeError, match=r"^K a multiple of 64, out 16-byte aligned$"):
        K.mma_unpack_part(MMA12, 4, out=torch.empty(128 * 256 + 1, dtype=torch.bfloat16)[1:])
    odd = unaligned(X)
    with pytest.raises(RuntimeError, match=r"^O a multiple of 64, K of 64, X contiguous \[M, K\]$"):
        K.mma_gemm_x3(MMA12, odd)
    computed("mma_linear", lambda: K.mma_gemm_x3(MMA, X), lambda: REF)  # mma: the linear product, X3


def test_choices(lib):
    way, last = K.way(MMA12, K.GEFORCE + 86 | K.WITH_PART, 5)
    assert isinstance(way, int) and isinstance(last, int)
    assert K.part_cus(MMA, 1086, 5) == 0
    assert (K.DECODE, K.GEMM, K.X2, K.X3, K.X1, K.EARLY, K.PART, K.GEMM_CC12) == tuple(range(8))
    assert isinstance(N.gpu(), int)
    with pytest.raises(RuntimeError, match=r"^ids int64, the plan int32 on the same GPU$"):
        K.moe_way(torch.tensor([[1, 2]], dtype=torch.int32), 4)
    computed("moe_way", lambda: K.moe_way(torch.tensor([[1, 2], [0, 3]]), 4).numel(), lambda: 2 * 4 + 2 + 4,
             exact=True)


class TestExperts:
    E, O = 2, 128  # a fused activation needs O a multiple of 128
    WEIGHTS = weights(256, 256, seed=3)
    STACK = K.pack_mma(WEIGHTS)

    def test_refusals(self, lib):
        p, E = self.STACK, self.E
        ids = torch.tensor([[0, 1], [1, 0]])
        plan = torch.zeros(2 * E + 2 + 4, dtype=torch.int32)
        cases = [
            (lambda: K.mma_moe(p, E, acts(2, 256), plan.long(), ids), "X contiguous [., K], plan int32"),
            (lambda: K.mma_moe(p, E, acts(2, 256), plan, ids, weights=torch.ones(2, 2, dtype=torch.float16)),
             "weights bf16 or fp32, ids int64"),
            (lambda: K.mma_moe(p, E, acts(2, 256), plan, ids, bias=torch.zeros(E * 128 - 1, dtype=torch.bfloat16)),
             "bias bf16, contiguous [E, O], on the pack's GPU"),
            (lambda: K.mma_moe_unpack(p, E, plan, 4, torch.empty(E * 128 * 256 - 1, dtype=torch.bfloat16)),
             "the plan int32, out [E O, K]"),
        ]
        for call, text in cases:
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == text

    def test_products_and_decodes(self, lib):
        p, E, O = self.STACK, self.E, self.O
        experts = self.WEIGHTS.view(E, O, 256).float()
        ids = torch.tensor([[0, 1], [1, 0], [1, 1]])
        x = acts(3, 256)
        plan = K.moe_way(ids, E)
        per_entry = torch.stack([x[m].float() @ experts[int(ids[m, j])].T for m in range(3) for j in range(2)])
        routing = torch.tensor([[0.25, 0.75], [1.0, 0.0], [0.5, 0.5]])
        combined = (per_entry.view(3, 2, O) * routing[..., None]).sum(1)
        cases = [({}, per_entry), ({"weights": routing}, combined),
                 ({"gather": False, "x": x.repeat_interleave(2, 0)}, per_entry)]
        for kw, want in cases:
            kw = dict(kw)
            xs = kw.pop("x", x)
            computed("mma_moe", lambda: K.mma_moe(p, E, xs, plan, ids, **kw).float(), lambda: want)
        half = K.mma_moe(p, E, x, plan, ids, act=1)
        assert tuple(half.shape) == (6, O // 2)
        out = torch.empty(E * O * 256, dtype=torch.bfloat16)
        computed("mma_moe_unpack", lambda: K.mma_moe_unpack(p, E, plan, ids.numel(), out),
                 lambda: self.WEIGHTS, exact=True)


class TestFast:
    def test_decodes_and_products(self, lib):
        computed("fast_decode", lambda: K.fast_unpack(FAST), lambda: W, exact=True)
        ids = torch.tensor([[2, 2, 0], [9, 8, 7]])
        computed("fast_decode", lambda: K.fast_rows(FAST, ids), lambda: W[ids.reshape(-1)], exact=True)
        computed("fast_gemv", lambda: K.fast_gemv(FAST, X[0]), lambda: REF[0])
        computed("fast_gemm", lambda: K.fast_gemm(FAST, X), lambda: REF)

    def test_lookup_closure(self, lib):
        run = N.lookup(FAST.core, FAST.planes, FAST.exc, FAST.exc_base, FAST.top, 256)
        for declined in [torch.tensor([1, 2], dtype=torch.int32), torch.tensor([], dtype=torch.int64),
                         torch.tensor([[1, 2], [3, 4]]).T]:
            assert run(declined) is None
        ids = torch.tensor([[4, 7], [0, 0]])
        computed("fast_decode", lambda: run(ids), lambda: W[ids], exact=True)

    def test_refusals(self, lib):
        cases = [
            (lambda: K.fast_unpack(FAST, out=torch.empty(100, dtype=torch.bfloat16)),
             "rows a multiple of 128 long, room for them"),
            (lambda: K.fast_bgemv(FAST, X), "K a multiple of 512, X contiguous [M, K], M 2, 4, 8 or 16"),
            (lambda: K.fast_gemm(FAST, acts(2, 128)), "K a multiple of 64, X contiguous [M, K]"),
            (lambda: K.fast_rows(FAST, torch.tensor([0, 128])), "row ids from 0 to O - 1"),
            (lambda: K.fast_rows(FAST, torch.tensor([[3], [-1]])), "row ids from 0 to O - 1"),
        ]
        for call, text in cases:
            with pytest.raises(RuntimeError) as e:
                call()
            assert str(e.value) == text


class TestEightBitFloats:
    M8 = torch.randint(0, 256, (65, 129), generator=torch.Generator().manual_seed(4), dtype=torch.uint8)

    def test_pack_and_unpack(self, lib):
        p = K.f8_pack(self.M8)
        assert p.core.shape == (4, 6144) and p.heads.shape == (4, 8)
        assert torch.equal(K.f8_unpack(p).view(torch.uint8), self.M8)

    def test_matrix_refusals(self, lib):
        first = "f8_pack: a non-empty CUDA matrix of uint8 or float8_e4m3fn with rows contiguous"
        for bad in [self.M8.T, self.M8[None], self.M8.to(torch.int8), self.M8[:0], self.M8.to(torch.bfloat16)]:
            with pytest.raises(RuntimeError) as e:
                K.f8_pack(bad)
            assert str(e.value) == first
        wide = torch.zeros(4, 256, dtype=torch.uint8)
        overlapping = wide.as_strided((4, 200), (100, 1))
        with pytest.raises(RuntimeError, match=r"^f8_pack: rows that overlap$"):
            K.f8_pack(overlapping)
        assert K._f8_rows(wide[:1, :100], "f8_pack") == (1, 100, 100)
        assert K._f8_rows(wide[:, :100], "f8_pack") == (4, 100, 256)

    def test_linear_refusals(self, lib):
        p = K.F8Packed((300, 1000), torch.empty(0, dtype=torch.uint8), torch.empty(0, dtype=torch.int32),
                       torch.empty(0, dtype=torch.int32))
        x = acts(2, 1000)
        cases = [
            (dict(kind="Block", scale=torch.ones(3, 8)), "f8_linear: kind one of block, tensor, mx, ds32, channel"),
            (dict(kind="block", scale=torch.ones(3, 9)), "f8_linear: scale torch.float32 (3, 8) on the pack's GPU"),
            (dict(kind="channel", scale=torch.ones(600)[::2]),
             "f8_linear: scale float32 [N] (a row's), contiguous, on the pack's GPU"),
            (dict(kind="tensor", scale=torch.ones(2)), "f8_linear: scale torch.float32 of one value on the pack's GPU"),
            (dict(kind="tensor", scale=torch.ones(1), x=acts(65, 1000)),
             "f8_linear: x bf16 [M, K], M of 1 to 64, rows contiguous"),
            (dict(kind="tensor", scale=torch.ones(1), out=torch.empty(2, 300)), "f8_linear: out bf16 [M, N], rows contiguous"),
        ]
        for kw, text in cases:
            kw.setdefault("x", x)
            with pytest.raises(RuntimeError) as e:
                K.f8_linear(p, **kw)
            assert str(e.value) == text

    def test_accepted_forms_reach_the_library(self, lib):
        m = torch.randint(0, 127, (300, 1000), generator=torch.Generator().manual_seed(7), dtype=torch.uint8)
        p = K.f8_pack(m)
        x = acts(2, 1000)
        padded = torch.ones(3, 16)[:, :8]
        wide = torch.empty(300, 1200, dtype=torch.uint8)
        cases = [
            ("f8_linear", lambda: K.f8_linear(p, "tensor", torch.ones(()), x)),
            ("f8_linear", lambda: K.f8_linear(p, "tensor", torch.ones(1, 1), x)),
            ("f8_linear", lambda: K.f8_linear(p, "channel", torch.ones(1, 300), x)),
            ("f8_linear", lambda: K.f8_linear(p, "block", padded, x)),
            ("f8_linear", lambda: K.f8_linear(p, "mx", torch.ones(300, 32, dtype=torch.uint8), x[:1])),
            ("f8_unpack", lambda: K.f8_unpack_into(p, wide[:, :1000])),
            ("f8_unpack", lambda: K.f8_unpack(p)),
        ]
        for name, call in cases:
            call()  # the library takes every accepted form

    def test_experts_refusals(self, lib):
        p = K.F8Packed((128, 128), torch.empty(0, dtype=torch.uint8), torch.empty(0, dtype=torch.int32),
                       torch.empty(0, dtype=torch.int32))
        ids_text = "f8_unpack_experts: ids int32 on the pack's GPU, E matrices of a multiple of 64 rows"
        out = torch.empty(2, 64, 128, dtype=torch.uint8)
        for E, ids in [(3, torch.tensor([0], dtype=torch.int32)), (4, torch.tensor([0], dtype=torch.int32)),
                       (2, torch.tensor([0]))]:
            with pytest.raises(RuntimeError) as e:
                K.f8_unpack_experts(p, E, ids, out)
            assert str(e.value) == ids_text
        with pytest.raises(RuntimeError, match=r"^f8_unpack_experts: out \[len\(ids\), O, K\]"):
            K.f8_unpack_experts(p, 2, torch.tensor([0, 1, 1], dtype=torch.int32), out)


class TestEntropyLayout:
    def test_pack_through_the_library(self, lib):
        p = K.pack(W)
        assert torch.equal(K.unpack(p), W)
        assert torch.equal(K.rows(p, torch.tensor([5, 5, 0])), W[[5, 5, 0]])
        torch.testing.assert_close(K.gemv(p, X[0]).float(), REF[0].float(), rtol=2e-2, atol=2e-2)


def test_kv_queries(lib):
    assert [N.kv_extra_bytes(n) for n in (0, 1, 2)] == [0, 288, 544]
    assert N.kv_leaf_bytes(8, 128, 0) > 0
    assert N.kv_decode_shares(2, 8, 100) >= 1
    extra = N.Extra(2, lumps=1, heads=2)
    assert extra.ptr and extra.second_ptr and int(extra.buf.abs().sum()) == 0 and extra.plane.shape == (1, 2 * 2048)
    with pytest.raises(RuntimeError, match=r"^kv_leaf_bytes: a head size that is not a multiple of 128$"):
        N.kv_leaf_bytes(8, 100, 0)


def test_auxiliary_context_returns_statuses(lib):
    """The context's calls return the library's status instead of raising (products: test_gpulib_aux)."""
    buf = torch.zeros(4096, dtype=torch.uint8)
    aux = N.aux_create(buf, 1024)
    assert N.aux_part(aux, 4) == (0, 4, 0)
    assert N.aux_reset(aux) == 0
    p = MMA12
    with pytest.raises(RuntimeError, match=r"^the mma12 pack's parameters$"):
        N.mma12_aux_queue(aux, 4, p.data, p.exc, p.exc_base, p.sym[:3], 128, 256)
    y = torch.empty(3, 128, dtype=torch.bfloat16)
    status = N.mma12_aux_linear(aux, 4, p.data, p.exc, p.exc_base, p.sym, 128, 256, X, None, y, N.Blas())
    assert N.error_string(status) == "an argument is out of range"  # a 64 KiB matrix in 1 KiB cells
    assert N.aux_destroy(aux) == 0
