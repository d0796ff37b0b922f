"""Checkpoints quantised by other methods under --quantization pelk: which ones are claimed and by
which vLLM class, the configuration object of a class made at run time (its capability, dtypes and
pickling into a fresh process), the layers' methods (quantised ones kept, 16-bit ones packed), the
configuration update (kv off, kv lossless refused) and the NVFP4 check asked under the inner name."""

import logging
import pickle
import subprocess
import sys

import pytest
import torch
import transformers

from tests.conftest import ROOT
from tests.python import vllm_standins as S
from tests.python.vllm_standins import fakevllm, fresh, va  # noqa: F401 (fresh: autouse)

from pelk_gpu import vllm_weights as vw
from vllm.config.model import ModelConfig
from vllm.model_executor.layers import quantization as vq
from vllm.model_executor.layers.linear import LinearMethodBase, RowParallelLinear, UnquantizedLinearMethod
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig
from vllm.model_executor.layers.vocab_parallel_embedding import (ParallelLMHead, UnquantizedEmbeddingMethod,
                                                                 VocabParallelEmbedding)

COVERED_TEXT = ("fp8, modelopt, modelopt_fp4, modelopt_mixed, modelopt_mxfp8, mxfp4, compressed-tensors, auto_gptq, "
                "auto_awq, moe_wna16, deepseek_v4_fp8")


def qwen3(qc=None):
    cfg = transformers.Qwen3Config(vocab_size=8192, hidden_size=1024, intermediate_size=2048, num_hidden_layers=2,
                                   num_attention_heads=8, num_key_value_heads=2, head_dim=128,
                                   tie_word_embeddings=False, architectures=["Qwen3ForCausalLM"])
    if qc is not None:
        cfg.quantization_config = qc
    return cfg


# ---- claims ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("cfg, want", [
    ({"quant_method": " FP8 "}, True),
    ({"quant_method": "fp8"}, True),
    ({"quant_method": "compressed-tensors"}, True),
    ({"quant_method": "modelopt"}, True),
    ({"quant_method": " PeLk "}, False), ({"quant_method": ""}, False), ({}, False), ({"quant_method": None}, False),
    (["fp8"], False), (None, False),
    ({"quant_method": "nonesuch"}, "pelk: this checkpoint's quantization (nonesuch) is not one vLLM serves: "
                                   "Invalid quantization method: nonesuch"),
    ({"quant_method": "gptq", "bits": 4}, True),  # vLLM gives it auto_gptq, a covered method
    ({"quant_method": "inc"}, f"pelk: a inc checkpoint: Pelk packs the 16-bit parts of {COVERED_TEXT} checkpoints, "
                              "and bf16 checkpoints; serve this one without --quantization pelk"),
])
def test_claims(cfg, want):
    if isinstance(want, str):
        with pytest.raises(ValueError) as e:
            vw.claims(cfg)
        assert str(e.value) == want
        return
    assert vw.claims(cfg) is want


def test_the_first_override_that_answers_wins_and_a_missing_name_is_skipped():
    asked = []

    def answering(name, answer):
        class Claiming(Inner):
            @classmethod
            def override_quantization_method(cls, hf_quant_cfg, user_quant, hf_config=None):
                asked.append((name, user_quant, hf_config))
                return answer
        vq.register_quantization_config(name)(Claiming)
    missing = [n for n in vw.OVERRIDES if n not in vq.QUANTIZATION_METHODS]
    assert "humming" in missing  # a name this vLLM lacks is skipped
    answering("moe_wna16", None)
    answering("modelopt_fp4", "modelopt")
    answering("mxfp8", "inc")
    hf = object()
    assert vw.inner_name({"quant_method": "xyz"}, hf) == "modelopt"
    assert asked == [("moe_wna16", None, hf), ("modelopt_fp4", None, hf)]
    # claimed under a name whose class is a covered one: served, though "xyz" is no method of vLLM's
    assert vw.claims({"quant_method": "xyz"}) is True
    assert vw.inner_name({"quant_method": "gptq"}) == "auto_gptq"


def test_covered_is_a_set_of_classes_made_anew():
    got = vw._covered()
    assert vq.get_quantization_config("fp8") in got and got is not vw._covered()
    assert vq.get_quantization_config("inc") not in got
    assert vw.inner_class({"quant_method": "fp8"}) is vq.get_quantization_config("fp8")


# ---- the configuration object -------------------------------------------------------------------

FP8 = {"quant_method": "fp8", "activation_scheme": "dynamic", "ignored_layers": ["lm_head"]}


