"""The experts of an FP8 checkpoint held packed: which fused-MoE methods are taken over, left to vLLM
or refused; both stacks packed into the device's experts scratch; and forwards with random routing
(-1 and E among the ids) equal to the fake vLLM method's MoE on the original stacks, with each
routed expert decoded once and nothing read back to the host, with the identity codec on the host
and the lossless codec on the simulated device."""

import logging
import types

import pytest
import torch
from torch.utils._python_dispatch import TorchDispatchMode

from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)
from tests.python.vllm_standins import fakevllm, fresh, va  # noqa: F401 (fresh: autouse)

from pelk_gpu import f8pack
from pelk_gpu import kernels as K
from pelk_gpu import vllm_float8 as f8
from vllm.model_executor.layers.fused_moe import RoutedExperts
from vllm.model_executor.layers.fused_moe.config import FusedMoEConfig, FusedMoEParallelConfig
from vllm.model_executor.layers.quantization import fp8 as vfp8
from vllm.model_executor.layers.quantization import modelopt as vmo
from vllm.model_executor.layers.quantization.compressed_tensors.compressed_tensors_moe import (
    compressed_tensors_moe_w8a8_fp8 as vct)

BUILT = SIM.exists() and LIB.exists()
E, H, I = 8, 128, 64  # noqa: E741
FP8 = {"quant_method": "fp8", "activation_scheme": "dynamic"}
STAYS = "pelk: an FP8 checkpoint's experts stay as vLLM runs them: "


@pytest.fixture(autouse=True)
def registries():
    tables = (f8._HF, f8._REG, f8._SCRATCH, f8._EXPERTS)
    for t in tables:
        t.clear()
    yield
    for t in tables:
        t.clear()


def moe_config(ep=False):
    return FusedMoEConfig(num_experts=E, experts_per_token=2, hidden_dim=H, intermediate_size_per_partition=I,
                          moe_parallel_config=FusedMoEParallelConfig(use_ep=ep))


def experts(c, name, seed):
    """A fused-MoE layer of `c`, its stacks and scales loaded with seeded values."""
    layer = RoutedExperts(name, torch.bfloat16, moe_config(), c, None)
    g = torch.Generator().manual_seed(seed)
    for p in ("w13_weight", "w2_weight"):
        w = getattr(layer, p)
        w.data.copy_((torch.randn(w.shape, generator=g) * 0.05).to(torch.float8_e4m3fn))
        getattr(layer, p + "_scale").data.copy_(torch.rand(E, generator=g) + 0.5)
    return layer


def routing(T, seed):
    g = torch.Generator().manual_seed(seed)
    ids = torch.randint(-1, E + 1, (T, 2), generator=g, dtype=torch.int32)  # -1 and E route nowhere
    ids[0] = torch.tensor([3, 3])
    return torch.rand(T, 2, generator=g), ids


class NoHostReads(TorchDispatchMode):
    """Fails on anything that reads a tensor's values back to the host or sizes a result by them."""

    READS = {torch.ops.aten._local_scalar_dense.default, torch.ops.aten.nonzero.default,
             torch.ops.aten.masked_select.default, torch.ops.aten.item.default}

    def __torch_dispatch__(self, func, types_, args=(), kwargs=None):
        if func in self.READS:
            raise AssertionError(f"a host read: {func}")
        return func(*args, **(kwargs or {}))


CODECS = ["identity", pytest.param("f8", marks=pytest.mark.skipif(not BUILT, reason="needs the GPU library built"))]


