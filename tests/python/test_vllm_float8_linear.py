"""The FP8 Linears of an FP8 checkpoint held packed: which layers are wrapped, kept or refused; the
weight's layouts; the shared decode scratch; the records by id; the linear method's packing with
its warnings and refusals; and the products through "pelk::f8_linear", which must equal the fake
vLLM method's product on the original weight bit for bit, with the identity codec on the host and
with the lossless codec on the simulated device (whose packs the host reference must decode)."""

import gc
import logging
import types

import numpy as np
import pytest
import torch

from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)
from tests.python.vllm_standins import fakevllm, fresh, va  # noqa: F401 (fresh: autouse)

from pelk_gpu import f8pack
from pelk_gpu import f8reference as ref
from pelk_gpu import vllm_float8 as f8
from vllm.model_executor.layers import linear as vl
from vllm.model_executor.layers.linear import ColumnParallelLinear, LinearBase, RowParallelLinear
from vllm.model_executor.kernels.linear.scaled_mm.BlockScaledMMLinearKernel import Fp8BlockScaledMMLinearKernel

BUILT = SIM.exists() and LIB.exists()
FP8 = {"quant_method": "fp8", "activation_scheme": "dynamic"}
BLOCK = {"quant_method": "fp8", "activation_scheme": "dynamic", "weight_block_size": [128, 128]}
MODELOPT = {"quant_method": "modelopt", "quantization": {"quant_algo": "FP8"}}
MXFP8 = {"quant_method": "modelopt", "quantization": {"quant_algo": "MXFP8", "kv_cache_quant_algo": None,
                                                      "exclude_modules": []}}
CHANNEL = {"quant_method": "compressed-tensors", "config_groups": {"g": {
    "weights": {"type": "float", "num_bits": 8, "strategy": "channel"},
    "input_activations": {"type": "float", "num_bits": 8}}}}


@pytest.fixture(autouse=True)
def registries():
    f8.register()
    tables = (f8._HF, f8._REG, f8._SCRATCH, f8._EXPERTS)
    for t in tables:
        t.clear()
    yield
    for t in tables:
        t.clear()


class Bare(LinearBase):
    """A Linear layer made without vLLM's constructor, for the wrapping rules."""

    def __init__(self, n_in=1024, n_out=1024, prefix="model.layers.0.mlp.down_proj", **more):
        torch.nn.Module.__init__(self)
        self.input_size, self.output_size, self.prefix = n_in, n_out, prefix
        for k, v in more.items():
            setattr(self, k, v)


def method(name):
    return type(name, (), {})()


class CtScheme:
    pass


def scheme_named(name):
    return type(name, (), {})()


def test_wrap_takes_vllm_s_fp8_methods_of_large_linears():
    cfg = f8.config(FP8)
    fp8 = method("Fp8LinearMethod")
    ct = method("CompressedTensorsLinearMethod")
    assert f8.wrap(cfg, None, Bare(), "p") is None
    for layer in (torch.nn.Linear(4, 4), object()):
        assert f8.wrap(cfg, fp8, layer, "p") is fp8
    plain = vl.UnquantizedLinearMethod()
    assert f8.wrap(cfg, plain, Bare(), "p") is plain
    cases = [(Bare(1024, 1023), fp8, False), (Bare(1024, 1024), fp8, True), (Bare(4096, 4096, is_bmm=True), fp8, False),
             (Bare(4096, 4096, is_bmm=False), fp8, True),
             (Bare(prefix="model.layers.0.self_attn.kv_b_proj"), fp8, False), (Bare(prefix="kv_b_proj"), fp8, False),
             (Bare(prefix="model.layers.0.self_attn.kv_b_projx"), fp8, True),
             (Bare(scheme=scheme_named("CompressedTensorsW8A8Mxfp8")), ct, True)]
    for layer, m, wrapped in cases:
        got = f8.wrap(cfg, m, layer, layer.prefix)
        assert (got is not m) is wrapped, layer.prefix
        if wrapped:
            assert type(got) is f8.PelkFp8LinearMethod and got.inner is m and got.config is cfg and got.codec == "f8"


