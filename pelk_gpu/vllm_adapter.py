"""The quantisation plug-in for vLLM: `--quantization pelk`.

vLLM builds `PelkConfig` from the checkpoint's `quantization_config` while it builds its own
configuration, asks it to look for a packed save, and, in the process that builds the model, asks it
layer by layer which method computes the layer. The first of those requests settles the run once
(`PelkConfig.resolve`): the options from their three sources, the vLLM features refused, the KV
cache, the memory plan and the layout. Messages begin "pelk: " and go through vLLM's logger
"vllm.pelk".
"""

import fractions
import hashlib
import importlib
import importlib.util
import json
import math
import os
import re
import shutil
import sys
import types
import weakref
from collections.abc import Mapping
from math import floor

import torch
import torch.nn.functional as F  # noqa: F401  (the packed products compute with it)

from vllm import envs
from vllm.config import CompilationMode, CUDAGraphMode, VllmConfig, get_current_vllm_config_or_none
from vllm.logger import init_logger
from vllm.model_executor.layers.attention import Attention
from vllm.model_executor.layers.linear import (LinearBase, LinearMethodBase, MergedColumnParallelLinear,  # noqa: F401
                                               QKVParallelLinear, UnquantizedLinearMethod)
from vllm.model_executor.layers.quantization import register_quantization_config
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig, QuantizeMethodBase
from vllm.model_executor.layers.vocab_parallel_embedding import (ParallelLMHead, UnquantizedEmbeddingMethod,
                                                                 VocabParallelEmbedding)
from vllm.model_executor.model_loader.reload.layerwise import (get_layerwise_info,  # noqa: F401
                                                               initialize_online_processing)
from vllm.model_executor.parameter import ModelWeightParameter  # noqa: F401
from vllm.model_executor.utils import set_weight_attrs  # noqa: F401
from vllm.v1.attention.backends.registry import AttentionBackendEnum  # noqa: F401

from pelk_gpu import __version__, _device, _native  # noqa: F401
from pelk_gpu import format as fmt
from pelk_gpu import kernels as g


def _reason(e):
    return f"{type(e).__name__}: {e}"


try:
    from pelk_gpu import vllm_float8
    _NO_FP8 = None
except Exception as e:  # an optional part: its failure is told where it is asked for
    vllm_float8 = None
    _NO_FP8 = _reason(e)

try:
    from pelk_gpu import vllm_weights
    _NO_QUANT = None
except Exception as e:
    vllm_weights = None
    _NO_QUANT = _reason(e)

try:
    from vllm.model_executor.layers.fused_moe import RoutedExperts
    from vllm.model_executor.layers.fused_moe.activation import (ApplyMoEActivationConfig, MoEActivation,  # noqa: F401
                                                                 apply_moe_activation, apply_moe_activation_supported)
    from vllm.model_executor.layers.fused_moe.config import FusedMoEQuantConfig  # noqa: F401
    from vllm.model_executor.layers.fused_moe.oracle.unquantized import UnquantizedMoeBackend  # noqa: F401
    from vllm.model_executor.layers.fused_moe.unquantized_fused_moe_method import UnquantizedFusedMoEMethod
    from vllm.model_executor.layers.quantization.online.moe_base import OnlineMoEMethodBase
    _NO_MOE = None
except ImportError as e:
    RoutedExperts = None
    UnquantizedFusedMoEMethod = None
    OnlineMoEMethodBase = object  # so that PelkMoEMethod is still a class
    _NO_MOE = _reason(e)

log = init_logger("vllm.pelk")

NAME = "pelk"
KEY = "pelk"
SCHEDULER = "pelk_gpu.vllm_queue.make"
LAYOUTS = ("auto", "mma", "mma12")
KVS = ("auto", "lossless", "off")
KV_AUTO = re.compile(r"\b(A100|L4|H100|GH200)\b")
H100 = re.compile(r"\bH100\b")
A100 = re.compile(r"\bA100\b")
OPTIONS = ("layout", "exact", "verify", "fraction", "kv", "cc12")
IGNORED = ("quant_method", "merge", "verified", "source", "hashed", "unhashed")
BITS = {"mma": 10.8, "mma12": 12.04}
MOE_DECODE_MIN = 1152
MOE_DECODE_MIN_HOPPER = 2048
MOE_DECODE_MIN_H100 = 8192
MOE_DECODE_MIN_A100 = 3072
SMALL_LINEAR = 1048576
SAVES = ("Qwen3ForCausalLM", "LlamaForCausalLM")
BUFFERS = {"mma": ("pelk_data", "pelk_blocks", "pelk_block_base"),
           "mma12": ("pelk_data", "pelk_exc", "pelk_exc_base")}
MIXERS = ("MambaMixer",)

