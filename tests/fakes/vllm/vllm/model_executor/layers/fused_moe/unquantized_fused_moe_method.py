"""vLLM's bf16 experts method."""

from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase


class UnquantizedFusedMoEMethod(FusedMoEMethodBase):
    def __init__(self, moe):
        super().__init__(moe)
