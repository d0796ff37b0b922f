"""ModelOpt checkpoints (FP8 and NVFP4): the method names vLLM gives them."""

import torch

from vllm.model_executor.layers.linear import LinearBase, UnquantizedLinearMethod
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig


class ModelOptFp8Config(QuantizationConfig):
    def __init__(self, quant_method, is_checkpoint_fp8_serialized, kv_cache_quant_method, exclude_modules):
        super().__init__()
        self.quant_method = quant_method
        self.is_checkpoint_fp8_serialized = is_checkpoint_fp8_serialized
        self.kv_cache_quant_method = kv_cache_quant_method
        self.exclude_modules = exclude_modules or []

    @classmethod
    def get_name(cls):
        return "modelopt"

    @classmethod
    def get_supported_act_dtypes(cls):
        return [torch.bfloat16, torch.half]

    @classmethod
    def get_min_capability(cls):
        return 89

    @classmethod
    def get_config_filenames(cls):
        return ["hf_quant_config.json"]

    @classmethod
    def from_config(cls, config):
        quant = config.get("quantization", config)
        return cls(quant.get("quant_algo", "FP8"), True, quant.get("kv_cache_quant_algo"),
                   quant.get("exclude_modules"))

    def get_quant_method(self, layer, prefix):
        if isinstance(layer, LinearBase) and prefix in self.exclude_modules:
            return UnquantizedLinearMethod()
        return None