# Keys of the "pelk" object that the plug-in itself writes: they pass the option check unread.
_WRITTEN = ("pelk", "packs", "kv_tables", "scheduler_cls")
GIB = 1073741824

_OPS = []
_SCRATCH = {}
_WAYS = {}
_CC12 = [False]
_GPU = {}
_BF16 = []
_PACKS = {}
_NOBIAS = {}
_NVCC_WARNED = []

# The table plan's reasons, one object each: `table_method` tells them from its own by identity.
_DRAFT = "a speculative draft keeps its own"
_PARTIAL = "packed at fraction 1 only"
_SPECULATIVE = "speculative decoding shares them with its draft"
_EXACT_TIED = ("exact mode keeps the LM head's matrix, which a tied embedding is, as vLLM runs it: its logits stay "
               "vLLM's bit for bit")
_EXACT = "exact mode keeps the LM head's matrix and product as vLLM runs them: its logits stay vLLM's bit for bit"


def _gib(n):
    return f"{n / GIB:.1f}"


def _part(name):
    """A function of the layer methods or load hooks of the plug-in, looked up when it is called."""
    f = globals().get(name)
    if f is None:
        raise RuntimeError(f"pelk: {name} is not in this build of the vLLM plug-in yet")
    return f


class _Traced:
    """A forward taken from the module pelk_gpu._trace when it is first read: the layer methods
    bring that module, and the classes below hold its functions as their members."""

    __isabstractmethod__ = False

    def __init__(self, name):
        self.name = name

    def __get__(self, obj, cls=None):
        if obj is None:
            return self
        return types.MethodType(getattr(importlib.import_module("pelk_gpu._trace"), self.name), obj)


# ---- the options --------------------------------------------------------------------------------

def _fraction(v):
    """The share of the decoder layers packed, from 0 to 1; None and blank texts give 1.0."""
    if v is None or isinstance(v, str) and not v.strip():
        return 1.0
    try:
        if isinstance(v, bool):
            raise TypeError
        f = float(v)
    except (TypeError, ValueError):
        f = math.nan
    if 0 <= f <= 1:
        return f
    raise ValueError(f"pelk: fraction {v!r}: a number from 0 to 1 (the share of the decoder layers packed)")


def _flag(name, v):
    """An on-or-off value: True, False, or one of the texts 1, true, yes, on / 0, false, no, off."""
    if v is True or v is False:
        return v
    text = str(v).strip().lower()
    if text in ("1", "true", "yes", "on"):
        return True
    if text in ("", "0", "false", "no", "off"):
        return False
    raise ValueError(f"pelk: {name} {v!r}: true or false (1, true, yes, on / 0, false, no, off)")


def _env():
    """The options the environment gives, texts as they are, None where a variable is unset."""
    return {name: os.environ.get("PELK_" + name.upper()) for name in OPTIONS[:5]}


def _options(extra, given, env):
    """(layout, exact, verify, fraction, kv, cc12): --additional-config's "pelk" object first, then
    the configuration's given options, then the environment, then the defaults."""
    names = ", ".join(OPTIONS)
    if not isinstance(extra, Mapping):
        raise ValueError(f"pelk: --additional-config's \"pelk\" is a {type(extra).__name__}, "
                         f"not an object of options ({names})")
    own = {k: v for k, v in extra.items() if k not in _WRITTEN}
    unknown = [k for k in own if k not in OPTIONS]
    if unknown:
        raise ValueError(f"pelk: --additional-config's \"pelk\": {', '.join(repr(k) for k in unknown)}, "
                         f"not an option ({names})")

    def pick(name):
        if name in own:
            return own[name]
        if name in given:
            return given[name]
        return env.get(name)

    raw = pick("layout")
    layout = str(raw or "auto").lower()
    if layout not in LAYOUTS:
        raise ValueError(f"pelk: layout {raw!r}: one of {', '.join(LAYOUTS)}")
    raw = pick("kv")
    kv = str(raw or "auto").strip().lower()
    if kv not in KVS:
        raise ValueError(f"pelk: kv {raw!r}: one of {', '.join(KVS)}")
    exact = _flag("exact", pick("exact") or False)
    verify = _flag("verify", pick("verify") or False)
    fraction = _fraction(pick("fraction"))
    cc12 = _flag("cc12", pick("cc12") or False)
    return layout, exact, verify, fraction, kv, cc12


# ---- refusals of vLLM features ------------------------------------------------------------------

_EXACT_COMPILED = (
    "pelk: exact mode gives vLLM's bf16 logits bit for bit eager (--enforce-eager), or compiled with inductor's "
    "deterministic mode, with which vLLM's compiled bf16 is itself the same from one run to the next: "
    "--compilation-config '{\"inductor_compile_config\": {\"deterministic\": true, \"combo_kernels\": true, "
    "\"benchmark_combo_kernel\": false}}' (the bf16 run to compare with the same). Without it inductor times some "
    "of its kernels' variants on the GPU, and compiled logits, bf16's too, are not always the same from one run to "
    "the next. Add one of the two, or leave exact off")