def test_config_moves_the_inner_object_into_a_class_of_its_own():
    inner = vq.get_quantization_config("fp8")
    a, b = vw.config(FP8), vw.config(dict(FP8))
    cls = type(a)
    assert type(b) is cls and cls.__name__ == "PelkQuant" + inner.__name__ and cls.__module__ == "pelk_gpu.vllm_weights"
    assert cls.__mro__[1:3] == (vw.PelkQuantConfig, inner) and cls.pelk_inner is inner and type(cls) is type(inner)
    assert isinstance(a, inner) and a.get_name() == "fp8" and a.pelk_method == "fp8"
    assert type(a.pelk) is va.PelkConfig and a.pelk.quantized is True and a.pelk is not b.pelk
    want = {k: v for k, v in vars(inner.from_config(FP8)).items()}
    assert {k: v for k, v in vars(a).items() if not k.startswith("pelk")} == want
    with pytest.raises(ValueError, match="^pelk: a inc checkpoint: Pelk packs"):
        vw.config({"quant_method": "inc", "bits": 4, "group_size": 128})


PICKLED = r"""
import pickle, sys
sys.path.insert(0, sys.argv[1])
import fakevllm
fakevllm.install()
obj = pickle.loads(sys.stdin.buffer.read())
from pelk_gpu import vllm_weights as vw
print(type(obj).__name__, obj.pelk_inner.__name__, isinstance(obj, vw.PelkQuantConfig), obj.pelk_method,
      type(obj.pelk).__name__, obj.pelk.quantized, ",".join(sorted(vars(obj))))
"""


def test_the_object_pickles_into_a_fresh_process():
    obj = vw.config(FP8)
    data = pickle.dumps(obj)
    run = subprocess.run([sys.executable, "-c", PICKLED, str(ROOT / "tests" / "fakes" / "vllm")], input=data,
                         capture_output=True, cwd=ROOT, timeout=300)
    assert run.returncode == 0, run.stderr.decode()[-3000:]
    inner = type(obj).pelk_inner.__name__
    assert run.stdout.decode().split() == [f"PelkQuant{inner}", inner, "True", "fp8", "PelkConfig", "True",
                                           ",".join(sorted(vars(obj)))]
    back = pickle.loads(data)
    assert type(back) is type(obj) and back.pelk_method == "fp8"


class Inner(QuantizationConfig):
    """An inner configuration whose answers the tests set."""
    minimum = 75
    dtypes = [torch.float16, torch.bfloat16]
    methods = {}

    def get_name(self):
        return "inner"

    def get_supported_act_dtypes(self):
        return list(self.dtypes)

    @classmethod
    def get_min_capability(cls):
        return cls.minimum

    @staticmethod
    def get_config_filenames():
        return []

    @classmethod
    def from_config(cls, config):
        return cls()

    def get_quant_method(self, layer, prefix):
        return self.methods.get(prefix)


@pytest.mark.parametrize("minimum, want", [(75, 80), (80, 80), (89, 89)])
def test_min_capability(monkeypatch, minimum, want):
    monkeypatch.setattr(Inner, "minimum", minimum)
    assert vw._subclass(Inner).get_min_capability() == want


@pytest.mark.parametrize("dtypes, want", [([torch.float16, torch.bfloat16], [torch.bfloat16]), ([torch.float16], [])])
def test_act_dtypes(monkeypatch, dtypes, want):
    monkeypatch.setattr(Inner, "dtypes", dtypes)
    assert vw._restore(Inner, {}).get_supported_act_dtypes() == want


# ---- frames, the draft's method, ModelOpt mixed -------------------------------------------------

def in_module(module, source, **names):
    ns = {"__name__": module, **names}
    exec(source, ns)
    return ns


def test_frame_finds_the_nearest_caller_by_module_and_name():
    probe = in_module(vw._LOADER, "def get_quant_config(model_config, load_config):\n    return look()\n",
                      look=lambda: vw._frame(vw._LOADER, "get_quant_config"))
    assert probe["get_quant_config"]("mc", "lc")["model_config"] == "mc"
    assert vw._frame(vw._LOADER, "get_quant_config") == {}
    other = in_module("elsewhere", "def get_quant_config(model_config, load_config):\n    return look()\n",
                      look=lambda: vw._frame(vw._LOADER, "get_quant_config"))
    assert other["get_quant_config"]("mc", "lc") == {}


