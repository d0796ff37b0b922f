"""The quantization method "pelk" of transformers: its configuration and its quantizer.

Importing this module registers `PelkConfig` and `PelkQuantizer` with transformers under "pelk".
The quantizer answers transformers' questions while a model loads (the machine, the element type
and device map to load with, which parameters are packed and what they weigh); it keeps its
per-load records (`targets`, `groups`, `experts`, `stored`, `ties`) for the one load it serves.
"""

import torch
from transformers.quantizers import HfQuantizer, get_module_from_name, register_quantization_config, register_quantizer
from transformers.utils.quantization_config import QuantizationConfigMixin

from pelk_gpu import _device

# Bits one weight takes once packed, by layout: only for the memory transformers plans with.
BITS = {"mma": 10.8, "mma12": 12.04}
# Element types of a packed save's buffers, by the safetensors type names of its manifest.
DTYPES = {"U8": torch.uint8, "I32": torch.int32}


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


def _cuda(d):
    """The device a device-map value names: an index, a text such as "cuda:0", or a device."""
    if isinstance(d, int):
        return _device.place(d)
    d = torch.device(d)
    if d.type == "cuda":
        return _device.place(d.index or 0)
    return d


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

    def _grouped(self, members):
        """Whether every module of a projection group is a target, so that the group merges."""
        return all(m in self.targets for m in members)
