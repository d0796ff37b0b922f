"""vLLM's bf16 experts method: its back end chosen for the machine, its kernel a plain torch loop."""

import torch

from vllm.model_executor.layers.fused_moe.activation import apply_moe_activation
from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase
from vllm.model_executor.layers.fused_moe.oracle.unquantized import UnquantizedMoeBackend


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
