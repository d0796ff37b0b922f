"""FP8 checkpoints: quantised Linears and experts, the layers the checkpoint leaves out kept 16-bit.

The FP8 methods here compute reference products on the CPU from the layer's weights as they stand
at the call (vLLM's kernels read them the same way); the functions below are shared by the ModelOpt
and compressed-tensors methods. A method's `_layout` says how its after-loading step leaves the
weight: "contiguous" [N, K], "transposed" (a [K, N] view of it, as vLLM leaves a per-tensor one) or
"slice" (a part of a larger storage).
"""

import torch
import torch.nn.functional as F

from vllm.model_executor.kernels.linear.scaled_mm.BlockScaledMMLinearKernel import Fp8BlockScaledMMLinearKernel
from vllm.model_executor.layers.fused_moe import RoutedExperts
from vllm.model_executor.layers.fused_moe.fused_moe_method_base import FusedMoEMethodBase
from vllm.model_executor.layers.linear import LinearBase, LinearMethodBase, UnquantizedLinearMethod
from vllm.model_executor.layers.quantization.base_config import QuantizationConfig

_E4M3 = torch.float8_e4m3fn


def _param(t):
    return torch.nn.Parameter(t, requires_grad=False)


def _make_weight(layer, widths, K):
    layer.logical_widths = list(widths)
    layer.input_size_per_partition = K
    layer.register_parameter("weight", _param(torch.zeros(sum(widths), K, dtype=_E4M3)))


def _settle(layout, layer):
    """Leaves the [N, K] weight in the layout asked for."""
    w = layer.weight.data
    if layout == "transposed":
        layer.weight = _param(w.t())
    elif layout == "slice":
        big = torch.zeros(w.shape[0] + 1, w.shape[1], dtype=w.dtype)
        big[:-1].copy_(w)
        layer.weight = _param(big[:-1])


def _nk(layout, layer):
    w = layer.weight
    return w.t() if layout == "transposed" else w


def _row_scales(scale, widths):
    """float32 [N, 1]: a shard's scale for each of its rows (one scale for all, or one per row)."""
    s = scale.float().reshape(-1)
    if s.numel() == sum(widths):
        return s[:, None]
    return torch.repeat_interleave(s, torch.tensor(widths))[:, None]


def _block_scales(scale, N, K, block):
    return scale.float().repeat_interleave(block[0], 0).repeat_interleave(block[1], 1)[:N, :K]


def _mx_scales(scale, N, K):
    """The e8m0 exponents of groups of 32 along K as float32 [N, K]."""
    return torch.exp2(scale.float() - 127).repeat_interleave(32, 1)[:N, :K]


def _linear(x, w, bias):
    """x W^T in float32, given back in x's dtype; then the bias."""
    y = (x.float() @ w.t()).to(x.dtype)
    return y if bias is None else y + bias


def _expert_weights(layer, E, H, I):  # noqa: E741 (vLLM's names)
    layer.register_parameter("w13_weight", _param(torch.zeros(E, 2 * I, H, dtype=_E4M3)))
    layer.register_parameter("w2_weight", _param(torch.zeros(E, H, I, dtype=_E4M3)))
    layer.register_parameter("w13_weight_scale", _param(torch.ones(E, dtype=torch.float32)))
    layer.register_parameter("w2_weight_scale", _param(torch.ones(E, dtype=torch.float32)))


def _moe(layer, x, topk_weights, topk_ids):
    """The routed experts' output: each token's choices, SiLU-gated, weighted and summed; ids
    outside the layer's experts choose nothing."""
    w13 = layer.w13_weight.float() * layer.w13_weight_scale.float().view(-1, 1, 1)
    w2 = layer.w2_weight.float() * layer.w2_weight_scale.float().view(-1, 1, 1)
    E = w13.shape[0]
    out = torch.zeros(x.shape, dtype=torch.float32)
    xf = x.float()
    for t in range(x.shape[0]):
        for k in range(topk_ids.shape[1]):
            e = int(topk_ids[t, k])
            if 0 <= e < E:
                g, u = (w13[e] @ xf[t]).chunk(2)
                out[t] += topk_weights[t, k].float() * (w2[e] @ (F.silu(g) * u))
    return out.to(x.dtype)


