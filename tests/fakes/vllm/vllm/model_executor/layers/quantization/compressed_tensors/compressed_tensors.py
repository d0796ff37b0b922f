"""compressed-tensors checkpoints: the schemes of the layers they name."""

import torch

from vllm.model_executor.layers.fused_moe import RoutedExperts
from vllm.model_executor.layers.linear import LinearBase, LinearMethodBase, UnquantizedLinearMethod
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

    def _group(self):
        """(weights, input activations) of the first config group."""
        g = next(iter(self.target_scheme_map.values()), None) or {}
        return g.get("weights") or {}, g.get("input_activations")

    def get_quant_method(self, layer, prefix):
        if isinstance(layer, LinearBase) and prefix in self.ignore:
            return UnquantizedLinearMethod()
        w, a = self._group()
        if w.get("type") != "float" or w.get("num_bits") != 8:
            return None  # the fake holds the 8-bit float schemes only
        if isinstance(layer, LinearBase):
            from vllm.model_executor.layers.quantization.compressed_tensors.schemes import (
                compressed_tensors_w8a8_fp8, compressed_tensors_w8a8_mxfp8)
            if w.get("strategy") == "group" and w.get("group_size") == 32:
                layer.scheme = compressed_tensors_w8a8_mxfp8.CompressedTensorsW8A8Mxfp8()
            else:
                layer.scheme = compressed_tensors_w8a8_fp8.CompressedTensorsW8A8Fp8(w, False)
            return CompressedTensorsLinearMethod(self)
        if isinstance(layer, RoutedExperts):
            from vllm.model_executor.layers.quantization.compressed_tensors.compressed_tensors_moe import (
                compressed_tensors_moe_w8a8_fp8)
            return compressed_tensors_moe_w8a8_fp8.CompressedTensorsW8A8Fp8MoEMethod(w, a, layer.moe_config)
        return None


class CompressedTensorsLinearMethod(LinearMethodBase):
    def __init__(self, quantization_config):
        self.quantization_config = quantization_config

    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra_weight_attrs):
        layer.scheme.create_weights(layer=layer, input_size=input_size,
                                    input_size_per_partition=input_size_per_partition,
                                    output_partition_sizes=output_partition_sizes, output_size=output_size,
                                    params_dtype=params_dtype, weight_loader=extra_weight_attrs.get("weight_loader"))

    def process_weights_after_loading(self, layer):
        layer.scheme.process_weights_after_loading(layer)

    def apply(self, layer, x, bias=None):
        return layer.scheme.apply_weights(layer, x, bias=bias)