@pytest.mark.parametrize("m, layer, legacy, text", [
    ("CompressedTensorsLinearMethod", Bare(scheme=scheme_named("CompressedTensorsW4A16Fp4")), False,
     "pelk: p: compressed-tensors scheme CompressedTensorsW4A16Fp4 is not an FP8 one Pelk packs "
     "(CompressedTensorsW8A8Fp8, CompressedTensorsW8A8Mxfp8)"),
    ("CompressedTensorsLinearMethod", Bare(), True,  # the scheme test comes before the loader's
     "pelk: p: compressed-tensors scheme NoneType is not an FP8 one Pelk packs "
     "(CompressedTensorsW8A8Fp8, CompressedTensorsW8A8Mxfp8)"),
    ("FBGEMMFp8LinearMethod", Bare(1, 1), False,
     "pelk: p: vLLM's FBGEMMFp8LinearMethod for this FP8 checkpoint's Linear is not one Pelk wraps"),
    ("Fp8LinearMethod", Bare(1, 1), True,
     "pelk: p: vLLM's Fp8LinearMethod loads its weights the legacy way, which Pelk's wrapper does not"),
    ("ModelOptLinearMethod", Bare(), True,
     "pelk: p: vLLM's ModelOptLinearMethod loads its weights the legacy way, which Pelk's wrapper does not"),
])
def test_wrap_refuses(m, layer, legacy, text, monkeypatch):
    if legacy:
        monkeypatch.setattr(vl, "WEIGHT_LOADER_V2_SUPPORTED", [])
        monkeypatch.setattr(f8, "WEIGHT_LOADER_V2_SUPPORTED", vl.WEIGHT_LOADER_V2_SUPPORTED)
    with pytest.raises(ValueError) as e:
        f8.wrap(f8.config(FP8), method(m), layer, "p")
    assert str(e.value) == text


# ---- the weight's layouts -------------------------------------------------------------------------

def e4m3(*shape, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(*shape, generator=g) * 0.05).to(torch.float8_e4m3fn)


def test_matrix_of_the_layouts_vllm_leaves():
    w = e4m3(6, 4)
    mat, view = f8._matrix(w, "n")
    assert mat.shape == (6, 4) and mat.dtype == torch.uint8 and mat.data_ptr() == w.data_ptr()
    assert view == (torch.float8_e4m3fn, (6, 4), (4, 1))
    t = e4m3(4, 6).t()  # a transposed view of a dense (4, 6)
    mat, view = f8._matrix(t, "n")
    assert mat.shape == (4, 6) and torch.equal(mat, t.t().view(torch.uint8)) and view[1:] == ((6, 4), (1, 6))
    three = e4m3(2, 3, 4)
    assert f8._matrix(three, "n")[0].shape == (6, 4)
    bad = [(e4m3(7, 4)[:6], "pelk: n: weight torch.float8_e4m3fn (6, 4) is a part of a larger storage: not a layout "
                            "Pelk packs"),
           (e4m3(7, 4)[1:], "pelk: n: weight torch.float8_e4m3fn (6, 4) is a part of a larger storage: not a layout "
                            "Pelk packs"),
           (e4m3(2, 3, 4).transpose(0, 1), "pelk: n: weight torch.float8_e4m3fn (3, 2, 4) with strides (4, 12, 1) is "
                                           "not a layout Pelk packs (dense row-major, or a transposed view of it)"),
           # rows that overlap, over the whole of their storage: neither dense nor a transposed view
           (e4m3(6).as_strided((2, 3), (2, 1)), "pelk: n: weight torch.float8_e4m3fn (2, 3) with strides (2, 1) is "
                                                "not a layout Pelk packs (dense row-major, or a transposed view of it)"),
           # a broadcast row: its storage holds fewer bytes than the weight
           (e4m3(6)[None].expand(2, 6), "pelk: n: weight torch.float8_e4m3fn (2, 6) is a part of a larger storage: "
                                        "not a layout Pelk packs")]
    for w, text in bad:
        with pytest.raises(ValueError) as e:
            f8._matrix(w, "n")
        assert str(e.value) == text


