"""The base of quantisation methods that pack experts as they load."""

from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase


class OnlineMoEMethodBase(FusedMoEMethodBase):
    pass
