"""The quantization method "pelk" of transformers: its configuration and its quantizer.

Importing this module registers `PelkConfig` and `PelkQuantizer` with transformers under "pelk".
The quantizer answers transformers' questions while a model loads (the machine, the element type
and device map to load with, which parameters are packed and what they weigh); it keeps its
per-load records (`targets`, `groups`, `experts`, `stored`, `ties`, `wider`) for the one load it serves.
"""

import os
import warnings

import torch
from torch import nn
from transformers import AutoConfig, AutoModelForCausalLM
from transformers.core_model_loading import ConversionOps
from transformers.quantizers import HfQuantizer, get_module_from_name, register_quantization_config, register_quantizer
from transformers.utils.quantization_config import QuantizationConfigMixin

from pelk_gpu import _device
from pelk_gpu import format as fmt
from pelk_gpu import kernels
from pelk_gpu import model as pm
from pelk_gpu import moe

# Bits one weight takes once packed, by layout: only for the memory transformers plans with.
BITS = {"mma": 10.8, "mma12": 12.04}
# Element types of a packed save's buffers, by the safetensors type names of its manifest.
DTYPES = {"U8": torch.uint8, "I32": torch.int32}


_HUB = ("revision", "token", "cache_dir", "local_files_only")
# The float types of safetensors that a load rounds to bf16, by the names torch gives them.
_WIDER = {"F64": "float64", "F32": "float32", "F16": "float16"}


def _wider(files):
    """Tensor name -> type of the checkpoint's tensors in a float type other than bf16, read from the
    safetensors headers (a file whose header does not read is left to the loader to report)."""
    found = {}
    for path in files or ():
        if not path.endswith(".safetensors"):
            continue
        try:
            head = fmt.header(path)
        except (OSError, ValueError):
            continue
        for name, info in head.items():
            if name != "__metadata__" and isinstance(info, dict) and info.get("dtype") in _WIDER:
                found[name] = _WIDER[info["dtype"]]
    return found


def _say_rounded(model, wider, verify, packed):
    """Says once that the checkpoint's (or the `packed` save's) wider float weights were rounded to
    bf16 as they loaded (the ones the model holds in their own type are not), and what verify then
    checked."""
    kept = {n for n, t in [*model.named_parameters(), *model.named_buffers()] if t.dtype != torch.bfloat16}
    rounded = [t for n, t in wider.items() if n not in kept]
    if not rounded:
        return
    kinds = " and ".join(sorted(set(rounded)))
    where = getattr(model.config, "name_or_path", None) or "the checkpoint"
    if not verify:
        checked = ""
    elif packed:
        checked = "; verify checked the save's bytes before they were rounded, not that bf16 copy"
    else:
        checked = "; verify checked the packs against that bf16 copy, not against the checkpoint's bytes"
    warnings.warn(f"pelk: {where} holds {kinds} weights: {len(rounded)} tensors were rounded to bf16 as they loaded, "
                  f"since pelk packs bf16 weights bit for bit{checked}", stacklevel=2)