def test_kernel_of_the_method_or_else_its_layer_s_scheme():
    k, other = object(), object()
    ns = types.SimpleNamespace
    assert f8._kernel(ns(fp8_linear=k, kernel=other), ns()) is k
    assert f8._kernel(ns(fp8_linear=None, kernel=other), ns()) is other
    assert f8._kernel(ns(kernel=other), ns(scheme=ns(fp8_linear=k))) is other
    assert f8._kernel(ns(), ns(scheme=ns(fp8_linear=k))) is k
    assert f8._kernel(ns(fp8_linear=None), ns(scheme=ns(kernel=None))) is None
    assert f8._kernel(ns(), ns()) is None
    assert f8._release(torch.zeros(1)) is None


# ---- the scratch ------------------------------------------------------------------------------------

class Held(torch.nn.Module):
    """A layer holding one part of `n` bytes viewed as `view`."""

    def __init__(self, n, prefix="", layer_name=None, shape=None, stride=None):
        super().__init__()
        self.weight = torch.nn.Parameter(torch.zeros(n, dtype=torch.uint8), requires_grad=False)
        self.prefix = prefix
        if layer_name is not None:
            self.layer_name = layer_name
        self.pelk_f8_nbytes = n
        self.pelk_f8_parts = [("weight", 0, n, (torch.float8_e4m3fn, shape or (n,), stride or (1,)))]


def test_one_scratch_grows_to_the_largest_layer_and_points_every_live_one_into_it():
    sc = f8.scratch("dev")
    assert f8.scratch("dev") is sc and f8.scratch("dev", f8._EXPERTS) is not sc and sc.buf is None
    a = Held(64, shape=(8, 8), stride=(1, 8))  # a transposed view stays transposed
    sc.add(a)
    assert sc.buf.numel() == 64 and a.weight.data_ptr() == sc.buf.data_ptr()
    assert (a.weight.dtype, a.weight.shape, a.weight.stride()) == (torch.float8_e4m3fn, (8, 8), (1, 8))
    first = sc.buf
    b = Held(32)
    sc.add(b)
    assert sc.buf is first and b.weight.data_ptr() == first.data_ptr()
    gone = Held(16)
    sc.add(gone)
    del gone
    gc.collect()
    c = Held(128)
    sc.add(c)
    assert sc.buf.numel() == 128 and sc.buf is not first and len(sc.users) == 3
    assert {a.weight.data_ptr(), b.weight.data_ptr(), c.weight.data_ptr()} == {sc.buf.data_ptr()}
    assert a.weight.stride() == (1, 8)
    sc.sealed = True
    sc.add(Held(100))
    for layer, name in ((Held(129, prefix="model.layers.3.mlp", layer_name="x"), "model.layers.3.mlp"),
                        (Held(129, layer_name="experts.3"), "experts.3"), (Held(129), "")):
        with pytest.raises(RuntimeError) as e:
            sc.add(layer)
        assert str(e.value) == f"pelk: {name}: a packed FP8 layer made after the model ran: its scratch is held by " \
                               "CUDA graphs and cannot grow"
    assert sc.buf.numel() == 128 and len(sc.users) == 4


# ---- records ---------------------------------------------------------------------------------------

def test_record_ids_are_unique_among_live_layers_and_leave_with_them():
    one, two, three = Held(1), Held(1), Held(1)
    ids = [f8._Rec(layer, None, None, None, 1).id for layer in (one, two, three)]
    assert ids == ["Held", "Held#2", "Held#3"]
    again = f8._Rec(two, None, None, None, 2)
    assert again.id == "Held#2" and f8._REG["Held#2"] is again
    del one
    gc.collect()
    assert "Held" not in f8._REG
    named = Held(1, prefix="model.layers.0.mlp.down_proj")
    old = f8._Rec(named, None, None, None, 1)
    late = old.layer.__callback__  # the old layer's callback, as if it ran only after a new record took the id
    del named
    fresh_layer = Held(1, prefix="model.layers.0.mlp.down_proj")
    new = f8._Rec(fresh_layer, None, None, None, 1)
    assert new.id == "model.layers.0.mlp.down_proj" and f8._REG[new.id] is new
    assert late(None) is None and f8._REG[new.id] is new
    del fresh_layer
    gc.collect()
    assert "model.layers.0.mlp.down_proj" not in f8._REG


