"""GPTQ checkpoints (4 and 8 bits), claimed under "auto_gptq" by its override."""

import torch

from vllm.model_executor.layers.quantization.base_config import QuantizationConfig


class AutoGPTQConfig(QuantizationConfig):
    def __init__(self, weight_bits, group_size, desc_act, is_sym, lm_head_quantized, dynamic, full_config,
                 modules_in_block_to_quantize=None):
        super().__init__()
        self.dynamic = dynamic
        self.weight_bits = weight_bits
        self.is_sym = is_sym
        self.group_size = group_size
        self.desc_act = desc_act
        self.lm_head_quantized = lm_head_quantized
        self.full_config = full_config
        self.modules_in_block_to_quantize = modules_in_block_to_quantize or []

    @classmethod
    def get_name(cls):
        return "auto_gptq"

    @classmethod
    def get_supported_act_dtypes(cls):
        return [torch.half, torch.bfloat16]

    @classmethod
    def get_min_capability(cls):
        return 60

    @classmethod
    def get_config_filenames(cls):
        return ["quantize_config.json"]

    @classmethod
    def from_config(cls, config):
        return cls(cls.get_from_keys(config, ["bits"]), cls.get_from_keys(config, ["group_size"]),
                   cls.get_from_keys(config, ["desc_act"]), cls.get_from_keys(config, ["sym"]),
                   cls.get_from_keys_or(config, ["lm_head"], False), cls.get_from_keys_or(config, ["dynamic"], {}),
                   config, cls.get_from_keys_or(config, ["modules_in_block_to_quantize"], None))

    @classmethod
    def override_quantization_method(cls, hf_quant_cfg, user_quant, hf_config=None):
        if hf_quant_cfg.get("quant_method", "").lower() != "gptq":
            return None
        if user_quant is None or user_quant in ("gptq", "gptq_marlin", "auto_gptq", "marlin"):
            return cls.get_name()
        return None

    def get_quant_method(self, layer, prefix):
        return None
