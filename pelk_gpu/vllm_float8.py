"""vLLM serving of checkpoints already quantised to 8-bit floats, their weights held packed.

For quant_method fp8 and mxfp8, ModelOpt FP8 and MXFP8 and compressed-tensors W8A8 FP8 and MXFP8
checkpoints, the configuration class vLLM would use (the inner class) moves behind a class made
here from `PelkFp8Config`; its linear and fused-MoE methods are wrapped so that after loading each
8-bit weight is packed by an `f8pack` codec and decoded, just before vLLM's own FP8 product reads
it, into one scratch per device and kind. What the road does not cover it refuses with a message
that says what to change.

Only `vllm_adapter` enters this module, and only while its FP8 switch is on. Loading it registers
nothing and touches no GPU.
"""

import json
import os
import weakref
from collections.abc import Mapping

import torch
from vllm.config import CompilationMode
from vllm.logger import init_logger
from vllm.model_executor.layers.linear import (WEIGHT_LOADER_V2_SUPPORTED, LinearBase, LinearMethodBase,
                                               UnquantizedLinearMethod, register_weight_loader_v2_supported_method)
from vllm.model_executor.layers.quantization import get_quantization_config
from vllm.platforms import current_platform

from pelk_gpu import __version__, _trace, f8pack

log = init_logger("vllm.pelk")

KEY = "pelk"
CAPS = ((8, 9), (9, 0), (12, 0))
OPTIONS = ("f8_codec", "exact")
OURS = ("pelk", "f8pack")
SMALL_LINEAR = 1048576
OVERRIDES = ("modelopt", "modelopt_fp4", "modelopt_mxfp8", "mxfp8", "modelopt_mixed", "deepseek_v4_fp8")
REFUSED = {
    "fbgemm_fp8": "FBGEMM FP8 is not covered (its method is not vLLM's FP8 one)",
    "quark": "Quark checkpoints are not covered",
    "fp_quant": "FP-Quant checkpoints are not covered",
    "ptpc_fp8": "PTPC FP8 (ROCm) is not covered",
}
DIRECT = ("kv_b_proj",)
CT_METHODS = ("CompressedTensorsW8A8Fp8", "CompressedTensorsW8A8Mxfp8")
MOE_METHODS = ("Fp8MoEMethod", "CompressedTensorsW8A8Fp8MoEMethod", "ModelOptFp8MoEMethod")

_SCRATCH = {}
_EXPERTS = {}
_REG = {}
_HF = {}

_COVERED = ("pelk: {}: Pelk packs FP8 checkpoints of quant_method fp8, mxfp8, modelopt (FP8) and compressed-tensors "
            "(W8A8 FP8), and bf16 checkpoints")
_EXACT_COMPILED = (
    "pelk: exact on an FP8 checkpoint whose Linears quantize their activations with per-tensor or per-channel scales "
    "is vLLM FP8's bits only where that quantization is a step of its own, as in Pelk's product: under torch.compile "
    "vLLM fuses it with the RMSNorm or the activation before it (inductor does, where vLLM's quantization op is off), "
    "so the last bit of a rounding moves. Serve with --enforce-eager, or with --compilation-config '{\"custom_ops\": "
    "[\"+quant_fp8\"], \"pass_config\": {\"fuse_norm_quant\": false, \"fuse_act_quant\": false}}' (the run exact is "
    "compared with too), or leave exact off")
_STAYS = "pelk: an FP8 checkpoint's experts stay as vLLM runs them: %s"


# ---- the checkpoint's scheme ------------------------------------------------------------------------

def _text(v):
    """A configuration value as text; missing, None or empty as the empty text."""
    return str(v) if v else ""


def _modelopt(cfg):
    """The dict that holds a ModelOpt checkpoint's fields: its "quantization" entry, else itself."""
    q = cfg.get("quantization")
    return q if isinstance(q, dict) else cfg


