"""Packed experts: how experts modules are recognised and packed, the services their products need,
and a tiny Qwen3-MoE loaded by transformers under "pelk", held to transformers' own load."""

import contextlib
import copy
import hashlib
import io
import json
import shutil

import pytest
import torch
import transformers as tf
from transformers.activations import GELUActivation, GELUTanh, SiLUActivation
from transformers.integrations.moe import ExpertsInterface, _default_apply_gate

from pelk_gpu import _native, _trace
from pelk_gpu import kernels as K
from pelk_gpu import model as pm
from pelk_gpu import moe
from pelk_gpu import tfquant as tq
from tests.fixtures import packed_models as F

PROMPT = torch.tensor([[5, 17, 200, 3, 99, 42, 7]])
gpu = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")


# ---- recognising experts modules (no GPU) -------------------------------------------------------

class Plain(torch.nn.Module):
    def forward(self, x):
        return x


def interface(has_gate=True, transposed=False, E=4, up=(4, 128, 64), down=(4, 64, 64)):
    """A module of transformers' experts interface with the given matrices (on the meta device)."""
    @tf.integrations.moe.use_experts_implementation(has_gate=has_gate, is_transposed=transposed)
    class Experts(torch.nn.Module):
        def __init__(self, config):
            super().__init__()
            self.num_experts = E
            matrices = ("gate_up_proj" if has_gate else "up_proj", "down_proj")
            for name, shape in zip(matrices, (up, down)):
                setattr(self, name, None if shape is None else torch.nn.Parameter(torch.empty(shape, device="meta")))

        def forward(self, hidden_states, top_k_index, top_k_weights):
            return hidden_states
    return Experts(tf.PretrainedConfig())


def test_own_classes_in_order():
    assert list(moe.OWN) == ["Llama4TextExperts", "Step3p7Experts", "LongcatFlashExperts", "DbrxExpertGLU",
                             "AriaGroupedExpertsGemm", "JetMoeParallelExperts"]
    glu = type("DbrxExpertGLU", (Plain,), {})()
    glu.moe_num_experts = 3
    assert moe.held(glu) == (("w1", "v1", "w2"), 3, ("w2",))
    aria = type("AriaGroupedExpertsGemm", (Plain,), {})()
    aria.groups = 5
    assert moe.held(aria) == (("weight",), 5, ("weight",))


def test_interface_modules_and_their_orientation():
    assert moe.held(interface()) == (("gate_up_proj", "down_proj"), 4, ())
    assert moe.held(interface(has_gate=False, transposed=True)) == (("up_proj", "down_proj"), 4,
                                                                   ("up_proj", "down_proj"))
    unwrapped = Plain()
    unwrapped.has_gate, unwrapped.is_transposed = True, False
    assert not moe.is_experts(unwrapped) and moe.held(unwrapped) is None
    assert moe.held(torch.nn.Linear(4, 4)) is None and moe.weights(torch.nn.Linear(4, 4)) == ()


@pytest.mark.parametrize("module, cls, behind_the_interface", [
    ("llama4.modeling_llama4", "Llama4TextExperts", False), ("step3p7.modeling_step3p7", "Step3p7Experts", True),
    ("longcat_flash.modeling_longcat_flash", "LongcatFlashExperts", True), ("dbrx.modeling_dbrx", "DbrxExpertGLU", False),
    ("jetmoe.modeling_jetmoe", "JetMoeParallelExperts", False), ("aria.modeling_aria", "AriaGroupedExpertsGemm", None)])
def test_own_classes_in_the_pinned_transformers(module, cls, behind_the_interface):
    """Which classes of `OWN` the pinned transformers puts behind its experts interface (those are set
    up as interface modules), and the one it does not have; a moved pin that changes one fails here."""
    import importlib
    found = getattr(importlib.import_module(f"transformers.models.{module}"), cls, None)
    if behind_the_interface is None:
        assert found is None
    else:
        assert hasattr(found.forward, "__wrapped__") is behind_the_interface


