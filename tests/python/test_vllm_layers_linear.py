"""The packed Linear and table methods on fake-vLLM layers: loaded through vLLM's online processing,
checked, packed, proved and published on the simulated device, and computing as vLLM's own bf16
methods do; the shard checks, the decode plan and the memory estimate."""

import sys
import types

import pytest
import torch
import torch.nn.functional as F
from safetensors.torch import load_file
from test_kernels_calls import acts, weights

from tests.fixtures.gpu_library import lib  # noqa: F401 (a fixture)
from tests.fixtures.tiny_models import make_tiny_model
from tests.python.vllm_standins import GIB, compiled_whole, fresh, va  # noqa: F401 (fresh: autouse)
from vllm.config import CompilationConfig, CUDAGraphMode, SchedulerConfig, VllmConfig
from vllm.config.model import ModelConfig
from vllm.model_executor.layers.linear import (MergedColumnParallelLinear, QKVParallelLinear, RowParallelLinear,
                                               UnquantizedLinearMethod)
from vllm.model_executor.layers.vocab_parallel_embedding import (ParallelLMHead, UnquantizedEmbeddingMethod,
                                                                 VocabParallelEmbedding)
from vllm.model_executor.model_loader import base_loader

G = va.g
BIG = 2 ** 63 - 1
CPU = torch.device("cpu")


@pytest.fixture(autouse=True)
def ops(lib):  # noqa: F811
    va._define()
    yield


def config(layout="mma", verify=True, exact=False, vc=None, compiled=False):
    c = va.PelkConfig()
    c.opts = {"layout": layout, "exact": exact, "verify": verify, "fraction": 1.0, "kv": "off"}
    c._vc = vc
    c.compiled = compiled
    return c


def script_way(monkeypatch, answer):
    """The library's way query answering answer(M) -> (way, last); returns the row counts asked."""
    asked = []

    def way(gpu, O, K, M):
        asked.append(M)
        return answer(M)
    monkeypatch.setattr(va._native, "mma_way", way)
    monkeypatch.setattr(va._native, "mma12_way", way)
    return asked


def finish(model):
    base_loader.process_weights_after_loading(model, None, CPU)


def row_layer(c, O, K, bias=False, prefix="model.layers.0.mlp.down_proj"):
    return RowParallelLinear(K, O, bias=bias, params_dtype=torch.bfloat16, quant_config=c, prefix=prefix,
                             return_bias=False)


class Asking:
    """A quantisation configuration that gives every layer the method `make` makes."""

    def __init__(self, make):
        self.make = make

    def get_quant_method(self, layer, prefix):
        return self.make(layer, prefix)


def linear_config(c):
    return Asking(lambda layer, prefix: va.PelkLinearMethod(c))


# ---- the loaded-shard checks ----------------------------------------------------------------------

@pytest.mark.parametrize("kind, loaded, n, want", [
    ("qkv", ["q", "k"], 0, ["v"]),
    ("qkv", ["q"], 0, ["k", "v"]),
    ("qkv", [None], 0, []),
    ("merged", [0], 2, [1]),
    ("merged", [0, 1, 3, 4, 5, 6, 7, 8, 9, 11], 12, [10, 2]),
    ("merged", [(0, 1)], 2, []),
    ("merged", [0, 0, 7, 1], 2, []),
    ("one", [], 0, [None]),
    ("one", [None], 0, []),
])
def test_missing(kind, loaded, n, want):
    assert va._missing(kind, loaded, n) == want