def scheme(cfg):
    """The FP8 kind of a checkpoint's quantization_config, or None for one this module does not serve."""
    if not isinstance(cfg, dict):
        return None
    qm = _text(cfg.get("quant_method")).strip().lower()
    if qm in ("", "pelk"):
        return None
    if qm == "fp8":
        return "fp8-block" if cfg.get("weight_block_size") else "fp8-tensor"
    if qm == "mxfp8":
        return "mxfp8"
    if qm.startswith("modelopt"):
        algo = _text(_modelopt(cfg).get("quant_algo")).upper()
        if "MXFP8" in algo:
            return "modelopt-mxfp8"
        if algo in ("FP8", "FP8_PER_CHANNEL_PER_TOKEN", "FP8_PB_WO"):
            return "modelopt-fp8"
        raise ValueError(f"pelk: a ModelOpt {algo or 'unknown'} checkpoint: Pelk packs ModelOpt FP8 (FP8, "
                         "FP8_PER_CHANNEL_PER_TOKEN, FP8_PB_WO) and MXFP8, and bf16 checkpoints")
    if qm == "compressed-tensors":
        return _ct_scheme(cfg)
    if qm in REFUSED:
        raise ValueError(_COVERED.format(REFUSED[qm]))
    return None


def _groups(cfg):
    """(name, group, weights) of each compressed-tensors config group, falsy parts as empty dicts."""
    for name, g in cfg["config_groups"].items():
        g = g or {}
        yield name, g, g.get("weights") or {}


def _ct_scheme(cfg):
    groups = cfg.get("config_groups")
    if not isinstance(groups, dict) or not groups:
        raise ValueError("pelk: a compressed-tensors checkpoint with no config_groups: Pelk packs compressed-tensors "
                         "checkpoints whose weights are all 8-bit float")
    kinds = set()
    for name, g, w in _groups(cfg):
        a = g.get("input_activations")
        if not (w.get("type") == "float" and w.get("num_bits") == 8):
            raise ValueError(f"pelk: compressed-tensors config group {name!r} holds {w.get('num_bits')}-bit "
                             f"{w.get('type')} weights: Pelk packs the 8-bit float ones (W8A8 FP8, MXFP8), where all "
                             "of them are")
        if w.get("strategy") == "group" and w.get("group_size") == 32:
            kinds.add("ct-mxfp8")
        elif a and a.get("type") == "float" and a.get("num_bits") == 8:
            kinds.add("ct-fp8")
        else:
            raise ValueError(f"pelk: compressed-tensors config group {name!r} quantizes the weights to FP8 but not "
                             "the activations (W8A16: vLLM runs it with Marlin, weight only): not covered")
    if len(kinds) > 1:
        raise ValueError("pelk: a compressed-tensors checkpoint mixing FP8 and MXFP8 groups is not covered")
    return kinds.pop()


def native_quant(cfg):
    """Whether the checkpoint's Linears quantise their activations with per-tensor or per-channel
    scales, a step of vLLM's own before the product."""
    s = scheme(cfg)
    if s == "fp8-tensor":
        return True
    if s == "ct-fp8":
        return any(w.get("strategy") in ("tensor", "channel") for _, _, w in _groups(cfg))
    if s == "modelopt-fp8":
        return _text(_modelopt(cfg).get("quant_algo")).upper() != "FP8_PB_WO"
    return False


def compiled_exact(vc):
    """Refuses exact mode where vLLM's compilation fuses the activation quantisation into the step before."""
    mc, cc = vc.model_config, vc.compilation_config
    if getattr(mc, "enforce_eager", False):
        return None
    if cc.mode == CompilationMode.NONE:
        return None
    pc = getattr(cc, "pass_config", None)
    if "+quant_fp8" in (cc.custom_ops or []) and getattr(pc, "fuse_norm_quant", None) is False \
            and getattr(pc, "fuse_act_quant", None) is False:
        return None
    raise ValueError(_EXACT_COMPILED)


# ---- the claim and the GPU gate -------------------------------------------------------------------