def _refusals(vc, exact, manifest=None, fraction=1.0):
    """Refuses, with what to change, the first vLLM feature that packed weights cannot serve."""
    pc, mc, cc = vc.parallel_config, vc.model_config, vc.compilation_config
    if envs.VLLM_BATCH_INVARIANT and not exact and fraction > 0:
        raise ValueError(
            "pelk: VLLM_BATCH_INVARIANT asks for every product's bits not to depend on the batch, which Pelk's "
            "products do not give: serve with exact (vLLM's batch-invariant GEMM on the decoded weights), with "
            "fraction 0 (bf16 weights: kv lossless alone is batch invariant), or without VLLM_BATCH_INVARIANT")
    if pc.use_ubatching:
        raise ValueError("pelk: dual-batch overlap (--enable-dbo, ubatching) runs two batches' products at once on "
                         "two streams, which Pelk's products do not support yet: run without it")
    if vc.lora_config is not None:
        raise ValueError("pelk: LoRA on packed layers is not supported yet: serve without --enable-lora, or "
                         "without --quantization pelk")
    oc = vc.offload_config
    if oc is not None and (oc.uva.cpu_offload_gb > 0 or oc.prefetch.offload_group_size > 0):
        raise ValueError("pelk: weight offloading (--cpu-offload-gb, prefetch offload) moves parameters, not "
                         "Pelk's packs: not supported")
    if getattr(mc, "enable_sleep_mode", False):
        raise ValueError("pelk: sleep mode is not supported yet")
    if exact:
        eager = mc.enforce_eager or (cc.mode == CompilationMode.NONE and
                                     (cc.cudagraph_mode is None or cc.cudagraph_mode == CUDAGraphMode.NONE))
        icc = cc.inductor_compile_config or {}
        deterministic = bool(icc.get("deterministic")) and icc.get("benchmark_combo_kernel") is False
        if not eager and not deterministic:
            raise ValueError(_EXACT_COMPILED)
    if manifest is None:
        return None
    if fraction < 1:
        raise ValueError(f"pelk: fraction {fraction:g} leaves some layers bf16, and a pelk save's layers are packed "
                         "on disk: serve its bf16 checkpoint with a fraction (packed as it loads), or the save with "
                         "fraction 1")
    if pc.tensor_parallel_size > 1 or pc.pipeline_parallel_size > 1:
        raise ValueError("pelk: a pelk save loads on one GPU for now (tensor and pipeline parallel: from its bf16 "
                         "checkpoint)")
    if any("experts" in e for e in manifest["packs"].values()):
        raise ValueError("pelk: a save with a mixture of experts' packs (pelk-v2) is not supported in vLLM yet: "
                         "load its bf16 checkpoint")
    return None


# ---- which layers are packed --------------------------------------------------------------------

def _layer_of(prefix):
    """The decoder-layer number of a module prefix: its first piece of ASCII digits; None outside."""
    for piece in prefix.split("."):
        if piece and piece.isascii() and piece.isdigit():
            return int(piece)
    return None


def _packs(i, f):
    """Whether layer i is packed at fraction f, on the exact rational of f's shortest decimal text,
    so that 0.7 packs layer 89 and not 90 as seven tenths do."""
    F = fractions.Fraction(repr(float(f)))
    return floor((i + 1) * F) > floor(i * F)


# ---- the per-run decision's services -----------------------------------------------------------

def _building_config():
    """The VllmConfig that vLLM is constructing: the `self` of a calling frame; None when none is."""
    frame = sys._getframe(1)
    while frame is not None:
        me = frame.f_locals.get("self")
        if isinstance(me, VllmConfig):
            return me
        frame = frame.f_back
    return None


def _digest():
    """16 hexadecimal digits that stand for the packs made in this process; "" before the first."""
    if not _PACKS:
        return ""
    text = json.dumps(sorted(_PACKS.items()))
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


def _warn_no_nvcc():
    """Warns once, where vLLM's FlashInfer sampler would compile its kernels without a compiler."""
    if _NVCC_WARNED or not envs.VLLM_USE_FLASHINFER_SAMPLER or importlib.util.find_spec("flashinfer") is None:
        return
    _NVCC_WARNED.append(1)
    home = os.environ.get("CUDA_HOME") or "/usr/local/cuda"
    if shutil.which("nvcc") or os.path.isfile(os.path.join(home, "bin", "nvcc")) \
            or importlib.util.find_spec("flashinfer_jit_cache") is not None:
        return
    log.warning("pelk: no nvcc (not on PATH, nor in CUDA_HOME or /usr/local/cuda) and vLLM's FlashInfer sampler is "
                "on: it compiles its top-k and top-p kernels with nvcc on the first request that samples, and vLLM's "
                "warmup stops with 'Could not find nvcc'. Start the server with VLLM_USE_FLASHINFER_SAMPLER=0 (vLLM "
                "then samples with PyTorch and Triton), or install flashinfer-jit-cache (FlashInfer's precompiled "
                "kernels) or the CUDA toolkit")