@pytest.mark.parametrize("codec", CODECS)
def test_packed_experts_forward_as_vllm_s_on_the_original_stacks(codec, request, monkeypatch):
    if codec == "f8":
        request.getfixturevalue("lib")
    c = f8.config(FP8)
    c.pelk_codec = codec
    layers = [experts(c, f"model.layers.{i}.mlp.experts", i) for i in range(2)]
    twins = [experts(f8.config(FP8), f"model.layers.{i}.mlp.experts", i) for i in range(2)]
    for layer in layers:
        m = layer.quant_method
        assert type(m).__name__ == "PelkFp8MoEMethod" and type(m) is not f8.PelkFp8MoEMethod
        assert type(m).__mro__[1:3] == (f8.PelkFp8MoEMethod, vfp8.Fp8MoEMethod) and m.pelk_codec == codec
        m.process_weights_after_loading(layer)
        rec = layer.pelk_f8_moe
        assert rec.E == E and [p.codec for p in rec.packs] == [codec] * 2 and rec.parts is layer.pelk_f8_parts
        assert [(n, at, size) for n, at, size, _ in rec.parts] == [("w13_weight", 0, E * 2 * I * H),
                                                                   ("w2_weight", E * 2 * I * H, E * H * I)]
    assert layers[0].quant_method.__dict__ is not layers[1].quant_method.__dict__
    assert type(layers[0].quant_method) is type(layers[1].quant_method)
    sc = f8._EXPERTS[torch.device("cpu")]
    assert f8._SCRATCH == {} and sc.buf.numel() == 3 * E * H * I and not sc.sealed
    for layer in layers:
        assert layer.w13_weight.data_ptr() == sc.buf.data_ptr()
    selections = []
    decode = f8pack.decode_experts
    monkeypatch.setattr(f8pack, "decode_experts", lambda p, n, sel, out: selections.append(sel.clone()) or
                        decode(p, n, sel, out))
    x = torch.randn(6, H, generator=torch.Generator().manual_seed(5)).to(torch.bfloat16)
    for step, i in enumerate((0, 1, 0, 1)):
        weights, ids = routing(6, step)
        want = twins[i].quant_method.apply(twins[i], x, weights, ids, None, None)
        with NoHostReads():
            layers[i].pelk_f8_moe.decode(ids)
        got = layers[i].quant_method.apply(layers[i], x, weights, ids, None, None)  # decodes again, then vLLM's
        assert torch.equal(got, want), step
        routed = {int(e) for e in ids.reshape(-1) if 0 <= e < E}
        for sel in selections[-4:]:
            assert sel.dtype == torch.int32 and sel.tolist() == [e if e in routed else -1 for e in range(E)]
    assert sc.sealed
    before = len(selections)
    layers[0].quant_method.apply(layers[0], x[:0], weights[:0], ids[:0], None, None)  # no tokens: no decode
    assert len(selections) == before
    layers[0].quant_method.process_weights_after_loading(layers[0])  # a second call does nothing
    n, packed, whole, held = f8.stats(torch.nn.ModuleList(layers))
    assert (n, whole, held) == (2, 2 * 3 * E * H * I, 3 * E * H * I)
    assert packed == sum(p.nbytes() for layer in layers for p in layer.pelk_f8_moe.packs)


@pytest.mark.skipif(not BUILT, reason="needs the GPU library built")
def test_the_library_keeps_the_slots_of_ids_outside_the_experts(lib):
    stack = (torch.randn(E * 64, 128) * 0.05).to(torch.float8_e4m3fn).view(torch.uint8)
    p = K.f8_pack(stack)
    out = torch.full((3, 64, 128), 7, dtype=torch.uint8)
    K.f8_unpack_experts(p, E, torch.tensor([-1, 1, E], dtype=torch.int32), out)
    assert torch.equal(out[1], stack[64:128]) and bool((out[0] == 7).all()) and bool((out[2] == 7).all())


def ns(name, ep=False, monolithic=False, base=vfp8.Fp8MoEMethod):
    """A vLLM experts method of class name `name`."""
    cls = type(name, (base,), {"is_monolithic": monolithic})
    m = cls.__new__(cls)
    m.moe = moe_config(ep)
    return m