def modelopt_file(model_name, revision=None):
    """Whether ModelOpt's hf_quant_config.json comes with the checkpoint. The file is never read."""
    if os.path.isdir(model_name):
        return os.path.isfile(os.path.join(model_name, "hf_quant_config.json"))
    try:
        from huggingface_hub import hf_hub_download
        hf_hub_download(model_name, "hf_quant_config.json", revision=revision)
    except Exception:  # absent, offline, no such repository or revision, no client: not there
        return False
    return True


def check_gpu():
    """Refuses a GPU on which vLLM's FP8 kernels do not run in hardware; an unknown one passes."""
    cap = current_platform.get_device_capability()
    if cap is None or (cap.major, cap.minor) in CAPS:
        return None
    raise ValueError("pelk: an FP8 checkpoint is served on Ada (sm_89), Hopper (sm_90) and RTX 50 series (sm_120) "
                     "GPUs, the ones vLLM's FP8 kernels run on in hardware; this GPU is "
                     f"sm_{cap.major}{cap.minor} (on Ampere vLLM serves FP8 weight-only, which Pelk does not cover "
                     "yet, and B200/B300 are not measured)")


def claims(cfg, hf_config=None):
    """Whether this module serves the checkpoint; remembers its model configuration for `config`."""
    if scheme(cfg) is None:
        return False
    check_gpu()
    if hf_config is not None:
        _HF[_key(cfg)] = hf_config
    return True


def _key(cfg):
    return json.dumps(cfg, sort_keys=True, default=str)


# ---- the configuration ------------------------------------------------------------------------------

def inner_class(cfg, hf_config=None):
    """vLLM's own configuration class for the checkpoint: the first override that claims it, else
    the class of its quant_method."""
    for name in OVERRIDES:
        try:
            cls = get_quantization_config(name)
        except Exception:  # a method this vLLM does not have
            continue
        answer = cls.override_quantization_method(cfg, None, hf_config=hf_config)
        if answer:
            return get_quantization_config(answer)
    return get_quantization_config(str(cfg["quant_method"]))


class PelkFp8Config:
    """The mix-in before vLLM's configuration class; its methods reach the inner ones through super()."""

    pelk_inner = None
    pelk_scheme = None
    pelk_codec = None
    pelk_native_quant = False
    pelk_exact = False

    @classmethod
    def get_min_capability(cls):
        c = super().get_min_capability()
        return c if c > 89 else 89

    def get_quant_method(self, layer, prefix):
        inner = super().get_quant_method(layer, prefix)
        m = wrap(self, inner, layer, prefix)
        if m is not inner:
            log.info_once("pelk: an FP8 checkpoint (%s): its Linears held packed (codec %s), vLLM's own products",
                          self.pelk_scheme, m.codec)
            return m
        m = wrap_experts(self, inner, prefix)
        if m is not inner:
            log.info_once("pelk: an FP8 checkpoint (%s): its experts held packed (codec %s), the routed ones decoded "
                          "before vLLM's own kernel runs them", self.pelk_scheme, m.pelk_codec)
        return m

    def maybe_update_config(self, model_name, hf_config=None, revision=None):
        """Refuses the vLLM features the road does not cover, settles the codec and exact, and writes
        them back into --additional-config's "pelk" object, by which vLLM keys its compile cache."""
        super().maybe_update_config(model_name, hf_config=hf_config, revision=revision)
        from pelk_gpu.vllm_adapter import _building_config, _flag, _has_experts
        vc = _building_config()
        if vc is None:
            return None
        if getattr(vc.model_config, "hf_config", None) is not hf_config:
            return None  # another model's configuration is being built
        refusals(vc)
        given = vc.additional_config.get(KEY) or {}
        if not isinstance(given, Mapping):
            raise ValueError(f"pelk: --additional-config's \"{KEY}\" is a {type(given).__name__}, not an object of "
                             f"options ({', '.join(OPTIONS)})")
        user = {k: v for k, v in given.items() if k not in OURS}
        unknown = [k for k in user if k not in OPTIONS]
        if unknown:
            raise ValueError(f"pelk: --additional-config's \"{KEY}\": {', '.join(repr(k) for k in unknown)}: not an "
                             f"option of an FP8 checkpoint ({', '.join(OPTIONS)}); layout, verify, fraction and kv "
                             "are the bf16 path's")
        codec = f8pack.get(user.get("f8_codec") or self.pelk_codec or None)
        self.pelk_codec = codec.name
        exact = user["exact"] if "exact" in user else os.environ.get("PELK_EXACT")
        exact = _flag("exact", exact or False)
        if exact and "mxfp8" in (self.pelk_scheme or ""):
            raise ValueError(f"pelk: exact on an MXFP8 checkpoint ({self.pelk_scheme}) is not measured against stock "
                             "vLLM yet: serve with exact off")
        if exact and self.pelk_native_quant:
            compiled_exact(vc)
        self.pelk_exact = exact
        if _has_experts(hf_config):
            os.environ["VLLM_DISABLE_SHARED_EXPERTS_STREAM"] = "1"
        back = dict(user)
        back["pelk"] = __version__
        back["f8pack"] = f"{codec.name}-{codec.version}"
        back["exact"] = exact
        vc.additional_config[KEY] = back
        return None

    def __reduce__(self):
        return _restore, (type(self).pelk_inner, dict(self.__dict__))