@pytest.mark.parametrize("make, loads, text", [
    (lambda c: QKVParallelLinear(64, 64, 2, 1, bias=False, params_dtype=torch.bfloat16, quant_config=c),
     [("q", 128), ("k", 64)], "weight v"),
    (lambda c: MergedColumnParallelLinear(64, [64] * 12, bias=False, params_dtype=torch.bfloat16, quant_config=c),
     [(i, 64) for i in range(12) if i not in (2, 10)], "weight 10, weight 2"),
    (lambda c: RowParallelLinear(64, 64, bias=False, params_dtype=torch.bfloat16, quant_config=c), [], "weight"),
])
def test_a_weight_not_loaded_whole_is_refused_before_packing(make, loads, text):
    c = config()
    layer = make(linear_config(c))
    layer.prefix = "model.layers.3.x"
    for shard, rows in loads:
        layer.weight.weight_loader(layer.weight, weights(rows, 64), shard)
    with pytest.raises(ValueError) as e:
        finish(torch.nn.ModuleDict({"x": layer}))
    assert str(e.value) == (f"pelk: model.layers.3.x: the checkpoint has no {text} for it: its pack would hold "
                            "memory never written")
    assert getattr(layer, "pelk_words", None) is None and va._PACKS == {}


# ---- publishing ---------------------------------------------------------------------------------

@pytest.mark.parametrize("layout, kind, words", [("mma12", G.Mma12, 4), ("mma", G.Mma, 3)])
def test_the_published_buffer_set(monkeypatch, layout, kind, words):
    monkeypatch.setattr(G, "pack_smallest", G.pack_mma)  # the mma row: an mma pack whatever its size
    c = config(layout)
    layer = row_layer(linear_config(c), 4100, 64)
    held = layer.weight
    assert held.is_meta and held.shape == (4100, 64) and layer.quant_method.uses_meta_device
    w = weights(4100, 64)
    layer.weight.weight_loader(layer.weight, w)
    p = layer.pelk_a
    assert isinstance(va._PACKS["model.layers.0.mlp.down_proj"], list)
    assert set(dict(layer.named_buffers())) == {"pelk_data", "pelk_a", "pelk_b"} and layer.state_dict().keys() == \
        {"weight"}
    assert (p.dtype, layer.pelk_b.dtype) == ((torch.int32 if kind is G.Mma12 else torch.uint8), torch.int32)
    assert len(layer.pelk_words) == words and layer.pelk_out == 4100 and layer.pelk_exact is False
    assert layer.pelk_verified is True and layer.weight.shape == (0, 64) and layer.weight.dtype == torch.bfloat16
    assert held.numel() == 0 or held.is_meta  # the loaded bf16 weight's storage is gone
    assert all(va._native._done[(name, 0, None)][2] >= va._native._UNITS for name in ("mma12_linear", "mma_linear"))
    x = acts(3, 64)
    assert torch.equal(layer(x), F.linear(x, w))
    if kind is G.Mma12:
        assert layer.pelk_words[1:] == [0, 0, 0]


def test_the_method_s_forward_is_the_trace_module_s_and_compiles_whole():
    assert va._trace is sys.modules["pelk_gpu._trace"]
    assert va.PelkLinearMethod.__dict__["apply"] is va._trace.linear_method_apply
    layer = row_layer(linear_config(config()), 64, 64)
    w = weights(64, 64)
    layer.weight.weight_loader(layer.weight, w)
    x = acts(3, 64)
    got, ops = compiled_whole(layer, x)
    assert ops == ["pelk.vllm_linear"] and torch.equal(got, F.linear(x, w))


def test_a_second_after_load_step_does_nothing():
    c = config()
    layer = row_layer(linear_config(c), 64, 64)
    layer.weight.weight_loader(layer.weight, weights(64, 64))
    data = layer.pelk_data
    layer.quant_method.process_weights_after_loading(layer)
    assert layer.pelk_data is data and len(va._PACKS) == 1


