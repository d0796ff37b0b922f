"""ModelOpt checkpoints: the FP8 one, under the method name vLLM gives it."""

import torch

from vllm.model_executor.layers.linear import LinearBase, UnquantizedLinearMethod
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig


class ModelOptQuantConfigBase(QuantizationConfig):
    def __init__(self, exclude_modules):
        super().__init__()
        self.exclude_modules = exclude_modules

    def get_quant_method(self, layer, prefix):
        if isinstance(layer, LinearBase) and prefix in self.exclude_modules:
            return UnquantizedLinearMethod()
        return None

    @staticmethod
    def get_config_filenames():
        return ["hf_quant_config.json"]

    @classmethod
    def from_config(cls, config):
        quant = config["quantization"] if "quantization" in config else config
        algo = quant.get("quant_algo")
        if not algo:
            raise ValueError("Missing 'quant_algo' in quantization config")
        return cls._from_config(quant_method=str(algo).upper(), kv_cache_quant_method=quant.get("kv_cache_quant_algo"),
                                exclude_modules=quant.get("exclude_modules", quant.get("ignore", [])),
                                original_config=config, group_size=quant.get("group_size"))


class ModelOptFp8Config(ModelOptQuantConfigBase):
    def __init__(self, quant_method, is_checkpoint_fp8_serialized, kv_cache_quant_method, exclude_modules):
        super().__init__(exclude_modules)
        self.quant_method = quant_method
        self.is_checkpoint_fp8_serialized = is_checkpoint_fp8_serialized
        self.kv_cache_quant_method = kv_cache_quant_method

    def get_name(self):
        return "modelopt"

    def get_supported_act_dtypes(self):
        return [torch.bfloat16, torch.half]

    @classmethod
    def get_min_capability(cls):
        return 80

    @classmethod
    def override_quantization_method(cls, hf_quant_cfg, user_quant, hf_config=None):
        quant = hf_quant_cfg.get("quantization", hf_quant_cfg) if hf_quant_cfg.get("quant_method") == "modelopt" \
            else {}
        return "modelopt" if str(quant.get("quant_algo", "")).upper() == "FP8" else None

    @classmethod
    def _from_config(cls, *, quant_method, kv_cache_quant_method, exclude_modules, original_config, **kwargs):
        return cls(quant_method, "FP8" in quant_method, kv_cache_quant_method, exclude_modules)