def _subclass(inner):
    sub = _SUBS.get(inner)
    if sub is None:
        sub = type(inner)("Pelk" + inner.__name__, (PelkFp8Config, inner),
                          {"pelk_inner": inner, "__module__": __name__})
        _SUBS[inner] = sub
    return sub


_SUBS = {}


def _restore(inner, state):
    """An object of `inner`'s derived class holding `state`, made without any initialiser."""
    sub = _subclass(inner)
    obj = sub.__new__(sub)
    obj.__dict__.update(state)
    return obj


def config(cfg, hf_config=None):
    """The configuration object that serves an FP8 checkpoint: vLLM's own, in the derived class."""
    s = scheme(cfg)
    if s is None:
        method = cfg.get("quant_method") if isinstance(cfg, dict) else None
        raise ValueError(f"pelk: the quantization_config's quant_method {method!r} is not an FP8 one")
    check_gpu()
    if hf_config is None:
        hf_config = _HF.get(_key(cfg))
    if hf_config is None:
        from pelk_gpu.vllm_adapter import _building_config
        hf_config = getattr(getattr(_building_config(), "model_config", None), "hf_config", None)
    inner = inner_class(cfg, hf_config)
    c = _restore(inner, vars(inner.from_config(cfg)))
    native = native_quant(cfg)
    c.pelk_scheme = s
    c.pelk_native_quant = native
    return c


def refusals(vc):
    """Refuses the vLLM features that packed FP8 layers sharing one scratch do not work with."""
    pc = vc.parallel_config
    if not isinstance(vc.additional_config, dict):
        raise ValueError("pelk: vLLM's additional_config is not a dict: Pelk keys vLLM's compile cache by it")
    if pc.use_ubatching:
        raise ValueError("pelk: dual-batch overlap (--enable-dbo, ubatching) runs two batches' products at once on two "
                         "streams, and Pelk's FP8 Linears share one scratch: run without it")
    from pelk_gpu.vllm_adapter import _layer_refusals
    _layer_refusals(vc)
    return None


# ---- Linears ------------------------------------------------------------------------------------

def wrap(cfg, m, layer, prefix):
    """vLLM's method `m` of a Linear wrapped to hold its weight packed, or `m` itself."""
    if m is None or not isinstance(layer, LinearBase) or isinstance(m, UnquantizedLinearMethod):
        return m
    name = type(m).__name__
    if name == "CompressedTensorsLinearMethod":
        s = type(getattr(layer, "scheme", None)).__name__
        if s not in CT_METHODS:
            raise ValueError(f"pelk: {prefix}: compressed-tensors scheme {s} is not an FP8 one Pelk packs "
                             f"({', '.join(CT_METHODS)})")
    elif name not in ("Fp8LinearMethod", "ModelOptLinearMethod"):
        raise ValueError(f"pelk: {prefix}: vLLM's {name} for this FP8 checkpoint's Linear is not one Pelk wraps")
    if name not in WEIGHT_LOADER_V2_SUPPORTED:
        raise ValueError(f"pelk: {prefix}: vLLM's {name} loads its weights the legacy way, which Pelk's wrapper does "
                         "not")
    if getattr(layer, "is_bmm", False) or layer.input_size * layer.output_size < SMALL_LINEAR \
            or prefix.rsplit(".", 1)[-1] in DIRECT:
        return m
    return PelkFp8LinearMethod(m, cfg)


