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
import torch.nn.functional as F

from vllm import envs
from vllm.config import CompilationMode, CUDAGraphMode, VllmConfig, get_current_vllm_config_or_none
from vllm.logger import init_logger
from vllm.model_executor.layers.attention import Attention
from vllm.model_executor.layers.linear import (LinearBase, LinearMethodBase, MergedColumnParallelLinear,
                                               QKVParallelLinear, UnquantizedLinearMethod)
from vllm.model_executor.layers.quantization import register_quantization_config
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig, QuantizeMethodBase
from vllm.model_executor.layers.vocab_parallel_embedding import (ParallelLMHead, UnquantizedEmbeddingMethod,
                                                                 VocabParallelEmbedding)
from vllm.model_executor.model_loader.reload.layerwise import get_layerwise_info, initialize_online_processing
from vllm.model_executor.parameter import ModelWeightParameter
from vllm.model_executor.utils import set_weight_attrs
from vllm.v1.attention.backends.registry import AttentionBackendEnum  # noqa: F401

from pelk_gpu import __version__, _device, _native, _trace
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
    from vllm.model_executor.layers.fused_moe.activation import (ApplyMoEActivationConfig, MoEActivation,
                                                                 apply_moe_activation, apply_moe_activation_supported)
    from vllm.model_executor.layers.fused_moe.config import FusedMoEQuantConfig
    from vllm.model_executor.layers.fused_moe.oracle.unquantized import UnquantizedMoeBackend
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


def _layer_refusals(vc):
    """The vLLM features that move or wrap the parameters of packed layers, refused in order."""
    if vc.lora_config is not None:
        raise ValueError("pelk: LoRA on packed layers is not supported yet: serve without --enable-lora, or "
                         "without --quantization pelk")
    oc = vc.offload_config
    if oc is not None and (oc.uva.cpu_offload_gb > 0 or oc.prefetch.offload_group_size > 0):
        raise ValueError("pelk: weight offloading (--cpu-offload-gb, prefetch offload) moves parameters, not "
                         "Pelk's packs: not supported")
    if getattr(vc.model_config, "enable_sleep_mode", False):
        raise ValueError("pelk: sleep mode is not supported yet")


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
    _layer_refusals(vc)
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


# ---- the custom operators: a packed matrix travels as (data, a, b, words) -------------------------

_LINEAR = ("vllm_linear(Tensor x, Tensor data, Tensor a, Tensor b, int[] words, Tensor? bias, int out_features, "
           "bool exact) -> Tensor")
_EMBED = "vllm_embed(Tensor ids, Tensor data, Tensor a, Tensor b, int[] words, int rows, int dim) -> Tensor"
_LOGITS = ("vllm_logits(Tensor x, Tensor data, Tensor a, Tensor b, int[] words, Tensor? bias, int rows, "
           "int out_features) -> Tensor")


def _linear_shape(x, data, a, b, words, bias, out_features, exact):
    return x.new_empty((*x.shape[:-1], out_features))


def _embed_shape(ids, data, a, b, words, rows, dim):
    return torch.empty((*ids.shape, dim), dtype=torch.bfloat16, device=ids.device)


def _logits_shape(x, data, a, b, words, bias, rows, out_features):
    return x.new_empty((*x.shape[:-1], out_features))


def _define():
    """Defines pelk::vllm_linear, pelk::vllm_embed and pelk::vllm_logits once per process; the
    library object is kept in `_OPS` only once all three are complete."""
    if _OPS:
        return None
    lib = torch.library.Library("pelk", "FRAGMENT")
    key = _device.dispatch_key()
    lib.define(_LINEAR)
    lib.impl("vllm_linear", linear, key)
    torch.library.register_fake("pelk::vllm_linear", _linear_shape, lib=lib)
    lib.define(_EMBED)
    lib.define(_LOGITS)
    lib.impl("vllm_embed", embed, key)
    lib.impl("vllm_logits", logits, key)
    torch.library.register_fake("pelk::vllm_embed", _embed_shape, lib=lib)
    torch.library.register_fake("pelk::vllm_logits", _logits_shape, lib=lib)
    _OPS.append(lib)
    return None