def test_no_fused_product_yet():
    for cfg in (types.SimpleNamespace(pelk_exact=True), types.SimpleNamespace(pelk_exact=False), object()):
        assert f8.fused_max(cfg) == 0
    m = types.SimpleNamespace(config=types.SimpleNamespace(pelk_exact=False))
    packed = f8pack.Packed("f8", (128, 128), (), ((128, 128),))
    assert f8._fused(m, Held(1), packed, (torch.float8_e4m3fn, (128, 128), (128, 1))) is None
    with pytest.raises(ValueError):
        f8._fused(m, Held(1), f8pack.Packed("f8", (1, 2, 3), ()), None)


# ---- the method, layer by layer ------------------------------------------------------------------

class BmmLinear(RowParallelLinear):
    is_bmm = True


def build(cfg, codec, specs):
    """Layers of `cfg` built, loaded and processed: specs are (class, in, out, prefix, bias)."""
    c = f8.config(cfg)
    c.pelk_codec, c.pelk_exact = codec, False
    layers, originals = [], []
    for i, (cls, n_in, n_out, prefix, bias) in enumerate(specs):
        layer = cls(n_in, n_out, bias=bias, quant_config=c, prefix=prefix)
        layer.weight.data.copy_(e4m3(*layer.weight.shape, seed=i))
        for name in ("weight_scale", "weight_scale_inv"):
            s = getattr(layer, name, None)
            if s is not None and s.dtype == torch.float32:
                s.data.copy_(torch.rand(s.shape, generator=torch.Generator().manual_seed(i)) + 0.5)
            elif s is not None:
                s.data.copy_(torch.randint(120, 130, s.shape, generator=torch.Generator().manual_seed(i)))
        if bias:
            layer.bias.data.copy_(torch.randn(n_out, generator=torch.Generator().manual_seed(i)).to(layer.bias.dtype))
        originals.append(layer.weight.data.clone())
        layers.append(layer)
    return c, layers, originals


def inner_of(layer):
    m = layer.quant_method
    return m.inner if isinstance(m, f8.PelkFp8LinearMethod) else m


def products(layers, x):
    """What each layer's own vLLM method gives on its processed, not yet packed weight."""
    out = []
    for layer in layers:
        inner = inner_of(layer)
        inner.process_weights_after_loading(layer)
        out.append(inner.apply(layer, x, layer.bias))
    return out


CODECS = ["identity", pytest.param("f8", marks=pytest.mark.skipif(not BUILT, reason="needs the GPU library built"))]
KINDS = [FP8, BLOCK, MODELOPT, MXFP8, CHANNEL]


@pytest.mark.parametrize("codec", CODECS)
@pytest.mark.parametrize("cfg", KINDS, ids=["fp8-tensor", "fp8-block", "modelopt-fp8", "modelopt-mxfp8", "ct-fp8"])
def test_packed_products_are_vllm_s_bit_for_bit(codec, cfg, request):
    if codec == "f8":
        request.getfixturevalue("lib")
    specs = [(RowParallelLinear, 1024, 1024, "model.layers.0.mlp.down_proj", False),
             (ColumnParallelLinear, 1024, 1152, "model.layers.0.mlp.up_proj", True)]
    c, layers, originals = build(cfg, codec, specs)
    # vLLM's product of each layer on its original weight, from twins built the same way
    _, twins, _ = build(cfg, codec, specs)
    for twin in twins:
        twin.quant_method = inner_of(twin)
    x = torch.randn(3, 1024, generator=torch.Generator().manual_seed(9)).to(torch.bfloat16)
    want = products(twins, x)
    for layer in layers:
        layer.quant_method.process_weights_after_loading(layer)
        assert layer.pelk_f8_id == layer.prefix and layer.pelk_f8_done and layer.requires_unquantized_input
    sc = f8._SCRATCH[layers[0].weight.device]
    assert list(f8._SCRATCH) == [torch.device("cpu")] and sc.buf.numel() == 1024 * 1152 and not sc.sealed
    for layer in layers:
        assert layer.weight.data_ptr() == sc.buf.data_ptr() and layer.pelk_f8_nbytes == layer.weight.numel()
    for order in ((0, 1), (1, 0, 0)):
        for i in order:
            got = layers[i](x)[0]
            assert torch.equal(got, want[i]), (i, order)
    assert sc.sealed
    for layer, w in zip(layers, originals):
        r = f8._REG[layer.pelk_f8_id]
        assert r.out == layer.output_size and r.fused is None and r.packed.codec == codec
        if codec == "f8":
            q = r.packed
            back = ref.unpack(ref.Packed(q.meta[0], q.tensors[0].numpy(), q.tensors[1].numpy().view(np.uint32),
                                         q.tensors[2].numpy().view(np.uint32)))
            assert np.array_equal(back.reshape(-1), w.view(torch.uint8).numpy().reshape(-1))
    n, packed, whole, held = f8.stats(torch.nn.ModuleList(layers))
    assert (n, whole, held) == (2, 1024 * 1024 + 1024 * 1152, 1024 * 1152)
    assert packed == sum(f8._REG[layer.pelk_f8_id].packed.nbytes() for layer in layers)
    if codec == "f8":
        assert packed < whole


