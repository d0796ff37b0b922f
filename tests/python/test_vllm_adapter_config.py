"""The vLLM adapter's configuration on the fake vLLM: set-up and registration, the options and their
sources, the refusals of vLLM features, the per-run decision with its memory plan, which layers and
tables are packed, the pack record, and the method each layer gets."""

import fractions
import hashlib
import importlib.metadata
import importlib.util
import json
import logging
import math
import os
import pickle
import subprocess
import sys

import pytest
import torch
import transformers

from tests.conftest import ROOT
from tests.python import vllm_standins as S
from tests.python.vllm_standins import GIB, fakevllm, fresh, va  # noqa: F401 (fresh: autouse)

from vllm.config import (CompilationConfig, CompilationMode, CUDAGraphMode, LoRAConfig, OffloadConfig, ParallelConfig,
                         PrefetchOffloadConfig, SpeculativeConfig, UVAOffloadConfig)
from vllm.model_executor.layers import quantization as vq
from vllm.model_executor.layers.attention import Attention
from vllm.model_executor.layers.linear import (QKVParallelLinear, RowParallelLinear, UnquantizedLinearMethod)
from vllm.model_executor.layers.vocab_parallel_embedding import ParallelLMHead, VocabParallelEmbedding


@pytest.fixture
def calls(monkeypatch):
    return S.stand_in(monkeypatch)


def qwen3(**more):
    return transformers.Qwen3Config(**{**dict(vocab_size=8192, hidden_size=1024, intermediate_size=2048,
                                                num_hidden_layers=4, num_attention_heads=8, num_key_value_heads=2,
                                                head_dim=128, tie_word_embeddings=False,
                                                architectures=["Qwen3ForCausalLM"]), **more})


def served(tmp_path, calls, register=True, **parts):
    """A configuration vLLM built for --quantization pelk of a local bf16 checkpoint."""
    if register:
        vq.register_quantization_config("pelk")(va.PelkConfig)
    parts.setdefault("hf_config", qwen3())
    return fakevllm.serve(tmp_path, **parts)


def resolved(tmp_path, calls, **parts):
    vc = served(tmp_path, calls, **parts)
    fakevllm.ask(vc, {"model.layers.0.self_attn.o_proj": (RowParallelLinear, (1024, 1024))})
    return vc


# ---- set-up and registration -------------------------------------------------------------------

def test_constants_and_the_optional_parts():
    assert (va.NAME, va.KEY, va.SCHEDULER, va.SMALL_LINEAR, va.BITS) == (
        "pelk", "pelk", "pelk_gpu.vllm_queue.make", 1048576, {"mma": 10.8, "mma12": 12.04})
    assert [bool(va.KV_AUTO.search(n)) for n in ("NVIDIA L4", "NVIDIA GH200 480GB", "NVIDIA L40S")] == [True, True, False]
    assert [bool(va.H100.search(n)) for n in ("NVIDIA H100 80GB HBM3", "NVIDIA GH200 480GB")] == [True, False]
    # the FP8 module imports against this vLLM, behind the switch that stays off
    assert va.vllm_float8 is not None and va._NO_FP8 is None
    assert va.vllm_weights is not None and va._NO_QUANT is None
    assert va._NO_MOE is None and va.RoutedExperts is not None
    assert va._fp8_on() is False
    assert va.log.name == "vllm.pelk"
    assert va._CC12 == [False] and va._BF16 == [] and va._PACKS == {}
    # the fake stands where vLLM 0.30.0 is installed, metadata included
    import vllm
    assert vllm.__version__ == importlib.metadata.version("vllm") == "0.30.0"


def test_without_the_experts_internals_the_module_still_loads(monkeypatch):
    # a second copy of the module, loaded where vLLM's experts package does not import
    monkeypatch.setitem(sys.modules, "vllm.model_executor.layers.fused_moe", None)
    spec = importlib.util.spec_from_file_location("pelk_gpu._adapter_copy", va.__file__)
    copy = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(copy)
    assert copy.RoutedExperts is None
    assert copy.PelkMoEMethod.__bases__ == (object,)
    assert copy._NO_MOE.startswith("ModuleNotFoundError: ") or copy._NO_MOE.startswith("ImportError: ")
    assert ": " in copy._NO_MOE


@pytest.fixture(autouse=True)
def cache_by_name(monkeypatch):
    """The cache and admission modules are found by their names in sys.modules, where the tests put
    stand-ins, also once the package's own have been imported in this process."""
    import pelk_gpu
    monkeypatch.delattr(pelk_gpu, "vllm_cache", raising=False)
    monkeypatch.delattr(pelk_gpu, "vllm_gate", raising=False)


def _cache(register=True):
    return S.module("vllm_cache", register=lambda: register)


@pytest.mark.parametrize("case, warnings, gate", [
    ("plain", [], True),
    ("custom backend held", ["pelk: another plugin holds vLLM's CUSTOM attention backend: kv lossless is not available"],
     True),
    ("cache fails to import", ["pelk: the lossless KV cache did not load (ImportError: no cache here): kv lossless is "
                               "not available"], False),
    ("loader hook fails", ["pelk: the tables and Linears vLLM builds without a quantization config stay bf16 (its "
                           "loader did not take Pelk's step: AttributeError: no loader)"], True),
])
def test_register(monkeypatch, caplog, calls, case, warnings, gate):
    installed = []
    weights = []
    monkeypatch.setattr(va, "vllm_weights", S.module("vllm_weights", register=lambda: weights.append(1)))
    if case == "cache fails to import":
        monkeypatch.setitem(sys.modules, "pelk_gpu.vllm_cache", None)
        monkeypatch.setattr(va, "_NO_CACHE", None, raising=False)

        def no_cache(name, *a, **k):
            if name == "pelk_gpu.vllm_cache" or (name == "pelk_gpu" and a and "vllm_cache" in (a[2] or ())):
                raise ImportError("no cache here")
            return real_import(name, *a, **k)
        real_import = __builtins__["__import__"] if isinstance(__builtins__, dict) else __builtins__.__import__
        monkeypatch.setattr("builtins.__import__", no_cache)
    else:
        monkeypatch.setitem(sys.modules, "pelk_gpu.vllm_cache", _cache(case != "custom backend held"))
    monkeypatch.setitem(sys.modules, "pelk_gpu.vllm_gate",
                        S.module("vllm_gate", install_front=lambda: installed.append(1) or True))
    if case == "loader hook fails":
        monkeypatch.setattr(va, "_hook_load", lambda: (_ for _ in ()).throw(AttributeError("no loader")))
    with caplog.at_level(logging.INFO, logger="vllm.pelk"):
        assert va.register() is None
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING] == warnings
    assert calls.names()[0] == "_define" and weights == [1]
    assert vq.get_quantization_config("pelk") is va.PelkConfig
    assert bool(installed) == gate


def test_a_second_register_overwrites(monkeypatch, calls):
    monkeypatch.setitem(sys.modules, "pelk_gpu.vllm_cache", _cache())
    monkeypatch.setitem(sys.modules, "pelk_gpu.vllm_gate", S.module("vllm_gate", install_front=lambda: True))

    class Other(va.PelkConfig):
        pass
    vq.register_quantization_config("pelk")(Other)
    va.register()
    assert vq.get_quantization_config("pelk") is va.PelkConfig and vq.QUANTIZATION_METHODS.count("pelk") == 1
    with pytest.raises(ValueError):
        vq.get_quantization_config("nonesuch")


# ---- the configuration class -------------------------------------------------------------------