def _padded(n):
    """n raised to the next multiple of 64: the rows a pack holds."""
    return -(-n // 64) * 64


def _nobias(dev):
    """The empty bf16 tensor that stands for a product without bias on device dev."""
    t = _NOBIAS.get(dev)
    if t is None:
        t = _NOBIAS[dev] = torch.empty(0, dtype=torch.bfloat16, device=dev)
    return t


def _gpu(d):
    """The library's code for the kind of GPU that device d is, asked once."""
    code = _GPU.get(d)
    if code is None:
        with _device.guard(d):
            code = _native.gpu()
        _GPU[d] = code
    return code


def _asker(words):
    """The library's way query for a pack of these words: four words are mma12's."""
    return _native.mma12_way if len(words) == 4 else _native.mma_way


def _way(d, words, O, K, M):
    """The library's way for an [O, K] pack and M rows on device d, asked once per sizes."""
    key = (d, len(words), O, K, M)
    w = _WAYS.get(key)
    if w is None:
        w = _asker(words)(_gpu(d), O, K, M)[0]
        _WAYS[key] = w
    return w


def _decoding(way, K):
    """Whether a product of this way runs on the decoded matrix (X1 runs packed only where K is a
    multiple of 64)."""
    return way == g.DECODE or way == g.EARLY or (way == g.X1 and K % 64 != 0)


def _decoded(d, words, O, K, M):
    return _decoding(_way(d, words, O, K, M), K)


def _way_given(d, words, O, K, M):
    """The way handed to the product: GEMM_CC12 for an mma pack the library gives GEMM under cc12,
    else -1 (the library's own choice)."""
    if not _CC12[0] or len(words) != 3:
        return -1
    return g.GEMM_CC12 if _way(d, words, O, K, M) == g.GEMM else -1


def _unpack(data, a, b, words, O, K):
    """All O rows of the packed matrix as bf16 [O, K]: in the device's scratch when it is large
    enough (valid until the next decode there), else in a buffer of its own."""
    t = _SCRATCH.get(data.device)
    if t is None or t.numel() < O * K:
        t = torch.empty(O * K, dtype=torch.bfloat16, device=data.device)
    w = t[:O * K].view(O, K)
    decode = _native.mma12_unpack if len(words) == 4 else _native.mma_unpack
    decode(data, a, b, list(words), K, 0, O, w.view(torch.int16), 0)
    return w


def _fresh_call(f, *args):
    """f(*args) with the binding's per-thread workspace switch `fresh` on, put back afterwards."""
    before = _native.local.fresh
    _native.local.fresh = True
    try:
        return f(*args)
    finally:
        _native.local.fresh = before


def _bf16_only(x):
    torch._check(x.dtype == torch.bfloat16, lambda: f"pelk: bf16 activations, not {x.dtype}")


def linear(x, data, a, b, words, bias, out_features, exact):
    """pelk::vllm_linear: x Wᵀ + bias with a packed W, exactly as vLLM's bf16 method in exact mode,
    on the decoded W where the library's way decodes, else as one packed product."""
    K = x.shape[-1]
    O = _padded(out_features)
    if exact:
        weight = _unpack(data, a, b, words, O, K)[:out_features]
        return _BF16[0].apply(types.SimpleNamespace(weight=weight), x, bias)
    _bf16_only(x)
    x2 = x.reshape(-1, K)
    M = x2.shape[0]
    d = _device.index(data)
    if M and _decoded(d, words, O, K, M):
        weight = _unpack(data, a, b, words, O, K)[:out_features]
        return F.linear(x2, weight, bias).view(*x.shape[:-1], out_features)
    if not x2.is_contiguous():
        x2 = x2.contiguous()
    out = torch.empty(M, O, dtype=torch.bfloat16, device=x.device)
    if M:
        if bias is not None and bias.shape[0] != O:
            bias = F.pad(bias, (0, O - bias.shape[0]))
        product = _native.mma12_linear if len(words) == 4 else _native.mma_linear
        _fresh_call(lambda: product(data, a, b, list(words), O, K, x2, _nobias(x.device) if bias is None else bias,
                                    out, _way_given(d, words, O, K, M)))
    if O != out_features:
        out = out[:, :out_features].contiguous()
    return out.view(*x.shape[:-1], out_features)


def embed(ids, data, a, b, words, rows, dim):
    """pelk::vllm_embed: the table's rows that ids name, gathered from the pack."""
    flat = ids.reshape(-1)
    if flat.dtype != torch.int64 or not flat.is_contiguous():
        flat = flat.to(torch.int64).contiguous()
    out = torch.empty(flat.numel(), dim, dtype=torch.bfloat16, device=ids.device)
    if flat.numel():
        gather = _native.mma12_rows if len(words) == 4 else _native.mma_rows
        gather(data, a, b, list(words), dim, rows, flat, out)
    return out.view(*ids.shape, dim)


def logits(x, data, a, b, words, bias, rows, out_features):
    """pelk::vllm_logits: the LM head's product, always packed: X1 where the library would decode."""
    _bf16_only(x)
    K = x.shape[-1]
    flat = x.reshape(-1, K)
    M = flat.shape[0]
    out = torch.empty(M, rows, dtype=torch.bfloat16, device=x.device)
    if M:
        if not flat.is_contiguous():
            flat = flat.contiguous()
        if bias is not None and bias.shape[0] != rows:
            bias = F.pad(bias, (0, rows - bias.shape[0]))
        way = _asker(words)(_gpu(_device.index(data)), rows, K, M)[0]
        imposed = g.X1 if way in (g.DECODE, g.EARLY) else -1
        product = _native.mma12_linear if len(words) == 4 else _native.mma_linear
        _fresh_call(lambda: product(data, a, b, list(words), rows, K, flat, _nobias(x.device) if bias is None else bias,
                                    out, imposed))
    if rows != out_features:
        out = out[:, :out_features].contiguous()
    return out.view(*x.shape[:-1], out_features)


# ---- what the layer methods share -------------------------------------------------------------

_OPERAND = ("pelk_data", "pelk_a", "pelk_b")


def _arrays(p):
    """The three tensors of a pack, in the packed operand's order."""
    if isinstance(p, g.Mma12):
        return p.data, p.exc, p.exc_base
    return p.data, p.blocks, p.block_base


def _words(p):
    """A new list of a pack's words: mma12's four `sym`, mma's three `tiers`."""
    return list(p.sym) if isinstance(p, g.Mma12) else list(p.tiers)


def _same_bits(a, b):
    """Bit-equality of two bf16 tensors (-0.0 and 0.0 differ)."""
    return torch.equal(a.view(torch.int16), b.view(torch.int16))


def _decodes_to(p, w):
    return _same_bits(g.mma_unpack(p), w)


def _drop_placeholders(layer):
    """Removes the parameters a packed save's arrays were loaded into, of either layout."""
    for name in {n for names in BUFFERS.values() for n in names}:
        layer._parameters.pop(name, None)


def _hang(layer, arrays):
    for name, t in zip(_OPERAND, arrays):
        layer.register_buffer(name, t, persistent=False)


def _drop(param):
    """Frees a parameter's storage; the object stays valid for whoever still holds it."""
    if param is None:
        return None
    param.data = param.data.new_empty(0)
    return None


def _trim():
    """Empties the caching allocator's cache once what it holds idle exceeds the device's free memory."""
    d = _device.current()
    if _device.memory_reserved(d) - _device.memory_allocated(d) > _device.mem_get_info(d)[0]:
        _device.empty_cache()
    return None


def _empty_weight(rows_shape, dev):
    return torch.nn.Parameter(torch.empty(rows_shape, dtype=torch.bfloat16, device=dev), requires_grad=False)


def _make_counters(dev, kernels, least):
    for name in kernels:
        _native._counters(name, dev.index or 0, None, 0, least)


def _grow_scratch(dev, n):
    t = _SCRATCH.get(dev)
    if t is None or t.numel() < n:
        _SCRATCH[dev] = torch.empty(n, dtype=torch.bfloat16, device=dev)


def _zero_rows(w, rows):
    """w with zero rows appended up to `rows` (w itself when it has as many)."""
    if rows == w.shape[0]:
        return w
    return F.pad(w, (0, 0, 0, rows - w.shape[0]))


def _pack_rows(w, pack, verify, name):
    """Packs w with its rows raised to a multiple of 64 by zero rows, proved bit for bit when verify is on."""
    w = _zero_rows(w, _padded(w.shape[0]))
    p = pack(w)
    if verify and not _decodes_to(p, w):
        raise ValueError(f"pelk: {name} decoded to other bits than its weights")
    return p


def _repacked(p, pack, verify, name, layout):
    """A save's pack made again in the configured layout, proved against the save's decode."""
    w = g.mma_unpack(p)
    q = pack(w)
    if verify and not _decodes_to(q, w):
        raise ValueError(f"pelk: {name}: the save packed again in the {layout} layout decoded to other bits than "
                         "the save")
    return q


def _other_layout(p, layout):
    return isinstance(p, g.Mma12) != (layout == "mma12")


# ---- loaded-shard checks ----------------------------------------------------------------------

def _missing(kind, loaded, n=0):
    """The wanted shard ids no load delivered, sorted by their text (so 10 before 2)."""
    got = set()
    for i in loaded:
        got.update(i) if isinstance(i, tuple) else got.add(i)
    if None in got:
        return []
    want = ("q", "k", "v") if kind == "qkv" else range(n) if kind == "merged" else (None,)
    return sorted((i for i in want if i not in got), key=str)


def _check_loaded(layer, name):
    """Refuses a weight that vLLM's loader did not fill whole: its pack would hold memory never written."""
    if isinstance(layer, QKVParallelLinear):
        kind, n = "qkv", 0
    elif isinstance(layer, MergedColumnParallelLinear):
        kind, n = "merged", len(layer.output_sizes)
    else:
        kind, n = "one", 0
    ids = [call.arguments.get("loaded_shard_id") for param, call in get_layerwise_info(layer).loaded_weights
           if param == "weight"]
    if kind == "one" and any(i is not None for i in ids):
        return None
    missing = ["weight" if i is None else f"weight {i}" for i in _missing(kind, ids, n)]
    if missing:
        raise ValueError(f"pelk: {name}: the checkpoint has no {', '.join(missing)} for it: its pack would hold "
                         "memory never written")
    return None


# ---- the memory estimate ------------------------------------------------------------------------

def _estimate(lin, other, layout, n, draft=False, fraction=1.0, held=0):
    """(estimate, low): the bytes a GPU holds of the weights with the linear ones packed; low counts
    two thirds of the packed linear bytes."""
    if draft:
        other = held = 0
    plain = lin * (1 - fraction) + other - held
    B = BITS[layout]
    estimate = ((lin * fraction + held) * B / 16 + plain) / n
    low = ((lin * fraction * 2 / 3 + held) * B / 16 + plain) / n
    return estimate, low


def _linear_bytes(c):
    """preflight's (linear bytes, table bytes, experts) of a model configuration; zeros where it
    cannot compute them."""
    from pelk_gpu.preflight import linear_bytes
    try:
        return linear_bytes(_flat(c))
    except TypeError:
        return 0, 0, False


def _flat(c):
    """A configuration's public settings as one mapping, with the full-attention layers' head size
    and KV heads where the model sets them per layer."""
    own = vars(c)
    t = {k: v for k, v in own.items() if not k.startswith("_")}
    types_ = t.get("layer_types") or []
    spec = own.get("_heterogeneity_spec")
    overrides = getattr(spec, "per_layer_overrides", None) or {}
    for i, o in overrides.items():
        if not (i < len(types_) and types_[i] == "full_attention"):
            continue
        if "head_dim" in o:
            t.setdefault("global_head_dim", o["head_dim"])
        if "num_key_value_heads" in o:
            t.setdefault("num_global_key_value_heads", o["num_key_value_heads"])
    return t


# ---- the machine and the model, as the experts method plans with them ----------------------------

def _has_experts(c):
    """Whether a model configuration has routed experts."""
    t = c.get_text_config() if c is not None and hasattr(c, "get_text_config") else c
    return any(getattr(t, k, None) for k in ("num_experts", "num_local_experts", "n_routed_experts"))


def _named(pattern):
    if not _device.is_cuda():
        return False
    return pattern.search(_device.name(_device.current()) or "") is not None


def _h100_here():
    return _named(H100)


def _a100_here():
    return _named(A100)


def _moe_decode_min_here():
    """From how many tokens a step the experts are decoded on this GPU, by its kind."""
    if not _device.is_cuda():
        return MOE_DECODE_MIN
    d = _device.current()
    name = _device.name(d) or ""
    if _device.capability(d)[0] == 9:
        return MOE_DECODE_MIN_H100 if H100.search(name) else MOE_DECODE_MIN_HOPPER
    return MOE_DECODE_MIN_A100 if A100.search(name) else MOE_DECODE_MIN


def _moe_decode_min():
    """The decode threshold: PELK_MOE_DECODE_MIN (negative: never, None) or this GPU's."""
    text = (os.environ.get("PELK_MOE_DECODE_MIN") or "").strip()
    if not text:
        return _moe_decode_min_here()
    try:
        n = int(text, 10)
    except ValueError:
        raise ValueError(f"pelk: PELK_MOE_DECODE_MIN {text!r}: a number of tokens a step (negative: never)") from None
    return None if n < 0 else n


def _measured_acts():
    """Whether the packed products of activations other than plain SiLU are measured: not yet."""
    return False


# ---- the layer methods ------------------------------------------------------------------------

_BIAS_UNDER_EXACT = (
    "has a bias, and exact mode under torch.compile is not bit for bit there yet: inductor adds a bf16 Linear's bias "
    "apart from its matmul, rounding before the add, where exact's product adds it in the GEMM. Serve exact with "
    "--enforce-eager (vLLM's bf16 eager's bits), or compiled without exact")
_ONE_PACK = "pelk: %s holds the same table as the embedding or LM head packed before it: one pack"


class PelkLinearMethod(LinearMethodBase):
    """A packed Linear: a meta-device weight loaded by vLLM, packed once every shard came, and computed
    through pelk::vllm_linear."""

    uses_meta_device = True

    def __init__(self, config, saved=None):
        self.config = config
        self.saved = saved
        self.plain = None
        if saved is not None:
            self.uses_meta_device = False

    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra):
        O, K = sum(output_partition_sizes), input_size_per_partition
        if self.saved is not None:
            shape = list(self.saved["shape"])
            if shape != [O, K]:
                raise ValueError(f"pelk: {getattr(layer, 'prefix', '')}: the save's pack is {shape}, vLLM's layer "
                                 f"[{O}, {K}]")
            _part("_placeholders")(layer, self.saved["layout"])
            return None
        if K % 16 or params_dtype != torch.bfloat16:
            self.plain = UnquantizedLinearMethod()
            self.uses_meta_device = False
            return self.plain.create_weights(layer, input_size_per_partition, output_partition_sizes, input_size,
                                             output_size, params_dtype, **extra)
        weight = ModelWeightParameter(data=torch.empty(O, K, dtype=params_dtype, device="meta"), input_dim=1,
                                      output_dim=0, weight_loader=extra.get("weight_loader"))
        layer.register_parameter("weight", weight)
        initialize_online_processing(layer)
        return None

    def process_weights_after_loading(self, layer):
        if self.plain is not None:
            return self.plain.process_weights_after_loading(layer)
        if getattr(layer, "pelk_words", None) is not None:
            return None
        opts = self.config.opts
        name = getattr(layer, "prefix", "") or ""
        layout = opts["layout"]
        self.no_bias_under_exact(layer, name)
        pack = g.pack_mma12 if layout == "mma12" else g.pack_smallest
        try:
            if self.saved is not None:
                self.config.check_files()
                p = _part("_saved_pack")(layer, self.saved, opts["verify"])
                if _other_layout(p, layout):
                    p = _repacked(p, pack, opts["verify"], name, layout)
                O = p.shape[0]
            else:
                _check_loaded(layer, name)
                O = layer.weight.shape[0]
                p = _pack_rows(layer.weight.data, pack, opts["verify"], name)
        except torch.OutOfMemoryError as e:
            raise self.config.out_of_memory(name, e) from e
        self.publish(layer, name, p, O)
        return None

    def no_bias_under_exact(self, layer, name):
        """Refuses a biased Linear where exact mode runs compiled."""
        if self.config.opts["exact"] and self.config.compiled and getattr(layer, "bias", None) is not None:
            raise ValueError(f"pelk: {name} {_BIAS_UNDER_EXACT}")
        return None

    def pack_loaded(self, layer, name):
        """Packs a Linear that vLLM built and loaded without a quantisation configuration."""
        self.uses_meta_device = False
        opts = self.config.opts
        pack = g.pack_mma12 if opts["layout"] == "mma12" else g.pack_smallest
        try:
            p = _pack_rows(layer.weight.data, pack, opts["verify"], name)
        except torch.OutOfMemoryError as e:
            raise self.config.out_of_memory(name, e) from e
        self.publish(layer, name, p, layer.weight.shape[0])
        return None

    def publish(self, layer, name, p, O):
        """Hangs the pack on the layer for the forward, frees the bf16 weight, records the pack and
        readies the scratch and the kernels' counters."""
        opts = self.config.opts
        g.lib()
        arrays = _arrays(p)
        dev = arrays[0].device
        _drop_placeholders(layer)
        _hang(layer, arrays)
        rows, K = p.shape
        layer.pelk_words = _words(p)
        layer.pelk_out = O
        layer.pelk_exact = opts["exact"]
        layer.pelk_verified = opts["verify"]
        _drop(layer._parameters.pop("weight", None))
        layer.weight = _empty_weight((0, K), dev)
        self.config.packed(name, opts["layout"], layer.pelk_words, arrays)
        if self._kept(dev, layer.pelk_words, rows, K, opts["exact"]):
            _grow_scratch(dev, rows * K)
        _make_counters(dev, ("mma12_linear", "mma_linear"), _native._UNITS)
        _trim()
        return None

    def _decodes(self, dev, words, O, K, cap=None):
        """Whether a step of 1 to the most tokens vLLM runs decodes the whole matrix, asked once per
        band of row counts that share the library's way."""
        vc = getattr(self.config, "_vc", None)
        top = 8192 if vc is None else vc.scheduler_config.max_num_batched_tokens
        if cap:
            top = min(cap, top)
        ask = _asker(words)
        gpu = _gpu(dev.index or 0)
        n = 1
        while n <= top:
            w, last = ask(gpu, O, K, n)
            if _decoding(w, K):
                return True
            if last < n:
                raise RuntimeError(f"pelk: the GPU library's way for [{O}, {K}] at {n} rows ends its band at {last}, "
                                   "below its first row")
            n = last + 1
        return False

    def _kept(self, dev, words, O, K, exact):
        """Whether the layer needs the device's decode scratch: only under CUDA graphs, where no step
        may allocate its decode."""
        vc = getattr(self.config, "_vc", None)
        cc = getattr(vc, "compilation_config", None) if vc is not None else None
        if vc is None or cc is None:
            return True if exact else self._decodes(dev, words, O, K)
        mode = getattr(cc, "cudagraph_mode", None)
        if vc.model_config.enforce_eager or mode is None or mode == CUDAGraphMode.NONE:
            return False
        if exact:
            return True
        m = getattr(cc, "max_cudagraph_capture_size", None)
        return self._decodes(dev, words, O, K, m if isinstance(m, int) and m > 0 else None)

    apply = _trace.linear_method_apply


