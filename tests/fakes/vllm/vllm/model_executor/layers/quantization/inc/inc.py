"""Intel Neural Compressor (auto-round) checkpoints: a method Pelk does not pack beside."""

import torch

from vllm.model_executor.layers.quantization.base_config import QuantizationConfig


class INCConfig(QuantizationConfig):
    def __init__(self, weight_bits, group_size, sym=True, packing_format="auto_round:auto_gptq",
                 block_name_to_quantize=None, extra_config=None, data_type="int", backend="auto"):
        super().__init__()
        self.weight_bits = weight_bits
        self.group_size = group_size

    @classmethod
    def get_name(cls):
        return "inc"

    @classmethod
    def get_supported_act_dtypes(cls):
        return [torch.half, torch.bfloat16]

    @classmethod
    def get_min_capability(cls):
        return 60

    @classmethod
    def get_config_filenames(cls):
        return ["quantization_config.json"]

    @classmethod
    def from_config(cls, config):
        return cls(cls.get_from_keys(config, ["bits"]), cls.get_from_keys(config, ["group_size"]))

    def get_quant_method(self, layer, prefix):
        return None