def _kernel(method, layer):
    """The object through which vLLM computes the layer's FP8 product, or None."""
    for o in (method, getattr(layer, "scheme", None)):
        k = getattr(o, "fp8_linear", None) or getattr(o, "kernel", None)
        if k is not None:
            return k
    return None


def _release(w):
    """Gives the GPU memory the caching allocator holds unused back to the device."""
    if w.is_cuda:
        torch.cuda.empty_cache()


def _matrix(w, name):
    """(the weight's bytes as a matrix in memory order, its view (dtype, shape, strides))."""
    if w.storage_offset() != 0 or w.untyped_storage().nbytes() != w.numel() * w.element_size():
        raise ValueError(f"pelk: {name}: weight {w.dtype} {tuple(w.shape)} is a part of a larger storage: not a "
                         "layout Pelk packs")
    view = (w.dtype, tuple(w.shape), tuple(w.stride()))
    if w.is_contiguous():
        return w.reshape(-1, w.shape[-1]).view(torch.uint8), view
    if w.dim() == 2 and w.t().is_contiguous():
        return w.t().view(torch.uint8), view
    raise ValueError(f"pelk: {name}: weight {w.dtype} {tuple(w.shape)} with strides {tuple(w.stride())} is not a "
                     "layout Pelk packs (dense row-major, or a transposed view of it)")


def _name(layer):
    """A layer's name in the scratch's message: its prefix, else its layer_name, else empty."""
    return getattr(layer, "prefix", None) or getattr(layer, "layer_name", "")


class _Scratch:
    """One decode buffer that the packed layers of a device and kind share, as large as the largest."""

    def __init__(self):
        self.buf = None
        self.users = []
        self.sealed = False

    def add(self, layer):
        n = layer.pelk_f8_nbytes
        if self.buf is None or self.buf.numel() < n:
            if self.sealed:
                raise RuntimeError(f"pelk: {_name(layer)}: a packed FP8 layer made after the model ran: its scratch "
                                   "is held by CUDA graphs and cannot grow")
            first = getattr(layer, layer.pelk_f8_parts[0][0])
            new = torch.empty(n, dtype=torch.uint8, device=first.device)
            live = [(r, r()) for r in self.users]
            live = [(r, u) for r, u in live if u is not None]
            self.users = [r for r, _ in live]
            for _, u in live:
                self.point(u, new)
            self.buf = new
        self.users.append(weakref.ref(layer))
        self.point(layer, self.buf)

    @staticmethod
    def point(layer, buf):
        for name, at, n, (dtype, shape, stride) in layer.pelk_f8_parts:
            getattr(layer, name).data = buf[at:at + n].view(dtype).as_strided(shape, stride)


def scratch(dev, where=None):
    """The scratch of device `dev` in registry `where` (the Linears' when None), made on first use."""
    if where is None:
        where = _SCRATCH
    sc = where.get(dev)
    if sc is None:
        sc = where[dev] = _Scratch()
    return sc


class _Rec:
    """A packed FP8 Linear as the operator reaches it by its id; leaves `_REG` with its layer."""

    def __init__(self, layer, method, packed, sc, out, fused=None):
        base = getattr(layer, "prefix", "") or type(layer).__name__
        self.id = base
        i = 1
        while self.id in _REG:
            held = _REG[self.id].layer()
            if held is None or held is layer:
                break
            i += 1
            self.id = f"{base}#{i}"

        def gone(_, rec=self):
            if _REG.get(rec.id) is rec:
                return _REG.pop(rec.id)
            return None

        self.layer = weakref.ref(layer, gone)
        self.method = method
        self.packed = packed
        self.scratch = sc
        self.out = out
        self.fused = fused
        _REG[self.id] = self


