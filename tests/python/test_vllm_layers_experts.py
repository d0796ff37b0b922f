"""The packed experts method's set-up: which routed-experts layers it takes, the activation its
first product fuses, and from how many tokens a step it decodes the experts for vLLM's kernel."""

import dataclasses
import types

import pytest
import torch

from tests.python.vllm_standins import fresh, va  # noqa: F401 (fresh: autouse)
from vllm.model_executor.layers.fused_moe.activation import MoEActivation
from vllm.model_executor.layers.fused_moe.config import FusedMoEConfig, FusedMoEParallelConfig
from vllm.model_executor.layers.fused_moe.oracle.unquantized import UnquantizedMoeBackend
from vllm.model_executor.layers.fused_moe.unquantized_fused_moe_method import UnquantizedFusedMoEMethod

SILU, GELU_TANH = MoEActivation.SILU, MoEActivation.GELU_TANH


def moe(**over):
    base = dict(hidden_dim=2048, intermediate_size_per_partition=1408, activation=SILU)
    return FusedMoEConfig(**{**base, **over})


def layer(cfg=None, router_on_input=False, dtype=torch.bfloat16):
    return types.SimpleNamespace(moe_config=cfg or moe(), apply_router_weight_on_input=router_on_input,
                                 params_dtype=dtype)


def config(exact=False):
    c = va.PelkConfig()
    c.opts = {"layout": "mma", "exact": exact, "verify": True, "fraction": 1.0, "kv": "off"}
    return c


@pytest.mark.parametrize("l, exact, why", [
    (layer(), False, None),
    (layer(moe(moe_parallel_config=FusedMoEParallelConfig(use_ep=True), has_bias=True)), False, "expert parallel"),
    (layer(moe(has_bias=True)), False, "experts with biases"),
    (layer(moe(activation=MoEActivation.RELU2)), False, "activation relu2"),
    (layer(moe(activation=GELU_TANH)), False,
     "activation gelu_tanh, intermediate 1408: its products are not measured yet"),
    (layer(moe(swiglu_limit=7.0, swiglu_beta=1.0)), False,
     "activation silu, limit 7.0, beta 1.0, intermediate 1408: its products are not measured yet"),
    (layer(moe(swiglu_limit=7.0)), True, None),
    (layer(moe(intermediate_size_per_partition=1000)), False,
     "activation silu, intermediate 1000: its products are not measured yet"),
    (layer(router_on_input=True), False, "router weights applied to the input"),
    (layer(dtype=torch.float16), False, "torch.float16, not bf16"),
    (layer(moe(hidden_dim_unpadded=2000)), False, "hidden 2048 or intermediate 1408 padded for this backend"),
    (layer(moe(intermediate_size_per_partition_unpadded=1400)), False,
     "hidden 2048 or intermediate 1408 padded for this backend"),
    (layer(moe(hidden_dim=2000)), False, "hidden 2000 or intermediate 1408 (a rank's) is not a size the packs take"),
    (layer(moe(activation=MoEActivation.SILU_NO_MUL)), False,
     "activation silu_no_mul"),
])
def test_unsupported(l, exact, why):
    assert va.PelkMoEMethod.unsupported(l, exact) == why


def test_a_gated_width_the_packs_cannot_take(monkeypatch):
    monkeypatch.setattr(va, "_measured_acts", lambda: True)
    l = layer(moe(intermediate_size_per_partition=1440, activation=MoEActivation.GELU_NO_MUL))
    monkeypatch.setattr(va, "apply_moe_activation_supported", lambda a: True)
    assert va.PelkMoEMethod.unsupported(l) == ("hidden 2048 or intermediate 1440 (a rank's) is not a size the packs "
                                               "take")


@pytest.mark.parametrize("cfg, code", [
    (moe(), 1), (moe(intermediate_size_per_partition=1000), 0), (moe(activation=GELU_TANH), 2),
    (moe(swiglu_alpha=1.702), 0), (moe(activation=MoEActivation.GELU), 0)])