def from_pretrained(name_or_path, *, device="cuda:0", layout="auto", exact=False, merge=True, verify=False,
                    compile=True, **kwargs):
    """Loads a bf16 checkpoint (a Hub name or a directory) with transformers and packs its weights as
    they arrive; the model comes back packed, with fast generation unless `exact` or not `compile`."""
    hub = {k: kwargs[k] for k in _HUB if k in kwargs}
    fmt.fetch_manifest(name_or_path, **hub)
    read = dict(hub)
    if "trust_remote_code" in kwargs:
        read["trust_remote_code"] = kwargs["trust_remote_code"]
    _refuse_quantized(name_or_path, read)
    if "device_map" not in kwargs:
        whole = _device.whole_map(device)
        if whole is not None:
            kwargs["device_map"] = whole
    kwargs.pop("torch_dtype", None)
    kwargs["dtype"] = torch.bfloat16
    kwargs["quantization_config"] = PelkConfig(layout=layout, exact=exact, merge=merge, verify=verify)
    if "config" not in kwargs:
        # A checkpoint's own "pelk" quantization_config would win over the caller's options, and a
        # load asked to verify could then check nothing: the loader gets the caller's alone.
        config = AutoConfig.from_pretrained(name_or_path, **read)
        if _method(getattr(config, "quantization_config", None)) == "pelk":
            del config.quantization_config
            kwargs["config"] = config
    if verify:
        kwargs["output_loading_info"] = True
    try:
        model = AutoModelForCausalLM.from_pretrained(name_or_path, **kwargs)
    except ValueError as e:
        if "Unrecognized configuration class" not in str(e):
            raise
        from transformers import AutoModelForImageTextToText
        model = AutoModelForImageTextToText.from_pretrained(name_or_path, **kwargs)
    if verify:
        model, info = model
        _refuse_made_or_left_out(name_or_path, model, info)
    if compile and not exact:
        return pm.fast_generate(model)
    return model


def _names(names, shown=4):
    names = sorted(names)
    more = f" and {len(names) - shown} more" if len(names) > shown else ""
    return ", ".join(names[:shown]) + more


def _refuse_made_or_left_out(name_or_path, model, info):
    """A checked load holds its checkpoint's weights and nothing else: a class that made tensors the
    checkpoint lacks (newly initialised), or left some of the checkpoint's out, is refused."""
    made = list(info.get("missing_keys") or [])
    left = list(info.get("unexpected_keys") or [])
    if not made and not left:
        return
    found = []
    if made:
        found.append(f"made {len(made)} tensors that are not in it ({_names(made)})")
    if left:
        found.append(f"left out {len(left)} of its tensors ({_names(left)})")
    kind = ", ".join(getattr(model.config, "architectures", None) or []) or model.config.model_type
    raise ValueError(f"pelk: {name_or_path} is a {kind} checkpoint; loaded as {type(model).__name__}, it "
                     f"{' and '.join(found)}, so a save of it would not be its weights: pelk packs causal language "
                     "models whose every tensor the load reads")


def _refuse_quantized(name_or_path, kwargs):
    """Refuses a checkpoint that another quantization method has quantized already."""
    method = _method(getattr(AutoConfig.from_pretrained(name_or_path, **kwargs), "quantization_config", None))
    if method is not None and method != "pelk":
        raise ValueError(f"pelk: {name_or_path} is quantized already ({method}); pelk packs a bf16 checkpoint's "
                         "weights, bit for bit: load its bf16 release")


def _method(q):
    """The quant_method of a configuration's quantization_config (a mapping or an object), or None."""
    return q.get("quant_method") if isinstance(q, dict) else getattr(q, "quant_method", None)


@register_quantization_config("pelk")
class PelkConfig(QuantizationConfigMixin):
    """The options of a "pelk" load, and what it verified. Unknown keywords (a saved config's
    extra keys, its own quant_method) are dropped, so a config read back builds the same object."""

    def __init__(self, layout="auto", exact=False, merge=True, verify=False, verified=0, source=None, hashed=0,
                 unhashed=0, **kwargs):
        self.quant_method = "pelk"
        self.layout = layout
        self.exact = exact
        self.merge = merge
        self.verify = verify
        self.verified = verified
        self.source = source
        self.hashed = hashed
        self.unhashed = unhashed


def _untie(model, name):
    """Takes the tensor `name` off the model, leaving an initialised zero-element placeholder on the
    meta device in its place; returns the module that held it."""
    path, _, attr = name.rpartition(".")
    owner = model.get_submodule(path)
    delattr(owner, attr)
    placeholder = torch.empty(0, device="meta")
    placeholder._is_hf_initialized = True
    setattr(owner, attr, placeholder)
    return owner


def _unparam(model, name):
    owner = _untie(model, name)
    owner._is_hf_initialized = True
    return owner


