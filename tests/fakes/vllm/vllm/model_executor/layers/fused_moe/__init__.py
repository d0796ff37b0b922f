"""Routed experts: the layer, its shard loader and the runner that routes each step's tokens."""

import torch

from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase  # noqa: F401


class RoutedExperts(torch.nn.Module):
    def __init__(self, layer_name, params_dtype, moe_config, quant_config, expert_map_manager,
                 ckpt_gate_proj_name="gate_proj", ckpt_down_proj_name="down_proj", ckpt_up_proj_name="up_proj",
                 is_fused_checkpoint_transposed=False, renormalize=True, use_grouped_topk=False,
                 num_expert_group=None, topk_group=None, custom_routing_function=None, scoring_func="softmax",
                 routed_scaling_factor=1.0, swiglu_limit=None, swiglu_alpha=None, swiglu_beta=None,
                 e_score_correction_bias=None, apply_router_weight_on_input=False):
        super().__init__()
        from vllm.model_executor.layers.fused_moe.unquantized_fused_moe_method import UnquantizedFusedMoEMethod
        self.layer_name = layer_name
        self.moe_config = moe_config
        self.global_num_experts = moe_config.num_experts
        self.params_dtype = params_dtype
        self.activation = self.moe_config.activation
        self.apply_router_weight_on_input = apply_router_weight_on_input
        self.renormalize = renormalize
        method = quant_config.get_quant_method(self, layer_name) if quant_config is not None else None
        self.quant_method = method or UnquantizedFusedMoEMethod(moe_config)
        self.quant_method.create_weights(self, num_experts=moe_config.num_experts, hidden_size=moe_config.hidden_dim,
                                         intermediate_size_per_partition=moe_config.intermediate_size_per_partition,
                                         params_dtype=params_dtype, weight_loader=self.weight_loader)

    @property
    def expert_map(self):
        return None

    def weight_loader(self, param, loaded_weight, weight_name, shard_id, expert_id, return_success=False):
        """One expert's gate (w1), up (w3) or down (w2) projection into its place in the stacks."""
        expert = param.data[expert_id]
        if shard_id == "w2":
            expert.copy_(loaded_weight)
        else:
            rows = expert.shape[0] // 2
            expert[:rows].copy_(loaded_weight) if shard_id == "w1" else expert[rows:].copy_(loaded_weight)
        return True if return_success else None

    def forward_modular(self, x, topk_weights, topk_ids, shared_experts=None, shared_experts_input=None):
        """The routed experts' output for routed tokens; vLLM's runner computes the shared experts
        first, on the main stream, when the shared-experts stream is off, and adds them."""
        from vllm import envs
        shared = None
        if shared_experts is not None and envs.VLLM_DISABLE_SHARED_EXPERTS_STREAM:
            shared = shared_experts(x if shared_experts_input is None else shared_experts_input)
        out = self.quant_method.apply(self, x, topk_weights, topk_ids, shared_experts, shared_experts_input)
        return out if shared is None else out + shared