@pytest.mark.parametrize("up, down, packable", [
    ((4, 128, 64), (4, 64, 64), True),
    ((6, 128, 64), (4, 64, 64), True),     # more experts stored than counted: the first E
    ((3, 128, 64), (4, 64, 64), False),    # fewer
    ((4, 96, 64), (4, 64, 64), False),     # O not whole tiles
    ((4, 128, 8), (4, 64, 64), False),     # K not a multiple of 16
    ((4 * 128, 64), (4, 64, 64), True),    # two dimensions, experts along the rows
    ((128,), (4, 64, 64), False),
    ((1, 4, 128, 64), (4, 64, 64), False),
    ((0, 128, 64), (4, 64, 64), False),
    (None, (4, 64, 64), False),
])
def test_packable_matrices(up, down, packable):
    m = interface(up=up, down=down)
    assert moe.weights(m) == (("gate_up_proj", "down_proj") if packable else ())
    assert (m in moe.targets(torch.nn.ModuleList([Plain(), m]))) is packable


def test_a_transposed_stack_is_packed_as_rows_of_outputs():
    m = interface(transposed=True, up=(4, 4096, 1536), down=(4, 768, 4096))
    assert moe.weights(m) == ("gate_up_proj", "down_proj")
    assert moe.stacked(torch.zeros(2, 32, 64), 2, True).shape == (128, 32)
    flat = torch.arange(4 * 64 * 16, dtype=torch.float32).view(4 * 64, 16)
    view = moe.stacked(flat, 4, False)
    assert view.data_ptr() == flat.data_ptr() and view.shape == flat.shape


def test_packable_bytes_count_bf16_bytes_of_the_first_experts():
    m = interface(E=8, up=(9, 1024, 512), down=(8, 512, 512))
    m.gate_up_proj = torch.nn.Parameter(torch.empty(9, 1024, 512, device="meta", dtype=torch.float32))
    assert moe.packable_bytes(torch.nn.ModuleList([m, torch.nn.Linear(8, 8)])) == 12582912
    assert moe.packable_bytes(torch.nn.ModuleList([interface(up=(4, 96, 64))])) == 0


class Pack:
    """What the sizing functions read of a pack."""

    def __init__(self, n, device="cpu", rows=None, size=0):
        self.n, self.core, self.shape, self.size = n, torch.empty(0, device=device), (rows or n, 1), size

    def nbytes(self):
        return self.size


def holder(**packs):
    m = Plain()
    m.pelk_packs = packs
    return m


def test_scratch_holds_the_largest_layer_per_device():
    a, b = holder(up=Pack(10_000_000), down=Pack(20_000_000)), holder(up=Pack(25_000_000))
    model = torch.nn.ModuleList([a, b, holder(), Plain()])
    assert moe.scratch(model, True) == {torch.device("cpu"): 30_000_000}
    assert moe.scratch(model, False) == {}
    shared = Pack(1, size=7)
    assert moe.nbytes(torch.nn.ModuleList([holder(a=shared), holder(b=shared, c=Pack(1, size=5))])) == 12


@pytest.mark.parametrize("cls, rows, name, n", [(K.Mma12, 8 * 1536, "mma12_moe", 192), (K.Mma, 8 * 100, "mma_moe", 8)])
def test_counters_are_sized_by_whole_tiles(monkeypatch, cls, rows, name, n):
    calls = []
    monkeypatch.setattr(K, "lib", lambda: _native)
    monkeypatch.setattr(_native, "_counters", lambda *a: calls.append(a))
    p = cls.__new__(cls)
    p.shape, p.core = (rows, 64), torch.empty(0)
    moe._counters(p, 8)
    assert calls == [(name, -1, None, n, 65536)]


@pytest.mark.parametrize("O, fn, gate, code", [
    (2816, SiLUActivation(), _default_apply_gate, 1), (2880, SiLUActivation(), _default_apply_gate, 0),
    (256, torch.nn.SiLU(), _default_apply_gate, 1), (256, torch.nn.functional.silu, _default_apply_gate, 1),
    (256, GELUTanh(), _default_apply_gate, 2), (256, GELUActivation(), _default_apply_gate, 0),
    (256, SiLUActivation(), lambda self, h: h, 0)])
def test_activation_codes(O, fn, gate, code):
    m = Plain()
    m.act_fn = fn
    assert moe._act(m, O, gate) == code
    m.is_concatenated = False
    assert moe._act(m, O, gate) == 0