def _saved(e, buffers):
    """The pack of manifest entry `e` over its loaded buffers (in the layout's buffer order)."""
    layout = e["layout"]
    if layout == "mma12" and "hb" not in e:
        raise ValueError("pelk.json: an mma12 pack with no hb (saved by an unreleased version): save it again")
    cls = kernels.Mma12 if layout == "mma12" else kernels.Mma
    return cls(tuple(e["shape"]), *buffers, e[fmt.WORDS[layout]])


def _cuda(d):
    """The device a device-map value names: an index, a text such as "cuda:0", or a device."""
    if isinstance(d, int):
        return _device.place(d)
    d = torch.device(d)
    if d.type == "cuda":
        return _device.place(d.index or 0)
    return d


def _install(model, paths, p, mode):
    """Puts packed layers over pack `p` in place of the Linear modules `paths` (one alone, or a
    merge group in merge order)."""
    lins = [model.get_submodule(path) for path in paths]
    bias = None if lins[0].bias is None else torch.cat([m.bias.data for m in lins])
    lin = pm.GLinear(p, bias, **mode)
    parent_path, _, attr = paths[0].rpartition(".")
    parent = model.get_submodule(parent_path)
    if len(paths) == 1:
        setattr(parent, attr, lin)
        return
    parent.merged = pm.Merged(lin, [m.out_features for m in lins])
    for i, path in enumerate(paths):
        setattr(parent, path.rpartition(".")[2], pm.Part([parent.merged], i))


class _Pack(ConversionOps):
    """The conversion transformers runs on each tensor the quantizer claims: packed, held for its
    merge group, or handed back to be loaded as usual."""

    def __init__(self, quantizer):
        self.quantizer = quantizer

    def convert(self, input_dict, full_layer_name=None, model=None, missing_keys=None, **kwargs):
        out = {}
        for name, value in input_dict.items():
            if isinstance(value, list):
                if len(value) != 1:
                    # Several tensors for one parameter: transformers joins them itself, and the
                    # joined weight is packed after loading; taking one would drop the others.
                    out[name] = value
                    continue
                w = value[0]
            else:
                w = value
            if self.quantizer.take(model, name, w):
                if missing_keys is not None:
                    missing_keys.discard(name)
            else:
                out[name] = value
        return out


