"""Packed linear and embedding layers computing through the GPU library on the simulated device.

Every product is judged against PyTorch's own dense product on the weight the pack decodes to:
bit for bit where the layer decodes and multiplies densely, within bf16 rounding where a packed
product kernel of the library multiplies. The library's way answers are scripted per matrix so
that every rule of a layer's choice runs its real kernels."""

import copy
import hashlib
import pickle

import pytest
import torch
from torch import nn
from torch.nn import functional as Fn

from pelk_gpu import _device
from pelk_gpu import kernels as K
from pelk_gpu import model as pm
from tests.fixtures import packed_models as F

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")
LAST = 2 ** 63 - 1


@pytest.fixture(scope="module", autouse=True)
def library():
    F.gpu_library()


def weights(O, K_, seed=0, scale=0.05):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(O, K_, generator=g) * scale).to(torch.bfloat16)


def acts(*shape, seed=1):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(*shape, generator=g).to(torch.bfloat16)


@pytest.fixture
def ways(monkeypatch):
    """Scripts the library's way answers: bands[(O, K)] = [(last, code), ...], rising; DECODE elsewhere."""
    bands = {}

    def way(p, gpu, M):
        for last, code in bands.get(tuple(p.shape), ()):
            if M <= last:
                return code, last
        return K.DECODE, LAST
    monkeypatch.setattr(K, "way", way)
    return bands


@pytest.fixture
def calls(monkeypatch):
    """Records which product functions of `kernels` run (names in call order)."""
    seen = []
    for name in ("mma_gemm", "mma_gemm_x1", "mma_gemm_x2", "mma_gemm_x3", "fast_gemv", "fast_bgemv", "fast_gemm",
                 "gemv"):
        real = getattr(K, name)

        def spy(*args, _real=real, _name=name, **kwargs):
            seen.append((_name, args[1].shape[0] if args[1].dim() == 2 else 1))
            return _real(*args, **kwargs)
        monkeypatch.setattr(K, name, spy)
    return seen


def scratched(*layers):
    pm.set_scratch(nn.ModuleList(layers), False)
    return layers[0] if len(layers) == 1 else layers


def dense(x, w, bias=None):
    return Fn.linear(x, w, bias)


def close(got, want):
    assert got.shape == want.shape and got.dtype == want.dtype
    torch.testing.assert_close(got.float(), want.float(), rtol=2e-2, atol=2e-2)


# ---- packing one matrix ----------------------------------------------------------------------------