@pytest.mark.parametrize("major, version, captures", [(9, "2.1", True), (10, "2.9.0", True), (10, "2.8.1", False),
                                                       (8, "2.9", False), (12, "2.9", False)])
def test_grouped_product_capture(monkeypatch, major, version, captures):
    monkeypatch.setattr(torch.cuda, "get_device_capability", lambda d=None: (major, 0))
    monkeypatch.setattr(torch, "__version__", version)
    assert moe._captures_grouped_mm(0) is captures


def test_the_trace_module_holds_the_eager_functions():
    assert (_trace.eager_forward, _trace.eager_whole, _trace.eager_llama4, _trace.eager_grouped,
            _trace.decoded_reference, _trace.captures_grouped_mm) == (
        moe._forward, moe._whole_eager, moe._llama4_eager, moe._grouped_eager, moe._decoded_reference,
        moe._captures_grouped_mm)
    assert ExpertsInterface._global_mapping[moe.NAME] is moe.forward is _trace.moe_forward


def test_handles_runs_and_fakes():
    m = Plain()
    m.pelk_handle = 0
    moe._handle(m)
    assert m.pelk_handle == 0
    block = Plain()
    block.hidden_dim, block.num_experts = 16, 8
    moe._handle(block)
    moe._handle(block)
    assert pm._modules[block.pelk_handle] is block and next(pm._handles) > block.pelk_handle
    with torch._subclasses.fake_tensor.FakeTensorMode():
        out, logits = torch.ops.pelk.moe_block(torch.empty(2, 3, 16), block.pelk_handle)
    assert out.shape == (6, 16) and logits.shape == (6, 8)

    def fails(module):
        assert _native.local.fresh
        raise KeyError("inside")
    with pytest.raises(KeyError, match="inside"):
        moe._run(fails, block.pelk_handle)
    assert not _native.local.fresh
    t = torch.zeros(2)
    assert moe._detached(t) is t
    with pytest.raises(TypeError, match=r"^pelk: a model with packed experts can't be copied or pickled "
                                        r"\(copy.deepcopy, torch.save\): load it again$"):
        copy.deepcopy(torch.nn.ModuleList([block]))
    with pytest.raises(TypeError, match="can't be copied or pickled"):
        torch.save(torch.nn.ModuleList([block]), io.BytesIO())


@pytest.mark.parametrize("packed, lacking", [(("gate_up_proj",), "down_proj"), ((), None),
                                              (("other",), "down_proj, gate_up_proj")])
def test_missing_expert_packs_are_named(packed, lacking):
    m = interface()
    m.pelk_packs = {k: object() for k in packed}
    model = torch.nn.ModuleList([m])
    if lacking is None:
        assert moe.install(model) == 0 and hasattr(m, "pelk_ref") and m.config._experts_implementation == moe.NAME
        return
    with pytest.raises(ValueError, match=f"^pelk: an Experts module's {lacking} not in the checkpoint$"):
        moe.install(model)


def test_the_decode_context_flags_experts_modules():
    class Model(torch.nn.Module):
        def _optimize_model_for_decode(self):
            return contextlib.nullcontext()

    experts = interface()
    model = Model()
    model.experts = experts
    moe._decoding(Model)
    wrapped = Model._optimize_model_for_decode
    moe._decoding(type("Sub", (Model,), {}))
    assert type("Sub2", (Model,), {})._optimize_model_for_decode is wrapped
    with model._optimize_model_for_decode():
        assert experts.pelk_decoding is True
    assert experts.pelk_decoding is False
    with pytest.raises(ZeroDivisionError):
        with model._optimize_model_for_decode():
            1 / 0
    assert experts.pelk_decoding is False


# ---- packed on the simulated device -------------------------------------------------------------

@pytest.fixture(scope="module")
def library():
    if not F.have_gpu_library():
        pytest.skip("needs the simulator and the GPU library built")
    F.gpu_library()


def digest(t):
    return hashlib.sha256(t.detach().contiguous().view(-1).view(torch.uint8).numpy().tobytes()).hexdigest()