def test_a_self_drafting_model_takes_its_target_s_method(monkeypatch):
    import types
    target = vw._restore(Inner, {"pelk_method": "modelopt"})
    vc = types.SimpleNamespace(quant_config=target, model_config=types.SimpleNamespace(model="m", hf_config=None),
                               speculative_config=types.SimpleNamespace(draft_model_config=types.SimpleNamespace(
                                   model="m")))
    draft = in_module(vw._MODELS, "def get_draft_quant_config(vllm_config):\n    return pick()\n",
                      pick=lambda: vw._method({"quant_method": "fp8"}))
    monkeypatch.setattr(vw, "inner_name", lambda cfg, hf=None: "probed")
    assert draft["get_draft_quant_config"](vc) == "modelopt"
    vc.speculative_config.draft_model_config.model = "other"
    assert draft["get_draft_quant_config"](vc) == "probed"


def test_modelopt_mixed_without_its_layer_list_is_built_where_vllm_loads_it(monkeypatch):
    vq.register_quantization_config("modelopt_mixed")(Inner)
    with pytest.raises(ValueError) as e:
        vw._own("modelopt_mixed", {"quant_method": "modelopt_mixed"})
    assert str(e.value) == ("pelk: a ModelOpt mixed-precision checkpoint without quantized_layers in its config.json: "
                            "its hf_quant_config.json is read only where vLLM loads the model's quantization config")
    built = []
    from vllm.model_executor.model_loader import weight_utils
    monkeypatch.setattr(weight_utils, "get_quant_config", lambda mc, lc: built.append((mc.quantization, lc)) or "made")
    mc = ModelConfig(model="m", hf_config=qwen3())
    mc.quantization = "pelk"
    loader = in_module(vw._LOADER, "def get_quant_config(model_config, load_config):\n    return own()\n",
                       own=lambda: vw._own("modelopt_mixed", {"quant_method": "modelopt_mixed"}))
    assert loader["get_quant_config"](mc, "lc") == "made" and built == [("modelopt_mixed", "lc")]
    assert mc.quantization == "pelk"
    assert isinstance(vw._own("modelopt_mixed", {"quantized_layers": {}}), Inner)


# ---- the layers' methods ------------------------------------------------------------------------

class Quantised(LinearMethodBase):
    def create_weights(self, *a, **k):
        pass

    def apply(self, layer, x, bias=None):
        pass


class PelkStub:
    """The adapter configuration's answers by prefix."""

    def __init__(self, answers):
        self.answers = answers

    def get_quant_method(self, layer, prefix):
        return self.answers.get(prefix)