class TestPack:
    @pytest.mark.parametrize("w, linear, layout, want", [
        (weights(128, 128).half(), True, "mma12", None), (weights(128, 128).float(), False, "mma", None),
        (weights(128, 128)[0], True, "mma", None), (weights(128, 128).view(2, 64, 128), False, "mma", None),
        (weights(128, 128), True, "mma12", K.Mma12), (weights(96, 128), True, "mma", None),
        (weights(128, 144), True, "mma12", K.Mma12), (weights(128, 132), True, "mma", None),
        (weights(100, 256), False, "mma12", K.Fast), (weights(100, 200), False, "mma", None),
        (weights(96, 128), 0, "x", K.Fast), (weights(96, 128), "yes", "x", None)])
    def test_cases(self, w, linear, layout, want):
        p = pm.pack(w, linear, layout)
        assert (p is None) if want is None else type(p) is want
        if p is not None:
            pm.check(p, w, "w")

    def test_other_layouts_take_the_smallest(self):
        w = weights(128, 128)
        assert type(pm.pack(w, True, "mma")) is type(K.pack_smallest(w))

    def test_check_refuses_other_bits(self):
        w = torch.zeros(64, 128, dtype=torch.bfloat16)
        p = pm.pack(w, True, "mma12")
        pm.check(p, w, "zeros")
        for other in (-w, weights(64, 128), torch.zeros(128, 64, dtype=torch.bfloat16),
                      torch.zeros(32, 256, dtype=torch.bfloat16)):
            with pytest.raises(ValueError, match=r"^pelk: a \(64, 128\) Linear decoded to other bits than its weights$"):
                pm.check(p, other, "a (64, 128) Linear")

    @pytest.mark.parametrize("kind", ["fast", "mma", "mma12", "entropy"])
    def test_unpack_every_layout(self, kind):
        w = weights(128, 256)
        p = {"fast": K.pack_fast, "mma": K.pack_mma, "mma12": K.pack_mma12, "entropy": K.pack}[kind](w)
        assert torch.equal(pm.unpack(p), w)

    def test_sha256(self, monkeypatch):
        def want(t):
            return hashlib.sha256(t.contiguous().numpy().tobytes()).hexdigest()
        w = weights(64, 48)
        assert pm.sha256(torch.empty(0)) == hashlib.sha256(b"").hexdigest()
        assert pm.sha256(w.t()) == want(w.t().view(torch.int16))
        assert pm.sha256(torch.arange(10, dtype=torch.int64)) == want(torch.arange(10, dtype=torch.int64))
        monkeypatch.setattr(pm, "HASH_SLICE", 1000)  # many slices, one of them short
        assert pm.sha256(w) == want(w.view(torch.int16))

    def test_lookup(self):
        class Scaled(nn.Embedding):
            def __init__(self):
                super().__init__(4, 128)
                self.register_buffer("embed_scale", torch.tensor(2.0))

            def forward(self, ids):
                return super().forward(ids) * self.embed_scale

        class Normed(Scaled):
            def __init__(self):
                nn.Embedding.__init__(self, 4, 128)
                self.embed_norm = nn.LayerNorm(128)

        class Both(Scaled):
            def __init__(self):
                super().__init__()
                self.embed_norm = nn.LayerNorm(128)

        class Extra(Scaled):
            def __init__(self):
                super().__init__()
                self.bias = nn.Parameter(torch.zeros(128))

        class Bare(nn.Embedding):
            def forward(self, ids):
                return super().forward(ids)

        class Kept(nn.Embedding):
            pass
        cases = [(nn.Embedding(4, 128), True), (Kept(4, 128), True), (Scaled(), True), (Normed(), True),
                 (Both(), False), (Extra(), False), (Bare(4, 128), False), (nn.Linear(4, 4), False)]
        assert [pm.lookup(m) for m, _ in cases] == [want for _, want in cases]


# ---- a packed linear layer's settings --------------------------------------------------------------

def fake_pack(cls, O, K_):
    p = cls.__new__(cls)
    p.shape, p.n, p.core = (O, K_), O * K_, torch.empty(0)
    return p


@pytest.fixture
def on_gpu(monkeypatch):
    """Makes the layers' device report a name and a compute capability."""
    def set_gpu(name, cc):
        monkeypatch.setattr(_device, "properties", lambda d=0: (80 << 30, cc))
        monkeypatch.setattr(_device, "name", lambda d=0: name)
    monkeypatch.setattr(pm.GLinear, "_step", lambda self: None)
    return set_gpu


GEFORCE, A10, L40S, A100, H100 = (("NVIDIA GeForce RTX 4090", (8, 9)), ("NVIDIA A10", (8, 6)),
                                  ("NVIDIA L40S", (8, 9)), ("NVIDIA A100-SXM4-80GB", (8, 0)),
                                  ("NVIDIA H100 80GB HBM3", (9, 0)))
NEVER = 2 ** 62


@pytest.mark.parametrize("gpu, cls, options, early", [
    (GEFORCE, K.Mma, {}, 513), (GEFORCE, K.Mma12, {}, 1793), (GEFORCE, K.Mma12, {"exact": True}, 641),
    (GEFORCE, K.Mma12, {"fused": False}, 641), (GEFORCE, K.Mma, {"exact": True}, 513), (GEFORCE, K.Fast, {}, 513),
    (A10, K.Mma, {}, 512), (A10, K.Mma12, {}, 640), (A10, K.Mma12, {"exact": True}, NEVER),
    (L40S, K.Mma12, {}, 2048), (L40S, K.Mma, {}, 1024), (L40S, K.Mma12, {"exact": True}, NEVER),
    (A100, K.Mma12, {}, NEVER), (H100, K.Mma, {}, NEVER)])
