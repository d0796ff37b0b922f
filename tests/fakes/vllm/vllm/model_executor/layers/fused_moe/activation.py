"""Activations of the experts."""

import dataclasses
import enum

import torch
import torch.nn.functional as F


class MoEActivation(enum.Enum):
    SILU = "silu"
    GELU = "gelu"
    GELU_TANH = "gelu_tanh"
    RELU2 = "relu2"
    SILU_NO_MUL = "silu_no_mul"
    GELU_NO_MUL = "gelu_no_mul"

    @property
    def is_gated(self):
        return not self.value.endswith("_no_mul")


@dataclasses.dataclass
class ApplyMoEActivationConfig:
    clamp_limit: float = None
    alpha: float = 1.0
    beta: float = 0.0
    activation_situ_beta: float = None
    activation_situ_linear_beta: float = None

    @classmethod
    def from_configs(cls, moe_config, quant_config):
        clamp_limit = quant_config.gemm1_clamp_limit
        if clamp_limit is None:
            clamp_limit = moe_config.swiglu_limit
        alpha = quant_config.gemm1_alpha if quant_config.gemm1_alpha is not None else moe_config.swiglu_alpha
        beta = quant_config.gemm1_beta if quant_config.gemm1_beta is not None else moe_config.swiglu_beta
        return cls(clamp_limit=clamp_limit, alpha=1.0 if alpha is None else alpha, beta=0.0 if beta is None else beta,
                   activation_situ_beta=moe_config.activation_situ_beta,
                   activation_situ_linear_beta=moe_config.activation_situ_linear_beta)


_ACTS = {"silu": F.silu, "gelu": F.gelu, "gelu_tanh": lambda t: F.gelu(t, approximate="tanh"), "relu2":
         lambda t: F.relu(t).square()}


def apply_moe_activation(activation, output, input, *, activation_config=None, topk_ids=None, expert_map=None,
                         valid_token_counts=None):
    """The gated activations act on the first half and multiply by the second, in float32."""
    base = activation.value.removesuffix("_no_mul")
    f = _ACTS[base]
    if activation.is_gated:
        d = input.shape[-1] // 2
        output.copy_((f(input[..., :d].float()) * input[..., d:].float()).to(output.dtype))
    else:
        output.copy_(f(input.float()).to(output.dtype))
    return output


def apply_moe_activation_supported(activation):
    return activation in (MoEActivation.SILU, MoEActivation.GELU, MoEActivation.GELU_TANH)