class PelkEmbeddingMethod(QuantizeMethodBase):
    """A packed embedding or LM head: rows gathered and logits computed from the pack."""

    uses_meta_device = True
    embedding = _trace.embedding_method_lookup
    apply = _trace.embedding_method_logits

    def __init__(self, config, head, saved=None, prefix=""):
        self.config = config
        self.head = head
        self.saved = saved
        self.prefix = prefix
        self.src = None
        self.rows = 0
        if saved is not None:
            self.uses_meta_device = False

    def name(self):
        return self.prefix or ("lm_head" if self.head else "embed_tokens")

    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra):
        self.rows = _padded(sum(output_partition_sizes))
        if params_dtype != torch.bfloat16:
            raise ValueError(f"pelk: {self.name()}: {params_dtype}, bf16 only")
        if self.saved is not None:
            shape = list(self.saved["shape"])
            if shape != [self.rows, input_size_per_partition]:
                raise ValueError(f"pelk: {self.name()}: the save's pack is {shape}, vLLM's layer "
                                 f"[{self.rows}, {input_size_per_partition}]")
            _part("_placeholders")(layer, self.saved["layout"])
            return None
        weight = torch.nn.Parameter(torch.empty(self.rows, input_size_per_partition, dtype=torch.bfloat16,
                                                device="meta"), requires_grad=False)
        set_weight_attrs(weight, {"input_dim": 1, "output_dim": 0})
        layer.register_parameter("weight", weight)
        set_weight_attrs(weight, extra)
        initialize_online_processing(layer)
        return None

    def tie_weights(self, layer, embed_tokens):
        m = getattr(embed_tokens, "quant_method", None)
        if not isinstance(m, PelkEmbeddingMethod) or m.head or self.saved is not None:
            layer.quant_method = UnquantizedEmbeddingMethod()
            return layer.quant_method.tie_weights(layer, embed_tokens)
        self.src = embed_tokens
        weight = torch.nn.Parameter(torch.empty(0, layer.embedding_dim, dtype=torch.bfloat16), requires_grad=False)
        set_weight_attrs(weight, {"input_dim": 1, "output_dim": 0, "weight_loader": _part("_ignore_load")})
        layer.weight = weight
        return layer

    def process_weights_after_loading(self, layer):
        if getattr(layer, "pelk_words", None) is not None:
            return None
        opts = self.config.opts
        name = self.name()
        pack = g.pack_mma12 if opts["layout"] == "mma12" else g.pack_mma
        try:
            if self.src is not None:
                return self.share(layer, self.src, name)
            if self.saved is not None:
                self.config.check_files()
                p = _part("_saved_pack")(layer, self.saved, opts["verify"])
                if _other_layout(p, opts["layout"]):
                    p = _repacked(p, pack, opts["verify"], name, opts["layout"])
            else:
                _check_loaded(layer, name)
                w = layer.weight.data
                twin = self.config.twin(layer, w)
                if twin is not None:
                    log.info(_ONE_PACK, name)
                    _drop(layer._parameters.pop("weight", None))
                    return self.share(layer, twin, name)
                p = pack(w)
                if opts["verify"] and not _decodes_to(p, w):
                    raise ValueError(f"pelk: {name} decoded to other bits than its weights")
        except torch.OutOfMemoryError as e:
            raise self.config.out_of_memory(name, e) from e
        self.publish(layer, name, _arrays(p), _words(p), p.shape[0])
        return None

    def publish(self, layer, name, t, words, rows):
        """Hangs a pack's tensors on the table, frees its bf16 weight and records the pack."""
        opts = self.config.opts
        dim = layer.embedding_dim
        g.lib()
        dev = t[0].device
        _drop_placeholders(layer)
        _hang(layer, t)
        layer.pelk_words = list(words)
        layer.pelk_out = rows
        layer.pelk_verified = opts["verify"]
        _drop(layer._parameters.pop("weight", None))
        layer.weight = _empty_weight((0, dim), dev)
        self.config.packed(name, opts["layout"], layer.pelk_words, t)
        _make_counters(dev, ("mma12_linear", "mma_linear"), _native._UNITS)
        _trim()
        return None

    def share(self, layer, src, name):
        """Gives the layer the pack of a table packed before it: the same tensors, no second pack."""
        if getattr(src, "pelk_words", None) is None:
            raise RuntimeError(f"pelk: {name} is tied to an embedding that is not packed: the checkpoint gave it no "
                               "weight")
        self.publish(layer, name, tuple(getattr(src, n) for n in _OPERAND), src.pelk_words, src.pelk_out)
        return None

    def pack_loaded(self, layer, name):
        """Packs a table that vLLM built and loaded with its own method, then takes the layer over."""
        opts = self.config.opts
        w = layer.weight.data
        w = _zero_rows(w, _padded(w.shape[0]))
        try:
            twin = self.config.twin(layer, w)
            if twin is not None:
                log.info(_ONE_PACK, name)
                self.share(layer, twin, name)
            else:
                p = g.pack_mma12(w) if opts["layout"] == "mma12" else g.pack_mma(w)
                if opts["verify"] and not _decodes_to(p, w):
                    raise ValueError(f"pelk: {name} decoded to other bits than its weights")
                self.publish(layer, name, _arrays(p), _words(p), w.shape[0])
        except torch.OutOfMemoryError as e:
            raise self.config.out_of_memory(name, e) from e
        self.adopted(layer)
        return None

    def adopted(self, layer):
        """Makes this method the layer's, and the layer one of the configuration's tables."""
        layer.quant_method = self
        layer.use_fused_embedding = False
        self.config.tables.append(weakref.ref(layer))
        return None


