"""The registry of quantisation methods by name."""

QUANTIZATION_METHODS = []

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
    if quantization not in QUANTIZATION_METHODS or quantization not in _CUSTOMIZED:
        raise ValueError(f"Invalid quantization method: {quantization}")
    return _CUSTOMIZED[quantization]