def test_the_operator_s_fake_opcheck_and_compile():
    c, (layer,), _ = build(BLOCK, "identity", [(RowParallelLinear, 1024, 1024, "model.layers.0.o_proj", False)])
    layer.quant_method.process_weights_after_loading(layer)
    x = torch.randn(2, 5, 1024).to(torch.bfloat16)
    torch.library.opcheck(torch.ops.pelk.f8_linear.default, (x, None, layer.pelk_f8_id))
    torch.library.opcheck(torch.ops.pelk.f8_linear.default, (x[0], torch.ones(1024, dtype=torch.bfloat16),
                                                             layer.pelk_f8_id))
    seen = []

    def backend(gm, inputs):
        seen.extend(tuple(n.meta["example_value"].shape) for n in gm.graph.nodes
                    if n.target in (torch.ops.pelk.f8_linear, torch.ops.pelk.f8_linear.default))
        return gm.forward

    eager = layer(x)[0]
    got = torch.compile(lambda t: layer(t)[0], backend=backend, fullgraph=True)(x)
    assert seen == [(2, 5, 1024)] and torch.equal(got, eager)
    with pytest.raises(KeyError):
        torch.ops.pelk.f8_linear(x, None, "nonesuch")
    f8.register()
    assert len(f8._OPS) == 1


def test_layers_left_as_vllm_runs_them(caplog):
    caplog.set_level(logging.WARNING, logger="vllm.pelk")
    sliced = type("Sliced", (RowParallelLinear,), {})
    c, layers, _ = build(FP8, "f8", [(BmmLinear, 2048, 2048, "model.layers.0.bmm", False),
                                     (sliced, 1024, 1024, "model.layers.0.sliced", False)])
    bmm, cut = layers
    assert type(bmm.quant_method).__name__ == "Fp8LinearMethod"  # wrap keeps it
    bmm.quant_method = f8.PelkFp8LinearMethod(bmm.quant_method, c)  # were it wrapped
    bmm.quant_method.inner.create_weights(bmm, 2048, [2048], 2048, 2048, torch.bfloat16)
    bmm.pelk_f8_done, bmm.pelk_f8_id = False, None
    bmm.quant_method.process_weights_after_loading(bmm)
    cut.quant_method.inner._layout = "slice"
    x = torch.randn(2, 1024).to(torch.bfloat16)
    cut.quant_method.process_weights_after_loading(cut)
    assert bmm.pelk_f8_id is None and cut.pelk_f8_id is None and f8._SCRATCH == {} and f8._REG == {}
    assert [r.getMessage() for r in caplog.records] == [
        "pelk: model.layers.0.sliced: weight torch.float8_e4m3fn (1024, 1024) is a part of a larger storage: not a "
        "layout Pelk packs: stays as vLLM runs it"]
    assert torch.equal(cut(x)[0], cut.quant_method.inner.apply(cut, x))
    cut.quant_method.process_weights_after_loading(cut)  # a second call does nothing
    assert len(caplog.records) == 1


def test_a_layer_without_prefix_is_named_by_its_class_and_exact_refuses_the_block_kernel():
    c, (layer, other), _ = build(BLOCK, "identity", [(RowParallelLinear, 1024, 1024, "", False),
                                                     (RowParallelLinear, 1024, 1024, "", False)])
    layer.quant_method.process_weights_after_loading(layer)
    assert layer.pelk_f8_id == "RowParallelLinear"
    c.pelk_exact = True
    sub = type("CutlassFp8BlockScaledMMKernel", (Fp8BlockScaledMMLinearKernel,), {})
    other.quant_method.inner.fp8_linear = sub()
    with pytest.raises(ValueError) as e:
        other.quant_method.process_weights_after_loading(other)
    assert str(e.value) == ("pelk: RowParallelLinear: exact with vLLM's CutlassFp8BlockScaledMMKernel (a block-scaled "
                            "W8A8 product) is not measured against stock vLLM yet (measured bit for bit: Marlin's "
                            "weight-only kernel, on Ada): serve with exact off")
    assert other.pelk_f8_done and other.pelk_f8_id is None