def test_fused_act(cfg, code):
    assert va._fused_act(cfg) == code


@pytest.mark.parametrize("cuda, name, cc, want", [
    (False, "", (0, 0), 1152),
    (True, "NVIDIA H100 80GB HBM3", (9, 0), 8192),
    (True, "NVIDIA GH200 480GB", (9, 0), 2048),
    (True, "NVIDIA H100X", (9, 0), 2048),
    (True, "NVIDIA A100-SXM4-80GB", (8, 0), 3072),
    (True, "NVIDIA a100", (8, 0), 1152),
    (True, "NVIDIA A10", (8, 6), 1152),
    (True, None, (8, 9), 1152),
])
def test_the_decode_threshold_by_gpu(monkeypatch, cuda, name, cc, want):
    monkeypatch.setattr(va._device, "is_cuda", lambda: cuda)
    monkeypatch.setattr(va._device, "name", lambda d=0: name)
    monkeypatch.setattr(va._device, "capability", lambda d=0: cc)
    assert va._moe_decode_min_here() == want
    assert va._h100_here() is (cuda and "H100 " in (name or "")) and va._a100_here() is (cuda and "A100-" in (name or ""))


@pytest.mark.parametrize("text, want", [(None, 1152), ("", 1152), ("   ", 1152), (" 4096 ", 4096), ("0", 0),
                                        ("-1", None), ("-20", None), ("1_000", 1000)])
def test_pelk_moe_decode_min(monkeypatch, text, want):
    monkeypatch.setattr(va._device, "is_cuda", lambda: False)
    if text is not None:
        monkeypatch.setenv("PELK_MOE_DECODE_MIN", text)
    assert va._moe_decode_min() == want


@pytest.mark.parametrize("text, shown", [("1.5", "'1.5'"), (" many ", "'many'"), ("it's", '"it\'s"')])
def test_a_malformed_pelk_moe_decode_min(monkeypatch, text, shown):
    monkeypatch.setenv("PELK_MOE_DECODE_MIN", text)
    with pytest.raises(ValueError) as e:
        va._moe_decode_min()
    assert str(e.value) == f"pelk: PELK_MOE_DECODE_MIN {shown}: a number of tokens a step (negative: never)"
    assert e.value.__cause__ is None


@pytest.mark.parametrize("exact, env, backend, decode_min, has_ref", [
    (False, "0", UnquantizedMoeBackend.TRITON, 0, True),
    (False, "-1", UnquantizedMoeBackend.TRITON, None, False),
    (False, "64", UnquantizedMoeBackend.CPU, None, False),
    (True, "many", UnquantizedMoeBackend.TRITON, 0, True),
])
def test_the_method_s_set_up(monkeypatch, exact, env, backend, decode_min, has_ref):
    monkeypatch.setenv("PELK_MOE_DECODE_MIN", env)
    monkeypatch.setattr(UnquantizedFusedMoEMethod, "_backend", backend)
    m = va.PelkMoEMethod(config(exact), moe())
    assert (m.decode_min, m.ref is not None, m.act, m.act_config) == (decode_min, has_ref, 1, None)
    assert m.supports_eplb is False and m.topk_indices_dtype is None
    assert isinstance(m.get_fused_moe_quant_config(None), type(m.get_fused_moe_quant_config(object())))


def test_an_activation_applied_apart_takes_vllm_s_configuration():
    m = va.PelkMoEMethod(config(), moe(swiglu_limit=7.0, swiglu_alpha=1.5))
    assert m.act == 0 and dataclasses.astuple(m.act_config)[:3] == (7.0, 1.5, 0.0)


def test_exact_mode_needs_vllm_s_triton_kernel(monkeypatch):
    monkeypatch.setattr(UnquantizedFusedMoEMethod, "_backend", UnquantizedMoeBackend.FLASHINFER_CUTLASS)
    with pytest.raises(ValueError) as e:
        va.PelkMoEMethod(config(True), moe())
    assert str(e.value) == ("pelk: exact mode runs a mixture of experts' layers by vLLM's Triton kernel on their "
                            "experts decoded; vLLM picks FlashInfer CUTLASS for bf16's here, whose weights it lays out "
                            "otherwise: leave exact off")