def test_the_configuration_class(caplog):
    assert va.PelkConfig().given == {}
    assert va.PelkConfig(exact=False, layout="MMA12", fraction=0).given == {"layout": "MMA12", "exact": False,
                                                                          "fraction": 0}
    c = va.PelkConfig("mma", None, True)
    assert c.given == {"layout": "mma", "verify": True}
    assert (c.get_name(), va.PelkConfig.get_min_capability(), c.get_min_capability()) == ("pelk", 80, 80)
    assert c.get_config_filenames() == [] and c.get_config_filenames() is not c.get_config_filenames()
    assert c.get_supported_act_dtypes() == [torch.bfloat16]
    assert c.get_supported_act_dtypes() is not c.get_supported_act_dtypes()
    assert (c.opts, c.manifest, c.plan, c.need, c.free, c.quantized, c.compiled) == (
        None, None, (False, False, None), 0, 0, False, False)
    with caplog.at_level(logging.INFO, logger="vllm.pelk"):
        c.note("one")
        c.note("one")
        c.note("two")
        pickle.loads(pickle.dumps(c)).note("one")
    assert [r.getMessage() for r in caplog.records] == ["pelk: one", "pelk: two", "pelk: one"]


PICKLED = """
import pickle, sys
sys.path[:0] = [{root!r}, {fake!r}]
import fakevllm; fakevllm.install()
c = pickle.loads(sys.stdin.buffer.read())
print(c.opts, c._vc, c.tables, c.noted, c.given)
"""