def fused_max(config):
    """The most tokens a fused product from the pack takes: none yet, exact or not."""
    if getattr(config, "pelk_exact", False):
        return 0  # exact: vLLM's own product, bit for bit
    return 0  # no fused product is measured against vLLM's own yet


def _fused(method, layer, packed, view):
    """The fused-product entry (kind, scale, limit) of a packed Linear, or None."""
    n = fused_max(method.config)
    N, K = packed.shape
    if n <= 0 or getattr(layer, "input_scale", None) is not None or packed.codec != "f8" \
            or tuple(packed.meta[0]) != tuple(packed.shape) \
            or view[0] != getattr(torch, "float8_e4m3fn", None) \
            or (N, K) != (layer.pelk_f8_out, getattr(layer, "input_size_per_partition", K)):
        return None
    s = getattr(layer, "weight_scale_inv", None)
    if s is None:
        s = getattr(layer, "weight_scale", None)
    if not isinstance(s, torch.Tensor) or s.dtype != torch.float32:
        return None
    if s.numel() == 1:
        return ("tensor", s.reshape(1), n)
    if s.dim() == 2 and tuple(s.shape) == (-(-N // 128), -(-K // 128)) and s.stride(1) == 1 \
            and list(getattr(method.inner, "weight_block_size", None) or []) == [128, 128]:
        return ("block", s, n)
    return None


class PelkFp8LinearMethod(LinearMethodBase):
    """vLLM's FP8 linear method of a layer, its weight held packed after loading and decoded into the
    device's Linear scratch before each of vLLM's own products."""

    apply = _trace.fp8_linear_method_apply

    def __init__(self, inner, config):
        self.inner = inner
        self.config = config
        self.codec = f8pack.get(config.pelk_codec or None).name

    def __getattr__(self, name):
        if name in ("inner", "config"):
            raise AttributeError(name)
        return getattr(self.inner, name)

    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra):
        self.inner.create_weights(layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                                  params_dtype, **extra)
        layer.requires_unquantized_input = True
        layer.pelk_f8_out = sum(output_partition_sizes)
        layer.pelk_f8_id = None
        layer.pelk_f8_done = False

    def process_weights_after_loading(self, layer):
        if layer.pelk_f8_done:
            return None
        layer.pelk_f8_done = True
        self.inner.process_weights_after_loading(layer)
        if getattr(layer, "is_bmm", False):
            return None
        name = getattr(layer, "prefix", "") or type(layer).__name__
        w = layer.weight
        try:
            mat, view = _matrix(w.data, name)
        except ValueError as e:
            log.warning("%s: stays as vLLM runs it", e)
            return None
        k = _kernel(self.inner, layer)
        if getattr(self.config, "pelk_exact", False) \
                and any(c.__name__ == "Fp8BlockScaledMMLinearKernel" for c in type(k).__mro__):
            raise ValueError(f"pelk: {name}: exact with vLLM's {type(k).__name__} (a block-scaled W8A8 product) is not "
                             "measured against stock vLLM yet (measured bit for bit: Marlin's weight-only kernel, on "
                             "Ada): serve with exact off")
        layer.pelk_f8_parts = [("weight", 0, mat.numel(), view)]
        layer.pelk_f8_nbytes = mat.numel()
        _release(w)
        packed = f8pack.pack(mat, self.codec)
        fused = _fused(self, layer, packed, view)
        if fused is not None and w.is_cuda:
            from pelk_gpu import _native
            _native._counters("f8_linear", w.device.index, None, 0, 65536)
        sc = scratch(w.device)
        layer.pelk_f8_id = _Rec(layer, self, packed, sc, layer.pelk_f8_out, fused).id
        sc.add(layer)
        return None


PelkFp8LinearMethod = register_weight_loader_v2_supported_method(PelkFp8LinearMethod)


# ---- experts ----------------------------------------------------------------------------------------

def wrap_experts(cfg, m, prefix):
    """vLLM's FP8 fused-MoE method `m` taken over to hold its experts packed, or `m` itself."""
    if m is None:
        return m
    name = type(m).__name__
    if name not in MOE_METHODS:
        return m
    if getattr(cfg, "pelk_exact", False) and name == "ModelOptFp8MoEMethod":
        raise ValueError(f"pelk: {prefix}: exact on ModelOpt FP8 experts is not measured against stock vLLM yet: "
                         "serve with exact off")
    if m.moe.moe_parallel_config.use_ep:
        reason = "expert parallel"
    elif m.is_monolithic:
        reason = "vLLM's kernel for them picks each token's experts itself"
    else:
        reason = None
    if reason is not None:
        log.warning_once(_STAYS, reason)
        return m
    cls = type(m)
    sub = _MOE_SUBS.get(cls)
    if sub is None:
        sub = _MOE_SUBS[cls] = type(cls)("Pelk" + cls.__name__, (PelkFp8MoEMethod, cls), {"__module__": __name__})
    new = sub.__new__(sub)
    new.__dict__.update(m.__dict__)
    new.pelk_codec = f8pack.get(cfg.pelk_codec or None).name
    return new


_MOE_SUBS = {}


class PelkFp8MoEMethod:
    """The mix-in before vLLM's FP8 fused-MoE method: packs both expert stacks after vLLM's own
    processing, and decodes the routed experts before each of vLLM's products."""

    pelk_codec = None

    def process_weights_after_loading(self, layer):
        if getattr(layer, "pelk_f8_moe", None) is not None:
            return None
        super().process_weights_after_loading(layer)
        e = _Experts.make(self, layer)
        layer.pelk_f8_moe = False if e is None else e
        return None

    def apply(self, layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input):
        e = getattr(layer, "pelk_f8_moe", None)
        if e and x.shape[0] != 0:
            e.decode(topk_ids)
        return super().apply(layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input)


class _Experts:
    """A fused-MoE layer's packed stacks, and where they decode in the device's experts scratch."""

    PARTS = ("w13_weight", "w2_weight")

    def __init__(self, E, packs, dev):
        self.E = E
        self.packs = packs
        self.all = torch.arange(E, dtype=torch.int32, device=dev)
        self.none = torch.full((E,), -1, dtype=torch.int32, device=dev)

    @classmethod
    def make(cls, method, layer):
        """The layer's stacks packed and its views moved onto the experts scratch; None (with one
        warning) when their layout is not one that packs."""
        name = next((v for v in (getattr(layer, "layer_name", None), getattr(layer, "prefix", None))
                     if isinstance(v, str) and v), type(layer).__name__)
        stacks = []
        for part in cls.PARTS:
            t = getattr(layer, part, None)
            stacks.append(getattr(t, "data", None))
        first = stacks[0]
        E = first.shape[0] if isinstance(first, torch.Tensor) and first.dim() == 3 else None
        for part, s in zip(cls.PARTS, stacks):
            if not (isinstance(s, torch.Tensor) and s.dim() == 3 and s.shape[0] == E and s.is_contiguous()
                    and s.storage_offset() == 0 and s.untyped_storage().nbytes() == s.numel() * s.element_size()):
                shown = f"{s.dtype} {tuple(s.shape)}" if isinstance(s, torch.Tensor) else None
                log.warning_once(_STAYS % "%s's %s (%s) is not a layout Pelk packs (E contiguous matrices of their "
                                 "own storage)", name, part, shown)
                return None
        forms = [f8pack.experts_form(E, s.shape[1], s.shape[2] * s.element_size()) for s in stacks]
        if any(f is None for f in forms):
            # the shapes as one text: the once-only call keys on its arguments, and a list is unhashable
            log.warning_once(_STAYS % "experts of %s bytes are not whole patches of 64 rows",
                             str([tuple(s.shape) for s in stacks]))
            return None
        dev = first.device
        packs, parts, at = [], [], 0
        _release(first)
        for part, s, f in zip(cls.PARTS, stacks, forms):
            packs.append(f8pack.pack(s.view(torch.uint8).reshape(f), method.pelk_codec))
            n = s.numel() * s.element_size()
            parts.append((part, at, n, (s.dtype, tuple(s.shape), tuple(s.stride()))))
            at += n
        rec = cls(E, packs, dev)
        sc = scratch(dev, _EXPERTS)
        rec.parts = parts
        rec.scratch = sc
        layer.pelk_f8_parts = parts
        layer.pelk_f8_nbytes = at
        sc.add(layer)
        return rec

    def decode(self, ids):
        """Decodes the experts that `ids` route to into their slots of the scratch; the others keep
        theirs. Nothing is read back to the host, so a CUDA graph replays it for its batch."""
        self.scratch.sealed = True
        i = ids.reshape(-1).to(torch.int64)
        hit = torch.zeros(self.E + 1, dtype=torch.int32, device=ids.device)
        hit.index_fill_(0, torch.where((i >= 0) & (i < self.E), i, self.E), 1)
        sel = torch.where(hit[:self.E] > 0, self.all, self.none)
        for p, (_, at, n, _) in zip(self.packs, self.parts):
            out = self.scratch.buf[at:at + n].view(self.E, p.shape[0] // self.E, p.shape[1])
            f8pack.decode_experts(p, self.E, sel, out)
        return None


# ---- the operator -------------------------------------------------------------------------------

def _define():
    """Defines "pelk::f8_linear" once per process: its product on CUDA and CPU, and its fake."""
    if _OPS:
        return None
    lib = torch.library.Library("pelk", "FRAGMENT")
    lib.define("f8_linear(Tensor x, Tensor? bias, str layer) -> Tensor")

    def linear(x, bias, layer):
        r = _REG[layer]
        f = r.fused
        if f is not None and x.dtype == torch.bfloat16 and 0 < x.numel() <= f[2] * x.shape[-1]:
            from pelk_gpu import _native, kernels
            fresh = _native.local.fresh
            _native.local.fresh = True
            try:
                y = kernels.f8_linear(r.packed.obj, f[0], f[1], x.reshape(-1, x.shape[-1]))
            finally:
                _native.local.fresh = fresh
            if bias is not None:
                y = y + bias
            return y.view(*x.shape[:-1], y.shape[-1])
        r.scratch.sealed = True
        rows, cols = r.packed.shape
        f8pack.decode(r.packed, r.scratch.buf[:rows * cols].view(rows, cols))
        return r.method.inner.apply(r.layer(), x, bias)

    for key in ("CUDA", "CPU"):
        lib.impl("f8_linear", linear, key)

    def fake(x, bias, layer):
        return x.new_empty((*x.shape[:-1], _REG[layer].out))

    torch.library.register_fake("pelk::f8_linear", fake, lib=lib)
    _OPS.append(lib)
    return None


_OPS = []


def register():
    """The plug-in's set-up of this module: the f8_linear operator."""
    _define()
    return None


def stats(model):
    """(packed FP8 layers, bytes of their packs, bytes of their 8-bit weights, bytes of the scratches)."""
    n = packed = whole = 0
    for m in model.modules():
        if isinstance(getattr(m, "quant_method", None), PelkFp8LinearMethod) \
                and getattr(m, "pelk_f8_id", None) is not None:
            r = _REG[m.pelk_f8_id]
            n += 1
            packed += r.packed.nbytes()
            whole += m.pelk_f8_nbytes
        e = getattr(m, "pelk_f8_moe", None)
        if e:
            n += 1
            packed += sum(p.nbytes() for p in e.packs)
            whole += m.pelk_f8_nbytes
    held = sum(sc.buf.numel() for table in (_SCRATCH, _EXPERTS) for sc in table.values() if sc.buf is not None)
    return n, packed, whole, held