def test_long_prompt_threshold(on_gpu, gpu, cls, options, early):
    on_gpu(*gpu)
    lin = pm.GLinear(fake_pack(cls, 4096, 4096), None, **options)
    assert lin.early == early and lin.block == 4096
    assert (lin.a100, lin.step_max, lin.hopper) == (gpu is A100, 128 if gpu is A100 else 64, gpu is H100)
    assert lin.gpu == pm.gpu_code(gpu[1], gpu[0])


def test_early_min_wins(on_gpu, monkeypatch):
    on_gpu(*A100)
    monkeypatch.setattr(pm, "EARLY_MIN", 300)
    assert pm.GLinear(fake_pack(K.Mma, 4096, 4096), None, exact=True).early == 300
    monkeypatch.setattr(pm, "EARLY_MIN", 0)
    assert pm.GLinear(fake_pack(K.Mma, 4096, 4096), None).early == NEVER


@pytest.mark.parametrize("cls, O, K_, options, block", [
    (K.Mma, 32768, 4096, {}, 32768), (K.Mma, 32769, 4096, {}, 32768), (K.Mma, 131072, 5120, {}, 26176),
    (K.Mma, 131072, 5120, {"exact": True}, 131072), (K.Fast, 131072, 5120, {}, 26214),
    (K.Mma, 128, 4194304, {}, 64), (K.Mma12, 64, 2 ** 27 + 64, {}, 64)])
def test_decode_block(on_gpu, cls, O, K_, options, block):
    on_gpu(*GEFORCE)
    assert pm.GLinear(fake_pack(cls, O, K_), None, **options).block == block


def test_entropy_block_keeps_whole_spans(on_gpu):
    on_gpu(*GEFORCE)
    p = fake_pack(K.Packed, 131072, 5120)
    p.rows_per_span = 5
    assert pm.GLinear(p, None).block == 26210


def test_merged_and_part_records():
    lin = nn.Linear(4, 4)
    merged = pm.Merged(lin, (1024, 256, 256))
    part = pm.Part([merged], 1)
    assert merged.sizes == [1024, 256, 256] and merged.held == [None, None, 0] and merged.lin is lin
    assert part.group == [merged] and part.i == 1 and list(part.children()) == []


# ---- a packed linear layer's products ----------------------------------------------------------------

MMA = weights(128, 256)
BIAS = weights(1, 128, seed=3)[0]


@pytest.mark.parametrize("packer", [K.pack_mma, K.pack_mma12])
def test_native_step_serves_its_table(ways, calls, packer):
    ways[(128, 256)] = [(4, K.GEMM), (8, K.X3), (LAST, K.X1)]
    lin = scratched(pm.GLinear(packer(MMA), BIAS))
    assert lin.step is not None
    for shape in [(1, 256), (2, 2, 256), (2, 3, 256), (40, 256)]:
        x = acts(*shape)
        close(lin(x), dense(x, MMA, BIAS))
    assert calls == []  # all of it inside the prepared step


def test_native_step_table(ways, monkeypatch):
    monkeypatch.setattr(_device, "properties", lambda d=0: (80 << 30, A100[1]))
    monkeypatch.setattr(_device, "name", lambda d=0: A100[0])
    made = []
    monkeypatch.setattr(pm._native, "step", lambda *args: made.append(args) or (lambda x: None))
    p = K.pack_mma12(MMA)
    ways[(128, 256)] = [(3, K.X2), (5, K.X1), (100, K.GEMM), (200, K.DECODE), (LAST, K.X1)]
    lin = pm.GLinear(p, None)
    small, big, top = made[-1][7:]
    assert small == [None, K.X2, K.X2, K.X2, None, None] + [K.GEMM] * 95 and not big and top == 101
    ways[(128, 256)] = [(2, K.X3), (LAST, K.X1)]
    pm.GLinear(p, None)
    assert made[-1][7:] == ([None, K.X3, K.X3], True, NEVER) and lin.step_max == 128
    ways[(128, 256)] = [(LAST, K.PART)]
    pm.GLinear(p, None)
    assert made[-1][7:] == ([None], False, 1)
    assert pm.GLinear(p, None, exact=True).step is None and pm.GLinear(p, None, fused=False).step is None


