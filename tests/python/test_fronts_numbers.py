"""The front ends' results on the simulated device, called directly on packs made by the package.

Every packed product must be the library's documented product of the decoded weights (float32 sums
over k ascending, one rounding to bf16; the reference of test_gpulib_mma.py) and torch's product of
the source weights within bf16 rounding; decodes, row gathers and the 8-bit float pack give the
source bits back exactly. The way queries must let a caller walk the bands of row counts to the end.
"""
import numpy as np
import pytest
import torch

from pelk_gpu import _native as N
from pelk_gpu import kernels as K
from test_gpulib_mma import reference_linear
from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)

pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built")
bf16 = torch.bfloat16


def weights(rows, cols, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(rows, cols, generator=g) * 0.02).to(bf16)


def acts(rows, cols, seed=1):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(rows, cols, generator=g).to(bf16)


def bits(t):
    return t.contiguous().view(torch.int16).numpy().view(np.uint16)


def documented(x, w, bias=None):
    return torch.from_numpy(reference_linear(bits(x), bits(w), None if bias is None else bits(bias))
                            .astype(np.uint16).view(np.int16)).view(bf16)


def near_torch(y, x, w, bias=None):
    want = x.float() @ w.float().T + (0 if bias is None else bias.float())
    torch.testing.assert_close(y.float(), want, rtol=2 ** -7, atol=1e-5)


W = weights(128, 256)
W512 = weights(128, 512, seed=3)
BIAS = weights(1, 128, seed=2).reshape(128) * 50
X3, X4 = acts(3, 256), acts(4, 512)
EMPTY = torch.empty(0, dtype=bf16)


@pytest.fixture(scope="module")
def packs(lib):
    return {"mma": K.pack_mma(W), "mma12": K.pack_mma12(W), "fast": K.pack_fast(W), "fast512": K.pack_fast(W512),
            "dense": K.pack(W)}


def mma_arrays(p):
    return (p.data, p.exc, p.exc_base, p.sym) if isinstance(p, K.Mma12) else (p.data, p.blocks, p.block_base, p.tiers)


def fast_arrays(p):
    return p.core, p.planes, p.exc, p.exc_base, p.top


def test_every_product_is_the_documented_one(packs):
    m, m12, f, f5, d = (packs[k] for k in ("mma", "mma12", "fast", "fast512", "dense"))
    y = lambda M, O=128: torch.full((M, O), 7.0, dtype=bf16)  # noqa: E731
    runs = {  # name: (call making and returning y, x, weights, bias, documented order of sums)
        "mma_linear": (lambda b: (N.mma_linear(*mma_arrays(m), 128, 256, X3, b, out := y(3), 0), out)[1], X3, W),
        "mma12_linear": (lambda b: (N.mma12_linear(*mma_arrays(m12), 128, 256, X3, b, out := y(3), -1), out)[1],
                         X3, W),
        "mma_gemm": (lambda b: (N.mma_gemm(*mma_arrays(m), 128, 256, X3, b, out := y(3)), out)[1], X3, W),
        "mma12_gemm": (lambda b: (N.mma12_gemm(*mma_arrays(m12), 128, 256, X3, b, out := y(3)), out)[1], X3, W),
        "mma_gemm_x1": (lambda b: (N.mma_gemm_x1(*mma_arrays(m), 128, 256, X3, b, out := y(3), 4), out)[1], X3, W),
        "mma12_gemm_x1": (lambda b: (N.mma12_gemm_x1(*mma_arrays(m12), 128, 256, X3, b, out := y(3), 4), out)[1],
                          X3, W),
        "mma12_gemm_x2": (lambda b: (N.mma12_gemm_x2(*mma_arrays(m12), 128, 256, X3, b, out := y(3)), out)[1],
                          X3, W),
        "mma12_gemm_x3": (lambda b: (N.mma12_gemm_x3(*mma_arrays(m12), 128, 256, X3, b, out := y(3)), out)[1],
                          X3, W),
        "step": (lambda b: N.step(*mma_arrays(m12), 4, (128, 256), b if b.numel() else None, [None, 1, 1, 1])(X3),
                 X3, W),
        "step_x1": (lambda b: N.step(*mma_arrays(m), 3, (128, 256), b if b.numel() else None, [None], big=True,
                                     x1_max=8)(X3), X3, W),
        "fast_gemv": (lambda b: (N.fast_gemv(*fast_arrays(f), 128, 256, X3[0].contiguous(), b, out := y(1)), out)[1],
                      X3[:1], W),
        "fast_gemm": (lambda b: (N.fast_gemm(*fast_arrays(f), 128, 256, X3, b, out := y(3)), out)[1], X3, W),
        "fast_bgemv": (lambda b: (N.fast_bgemv(*fast_arrays(f5), 128, 512, X4, b, out := y(4)), out)[1], X4, W512),
        "gemv": (lambda b: (N.gemv(d.core, d.stream, d.offs, d.tables, 128, 256, d.tw, d.V, d.span_words,
                                   X3[0].contiguous(), b, out := y(1), d.sum, d.count), out)[1], X3[:1], W),
    }
    for name, (call, x, w) in runs.items():
        for bias in (EMPTY, BIAS):
            got = call(bias)
            b = bias if bias.numel() else None
            near_torch(got, x, w, b)
            if not name.startswith(("fast", "gemv")):  # the mma products promise the order of the sums
                assert torch.equal(got.view(torch.int16), documented(x, w, b).view(torch.int16)), name


