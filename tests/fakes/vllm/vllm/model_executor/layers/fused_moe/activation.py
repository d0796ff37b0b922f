"""Activations of the experts."""

import enum


class MoEActivation(enum.Enum):
    SILU = "silu"
    GELU = "gelu"
    RELU2 = "relu2"


class ApplyMoEActivationConfig:
    pass


def apply_moe_activation(activation, output, input, *, activation_config=None, topk_ids=None, expert_map=None,
                         valid_token_counts=None):
    raise NotImplementedError


def apply_moe_activation_supported(activation):
    return activation in (MoEActivation.SILU, MoEActivation.GELU)
