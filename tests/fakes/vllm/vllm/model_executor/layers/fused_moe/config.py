"""The experts' configuration and their quantisation description."""

import dataclasses
from typing import Any


@dataclasses.dataclass
class FusedMoEParallelConfig:
    use_ep: bool = False


@dataclasses.dataclass
class FusedMoEConfig:
    num_experts: int = 0
    experts_per_token: int = 0
    hidden_dim: int = 0
    activation: Any = None
    moe_parallel_config: Any = dataclasses.field(default_factory=FusedMoEParallelConfig)
    in_dtype: Any = None
    hidden_dim_unpadded: Any = None
    intermediate_size_per_partition_unpadded: Any = None
    has_bias: bool = False
    swiglu_limit: Any = None
    swiglu_alpha: Any = None
    swiglu_beta: Any = None
    activation_situ_beta: Any = None
    activation_situ_linear_beta: Any = None
    intermediate_size_per_partition: int = -1

    @property
    def is_act_and_mul(self):
        return self.activation.is_gated

    @property
    def w13_num_shards(self):
        return 2 if self.is_act_and_mul else 1


@dataclasses.dataclass
class FusedMoEQuantConfig:
    gemm1_alpha: Any = None
    gemm1_beta: Any = None
    gemm1_clamp_limit: Any = None

    @staticmethod
    def make(quant_dtype=None, per_act_token_quant=False, per_out_ch_quant=False, block_shape=None, w1_scale=None,
             w2_scale=None, a1_scale=None, a2_scale=None, g1_alphas=None, g2_alphas=None, a1_gscale=None,
             a2_gscale=None, w1_bias=None, w2_bias=None, w1_zp=None, w2_zp=None, weight_dtype=None,
             is_scale_swizzled=True, gemm1_alpha=None, gemm1_beta=None, gemm1_clamp_limit=None):
        return FusedMoEQuantConfig(gemm1_alpha, gemm1_beta, gemm1_clamp_limit)