@pytest.mark.parametrize("c, want", [
    (None, False),
    (types.SimpleNamespace(num_experts=0), False),
    (types.SimpleNamespace(n_routed_experts=64), True),
    (types.SimpleNamespace(get_text_config=lambda: types.SimpleNamespace(num_local_experts=8)), True),
])
def test_has_experts(c, want):
    assert va._has_experts(c) is want


# ---- packing and the forward, on the simulated device -------------------------------------------

from tests.fixtures.gpu_library import lib  # noqa: E402,F401 (a fixture)
from vllm.model_executor.model_loader.reload import layerwise  # noqa: E402

E, H, I, TOPK = 4, 128, 64, 2  # the tiny granitemoe's sizes


def stacks(seed=0):
    g = torch.Generator().manual_seed(seed)
    w13 = (torch.randn(E, 2 * I, H, generator=g) * 0.05).to(torch.bfloat16)
    w2 = (torch.randn(E, H, I, generator=g) * 0.05).to(torch.bfloat16)
    return w13, w2


def experts_layer(w13, w2, loads=None, activation=SILU):
    """A routed-experts layer as vLLM leaves it loaded, with the load record of its shards."""
    m = torch.nn.Module()
    m.w13_weight = torch.nn.Parameter(w13.clone(), requires_grad=False)
    m.w2_weight = torch.nn.Parameter(w2.clone(), requires_grad=False)
    m.layer_name = "model.layers.0.block_sparse_moe.experts"
    m.moe_config = moe(hidden_dim=H, intermediate_size_per_partition=I, num_experts=E, activation=activation)
    m.activation, m.apply_router_weight_on_input, m.global_num_experts, m.expert_map = activation, False, E, None
    m.params_dtype = torch.bfloat16
    info = layerwise.get_layerwise_info(m)
    if loads is None:
        loads = [(e, s) for e in range(E) for s in ("w1", "w3", "w2")]
    for e, s in loads:
        info.loaded_weights.append(("w2_weight" if s == "w2" else "w13_weight",
                                    types.SimpleNamespace(arguments={"expert_id": e, "shard_id": s})))
    return m


def routed(T, seed=2):
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(T, H, generator=g).to(torch.bfloat16)
    ids = torch.stack([torch.randperm(E, generator=g)[:TOPK] for _ in range(T)]).to(torch.int32)
    w = torch.softmax(torch.randn(T, TOPK, generator=g), -1)
    return x, w, ids


def loop(x, w13, w2, weights, ids, shared=None):
    """Each token's experts, one by one, in float32: the sum the experts' product stands for."""
    out = torch.zeros(x.shape[0], H)
    for t in range(x.shape[0]):
        for j in range(ids.shape[1]):
            e = int(ids[t, j])
            gu = x[t].float() @ w13[e].float().t()
            h = torch.nn.functional.silu(gu[:I]) * gu[I:]
            out[t] += float(weights[t, j]) * (h @ w2[e].float().t())
    return out


@pytest.mark.parametrize("pairs, want", [
    ([(e, s) for e in range(8) for s in ("w1", "w3", "w2") if (e, s) != (7, "w3")], ["expert 7's w3"]),
    ([], None),
    ([(0, "gate")], None),
])
def test_experts_missing(pairs, want):
    got = va._experts_missing(pairs, 8) if pairs != [] else va._experts_missing([], 2, gated=False)
    assert got == (want if pairs != [] else ["expert 0's w1", "expert 0's w2", "expert 1's w1", "expert 1's w2"])


