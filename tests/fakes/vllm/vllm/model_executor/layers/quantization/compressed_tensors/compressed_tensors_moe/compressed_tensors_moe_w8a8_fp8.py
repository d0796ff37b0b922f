"""W8A8 FP8 experts of a compressed-tensors checkpoint."""

from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase
from vllm.model_executor.layers.quantization import fp8


class CompressedTensorsW8A8Fp8MoEMethod(FusedMoEMethodBase):
    def __init__(self, weight_quant, input_quant, moe, layer_name=None):
        super().__init__(moe)
        self.weight_quant = weight_quant
        self.input_quant = input_quant

    def create_weights(self, layer, num_experts, hidden_size, intermediate_size_per_partition, params_dtype,
                       **extra_weight_attrs):
        fp8._expert_weights(layer, num_experts, hidden_size, intermediate_size_per_partition)

    def process_weights_after_loading(self, layer):
        return None

    def apply(self, layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input):
        return fp8._moe(layer, x, topk_weights, topk_ids)
