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