@gpu
@pytest.mark.parametrize("transposed, stored", [(False, (5, 128, 64)), (True, (5, 64, 128)), (False, (4 * 128, 64))])
def test_packs_digest_as_the_stored_matrix(library, transposed, stored):
    E = 4
    m = interface(transposed=transposed, E=E)
    torch.manual_seed(1)
    w = torch.randn(stored).to(torch.bfloat16)
    assert moe.take(m, "gate_up_proj", w, "mma", verify=True) == 1
    p = m.pelk_packs["gate_up_proj"]
    first = w[:E] if w.dim() == 3 else w
    assert m.pelk_held["gate_up_proj"] == (tuple(first.shape), transposed)
    assert p.shape == (E * 128, 64) and m.gate_up_proj.numel() == 0 and m._is_hf_initialized
    assert moe.sha256(m, p, "gate_up_proj") == digest(first)
    assert torch.equal(moe.decoded(m, p, "gate_up_proj", pm.unpack(p)), first)


@gpu
def test_rest_packs_shared_storage_once(library):
    a, b = interface(), interface()
    torch.manual_seed(2)
    for name, shape in (("gate_up_proj", (4, 128, 64)), ("down_proj", (4, 64, 64))):
        w = torch.nn.Parameter(torch.randn(shape).to(torch.bfloat16))
        setattr(a, name, w)
        setattr(b, name, w)
    model = torch.nn.ModuleList([a, b])
    assert moe.rest(model, "mma12", True) == 2
    assert a.pelk_packs["down_proj"] is b.pelk_packs["down_proj"]
    assert isinstance(a.pelk_packs["down_proj"], K.Mma12) and b.down_proj.numel() == 0


@pytest.fixture(scope="module")
def qwen3_moe(library, tmp_path_factory):
    """A tiny Qwen3-MoE saved as a bf16 checkpoint, with transformers' own load's logits (bf16, float32)."""
    path = tmp_path_factory.mktemp("qwen3_moe")
    return (path, *F.saved_bf16("qwen3_moe", path, PROMPT))


def logits(model, ids=PROMPT):
    with torch.no_grad():
        return model(ids).logits.float()


def experts_of(model):
    return [m for m in model.modules() if moe.is_experts(m)]


# 2 layers of q, k, v, o (the router of 4 rows stays plain), the head, the table; 2 expert stacks a layer
CHECKED = 2 * 4 + 1 + 1 + 2 * 2


@gpu
@pytest.mark.parametrize("layout, cls", [("mma", K.Mma), ("mma12", K.Mma12)])
def test_exact_loads_give_transformers_logits(qwen3_moe, layout, cls):
    path, bf16, _ = qwen3_moe
    model = tq.from_pretrained(path, layout=layout, exact=True, verify=True)
    assert model.config.quantization_config.verified == CHECKED
    experts = experts_of(model)
    assert len(experts) == 2 and all(m.pelk_exact and m.pelk_ref == "auto" for m in experts)
    assert {type(p) for m in experts for p in m.pelk_packs.values()} == {cls}
    assert model.config._experts_implementation == moe.NAME
    assert torch.equal(logits(model), bf16)


@gpu
@pytest.mark.parametrize("layout", ["mma", "mma12"])
def test_default_loads_run_the_product_kernels_within_tolerance(qwen3_moe, layout):
    path, bf16, f32 = qwen3_moe
    model = tq.from_pretrained(path, layout=layout, verify=True)
    assert model.config.quantization_config.verified == CHECKED
    for m in experts_of(model):
        up, down, E, act, own_gate, zero = m.pelk
        assert (E, act, own_gate, zero, m.pelk_exact) == (4, 1, None, False, False)
        assert m.gate_up_proj.numel() == 0 and m.down_proj.numel() == 0
    tolerance = 2 * (bf16 - f32).abs().max().item() + 2 ** -9 * bf16.abs().max().item()
    assert (logits(model) - bf16).abs().max().item() <= tolerance
    out = model.generate(PROMPT, max_new_tokens=3, do_sample=False)
    assert out.shape == (1, PROMPT.shape[1] + 3)
    with pytest.raises(TypeError, match="can't be copied or pickled"):
        copy.deepcopy(model)