@pytest.mark.parametrize("code, packer, name", [(K.GEMM, K.pack_mma, "mma_gemm"), (K.X2, K.pack_mma12, "mma_gemm_x2"),
                                                (K.X3, K.pack_mma12, "mma_gemm_x3"), (K.X3, K.pack_mma, "mma_gemm_x3"),
                                                (K.X1, K.pack_mma12, "mma_gemm_x1"),
                                                (K.EARLY, K.pack_mma, "mma_gemm_x1")])
def test_packed_kernels(ways, calls, code, packer, name):
    ways[(128, 256)] = [(LAST, code)]
    lin = scratched(pm.GLinear(packer(MMA), BIAS))
    lin.step = None
    x = acts(2, 3, 256)
    close(lin(x), dense(x, MMA, BIAS))
    assert calls == [(name, 6)]


def test_x1_past_the_threshold_only_on_blocks(ways, calls, monkeypatch):
    ways[(128, 256)] = [(LAST, K.X1)]
    monkeypatch.setattr(pm, "EARLY_MIN", 4)
    lin = scratched(pm.GLinear(K.pack_mma(MMA), BIAS))
    assert lin.kernel(3) is K.mma_gemm_x1 and lin.kernel(4) is None
    x = acts(2, 3, 256)
    close(lin(x), dense(x, MMA, BIAS))  # no tiled kernel, but whole's x1, the way not decoding
    assert calls == [("mma_gemm_x1", 6)]
    monkeypatch.setattr(pm, "SCRATCH", 64 * 256)
    assert pm.GLinear(K.pack_mma(MMA), None).kernel(1000) is K.mma_gemm_x1


def test_x1_needs_whole_sixty_fours(ways, on_gpu):
    on_gpu(*GEFORCE)
    ways[(128, 4000)] = ways[(128, 4096)] = [(LAST, K.X1)]
    assert pm.GLinear(fake_pack(K.Mma, 128, 4000), None).kernel(1) is None
    assert pm.GLinear(fake_pack(K.Mma, 128, 4096), None).kernel(1) is K.mma_gemm_x1


def test_decoding_roads_are_bit_exact(ways, calls, monkeypatch):
    x = acts(2, 3, 256)
    for packer in (K.pack_mma, K.pack_mma12):
        for options in ({}, {"fused": False}, {"exact": True}):
            lin = scratched(pm.GLinear(packer(MMA), BIAS, **options))
            assert torch.equal(lin(x), dense(x, MMA, BIAS)), options
    ways[(128, 256)] = [(LAST, K.X1)]
    assert torch.equal(scratched(pm.GLinear(K.pack_mma12(MMA), BIAS, exact=True))(x), dense(x, MMA, BIAS))
    ways[(128, 256)] = [(LAST, K.PART)]
    assert torch.equal(scratched(pm.GLinear(K.pack_mma12(MMA), BIAS))(acts(70, 256)), dense(acts(70, 256), MMA, BIAS))
    assert calls == []


def test_blocks_get_their_bias_slices(monkeypatch):
    monkeypatch.setattr(pm, "SCRATCH", 64 * 256)
    for packer in (K.pack_mma, K.pack_mma12):
        lin = scratched(pm.GLinear(packer(MMA), BIAS))
        assert lin.block == 64
        x = acts(2, 3, 256)
        want = torch.cat([dense(x, MMA[:64], BIAS[:64]), dense(x, MMA[64:], BIAS[64:])], -1)
        assert torch.equal(lin(x), want)
        x = acts(5, 256).float()
        assert lin(x).dtype == torch.float32
        assert torch.equal(lin(x), lin(x.to(torch.bfloat16)).float())