def test_a_resolved_configuration_pickled_into_a_fresh_process(tmp_path, calls, monkeypatch):
    vc = resolved(tmp_path, calls)
    c = vc.quant_config
    c.note("a line")
    c.tables.append(lambda: None)
    data = pickle.dumps(c)
    assert c._vc is vc and c.noted == {"a line"} and len(c.tables) == 1  # the instance keeps its own
    code = PICKLED.format(root=str(ROOT), fake=str(fakevllm.ROOT))
    out = subprocess.run([sys.executable, "-c", code], input=data, capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode().strip() == f"{c.opts} None [] set() {{}}"


# ---- options ------------------------------------------------------------------------------------

NONE = {"layout": None, "exact": None, "verify": None, "fraction": None, "kv": None}


def env(**given):
    return {**NONE, **given}


@pytest.mark.parametrize("extra, given, environ, want", [
    ({}, {}, env(), ("auto", False, False, 1.0, "auto", False)),
    ({"layout": "mma12"}, {"layout": "mma"}, env(layout="mma"), ("mma12",)),
    ({}, {"layout": "mma"}, env(layout="mma12"), ("mma",)),
    ({}, {}, env(layout="mma"), ("mma",)),
    ({"layout": None}, {}, env(layout="mma12"), ("auto",)),
    ({"exact": False}, {}, env(exact="1"), ("auto", False)),
    ({"kv": " Lossless "}, {}, env(), ("auto", False, False, 1.0, "lossless", False)),
    ({}, {}, env(layout=""), ("auto",)),
    ({}, {}, env(exact="", fraction="  "), ("auto", False, False, 1.0)),
    ({}, {"exact": 1}, env(), ("auto", True)),
    ({}, {"exact": 0}, env(), ("auto", False)),
    ({}, {"fraction": 0}, env(), ("auto", False, False, 0.0)),
    ({}, {"fraction": "0.25"}, env(), ("auto", False, False, 0.25)),
    ({"pelk": "0.31", "packs": "ab", "kv_tables": {"path": "x"}, "scheduler_cls": "s"}, {}, env(),
     ("auto", False, False, 1.0, "auto", False)),
    ({"cc12": "on"}, {}, env(), ("auto", False, False, 1.0, "auto", True)),
])
def test_options(extra, given, environ, want):
    assert va._options(extra, given, environ)[:len(want)] == want


@pytest.mark.parametrize("extra, given, text", [
    ({"layout": " MMA12"}, {}, "pelk: layout ' MMA12': one of auto, mma, mma12"),
    ({"kv": "bf16"}, {}, "pelk: kv 'bf16': one of auto, lossless, off"),
    ({}, {"exact": 2}, "pelk: exact 2: true or false (1, true, yes, on / 0, false, no, off)"),
    ({}, {"exact": 1.0}, "pelk: exact 1.0: true or false (1, true, yes, on / 0, false, no, off)"),
    ({}, {"fraction": 1.5}, "pelk: fraction 1.5: a number from 0 to 1 (the share of the decoder layers packed)"),
    ({}, {"fraction": "half"}, "pelk: fraction 'half': a number from 0 to 1 (the share of the decoder layers packed)"),
    ({}, {"fraction": True}, "pelk: fraction True: a number from 0 to 1 (the share of the decoder layers packed)"),
    ({"speed": 1, "colour": 2}, {}, "pelk: --additional-config's \"pelk\": 'speed', 'colour', not an option "
                                    "(layout, exact, verify, fraction, kv, cc12)"),
    ("mma", {}, "pelk: --additional-config's \"pelk\" is a str, not an object of options "
                "(layout, exact, verify, fraction, kv, cc12)"),
    (["mma"], {}, "pelk: --additional-config's \"pelk\" is a list, not an object of options "
                  "(layout, exact, verify, fraction, kv, cc12)"),
    # the first wrong value in the order layout, kv, exact, verify, fraction, cc12 is told
    ({"cc12": "x", "kv": "y"}, {}, "pelk: kv 'y': one of auto, lossless, off"),
])
def test_option_refusals(extra, given, text):
    with pytest.raises(ValueError) as e:
        va._options(extra, given, env())
    assert str(e.value) == text


@pytest.mark.parametrize("v, want", [(True, True), (False, False), ("YES", True), (" on ", True), ("0", False),
                                     ("", False), (1, True), (0, False), ("maybe", None), ("2", None), (None, None)])
def test_flag(v, want):
    if want is None:
        with pytest.raises(ValueError, match=r"^pelk: verify .*: true or false \(1, true, yes, on / 0, false, no, off\)$"):
            va._flag("verify", v)
    else:
        assert va._flag("verify", v) is want


@pytest.mark.parametrize("v, want", [(None, 1.0), ("", 1.0), ("   ", 1.0), (0, 0.0), ("0", 0.0), (0.0, 0.0),
                                     ("1", 1.0), (" 0.5 ", 0.5), (1.5, None), (-0.1, None), ("nan", None),
                                     ("inf", None), ("half", None), (True, None), (False, None), ([1], None)])
def test_fraction(v, want):
    if want is None:
        with pytest.raises(ValueError) as e:
            va._fraction(v)
        assert str(e.value) == f"pelk: fraction {v!r}: a number from 0 to 1 (the share of the decoder layers packed)"
    else:
        got = va._fraction(v)
        assert got == want and type(got) is float


def test_env(monkeypatch):
    assert va._env() == NONE
    monkeypatch.setenv("PELK_LAYOUT", " mma ")
    monkeypatch.setenv("PELK_KV", "off")
    assert va._env() == env(layout=" mma ", kv="off")


# ---- refusals -----------------------------------------------------------------------------------

DETERMINISTIC = {"deterministic": True, "benchmark_combo_kernel": False}
SAVE = {"format": "pelk-v4", "layout": "mma", "packs": {"model.layers.0.mlp.down_proj": {"tensors": [{}]}}}


def compiled(**icc):
    return CompilationConfig(inductor_compile_config=icc)


@pytest.mark.parametrize("case, parts, args, start", [
    ("batch invariant", {}, dict(exact=False, fraction=0.5, env="VLLM_BATCH_INVARIANT"),
     "pelk: VLLM_BATCH_INVARIANT asks"),
    ("ubatching", dict(parallel_config=ParallelConfig(enable_dbo=True)), {}, "pelk: dual-batch overlap"),
    ("lora", dict(lora_config=LoRAConfig()), {}, "pelk: LoRA on packed layers"),
    ("cpu offload", dict(offload_config=OffloadConfig(uva=UVAOffloadConfig(cpu_offload_gb=4))), {},
     "pelk: weight offloading"),
    ("prefetch offload", dict(offload_config=OffloadConfig(prefetch=PrefetchOffloadConfig(offload_group_size=2))), {},
     "pelk: weight offloading"),
    ("sleep", dict(model_enable_sleep_mode=True), {}, "pelk: sleep mode is not supported yet"),
    ("exact compiled", {}, dict(exact=True), "pelk: exact mode gives vLLM's bf16 logits"),
    ("save fraction", {}, dict(manifest=SAVE, fraction=0.999), "pelk: fraction 0.999 leaves some layers bf16"),
    ("save parallel", dict(parallel_config=ParallelConfig(pipeline_parallel_size=2)), dict(manifest=SAVE),
     "pelk: a pelk save loads on one GPU for now"),
    ("save experts", {}, dict(manifest={**SAVE, "packs": {"a": {"tensors": []}, "b": {"experts": 4}}}),
     "pelk: a save with a mixture of experts' packs (pelk-v2) is not supported in vLLM yet: load its bf16 checkpoint"),
])
def test_refusals(tmp_path, calls, monkeypatch, case, parts, args, start):
    vc = served(tmp_path, calls, quantization=None, **parts)
    args = dict(args)
    if args.pop("env", None):
        monkeypatch.setenv("VLLM_BATCH_INVARIANT", "1")
    with pytest.raises(ValueError) as e:
        va._refusals(vc, args.pop("exact", False), args.pop("manifest", None), **args)
    assert str(e.value).startswith(start)


@pytest.mark.parametrize("case, parts, args", [
    ("batch invariant at fraction 0", {}, dict(exact=False, fraction=0)),
    ("batch invariant exact", dict(model_enforce_eager=True), dict(exact=True, fraction=1)),
    ("exact eager", dict(model_enforce_eager=True), dict(exact=True)),
    ("exact without compilation or graphs",
     dict(compilation_config=CompilationConfig(mode=CompilationMode.NONE, cudagraph_mode=CUDAGraphMode.NONE)),
     dict(exact=True)),
    ("exact with no graph mode",
     dict(compilation_config=CompilationConfig(mode=CompilationMode.NONE, cudagraph_mode=None)), dict(exact=True)),
    ("exact deterministic", dict(compilation_config=compiled(**DETERMINISTIC)), dict(exact=True)),
    ("save at fraction 1", {}, dict(manifest=SAVE, fraction=1.0)),
    ("no save: fraction, parallel, experts",
     dict(parallel_config=ParallelConfig(tensor_parallel_size=2)), dict(fraction=0.5)),
])
def test_what_is_not_refused(tmp_path, calls, monkeypatch, case, parts, args):
    monkeypatch.setenv("VLLM_BATCH_INVARIANT", "1" if "batch" in case else "0")
    vc = served(tmp_path, calls, quantization=None, **parts)
    args = dict(args)
    assert va._refusals(vc, args.pop("exact", False), args.pop("manifest", None), **args) is None


@pytest.mark.parametrize("icc", [{"deterministic": True}, {"deterministic": True, "benchmark_combo_kernel": 0},
                                 {"benchmark_combo_kernel": False}])
def test_exact_compiled_needs_both_inductor_settings(tmp_path, calls, icc):
    vc = served(tmp_path, calls, quantization=None, compilation_config=compiled(**icc))
    with pytest.raises(ValueError, match="inductor's deterministic mode"):
        va._refusals(vc, True)


# ---- which layers are packed --------------------------------------------------------------------

@pytest.mark.parametrize("prefix, want", [("model.layers.3.mlp.experts.7.down_proj", 3), ("lm_head", None),
                                          ("model.embed_tokens", None), ("model.layers..5.x", 5),
                                          ("model.language_model.layers.12.self_attn.o_proj", 12),
                                          ("a.3a.-1.\u0663.7", 7)])
def test_layer_of(prefix, want):
    assert va._layer_of(prefix) == want


@pytest.mark.parametrize("f, layers", [
    (0, []), (0.1, [9, 19]), (0.25, [3, 7, 11, 15, 19, 23, 27]), (0.3, [3, 6, 9, 13, 16, 19, 23, 26]),
    (0.5, list(range(1, 28, 2))), (0.75, [i for i in range(28) if i % 4]), (0.9, [i for i in range(28) if i % 10]),
    (1, list(range(28))), (1 / 3, list(range(3, 28, 3))),
])
def test_packs_spreads_a_fraction_by_its_decimal_text(f, layers):
    assert [i for i in range(28) if va._packs(i, f)] == layers
    exact = fractions.Fraction(repr(float(f)))
    assert layers == [i for i in range(28) if math.floor((i + 1) * exact) > math.floor(i * exact)]


def test_packs_where_floats_would_go_wrong():
    assert (va._packs(89, 0.7), va._packs(90, 0.7)) == (True, False)
    assert (math.floor(90 * 0.7) > math.floor(89 * 0.7), math.floor(91 * 0.7) > math.floor(90 * 0.7)) == (False, True)
    # the float nearest a third reads 0.3333333333333333: layer 2 is not packed, layer 3 is
    assert (va._packs(2, 1 / 3), va._packs(3, 1 / 3)) == (False, True)


def test_packs_of_a_module():
    c = va.PelkConfig()
    c.opts = {"fraction": 1.0}
    assert c.packs("lm_head") and c.packs("model.layers.0.mlp.down_proj")
    c.opts = {"fraction": 0.5}
    assert not c.packs("lm_head") and not c.packs("model.layers.0.x") and c.packs("model.layers.1.x")


# ---- the table plan -----------------------------------------------------------------------------

@pytest.mark.parametrize("case, parts, tied, args, want", [
    ("draft", {}, False, dict(fraction=0.5, draft=True), (False, False, "a speculative draft keeps its own")),
    ("fraction", {}, False, dict(fraction=0.5), (False, False, "packed at fraction 1 only")),
    ("speculative", dict(speculative_config=SpeculativeConfig()), False, {},
     (False, False, "speculative decoding shares them with its draft")),
    ("float head untied", dict(model_dtype="float32"), False, {}, (True, False, "the LM head runs in torch.float32")),
    ("float head tied", dict(model_dtype="float32"), True, {}, (False, False, "the LM head runs in torch.float32")),
    ("exact tied", {}, True, dict(exact=True), (False, False, va._EXACT_TIED)),
    ("exact untied", {}, False, dict(exact=True), (True, False, va._EXACT)),
    ("packed", {}, False, {}, (True, True, None)),
])
def test_table_plan(tmp_path, calls, case, parts, tied, args, want):
    vc = served(tmp_path, calls, quantization=None, **parts)
    c = va.PelkConfig()
    c.untied_by_checkpoint = tied
    args = {"fraction": 1.0, "exact": False, "draft": False, **args}
    assert c.table_plan(vc, **args) == want


def test_table_why():
    c = va.PelkConfig()
    c.plan = (True, False, va._EXACT)
    embedding = VocabParallelEmbedding(8192, 1024)
    assert c.table_why(ParallelLMHead(8192, 1024), True) is va._EXACT
    assert c.table_why(embedding, False) is None

    class Own(VocabParallelEmbedding):
        pass
    cases = [(Own(8192, 1024), "Own is an embedding of its own kind, not a plain lookup"),
             (VocabParallelEmbedding(8192, 1000), "its hidden size 1000 is not a multiple of 64"),
             (VocabParallelEmbedding(4095, 1024), "its 4095 rows are too few to gain from packing"),
             (VocabParallelEmbedding(4096, 1024), None)]
    for layer, why in cases:
        assert c.table_why(layer, False) == why
    bare = VocabParallelEmbedding(8192, 1024)
    del bare.embedding_dim, bare.num_embeddings  # 64 wide and 1048576 rows when vLLM does not say
    assert c.table_why(bare, False) is None


def test_twin(calls, monkeypatch):
    c = va.PelkConfig()
    w = torch.zeros(8192, 1024, dtype=torch.bfloat16)
    first, second = VocabParallelEmbedding(8192, 1024), VocabParallelEmbedding(8192, 1024)
    first.pelk_words, first.pelk_out = [1, 2], 8192
    c.tables = [lambda: None, lambda: second, lambda: first]
    assert c.twin(second, w) is None  # not untied by the checkpoint: nothing is shared
    c.untied_by_checkpoint = True
    monkeypatch.setattr(va, "_same_rows", lambda layer, x: layer is first)
    assert c.twin(second, w) is first
    assert c.twin(second, torch.zeros(8192, 512)) is None


# ---- the pack record ----------------------------------------------------------------------------

DIGEST = """
import sys
sys.path[:0] = [{root!r}, {fake!r}]
import fakevllm; fakevllm.install()
from pelk_gpu import vllm_adapter as va
c = va.PelkConfig()
for name, layout, words, n in {packs!r}:
    c.packed(name, layout, words, [__import__("torch").zeros(k) for k in n])
print(va._digest())
"""


def test_the_pack_record_and_its_digest(tmp_path, calls):
    assert va._digest() == ""
    vc = resolved(tmp_path, calls)
    c = vc.quant_config
    assert vc.additional_config["pelk"]["packs"] == ""
    packs = [("model.layers.1.mlp.down_proj", "mma12", [3, 0, 0, 0], [64, 7]),
             ("model.layers.0.self_attn.o_proj", "mma", [1, 2, 3], [10, 20, 30]),
             ("ünïcode", "mma", [9], [1])]
    for name, layout, words, n in packs:
        c.packed(name, layout, tuple(words), [torch.zeros(k) for k in n])
    want = hashlib.sha256(json.dumps(sorted((n, [lay, w, k]) for n, lay, w, k in packs)).encode()).hexdigest()[:16]
    assert va._digest() == want == vc.additional_config["pelk"]["packs"]
    code = DIGEST.format(root=str(ROOT), fake=str(fakevllm.ROOT), packs=packs[::-1])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.stdout.strip() == want, out.stderr
    # a pack made again under its name replaces the first
    c.packed("ünïcode", "mma", [8], [torch.zeros(2)])
    assert va._PACKS["ünïcode"] == ["mma", [8], [2]] and len(va._PACKS) == 3


def test_a_pack_without_a_vllm_configuration_is_recorded_only(calls):
    c = va.PelkConfig()
    c.packed("x", "mma", [1], [torch.zeros(3)])
    assert va._PACKS == {"x": ["mma", [1], [3]]}
    from vllm.config import VllmConfig, set_current_vllm_config
    untouched = VllmConfig(additional_config={"other": 1})
    with set_current_vllm_config(untouched):
        c.packed("y", "mma", [1], [torch.zeros(3)])
    assert untouched.additional_config == {"other": 1} and len(va._PACKS) == 2


# ---- the per-run decision -----------------------------------------------------------------------

def test_vllm_s_order_override_then_from_config_then_maybe_update(tmp_path, calls, monkeypatch):
    order = []
    for name in ("override_quantization_method", "from_config"):
        real = getattr(va.PelkConfig, name).__func__
        monkeypatch.setattr(va.PelkConfig, name, classmethod(
            lambda cls, *a, _n=name, _f=real, **k: order.append(_n) or _f(cls, *a, **k)))
    real_update = va.PelkConfig.maybe_update_config
    monkeypatch.setattr(va.PelkConfig, "maybe_update_config",
                        lambda self, *a, **k: order.append("maybe_update_config") or real_update(self, *a, **k))
    cfg = qwen3()
    cfg.quantization_config = {"quant_method": "pelk", "layout": "mma"}
    vc = served(tmp_path, calls, hf_config=cfg, additional_config={"pelk": {"kv": "lossless"}})
    assert order == ["override_quantization_method", "from_config", "maybe_update_config"]
    assert vc.quant_config.given == {"layout": "mma"} and vc.quant_config.hf_config is cfg
    # the configuration being built was found: the KV cache was prepared with the resolved options
    assert [c for c in calls if c[0] == "_kv_prepare"] == [
        ("_kv_prepare", (vc, ("mma", False, False, 1.0, "lossless", False)), {})]


def test_no_current_configuration(calls):
    with pytest.raises(RuntimeError, match="^pelk: vLLM's config is not set where the model is made$"):
        va.PelkConfig().resolve()


def test_additional_config_must_be_a_dict(tmp_path, calls):
    vc = served(tmp_path, calls)
    vc.additional_config = ["x"]
    with pytest.raises(ValueError, match="^pelk: vLLM's additional_config is not a dict: Pelk keys vLLM's compile "
                                         "cache by it$"):
        fakevllm.ask(vc, {"model.layers.0.self_attn.o_proj": (RowParallelLinear, (1024, 1024))})


def summary(caplog):
    return [r.getMessage() for r in caplog.records if r.getMessage().startswith("pelk: ") and " layout" in
            r.getMessage()[:20]]


@pytest.mark.parametrize("case, extra, kv, tables, line", [
    ("fraction 1", {"layout": "mma12"}, ("off", None, None), None, "pelk: mma12 layout"),
    ("half of 40", {"layout": "mma12", "verify": True, "fraction": 0.5}, ("off", None, None), None,
     "pelk: mma12 layout, verified, 20 of 40 layers packed (fraction 0.5)"),
    ("exact verified lossless", {"layout": "mma", "exact": True, "verify": True, "kv": "lossless"},
     ("lossless", None, None), {"path": "/tables/kvtab-1"},
     "pelk: mma layout, exact, verified, the KV cache lossless (tables /tables/kvtab-1)"),
    ("a third", {"layout": "mma", "fraction": 1 / 3}, ("off", None, None), None,
     "pelk: mma layout, 13 of 40 layers packed (fraction 0.333333)"),
])
def test_the_summary(tmp_path, monkeypatch, caplog, case, extra, kv, tables, line):
    calls = S.stand_in(monkeypatch, kv=kv, tables=tables)
    parts = dict(model_enforce_eager=True, hf_config=qwen3(num_hidden_layers=40))
    with caplog.at_level(logging.INFO, logger="vllm.pelk"):
        resolved(tmp_path, calls, additional_config={"pelk": extra}, **parts)
    assert summary(caplog) == [line]


def test_the_rewritten_object(tmp_path, monkeypatch):
    calls = S.stand_in(monkeypatch, kv=("lossless", None, None), tables={"path": "/t/kvtab"})
    before = {"kv": "lossless", "cc12": True, "kv_tables": {"path": "/t/kvtab"},
              "scheduler_cls": "pelk_gpu.vllm_queue.make", "packs": "old"}
    vc = resolved(tmp_path, calls, additional_config={"pelk": before, "other": 1})
    entry = vc.additional_config["pelk"]
    assert list(entry) == ["layout", "exact", "verify", "fraction", "kv", "cc12", "pelk", "packs", "kv_tables",
                           "scheduler_cls"]
    assert entry == {"layout": "mma12", "exact": False, "verify": False, "fraction": 1.0, "kv": "lossless",
                     "cc12": True, "pelk": va.__version__, "packs": "", "kv_tables": {"path": "/t/kvtab"},
                     "scheduler_cls": "pelk_gpu.vllm_queue.make"}
    assert vc.additional_config["other"] == 1
    assert va._CC12 == [True] and va._BF16 == []
    c = vc.quant_config
    assert c.opts == {k: entry[k] for k in ("layout", "exact", "verify", "fraction", "kv", "cc12")} and c._vc is vc
    assert os.environ["VLLM_DISABLE_SHARED_EXPERTS_STREAM"] == "1" and c.compiled
    # the KV decision was asked with the model's own configuration, its tables set up from what was left
    assert [(n, a[1:]) for n, a, _ in calls if n in ("_kv_decide", "_kv_setup")] == [
        ("_kv_decide", ("lossless", c.hf_config, False, False)), ("_kv_setup", ({"path": "/t/kvtab"}, False, False))]


def test_exact_mode_fills_the_bf16_method(tmp_path, calls):
    vc = resolved(tmp_path, calls, additional_config={"pelk": {"exact": True}}, model_enforce_eager=True)
    assert len(va._BF16) == 1 and isinstance(va._BF16[0], UnquantizedLinearMethod)
    assert vc.quant_config.opts["exact"] and not vc.quant_config.compiled


def test_fraction_0_and_kv_off_leave_the_library_and_the_experts_stream(tmp_path, calls):
    vc = resolved(tmp_path, calls, additional_config={"pelk": {"fraction": 0, "kv": "off"}})
    assert "_gpu" not in calls.names() and "_kv_decide" not in calls.names()
    assert "VLLM_DISABLE_SHARED_EXPERTS_STREAM" not in os.environ
    assert vc.quant_config.opts["kv"] == "off"


def test_a_draft_keeps_kv_lossless_without_tables(tmp_path, monkeypatch):
    calls = S.stand_in(monkeypatch, kv=("lossless", None, None), tables={"path": "p"})
    vc = served(tmp_path, calls, additional_config={"pelk": {"kv": "lossless"}})
    draft = va.PelkConfig()
    draft.hf_config = qwen3()  # not the model's own configuration
    from vllm.config import set_current_vllm_config
    with set_current_vllm_config(vc):
        draft.resolve()
    assert draft.opts["kv"] == "lossless" and "kv_tables" not in vc.additional_config["pelk"]
    assert draft.plan == (False, False, va._DRAFT)
    auto = va.PelkConfig(kv="auto")
    auto.hf_config = qwen3()
    with set_current_vllm_config(vc):
        auto.resolve()
    assert auto.opts["kv"] == "lossless"  # the object's own "kv" wins over the given one
    vc.additional_config["pelk"] = {}
    auto.opts = None
    with set_current_vllm_config(vc):
        auto.resolve()
    assert auto.opts["kv"] == "off"


def test_the_gpu_library_failure_is_chained_to_its_cause(tmp_path, monkeypatch):
    cause = OSError("libpelk_gpu_cuda13.so: cannot open shared object file")
    calls = S.stand_in(monkeypatch, gpu_error=cause)
    vc = served(tmp_path, calls)
    with pytest.raises(RuntimeError) as e:
        fakevllm.ask(vc, {"model.layers.0.self_attn.o_proj": (RowParallelLinear, (1024, 1024))})
    assert str(e.value) == ("pelk: Pelk's GPU library did not load (OSError: libpelk_gpu_cuda13.so: cannot open shared "
                            "object file): a CUDA build of PyTorch and the pelk wheel's library (or PELK_GPU_LIB) are "
                            "needed")
    assert e.value.__cause__ is cause
    assert vc.quant_config.opts is None and "cc12" not in vc.additional_config.get("pelk", {})


def test_tensor_parallel_warning(tmp_path, calls, caplog):
    with caplog.at_level(logging.WARNING, logger="vllm.pelk"):
        resolved(tmp_path, calls, parallel_config=ParallelConfig(tensor_parallel_size=2))
    assert [r.getMessage() for r in caplog.records] == [
        "pelk: tensor parallel 2: each rank packs its own shard (not measured yet)"]


def test_tables_note(tmp_path, calls, caplog):
    with caplog.at_level(logging.INFO, logger="vllm.pelk"):
        resolved(tmp_path, calls, additional_config={"pelk": {"exact": True}}, model_enforce_eager=True)
    assert ("pelk: the embedding is packed; the LM head stays as vLLM runs it (" + va._EXACT + ")"
            in [r.getMessage() for r in caplog.records])


# ---- the memory plan ----------------------------------------------------------------------------

def plan_text(need, least, free, layout="mma12", fraction=None, smallest=None):
    text = f"pelk: the model's weights take about {need} GiB a GPU packed in the {layout} layout"
    if fraction:
        text += f" (fraction {fraction} of the layers, the rest bf16)"
    text += f", at least {least}, and the GPU has {free} GiB free"
    if smallest:
        text += f"; the mma layout (the smallest) takes about {smallest} GiB"
    return text + ": serve it over more GPUs (--tensor-parallel-size), or a smaller model"


def test_the_memory_plan_refusal_figures(tmp_path, monkeypatch):
    calls = S.stand_in(monkeypatch, free=22 * GIB)
    lin, other = 60 * GIB, 0
    monkeypatch.setattr(va, "_linear_bytes", lambda tc: (lin, other, False))
    vc = served(tmp_path, calls)
    with pytest.raises(ValueError) as e:
        fakevllm.ask(vc, {"model.layers.0.self_attn.o_proj": (RowParallelLinear, (1024, 1024))})
    need = lin * 12.04 / 16
    assert str(e.value) == plan_text(f"{need / GIB:.1f}", f"{lin * 2 / 3 * 12.04 / 16 / GIB:.1f}", "22.0",
                                     smallest=f"{lin * 10.8 / 16 / GIB:.1f}")
    assert vc.quant_config.opts is None and va._BF16 == []


@pytest.mark.parametrize("case, extra, parts, lin, other, free, outcome", [
    ("mma: no part on the mma layout", {"layout": "mma"}, {}, 40, 0, 10, plan_text("27.0", "18.0", "10.0", "mma")),
    ("fraction 0.5", {"layout": "mma", "fraction": 0.5}, {}, 40, 0, 10,
     plan_text("33.5", "29.0", "10.0", "mma", fraction="0.5")),
    ("fraction 0 is still refused when bf16 does not fit", {"layout": "mma", "fraction": 0}, {}, 40, 0, 10,
     plan_text("40.0", "40.0", "10.0", "mma", fraction="0")),
    ("two GPUs: every figure per GPU", {"layout": "mma"},
     dict(parallel_config=ParallelConfig(tensor_parallel_size=2)), 40, 0, 10, plan_text("13.5", "9.0", "10.0", "mma")
     .replace("at least 9.0", "at least 9.0")),
    ("fits", {"layout": "mma"}, {}, 40, 0, 20, 27),
    # the tables count as packed: 400 GiB of them at 10.8 bits
    ("nothing to pack is never refused", {"layout": "mma"}, {}, 0, 400, 1, 270),
])
def test_the_memory_plan(tmp_path, monkeypatch, case, extra, parts, lin, other, free, outcome):
    calls = S.stand_in(monkeypatch, free=free * GIB)
    monkeypatch.setattr(va, "_linear_bytes", lambda tc: (lin * GIB, other * GIB, False))
    vc = served(tmp_path, calls, additional_config={"pelk": extra}, **parts)
    build = {"model.layers.0.self_attn.o_proj": (RowParallelLinear, (1024, 1024))}
    if case.startswith("two GPUs"):
        # per GPU the lower estimate, 9.0 GiB, fits into 10: lower the free memory to see the figures
        monkeypatch.setattr(va._device, "mem_get_info", lambda d: (8 * GIB, 0))
        outcome = plan_text("13.5", "9.0", "8.0", "mma")
    if not isinstance(outcome, str):
        fakevllm.ask(vc, build)
        assert vc.quant_config.need == pytest.approx(outcome * GIB) and vc.quant_config.free == free * GIB
        return
    with pytest.raises(ValueError) as e:
        fakevllm.ask(vc, build)
    assert str(e.value) == outcome


def test_auto_layout(tmp_path, calls, monkeypatch):
    vc = resolved(tmp_path, calls)
    from pelk_gpu import preflight
    lin, other, _ = preflight.linear_bytes(vc.model_config.hf_config.to_dict())
    assert vc.quant_config.opts["layout"] == "mma12"
    (args, kwargs), = [(a, k) for n, a, k in calls if n == "best_layout"]
    # both tables are packed: their bytes go with the Linears'
    assert args == (lin + other, 0) and kwargs == {"gpus": 1, "device": 0, "moe": False}
    q = va.PelkConfig()
    q.quantized = True
    q.hf_config = vc.model_config.hf_config
    vc.additional_config["pelk"] = {}  # else the first decision's layout is the option
    from vllm.config import set_current_vllm_config
    with set_current_vllm_config(vc):
        q.resolve()
    assert q.opts["layout"] == "mma" and q.need == 0
    assert "VLLM_DISABLE_SHARED_EXPERTS_STREAM" in os.environ  # set by the first, not by the quantised one


def test_a_draft_counts_its_linears_only(tmp_path, calls, monkeypatch):
    monkeypatch.setattr(va, "_linear_bytes", lambda tc: (16 * GIB, 8 * GIB, False))
    vc = served(tmp_path, calls, additional_config={"pelk": {"layout": "mma"}})
    draft = va.PelkConfig()
    draft.hf_config = qwen3()
    from vllm.config import set_current_vllm_config
    with set_current_vllm_config(vc):
        draft.resolve()
    assert draft.need == 16 * GIB * 10.8 / 16


def test_out_of_memory():
    c = va.PelkConfig()
    c.opts, c.need, c.free = {"layout": "mma12"}, int(40.24 * GIB), 22 * GIB
    for i in range(3):
        va._PACKS[f"p{i}"] = ["mma", [], []]
    e = c.out_of_memory("model.layers.9.mlp.down_proj", torch.OutOfMemoryError("CUDA out of memory"))
    assert isinstance(e, torch.OutOfMemoryError)
    assert str(e) == ("pelk: model.layers.9.mlp.down_proj: out of GPU memory packing it, after 3 layers packed; the "
                      "model's weights take about 40.2 GiB a GPU packed in the mma12 layout, with 22.0 GiB free before "
                      "loading: serve it over more GPUs (--tensor-parallel-size), in the mma layout (the smallest), "
                      "or a smaller model (CUDA out of memory)")


@pytest.mark.parametrize("prefix, experts, gpu, want", [
    ("model.layers.0.self_attn.qkv_proj", True, "NVIDIA H100 80GB HBM3", True),
    ("model.layers.0.self_attn.qkv_proj", True, "NVIDIA A100-SXM4-80GB", True),
    ("model.layers.0.self_attn.qkv_proj", False, "NVIDIA H100 80GB HBM3", False),
    ("model.layers.0.self_attn.qkv_proj", True, "NVIDIA L4", False),
    ("model.layers.0.mlp.down_proj", True, "NVIDIA H100 80GB HBM3", False),
])
def test_dense_stays(tmp_path, monkeypatch, prefix, experts, gpu, want):
    calls = S.stand_in(monkeypatch, gpu=gpu)
    cfg = qwen3(num_experts=8) if experts else qwen3()
    vc = served(tmp_path, calls, quantization=None, hf_config=cfg)
    from vllm.config import set_current_vllm_config
    with set_current_vllm_config(vc):
        assert va.PelkConfig().dense_stays(prefix) is want
    assert va.PelkConfig().dense_stays(prefix) is False  # no vLLM configuration at hand


# ---- pre-quantised checkpoints ------------------------------------------------------------------

def test_from_config():
    c = va.PelkConfig.from_config({"quant_method": "pelk", "layout": "mma", "merge": True, "source": {"repo": "x"},
                                   "hashed": 3})
    assert type(c) is va.PelkConfig and c.given == {"layout": "mma"}

    class Sub(va.PelkConfig):
        pass
    assert type(Sub.from_config({"quant_method": " PELK "})) is Sub
    with pytest.raises(ValueError) as e:
        va.PelkConfig.from_config({"quant_method": "pelk", "speed": 1, "colour": 2})
    assert str(e.value) == ("pelk: the quantization_config's 'speed', 'colour': not an option "
                            "(layout, exact, verify, fraction, kv, cc12)")


@pytest.mark.parametrize("cfg, user, want", [
    ({"quant_method": "gptq"}, "awq", None),
    ("gptq", "pelk", None),
    ({"quant_method": "pelk"}, "pelk", None),
    ({"quant_method": " PELK "}, "pelk", None),
    ({}, "pelk", None),
])
def test_override_without_the_pre_quantised_module(cfg, user, want):
    assert va.PelkConfig.override_quantization_method(cfg, user) == want


def test_pre_quantised_checkpoints(monkeypatch):
    monkeypatch.setattr(va, "vllm_weights", None)
    monkeypatch.setattr(va, "_NO_QUANT", "ImportError: no module named vllm.x")
    with pytest.raises(ValueError) as e:
        va.PelkConfig.override_quantization_method({"quant_method": "fp8"}, "pelk")
    assert str(e.value) == ("pelk: quantized checkpoints are not available in this vLLM (its quantization internals "
                            "did not import: ImportError: no module named vllm.x)")
    asked = []
    made = object()
    monkeypatch.setattr(va, "vllm_weights", S.module(
        "vllm_weights", claims=lambda cfg, hf=None: asked.append((cfg, hf)) or cfg.get("quant_method") == "gptq",
        config=lambda cfg: made))
    hf = object()
    assert va.PelkConfig.override_quantization_method({"quant_method": "gptq"}, "pelk", hf_config=hf) == "pelk"
    assert va.PelkConfig.override_quantization_method({"quant_method": "awq"}, "pelk") is None
    assert va.PelkConfig.from_config({"quant_method": "gptq"}) is made
    assert asked == [({"quant_method": "gptq"}, hf), ({"quant_method": "awq"}, None), ({"quant_method": "gptq"}, None)]


def test_pelk_takes_over_through_vllm_s_model_configuration(tmp_path, calls, monkeypatch):
    monkeypatch.setattr(va, "vllm_weights", S.module(
        "vllm_weights", claims=lambda cfg, hf=None: True, config=lambda cfg: va.PelkConfig()))
    vq.register_quantization_config("pelk")(va.PelkConfig)
    cfg = qwen3()
    cfg.quantization_config = {"quant_method": "gptq", "bits": 4}
    from vllm.config import ModelConfig
    assert ModelConfig(model=str(tmp_path), quantization="pelk", hf_config=cfg).quantization == "pelk"
    monkeypatch.setattr(va, "vllm_weights", None)
    with pytest.raises(ValueError, match="quantized checkpoints are not available"):
        ModelConfig(model=str(tmp_path), quantization="pelk", hf_config=cfg)


# ---- the method of each layer -------------------------------------------------------------------

def methods(vc, layers):
    return {p: type(m).__name__ for p, m in fakevllm.ask(vc, layers).items()}


def test_linear_methods(tmp_path, calls):
    vc = served(tmp_path, calls)
    got = methods(vc, {"model.layers.0.self_attn.o_proj": (RowParallelLinear, (1023, 1024)),
                       "model.layers.0.mlp.down_proj": (RowParallelLinear, (1024, 1024)),
                       "model.layers.0.self_attn.qkv_proj": (QKVParallelLinear, (1024, 128, 8, 2))})
    assert got == {"model.layers.0.self_attn.o_proj": "UnquantizedLinearMethod",
                   "model.layers.0.mlp.down_proj": "PelkLinearMethod",
                   "model.layers.0.self_attn.qkv_proj": "PelkLinearMethod"}
    c = vc.quant_config
    assert c.get_quant_method(torch.nn.Linear(2, 2), "x") is None
    bare = RowParallelLinear.__new__(RowParallelLinear)  # no sizes: counted as SMALL_LINEAR x 1
    torch.nn.Module.__init__(bare)
    assert type(c.get_quant_method(bare, "model.layers.0.x")).__name__ == "PelkLinearMethod"


def test_a_save_s_small_linear_is_packed(tmp_path, calls):
    vc = served(tmp_path, calls)
    c = vc.quant_config
    c.manifest = {"format": "pelk-v4", "layout": "mma",
                  "packs": {"model.layers.0.self_attn.q_proj": {"tensors": [{}, {}, {}], "shape": [256, 64]}}}
    m = fakevllm.ask(vc, {"model.layers.0.self_attn.qkv_proj": (QKVParallelLinear, (64, 64, 1))})[
        "model.layers.0.self_attn.qkv_proj"]
    assert type(m) is va.PelkLinearMethod and m.saved is c.manifest["packs"]["model.layers.0.self_attn.q_proj"]
    assert m.uses_meta_device is False and va.PelkLinearMethod.uses_meta_device is True


def test_fraction_half(tmp_path, calls, caplog):
    vc = served(tmp_path, calls, additional_config={"pelk": {"fraction": 0.5}})
    with caplog.at_level(logging.INFO, logger="vllm.pelk"):
        got = methods(vc, {"model.layers.0.mlp.down_proj": (RowParallelLinear, (1024, 1024)),
                           "model.layers.1.mlp.down_proj": (RowParallelLinear, (1024, 1024)),
                           "model.embed_tokens": (VocabParallelEmbedding, (8192, 1024)),
                           "lm_head": (ParallelLMHead, (8192, 1024))})
    assert got == {"model.layers.0.mlp.down_proj": "UnquantizedLinearMethod",
                   "model.layers.1.mlp.down_proj": "PelkLinearMethod",
                   "model.embed_tokens": "NoneType", "lm_head": "NoneType"}
    messages = [r.getMessage() for r in caplog.records]
    assert "pelk: the embedding and the LM head stay as vLLM runs them (packed at fraction 1 only)" in messages
    assert not any("stays as vLLM runs it" in m for m in messages)  # the plan's reason is not noted again


def test_table_methods(tmp_path, calls, caplog):
    vc = served(tmp_path, calls)

    class Own(VocabParallelEmbedding):
        pass
    with caplog.at_level(logging.INFO, logger="vllm.pelk"):
        got = methods(vc, {"model.embed_tokens": (VocabParallelEmbedding, (8192, 1024)),
                           "lm_head": (ParallelLMHead, (8192, 1024)),
                           "model.small": (VocabParallelEmbedding, (4095, 1024)),
                           "model.small2": (VocabParallelEmbedding, (4095, 1024)),
                           "model.own": (Own, (8192, 1024))})
    assert got == {"model.embed_tokens": "PelkEmbeddingMethod", "lm_head": "PelkEmbeddingMethod",
                   "model.small": "NoneType", "model.small2": "NoneType", "model.own": "NoneType"}
    notes = [r.getMessage() for r in caplog.records if "stays as vLLM runs it" in r.getMessage()]
    assert notes == ["pelk: the embedding stays as vLLM runs it (its 4095 rows are too few to gain from packing)",
                     "pelk: the embedding stays as vLLM runs it (Own is an embedding of its own kind, not a plain "
                     "lookup)"]
    c = vc.quant_config
    assert len(c.tables) == 2  # weak references to the two packed tables (gone with them)


@pytest.mark.parametrize("rows, shape, want", [(8192, 8192, "PelkEmbeddingMethod"), (8100, 8128, "PelkEmbeddingMethod"),
                                               (8192, 4096, "PelkSavedEmbeddingMethod")])
def test_a_save_s_tables(tmp_path, calls, rows, shape, want):
    vc = served(tmp_path, calls)
    c = vc.quant_config
    c.manifest = {"format": "pelk-v4", "layout": "mma", "packs": {"model.embed_tokens": {"tensors": [{}],
                                                                                        "shape": [shape, 1024]}}}
    m = fakevllm.ask(vc, {"model.embed_tokens": (VocabParallelEmbedding, (rows, 1024))})["model.embed_tokens"]
    assert type(m).__name__ == want and m.saved is c.manifest["packs"]["model.embed_tokens"] and c.tables == []


def test_attention_layers(tmp_path, monkeypatch):
    calls = S.stand_in(monkeypatch, kv=("lossless", None, None), tables={"path": "p"})
    made = []
    monkeypatch.setitem(sys.modules, "pelk_gpu.vllm_cache", S.module(
        "vllm_cache", PelkKVCacheMethod=lambda config: made.append(config) or "kv method"))
    vc = served(tmp_path, calls)
    asked = fakevllm.ask(vc, {"model.layers.0.self_attn.attn": (Attention, ())})
    assert asked == {"model.layers.0.self_attn.attn": "kv method"}
    assert made == [vc.quant_config]
    off = served(tmp_path, calls, additional_config={"pelk": {"kv": "off"}})
    assert fakevllm.ask(off, {"model.layers.0.self_attn.attn": (Attention, ())}) == {
        "model.layers.0.self_attn.attn": None}


def experts_layer():
    from vllm.model_executor.layers.fused_moe import RoutedExperts
    from vllm.model_executor.layers.fused_moe.activation import MoEActivation
    from vllm.model_executor.layers.fused_moe.config import FusedMoEConfig
    cfg = FusedMoEConfig(num_experts=2, experts_per_token=1, hidden_dim=64, activation=MoEActivation.SILU,
                         intermediate_size_per_partition=64)
    layer = RoutedExperts("model.layers.0.mlp.experts", torch.bfloat16, cfg, None, None)
    layer.moe_config = object()
    return layer


@pytest.mark.parametrize("case, extra, stream, reason, want", [
    ("packed", {}, "1", None, "PelkMoEMethod"),
    ("layer left by the fraction", {"fraction": 0.5}, "0", None, "UnquantizedFusedMoEMethod"),
    ("unsupported", {}, "1", "its activation is gelu_tanh", "UnquantizedFusedMoEMethod"),
])
def test_experts_layers(tmp_path, calls, monkeypatch, caplog, case, extra, stream, reason, want):
    monkeypatch.setattr(va.PelkMoEMethod, "unsupported", staticmethod(lambda layer, exact=False: reason))
    monkeypatch.setattr(va.PelkMoEMethod, "__init__", lambda self, config, moe: None)
    vc = served(tmp_path, calls, additional_config={"pelk": extra})
    from vllm.config import set_current_vllm_config
    with set_current_vllm_config(vc), caplog.at_level(logging.WARNING, logger="vllm.pelk"):
        vc.quant_config.resolve()
        os.environ["VLLM_DISABLE_SHARED_EXPERTS_STREAM"] = stream
        m = vc.quant_config.get_quant_method(experts_layer(), "model.layers.0.mlp.experts")
    assert type(m).__name__ == want
    warned = [r.getMessage() for r in caplog.records]
    assert warned == ([f"pelk: model.layers.0.mlp.experts: experts kept bf16 ({reason})"] if reason else [])


def test_experts_beside_vllm_s_shared_experts_stream(tmp_path, calls, monkeypatch):
    monkeypatch.setattr(va.PelkMoEMethod, "unsupported", staticmethod(lambda layer, exact=False: "never asked"))
    vc = served(tmp_path, calls)
    from vllm.config import set_current_vllm_config
    with set_current_vllm_config(vc):
        vc.quant_config.resolve()
        os.environ["VLLM_DISABLE_SHARED_EXPERTS_STREAM"] = "0"  # vLLM read its environment before
        with pytest.raises(RuntimeError, match="^pelk: VLLM_DISABLE_SHARED_EXPERTS_STREAM is not on in this process"):
            vc.quant_config.get_quant_method(experts_layer(), "model.layers.0.mlp.experts")


def test_missing_experts_internals_are_told_once_by_the_first_linear(tmp_path, calls, monkeypatch, caplog):
    monkeypatch.setattr(va, "_NO_MOE", "ImportError: no experts")
    vc = served(tmp_path, calls)
    with caplog.at_level(logging.WARNING, logger="vllm.pelk"):
        fakevllm.ask(vc, {"model.layers.0.mlp.down_proj": (RowParallelLinear, (1024, 1024)),
                             "model.layers.1.mlp.down_proj": (RowParallelLinear, (1024, 1024))})
    assert [r.getMessage() for r in caplog.records] == [
        "pelk: vLLM's mixture of experts internals did not import (ImportError: no experts): a model's experts stay "
        "bf16"]


@pytest.mark.parametrize("prefix, packs, want", [
    ("model.layers.0.self_attn.qkv_proj", {"model.layers.0.self_attn.q_proj": 3}, "model.layers.0.self_attn.q_proj"),
    ("model.layers.0.mlp.gate_up_proj", {"model.layers.0.mlp.gate_proj": 2}, "model.layers.0.mlp.gate_proj"),
    ("model.layers.0.mlp.down_proj", {"model.layers.0.mlp.down_proj": 1}, "model.layers.0.mlp.down_proj"),
    ("model.layers.0.mlp.up_proj", {}, None),
    ("model.layers.0.self_attn.qkv_proj", {"model.layers.0.self_attn.q_proj": 1},
     "pelk: model.layers.0.self_attn.qkv_proj: the save's pack holds 1 tensors, vLLM's layer 3"),
    ("model.layers.0.self_attn.qkv_proj", {"model.layers.0.self_attn.qkv_proj": 3},
     "pelk: model.layers.0.self_attn.qkv_proj: the save's pack holds 3 tensors, vLLM's layer 1"),
])
def test_saved(prefix, packs, want):
    c = va.PelkConfig()
    assert c.saved(prefix) is None
    c.manifest = {"packs": {name: {"tensors": [{}] * n} for name, n in packs.items()}}
    if want and want.startswith("pelk: "):
        with pytest.raises(ValueError) as e:
            c.saved(prefix)
        assert str(e.value) == want
    else:
        assert c.saved(prefix) is (c.manifest["packs"][want] if want else None)


@pytest.mark.parametrize("capability, dtype, text", [
    ((7, 5), "bfloat16", "The quantization method pelk is not supported for the current GPU. Minimum capability: 80. "
                         "Current capability: 75."),
    ((8, 0), "float16", "torch.float16 is not supported for quantization method pelk. Supported dtypes: "
                        "[torch.bfloat16]"),
    ((12, 0), "bfloat16", None),
])
def test_vllm_checks_the_gpu_and_the_activations_against_the_configuration(tmp_path, calls, capability, dtype, text):
    from vllm.platforms import interface
    interface.Platform._capability = capability
    if text is None:
        assert isinstance(served(tmp_path, calls, model_dtype=dtype).quant_config, va.PelkConfig)
        return
    with pytest.raises(ValueError) as e:
        served(tmp_path, calls, model_dtype=dtype)
    assert str(e.value) == text


def test_the_fake_s_load_road_for_bf16_layers():
    """The road the layer methods will take, on vLLM's own bf16 method: online processing holds a
    merged layer's shard loads until all came, then processes it once; the rest at the end."""
    from vllm.model_executor.model_loader import base_loader
    from vllm.model_executor.model_loader.reload import layerwise
    torch.manual_seed(0)
    qkv = QKVParallelLinear(64, 16, 4, 2, bias=False, params_dtype=torch.bfloat16, return_bias=False)
    row = RowParallelLinear(64, 32, bias=False, params_dtype=torch.bfloat16, return_bias=False)
    model = torch.nn.ModuleDict({"qkv": qkv, "row": row})
    processed = []
    for layer in (qkv, row):
        layer.quant_method.process_weights_after_loading = lambda layer: processed.append(layer)
        layerwise.initialize_online_processing(layer)
    shards = {"q": torch.randn(64, 64), "k": torch.randn(32, 64), "v": torch.randn(32, 64)}
    for i, (shard, w) in enumerate(shards.items()):
        qkv.weight.weight_loader(qkv.weight, w.to(torch.bfloat16), shard)
        assert processed == ([qkv] if i == 2 else [])
    info = layerwise.get_layerwise_info(qkv)
    assert [(n, a.arguments["loaded_shard_id"]) for n, a in info.loaded_weights] == [("weight", "q"), ("weight", "k"),
                                                                             ("weight", "v")]
    assert info.load_numel == info.load_numel_total == 128 * 64
    base_loader.process_weights_after_loading(model, None, torch.device("cpu"))
    assert processed == [qkv, row]  # the row layer had no load: it is processed at the end, once
    x = torch.randn(3, 64).to(torch.bfloat16)
    want = torch.nn.functional.linear(x, torch.cat(list(shards.values())).to(torch.bfloat16))
    assert torch.equal(qkv(x), want)


@pytest.mark.parametrize("case, flashinfer, nvcc, sampler, warned, marked", [
    ("flashinfer not installed", False, False, None, False, False),
    ("sampler off", True, False, "0", False, False),
    ("nvcc on PATH", True, True, None, False, True),
    ("no nvcc", True, False, None, True, True),
])
def test_warn_no_nvcc(monkeypatch, caplog, tmp_path, case, flashinfer, nvcc, sampler, warned, marked):
    found = {"flashinfer": flashinfer, "flashinfer_jit_cache": False}
    monkeypatch.setattr(va.importlib.util, "find_spec", lambda name: object() if found.get(name) else None)
    monkeypatch.setattr(va.shutil, "which", lambda name: "/opt/cuda/bin/nvcc" if nvcc else None)
    monkeypatch.setenv("CUDA_HOME", str(tmp_path))  # no bin/nvcc there
    if sampler is not None:
        monkeypatch.setenv("VLLM_USE_FLASHINFER_SAMPLER", sampler)
    with caplog.at_level(logging.WARNING, logger="vllm.pelk"):
        va._warn_no_nvcc()
        va._warn_no_nvcc()
    messages = [r.getMessage() for r in caplog.records]
    assert len(messages) == (1 if warned else 0) and va._NVCC_WARNED == ([1] if marked else [])
    if warned:
        assert messages[0].startswith("pelk: no nvcc (not on PATH, nor in CUDA_HOME or /usr/local/cuda)")


def test_building_config_outside_vllm_s_construction():
    assert va._building_config() is None


def test_a_quantized_instance_leaves_the_shared_experts_stream(tmp_path, calls):
    vc = served(tmp_path, calls, quantization=None)
    q = va.PelkConfig()
    q.quantized, q.hf_config = True, vc.model_config.hf_config
    from vllm.config import set_current_vllm_config
    with set_current_vllm_config(vc):
        q.resolve()
    assert "VLLM_DISABLE_SHARED_EXPERTS_STREAM" not in os.environ and q.opts["layout"] == "mma"