@gpu
def test_the_product_matches_transformers_experts_on_odd_inputs(library):
    """The packed forward beside the experts module's own, for float32 input, int32 ids and float16
    weights, shaped [B, S, H]."""
    model = F.tiny_model("qwen3_moe")
    experts = model.model.layers[0].mlp.experts
    torch.manual_seed(3)
    x = torch.randn(2, 3, 128)
    ids = torch.randint(0, 4, (6, 2), dtype=torch.int32)
    weights = torch.rand(6, 2).to(torch.float16)
    want = moe._trace.own_forward(type(experts))(experts.float(), x.view(6, 128), ids.long(), weights.float())
    experts.to(torch.bfloat16)
    moe.rest(model, "mma")
    moe.install(model)
    got = moe._forward(experts, x, ids, weights)
    assert got.dtype == torch.float32 and got.shape == x.shape
    assert (got.view(6, 128) - want).abs().max().item() <= 0.02 * want.abs().max().item()


@gpu
def test_the_experts_operator_traces(library):
    """"pelk::experts" by PyTorch's operator checks, and a whole-graph compile through it."""
    model = F.tiny_model("qwen3_moe", num_hidden_layers=1)
    moe.rest(model, "mma")
    moe.install(model)
    experts = model.model.layers[0].mlp.experts
    torch.manual_seed(4)
    x, ids, w = torch.randn(3, 128).to(torch.bfloat16), torch.randint(0, 4, (3, 2)), torch.rand(3, 2)
    torch.library.opcheck(torch.ops.pelk.experts.default, (x, ids, w, experts.pelk_handle),
                          test_utils=("test_schema", "test_faketensor", "test_aot_dispatch_dynamic"))
    compiled = torch.compile(lambda *a: moe.forward(experts, *a), fullgraph=True, backend="aot_eager")
    assert torch.equal(compiled(x, ids, w), moe._forward(experts, x, ids, w))


@pytest.fixture(scope="module", params=["llama4_text", "dbrx", "jetmoe"])
def own_family(library, request, tmp_path_factory):
    """A tiny model whose experts transformers' experts interface does not cover, saved as bf16, with
    transformers' own load's logits (bf16, float32)."""
    path = tmp_path_factory.mktemp(request.param)
    return (request.param, path, *F.saved_bf16(request.param, path, PROMPT))


# experts modules or blocks set up, the expert matrices packed (the checked count's share of them)
OWN_SETUP = {"llama4_text": (2, 4), "dbrx": (2, 6), "jetmoe": (8, 16)}


@gpu
@pytest.mark.parametrize("exact", [True, False])
def test_experts_found_by_class_name(own_family, exact):
    family, path, bf16, f32 = own_family
    model = tq.from_pretrained(path, layout="mma", exact=exact, verify=True, compile=False)
    packed = [m for m in model.modules() if getattr(m, "pelk_packs", None)]
    assert len(packed) == OWN_SETUP[family][0]
    assert all(getattr(m, k).numel() == 0 for m in packed for k in m.pelk_packs)
    runs = [m for m in model.modules() if getattr(m, "pelk_run", None)]
    assert runs and all(getattr(type(m).forward, "pelk_own", None) for m in runs)
    if exact:
        assert torch.equal(logits(model), bf16)
    else:
        tolerance = 2 * (bf16 - f32).abs().max().item() + 2 ** -9 * bf16.abs().max().item()
        assert (logits(model) - bf16).abs().max().item() <= tolerance
    out = model.generate(PROMPT, max_new_tokens=2, do_sample=False)
    assert out.shape == (1, PROMPT.shape[1] + 2)


def routed_forward(self, hidden_states, top_k_index, top_k_weights):
    """The experts loop of transformers' Step3p7 and LongcatFlash experts, on their stacked matrices."""
    out = torch.zeros_like(hidden_states)
    E = self.gate_up_proj.shape[0]
    for e in range(E):
        pos, rows = torch.where(top_k_index.T == e)
        if rows.numel() == 0:
            continue
        h = self._gated(F_.linear(hidden_states[rows], self.gate_up_proj[e]))
        h = F_.linear(h, self.down_proj[e]) * top_k_weights[rows, pos, None]
        out.index_add_(0, rows, h.to(out.dtype))
    return out


def grouped_forward(self, inputs, counts):
    """Aria's grouped product: rows sorted by expert, `counts` rows each, times weight[e] ([in, out])."""
    parts = inputs.split(torch.as_tensor(counts).tolist(), dim=0)
    return torch.cat([x @ self.weight[e] for e, x in enumerate(parts)])


