"""compressed-tensors checkpoints: the schemes of the layers they name."""

import torch

from vllm.model_executor.layers.linear import LinearBase, UnquantizedLinearMethod
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig


class CompressedTensorsConfig(QuantizationConfig):
    def __init__(self, target_scheme_map, ignore, quant_format, kv_cache_scheme=None, config=None,
                 transform_config=None, total_num_heads=None, total_num_kv_heads=None):
        super().__init__()
        self.ignore = ignore
        self.quant_format = quant_format
        self.target_scheme_map = target_scheme_map
        self.kv_cache_scheme = kv_cache_scheme
        self.config = config
        self.total_num_heads = total_num_heads
        self.total_num_kv_heads = total_num_kv_heads

    def get_name(self):
        return "compressed-tensors"

    def get_supported_act_dtypes(cls):
        return [torch.float16, torch.bfloat16]

    @classmethod
    def get_min_capability(cls):
        return 70

    @classmethod
    def get_config_filenames(cls):
        return []

    @classmethod
    def from_config(cls, config):
        return cls(target_scheme_map=dict(config.get("config_groups", {})), ignore=config.get("ignore", []),
                   quant_format=config.get("format"), kv_cache_scheme=config.get("kv_cache_scheme"), config=config)

    def get_quant_method(self, layer, prefix):
        if isinstance(layer, LinearBase) and prefix in self.ignore:
            return UnquantizedLinearMethod()
        return None