@pytest.mark.parametrize("K, dtype", [(4100, torch.bfloat16), (64, torch.float16)])
def test_layers_the_packs_cannot_take_stay_vllm_s(K, dtype):
    c = config()
    layer = RowParallelLinear(K, 64, bias=False, params_dtype=dtype, quant_config=linear_config(c), return_bias=False)
    m = layer.quant_method
    assert isinstance(m.plain, UnquantizedLinearMethod) and m.uses_meta_device is False and not layer.weight.is_meta
    w = weights(64, K).to(dtype)
    layer.weight.weight_loader(layer.weight, w)
    finish(torch.nn.ModuleDict({"x": layer}))
    x = acts(2, K).to(dtype)
    assert getattr(layer, "pelk_words", None) is None and torch.equal(layer(x), F.linear(x, w))


def test_a_save_of_another_shape_is_refused_at_creation():
    c = config()
    make = Asking(lambda layer, prefix: va.PelkLinearMethod(c, {"shape": [4096, 11008], "layout": "mma"}))
    with pytest.raises(ValueError) as e:
        RowParallelLinear(4096, 4096, bias=False, params_dtype=torch.bfloat16, quant_config=make, prefix="m.o_proj")
    assert str(e.value) == "pelk: m.o_proj: the save's pack is [4096, 11008], vLLM's layer [4096, 4096]"


@pytest.mark.parametrize("exact, compiled, bias, refused", [
    (True, False, True, False), (True, True, False, False), (True, True, True, True), (False, True, True, False)])
def test_a_bias_under_exact_mode_compiled(exact, compiled, bias, refused):
    c = config(exact=exact, compiled=compiled)
    va._BF16[:] = [UnquantizedLinearMethod()]
    layer = row_layer(linear_config(c), 64, 64, bias=bias, prefix="m.proj")
    if refused:
        with pytest.raises(ValueError, match=r"^pelk: m\.proj has a bias, and exact mode under torch\.compile"):
            layer.weight.weight_loader(layer.weight, weights(64, 64))
        return
    w = weights(64, 64)
    layer.weight.weight_loader(layer.weight, w)
    x = acts(2, 64)
    assert torch.equal(layer(x), F.linear(x, w, layer.bias))


def test_out_of_memory_while_packing_is_the_configuration_s(monkeypatch):
    c = config()
    c.need, c.free = 20 * GIB, 16 * GIB
    cause = torch.OutOfMemoryError("CUDA out of memory. Tried to allocate 2.00 MiB")

    def full(w):
        raise cause
    monkeypatch.setattr(G, "pack_smallest", full)
    layer = row_layer(linear_config(c), 64, 64, prefix="m.proj")
    with pytest.raises(torch.OutOfMemoryError) as e:
        layer.weight.weight_loader(layer.weight, weights(64, 64))
    assert e.value.__cause__ is cause and str(e.value).startswith(
        "pelk: m.proj: out of GPU memory packing it, after 0 layers packed; the model's weights take about 20.0 GiB")


def test_a_pack_that_decodes_otherwise_is_refused(monkeypatch):
    real = G.mma_unpack
    monkeypatch.setattr(G, "mma_unpack", lambda p, *a, **k: real(p, *a, **k).neg())
    layer = row_layer(linear_config(config()), 64, 64, prefix="m.proj")
    with pytest.raises(ValueError, match=r"^pelk: m\.proj decoded to other bits than its weights$"):
        layer.weight.weight_loader(layer.weight, weights(64, 64))


def test_pack_loaded_takes_a_layer_vllm_built_itself():
    c = config("mma12")
    layer = RowParallelLinear(64, 100, bias=False, params_dtype=torch.bfloat16, return_bias=False)
    w = weights(100, 64)
    layer.weight.data.copy_(w)
    m = va.PelkLinearMethod(c)
    m.pack_loaded(layer, "model.x")
    layer.quant_method = m
    x = acts(4, 64)
    assert m.uses_meta_device is False and layer.pelk_out == 100 and layer.pelk_data.numel() > 0
    assert torch.equal(layer(x), F.linear(x, w)) and list(va._PACKS) == ["model.x"]


# ---- the decode plan and memory ----------------------------------------------------------------------

