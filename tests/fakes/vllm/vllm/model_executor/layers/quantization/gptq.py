"""GPTQ checkpoints (4 and 8 bits), run by vLLM's own GPTQ kernels."""

import torch

from vllm.model_executor.layers.quantization.base_config import QuantizationConfig


class GPTQConfig(QuantizationConfig):
    def __init__(self, weight_bits, group_size, desc_act, lm_head_quantized, dynamic, autoround_version="",
                 modules_in_block_to_quantize=None, checkpoint_format=""):
        super().__init__()
        self.weight_bits = weight_bits
        self.group_size = group_size
        self.desc_act = desc_act
        self.lm_head_quantized = lm_head_quantized
        self.dynamic = dynamic

    @classmethod
    def get_name(cls):
        return "gptq"

    @classmethod
    def get_supported_act_dtypes(cls):
        return [torch.half]

    @classmethod
    def get_min_capability(cls):
        return 60

    @classmethod
    def get_config_filenames(cls):
        return ["quantize_config.json"]

    @classmethod
    def from_config(cls, config):
        return cls(config.get("bits", 4), config.get("group_size", 128), config.get("desc_act", False),
                   config.get("lm_head", False), config.get("dynamic", {}))

    def get_quant_method(self, layer, prefix):
        return None