class Fp8Config(QuantizationConfig):
    def __init__(self, is_checkpoint_fp8_serialized=False, activation_scheme="dynamic", ignored_layers=None,
                 weight_block_size=None, store_dtype=None):
        super().__init__()
        self.is_checkpoint_fp8_serialized = is_checkpoint_fp8_serialized
        self.activation_scheme = activation_scheme
        self.ignored_layers = ignored_layers or []
        self.weight_block_size = weight_block_size
        self.store_dtype = store_dtype

    @classmethod
    def get_name(cls):
        return "fp8"

    @classmethod
    def get_supported_act_dtypes(cls):
        return [torch.bfloat16, torch.half]

    @classmethod
    def get_min_capability(cls):
        return 75

    @classmethod
    def get_config_filenames(cls):
        return []

    @classmethod
    def from_config(cls, config):
        quant_method = cls.get_from_keys(config, ["quant_method"])
        return cls(is_checkpoint_fp8_serialized="fp8" in quant_method,
                   activation_scheme=cls.get_from_keys(config, ["activation_scheme"]),
                   ignored_layers=cls.get_from_keys_or(config, ["ignored_layers"], None),
                   weight_block_size=cls.get_from_keys_or(config, ["weight_block_size"], None))

    def get_quant_method(self, layer, prefix):
        if isinstance(layer, LinearBase):
            if prefix in self.ignored_layers:
                return UnquantizedLinearMethod()
            return Fp8LinearMethod(self)
        if isinstance(layer, RoutedExperts):
            return Fp8MoEMethod(self, layer)
        return None


class Fp8LinearMethod(LinearMethodBase):
    _layout = None  # vLLM's own: a per-tensor weight transposed, a block-scaled one as it loaded

    def __init__(self, quant_config):
        self.quant_config = quant_config
        self.weight_block_size = quant_config.weight_block_size
        self.block_quant = self.weight_block_size is not None

    def _settled(self):
        return self._layout or ("contiguous" if self.block_quant else "transposed")

    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra_weight_attrs):
        _make_weight(layer, output_partition_sizes, input_size_per_partition)
        N, K = sum(output_partition_sizes), input_size_per_partition
        layer.weight_block_size = self.weight_block_size
        if self.block_quant:
            b0, b1 = self.weight_block_size
            layer.register_parameter("weight_scale_inv", _param(torch.ones(-(-N // b0), -(-K // b1))))
            self.fp8_linear = Fp8BlockScaledMMLinearKernel()
        else:
            layer.register_parameter("weight_scale", _param(torch.ones(len(output_partition_sizes))))
            self.fp8_linear = None

    def process_weights_after_loading(self, layer):
        _settle(self._settled(), layer)
        layer.input_scale = None

    def apply(self, layer, x, bias=None):
        w = _nk(self._settled(), layer)
        N, K = w.shape
        if self.block_quant:
            s = _block_scales(layer.weight_scale_inv, N, K, self.weight_block_size)
        else:
            s = _row_scales(layer.weight_scale, layer.logical_widths)
        return _linear(x, w.float() * s, bias)


class Fp8MoEMethod(FusedMoEMethodBase):
    def __init__(self, quant_config, layer):
        super().__init__(layer.moe_config)
        self.quant_config = quant_config
        self.weight_block_size = quant_config.weight_block_size

    def create_weights(self, layer, num_experts, hidden_size, intermediate_size_per_partition, params_dtype,
                       **extra_weight_attrs):
        _expert_weights(layer, num_experts, hidden_size, intermediate_size_per_partition)

    def process_weights_after_loading(self, layer):
        return None

    def apply(self, layer, x, topk_weights, topk_ids, shared_experts, shared_experts_input):
        return _moe(layer, x, topk_weights, topk_ids)