class PelkSavedEmbeddingMethod(UnquantizedEmbeddingMethod):
    """A packed save's table that does not stay packed: decoded once into vLLM's bf16 weight."""

    def __init__(self, config, saved):
        super().__init__()
        self.config = config
        self.saved = saved

    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra):
        super().create_weights(layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                               params_dtype, **extra)
        _part("_placeholders")(layer, self.saved["layout"])
        return None

    def process_weights_after_loading(self, layer):
        if getattr(layer, "pelk_decoded", False):
            return None
        self.config.check_files()
        rows, columns = self.saved["shape"]
        weight = layer.weight.data
        if columns != weight.shape[1] or rows > weight.shape[0]:
            raise ValueError(f"pelk: {getattr(layer, 'prefix', '')}: the save's pack is {[rows, columns]}, vLLM's "
                             f"layer {list(weight.shape)}")
        _part("_saved_pack")(layer, self.saved, self.config.opts["verify"], out=weight[:rows])
        weight[rows:].zero_()
        for name in BUFFERS[self.saved["layout"]]:
            layer._parameters.pop(name, None)
        layer.pelk_decoded = True
        return super().process_weights_after_loading(layer)


_SWIGLU = ("limit", "alpha", "beta")


def _swiglu(moe):
    """The SwiGLU parameters that the experts configuration sets, as (short name, value)."""
    return [(k, getattr(moe, "swiglu_" + k, None)) for k in _SWIGLU if getattr(moe, "swiglu_" + k, None) is not None]


def _fused_act(moe):
    """The activation that the packed experts' first product applies itself: 1 SiLU, 2 GELU (tanh), 0 none."""
    if _swiglu(moe):
        return 0
    code = {MoEActivation.SILU: 1, MoEActivation.GELU_TANH: 2}.get(moe.activation, 0)
    return code if moe.intermediate_size_per_partition % 64 == 0 else 0


def _experts_missing(loaded, E, gated=True):
    """The (expert, shard) pairs no load delivered, told as "expert {e}'s {s}"; None when the shard ids
    are not vLLM's w1, w2, w3 (the loads cannot tell then)."""
    pairs = set(loaded)
    if not {s for _, s in pairs} <= {"w1", "w2", "w3"}:
        return None
    shards = ("w1", "w3", "w2") if gated else ("w1", "w2")
    want = [(e, s) for e in range(E) for s in shards]
    return [f"expert {e}'s {s}" for e, s in sorted(p for p in want if p not in pairs)]


