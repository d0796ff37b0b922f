"""ModelOpt checkpoints: FP8 and MXFP8, under the method names vLLM gives them."""

import torch

from vllm.model_executor.layers.fused_moe import RoutedExperts
from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase
from vllm.model_executor.layers.linear import (LinearBase, LinearMethodBase, UnquantizedLinearMethod,
                                               register_weight_loader_v2_supported_method)
from vllm.model_executor.layers.quantization import fp8
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig


class ModelOptQuantConfigBase(QuantizationConfig):
    _experts = None  # the experts method of the kind, where the fake holds one

    def __init__(self, exclude_modules):
        super().__init__()
        self.exclude_modules = exclude_modules

    def get_quant_method(self, layer, prefix):
        if isinstance(layer, LinearBase):
            if prefix in self.exclude_modules:
                return UnquantizedLinearMethod()
            return ModelOptLinearMethod(self.quant_method, None)
        if isinstance(layer, RoutedExperts) and self._experts is not None:
            return self._experts(quant_config=self, moe_config=layer.moe_config)
        return None

    @staticmethod
    def _extract_modelopt_quant_algo(hf_quant_cfg):
        if hf_quant_cfg is None or not str(hf_quant_cfg.get("quant_method", "")).lower().startswith("modelopt"):
            return None
        quant = hf_quant_cfg.get("quantization", hf_quant_cfg)
        if not isinstance(quant, dict):
            quant = hf_quant_cfg
        algo = quant.get("quant_algo")
        return None if algo is None else str(algo).upper()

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
        return "modelopt" if cls._extract_modelopt_quant_algo(hf_quant_cfg) == "FP8" else None

    @classmethod
    def _from_config(cls, *, quant_method, kv_cache_quant_method, exclude_modules, original_config, **kwargs):
        return cls(quant_method, "FP8" in quant_method, kv_cache_quant_method, exclude_modules)


class ModelOptFp8MoEMethod(FusedMoEMethodBase):
    def __init__(self, quant_config, moe_config):
        super().__init__(moe_config)
        self.quant_config = quant_config

    def create_weights(self, layer, num_experts, hidden_size, intermediate_size_per_partition, params_dtype,
                       **extra_weight_attrs):
        fp8._expert_weights(layer, num_experts, hidden_size, intermediate_size_per_partition)

    def process_weights_after_loading(self, layer):
        return None

    def apply(self, layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input):
        return fp8._moe(layer, x, topk_weights, topk_ids)


ModelOptFp8Config._experts = ModelOptFp8MoEMethod


class ModelOptMxFp8Config(ModelOptQuantConfigBase):
    def __init__(self, is_checkpoint_mxfp8_serialized, kv_cache_quant_algo, exclude_modules):
        super().__init__(exclude_modules)
        self.quant_method = "MXFP8"
        self.is_checkpoint_mxfp8_serialized = is_checkpoint_mxfp8_serialized
        self.kv_cache_quant_algo = kv_cache_quant_algo

    def get_name(self):
        return "modelopt_mxfp8"

    def get_supported_act_dtypes(self):
        return [torch.bfloat16]

    @classmethod
    def get_min_capability(cls):
        return 80

    @classmethod
    def override_quantization_method(cls, hf_quant_cfg, user_quant, hf_config=None):
        algo = cls._extract_modelopt_quant_algo(hf_quant_cfg)
        return "modelopt_mxfp8" if algo is not None and "MXFP8" in algo else None

    @classmethod
    def from_config(cls, config):
        if "quantization" not in config and not config.get("quant_algo"):  # a checkpoint of quant_method mxfp8
            config = {"quant_method": "modelopt", "quantization": {
                "quant_algo": "MXFP8", "kv_cache_quant_algo": config.get("kv_cache_quant_algo"),
                "exclude_modules": config.get("ignored_layers", []) or []}}
        return super().from_config(config)

    @classmethod
    def _from_config(cls, *, quant_method, kv_cache_quant_method, exclude_modules, original_config, **kwargs):
        return cls("MXFP8" in quant_method.upper(), kv_cache_quant_method, exclude_modules)


@register_weight_loader_v2_supported_method
class ModelOptLinearMethod(LinearMethodBase):
    """FP8 Linears with one scale a shard, or MXFP8 ones with an exponent per 32 weights."""

    _layout = "contiguous"

    def __init__(self, spec, ctx, format_scheme=None):
        self.spec = spec
        self.ctx = ctx

    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra_weight_attrs):
        fp8._make_weight(layer, output_partition_sizes, input_size_per_partition)
        N, K = sum(output_partition_sizes), input_size_per_partition
        if self.spec == "MXFP8":
            scale = torch.full((N, -(-K // 32)), 127, dtype=torch.uint8)
        else:
            scale = torch.ones(len(output_partition_sizes))
        layer.register_parameter("weight_scale", fp8._param(scale))
        self.kernel = None

    def process_weights_after_loading(self, layer):
        fp8._settle(self._layout, layer)

    def apply(self, layer, x, bias=None):
        w = fp8._nk(self._layout, layer)
        N, K = w.shape
        if self.spec == "MXFP8":
            s = fp8._mx_scales(layer.weight_scale, N, K)
        else:
            s = fp8._row_scales(layer.weight_scale, layer.logical_widths)
        return fp8._linear(x, w.float() * s, bias)
