"""The FP8 checkpoints' configuration road under --quantization pelk: what loading the module does,
the checkpoint's scheme, the claim and the GPU gate, the ModelOpt side file, the derived
configuration class (its capability, pickling into a fresh process, the override that picks it),
the vLLM features refused and the options settled and written back. The adapter's switch stays
off: these tests enter `vllm_float8` directly, and the adapter's road only with the switch patched."""

import abc
import json
import logging
import pickle
import shutil
import subprocess
import sys
import time
import types

import pytest
import transformers

from tests.conftest import ROOT
from tests.python import vllm_standins as S
from tests.python.vllm_standins import fakevllm, fresh, va  # noqa: F401 (fresh: autouse)

from pelk_gpu import __version__, f8pack
from pelk_gpu import vllm_float8 as f8
from vllm.config import (CompilationConfig, CompilationMode, LoRAConfig, OffloadConfig, ParallelConfig, PassConfig,
                         VllmConfig)
from vllm.model_executor.layers import quantization as vq
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig
from vllm.platforms import interface

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402

FP8 = {"quant_method": "fp8", "activation_scheme": "dynamic"}
BLOCK = {"quant_method": "fp8", "activation_scheme": "dynamic", "weight_block_size": [128, 128]}


@pytest.fixture(autouse=True)
def registries():
    """The module's registries as at load, around each test."""
    tables = (f8._HF, f8._REG, f8._SCRATCH, f8._EXPERTS)
    for t in tables:
        t.clear()
    yield
    for t in tables:
        t.clear()


# ---- loading --------------------------------------------------------------------------------------

LOAD = r'''
import json, sys, logging
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests/fakes/vllm"]
import fakevllm; fakevllm.install()
import torch
from vllm.model_executor.layers import linear
cut = sys.argv[2]
made = []
if cut == "none":
    own = linear.register_weight_loader_v2_supported_method
    def register(cls):
        made.append(own(type("Registered", (cls,), {})))
        return made[-1]
    linear.register_weight_loader_v2_supported_method = register
elif cut == "CompilationMode":
    import vllm.config
    del vllm.config.CompilationMode
else:
    delattr(linear, cut)
out = {}
try:
    from pelk_gpu import vllm_float8 as f8
except ImportError as e:
    out["error"] = type(e).__name__
    from pelk_gpu import vllm_adapter as va
    out["no_fp8"] = va._NO_FP8
    va._fp8_on = lambda: True
    try:
        va._fp8({"quant_method": "fp8"})
    except ValueError as v:
        out["fp8"] = str(v)
    out["other"] = va._fp8({"quant_method": "awq"})
else:
    out["empty"] = [len(getattr(f8, n)) for n in ("_HF", "_SUBS", "_REG", "_SCRATCH", "_EXPERTS", "_MOE_SUBS", "_OPS")]
    out["op"] = hasattr(torch.ops.pelk, "f8_linear")
    out["decorated"] = f8.PelkFp8LinearMethod is made[0] and issubclass(made[0], linear.LinearMethodBase)
    out["listed"] = linear.WEIGHT_LOADER_V2_SUPPORTED[-1]
    out["defaults"] = [f8.PelkFp8Config.pelk_inner, f8.PelkFp8Config.pelk_scheme, f8.PelkFp8Config.pelk_codec,
                       f8.PelkFp8Config.pelk_native_quant, f8.PelkFp8Config.pelk_exact]
print(json.dumps(out))
'''