def test_the_wrapper_passes_vllm_s_attributes_through():
    c, (layer,), _ = build(BLOCK, "identity", [(RowParallelLinear, 1024, 1024, "p", False)])
    m = layer.quant_method
    assert m.fp8_linear is m.inner.fp8_linear and m.weight_block_size == [128, 128]
    bare = f8.PelkFp8LinearMethod.__new__(f8.PelkFp8LinearMethod)
    for name in ("inner", "config"):
        with pytest.raises(AttributeError) as e:
            getattr(bare, name)
        assert e.value.args == (name,)
    with pytest.raises(AttributeError):
        m.nonesuch
    c.pelk_codec = "F8"
    with pytest.raises(ValueError, match="^pelk: FP8 codec 'F8'"):
        f8.PelkFp8LinearMethod(m.inner, c)


def test_stats_of_a_model_without_packed_layers():
    assert f8.stats(torch.nn.Sequential(torch.nn.Linear(2, 2))) == (0, 0, 0, 0)
    f8.scratch("dev")
    c, (layer,), _ = build(BLOCK, "identity", [(RowParallelLinear, 1024, 1024, "p", False)])
    assert f8.stats(layer) == (0, 0, 0, 0)  # its method, but not packed yet


class Spy:
    """vLLM's method of a hand-made record: its product, recorded."""

    def __init__(self):
        self.calls = []

    def apply(self, layer, x, bias=None):
        self.calls.append((tuple(x.shape), x.dtype, bias))
        return x.new_zeros(*x.shape[:-1], 256)


@pytest.mark.skipif(not BUILT, reason="needs the GPU library built")
def test_the_fused_path_of_a_hand_made_record(lib, monkeypatch):
    from pelk_gpu import _native
    from pelk_gpu import kernels as K
    w = e4m3(256, 384, seed=3)
    packed = f8pack.pack(w, "f8")
    scale = torch.rand(2, 3) + 0.5
    holder = Held(256 * 384)
    sc = f8.scratch("dev")
    sc.add(holder)
    spy = Spy()
    r = f8._Rec(holder, types.SimpleNamespace(inner=spy), packed, sc, 256, fused=("block", scale, 4))
    x = torch.randn(2, 2, 384).to(torch.bfloat16)
    bias = torch.randn(256).to(torch.bfloat16)
    direct = K.f8_linear(packed.obj, "block", scale, x.reshape(4, 384))
    got = torch.ops.pelk.f8_linear(x, None, r.id)
    assert got.shape == (2, 2, 256) and torch.equal(got, direct.view(2, 2, 256)) and spy.calls == []
    assert torch.equal(torch.ops.pelk.f8_linear(x, bias, r.id), direct.view(2, 2, 256) + bias)
    assert not sc.sealed
    for y in (torch.randn(5, 384).to(torch.bfloat16), x[:, :0], x.half(), x.float()):  # decode path
        torch.ops.pelk.f8_linear(y, bias, r.id)
    assert [c[:2] for c in spy.calls] == [((5, 384), torch.bfloat16), ((2, 0, 384), torch.bfloat16),
                                          ((2, 2, 384), torch.float16), ((2, 2, 384), torch.float32)]
    assert sc.sealed and torch.equal(holder.weight.view(torch.uint8).view(256, 384), w.view(torch.uint8))
    seen = []

    def failing(*args):
        seen.append(_native.local.fresh)
        raise RuntimeError("f8_linear: x bf16 [M, K], M of 1 to 64, rows contiguous")
    monkeypatch.setattr(K, "f8_linear", failing)
    _native.local.fresh = False
    with pytest.raises(RuntimeError, match="^f8_linear: x bf16"):
        torch.ops.pelk.f8_linear(x, None, r.id)
    assert seen == [True] and _native.local.fresh is False