def test_entropy_layers(monkeypatch, calls):
    w = weights(256, 512)
    p = K.pack(w)
    lin = scratched(pm.GLinear(p, BIAS.repeat(2)))
    x = acts(2, 3, 512)
    assert torch.equal(lin(x), dense(x, w, BIAS.repeat(2)))
    close(lin(acts(1, 512)), dense(acts(1, 512), w, BIAS.repeat(2)))
    assert calls == [("gemv", 1)]
    monkeypatch.setattr(p, "split", True)
    monkeypatch.setattr(pm, "SCRATCH", 8 * 512)
    split = scratched(pm.GLinear(p, None))
    assert torch.equal(split.decode_rows(0, 256), w)
    with pytest.raises(AssertionError):
        split(x)


@pytest.mark.parametrize("n, padded, name", [(1, 1, "fast_gemv"), (3, 4, "fast_bgemv"), (5, 8, "fast_bgemv"),
                                             (16, 16, "fast_bgemv"), (17, 17, "fast_gemm"), (64, 64, "fast_gemm"),
                                             (65, None, None)])
def test_fast_layers(calls, n, padded, name):
    w = weights(128, 512)
    lin = scratched(pm.GLinear(K.pack_fast(w), BIAS))
    x = acts(n, 512)
    y = lin(x)
    if name is None:
        assert torch.equal(y, dense(x, w, BIAS)) and calls == []
    else:
        close(y, dense(x, w, BIAS))
        assert calls == [(name, padded)] if name != "fast_gemv" else calls == [(name, 1)]


def test_fast_layer_narrower_than_the_few_row_product(calls):
    w = weights(128, 384)
    lin = scratched(pm.GLinear(K.pack_fast(w), None))
    x = acts(3, 384)
    close(lin(x), dense(x, w))
    assert calls == [("fast_gemm", 3)]


def test_way_band_before_m_is_refused(ways):
    lin = scratched(pm.GLinear(K.pack_mma(MMA), None))
    ways[(128, 256)] = [(5, K.GEMM)]
    assert lin.after(3, (K.GEMM,)) == 3 and lin.after(3, (K.X1,)) == NEVER and lin.after(6, (K.DECODE,)) == 6
    pm_way = K.way
    K.way = lambda p, gpu, M: (K.GEMM, M - 1)
    try:
        with pytest.raises(RuntimeError, match=r"mma_way answered a band that ends at 9 rows for 10 rows"):
            lin.after(10, (K.X1,))
    finally:
        K.way = pm_way


def test_no_scratch_for_the_device():
    lin = pm.GLinear(K.pack_mma(MMA), None, exact=True)
    saved = dict(pm.Scratch.buf)
    pm.Scratch.buf.clear()
    try:
        with pytest.raises(KeyError):
            lin(acts(2, 256))
    finally:
        pm.Scratch.buf.update(saved)


def test_decodes_inside_the_operator_mark_the_scratch():
    lin = scratched(pm.GLinear(K.pack_mma(MMA), None))
    dev = lin.p.core.device
    pm.Scratch.graphed.discard(dev)
    lin(acts(2, 256))
    assert dev not in pm.Scratch.graphed
    torch.ops.pelk.linear(acts(2, 256), lin.handle, 128)
    assert dev in pm.Scratch.graphed


def test_copies_compute_alike():
    lin = scratched(pm.GLinear(K.pack_mma12(MMA), BIAS))
    x = acts(2, 3, 256)
    for twin in (copy.deepcopy(lin), pickle.loads(pickle.dumps(lin))):
        assert twin.handle != lin.handle and torch.equal(twin(x), lin(x))
        assert torch.equal(torch.ops.pelk.linear(x, twin.handle, 128), lin(x))


# ---- packed embeddings ---------------------------------------------------------------------------

TABLE = weights(100, 256, seed=4)


