"""Reading a checkpoint's quantisation configuration."""

from vllm.model_executor.layers.quantization import get_quantization_config


def get_quant_config(model_config, load_config):
    quant_cls = get_quantization_config(model_config.quantization)
    hf_quant_config = getattr(model_config.hf_config, "quantization_config", None)
    if hf_quant_config is not None:
        return quant_cls.from_config(hf_quant_config)
    if not quant_cls.get_config_filenames():
        return quant_cls()
    raise ValueError(f"Cannot find the config file for {model_config.quantization}")