def _experts(up, down, E, x, plan, ids, weights, act, activation, config):
    """The packed experts' product: the up product per (token, expert) pair, the activation (the
    product's own where it fuses one), then the down product summed per token by the routing weights."""
    if act:
        h = g.mma_moe(up, E, x, plan, ids, act)
    else:
        gate = g.mma_moe(up, E, x, plan, ids, 0)
        width = gate.shape[1] // 2 if activation.is_gated else gate.shape[1]
        h = gate.new_empty(gate.shape[0], width)
        apply_moe_activation(activation, h, gate, activation_config=config)
    return g.mma_moe(down, E, h, plan, ids, 0, None, weights, gather=False)


class PelkMoEMethod(OnlineMoEMethodBase):
    """Packed routed experts: the two stacks packed after loading, the packed experts' product for
    small steps and vLLM's own kernel on the decoded experts from `decode_min` tokens on."""

    def __init__(self, config, moe):
        super().__init__(moe)
        self.config = config
        self.ref = None
        self.act = _fused_act(moe)
        self.act_config = None if self.act else ApplyMoEActivationConfig.from_configs(moe, FusedMoEQuantConfig.make())
        exact = config.opts["exact"]
        self.decode_min = 0 if exact else _moe_decode_min()
        if self.decode_min is None:
            return
        ref = UnquantizedFusedMoEMethod(moe)
        if ref.unquantized_backend == UnquantizedMoeBackend.TRITON:
            self.ref = ref
            return
        if exact:
            raise ValueError("pelk: exact mode runs a mixture of experts' layers by vLLM's Triton kernel on their "
                             f"experts decoded; vLLM picks {ref.unquantized_backend.value} for bf16's here, whose "
                             "weights it lays out otherwise: leave exact off")
        self.decode_min = None

    @property
    def topk_indices_dtype(self):
        return None if self.ref is None else self.ref.topk_indices_dtype

    @staticmethod
    def unsupported(layer, exact=False):
        """Why these experts cannot be packed; None when they can."""
        moe = layer.moe_config
        act = moe.activation
        I, H = moe.intermediate_size_per_partition, moe.hidden_dim
        swiglu = _swiglu(moe)
        if moe.moe_parallel_config.use_ep:
            return "expert parallel"
        if moe.has_bias:
            return "experts with biases"
        if not apply_moe_activation_supported(act):
            return f"activation {act.value}"
        measured = act == MoEActivation.SILU and I % 64 == 0 and (exact or not swiglu)
        if not measured and not _measured_acts():
            parameters = "".join(f", {k} {v}" for k, v in swiglu)
            return f"activation {act.value}{parameters}, intermediate {I}: its products are not measured yet"
        if layer.apply_router_weight_on_input:
            return "router weights applied to the input"
        if layer.params_dtype != torch.bfloat16:
            return f"{layer.params_dtype}, not bf16"
        if getattr(moe, "hidden_dim_unpadded", None) not in (None, H) or \
                getattr(moe, "intermediate_size_per_partition_unpadded", None) not in (None, I):
            return f"hidden {H} or intermediate {I} padded for this backend"
        gated = 2 * I if act.is_gated else I
        if gated % 64 or H % 64:
            return f"hidden {H} or intermediate {I} (a rank's) is not a size the packs take"
        return None

    @property
    def supports_eplb(self):
        return False

    def get_fused_moe_quant_config(self, layer):
        return FusedMoEQuantConfig.make()

    def process_weights_after_loading(self, layer):
        """Packs the two expert stacks, each as one matrix, once every expert's shards came."""
        if getattr(layer, "pelk_moe", None) is not None:
            return None
        opts = self.config.opts
        pack = g.pack_mma12 if opts["layout"] == "mma12" else g.pack_smallest
        E = layer.w13_weight.shape[0]
        info = get_layerwise_info(layer)
        loaded = [(call.arguments.get("expert_id"), call.arguments.get("shard_id"))
                  for param, call in info.loaded_weights if param in ("w13_weight", "w2_weight")]
        missing = _experts_missing(loaded, E, layer.moe_config.is_act_and_mul)
        total = info.load_numel_total
        if missing is None:
            missing = [f"{total - info.load_numel:,} of its experts' weights"] if total and info.load_numel < total \
                else []
        name = layer.layer_name
        if missing:
            more = " ..." if len(missing) > 8 else ""
            raise ValueError(f"pelk: {name}: the checkpoint has no {', '.join(missing[:8])}{more} for it: its packs "
                             "would hold memory never written")
        packs = []
        for stack in ("w13", "w2"):
            w = getattr(layer, stack + "_weight").data
            flat = w.reshape(-1, w.shape[-1])
            try:
                p = pack(flat)
                if opts["verify"] and not _decodes_to(p, flat):
                    raise ValueError(f"pelk: {name}'s {stack} decoded to other bits than its weights")
            except torch.OutOfMemoryError as e:
                raise self.config.out_of_memory(f"{name}'s {stack}", e) from e
            arrays = _arrays(p)
            for part, t in zip(("data", "a", "b"), arrays):
                layer.register_buffer(f"pelk_{stack}_{part}", t, persistent=False)
            d = w.device
            _drop(layer._parameters.pop(stack + "_weight", None))
            del w, flat
            setattr(layer, stack + "_weight", _empty_weight((0,), d))
            self.config.packed(f"{name}.{stack}", opts["layout"], _words(p), arrays)
            packs.append(p)
        g.lib()
        layer.pelk_moe = (packs[0], packs[1], E)
        layer.pelk_verified = opts["verify"]
        _make_counters(d, ("mma12_moe", "mma_moe"), 65536)
        if self.ref is not None:
            self.ref._init_moe_kernel(layer)
            _grow_scratch(d, sum(p.shape[0] * p.shape[1] for p in packs))
        _trim()
        return None

    def apply(self, layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input):
        """The layer's output [T, H]: vLLM's kernel on the decoded experts from `decode_min` tokens on,
        else the packed experts' product."""
        up, down, E = layer.pelk_moe
        if x.shape[0] == 0:
            return torch.empty_like(x)
        return _fresh_call(self._routed, layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input,
                           up, down, E)

    def _routed(self, layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input, up, down, E):
        ids = topk_ids if topk_ids.dtype == torch.int64 else topk_ids.to(torch.int64)
        plan = g.moe_way(ids, E)
        if self.ref is not None and x.shape[0] >= self.decode_min:
            s = _SCRATCH[x.device]
            P = ids.numel()
            n13 = up.shape[0] * up.shape[1]
            w1 = g.mma_moe_unpack(up, E, plan, P, s[:n13]).view(E, -1, up.shape[1])
            w2 = g.mma_moe_unpack(down, E, plan, P, s[n13:n13 + down.shape[0] * down.shape[1]]).view(
                E, -1, down.shape[1])
            return self.ref.moe_kernel.apply(
                hidden_states=x, w1=w1, w2=w2, topk_weights=topk_weights, topk_ids=topk_ids,
                activation=layer.activation, apply_router_weight_on_input=layer.apply_router_weight_on_input,
                global_num_experts=layer.global_num_experts, expert_map=layer.expert_map,
                shared_experts=shared_experts, shared_experts_input=shared_experts_input)
        return _experts(up, down, E, x, plan, ids, topk_weights, self.act, layer.activation, self.act_config)


# ---- after loading: what vLLM builds without a quantisation configuration -------------------------

REPORT_ROWS = 4096
_FUSED = "the model gathers its rows from the bf16 table itself"


def _hook_load():
    """Wraps vLLM's after-load step so that the after-load pass follows it; once per process."""
    from vllm.model_executor.model_loader import base_loader
    own = base_loader.process_weights_after_loading
    if getattr(own, "pelk", False):
        return None

    def process_weights_after_loading(model, model_config, target_device):
        own(model, model_config, target_device)
        _part("_after_load")(model)
        return None

    process_weights_after_loading.pelk = True
    base_loader.process_weights_after_loading = process_weights_after_loading
    return None