def own_class(kind):
    """A stand-in of an experts class that transformers' experts interface does not cover (an older
    transformers'), by its class name, with the forward that class has."""
    E, H, I = 4, 64, 64
    if kind == "AriaGroupedExpertsGemm":
        def init(self):
            torch.nn.Module.__init__(self)
            self.groups = E
            self.weight = torch.nn.Parameter(torch.randn(E, H, 2 * I).to(torch.bfloat16) * 0.1)
        return type(kind, (torch.nn.Module,), {"__init__": init, "forward": grouped_forward})

    def init(self):
        torch.nn.Module.__init__(self)
        setattr(self, "num_experts" if kind == "Step3p7Experts" else "num_routed_experts", E)
        self.gate_up_proj = torch.nn.Parameter(torch.randn(E, 2 * I, H).to(torch.bfloat16) * 0.1)
        self.down_proj = torch.nn.Parameter(torch.randn(E, H, I).to(torch.bfloat16) * 0.1)
        self.act_fn = SiLUActivation()
    body = {"__init__": init, "forward": routed_forward}
    if kind == "Step3p7Experts":  # a gate of its own class; LongcatFlash's is the default one
        body["_apply_gate"] = lambda self, gate_up: self.act_fn(gate_up.chunk(2, -1)[0]) * gate_up.chunk(2, -1)[1]
        body["_gated"] = lambda self, gate_up: self._apply_gate(gate_up)
    else:
        body["_gated"] = lambda self, gate_up: _default_apply_gate(self, gate_up)
    return type(kind, (torch.nn.Module,), body)


F_ = torch.nn.functional


@gpu
@pytest.mark.parametrize("exact", [True, False])
@pytest.mark.parametrize("kind", ["Step3p7Experts", "LongcatFlashExperts", "AriaGroupedExpertsGemm"])
def test_own_experts_classes_are_installed_by_name(library, kind, exact):
    torch.manual_seed(4)
    m = own_class(kind)()
    x = torch.randn(6, 64).to(torch.bfloat16)
    if kind == "AriaGroupedExpertsGemm":
        args = (x, torch.tensor([2, 0, 3, 1]))
    else:
        args = (x, torch.tensor([[0, 2], [1, 3], [2, 0], [3, 1], [0, 3], [2, 1]]), torch.rand(6, 2).to(torch.bfloat16))
    with torch.no_grad():
        bf16 = m(*args).float()
        f32 = copy.deepcopy(m).float()(*(a.float() if a.is_floating_point() else a for a in args))
    model = torch.nn.ModuleList([m])
    assert moe.rest(model, "mma", True) == len(moe.OWN[kind][0])
    assert moe.install(model, exact) == 1
    pm.set_scratch(model, exact)  # as the callers of install do
    assert getattr(type(m).forward, "pelk_own", None)
    if kind == "AriaGroupedExpertsGemm":
        assert m.pelk_exact is exact and m.pelk_run is moe._grouped
    else:
        assert (m.has_gate, m.has_bias, m.is_transposed, m.is_concatenated, m.pelk_ref) == (True, False, False, True,
                                                                                             None)
        assert m.pelk_run is moe.forward and m.pelk[2] == 4
        assert m.pelk[3] == (1 if kind == "LongcatFlashExperts" else 0)  # the kernel's SiLU only for the default gate
    with torch.no_grad():
        got = m(*args).float()
    if exact:
        assert torch.equal(got, bf16)
    else:
        tolerance = 2 * (bf16 - f32).abs().max().item() + 2 ** -7 * bf16.abs().max().item()
        assert (got - bf16).abs().max().item() <= tolerance


# ---- packed saves ---------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def saved(qwen3_moe, tmp_path_factory):
    """A packed save of the tiny Qwen3-MoE as loaded in the mma layout, with its logits."""
    from pelk_gpu import format as fm
    path, _, _ = qwen3_moe
    model = tq.from_pretrained(path, layout="mma", exact=True)
    out = fm.save_pretrained(model, tmp_path_factory.mktemp("saved") / "save")
    return out, logits(model)