# ---- pre-quantised checkpoints ------------------------------------------------------------------

def _fp8_on():
    """The switch of the FP8-checkpoint path, which stays off: FP8 checkpoints go through `_quant`."""
    return False


def _method(cfg):
    return str(cfg.get("quant_method") or "").strip().lower()


def _fp8(cfg, hf_config=None):
    """Whether the FP8 module holds this checkpoint."""
    if not _fp8_on():
        return False
    if not isinstance(cfg, dict) or _method(cfg) in ("", NAME):
        return False
    if vllm_float8 is None:
        if cfg.get("quant_method") in ("fp8", "mxfp8", "modelopt", "compressed-tensors"):
            raise ValueError(f"pelk: FP8 checkpoints are not available in this vLLM (its FP8 internals did not "
                             f"import: {_NO_FP8})")
        return False
    return vllm_float8.claims(cfg, hf_config)


def _quant(cfg, hf_config=None):
    """Whether the module for other pre-quantised checkpoints holds this one."""
    if vllm_weights is None:
        if not isinstance(cfg, dict) or _method(cfg) in ("", NAME):
            return False
        raise ValueError(f"pelk: quantized checkpoints are not available in this vLLM (its quantization internals "
                         f"did not import: {_NO_QUANT})")
    return vllm_weights.claims(cfg, hf_config)


# ---- registration -------------------------------------------------------------------------------

def register():
    """Hooks the plug-in into vLLM: operators, the configuration under "pelk", the loader hook and
    the lossless KV cache's back end and admission gate."""
    _part("_define")()
    if _fp8_on():
        if vllm_float8 is None:
            log.warning("pelk: FP8 checkpoints are not available (vLLM's FP8 internals did not import: %s)", _NO_FP8)
        else:
            vllm_float8.register()
    if vllm_weights is not None:
        vllm_weights.register()
    register_quantization_config(NAME)(PelkConfig)
    try:
        _part("_hook_load")()
    except Exception as e:
        log.warning("pelk: the tables and Linears vLLM builds without a quantization config stay bf16 (its loader did "
                    "not take Pelk's step: %s: %s)", type(e).__name__, e)
    try:
        from pelk_gpu import vllm_cache
        if not vllm_cache.register():
            log.warning("pelk: another plugin holds vLLM's CUSTOM attention backend: kv lossless is not available")
        from pelk_gpu import vllm_gate
        vllm_gate.install_front()
    except Exception as e:
        log.warning("pelk: the lossless KV cache did not load (%s: %s): kv lossless is not available",
                    type(e).__name__, e)


# ---- the configuration --------------------------------------------------------------------------

