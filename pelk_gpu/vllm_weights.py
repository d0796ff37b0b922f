"""Checkpoints quantised by another method, served under `--quantization pelk`: their quantised
layers as vLLM runs them, their 16-bit Linears, embedding and LM head packed as a bf16 model's.

For each checkpoint the configuration class vLLM would serve it with (the inner class) builds its
object, which then moves into a class made here from `PelkQuantConfig` and the inner class: vLLM
sees the inner method's answers except the few the mix-in gives itself. The object's `pelk` is the
adapter's configuration that packs the 16-bit parts.
"""

import copy
import sys

import torch
from vllm.config import get_current_vllm_config_or_none  # noqa: F401 (this vLLM's configuration API)
from vllm.logger import init_logger
from vllm.model_executor.layers.linear import LinearBase, UnquantizedLinearMethod
from vllm.model_executor.layers.quantization import get_quantization_config
from vllm.model_executor.layers.vocab_parallel_embedding import UnquantizedEmbeddingMethod, VocabParallelEmbedding

log = init_logger("vllm.pelk")

NAME = "pelk"
OVERRIDES = ("auto_gptq", "gptq", "gptq_marlin", "auto_awq", "awq", "awq_marlin", "inc", "moe_wna16", "modelopt",
             "modelopt_fp4", "modelopt_mxfp8", "mxfp8", "modelopt_mixed", "mxfp4", "gpt_oss_mxfp4", "deepseek_v4_fp8",
             "humming")
COVERED = ("fp8", "modelopt", "modelopt_fp4", "modelopt_mixed", "modelopt_mxfp8", "mxfp4", "compressed-tensors",
           "auto_gptq", "auto_awq", "moe_wna16", "deepseek_v4_fp8")
_LOADER = "vllm.model_executor.model_loader.weight_utils"
_MODELS = "vllm.model_executor.models.utils"
_SUBS = {}

_KV_LOSSLESS = ("pelk: kv lossless is not held for a quantized checkpoint (its KV cache stays vLLM's, with the "
                "checkpoint's own scales): leave kv auto or off")
_NOTE = ("pelk: a %s checkpoint: its quantized layers as vLLM runs them, its 16-bit Linears, embedding and LM head "
         "packed where Pelk packs a bf16 model's")


def _normal(cfg):
    return str(cfg.get("quant_method") or "").strip().lower()


def _not_served(name):
    return ValueError(f"pelk: a {name} checkpoint: Pelk packs the 16-bit parts of {', '.join(COVERED)} checkpoints, "
                      "and bf16 checkpoints; serve this one without --quantization pelk")


class PelkQuantConfig:
    """The mix-in before the inner configuration class: its methods reach the inner ones through super()."""

    pelk_inner = None
    pelk = None

    @classmethod
    def get_min_capability(cls):
        return max(80, super().get_min_capability())

    def get_supported_act_dtypes(self):
        return [d for d in super().get_supported_act_dtypes() if d == torch.bfloat16]

    def get_quant_method(self, layer, prefix):
        m = super().get_quant_method(layer, prefix)
        if not sixteen_bit(layer, m):
            return m
        if not self.__dict__.get("pelk_noted"):
            self.pelk_noted = True
            log.info(_NOTE, self.get_name())
        g = self.pelk.get_quant_method(layer, prefix)
        if g is not None and type(g) is not UnquantizedLinearMethod:
            return g
        return m

    def maybe_update_config(self, model_name, hf_config=None, revision=None):
        super().maybe_update_config(model_name, hf_config=hf_config, revision=revision)
        from pelk_gpu.vllm_adapter import KEY, _building_config, _env, _options, _refusals, _warn_no_nvcc
        self.pelk.hf_config = hf_config
        vc = _building_config()
        if vc is None or getattr(vc.model_config, "hf_config", None) is not hf_config \
                or not isinstance(vc.additional_config, dict):
            return None
        old = vc.additional_config.get(KEY) or {}
        layout, exact, verify, fraction, kv, cc12 = _options(old, self.pelk.given, _env())
        if kv == "lossless":
            raise ValueError(_KV_LOSSLESS)
        vc.additional_config[KEY] = {**old, "kv": "off"}
        _refusals(vc, exact, None, fraction)
        _warn_no_nvcc()
        return None

    def __reduce__(self):
        return _restore, (type(self).pelk_inner, dict(self.__dict__))


def sixteen_bit(layer, m):
    """Whether `layer` under the inner method `m` is one of the checkpoint's 16-bit parts."""
    if isinstance(layer, VocabParallelEmbedding):
        return m is None or type(m) in (UnquantizedEmbeddingMethod, UnquantizedLinearMethod)
    if isinstance(layer, LinearBase):
        return m is None or type(m) is UnquantizedLinearMethod
    return False


def inner_name(cfg, hf_config=None):
    """The method vLLM gives the checkpoint without --quantization pelk: the first override that
    answers, else its quant_method."""
    for name in OVERRIDES:
        try:
            cls = get_quantization_config(name)
        except (ValueError, ImportError):
            continue
        answer = cls.override_quantization_method(cfg, None, hf_config=hf_config)
        if answer:
            return answer
    return _normal(cfg)


