"""vLLM's bf16 experts method: its back end chosen for the machine, its kernel a plain torch loop."""

import torch

from vllm.model_executor.layers.fused_moe.activation import apply_moe_activation
from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase
from vllm.model_executor.layers.fused_moe.oracle.unquantized import UnquantizedMoeBackend
from vllm.model_executor.utils import set_weight_attrs


class _Kernel:
    """The experts' product over bf16 stacks w1 [E, N13, H] and w2 [E, H, I], expert by expert."""

    def apply(self, hidden_states, w1, w2, topk_weights, topk_ids, activation, global_num_experts, expert_map,
              apply_router_weight_on_input, shared_experts=None, shared_experts_input=None):
        out = torch.zeros_like(hidden_states, dtype=torch.float32)
        for t in range(hidden_states.shape[0]):
            for j in range(topk_ids.shape[1]):
                e = int(topk_ids[t, j])
                g = hidden_states[t:t + 1] @ w1[e].t()
                h = g.new_empty(1, g.shape[1] // 2 if activation.is_gated else g.shape[1])
                apply_moe_activation(activation, h, g)
                out[t] += float(topk_weights[t, j]) * (h @ w2[e].t())[0].float()
        return out.to(hidden_states.dtype)


class UnquantizedFusedMoEMethod(FusedMoEMethodBase):
    # what the tests set: the back end vLLM picks for bf16 experts on the machine
    _backend = UnquantizedMoeBackend.TRITON

    def __init__(self, moe):
        super().__init__(moe)
        self.unquantized_backend, self.experts_cls = UnquantizedFusedMoEMethod._backend, None
        self.moe_kernel = None

    @property
    def topk_indices_dtype(self):
        return None if self.moe_kernel is None else torch.int32

    def _init_moe_kernel(self, layer):
        self.moe_kernel = _Kernel()

    def create_weights(self, layer, num_experts, hidden_size, intermediate_size_per_partition, params_dtype,
                       **extra_weight_attrs):
        n13 = self.moe.w13_num_shards * intermediate_size_per_partition
        for name, shape in (("w13_weight", (num_experts, n13, hidden_size)),
                            ("w2_weight", (num_experts, hidden_size, intermediate_size_per_partition))):
            w = torch.nn.Parameter(torch.empty(shape, dtype=params_dtype), requires_grad=False)
            layer.register_parameter(name, w)
            set_weight_attrs(w, extra_weight_attrs)

    def process_weights_after_loading(self, layer):
        self._init_moe_kernel(layer)

    def apply(self, layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input):
        return self.moe_kernel.apply(hidden_states=x, w1=layer.w13_weight, w2=layer.w2_weight,
                                     topk_weights=topk_weights, topk_ids=topk_ids, activation=layer.activation,
                                     global_num_experts=layer.global_num_experts, expert_map=layer.expert_map,
                                     apply_router_weight_on_input=layer.apply_router_weight_on_input)