def test_fast_gemm_of_a_k_the_library_does_not_take(packs):
    """64 divides K, so the front end passes it on; the library refuses what 128 does not divide."""
    y = torch.full((3, 128), 7.0, dtype=bf16)
    x = acts(3, 192)
    with pytest.raises(RuntimeError, match="^fast_gemm: an argument is out of range$"):
        N.fast_gemm(*fast_arrays(packs["fast"]), 128, 192, x, EMPTY, y)
    assert bool((y == 7.0).all())


def test_decodes_and_gathers_are_exact(packs):
    m, m12, f, d = packs["mma"], packs["mma12"], packs["fast"], packs["dense"]
    src = W.view(torch.int16)
    ids = torch.tensor([5, 127, 0, 64, 5])

    def out(n):
        return torch.full((n,), -1, dtype=torch.int16)

    def unpack(front, p, extra):
        o = out(64 * 256)
        front(*mma_arrays(p), 256, 64, 64, o, extra)
        return o.view(64, 256)

    def rows(front, p):
        o = out(5 * 256)
        front(*mma_arrays(p), 256, 128, ids, o)
        return o.view(5, 256)

    def fast_rows(row0, n, row_ids):
        o = out(max(n, row_ids.numel()) * 256)
        N.fast_decode(*fast_arrays(f), row0, n, row_ids, 256, o)
        return o.view(-1, 256)

    def dense(span_ids):
        o = out(W.numel())
        N.decode(d.core, d.stream, d.offs, d.tables, d.n, d.tw, d.V, d.span_words, span_ids, o)
        return o

    cases = [
        (lambda: unpack(N.mma_unpack, m, 0), src[64:]),
        (lambda: unpack(N.mma12_unpack, m12, 0), src[64:]),
        (lambda: unpack(N.mma12_unpack_part, m12, 4), src[64:]),
        (lambda: rows(N.mma_rows, m), src[ids]),
        (lambda: rows(N.mma12_rows, m12), src[ids]),
        (lambda: fast_rows(64, 2, torch.empty(0, dtype=torch.int64)), src[64:66]),
        (lambda: fast_rows(0, 0, ids), src[ids]),
        (lambda: N.lookup(*fast_arrays(f), 256)(ids.view(5, 1)).view(torch.int16), src[ids].view(5, 1, 256)),
        (lambda: dense(torch.empty(0, dtype=torch.int64)), src.reshape(-1)),
    ]
    for i, (call, want) in enumerate(cases):
        assert torch.equal(call(), want), i


def test_f8_pack_comes_back_exactly(lib):
    g = torch.Generator().manual_seed(4)
    w = torch.randint(0, 256, (130, 200), generator=g, dtype=torch.uint8)
    O, K_ = w.shape
    P = 3 * 2
    heads = torch.empty(P * 8, dtype=torch.int32)
    length = N.f8_size(w, K_, O, K_, heads)
    core, var = torch.empty(P * 6144, dtype=torch.uint8), torch.empty(length, dtype=torch.int32)
    N.f8_pack(w, K_, O, K_, heads, core, var)
    out = torch.zeros(O, 256, dtype=torch.uint8)
    N.f8_unpack(core, heads, var, O, K_, out, 256)
    assert torch.equal(out[:, :K_], w) and bool((out[:, K_:] == 0).all())
    stack = torch.randint(0, 256, (3 * 64, 128), generator=g, dtype=torch.uint8)
    heads = torch.empty(3 * 8, dtype=torch.int32)
    length = N.f8_size(stack, 128, 192, 128, heads)
    core, var = torch.empty(3 * 6144, dtype=torch.uint8), torch.empty(length, dtype=torch.int32)
    N.f8_pack(stack, 128, 192, 128, heads, core, var)
    chosen = torch.empty(2, 64, 128, dtype=torch.uint8)
    N.f8_unpack_experts(core, heads, var, 3, 64, 128, torch.tensor([2, 0], dtype=torch.int32), chosen, 128)
    assert torch.equal(chosen[0], stack[128:]) and torch.equal(chosen[1], stack[:64])