def _covered():
    found = set()
    for name in COVERED:
        try:
            found.add(get_quantization_config(name))
        except (ValueError, ImportError):
            continue
    return found


def inner_class(cfg, hf_config=None):
    return get_quantization_config(inner_name(cfg, hf_config))


def claims(cfg, hf_config=None):
    """Whether this module serves the checkpoint; ValueError for one quantised in a way it refuses."""
    if not isinstance(cfg, dict):
        return False
    method = _normal(cfg)
    if method in ("", NAME):
        return False
    try:
        name = inner_name(cfg, hf_config)
        cls = get_quantization_config(name)
    except ValueError as e:
        raise ValueError(f"pelk: this checkpoint's quantization ({method}) is not one vLLM serves: {e}") from e
    if cls in _covered():
        return True
    raise _not_served(name)


def config(cfg):
    """The configuration object that serves the checkpoint's quantisation config `cfg`."""
    from pelk_gpu.vllm_adapter import PelkConfig
    name = _method(cfg)
    cls = get_quantization_config(name)
    if cls not in _covered():
        raise _not_served(name)
    c = _restore(cls, vars(_own(name, cfg)))
    c.pelk_method = name
    c.pelk = PelkConfig()
    c.pelk.quantized = True
    return c


def _method(cfg):
    """The inner method: a self-drafting model's target's, else what vLLM gives the checkpoint."""
    from pelk_gpu.vllm_adapter import _building_config
    vc = _frame(_MODELS, "get_draft_quant_config").get("vllm_config")
    if vc is not None:
        qc = getattr(vc, "quant_config", None)
        if isinstance(qc, PelkQuantConfig) and qc.__dict__.get("pelk_method"):
            sc = getattr(vc, "speculative_config", None)
            draft = getattr(sc, "draft_model_config", None) if sc is not None else None
            target = getattr(vc, "model_config", None)
            if getattr(draft, "model", None) == getattr(target, "model", None):
                return qc.pelk_method
    mc = _frame(_LOADER, "get_quant_config").get("model_config")
    if not mc:
        building = _building_config()
        mc = getattr(building, "model_config", None) if building is not None else None
    return inner_name(cfg, getattr(mc, "hf_config", None))


def _own(name, cfg):
    """The inner configuration object, built as vLLM builds it for method `name`."""
    cls = get_quantization_config(name)
    if name != "modelopt_mixed" or "quantized_layers" in cfg:
        return cls.from_config(cfg)
    found = _frame(_LOADER, "get_quant_config")
    mc, lc = found.get("model_config"), found.get("load_config")
    if mc is None or lc is None:
        raise ValueError("pelk: a ModelOpt mixed-precision checkpoint without quantized_layers in its config.json: "
                         "its hf_quant_config.json is read only where vLLM loads the model's quantization config")
    from vllm.model_executor.model_loader.weight_utils import get_quant_config
    mine = copy.copy(mc)
    object.__setattr__(mine, "quantization", name)
    return get_quant_config(mine, lc)


def _frame(module, fn):
    """The locals of the nearest calling frame that runs `fn` of `module`; an empty dict when none does."""
    frame = sys._getframe(1)
    while frame is not None:
        if frame.f_code.co_name == fn and frame.f_globals.get("__name__") == module:
            return frame.f_locals
        frame = frame.f_back
    return {}


def _subclass(inner):
    sub = _SUBS.get(inner)
    if sub is None:
        sub = type(inner)("PelkQuant" + inner.__name__, (PelkQuantConfig, inner),
                          {"pelk_inner": inner, "__module__": __name__})
        _SUBS[inner] = sub
    return sub


def _restore(inner, state):
    """An object of `inner`'s dynamic subclass holding `state`, made without any constructor."""
    sub = _subclass(inner)
    obj = sub.__new__(sub)
    obj.__dict__.update(state)
    return obj


def register():
    """Wraps ModelConfig.is_nvfp4_quantized so that vLLM's NVFP4 checks see the checkpoint's own method."""
    from vllm.config.model import ModelConfig
    own = ModelConfig.is_nvfp4_quantized
    if getattr(own, "pelk", False):
        return None

    def is_nvfp4_quantized(self):
        arch = getattr(self, "model_arch_config", None)
        qc = getattr(arch, "quantization_config", None) if arch is not None else None
        if self.quantization != NAME or not isinstance(qc, dict):
            return own(self)
        method = str(qc.get("quant_method") or "").lower()
        if method in ("", NAME):
            return own(self)
        name = inner_name(qc, getattr(self, "hf_config", None))
        object.__setattr__(self, "quantization", name)
        try:
            return own(self)
        finally:
            object.__setattr__(self, "quantization", NAME)

    is_nvfp4_quantized.pelk = True
    ModelConfig.is_nvfp4_quantized = is_nvfp4_quantized
    return None