def _pelk_config(c):
    """The PelkConfig behind a layer's quantisation configuration (a pre-quantised checkpoint's inner one)."""
    if vllm_weights is not None and isinstance(c, vllm_weights.PelkQuantConfig):
        c = c.pelk
    return c if isinstance(c, PelkConfig) else None


def _after_load(model):
    """Packs the tables and Linears vLLM built without the configuration, and reports them."""
    cfg = None
    for m in model.modules():
        cfg = _pelk_config(getattr(m, "quant_config", None))
        if cfg is not None:
            break
    if cfg is None or cfg.opts is None:
        return None
    with torch.no_grad():
        tables = _after_load_tables(model, cfg)
        lins = _after_load_linears(model, cfg)
    if tables or lins:
        parts = [", ".join(tables), f"{len(lins)} Linears" if lins else ""]
        log.info("pelk: packed once loaded (vLLM builds them without a quantization config): %s",
                 "; ".join(p for p in parts if p))
    kept = [name or type(m).__name__ for name, m in model.named_modules()
            if isinstance(m, VocabParallelEmbedding) and getattr(m, "pelk_words", None) is None
            and m.num_embeddings >= REPORT_ROWS]
    if kept:
        log.info("pelk: as vLLM runs them: %s", ", ".join(kept))
    return None


def _towers_on():
    """The switch of the towers' plain Linears: off."""
    return False


def _bf16_matrix(w, cols=16):
    """Whether w is a packable 16-bit matrix: 2-D, not empty, bf16, on the GPU, columns a multiple of cols."""
    return (isinstance(w, torch.Tensor) and w.dim() == 2 and w.numel() > 0 and w.dtype == torch.bfloat16
            and _device.on_gpu(w) and w.shape[1] % cols == 0)


def _language_model(model):
    """The model's separate language model, or None."""
    get = getattr(model, "get_language_model", None)
    if not callable(get):
        return None
    try:
        lm = get()
    except Exception:
        return None
    return lm if isinstance(lm, torch.nn.Module) and lm is not model else None


def _after_load_linears(model, cfg):
    """Packs the large Linears of mixers (and, behind its switch, of towers) that vLLM left 16-bit;
    returns their names."""
    lm = _language_model(model)
    towers = _towers_on()
    inside = None if lm is None else {id(m) for m in lm.modules()}
    parent = {}
    for m in model.modules():
        for child in m.children():
            parent[id(child)] = m
    exact = cfg.opts["exact"]
    done = []
    for name, m in list(model.named_modules()):
        tower = towers and inside is not None and id(m) not in inside
        if isinstance(m, LinearBase):
            if getattr(m, "quant_config", None) is not None or type(getattr(m, "quant_method", None)) \
                    is not UnquantizedLinearMethod:
                continue
            up = parent.get(id(m))
            if not tower and (up is None or type(up).__name__ not in MIXERS):
                continue
        elif type(m) is torch.nn.Linear:
            if not tower or exact or (m.bias is not None and m.bias.dtype != torch.bfloat16):
                continue
        else:
            continue
        w = getattr(m, "weight", None)
        if not _bf16_matrix(w) or w.numel() < SMALL_LINEAR or not cfg.packs(name):
            continue
        if exact and cfg.compiled and getattr(m, "bias", None) is not None and not getattr(m, "skip_bias_add", False):
            continue
        method = PelkLinearMethod(cfg, None)
        method.pack_loaded(m, name)
        if isinstance(m, LinearBase):
            m.quant_method = method
        else:
            m.forward = types.MethodType(_trace.plain_linear_forward, m)
        done.append(name)
    return done


def _after_load_tables(model, cfg):
    """Packs the embeddings and LM heads vLLM loaded with its plain method, a tied group once;
    returns one description per packed group."""
    fused = {id(getattr(m, "embed_tokens", None)) for m in model.modules() if getattr(m, "replicated_embed", False)
             is True}
    groups = {}
    for name, m in model.named_modules():
        if not isinstance(m, VocabParallelEmbedding) or type(getattr(m, "quant_method", None)) \
                is not UnquantizedEmbeddingMethod or not _bf16_matrix(getattr(m, "weight", None)):
            continue
        groups.setdefault(id(m.weight), []).append((name, m))
    done = []
    for members in groups.values():
        members.sort(key=lambda nm: isinstance(nm[1], ParallelLMHead))
        names = [n for n, _ in members]
        if any(id(m) in fused for _, m in members):
            why = _FUSED
        else:
            why = next((w for w in (cfg.table_why(m, isinstance(m, ParallelLMHead)) for _, m in members) if w), None)
        if why is not None:
            if why is not cfg.plan[2]:
                one = len(members) == 1
                cfg.note(f"{', '.join(names)} stay{'s' if one else ''} as vLLM runs {'it' if one else 'them'} ({why})")
            continue
        first_name, first = members[0]
        method = PelkEmbeddingMethod(cfg, isinstance(first, ParallelLMHead), None, first_name)
        method.uses_meta_device = False
        method.pack_loaded(first, first_name)
        for name, m in members[1:]:
            more = PelkEmbeddingMethod(cfg, isinstance(m, ParallelLMHead), None, name)
            more.uses_meta_device = False
            more.share(m, first, name)
            more.adopted(m)
        done.append(" and ".join(names) + (" (one pack)" if len(members) > 1 else ""))
    return done


ROWS_AT_ONCE = 16777216