@register_quantizer("pelk")
class PelkQuantizer(HfQuantizer):
    """Packs a bf16 checkpoint's Linear weights and experts while transformers loads them, or loads
    a packed save."""

    requires_calibration = False

    def __init__(self, quantization_config, **kwargs):
        super().__init__(quantization_config, **kwargs)
        # Keyed by the module objects themselves (modules hash by identity).
        self.targets = {}  # Linear -> [dotted name, merge group record or None, position in it]
        self.groups = []   # [member names, position -> weight as loaded, the group's pack or None]
        self.experts = {}  # experts module -> (dotted name, its packable matrix names)
        self.stored = None  # the manifest of a packed save being loaded
        self.ties = {}     # a packed table's weight name -> the names of the weights tied to it
        self.wider = {}    # checkpoint tensor name -> its float type, when it is not bf16

    def validate_environment(self, device_map=None, **kwargs):
        if not _device.is_cuda():
            raise RuntimeError("pelk: the weights are packed on a CUDA GPU, and none is available")
        if isinstance(device_map, dict):
            places = {v if isinstance(v, str) else str(v) for v in device_map.values()}
            if places & _device.off_gpu():
                raise ValueError("pelk: every layer on a GPU (a device map without cpu or disk)")

    def update_dtype(self, dtype):
        return torch.bfloat16

    def update_device_map(self, device_map):
        if device_map is None:
            return {"": _device.map_value(_device.current())}
        return device_map

    def _packed(self, model, param_name):
        """Whether this load packs the parameter `param_name`."""
        module, attr = get_module_from_name(model, param_name)
        if attr == "weight" and module in self.targets:
            return True
        entry = self.experts.get(module)
        return entry is not None and attr in entry[1]

    def param_element_size(self, model, param_name, param):
        if self._packed(model, param_name):
            return BITS[self.quantization_config.layout] / 8
        return param.element_size()

    def param_needs_quantization(self, model, param_name, **kwargs):
        return self._packed(model, param_name)

    def is_serializable(self):
        return False

    @property
    def is_trainable(self):
        return False

    @property
    def is_compileable(self):
        return True

    def get_quantize_ops(self):
        return _Pack(self)

    def _grouped(self, members):
        """Whether a projection group merges: every module a target, merged as compress merges."""
        return all(m in self.targets for m in members) and pm.mergeable(members)

    def _process_model_before_weight_loading(self, model, device_map=None, checkpoint_files=None, **kwargs):
        """Resolves the layout and chooses what is packed as it arrives: plain Linear layers of whole
        tiles, merge groups and experts, none of them tied."""
        q = self.quantization_config
        if isinstance(device_map, dict):
            devices = [_cuda(d) for d in device_map.values()]
        else:
            devices = [_device.place(i) for i in range(_device.count())]
        folder = os.path.dirname(checkpoint_files[0]) if checkpoint_files else None
        self.stored = fmt.read_manifest(folder) if folder is not None else None
        if self.stored is not None:
            fmt.refuse_int(self.stored, "transformers")
        if q.layout == "auto":
            if self.stored is not None and self.stored.get("format") == fmt.COMPACT:
                q.layout = "mma"
            else:
                q.layout = pm.auto_layout(model, len(set(devices)), devices[0])[0]
        if self.stored is None and checkpoint_files:
            if fmt.stored([f for f in checkpoint_files if f.endswith(".safetensors")]):
                raise ValueError(f"pelk: {folder} holds packs but no {fmt.MANIFEST}: a save cut short; save it again")
        self.wider = _wider(checkpoint_files)
        if self.stored is not None:
            self._placeholders(model, folder, checkpoint_files)
            return model
        tied_map = getattr(model, "all_tied_weights_keys", None) or {}
        tied = set(tied_map) | set(tied_map.values())
        self.experts = {m: entry for m, entry in moe.targets(model).items()
                        if not any(f"{entry[0]}.{k}" in tied for k in entry[1])}
        paths = {}
        for path, m in model.named_modules():
            paths[m] = path
            if (pm.plain(m) and f"{path}.weight" not in tied and m.weight.shape[0] % 64 == 0
                    and m.weight.shape[1] % 16 == 0):
                self.targets[m] = [path, None, 0]
        if not q.merge or q.exact:
            return model
        for owner, names in pm.groups(model):
            members = [getattr(owner, n) for n in names]
            if not self._grouped(members):
                continue
            group = [[paths[m] for m in members], {}, None]
            self.groups.append(group)
            for i, m in enumerate(members):
                self.targets[m][1:] = [group, i]
        return model

    def _placeholders(self, model, folder, checkpoint_files):
        """A packed save: verified when asked, its packed weights taken off the model and empty pack
        buffers registered in their place for the loader to fill."""
        q = self.quantization_config
        if q.verify:
            q.hashed, q.unhashed = fmt.check_files(folder, self.stored)
        else:
            fmt.check_checkpoint(folder)  # a file cut short is named before the loader stumbles on it
        found = fmt.stored(checkpoint_files)

        def hold(owner, name, tensor):
            shape, dtype = found[tensor]
            owner.register_buffer(name, torch.empty(shape, dtype=DTYPES[dtype], device="meta"))
        tied_map = getattr(model, "all_tied_weights_keys", None)
        for name, e in self.stored["packs"].items():
            buffers = fmt.LAYOUTS[e["layout"]]
            if "experts" in e:
                path, _, weight = name.rpartition(".")
                owner = _unparam(model, name)
                for b in buffers:
                    hold(owner, f"pelk_{weight}_{b}", fmt.key(path, b, weight))
                continue
            if e.get("table"):
                weight = name + ".weight"
                ties = tied_map or {}
                self.ties[weight] = [k for k, v in ties.items() if v == weight]
                for k in self.ties[weight]:
                    del ties[k]
                    _untie(model, k)
                owner = _untie(model, weight)
                for b in buffers:
                    hold(owner, "pelk_" + b, fmt.key(name, b))
                continue
            for path in fmt.members(e)[0]:
                member = model.get_submodule(path)
                del member.weight
                member._is_hf_initialized = True
                if tied_map:
                    tied_map.pop(path + ".weight", None)
            owner = model.get_submodule(name)
            for b in buffers:
                hold(owner, "pelk_" + b, fmt.key(name, b))
        self.pre_quantized = True

    def _unstore(self, model, mode):
        """Builds the packs of a loaded save from their buffers and installs them: as saved, packed
        anew in the configured layout, split by member, or decoded back for a shared table."""
        q = self.quantization_config
        q.source = self.stored.get("source")
        for path, e in self.stored["packs"].items():
            if "experts" in e:
                owner, _, weight = path.rpartition(".")
                self._unstore_experts(path, e, model.get_submodule(owner), weight)
                continue
            host = model.get_submodule(path)
            names = ["pelk_" + b for b in fmt.LAYOUTS[e["layout"]]]
            p = _saved(e, [getattr(host, n) for n in names])
            for n in names:
                delattr(host, n)
            weight = path + ".weight"
            if weight in self.ties:
                w = pm.unpack(p)
                if q.verify:
                    if pm.sha256(w) != e["tensors"][0]["sha256"]:
                        raise ValueError(f"pelk: {weight} decodes to other bytes than pelk.json's sha256")
                    q.verified += 1
                shared = nn.Parameter(w, requires_grad=False)
                host.weight = shared
                if self.ties[weight] and getattr(model, "all_tied_weights_keys", None) is None:
                    model.all_tied_weights_keys = {}
                for t in self.ties[weight]:
                    owner, _, attr = t.rpartition(".")
                    setattr(model.get_submodule(owner), attr, shared)
                    model.all_tied_weights_keys[t] = weight
                continue
            paths, rows = fmt.members(e)
            split = len(paths) > 1 and (q.exact or not q.merge)
            w = pm.unpack(p) if q.verify or split or q.layout != e["layout"] else None
            if q.verify:
                for t, x in zip(e["tensors"], torch.split(w, rows)):
                    if pm.sha256(x) != t["sha256"]:
                        raise ValueError(f"pelk: {t['name']} decodes to other bytes than pelk.json's sha256")
                    q.verified += 1
            if split:
                for member, x in zip(paths, torch.split(w, rows)):
                    self._repacked(model, [member], x.contiguous(), mode)
            elif w is not None and q.layout != e["layout"]:
                self._repacked(model, paths, w, mode)
            else:
                _install(model, paths, p, mode)

    def _unstore_experts(self, path, e, host, weight):
        """Stores a saved expert pack on its experts module (packed anew when the layout differs)."""
        q = self.quantization_config
        _, E, transposed = moe.held(host)
        flip = weight in transposed
        if (e["experts"], bool(e["transposed"])) != (E, flip):
            saved = " transposed" if e["transposed"] else ""
            raise ValueError(f"pelk: {path} saved as {e['experts']} experts' matrices{saved}; this model holds "
                             f"{E}{' transposed' if flip else ''}")
        names = [f"pelk_{weight}_{b}" for b in fmt.LAYOUTS[e["layout"]]]
        p = _saved(e, [getattr(host, n) for n in names])
        for n in names:
            delattr(host, n)
        first = e["tensors"][0]
        moe.put(host, weight, p, (tuple(first["shape"]), bool(e["transposed"])))
        if q.verify:
            if moe.sha256(host, p, weight) != first["sha256"]:
                raise ValueError(f"pelk: {path} decodes to other bytes than pelk.json's sha256")
            q.verified += 1
        if q.layout != e["layout"]:
            w = pm.unpack(p)
            p = pm.pack(w, True, q.layout)
            if q.verify:
                pm.check(p, w, path)
            moe.put(host, weight, p, host.pelk_held[weight])
        setattr(host, weight, nn.Parameter(torch.empty(0, dtype=torch.bfloat16, device=p.core.device),
                                           requires_grad=False))

    def _repacked(self, model, paths, w, mode):
        """Installs `w` packed anew in the configured layout (checked against `w` when verifying);
        a single matrix the layout declines stays a plain Linear with `w` as its weight."""
        q = self.quantization_config
        p = pm.pack(w, True, q.layout)
        if p is None and len(paths) == 1:
            model.get_submodule(paths[0]).weight = nn.Parameter(w, requires_grad=False)
            return
        if q.verify:
            pm.check(p, w, " + ".join(paths))
        _install(model, paths, p, mode)

    def take(self, model, name, w):
        """Whether the quantizer consumes tensor `w` of parameter `name` (packs it, or holds it for
        its merge group); false hands it back to transformers."""
        module, attr = get_module_from_name(model, name)
        if w.dtype != torch.bfloat16:
            return False
        q = self.quantization_config
        entry = self.experts.get(module)
        if entry is not None and attr in entry[1]:
            q.verified += moe.take(module, attr, w, q.layout, q.verify)
            return True
        record = self.targets.get(module)
        if record is None or attr != "weight":
            return False
        path, group, position = record
        if group is None:
            module.pelk = self._pack(w, path)
        else:
            names, gathered = group[0], group[1]
            gathered[position] = w
            if len(gathered) == len(names):
                whole = torch.cat([gathered[i] for i in range(len(names))])
                group[2] = self._pack(whole, " + ".join(names), len(names))
                gathered.clear()
        module.weight = nn.Parameter(torch.empty(0, dtype=w.dtype, device=w.device), requires_grad=False)
        module._is_hf_initialized = True
        return True

    def _pack(self, w, name, tensors=1):
        q = self.quantization_config
        p = pm.pack(w, True, q.layout)
        if q.verify:
            pm.check(p, w, name)
            q.verified += tensors
        return p

    def _rest(self, w, linear):
        """The pack of a weight loading left plain (a Linear's or an embedding table's), or None."""
        q = self.quantization_config
        p = pm.pack(w, linear, q.layout)
        if p is not None and q.verify:
            sizes = "(" + ", ".join(str(n) for n in w.shape) + ")"
            pm.check(p, w, f"a {sizes} {'Linear' if linear else 'embedding'}")
            q.verified += 1
        return p

    def _process_model_after_weight_loading(self, model, **kwargs):
        """Installs the packed layers, packs what loading left plain, sizes the scratch, and empties
        the records."""
        q = self.quantization_config
        mode = {"exact": q.exact}
        with torch.no_grad():
            if self.stored is not None:
                self._unstore(model, mode)
            for names, _gathered, p in self.groups:
                if p is None:
                    raise ValueError(f"pelk: {', '.join(names)} not all in the checkpoint")
                _install(model, names, p, mode)
            for m in list(model.modules()):
                if isinstance(m, nn.Linear) and hasattr(m, "pelk"):
                    _install(model, [self.targets[m][0]], m.pelk, mode)
            pm.pack_modules(model, self._rest, lambda m: m.weight.device, exact=q.exact)
            pm.say_left_plain(model)
            q.verified += moe.rest(model, q.layout, q.verify)
            moe.install(model, q.exact)
            pm.set_scratch(model, q.exact)
        _say_rounded(model, self.wider, q.verify, self.stored is not None)
        self.targets, self.groups, self.experts, self.ties, self.wider = {}, [], {}, {}, {}
        _device.empty_cache()
        return pm.packed_saves(model)