def vllm(eager=False, graphs=CUDAGraphMode.FULL_AND_PIECEWISE, cap=None, tokens=8192):
    return VllmConfig(model_config=types.SimpleNamespace(enforce_eager=eager, quantization=None),
                      compilation_config=CompilationConfig(cudagraph_mode=graphs, max_cudagraph_capture_size=cap),
                      scheduler_config=SchedulerConfig(max_num_batched_tokens=tokens))


D, P = G.DECODE, G.GEMM
BANDS = [(1, 256), (257, 1023), (1024, 4095), (4096, BIG)]


@pytest.mark.parametrize("case, vc, exact, ways, kept, asked", [
    ("eager", vllm(eager=True), True, [D] * 4, False, []),
    ("graphs off", vllm(graphs=CUDAGraphMode.NONE), True, [D] * 4, False, []),
    ("graphs unset", vllm(graphs=None), False, [D] * 4, False, []),
    ("exact under graphs", vllm(), True, [P] * 4, True, []),
    ("cap 512, decoding from 1024", vllm(cap=512), False, [P, P, D, D], False, [1, 257]),
    ("cap 512, decoding from 257", vllm(cap=512), False, [P, D, D, D], True, [1, 257]),
    ("cap 0: every step's size", vllm(cap=0), False, [P, P, D, D], True, [1, 257, 1024]),
    ("no vLLM configuration, exact", None, True, [P] * 4, True, []),
    ("no vLLM configuration", None, False, [P] * 4, False, [1, 257, 1024, 4096]),
])
def test_kept(monkeypatch, case, vc, exact, ways, kept, asked):
    def answer(M):
        return next((way, last) for (first, last), way in zip(BANDS, ways) if first <= M <= last)
    got = script_way(monkeypatch, answer)
    m = va.PelkLinearMethod(config(vc=vc, exact=exact))
    assert m._kept(CPU, [1, 2, 3], 128, 64, exact) is kept
    assert got == asked


def test_decodes_walks_bands_and_refuses_a_band_that_ends_early(monkeypatch):
    m = va.PelkLinearMethod(config())
    got = script_way(monkeypatch, lambda M: {1: (G.GEMM, 16), 17: (G.X2, 300), 301: (G.X1, BIG)}[M])
    assert m._decodes(CPU, [1, 2, 3], 128, 4112) is True and got == [1, 17, 301]
    assert m._decodes(CPU, [1, 2, 3], 128, 4096) is False
    script_way(monkeypatch, lambda M: (G.GEMM, 5 if M == 1 else 3))
    with pytest.raises(RuntimeError) as e:
        m._decodes(CPU, [1, 2, 3], 128, 64)
    assert "[128, 64] at 6 rows" in str(e.value) and "at 3" in str(e.value)


def test_the_scratch_grows_to_the_largest_need(monkeypatch):
    script_way(monkeypatch, lambda M: (G.DECODE, BIG))
    c = config(vc=vllm())
    for O in (128, 64, 192):
        layer = row_layer(linear_config(c), O, 64, prefix=f"m.p{O}")
        layer.weight.weight_loader(layer.weight, weights(O, 64))
        assert va._SCRATCH[CPU].numel() == max(128, O) * 64