def test_two_passes_give_the_lanes_their_places(lib, monkeypatch):
    w = weights(64, 1024, seed=6)
    p = K.pack(w)
    u = w.view(torch.int16).reshape(-1)
    lengths, _, _ = K.key_tables(K._hist(u).cpu().numpy())
    counts = N.pass_a(u, torch.tensor(lengths, dtype=torch.uint8), p.tw, p.V).to(torch.int64)
    starts = torch.cumsum(counts, 0) - counts
    assert torch.equal(p.offs.to(torch.int64), starts) and int(starts[0]) == 0
    assert p.stream.numel() == int(starts[-1] + counts[-1]) // 32 + 4
    passed = []
    monkeypatch.setattr(N, "pass_a", lambda w_, len_, tw, V: torch.full((32,), 2 ** 26, dtype=torch.int32))
    monkeypatch.setattr(N, "pass_b", lambda *a: passed.append(a))
    with pytest.raises(AssertionError, match=r"^a tensor too large for this layout \(past 2\^31 bits packed\)$"):
        K.pack(w)
    assert passed == []


GPU_CODES = [code + cc for code in (0, K.GEFORCE, K.A10, K.L4, K.L40S, K.PCIE, K.GH200, K.H100)
             for cc in (80, 86, 90, 120)]


@pytest.mark.parametrize("query", [N.mma_way, N.mma12_way], ids=["mma_way", "mma12_way"])
@pytest.mark.parametrize("shape", [(128, 256), (4096, 4096), (64, 11008)], ids=str)
def test_the_bands_of_row_counts_end(lib, query, shape):
    for code in GPU_CODES:
        for gpu in (code, code | K.WITH_PART):
            n, bands = 1, []
            while n <= 2 ** 62 and len(bands) < 1000:
                way, last = query(gpu, *shape, n)
                assert last >= n, (gpu, n, last)
                assert query(gpu, *shape, last)[0] == way and query(gpu, *shape, (n + last) // 2)[0] == way
                bands.append((n, last, way))
                n = last + 1
            assert n > 2 ** 62, (gpu, bands[-3:])
    assert query(1086, *shape, 1) == (0, 2 ** 63 - 1)  # this build's one band


def test_expert_products_and_decodes(lib):
    E, O, K_ = 3, 128, 256
    stack = weights(E * O, K_, seed=8)
    ids = torch.tensor([[2, 0], [0, 2], [1, 1]])
    T, k = ids.shape
    x = acts(T, K_, seed=9)
    g = torch.Generator().manual_seed(10)
    w = torch.rand(T * k, generator=g)
    for p in (K.pack_mma(stack), K.pack_mma12(stack)):
        twelve = isinstance(p, K.Mma12)
        product, unpack = (N.mma12_moe, N.mma12_moe_unpack) if twelve else (N.mma_moe, N.mma_moe_unpack)
        plan = torch.empty(2 + 2 * E + ids.numel(), dtype=torch.int32)
        N.moe_way(ids.reshape(-1), E, plan)
        pairs = torch.full((T * k, O), 7.0, dtype=bf16)
        product(*mma_arrays(p), E, O, K_, x, k, 1, plan, 0, EMPTY, torch.empty(0), ids.reshape(-1), pairs)
        for pair, e in enumerate(ids.reshape(-1).tolist()):
            expert = stack[e * O:(e + 1) * O]
            got = pairs[pair:pair + 1]
            assert torch.equal(got.view(torch.int16), documented(x[pair // k:pair // k + 1], expert).view(torch.int16))
            near_torch(got, x[pair // k:pair // k + 1], expert)
        summed = torch.full((T, O), 7.0, dtype=bf16)
        product(*mma_arrays(p), E, O, K_, x, k, 1, plan, 0, EMPTY, w, ids.reshape(-1), summed)
        want = torch.zeros(T, O)
        for pair, e in enumerate(ids.reshape(-1).tolist()):
            want[pair // k] += w[pair] * (x[pair // k].float() @ stack[e * O:(e + 1) * O].float().T)
        torch.testing.assert_close(summed.float(), want, rtol=2 ** -7, atol=1e-4)
        out = torch.full((E * O * K_,), -1, dtype=torch.int16)
        unpack(*mma_arrays(p), E, O, K_, ids.numel(), plan, out)
        assert torch.equal(out.view(E * O, K_), stack.view(torch.int16))


def test_f8_linear_is_the_product_of_the_scaled_weights(lib):
    g = torch.Generator().manual_seed(11)
    m = torch.randint(0, 126, (128, 256), generator=g, dtype=torch.uint8)  # finite e4m3 values of both signs
    m[::3] |= 0x80
    p = K.f8_pack(m)
    x, scale = acts(4, 256, seed=12), torch.tensor([0.75])
    y = torch.full((4, 128), 7.0, dtype=bf16)
    N.f8_linear(p.core, p.heads, p.var, 128, 256, 1, scale, 1, x, y)
    near_torch(y, x, m.view(torch.float8_e4m3fn).float() * 0.75)
