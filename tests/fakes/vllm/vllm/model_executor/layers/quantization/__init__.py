"""The registry of quantisation methods by name: vLLM's own (imported when asked for) and those
plug-ins register."""

import importlib

# vLLM's own methods that the fake holds, with the module and class of each.
_BUILTIN = {
    "fp8": ("fp8", "Fp8Config"),
    "modelopt": ("modelopt", "ModelOptFp8Config"),
    "modelopt_mxfp8": ("modelopt", "ModelOptMxFp8Config"),
    "mxfp8": ("modelopt", "ModelOptMxFp8Config"),
    "compressed-tensors": ("compressed_tensors.compressed_tensors", "CompressedTensorsConfig"),
    "auto_gptq": ("auto_gptq", "AutoGPTQConfig"),
    "gptq": ("auto_gptq", "AutoGPTQConfig"),
    "gptq_marlin": ("auto_gptq", "AutoGPTQConfig"),
    "inc": ("inc.inc", "INCConfig"),
}

QUANTIZATION_METHODS = list(_BUILTIN)

# vLLM's own methods that may claim a checkpoint under another method's name; asked after the
# methods plug-ins register.
_OVERRIDING = ()

_CUSTOMIZED = {}


def register_quantization_config(quantization):
    def _wrapper(quant_config_cls):
        from vllm.model_executor.layers.quantization.base_config import QuantizationConfig
        if not issubclass(quant_config_cls, QuantizationConfig):
            raise ValueError("The quantization config must be a subclass of `QuantizationConfig`.")
        # vLLM 0.30 overwrites a name it knows already (with a warning), and appends a new one.
        if quantization not in QUANTIZATION_METHODS:
            QUANTIZATION_METHODS.append(quantization)
        _CUSTOMIZED[quantization] = quant_config_cls
        return quant_config_cls
    return _wrapper


def get_quantization_config(quantization):
    if quantization not in QUANTIZATION_METHODS:
        raise ValueError(f"Invalid quantization method: {quantization}")
    if quantization in _CUSTOMIZED:
        return _CUSTOMIZED[quantization]
    if quantization not in _BUILTIN:
        raise ValueError(f"Invalid quantization method: {quantization}")
    module, name = _BUILTIN[quantization]
    return getattr(importlib.import_module(f"{__name__}.{module}"), name)