def test_quantised_layers_keep_their_method_and_16_bit_ones_are_the_adapter_s(monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    quantised, plain, packed, table = Quantised(), UnquantizedLinearMethod(), object(), UnquantizedEmbeddingMethod()
    monkeypatch.setattr(Inner, "methods", {"q": quantised, "p": plain, "n": None, "e": UnquantizedEmbeddingMethod(),
                                           "u": plain, "x": None})
    obj = vw._restore(Inner, {})
    obj.pelk = PelkStub({"q": packed, "p": packed, "n": packed, "e": table, "u": UnquantizedLinearMethod(),
                         "x": packed})
    lin = RowParallelLinear(64, 64)
    emb = VocabParallelEmbedding(64, 64)
    experts = torch.nn.Module()
    assert obj.get_quant_method(lin, "q") is quantised
    assert caplog.records == []
    assert obj.get_quant_method(lin, "p") is packed and obj.get_quant_method(lin, "n") is packed
    assert obj.get_quant_method(emb, "e") is table and obj.get_quant_method(lin, "u") is plain
    assert obj.get_quant_method(experts, "x") is None
    assert [r.getMessage() for r in caplog.records] == [
        "pelk: a inner checkpoint: its quantized layers as vLLM runs them, its 16-bit Linears, embedding and LM head "
        "packed where Pelk packs a bf16 model's"]


@pytest.mark.parametrize("layer, m, want", [
    (VocabParallelEmbedding, None, True), (VocabParallelEmbedding, UnquantizedEmbeddingMethod(), True),
    (VocabParallelEmbedding, UnquantizedLinearMethod(), True), (ParallelLMHead, Quantised(), False),
    (RowParallelLinear, None, True), (RowParallelLinear, UnquantizedLinearMethod(), True),
    (RowParallelLinear, UnquantizedEmbeddingMethod(), False), (RowParallelLinear, Quantised(), False),
    (torch.nn.Linear, None, False),
])
def test_sixteen_bit(layer, m, want):
    made = layer(64, 64)
    assert vw.sixteen_bit(made, m) is want


# ---- a pre-quantised checkpoint on the fake vLLM ----------------------------------------------------

@pytest.fixture
def served(monkeypatch, tmp_path):
    """vllm serve of an FP8 checkpoint with --quantization pelk, through the fake's configuration build."""
    S.stand_in(monkeypatch)
    vq.register_quantization_config("pelk")(va.PelkConfig)

    def serve(qc=FP8, **parts):
        return fakevllm.serve(tmp_path, hf_config=qwen3(dict(qc)), **parts)
    return serve


def test_an_fp8_checkpoint_end_to_end(served, caplog):
    caplog.set_level(logging.INFO)
    vc = served(additional_config={"pelk": {"layout": "mma", "packs": "kept"}})
    c = vc.quant_config
    assert isinstance(c, vw.PelkQuantConfig) and c.pelk_inner is vq.get_quantization_config("fp8")
    assert vc.model_config.quantization == "pelk" and c.pelk.hf_config is vc.model_config.hf_config
    assert vc.additional_config == {"pelk": {"layout": "mma", "packs": "kept", "kv": "off"}}
    got = fakevllm.ask(vc, {"model.layers.0.mlp.down_proj": (RowParallelLinear, (2048, 1024)),
                            "model.embed_tokens": (VocabParallelEmbedding, (8192, 1024)),
                            "lm_head": (ParallelLMHead, (8192, 1024))})
    assert type(got["model.layers.0.mlp.down_proj"]).__name__ != "PelkLinearMethod"
    assert not isinstance(got["model.layers.0.mlp.down_proj"], UnquantizedLinearMethod)
    assert type(got["model.embed_tokens"]) is va.PelkEmbeddingMethod
    note = [r.getMessage() for r in caplog.records if "checkpoint: its quantized layers" in r.getMessage()]
    assert note == ["pelk: a fp8 checkpoint: its quantized layers as vLLM runs them, its 16-bit Linears, embedding "
                    "and LM head packed where Pelk packs a bf16 model's"]


def test_an_fp8_checkpoint_s_ignored_linear_is_packed(served):
    vc = served({**FP8, "ignored_layers": ["model.layers.0.mlp.down_proj", "model.layers.0.mlp.small"]})
    got = fakevllm.ask(vc, {"model.layers.0.mlp.down_proj": (RowParallelLinear, (2048, 1024)),
                            "model.layers.0.mlp.small": (RowParallelLinear, (64, 64))})
    assert type(got["model.layers.0.mlp.down_proj"]) is va.PelkLinearMethod
    assert type(got["model.layers.0.mlp.small"]) is UnquantizedLinearMethod


@pytest.mark.parametrize("where", ["env", "additional"])
def test_kv_lossless_is_refused_for_a_quantised_checkpoint(served, monkeypatch, where):
    extra = {"pelk": {"kv": "lossless"}} if where == "additional" else {}
    if where == "env":
        monkeypatch.setenv("PELK_KV", "lossless")
    with pytest.raises(ValueError) as e:
        served(additional_config=extra)
    assert str(e.value) == ("pelk: kv lossless is not held for a quantized checkpoint (its KV cache stays vLLM's, with "
                            "the checkpoint's own scales): leave kv auto or off")


def test_the_update_of_another_model_does_no_option_work(served, monkeypatch):
    vc = served()
    obj = vc.quant_config
    monkeypatch.setenv("PELK_KV", "lossless")
    other = qwen3()
    obj.maybe_update_config("draft", hf_config=other)
    assert obj.pelk.hf_config is other and vc.additional_config == {"pelk": {"kv": "off"}}


def test_is_nvfp4_quantized_asks_under_the_inner_name(monkeypatch):
    monkeypatch.setattr(ModelConfig, "is_nvfp4_quantized", ModelConfig.is_nvfp4_quantized)
    seen = []

    def own(self):
        seen.append(self.quantization)
        if self.quantization == "boom":
            raise RuntimeError("boom")
        return self.quantization == "modelopt"
    monkeypatch.setattr(ModelConfig, "is_nvfp4_quantized", own)
    vw.register()
    wrapper = ModelConfig.is_nvfp4_quantized
    vw.register()
    assert ModelConfig.is_nvfp4_quantized is wrapper and wrapper.pelk is True
    mc = ModelConfig(model="m", hf_config=qwen3())
    mc.quantization = "pelk"
    mc.model_arch_config.quantization_config = {"quant_method": "modelopt"}
    assert mc.is_nvfp4_quantized() is True and seen == ["modelopt"] and mc.quantization == "pelk"
    monkeypatch.setattr(vw, "inner_name", lambda qc, hf=None: "boom")
    with pytest.raises(RuntimeError):
        mc.is_nvfp4_quantized()
    assert mc.quantization == "pelk"
    for quantization, qc in (("fp8", {"quant_method": "modelopt"}), ("pelk", None), ("pelk", {"quant_method": "PELK"}),
                             ("pelk", {})):
        seen.clear()
        mc.quantization, mc.model_arch_config.quantization_config = quantization, qc
        mc.is_nvfp4_quantized()
        assert seen == [quantization]