@pytest.mark.parametrize("m, exact, warned, text", [
    (ns("Fp8MoEMethod", ep=True, monolithic=True), False, "expert parallel", None),
    (ns("Fp8MoEMethod", monolithic=True), False, "vLLM's kernel for them picks each token's experts itself", None),
    (ns("ModelOptFp8MoEMethod", ep=True), True, None,
     "pelk: model.layers.1.mlp.experts: exact on ModelOpt FP8 experts is not measured against stock vLLM yet: "
     "serve with exact off"),
    (ns("CompressedTensorsW8A8Fp8MoEMethod"), True, None, None),
    (ns("MyFp8MoEMethod"), False, None, None),
    (ns("UnquantizedFusedMoEMethod"), True, None, None),
])
def test_wrap_experts(m, exact, warned, text, caplog):
    caplog.set_level(logging.WARNING, logger="vllm.pelk")
    cfg = types.SimpleNamespace(pelk_exact=exact, pelk_codec="")
    if text is not None:
        with pytest.raises(ValueError) as e:
            f8.wrap_experts(cfg, m, "model.layers.1.mlp.experts")
        assert str(e.value) == text
        return
    got = f8.wrap_experts(cfg, m, "p")
    taken = type(m).__name__ in f8.MOE_METHODS and warned is None
    assert (got is not m) is taken
    if taken:
        assert got.pelk_codec == "f8" and got.moe is m.moe and type(got).__mro__[1:3] == (f8.PelkFp8MoEMethod, type(m))
    assert [r.getMessage() for r in caplog.records] == ([STAYS + warned] if warned else [])
    assert f8.wrap_experts(cfg, None, "p") is None


def test_vllm_s_three_fp8_experts_methods_are_taken_over():
    assert [c.__name__ for c in (vfp8.Fp8MoEMethod, vct.CompressedTensorsW8A8Fp8MoEMethod,
                                 vmo.ModelOptFp8MoEMethod)] == list(f8.MOE_METHODS)
    ct = {"quant_method": "compressed-tensors", "config_groups": {"g": {
        "weights": {"type": "float", "num_bits": 8, "strategy": "channel"},
        "input_activations": {"type": "float", "num_bits": 8}}}}
    for cfg in (FP8, {"quant_method": "modelopt", "quantization": {"quant_algo": "FP8"}}, ct):
        layer = RoutedExperts("e", torch.bfloat16, moe_config(), f8.config(cfg), None)
        assert isinstance(layer.quant_method, f8.PelkFp8MoEMethod), cfg


def test_layouts_that_stay_as_vllm_runs_them(caplog):
    caplog.set_level(logging.WARNING, logger="vllm.pelk")
    method = types.SimpleNamespace(pelk_codec="identity")

    def layer(w13, w2, **names):
        m = torch.nn.Module()
        for k, v in (("w13_weight", w13), ("w2_weight", w2)):
            if v is not None:
                setattr(m, k, torch.nn.Parameter(v, requires_grad=False))
        for k, v in names.items():
            setattr(m, k, v)
        return m

    z = lambda *s: torch.zeros(*s, dtype=torch.float8_e4m3fn)  # noqa: E731
    cases = [
        (layer(z(E, 2 * I, H).transpose(1, 2), z(E, H, I), layer_name="l0"),
         "l0's w13_weight (torch.float8_e4m3fn (8, 128, 128)) is not a layout"),
        (layer(z(E, 2 * I, H), z(E + 1, H, I)[1:], prefix="l1"), "l1's w2_weight (torch.float8_e4m3fn (8, 128, 64))"),
        (layer(z(E, 2 * I, H), z(E - 1, H, I), layer_name="", prefix="l2"), "l2's w2_weight (torch.float8_e4m3fn "
                                                                            "(7, 128, 64))"),
        (layer(None, z(E, H, I), layer_name="", prefix=""), "Module's w13_weight (None)"),
        (layer(z(E, 2 * I, H), z(E, H, 32), prefix="l4"),
         "experts of [(8, 128, 128), (8, 128, 32)] bytes are not whole patches of 64 rows"),
    ]
    for m, text in cases:
        assert f8._Experts.make(method, m) is None
        assert not hasattr(m, "pelk_f8_parts")
        assert caplog.records[-1].getMessage().startswith(STAYS + text), text
    assert f8._EXPERTS == {}
    wide = layer(torch.zeros(E, 64, 64, dtype=torch.bfloat16), torch.zeros(E, 64, 64, dtype=torch.bfloat16))
    rec = f8._Experts.make(method, wide)  # two bytes a value: packed as bytes, rows of 128
    assert rec.packs[0].shape == (E * 64, 128) and wide.w13_weight.dtype == torch.bfloat16