class PelkConfig(QuantizationConfig):
    """The configuration vLLM holds for --quantization pelk: given options, the packed save, and
    once resolved, the run's options, memory plan and table plan."""

    def __init__(self, layout=None, exact=None, verify=None, fraction=None, kv=None, cc12=None):
        super().__init__()
        self.given = {k: v for k, v in zip(OPTIONS, (layout, exact, verify, fraction, kv, cc12)) if v is not None}
        self.manifest = self.dir = self.hf_config = None
        self.opts = None
        self.compiled = False
        self.need = 0
        self.free = 0
        self.files_checked = False
        self.plan = (False, False, None)
        self.tied = False
        self.untied_by_checkpoint = False
        self.tables = []
        self.noted = set()
        self.quantized = False

    def __getstate__(self):
        # vLLM carries the configuration to its other processes: without its vLLM configuration,
        # its weak references to this process's tables and the lines it logged here.
        state = dict(self.__dict__)
        state["_vc"] = None
        state["tables"] = []
        state["noted"] = set()
        return state

    def get_name(self):
        return NAME

    def get_supported_act_dtypes(self):
        return [torch.bfloat16]

    @classmethod
    def get_min_capability(cls):
        return 80

    @staticmethod
    def get_config_filenames():
        return []

    @classmethod
    def override_quantization_method(cls, hf_quant_cfg, user_quant, hf_config=None):
        """"pelk" where --quantization pelk takes over a checkpoint quantised by another method."""
        if user_quant != NAME or not isinstance(hf_quant_cfg, dict):
            return None
        if _fp8(hf_quant_cfg, hf_config) or _quant(hf_quant_cfg, hf_config):
            return NAME
        return None

    @classmethod
    def from_config(cls, config):
        """The configuration to serve a checkpoint with, from its own quantization_config."""
        if _fp8(config):
            return vllm_float8.config(config)
        if _quant(config):
            return vllm_weights.config(config)
        unknown = [k for k in config if k not in OPTIONS and k not in IGNORED]
        if unknown:
            raise ValueError(f"pelk: the quantization_config's {', '.join(repr(k) for k in unknown)}: not an option "
                             f"({', '.join(OPTIONS)})")
        return cls(*(config.get(k) for k in OPTIONS))

    def maybe_update_config(self, model_name, hf_config=None, revision=None):
        """Finds a packed save's manifest, refuses what vLLM cannot serve, and, while vLLM's configuration
        is being built, checks its features and prepares the lossless KV cache."""
        self.hf_config = hf_config
        if os.path.isdir(model_name):
            directory = model_name
        else:
            from huggingface_hub import hf_hub_download
            from huggingface_hub.errors import EntryNotFoundError
            try:
                directory = os.path.dirname(hf_hub_download(model_name, fmt.MANIFEST, revision=revision))
            except EntryNotFoundError:
                directory = None
        self.manifest = fmt.read_manifest(directory) if directory is not None else None
        if _fp8_on() and self.manifest is None and vllm_float8 is not None \
                and vllm_float8.modelopt_file(model_name, revision):
            raise ValueError(
                "pelk: this checkpoint's quantization (ModelOpt's hf_quant_config.json) is not in its config.json's "
                "quantization_config, where --quantization pelk finds an FP8 checkpoint's: packed as a bf16 one its "
                "FP8 weights would be read without their scales. Copy hf_quant_config.json's contents into "
                "config.json's quantization_config, or serve it with --quantization modelopt")
        if self.manifest is not None:
            self.dir = directory
            fmt.refuse_int(self.manifest, "vLLM")
            if self.manifest["format"] == fmt.TABLES:
                raise ValueError("pelk: a pelk save with its tables packed (pelk-v5, pack --tables) does not load in "
                                 "vLLM yet: save it without --tables, or serve its bf16 checkpoint with "
                                 "--quantization pelk")
            architectures = getattr(hf_config, "architectures", None) if hf_config is not None else None
            arch = architectures[0] if architectures else None
            if arch not in SAVES:
                source = self.manifest.get("source")
                repo = source.get("repo") if isinstance(source, dict) else None
                named = f" ({repo})" if repo else ""
                raise ValueError(f"pelk: a pelk save of {arch} does not load in vLLM yet (saves of {', '.join(SAVES)} "
                                 f"do): serve its bf16 checkpoint{named} with --quantization pelk, which packs it as "
                                 "it loads")
        vc = _building_config()
        if vc is None or getattr(vc.model_config, "hf_config", None) is not hf_config \
                or not isinstance(vc.additional_config, dict):
            return None
        o = _options(vc.additional_config.get(KEY) or {}, self.given, _env())
        _refusals(vc, o[1], self.manifest, o[3])
        _warn_no_nvcc()
        if o[4] != "off":
            _part("_kv_prepare")(vc, o)
        return None

    def resolve(self):
        """The per-run decision, taken when vLLM asks for the first layer's method."""
        vc = get_current_vllm_config_or_none()
        if vc is None:
            raise RuntimeError("pelk: vLLM's config is not set where the model is made")
        if not isinstance(vc.additional_config, dict):
            raise ValueError("pelk: vLLM's additional_config is not a dict: Pelk keys vLLM's compile cache by it")
        before = vc.additional_config.get(KEY)
        layout, exact, verify, fraction, kv, cc12 = _options(before or {}, self.given, _env())
        pc, mc = vc.parallel_config, vc.model_config
        _refusals(vc, exact, self.manifest, fraction)
        tables = None
        if kv != "off" and self.hf_config is getattr(mc, "hf_config", None):
            kv = _part("_kv_decide")(vc, kv, self.hf_config, exact, verify)[0]
            if kv != "off":
                given = before.get("kv_tables") if isinstance(before, dict) else None
                tables = _part("_kv_setup")(vc, given, verify, exact)
        elif kv == "auto":
            kv = "off"
        if fraction > 0 and not self.quantized:
            os.environ["VLLM_DISABLE_SHARED_EXPERTS_STREAM"] = "1"
        cc = vc.compilation_config
        self.compiled = not mc.enforce_eager and (cc.mode != CompilationMode.NONE
                                                  or cc.cudagraph_mode != CUDAGraphMode.NONE)
        if not self.manifest and pc.tensor_parallel_size > 1:
            log.warning("pelk: tensor parallel %d: each rank packs its own shard (not measured yet)",
                        pc.tensor_parallel_size)
        try:
            d = _device.current()
            if fraction > 0 or kv != "off":
                _part("_gpu")(d)
        except Exception as e:
            raise RuntimeError(f"pelk: Pelk's GPU library did not load ({type(e).__name__}: {e}): a CUDA build of "
                               "PyTorch and the pelk wheel's library (or PELK_GPU_LIB) are needed") from e
        layout, tc, draft = self._memory_plan(vc, pc, mc, layout, exact, fraction, d)
        if exact:
            _BF16[:] = [UnquantizedLinearMethod()]
        self.opts = {"layout": layout, "exact": exact, "verify": verify, "fraction": fraction, "kv": kv}
        if cc12:
            self.opts["cc12"] = True
        self._vc = vc
        _CC12[0] = cc12
        entry = {**self.opts, "pelk": __version__, "packs": _digest()}
        if tables:
            entry["kv_tables"] = tables
        # The lossless KV cache's preparation named its scheduler here at configuration time; the
        # scheduler is made after the model, from this object.
        if isinstance(before, dict) and "scheduler_cls" in before:
            entry["scheduler_cls"] = before["scheduler_cls"]
        vc.additional_config[KEY] = entry
        layers = getattr(tc, "num_hidden_layers", 0) or 0
        part = ""
        if fraction < 1:
            n = sum(_packs(i, fraction) for i in range(layers))
            part = f", {n} of {layers} layers packed (fraction {fraction:g})"
        lossless = f", the KV cache lossless (tables {tables['path']})" if tables else ""
        log.info("pelk: %s layout%s%s%s%s", layout, ", exact" if exact else "", ", verified" if verify else "",
                 part, lossless)
        if not draft:
            embed, head, why = self.plan
            if not (embed and head):
                text = (f"the embedding is packed; the LM head stays as vLLM runs it ({why})" if embed
                        else f"the embedding and the LM head stay as vLLM runs them ({why})")
                log.info("pelk: %s", text)
        _part("_ple_plain")()

    def _memory_plan(self, vc, pc, mc, layout, exact, fraction, d):
        """Sizes the weights on one GPU, settles "auto" and refuses a model that cannot fit;
        returns (layout, the text configuration, whether this is a speculative draft)."""
        cfg = self.hf_config
        if cfg is None:
            tc = mc.hf_text_config
        elif hasattr(cfg, "get_text_config"):
            tc = cfg.get_text_config()
        else:
            tc = cfg
        if self.quantized:
            lin, other, moe = 0, 0, _part("_has_experts")(cfg)
        else:
            lin, other, moe = _part("_linear_bytes")(tc)
        n = max(pc.tensor_parallel_size, 1) * max(pc.pipeline_parallel_size, 1)
        draft = cfg is not None and getattr(mc, "hf_config", None) is not cfg \
            and (vc.speculative_config is not None or not self.quantized)
        self.tied = bool(getattr(tc, "tie_word_embeddings", False))
        self.untied_by_checkpoint = bool(getattr(mc, "word_embeddings_untied_by_checkpoint", False)) and not draft
        self.plan = self.table_plan(vc, fraction, exact, draft)
        held = _part("_held")(other, self.plan, self.tied or self.untied_by_checkpoint)
        packed = int(lin * fraction)
        if layout == "auto":
            if self.manifest:
                layout = self.manifest["layout"]
            elif self.quantized:
                layout = "mma"
            else:
                layout = g.best_layout((packed + held) // n, (other - held + lin - packed) // n, gpus=1, device=d,
                                       moe=moe)[0]
        self.free = _device.mem_get_info(d)[0] + _device.memory_reserved(d) - _device.memory_allocated(d)
        estimate = _part("_estimate")
        self.need, least = estimate(lin, other, layout, n, draft=draft, fraction=fraction, held=held)
        if lin and least > self.free:
            text = f"pelk: the model's weights take about {_gib(self.need)} GiB a GPU packed in the {layout} layout"
            if fraction < 1:
                text += f" (fraction {fraction:g} of the layers, the rest bf16)"
            text += f", at least {_gib(least)}, and the GPU has {_gib(self.free)} GiB free"
            if layout == "mma12":
                smallest = estimate(lin, other, "mma", n, draft=draft, fraction=fraction, held=held)[0]
                text += f"; the mma layout (the smallest) takes about {_gib(smallest)} GiB"
            raise ValueError(text + ": serve it over more GPUs (--tensor-parallel-size), or a smaller model")
        return layout, tc, draft

    def table_plan(self, vc, fraction, exact, draft):
        """(embedding packed, LM head packed, why what is not packed stays as vLLM runs it)."""
        if draft:
            return False, False, _DRAFT
        if fraction < 1:
            return False, False, _PARTIAL
        if vc.speculative_config is not None:
            return False, False, _SPECULATIVE
        tied = self.tied or self.untied_by_checkpoint
        dtype = getattr(vc.model_config, "head_dtype", torch.bfloat16)
        if dtype != torch.bfloat16:
            return not tied, False, f"the LM head runs in {dtype}"
        if exact:
            return (False, False, _EXACT_TIED) if tied else (True, False, _EXACT)
        return True, True, None

    def table_why(self, layer, head):
        """Why a table stays as vLLM runs it; None when it is packed."""
        embed_packed, head_packed, why = self.plan
        if not (head_packed if head else embed_packed):
            return why
        if type(layer) not in (VocabParallelEmbedding, ParallelLMHead):
            return f"{type(layer).__name__} is an embedding of its own kind, not a plain lookup"
        dim = getattr(layer, "embedding_dim", 64)
        if dim % 64:
            return f"its hidden size {dim} is not a multiple of 64"
        rows = getattr(layer, "num_embeddings", 1048576)
        if rows < 4096:
            return f"its {rows} rows are too few to gain from packing"
        return None

    def note(self, line):
        """Logs a line once."""
        if line in self.noted:
            return None
        self.noted.add(line)
        log.info("pelk: %s", line)
        return None

    def table_method(self, layer, prefix):
        """The method of an embedding or an LM head; None leaves it to vLLM."""
        head = isinstance(layer, ParallelLMHead)
        if self.opts is None:
            self.resolve()
        saved = self.saved(prefix)
        why = self.table_why(layer, head)
        if why is not None:
            if why is not self.plan[2]:
                self.note(f"the {'LM head' if head else 'embedding'} stays as vLLM runs it ({why})")
            return None if saved is None else PelkSavedEmbeddingMethod(self, saved)
        rows = (getattr(layer, "num_embeddings_padded", 0) or 0) // max(getattr(layer, "tp_size", 1), 1)
        if saved is not None:
            if saved["shape"][0] == -(-rows // 64) * 64:
                return PelkEmbeddingMethod(self, head, saved, prefix)
            return PelkSavedEmbeddingMethod(self, saved)
        self.tables.append(weakref.ref(layer))
        return PelkEmbeddingMethod(self, head, None, prefix)

    def twin(self, layer, w):
        """An already packed table whose rows are bit for bit those of `w`, to share its pack."""
        if not self.untied_by_checkpoint:
            return None
        for ref in self.tables:
            other = ref()
            if other is None or other is layer or getattr(other, "pelk_words", None) is None:
                continue
            if (getattr(other, "pelk_out", None), getattr(other, "embedding_dim", None)) != tuple(w.shape):
                continue
            if _part("_same_rows")(other, w):
                return other
        return None

    def check_files(self):
        """Checks the packed save's files against their SHA-256 once, when verify is on."""
        if self.files_checked or self.manifest is None or not (self.opts or {}).get("verify"):
            return None
        checked, unchecked = fmt.check_files(self.dir, self.manifest)
        self.files_checked = True
        tail = f", {unchecked} not (saved before pelk 0.25)" if unchecked else ""
        log.info("pelk: %s: %d tensors saved as they are checked by sha256%s", self.dir, checked, tail)
        return None

    def get_quant_method(self, layer, prefix):
        """The method vLLM runs `layer` with; None leaves it to vLLM."""
        if isinstance(layer, Attention):
            if self.opts is None:
                self.resolve()
            if self.opts["kv"] == "off":
                return None
            from pelk_gpu import vllm_cache
            return vllm_cache.PelkKVCacheMethod(self)
        if RoutedExperts is not None and isinstance(layer, RoutedExperts):
            if self.opts is None:
                self.resolve()
            if not self.packs(prefix):
                return UnquantizedFusedMoEMethod(layer.moe_config)
            if not envs.VLLM_DISABLE_SHARED_EXPERTS_STREAM:
                raise RuntimeError(
                    "pelk: VLLM_DISABLE_SHARED_EXPERTS_STREAM is not on in this process (vLLM read its environment "
                    "before Pelk set it): set VLLM_DISABLE_SHARED_EXPERTS_STREAM=1, since Pelk's products cannot yet "
                    "run beside vLLM's shared experts on a side stream")
            why = PelkMoEMethod.unsupported(layer, self.opts["exact"])
            if why:
                log.warning("pelk: %s: experts kept bf16 (%s)", prefix, why)
                return UnquantizedFusedMoEMethod(layer.moe_config)
            return PelkMoEMethod(self, layer.moe_config)
        if isinstance(layer, VocabParallelEmbedding):
            return self.table_method(layer, prefix)
        if not isinstance(layer, LinearBase):
            return None
        if self.opts is None:
            self.resolve()
            if _NO_MOE:
                log.warning("pelk: vLLM's mixture of experts internals did not import (%s): a model's experts stay "
                            "bf16", _NO_MOE)
        if not self.packs(prefix):
            return UnquantizedLinearMethod()
        saved = self.saved(prefix)
        if saved is None:
            if getattr(layer, "input_size", SMALL_LINEAR) * getattr(layer, "output_size", 1) < SMALL_LINEAR:
                return UnquantizedLinearMethod()
            if self.dense_stays(prefix):
                return UnquantizedLinearMethod()
        return PelkLinearMethod(self, saved)

    def dense_stays(self, prefix):
        """Whether an attention Linear of a mixture-of-experts model stays bf16 (on an A100 or H100)."""
        if "attn" not in prefix and "attention" not in prefix:
            return False
        vc = getattr(self, "_vc", None) or get_current_vllm_config_or_none()
        if vc is None:
            return False
        if not _part("_has_experts")(vc.model_config.hf_config):
            return False
        return bool(_part("_h100_here")() or _part("_a100_here")())

    def packs(self, prefix):
        """Whether the decoder layer of a module prefix is packed under this run's fraction."""
        i = _layer_of(prefix)
        f = self.opts["fraction"]
        return f >= 1 if i is None else _packs(i, f)

    def saved(self, prefix):
        """The packed save's entry for a layer (vLLM's merged q/k/v and gate/up under their first
        projection's name); None when the model is no save or the save holds no pack for it."""
        if self.manifest is None:
            return None
        packs = self.manifest["packs"]
        entry, want = packs.get(prefix), 1
        for merged, first, count in (("qkv_proj", "q_proj", 3), ("gate_up_proj", "gate_proj", 2)):
            if prefix.endswith("." + merged):
                name = prefix[:-len(merged)] + first
                if name in packs:
                    entry, want = packs[name], count
        if entry is not None and len(entry["tensors"]) != want:
            raise ValueError(f"pelk: {prefix}: the save's pack holds {len(entry['tensors'])} tensors, "
                             f"vLLM's layer {want}")
        return entry

    def packed(self, name, layout, words, t):
        """Records a pack made in this process and publishes the digest of all of them."""
        counts = [int(x.numel()) for x in t]
        _PACKS[name] = [layout, [int(w) for w in words], counts]
        vc = getattr(self, "_vc", None) or get_current_vllm_config_or_none()
        if vc is None:
            return None
        ac = vc.additional_config
        if not isinstance(ac, dict) or not isinstance(ac.get(KEY), dict):
            return None
        ac[KEY]["packs"] = _digest()
        return None

    def out_of_memory(self, name, e):
        """The out-of-memory error of a pack, told with the memory plan (returned, not raised)."""
        return torch.OutOfMemoryError(
            f"pelk: {name}: out of GPU memory packing it, after {len(_PACKS)} layers packed; the model's weights "
            f"take about {_gib(self.need)} GiB a GPU packed in the {self.opts['layout']} layout, with "
            f"{_gib(self.free)} GiB free before loading: serve it over more GPUs (--tensor-parallel-size), in the "
            f"mma layout (the smallest), or a smaller model ({e})")


# ---- the layer methods' classes (their work comes with the packed layers) -----------------------

class PelkSavedEmbeddingMethod(UnquantizedEmbeddingMethod):
    """A packed save's table, decoded once into vLLM's bf16 weight."""

    def __init__(self, config, saved):
        super().__init__()
        self.config = config
        self.saved = saved


class PelkEmbeddingMethod(QuantizeMethodBase):
    """A packed embedding or LM head."""

    uses_meta_device = True
    embedding = _Traced("embedding_method_lookup")
    apply = _Traced("embedding_method_logits")

    def __init__(self, config, head, saved=None, prefix=""):
        self.config = config
        self.head = head
        self.saved = saved
        self.prefix = prefix
        self.src = None
        self.rows = 0
        if saved is not None:
            self.uses_meta_device = False


class PelkLinearMethod(LinearMethodBase):
    """A packed Linear."""

    uses_meta_device = True
    apply = _Traced("linear_method_apply")

    def __init__(self, config, saved=None):
        self.config = config
        self.saved = saved
        self.plain = None
        if saved is not None:
            self.uses_meta_device = False


class PelkMoEMethod(OnlineMoEMethodBase):
    """Packed routed experts."""

    @property
    def topk_indices_dtype(self):
        raise NotImplementedError("pelk: packed experts come with the layer methods")

    @staticmethod
    def unsupported(layer, exact=False):
        raise NotImplementedError("pelk: packed experts come with the layer methods")

    @property
    def supports_eplb(self):
        raise NotImplementedError("pelk: packed experts come with the layer methods")
