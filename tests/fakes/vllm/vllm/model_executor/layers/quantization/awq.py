"""AWQ checkpoints (4 bits), run by vLLM's own AWQ kernels."""

import torch

from vllm.model_executor.layers.quantization.base_config import QuantizationConfig


class AWQConfig(QuantizationConfig):
    def __init__(self, weight_bits, group_size, zero_point, modules_to_not_convert=None):
        super().__init__()
        self.weight_bits = weight_bits
        self.group_size = group_size
        self.zero_point = zero_point
        self.modules_to_not_convert = modules_to_not_convert or []

    def get_name(self):
        return "awq"

    def get_supported_act_dtypes(self):
        return [torch.half]

    @classmethod
    def get_min_capability(cls):
        return 75

    @staticmethod
    def get_config_filenames():
        return ["quant_config.json", "quantize_config.json"]

    @classmethod
    def from_config(cls, config):
        return cls(config.get("bits", 4), config.get("group_size", 128), config.get("zero_point", True),
                   config.get("modules_to_not_convert"))

    def get_quant_method(self, layer, prefix):
        return None