def load(cut):
    run = subprocess.run([sys.executable, "-c", LOAD, str(ROOT), cut], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


def test_loading_registers_nothing_and_binds_vllm_s_decorated_class():
    got = load("none")
    assert got == {"empty": [0] * 7, "op": False, "decorated": True, "listed": "Registered",
                   "defaults": [None, None, None, False, False]}


def test_a_vllm_without_the_weight_loader_registration_leaves_fp8_checkpoints_unavailable():
    got = load("register_weight_loader_v2_supported_method")
    reason = got["no_fp8"]
    assert got["error"] == "ImportError" and reason.startswith(
        "ImportError: cannot import name 'register_weight_loader_v2_supported_method'")
    assert got["fp8"] == f"pelk: FP8 checkpoints are not available in this vLLM (its FP8 internals did not import: " \
                         f"{reason})"
    assert got["other"] is False


def test_a_vllm_without_compilation_mode_fails_the_load():
    # the adapter itself needs CompilationMode, so here the module alone is loaded
    run = subprocess.run([sys.executable, "-c", LOAD.replace("from pelk_gpu import vllm_adapter as va",
                                                             "raise SystemExit(print(json.dumps(out)))"),
                          str(ROOT), "CompilationMode"], capture_output=True, text=True, timeout=300)
    assert json.loads(run.stdout.strip().splitlines()[-1]) == {"error": "ImportError"}


def test_with_the_switch_off_an_fp8_checkpoint_never_enters_the_module(monkeypatch):
    entered = []
    for name in ("claims", "config", "modelopt_file", "register"):
        monkeypatch.setattr(f8, name, lambda *a, _n=name, **k: entered.append(_n))
    assert va._fp8_on() is False
    assert va._fp8(FP8) is False and va.PelkConfig.override_quantization_method(FP8, "pelk") is not None
    va.PelkConfig.from_config(FP8)
    assert entered == []


# ---- schemes --------------------------------------------------------------------------------------

def ct(*groups):
    return {"quant_method": "compressed-tensors", "config_groups": {f"group_{i}": g for i, g in enumerate(groups)}}


W8A8 = {"weights": {"type": "float", "num_bits": 8, "strategy": "tensor"},
        "input_activations": {"type": "float", "num_bits": 8}}
MX = {"weights": {"type": "float", "num_bits": 8, "strategy": "group", "group_size": 32}}
COVERS = ": Pelk packs FP8 checkpoints of quant_method fp8, mxfp8, modelopt (FP8) and compressed-tensors (W8A8 " \
         "FP8), and bf16 checkpoints"
MODELOPT = ": Pelk packs ModelOpt FP8 (FP8, FP8_PER_CHANNEL_PER_TOKEN, FP8_PB_WO) and MXFP8, and bf16 checkpoints"


def modelopt(algo, inside=True):
    return {"quant_method": "modelopt", "quantization": {"quant_algo": algo}} if inside else \
        {"quant_method": "modelopt", "quant_algo": algo}


@pytest.mark.parametrize("cfg, want, native", [
    (["fp8"], None, False), ({}, None, False), ({"quant_method": None}, None, False),
    ({"quant_method": " PeLk "}, None, False), ({"quant_method": "awq"}, None, False),
    ({"quant_method": " FP8 "}, "fp8-tensor", True),
    ({"quant_method": "fp8", "weight_block_size": [128, 128]}, "fp8-block", False),
    ({"quant_method": "fp8", "weight_block_size": []}, "fp8-tensor", True),
    ({"quant_method": "MXFP8"}, "mxfp8", False),
    (modelopt("fp8"), "modelopt-fp8", True),
    (modelopt("FP8_PER_CHANNEL_PER_TOKEN", inside=False), "modelopt-fp8", True),
    (modelopt("FP8_PB_WO"), "modelopt-fp8", False),
    (modelopt("W4A8_MXFP4_MXFP8"), "modelopt-mxfp8", False),
    ({"quant_method": "modelopt_mxfp8", "quantization": "not a dict", "quant_algo": "MXFP8"}, "modelopt-mxfp8", False),
    (modelopt("NVFP4"), "pelk: a ModelOpt NVFP4 checkpoint" + MODELOPT, None),
    ({"quant_method": "modelopt", "quantization": {}}, "pelk: a ModelOpt unknown checkpoint" + MODELOPT, None),
    (ct(MX), "ct-mxfp8", False),
    (ct(W8A8), "ct-fp8", True),
    (ct(dict(W8A8, weights={"type": "float", "num_bits": 8.0, "strategy": "block"})), "ct-fp8", False),
    (ct(dict(W8A8, weights={"type": "float", "num_bits": 8, "strategy": "block"}), W8A8), "ct-fp8", True),
    (ct(W8A8, MX), "pelk: a compressed-tensors checkpoint mixing FP8 and MXFP8 groups is not covered", None),
    (ct({"weights": {"type": "float", "num_bits": 8}}),
     "pelk: compressed-tensors config group 'group_0' quantizes the weights to FP8 but not the activations (W8A16: "
     "vLLM runs it with Marlin, weight only): not covered", None),
    (ct({"weights": {"type": "int", "num_bits": 4}}),
     "pelk: compressed-tensors config group 'group_0' holds 4-bit int weights: Pelk packs the 8-bit float ones "
     "(W8A8 FP8, MXFP8), where all of them are", None),
    (ct(None), "pelk: compressed-tensors config group 'group_0' holds None-bit None weights: Pelk packs the 8-bit "
               "float ones (W8A8 FP8, MXFP8), where all of them are", None),
    (ct({"weights": {"type": "float", "num_bits": "8"}}), "pelk: compressed-tensors config group 'group_0' holds "
     "8-bit float weights: Pelk packs the 8-bit float ones (W8A8 FP8, MXFP8), where all of them are", None),
    (ct(), "pelk: a compressed-tensors checkpoint with no config_groups: Pelk packs compressed-tensors checkpoints "
           "whose weights are all 8-bit float", None),
    ({"quant_method": "fbgemm_fp8"}, "pelk: FBGEMM FP8 is not covered (its method is not vLLM's FP8 one)" + COVERS,
     None),
    ({"quant_method": "ptpc_fp8"}, "pelk: PTPC FP8 (ROCm) is not covered" + COVERS, None),
])
def test_scheme_and_native_quant(cfg, want, native):
    if native is None:
        for f in (f8.scheme, f8.native_quant):
            with pytest.raises(ValueError) as e:
                f(cfg)
            assert str(e.value) == want
        return
    assert (f8.scheme(cfg), f8.native_quant(cfg=cfg)) == (want, native)


def vllm_config(eager=False, mode=CompilationMode.VLLM_COMPILE, ops=None, fuse=(None, None)):
    return types.SimpleNamespace(model_config=types.SimpleNamespace(enforce_eager=eager),
                                 compilation_config=CompilationConfig(mode=mode, custom_ops=ops,
                                                                      pass_config=PassConfig(*fuse)))


@pytest.mark.parametrize("vc, refused", [
    (vllm_config(eager=True), False),
    (vllm_config(mode=CompilationMode.NONE), False),
    (vllm_config(ops=["+quant_fp8"], fuse=(False, False)), False),
    (vllm_config(ops=["+quant_fp8"]), True),
    (vllm_config(ops=["+quant_fp8"], fuse=(False, None)), True),
    (vllm_config(ops=["+quant_fp8"], fuse=(0, 0)), True),
    (vllm_config(ops=["none"], fuse=(False, False)), True),
    (vllm_config(), True),
])
def test_compiled_exact(vc, refused):
    if not refused:
        assert f8.compiled_exact(vc=vc) is None
        return
    with pytest.raises(ValueError) as e:
        f8.compiled_exact(vc)
    assert str(e.value) == f8._EXACT_COMPILED and str(e.value).startswith(
        "pelk: exact on an FP8 checkpoint whose Linears quantize") and str(e.value).endswith("or leave exact off")


# ---- the claim and the GPU gate ------------------------------------------------------------------

GATE = ("pelk: an FP8 checkpoint is served on Ada (sm_89), Hopper (sm_90) and RTX 50 series (sm_120) GPUs, the ones "
        "vLLM's FP8 kernels run on in hardware; this GPU is sm_{} (on Ampere vLLM serves FP8 weight-only, which Pelk "
        "does not cover yet, and B200/B300 are not measured)")


@pytest.mark.parametrize("cap, served", [((8, 0), "80"), ((8, 9), True), ((9, 0), True), ((10, 0), "100"),
                                         ((12, 0), True), ((12, 1), "121"), (None, True)])
def test_claims_and_the_gpu_gate(cap, served):
    interface.Platform._capability = cap
    hf = object()
    assert f8.claims({"quant_method": "awq"}, hf) is False and f8._HF == {}  # no FP8 checkpoint: no gate
    if served is True:
        assert f8.check_gpu() is None and f8.claims(FP8, hf) is True
        assert f8._HF == {f8._key(FP8): hf}
        return
    for call in (f8.check_gpu, lambda: f8.claims(FP8, hf), lambda: f8.config(FP8)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == GATE.format(served)
    assert f8._HF == {}


def test_claims_remembers_the_model_configuration_by_the_config_s_content():
    first, second = object(), object()
    assert f8.claims(dict(FP8), None) is True and f8._HF == {}
    f8.claims({"quant_method": "fp8", "activation_scheme": "dynamic", "extra": {"b": 1, "a": "é"}}, first)
    f8.claims({"extra": {"a": "é", "b": 1}, "activation_scheme": "dynamic", "quant_method": "fp8"}, second)
    assert list(f8._HF.values()) == [second]
    assert f8._key({"x": object}) == json.dumps({"x": str(object)})


@pytest.fixture
def hub(tmp_path, monkeypatch):
    root = repos.write_hub(tmp_path / "hub")
    repos.write_model(root / "org" / "plain")
    repos.write_model(root / "org" / "modelopt")
    (root / "org" / "modelopt" / "hf_quant_config.json").write_text("{}")
    with fake_hub.FakeHub(root) as server:
        fake_hub.reach_from_tests(server, monkeypatch, tmp_path / "cache")
        forget_hub()
        yield server
    forget_hub()


def forget_hub():
    for name in list(sys.modules):
        if name.startswith("huggingface_hub"):
            del sys.modules[name]


def test_modelopt_file_locally_and_on_the_hub(hub, tmp_path, monkeypatch):
    here = repos.write_model(tmp_path / "org" / "modelopt")  # a folder of the same name as a Hub repo that has it
    monkeypatch.chdir(tmp_path)
    assert f8.modelopt_file("org/modelopt") is False
    (here / "hf_quant_config.json").write_text("not even JSON: never read")
    assert f8.modelopt_file(str(here)) is True
    shutil.rmtree(tmp_path / "org")
    assert [f8.modelopt_file("org/modelopt"), f8.modelopt_file("org/plain"), f8.modelopt_file("org/nonesuch"),
            f8.modelopt_file("org/modelopt", revision="nonesuch")] == [True, False, False, False]
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    forget_hub()
    assert f8.modelopt_file("org/plain") is False and f8.modelopt_file("org/modelopt") is True  # from the cache
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")  # nothing listens there
    monkeypatch.setattr(time, "sleep", lambda s: None)  # the client's retries, without their waits
    monkeypatch.delenv("HF_HUB_OFFLINE")
    forget_hub()
    assert f8.modelopt_file("org/other") is False
    monkeypatch.setitem(sys.modules, "huggingface_hub", None)  # no client library
    assert f8.modelopt_file("org/modelopt") is False


# ---- the configuration class --------------------------------------------------------------------

class Inner(QuantizationConfig):
    """An inner configuration class that records what it was asked."""

    made = 0
    capability = 75

    def __init__(self, cfg=None):
        super().__init__()
        Inner.made += 1
        self.cfg = cfg

    def get_name(self):
        return "inner"

    def get_supported_act_dtypes(self):
        return []

    @classmethod
    def get_min_capability(cls):
        return cls.capability

    @staticmethod
    def get_config_filenames():
        return []

    @classmethod
    def from_config(cls, config):
        return cls(config)

    def get_quant_method(self, layer, prefix):
        return None


@pytest.mark.parametrize("inner, want", [(75, 89), (89, 89), (90, 90), (100, 100)])
def test_the_minimum_capability_is_ada_s(inner, want, monkeypatch):
    monkeypatch.setattr(Inner, "capability", inner)
    assert f8._subclass(Inner).get_min_capability() == want


def test_the_derived_class_is_made_once_with_the_inner_class_s_metaclass():
    sub = f8._subclass(Inner)
    assert f8._subclass(Inner) is sub and sub.__mro__[1:3] == (f8.PelkFp8Config, Inner)
    assert (sub.__name__, type(sub), sub.pelk_inner, sub.__module__) == ("PelkInner", type(Inner), Inner,
                                                                         "pelk_gpu.vllm_float8")
    assert set(vars(sub)) >= {"pelk_inner", "__module__"} and "get_quant_method" not in vars(sub)
    twin = type("Inner", (Inner,), {})
    assert f8._subclass(twin) is not sub and f8._subclass(twin).__name__ == "PelkInner"


def test_config_refuses_what_is_no_fp8_checkpoint():
    for cfg, shown in (({"quant_method": "awq"}, "'awq'"), ({}, "None")):
        with pytest.raises(ValueError) as e:
            f8.config(cfg)
        assert str(e.value) == f"pelk: the quantization_config's quant_method {shown} is not an FP8 one"


def test_the_first_claiming_override_gives_the_inner_class(monkeypatch):
    asked = []

    def answering(name, answer):
        class Claiming(Inner):
            @classmethod
            def override_quantization_method(cls, hf_quant_cfg, user_quant, hf_config=None):
                asked.append((name, user_quant, hf_config))
                return answer
        vq.register_quantization_config(name)(Claiming)
    missing = [n for n in f8.OVERRIDES if n not in vq.QUANTIZATION_METHODS]
    assert missing == ["modelopt_fp4", "modelopt_mixed", "deepseek_v4_fp8"]  # skipped without error
    answering("mxfp8", "compressed-tensors")
    answering("modelopt_mxfp8", "fp8")
    hf = object()
    assert f8.inner_class({"quant_method": "nonesuch"}, hf) is vq.get_quantization_config("fp8")
    assert asked == [("modelopt_mxfp8", None, hf)]  # the later mxfp8 is not asked


@pytest.mark.parametrize("cfg, inner", [
    (FP8, "Fp8Config"), (BLOCK, "Fp8Config"), (modelopt("FP8"), "ModelOptFp8Config"),
    (modelopt("MXFP8"), "ModelOptMxFp8Config"), ({"quant_method": "mxfp8"}, "ModelOptMxFp8Config"),
    (ct(W8A8), "CompressedTensorsConfig"),
])
def test_vllm_s_own_configuration_in_the_derived_class(cfg, inner):
    c = f8.config(cfg)
    want = vq.get_quantization_config({"Fp8Config": "fp8", "ModelOptFp8Config": "modelopt",
                                       "ModelOptMxFp8Config": "mxfp8",
                                       "CompressedTensorsConfig": "compressed-tensors"}[inner])
    assert type(c).__name__ == "Pelk" + inner and isinstance(c, want) and type(c).pelk_inner is want
    own = vars(want.from_config(cfg))
    assert {k: v for k, v in vars(c).items() if not k.startswith("pelk_")} == own
    assert (c.pelk_scheme, c.pelk_native_quant) == (f8.scheme(cfg), f8.native_quant(cfg))


def test_config_takes_the_model_configuration_the_claim_remembered(monkeypatch):
    seen = []
    monkeypatch.setattr(f8, "inner_class", lambda cfg, hf_config=None: seen.append(hf_config) or Inner)
    hf = object()
    f8.claims(FP8, hf)
    f8.config(dict(FP8))
    f8.config(BLOCK)  # not claimed with a model configuration, and no VllmConfig being built
    assert seen == [hf, None]


PICKLED = r'''
import pickle, sys
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests/fakes/vllm"]
import fakevllm; fakevllm.install()
from vllm.model_executor.layers.quantization import fp8
fp8.Fp8Config.__init__ = lambda *a, **k: sys.exit("an initialiser ran")
from pelk_gpu import vllm_float8 as f8
c = pickle.loads(sys.stdin.buffer.read())
print(type(c).__name__, type(c) is f8._subclass(fp8.Fp8Config), sorted(vars(c).items()) == sorted(pickle.loads(
    bytes.fromhex(sys.argv[2])).items()), c.pelk_codec, c.pelk_exact)
'''


def test_an_instance_pickled_into_a_fresh_interpreter():
    c = f8.config(BLOCK)
    c.pelk_codec = "identity"
    blob = pickle.dumps(c)
    state = pickle.dumps(dict(vars(c))).hex()
    run = subprocess.run([sys.executable, "-c", PICKLED, str(ROOT), state], input=blob, capture_output=True,
                         timeout=300)
    assert run.returncode == 0, run.stderr.decode()[-3000:]
    assert run.stdout.decode().split() == ["PelkFp8Config", "True", "True", "identity", "False"]


# ---- refusals of vLLM features ------------------------------------------------------------------

REFUSALS = [
    "pelk: vLLM's additional_config is not a dict: Pelk keys vLLM's compile cache by it",
    "pelk: dual-batch overlap (--enable-dbo, ubatching) runs two batches' products at once on two streams, and "
    "Pelk's FP8 Linears share one scratch: run without it",
    "pelk: LoRA on packed layers is not supported yet: serve without --enable-lora, or without --quantization pelk",
    "pelk: weight offloading (--cpu-offload-gb, prefetch offload) moves parameters, not Pelk's packs: not supported",
    "pelk: sleep mode is not supported yet",
]


class Extra(dict):
    pass


def run_config(extra=None, dbo=False, lora=None, offload=None, sleep=None):
    mc = types.SimpleNamespace() if sleep is None else types.SimpleNamespace(enable_sleep_mode=sleep)
    return types.SimpleNamespace(parallel_config=ParallelConfig(enable_dbo=dbo), model_config=mc,
                                 additional_config={} if extra is None else extra, lora_config=lora,
                                 offload_config=offload)


def offload(gb=0, group=0):
    o = OffloadConfig()
    o.uva.cpu_offload_gb, o.prefetch.offload_group_size = gb, group
    return o


@pytest.mark.parametrize("vc, refused", [
    (run_config(), None),
    (run_config(extra=Extra(), offload=offload(), sleep=False), None),
    (run_config(offload=offload(gb=-1, group=-2)), None),
    (run_config(extra=object()), 0), (run_config(extra=[("pelk", {})], dbo=True, sleep=True), 0),
    (run_config(dbo=True, lora=LoRAConfig()), 1),
    (run_config(lora=LoRAConfig(), sleep=True), 2),
    (run_config(offload=offload(gb=0.5)), 3), (run_config(offload=offload(group=1)), 3),
    (run_config(sleep=True), 4),
])
def test_refusals_in_order(vc, refused):
    if refused is None:
        assert f8.refusals(vc=vc) is None
        return
    with pytest.raises(ValueError) as e:
        f8.refusals(vc)
    assert str(e.value) == REFUSALS[refused]


def test_none_additional_config_is_refused_first():
    with pytest.raises(ValueError, match="^pelk: vLLM's additional_config is not a dict"):
        f8.refusals(types.SimpleNamespace(parallel_config=ParallelConfig(), model_config=None,
                                          additional_config=None))


# ---- the configuration update -------------------------------------------------------------------

def hf_model(experts=False):
    kind = transformers.Qwen3MoeConfig if experts else transformers.Qwen3Config
    return kind(vocab_size=256, hidden_size=64, intermediate_size=128, num_hidden_layers=1, num_attention_heads=2,
                num_key_value_heads=1, head_dim=32)


@pytest.fixture
def served(monkeypatch):
    """A VllmConfig built for an FP8 checkpoint with the adapter's switch on."""
    S.stand_in(monkeypatch)
    monkeypatch.setattr(va, "_fp8_on", lambda: True)
    vq.register_quantization_config("pelk")(va.PelkConfig)

    def serve(cfg=FP8, extra=None, experts=False, **parts):
        hf = hf_model(experts)
        hf.quantization_config = cfg
        return fakevllm.serve("org/fp8", additional_config=extra, hf_config=hf, **parts)
    return serve


def test_the_adapter_s_road_gives_the_derived_configuration(served, monkeypatch):
    monkeypatch.delenv("VLLM_DISABLE_SHARED_EXPERTS_STREAM", raising=False)
    vc = served()
    c = vc.quant_config
    assert type(c).__name__ == "PelkFp8Config" and type(c).pelk_inner is vq.get_quantization_config("fp8")
    assert type(type(c)) is abc.ABCMeta
    assert (c.pelk_scheme, c.pelk_codec, c.pelk_exact) == ("fp8-tensor", "f8", False)
    assert vc.additional_config == {"pelk": {"pelk": __version__, "f8pack": "f8-2", "exact": False}}
    assert "VLLM_DISABLE_SHARED_EXPERTS_STREAM" not in __import__("os").environ
    assert f8._HF[f8._key(FP8)] is vc.model_config.hf_config


def building(vc, c, hf):
    """The update run while `vc` is being built: the update finds it in its caller's frames."""
    self = vc  # noqa: F841
    c.maybe_update_config("org/fp8", hf_config=hf)


def test_written_back_once_and_the_same_on_a_second_run(served):
    vc = served(extra={"pelk": {"exact": "off", "f8_codec": "identity"}})
    c = vc.quant_config
    back = {"exact": False, "f8_codec": "identity", "pelk": __version__, "f8pack": "identity-1"}
    assert vc.additional_config["pelk"] == back and list(vc.additional_config["pelk"]) == list(back)
    assert (c.pelk_codec, c.pelk_exact) == ("identity", False)
    building(vc, c, vc.model_config.hf_config)
    assert vc.additional_config["pelk"] == back and (c.pelk_codec, c.pelk_exact) == ("identity", False)


@pytest.mark.parametrize("entry, env, want", [
    (None, None, ("f8", False)),
    ({"f8_codec": "identity"}, None, ("identity", False)),
    ({"exact": False}, "1", ("f8", False)),
    ({}, "yes", ("f8", True)),
    ({"exact": "ON", "pelk": "0.0", "f8pack": "x"}, None, ("f8", True)),
    ({"exact": 0}, "1", ("f8", False)),
    ({"layout": "i4", "kv": "off", "f8_codec": "f8"}, None,
     "pelk: --additional-config's \"pelk\": 'layout', 'kv': not an option of an FP8 checkpoint (f8_codec, exact); "
     "layout, verify, fraction and kv are the bf16 path's"),
    ({"f8_codec": "F8"}, None, "pelk: FP8 codec 'F8': one of f8, identity"),
    ("exact", None, "pelk: --additional-config's \"pelk\" is a str, not an object of options (f8_codec, exact)"),
    ({}, "maybe", "pelk: exact 'maybe': true or false (1, true, yes, on / 0, false, no, off)"),
])
def test_the_options(served, monkeypatch, entry, env, want):
    if env is not None:
        monkeypatch.setenv("PELK_EXACT", env)
    extra = {} if entry is None else {"pelk": entry if isinstance(entry, str) else dict(entry)}
    if isinstance(want, str):
        with pytest.raises(ValueError) as e:
            served(extra=extra, model_enforce_eager=True)
        assert str(e.value) == want
        assert extra == ({} if entry is None else {"pelk": entry})  # left as it was
        return
    vc = served(extra=extra, model_enforce_eager=True)
    c = vc.quant_config
    assert (c.pelk_codec, c.pelk_exact) == want
    codec = f8pack.get(want[0])
    assert vc.additional_config["pelk"]["f8pack"] == f"{codec.name}-{codec.version}"
    assert vc.additional_config["pelk"]["exact"] is want[1]


@pytest.mark.parametrize("cfg, extra, parts, want", [
    (ct(MX), {"pelk": {"exact": True}}, {}, "pelk: exact on an MXFP8 checkpoint (ct-mxfp8) is not measured against "
                                            "stock vLLM yet: serve with exact off"),
    ({"quant_method": "mxfp8"}, {"pelk": {"exact": True}}, {},
     "pelk: exact on an MXFP8 checkpoint (mxfp8) is not measured against stock vLLM yet: serve with exact off"),
    (FP8, {"pelk": {"exact": True}}, {}, f8._EXACT_COMPILED),
    (FP8, {"pelk": {"exact": True}}, {"model_enforce_eager": True}, None),
    (BLOCK, {"pelk": {"exact": True}}, {}, None),  # no separate activation quantisation to fuse
    (FP8, {"pelk": {"exact": True, "verify": 1}, "other": 1}, {"lora_config": LoRAConfig()}, REFUSALS[2]),
])
def test_exact_mode_s_refusals_and_their_order(served, cfg, extra, parts, want):
    if want is None:
        assert served(cfg, extra=extra, **parts).quant_config.pelk_exact is True
        return
    with pytest.raises(ValueError) as e:
        served(cfg, extra=extra, **parts)
    assert str(e.value) == want


def test_routed_experts_turn_vllm_s_shared_experts_stream_off(served):
    import os
    served(experts=True)
    assert os.environ["VLLM_DISABLE_SHARED_EXPERTS_STREAM"] == "1"


def test_without_a_configuration_being_built_only_the_inner_update_runs(monkeypatch):
    calls = []
    monkeypatch.setattr(Inner, "maybe_update_config",
                        lambda self, model_name, hf_config=None, revision=None: calls.append(
                            (model_name, hf_config, revision)), raising=False)
    c = f8._restore(Inner, {})
    hf = object()
    c.maybe_update_config("m", hf_config=hf, revision="r")
    assert calls == [("m", hf, "r")] and "pelk_codec" not in vars(c) and "pelk_exact" not in vars(c)

    vc = VllmConfig(additional_config=None)
    vc.model_config = types.SimpleNamespace(hf_config=object())
    building(vc, c, hf)  # another model's configuration: would be refused, were it this model's
    assert len(calls) == 2 and "pelk_codec" not in vars(c)


def test_the_information_lines_name_the_scheme_and_codec(served, caplog):
    from vllm.model_executor.layers.linear import RowParallelLinear
    vc = served(BLOCK)
    caplog.set_level(logging.INFO, logger="vllm.pelk")
    got = fakevllm.ask(vc, {"model.layers.0.mlp.down_proj": (RowParallelLinear, (1024, 1024, False)),
                            "model.layers.0.mlp.small": (RowParallelLinear, (1023, 1024, False))})
    assert type(got["model.layers.0.mlp.down_proj"]).__name__ == "PelkFp8LinearMethod"
    assert type(got["model.layers.0.mlp.small"]).__name__ == "Fp8LinearMethod"
    assert [r.getMessage() for r in caplog.records if r.name == "vllm.pelk"] == [
        "pelk: an FP8 checkpoint (fp8-block): its Linears held packed (codec f8), vLLM's own products"]