@pytest.mark.parametrize("reserved, allocated, free, emptied", [(10 * GIB, 9 * GIB, GIB // 2, True),
                                                                 (2 * GIB, GIB, GIB, False)])
def test_trim(monkeypatch, reserved, allocated, free, emptied):
    done = []
    monkeypatch.setattr(va._device, "memory_reserved", lambda d: reserved)
    monkeypatch.setattr(va._device, "memory_allocated", lambda d: allocated)
    monkeypatch.setattr(va._device, "mem_get_info", lambda d: (free, 80 * GIB))
    monkeypatch.setattr(va._device, "empty_cache", lambda: done.append(1))
    va._trim()
    assert done == ([1] if emptied else [])


def test_drop():
    assert va._drop(None) is None
    p = torch.nn.Parameter(torch.ones(4, 4), requires_grad=False)
    va._drop(p)
    assert p.numel() == 0 and p.dtype == torch.float32


@pytest.mark.parametrize("args, want", [
    ((16e9, 2e9, "mma", 1), (12.8e9, 9.2e9)),
    ((16e9, 2e9, "mma12", 1), (14.04e9, None)),
    ((16e9, 2e9, "mma", 2), (6.4e9, 4.6e9)),
    ((16e9, 2e9, "mma", 1, False, 0.5), (15.4e9, None)),
    ((16e9, 2e9, "mma", 1, False, 1.0, 1e9), (12.475e9, None)),
    ((16e9, 2e9, "mma", 1, True, 1.0, 1e9), (10.8e9, None)),
    ((16e9, 2e9, "mma", 1, False, 0.0), (18e9, 18e9)),
])
def test_estimate(args, want):
    got = va._estimate(*args)
    assert isinstance(got[0], float) and got[0] == pytest.approx(want[0], rel=1e-12)
    if want[1] is not None:
        assert got[1] == pytest.approx(want[1], rel=1e-12)


def test_estimate_refusals():
    with pytest.raises(KeyError):
        va._estimate(1, 1, "fast", 1)
    with pytest.raises(ZeroDivisionError):
        va._estimate(1, 1, "mma", 0)


@pytest.mark.parametrize("own, want", [
    ({"layer_types": ["sliding_attention", "full_attention"]}, {"global_head_dim": 512,
                                                                "num_global_key_value_heads": 2}),
    ({"layer_types": ["sliding_attention", "full_attention"], "global_head_dim": 256},
     {"global_head_dim": 256, "num_global_key_value_heads": 2}),
    ({"layer_types": ["full_attention", "sliding_attention"]}, {}),
    ({"layer_types": ["full_attention"]}, {}),
    ({}, {}),
])
def test_flat(own, want):
    c = types.SimpleNamespace(hidden_size=64, **own)
    c._heterogeneity_spec = types.SimpleNamespace(per_layer_overrides={1: {"head_dim": 512, "num_key_value_heads": 2}})
    t = va._flat(c)
    assert "_heterogeneity_spec" not in t and t == {"hidden_size": 64, **own, **want}
    assert not hasattr(c, "global_head_dim") or own.get("global_head_dim")


def test_linear_bytes_of_what_preflight_cannot_count():
    assert va._linear_bytes(None) == (0, 0, False)
    assert va._linear_bytes(types.SimpleNamespace(hidden_size=None, num_hidden_layers=2, vocab_size=8,
                                                  intermediate_size=8)) in ((0, 0, False),)


# ---- the tiny qwen3, layer by layer ---------------------------------------------------------------

def qwen3_layers(q, tc):
    """The packed layers of a Qwen3 model as vLLM builds them, by their names in the model."""
    H, I, hd = tc.hidden_size, tc.intermediate_size, tc.head_dim
    layers = {"model.embed_tokens": VocabParallelEmbedding(tc.vocab_size, H, params_dtype=torch.bfloat16,
                                                           quant_config=q, prefix="model.embed_tokens"),
              "lm_head": ParallelLMHead(tc.vocab_size, H, params_dtype=torch.bfloat16, quant_config=q,
                                        prefix="lm_head")}
    for i in range(tc.num_hidden_layers):
        p = f"model.layers.{i}."
        layers[p + "self_attn.qkv_proj"] = QKVParallelLinear(
            H, hd, tc.num_attention_heads, tc.num_key_value_heads, bias=False, params_dtype=torch.bfloat16,
            quant_config=q, prefix=p + "self_attn.qkv_proj", return_bias=False)
        layers[p + "self_attn.o_proj"] = RowParallelLinear(
            tc.num_attention_heads * hd, H, bias=False, params_dtype=torch.bfloat16, quant_config=q,
            prefix=p + "self_attn.o_proj", return_bias=False)
        layers[p + "mlp.gate_up_proj"] = MergedColumnParallelLinear(
            H, [I, I], bias=False, params_dtype=torch.bfloat16, quant_config=q, prefix=p + "mlp.gate_up_proj",
            return_bias=False)
        layers[p + "mlp.down_proj"] = RowParallelLinear(I, H, bias=False, params_dtype=torch.bfloat16,
                                                        quant_config=q, prefix=p + "mlp.down_proj", return_bias=False)
    return layers


SHARDS = {"q_proj": ("qkv_proj", "q"), "k_proj": ("qkv_proj", "k"), "v_proj": ("qkv_proj", "v"),
          "gate_proj": ("gate_up_proj", 0), "up_proj": ("gate_up_proj", 1)}


def load(layers, tensors):
    """vLLM's loader: each checkpoint tensor through its parameter's weight loader, then the after-load step."""
    for name, w in tensors.items():
        module, _, leaf = name.rpartition(".")
        owner, _, proj = module.rpartition(".")
        if proj in SHARDS:
            target, shard = SHARDS[proj]
            layer = layers.get(f"{owner}.{target}")
            if layer is not None:
                layer.weight.weight_loader(layer.weight, w, shard)
        elif module in layers and leaf == "weight":
            layers[module].weight.weight_loader(layers[module].weight, w)
    finish(torch.nn.ModuleDict({k.replace(".", "_"): v for k, v in layers.items()}))


@pytest.fixture(scope="module")
def qwen3(tmp_path_factory):
    path = make_tiny_model("qwen3", tmp_path_factory.mktemp("qwen3"))
    import transformers
    return transformers.AutoConfig.from_pretrained(str(path)), load_file(str(path / "model.safetensors"))


def methods(c):
    def choose(layer, prefix):
        if isinstance(layer, VocabParallelEmbedding):
            return va.PelkEmbeddingMethod(c, isinstance(layer, ParallelLMHead), None, prefix)
        return va.PelkLinearMethod(c)
    return Asking(choose)


@pytest.mark.parametrize("layout", ["mma", "mma12"])
@pytest.mark.parametrize("road", ["decoded", "packed"])
def test_the_tiny_qwen3_computes_as_vllm_s_bf16(monkeypatch, qwen3, layout, road):
    tc, tensors = qwen3
    if road == "packed":
        script_way(monkeypatch, lambda M: (G.GEMM, BIG))
    c = config(layout, vc=VllmConfig(model_config=ModelConfig(model="tiny", hf_config=tc)))
    packed, plain = qwen3_layers(methods(c), tc), qwen3_layers(None, tc)
    load(packed, tensors)
    load(plain, tensors)
    assert len(va._PACKS) == 2 + 4 * tc.num_hidden_layers
    x = acts(5, tc.hidden_size)
    for name, layer in packed.items():
        ref = plain[name]
        assert isinstance(layer.quant_method, (va.PelkLinearMethod, va.PelkEmbeddingMethod)), name
        assert getattr(layer, "pelk_words", None) is not None and layer.weight.numel() == 0, name
        if isinstance(layer, VocabParallelEmbedding):
            ids = torch.tensor([[0, 5, 255], [17, 17, 3]])
            if not isinstance(layer, ParallelLMHead):
                assert torch.equal(layer(ids), ref(ids)), name
            got, want = layer.quant_method.apply(layer, x), ref.quant_method.apply(ref, x)
            assert got.shape == want.shape
            torch.testing.assert_close(got, want, rtol=2 ** -7, atol=2 ** -7)
            continue
        xin = acts(5, layer.input_size)
        if road == "decoded":
            assert torch.equal(layer(xin), ref(xin)), name
        else:
            torch.testing.assert_close(layer(xin), ref(xin), rtol=2 ** -7, atol=2 ** -7)
    assert isinstance(plain["lm_head"].quant_method, UnquantizedEmbeddingMethod)
