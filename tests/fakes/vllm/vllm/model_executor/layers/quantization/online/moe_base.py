"""The base of quantisation methods that pack experts as they load: bf16 stacks on the meta device
under online processing."""

import torch

from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase
from vllm.model_executor.model_loader.reload.layerwise import initialize_online_processing
from vllm.model_executor.utils import set_weight_attrs


class OnlineMoEMethodBase(FusedMoEMethodBase):
    uses_meta_device: bool = True

    def create_weights(self, layer, num_experts, hidden_size, intermediate_size_per_partition, params_dtype,
                       **extra_weight_attrs):
        layer.num_experts = num_experts
        layer.orig_dtype = params_dtype
        n13 = self.moe.w13_num_shards * intermediate_size_per_partition
        for name, shape in (("w13_weight", (num_experts, n13, hidden_size)),
                            ("w2_weight", (num_experts, hidden_size, intermediate_size_per_partition))):
            w = torch.nn.Parameter(torch.empty(shape, device="meta", dtype=params_dtype), requires_grad=False)
            layer.register_parameter(name, w)
            set_weight_attrs(w, extra_weight_attrs)
        initialize_online_processing(layer)