@gpu
@pytest.mark.parametrize("layout, cls", [("mma", K.Mma), ("mma12", K.Mma12)])
def test_expert_packs_load_back(saved, layout, cls):
    out, want = saved
    model = tq.from_pretrained(str(out), layout=layout, exact=True, verify=True)
    q = model.config.quantization_config
    assert q.verified >= 2 * 2 + 2 * 4
    for m in experts_of(model):
        assert {type(p) for p in m.pelk_packs.values()} == {cls}
        assert m.gate_up_proj.numel() == 0 and m.gate_up_proj.dtype == torch.bfloat16
    assert not [n for n, _ in model.named_buffers() if ".pelk_" in n]
    assert torch.equal(logits(model), want)


def edit(saved, tmp_path, change):
    out, _ = saved
    copy_ = tmp_path / "edited"
    shutil.copytree(out, copy_)
    manifest = copy_ / "pelk.json"
    m = json.loads(manifest.read_text())
    change(m["packs"]["model.layers.0.mlp.experts.down_proj"])
    manifest.write_text(json.dumps(m))
    return copy_


def tamper(e):
    e["tensors"][0]["sha256"] = "0" * 64


@gpu
@pytest.mark.parametrize("change, message", [
    (tamper, r"^pelk: model.layers.0.mlp.experts.down_proj decodes to other bytes than pelk.json's sha256$"),
    (lambda e: e.update(experts=8), r"^pelk: model.layers.0.mlp.experts.down_proj saved as 8 experts' matrices; "
                                    r"this model holds 4$"),
    (lambda e: e.update(transposed=True), r"^pelk: model.layers.0.mlp.experts.down_proj saved as 4 experts' "
                                          r"matrices transposed; this model holds 4$")])
def test_bad_expert_packs_are_refused(saved, tmp_path, change, message):
    with pytest.raises(ValueError, match=message):
        tq.from_pretrained(str(edit(saved, tmp_path, change)), layout="mma", verify=True, compile=False)


HUB_LOAD = """
import sys, torch
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests"]
from tests.fixtures import packed_models as F
F.gpu_library()
from pelk_gpu import tfquant
model = tfquant.from_pretrained("org/saved", layout="mma", exact=True, verify=True, compile=False)
with torch.no_grad():
    torch.save(model(torch.tensor(%r)).logits.float(), sys.argv[2])
print(model.config.quantization_config.verified)
"""


@gpu
def test_a_packed_save_on_the_hub(saved, tmp_path):
    """A packed save under ORG/NAME: its pelk.json lands in the snapshot folder beside the weights,
    and the model loads as saved (in a fresh process, as the Hub client reads its endpoint once)."""
    import os
    import subprocess
    import sys
    from conftest import ROOT
    sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
    import fake_hub
    import repos
    out, want = saved
    root = repos.write_hub(tmp_path / "hub")
    shutil.copytree(out, root / "org" / "saved")
    cache = tmp_path / "cache"
    with fake_hub.FakeHub(root) as server:
        env = dict(os.environ, HF_ENDPOINT=server.url, HF_HUB_CACHE=str(cache), HF_HUB_DISABLE_TELEMETRY="1",
                   HF_HUB_DISABLE_XET="1", PELK_BUILD=str(F.BUILD))
        for name in ("HF_TOKEN", "HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE"):
            env.pop(name, None)
        run = subprocess.run([sys.executable, "-c", HUB_LOAD % PROMPT.tolist(), str(ROOT), str(tmp_path / "l.pt")],
                             env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    snapshot, = (cache / "models--org--saved" / "snapshots").iterdir()
    assert (snapshot / "pelk.json").is_file() and list(snapshot.glob("*.safetensors"))
    assert int(run.stdout.split()[-1]) > 0
    assert torch.equal(torch.load(tmp_path / "l.pt"), want)


@gpu
def test_the_engine_verifies_a_save_of_packed_experts(saved):
    import subprocess
    from conftest import BUILD
    engine = BUILD / "engine" / "pelk-engine"
    if not engine.exists():
        pytest.skip(f"{engine} is not built")
    out, _ = saved
    check = subprocess.run([str(engine), "verify", str(out)], capture_output=True, text=True, timeout=300)
    assert check.returncode == 0, check.stdout + check.stderr