@pytest.mark.parametrize("loads, numel, text", [
    ([(e, "w1") for e in range(E)], None, "expert 0's w2, expert 0's w3, expert 1's w2, expert 1's w3, expert 2's w2, "
     "expert 2's w3, expert 3's w2, expert 3's w3"),
    ([(e, s) for e in range(E) for s in ("w1", "w3", "w2") if not (e == 1 and s == "w2")], None, "expert 1's w2"),
    ([(0, "gate_up")], (1000, 2234567), "2,233,567 of its experts' weights"),
])
def test_experts_not_loaded_whole_are_refused(lib, loads, numel, text):  # noqa: F811
    w13, w2 = stacks()
    m = experts_layer(w13, w2, loads)
    if numel:
        info = layerwise.get_layerwise_info(m)
        info.load_numel, info.load_numel_total = numel
    with pytest.raises(ValueError) as e:
        va.PelkMoEMethod(config(), m.moe_config).process_weights_after_loading(m)
    assert str(e.value) == (f"pelk: model.layers.0.block_sparse_moe.experts: the checkpoint has no {text} for it: its "
                            "packs would hold memory never written")
    assert m.w13_weight.shape == (E, 2 * I, H) and va._PACKS == {}


def test_twelve_missing_shards_list_eight():
    assert len(va._experts_missing([], 4)) == 12


@pytest.fixture
def packed(lib, monkeypatch):  # noqa: F811
    def make(layout="mma12", decode_min="-1"):
        monkeypatch.setenv("PELK_MOE_DECODE_MIN", decode_min)
        va._define()
        w13, w2 = stacks()
        m = experts_layer(w13, w2)
        method = va.PelkMoEMethod(config(), m.moe_config)
        c = method.config
        c.opts["layout"] = layout
        method.process_weights_after_loading(m)
        return method, m, w13, w2
    return make


@pytest.mark.parametrize("layout", ["mma", "mma12"])
def test_the_packed_experts_product_is_each_token_s_experts(packed, layout):
    method, m, w13, w2 = packed(layout)
    up, down, n = m.pelk_moe
    assert n == E and up.shape == (E * 2 * I, H) and down.shape == (E * H, I) and m.w13_weight.numel() == 0
    assert set(dict(m.named_buffers())) == {f"pelk_{s}_{a}" for s in ("w13", "w2") for a in ("data", "a", "b")}
    assert m.state_dict() == {} or set(m.state_dict()) == {"w13_weight", "w2_weight"}
    assert sorted(va._PACKS) == ["model.layers.0.block_sparse_moe.experts.w13", "model.layers.0.block_sparse_moe.experts.w2"]
    assert method.ref is None and va._SCRATCH == {} and m.pelk_verified is True
    x, w, ids = routed(5)
    y = method.apply(m, x, w, ids, None, None)
    assert y.shape == (5, H) and y.dtype == torch.bfloat16
    torch.testing.assert_close(y.float(), loop(x, w13, w2, w, ids), rtol=2 ** -6, atol=2 ** -6)
    assert method.apply(m, x[:0], w[:0], ids[:0], None, None).shape == (0, H)


def test_the_decode_road_is_vllm_s_kernel_on_the_source_weights(packed):
    method, m, w13, w2 = packed("mma", decode_min="0")
    assert va._SCRATCH[torch.device("cpu")].numel() == E * 2 * I * H + E * H * I
    x, w, ids = routed(3)
    y = method.apply(m, x, w, ids, None, None)
    ref = UnquantizedFusedMoEMethod(m.moe_config)
    ref._init_moe_kernel(m)
    want = ref.moe_kernel.apply(hidden_states=x, w1=w13, w2=w2, topk_weights=w, topk_ids=ids, activation=SILU,
                                global_num_experts=E, expert_map=None, apply_router_weight_on_input=False)
    assert torch.equal(y, want)


def test_a_second_after_load_step_does_nothing(packed):
    method, m, _, _ = packed()
    moe_before = m.pelk_moe
    method.process_weights_after_loading(m)
    assert m.pelk_moe is moe_before and len(va._PACKS) == 2


# ---- the tiny granitemoe's experts, loaded through vLLM's road ------------------------------------

from safetensors.torch import load_file  # noqa: E402

