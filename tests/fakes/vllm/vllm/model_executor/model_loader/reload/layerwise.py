"""Online processing: a layer's loads are held back until all of them came, then the layer's
meta-device tensors are made real on the default device, the loads replayed into them and the layer
processed once; what never completes is processed when loading ends."""

import dataclasses
import inspect
import weakref
from typing import Any

import torch

LAYERWISE_INFO = weakref.WeakKeyDictionary()
_ORIGINAL = {}


@dataclasses.dataclass
class LayerReloadingInfo:
    restore_metadata: Any
    restore_device: Any
    load_numel: int = 0
    load_numel_total: Any = None
    loaded_weights: list = dataclasses.field(default_factory=list)
    kernel_tensors: Any = None
    kernel_non_persistent_buffers: dict = dataclasses.field(default_factory=dict)


def get_layerwise_info(layer):
    if layer not in LAYERWISE_INFO:
        LAYERWISE_INFO[layer] = LayerReloadingInfo(None, None)
    return LAYERWISE_INFO[layer]


def initialize_online_processing(layer):
    info = get_layerwise_info(layer)
    info.load_numel_total = sum(p.numel() for p in layer.parameters(recurse=False))
    for name, param in layer.named_parameters(recurse=False):
        loader = getattr(param, "weight_loader", None)
        if loader is None:
            continue
        _wrap(layer, info, name, param, loader)


def _wrap(layer, info, name, param, loader):
    signature = inspect.signature(loader)
    _ORIGINAL[(id(layer), name)] = loader

    def online_loader(*args, **kwargs):
        bound = signature.bind(*args, **kwargs)
        bound.apply_defaults()
        info.loaded_weights.append((name, bound))
        loaded = bound.arguments.get("loaded_weight")
        info.load_numel += loaded.numel() if loaded is not None else 0
        if info.load_numel >= info.load_numel_total:
            _process(layer, info)

    try:
        param.weight_loader = online_loader
    except AttributeError:
        param._weight_loader = online_loader


def _process(layer, info):
    if getattr(layer, "_processed", False):
        return
    materialize_layer(layer, info)
    for name, bound in info.loaded_weights:
        arguments = dict(bound.arguments)
        if "param" in arguments:
            arguments["param"] = getattr(layer, name)
        _ORIGINAL[(id(layer), name)](**arguments)
    layer.quant_method.process_weights_after_loading(layer)
    layer._processed = True


def finalize_layerwise_processing(model, model_config):
    for module in list(LAYERWISE_INFO.keys()):
        info = LAYERWISE_INFO[module]
        if info.load_numel_total is not None and not getattr(module, "_processed", False):
            _process(module, info)


def _materialize_meta_tensor(meta_tensor):
    tensor = torch.empty_strided(size=tuple(meta_tensor.size()), stride=tuple(meta_tensor.stride()),
                                 dtype=meta_tensor.dtype, requires_grad=False)
    tensor.__class__ = meta_tensor.__class__
    tensor.__dict__ = meta_tensor.__dict__.copy()
    return tensor


def materialize_layer(layer, info):
    for name, tensor in list(layer._parameters.items()) + list(layer._buffers.items()):
        if tensor is not None and tensor.is_meta:
            setattr(layer, name, _materialize_meta_tensor(tensor))