def _same_rows(layer, w):
    """Whether the pack of a published table decodes to exactly the bits of w (+0 and -0 differ),
    decoded in chunks of whole 64-row blocks of at most 2^24 values."""
    p = _pack_of(layer)
    K = w.shape[1]
    step = max(ROWS_AT_ONCE // K // 64 * 64, 64)
    buf = torch.empty(step * K, dtype=torch.bfloat16, device=w.device)
    for r in range(0, w.shape[0], step):
        n = min(w.shape[0] - r, step)
        got = g.mma_unpack(p, buf[:n * K], r, n)
        if not torch.equal(got.view(torch.int16), w[r:r + n].view(torch.int16)):
            return False
    return True


def _pack_of(layer):
    """The pack object over a packed table's buffers (four words: mma12, hb in the first word's low byte)."""
    shape = (layer.pelk_out, layer.embedding_dim)
    arrays = (layer.pelk_data, layer.pelk_a, layer.pelk_b)
    words = layer.pelk_words
    if len(words) == 4:
        return g.Mma12(shape, *arrays, int(words[0]) & 255)
    return g.Mma(shape, *arrays, words)


# ---- packed saves in vLLM's layers --------------------------------------------------------------

def _placeholders(layer, layout):
    """One empty parameter per pack buffer of the layout, each loaded whole by `_take_whole`."""
    for name in BUFFERS[layout]:
        kind = fmt.DTYPES[layout][BUFFERS[layout].index(name)]
        t = torch.empty(0, dtype=torch.uint8 if kind == "U8" else torch.int32)
        param = torch.nn.Parameter(t, requires_grad=False)
        set_weight_attrs(param, {"weight_loader": _take_whole})
        layer.register_parameter(name, param)
    return None


def _take_whole(param, loaded_weight, *shard):
    """A save's buffer taken as the checkpoint holds it (shard ids are ignored)."""
    param.data = loaded_weight.to(param.device)
    return None


def _ignore_load(param, loaded_weight):
    """Drops a checkpoint tensor: a tied LM head computes from its packed embedding."""
    return None


# bytes of data per 1024 weights: the mma layout's full and compact forms, mma12
_BLOCK_BYTES = {2: 1280, 3: 768, 255: 1280}
_MMA12_BLOCK = 1536
_OLD_TAG = 255


def _pack_fits(prefix, e, data, a, b):
    """Refuses pack buffers that do not hold what the save's shape names, before any decode: the
    kernel would read or write past them."""
    layout = e["layout"]
    rows, cols = (int(x) for x in e["shape"])

    def refuse(buffer, got, want):
        return ValueError(f"pelk: {prefix}: the save's pack buffers are not its pelk.json shape's "
                          f"({buffer}: {got}, {want} wanted)")

    if rows <= 0 or cols <= 0 or rows % 64 or cols % 16:
        raise refuse("shape", [rows, cols], "rows a multiple of 64 and columns of 16")
    names = BUFFERS[layout]
    for name, t, kind in zip(names, (data, a, b), fmt.DTYPES[layout]):
        want = torch.uint8 if kind == "U8" else torch.int32
        if t.dtype != want or t.dim() != 1:
            raise refuse(name, f"{str(t.dtype).removeprefix('torch.')} of shape {list(t.shape)}",
                         f"a row of {str(want).removeprefix('torch.')}")
    n = rows * cols // 1024
    per = _MMA12_BLOCK if layout == "mma12" else _BLOCK_BYTES.get(int(e["tiers"][0]) >> 24, 1280)
    if data.numel() != n * per:
        raise refuse(names[0], data.numel(), n * per)
    if b.numel() != n + 1:
        raise refuse(names[2], b.numel(), n + 1)
    if layout == "mma12" and a.numel() % 4:
        raise refuse(names[1], a.numel(), "a multiple of 4")
    base = b.to(torch.int64)
    if layout == "mma12":
        flagged = bool((base < 0).any())
    else:
        base, flagged = base & 0x7FFFFFFF, False  # mma marks blocks in the top bit
    if flagged or bool((base[:-1] > base[1:]).any()) or int(base.max()) > a.numel():
        raise refuse(names[2], f"offsets up to {int(base.max())}",
                     f"rising offsets within the {a.numel()} entries of {names[1]}")
    return None


def _saved_pack(layer, e, verify, out=None):
    """The pack object of a save's loaded buffers; decoded into `out` when given, and proved against
    pelk.json's SHA-256 of each tensor when verify is on."""
    names = BUFFERS[e["layout"]]
    data, a, b = (getattr(layer, n).data for n in names)
    prefix = getattr(layer, "prefix", "")
    if data.numel() == 0:
        raise ValueError(f"pelk: {prefix}: the save's pack did not load")
    _pack_fits(prefix, e, data, a, b)
    shape = tuple(e["shape"])
    if e["layout"] == "mma12":
        p = g.Mma12(shape, data, a, b, int(e["hb"]))
    else:
        p = g.Mma(shape, data, a, b, [int(t) for t in e["tiers"]])
    if out is None and not verify:
        return p
    w = g.mma_unpack(p, None if out is None else out.view(-1))
    if verify:
        from pelk_gpu.model import sha256
        r = 0
        for t in e["tensors"]:
            n = t["shape"][0]
            if sha256(w[r:r + n]) != t["sha256"]:
                raise ValueError(f"pelk: {t['name']} decodes to other bits than pelk.json's sha256")
            r += n
    return p


# ---- the memory plan's packed tables ------------------------------------------------------------

def _held(other, plan, one):
    """The bytes of the tables' 16-bit `other` that go into packs under the table plan."""
    embed, head, _ = plan
    if one:
        return other * embed
    return other // 2 * (int(bool(embed)) + int(bool(head)))


# ---- one family's embedding kept plain ----------------------------------------------------------

_PLE = "vllm.models.qwen4_exp.nvidia.ngram_embedding"


def _ple_plain():
    """Makes the n-gram embedding's method factory see no configuration under pelk; once, and only
    when vLLM's module is loaded already."""
    mod = sys.modules.get(_PLE)
    cls = getattr(mod, "Qwen4ExpPLEEmbeddingMethod", None) if mod is not None else None
    own = getattr(cls, "from_quant_config", None) if cls is not None else None
    if own is None or getattr(own, "pelk", False):
        return None

    def from_quant_config(quant_config, prefix, embedding_dtype=None):
        if isinstance(quant_config, PelkConfig):
            quant_config = None
        return own(quant_config, prefix, embedding_dtype)

    from_quant_config.pelk = True
    cls.from_quant_config = staticmethod(from_quant_config)
    return None


# ---- the lossless KV cache: the decision, its refusals, its tables ---------------------------------

def _text_config(hf_config):
    if hf_config is not None and hasattr(hf_config, "get_text_config"):
        return hf_config.get_text_config()
    return hf_config


def _kv_decide(vc, kv, hf_config, exact=False, verify=False):
    """(mode, reason, level) of the lossless KV cache for this configuration; ValueError where kv
    lossless is refused."""
    if kv == "off":
        return "off", None, None
    if kv == "auto" and (exact or verify):
        what, cost = ("exact", "run every request on a bf16 copy of its cache (slower, more memory)") if exact \
            else ("verify", "keep a bf16 copy of the cache (more memory)")
        return ("off", f"pelk: the KV cache stays vLLM's (kv auto): {what} is on, and with the lossless KV cache it "
                       f"would {cost}: kv lossless asks for that", "info")
    from vllm.platforms import current_platform

    from pelk_gpu import kvplan
    why = _kv_refusals(vc, hf_config, window=False)
    window = _kv_window(vc)
    joined = "; ".join(why + ([window] if window else []))
    if kv == "auto":
        try:
            name = str(current_platform.get_device_name() or "")
        except Exception:
            name = ""
        if not KV_AUTO.search(name):
            return ("off", "pelk: the KV cache stays vLLM's here (kv auto holds it on an A100, an L4, an H100 and a "
                           f"GH200, where it is measured faster; this is {name or 'a GPU of unknown name'}: kv "
                           "lossless turns it on)", "info")
        newer = _kv_unmeasured(hf_config)
        if newer:
            return ("off", "pelk: the KV cache stays vLLM's (kv auto): it is not measured faster than vLLM's own yet "
                           f"for a model of {newer}: kv lossless turns it on", "info")
        if not why and window is None:
            return "lossless", None, None
        return "off", f"pelk: the KV cache stays vLLM's (kv auto): {joined}", "info"
    if why:
        raise ValueError(f"pelk: kv lossless is not held here: {joined}")
    if window is None:
        return "lossless", None, None
    return ("off", f"pelk: kv lossless is off for this run, and vLLM's own KV cache serves the model's window: "
                   f"{window}; serve with --max-model-len {kvplan.bands()[-1]} or less to use it", "warning")


def _kv_window(vc):
    """None when the tables' bands reach --max-model-len, else why they do not."""
    from pelk_gpu import kvplan
    mml = vc.model_config.max_model_len
    if kvplan.band(mml) is not None:
        return None
    return f"--max-model-len {mml:,}: the KV cache's tables cover up to {kvplan.bands()[-1]:,} positions"


def _kv_unmeasured(hf_config):
    """The model shapes kv auto is not measured on, joined by " and "; None when there are none."""
    tc = _text_config(hf_config)
    hd = getattr(tc, "head_dim", None)
    if not hd:
        hd = (getattr(tc, "hidden_size", 0) or 0) // max(getattr(tc, "num_attention_heads", 1) or 1, 1)
    out = ["head size 256"] if hd == 256 else []
    types_ = getattr(tc, "layer_types", None) or []
    if any("linear" in str(t) for t in types_):
        out.append("linear-attention layers")
    return " and ".join(out) or None


def _kv_backend(vc):
    """Routes vLLM's full-attention layers to the CUSTOM back end (a new mapping; the old one stays)."""
    per = vc.attention_config.backend_per_kind or {}  # None stands for no choice per kind, as {} does
    if per.get("full_attention") is AttentionBackendEnum.CUSTOM:
        return None
    vc.attention_config.backend_per_kind = {**dict(per), "full_attention": AttentionBackendEnum.CUSTOM}
    return None


def _kv_refusals(vc, hf_config, window=True):
    """Every reason the lossless KV cache cannot serve this configuration, one short text each."""
    from vllm.platforms import current_platform

    from pelk_gpu import vllm_cache
    pc, mc, cc = vc.parallel_config, vc.model_config, vc.cache_config
    out = []
    if pc.tensor_parallel_size > 1 or pc.pipeline_parallel_size > 1 or pc.decode_context_parallel_size > 1 \
            or pc.prefill_context_parallel_size > 1:
        out.append("tensor, pipeline and context parallel are not held yet (one GPU)")
    if vc.speculative_config is not None:
        out.append("speculative decoding is not held yet")
    if cc.cache_dtype not in ("auto", "bfloat16"):
        out.append(f"--kv-cache-dtype {cc.cache_dtype}: kv lossless is the KV cache's dtype (leave it auto)")
    # None: vLLM's platform picks the block size after the configuration is built; the model's build
    # checks the size it picked.
    if cc.block_size is not None and cc.block_size % vllm_cache.PT != 0:
        out.append(f"--block-size {cc.block_size}: a multiple of {vllm_cache.PT}")
    backend = pc.distributed_executor_backend
    if backend is not None and backend != "uni":
        out.append(f"--distributed-executor-backend {backend}: the engine's scheduler and the worker must be one "
                   "process")
    if getattr(cc, "kv_offloading_size", None) or vc.kv_transfer_config is not None:
        out.append("KV connectors and KV offloading move the cache as bf16 (not held)")
    if mc.dtype != torch.bfloat16:
        out.append(f"{mc.dtype}: bf16 only")
    tc = _text_config(hf_config)
    f = _flat(tc) if tc is not None else {}
    if getattr(tc, "kv_lora_rank", None):
        out.append("a model with multi-head latent attention (MLA) keeps another cache")
    kinds = getattr(tc, "layer_types", None) or []
    if (getattr(tc, "sliding_window", None) and getattr(tc, "use_sliding_window", True)) \
            or any("sliding" in str(t) or "mamba" in str(t) for t in kinds):
        out.append("sliding window and state-space layers are not held")
    nh = f.get("num_attention_heads") or 0
    nkv = f.get("num_key_value_heads") or f.get("num_attention_heads") or 0
    hd = f.get("head_dim") or (f.get("hidden_size") or 0) // max(f.get("num_attention_heads") or 1, 1)
    if hd not in vllm_cache.HEAD_SIZES:
        out.append(f"head size {hd}: 128 or 256 only")
    if nkv and nh // nkv > vllm_cache.MAX_GROUP:
        out.append(f"{nh // nkv} query heads to a KV head: up to {vllm_cache.MAX_GROUP}")
    cap = current_platform.get_device_capability()
    if cap is not None and cap.major not in (8, 9):
        out.append(f"compute capability {cap.major}.{cap.minor}: Ampere, Ada and Hopper only so far")
    if window:
        text = _kv_window(vc)
        if text:
            out.append(text)
    forced = vc.attention_config.backend
    if forced is not None and forced is not AttentionBackendEnum.CUSTOM:
        out.append(f"--attention-backend {forced.name}: the KV cache's own backend takes the full-attention layers")
    custom = AttentionBackendEnum.CUSTOM
    if custom.is_overridden() and custom.get_path() != vllm_cache.BACKEND_PATH:
        out.append("another plugin holds vLLM's CUSTOM attention backend")
    return out


def _first_line(e):
    return str(e).split("\n", 1)[0][:300]


def _kv_prepare(vc, o):
    """At configuration time: the KV decision, the tables found or made, and the outcome written into
    vLLM's configuration for the processes that build the model; returns the mode."""
    from pelk_gpu import kvplan
    mc = vc.model_config
    mode, reason, level = _kv_decide(vc, o[4], mc.hf_config, o[1], o[2])
    if reason:
        (log.warning if level == "warning" else log.info)(reason)
    pc = vc.additional_config.get(KEY)
    if not isinstance(pc, dict):
        pc = vc.additional_config[KEY] = {}
    if mode == "off":
        pc["kv"] = "off"
        return "off"
    try:
        E = {"trust_remote_code": mc.trust_remote_code, "download_dir": vc.load_config.download_dir}
        if mc.tokenizer != mc.model:
            E["tokenizer"] = mc.tokenizer
        mm = getattr(mc, "multimodal_config", None)
        if mm is not None and mm.language_model_only:
            E["language_model_only"] = True
        if mc.quantization == NAME:
            E["quantization"] = NAME
            E["additional_config"] = {KEY: {"layout": o[0], "fraction": o[3], "kv": "off"}}
        E = {k: v for k, v in E.items() if v is not None}
        path = kvplan.ensure(mc.model, lambda n: _kv_key(vc, n), E, log.info, mc.revision, mc.max_model_len)
        tables = kvplan.Tables(path)
        if o[4] == "auto" and max(tables.meta["held_out_rate"].values()) > kvplan.REFUSED:
            raise ValueError(kvplan.refusal(tables.meta))
    except Exception as e:
        if o[4] != "auto":
            raise
        log.warning("pelk: the KV cache stays vLLM's (kv auto): its tables for %s could not be had (%s: %s); kv "
                    "lossless asks for them and says why they are not there", mc.model, type(e).__name__,
                    _first_line(e))
        pc["kv"] = "off"
        return "off"
    _kv_backend(vc)
    pc["kv"] = "lossless"
    pc["kv_tables"] = {"path": path}
    sc = vc.scheduler_config
    if sc.scheduler_cls != SCHEDULER:
        old = sc.scheduler_cls
        pc["scheduler_cls"] = old if old is None or isinstance(old, str) else f"{old.__module__}.{old.__qualname__}"
        sc.scheduler_cls = SCHEDULER
    return "lossless"


def _kv_key(vc, positions):
    """The key of this configuration's tables file for one band of positions."""
    from pelk_gpu import kvplan
    mc, pc = vc.model_config, vc.parallel_config
    return kvplan.key(mc.model, mc.revision, mc.hf_config, pc.tensor_parallel_size, pc.pipeline_parallel_size,
                      positions)


def _kv_setup(vc, given, verify=False, exact=False):
    """At model build: refuses what the cache cannot serve, finds the tables, hands them to the
    cache's state and refuses tables that do not fit; returns {"path": ...}."""
    from pelk_gpu import kvplan, vllm_cache
    mc = vc.model_config
    why = _kv_refusals(vc, mc.hf_config)
    if why:
        raise ValueError(f"pelk: kv lossless is not held here: {'; '.join(why)}")
    _kv_backend(vc)
    if given and not isinstance(given, Mapping):
        raise ValueError(f"pelk: --additional-config's \"pelk\" kv_tables is a {type(given).__name__}, not an object "
                         "with \"path\"")
    path = given.get("path") if given else None
    if not path:
        path = ""
        for n in kvplan.bands():
            if n < mc.max_model_len:
                continue
            candidate = os.path.join(kvplan.cache_dir(), f"kvtab-{_kv_key(vc, n)}.npz")
            if os.path.exists(candidate):
                path = candidate
                break
    if not path or not os.path.exists(path):
        raise ValueError(f"pelk: kv lossless has no tables for {mc.model} ({path}): they are made on a first start by "
                         "vllm serve's engine process; make them by hand with python -m pelk_gpu kvplan MODEL")
    tables = vllm_cache.use_tables(path, verify, exact)
    positions, mml = tables.meta["positions"], mc.max_model_len
    if positions < mml:
        raise ValueError(f"pelk: kv lossless: the tables {path} are made for {positions:,} positions and "
                         f"--max-model-len is {mml:,}: make tables for that many (python -m pelk_gpu kvplan MODEL "
                         f"--positions N), or serve with --max-model-len {positions} or less")
    if max(tables.meta["held_out_rate"].values()) > kvplan.REFUSED:
        raise ValueError(f"pelk: kv lossless refused for {mc.model}: {kvplan.refusal(tables.meta)}: serve with kv off")
    return {"path": path}