from tests.fixtures.tiny_models import make_tiny_model  # noqa: E402
from vllm.model_executor.layers.fused_moe import RoutedExperts  # noqa: E402
from vllm.model_executor.model_loader import base_loader  # noqa: E402


@pytest.fixture(scope="module")
def granitemoe(tmp_path_factory):
    path = make_tiny_model("granitemoe", tmp_path_factory.mktemp("granitemoe"))
    import transformers
    return transformers.AutoConfig.from_pretrained(str(path)), load_file(str(path / "model.safetensors"))


class Packing:
    def __init__(self, c):
        self.c = c

    def get_quant_method(self, layer, prefix):
        assert va.PelkMoEMethod.unsupported(layer, self.c.opts["exact"]) is None
        return va.PelkMoEMethod(self.c, layer.moe_config)


def granite_experts(tc, tensors, i, quant_config):
    cfg = moe(num_experts=tc.num_local_experts, experts_per_token=tc.num_experts_per_tok, hidden_dim=tc.hidden_size,
              intermediate_size_per_partition=tc.intermediate_size)
    layer = RoutedExperts(f"model.layers.{i}.block_sparse_moe.experts", torch.bfloat16, cfg, quant_config, None)
    up = tensors[f"model.layers.{i}.block_sparse_moe.input_linear.weight"]
    down = tensors[f"model.layers.{i}.block_sparse_moe.output_linear.weight"]
    n = tc.intermediate_size
    for e in range(tc.num_local_experts):  # vLLM's granitemoe loader: the input Linear's halves are w1 and w3
        for param, w, shard in ((layer.w13_weight, up[e, :n], "w1"), (layer.w13_weight, up[e, n:], "w3"),
                                (layer.w2_weight, down[e], "w2")):
            param.weight_loader(param, w, "experts.weight", shard, e)
    base_loader.process_weights_after_loading(torch.nn.ModuleList([layer]), None, torch.device("cpu"))
    return layer, up, down


@pytest.mark.parametrize("layout", ["mma", "mma12"])
@pytest.mark.parametrize("road", ["packed", "decoded"])
def test_the_tiny_granitemoe_s_experts(lib, monkeypatch, granitemoe, layout, road):  # noqa: F811
    monkeypatch.setenv("VLLM_DISABLE_SHARED_EXPERTS_STREAM", "1")
    monkeypatch.setenv("PELK_MOE_DECODE_MIN", "0" if road == "decoded" else "-1")
    tc, tensors = granitemoe
    c = config()
    c.opts["layout"] = layout
    g = torch.Generator().manual_seed(5)
    shared = torch.nn.Linear(tc.hidden_size, tc.hidden_size, bias=False, dtype=torch.bfloat16)
    for i in range(tc.num_hidden_layers):
        layer, up, down = granite_experts(tc, tensors, i, Packing(c))
        plain, _, _ = granite_experts(tc, tensors, i, None)
        assert layer.pelk_moe[2] == tc.num_local_experts and layer.w13_weight.numel() == 0
        assert layout == "mma" or all(isinstance(p, va.g.Mma12) for p in layer.pelk_moe[:2])
        x = torch.randn(6, tc.hidden_size, generator=g).to(torch.bfloat16)
        logits = torch.randn(6, tc.num_local_experts, generator=g)
        weights, ids = torch.topk(torch.softmax(logits, -1), tc.num_experts_per_tok, dim=-1)
        ids = ids.to(torch.int32)
        got = layer.forward_modular(x, weights, ids, shared)
        with torch.no_grad():
            extra = shared(x)
        if road == "decoded":  # vLLM's own kernel, on weights decoded to the checkpoint's bits
            assert torch.equal(got, plain.forward_modular(x, weights, ids, shared))
        else:
            want = loop(x, up, down, weights, ids) + extra.float()
            torch.testing.assert_close(got.float(), want, rtol=2 ** -6, atol=2 ** -6)
    assert len(va._PACKS) == 2 * tc.num_hidden_layers