class TestEmbedding:
    @pytest.fixture
    def emb(self):
        return pm.GEmbedding(K.pack_fast(TABLE))

    def test_rows_on_both_roads(self, emb, monkeypatch):
        prepared = emb.step
        used = []
        emb.step = lambda ids: used.append(ids.dtype) or prepared(ids)
        ids = torch.tensor([[5, 0, 99], [7, 7, 1]])
        for given in (ids, ids.to(torch.int32), ids.t().contiguous().t(), ids.view(-1)[::2], ids[0, 0]):
            y = emb(given)
            assert y.dtype == torch.bfloat16 and torch.equal(y, TABLE[given.to(torch.int64)]), given
        assert used == [torch.int64, torch.int32, torch.int64, torch.int64, torch.int64]

    def test_scales(self):
        ids = torch.tensor([3, 1])
        assert torch.equal(pm.GEmbedding(K.pack_fast(TABLE), 0.5)(ids), TABLE[ids] * 0.5)
        scale = torch.tensor(11.3)
        emb = pm.GEmbedding(K.pack_fast(TABLE), scale)
        assert torch.equal(emb(ids), TABLE[ids] * scale.to(torch.bfloat16))
        assert "scale" in dict(emb.named_buffers()) and "scale" not in emb.state_dict()
        assert emb.to(torch.float64).scale.dtype == torch.float64 and emb.p.core.dtype == torch.uint8

    def test_norm_follows(self):
        norm = nn.LayerNorm(256, dtype=torch.bfloat16)
        emb = pm.GEmbedding(K.pack_fast(TABLE), None, norm)
        ids = torch.tensor([4, 2])
        assert "embed_norm" in dict(emb.named_children()) and torch.equal(emb.eager(ids), TABLE[ids])
        assert torch.equal(emb(ids), norm(TABLE[ids]))

    def test_copies_and_other_packs(self, emb):
        ids = torch.tensor([9, 8, 7])
        twin = copy.deepcopy(emb)
        assert twin.handle != emb.handle and twin.step is not None and torch.equal(twin(ids), TABLE[ids])
        other = pm.GEmbedding(K.pack(TABLE))
        assert other.step is None and torch.equal(other(ids.view(1, 3)), TABLE[ids].view(1, 3, 256))
        assert pm.GEmbedding(K.pack_fast(TABLE)).weight.shape == (100, 256)

    def test_operator_road(self, emb):
        ids = torch.tensor([[1, 2]])
        assert torch.equal(torch.ops.pelk.embedding(ids, emb.handle, 256), TABLE[ids])
        torch.library.opcheck(torch.ops.pelk.embedding.default, (ids, emb.handle, 256))


# ---- merged projections ----------------------------------------------------------------------------

def test_parts_share_one_product(monkeypatch):
    w = weights(256, 128)
    lin = scratched(pm.GLinear(K.pack_mma(w), None))
    merged = pm.Merged(lin, [128, 64, 64])
    parts = [pm.Part([merged], i) for i in range(3)]
    runs = []
    real = pm.GLinear.eager
    monkeypatch.setattr(pm.GLinear, "eager", lambda self, x: runs.append(x) or real(self, x))
    x, other = acts(2, 3, 128), acts(2, 3, 128, seed=9)
    want = dense(x, w)
    got = [parts[0](x), parts[1](x)]
    assert len(runs) == 1 and merged.held[0] is x and merged.held[2] == 2
    got.append(parts[2](x))
    assert merged.held == [None, None, 0] and len(runs) == 1  # nothing kept once every part took its slice
    assert all(torch.equal(g, s) for g, s in zip(got, want.split([128, 64, 64], -1)))
    assert torch.equal(parts[1](other), dense(other, w)[..., 128:192]) and len(runs) == 2
    assert torch.equal(parts[1](x), want[..., 128:192]) and len(runs) == 3  # another input: a new product


@pytest.mark.slow
def test_inductor_compiles_the_operators():
    lin = scratched(pm.GLinear(K.pack_mma(MMA), BIAS))
    emb = pm.GEmbedding(K.pack_fast(TABLE))

    def net(ids, x):
        return emb(ids).float().sum(-1, keepdim=True) + lin(x).float()
    ids, x = torch.tensor([[3, 1, 4]]), acts(1, 3, 256)
    want = net(ids, x)
    assert torch.equal(torch.compile(net, fullgraph=True, backend="inductor")(ids, x), want)
