"""W8A8 FP8 Linears: one scale a shard ("tensor"), a row ("channel") or a block of 128 x 128."""

import torch

from vllm.model_executor.kernels.linear.scaled_mm.BlockScaledMMLinearKernel import Fp8BlockScaledMMLinearKernel
from vllm.model_executor.layers.quantization import fp8


class CompressedTensorsW8A8Fp8:
    _layout = None  # vLLM's own: a tensor or channel one transposed, a block one as it loaded

    def __init__(self, weight_quant, is_static_input_scheme):
        self.weight_quant = weight_quant
        self.strategy = weight_quant.get("strategy")
        self.is_static_input_scheme = is_static_input_scheme

    def _settled(self):
        return self._layout or ("contiguous" if self.strategy == "block" else "transposed")

    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, weight_loader, **kwargs):
        fp8._make_weight(layer, output_partition_sizes, input_size_per_partition)
        N, K = sum(output_partition_sizes), input_size_per_partition
        if self.strategy == "block":
            scale = torch.ones(-(-N // 128), -(-K // 128))
            self.fp8_linear = Fp8BlockScaledMMLinearKernel()
        else:
            scale = torch.ones(N, 1) if self.strategy == "channel" else torch.ones(len(output_partition_sizes))
            self.fp8_linear = None
        layer.register_parameter("weight_scale", fp8._param(scale))

    def process_weights_after_loading(self, layer):
        fp8._settle(self._settled(), layer)

    def apply_weights(self, layer, x, bias=None):
        w = fp8._nk(self._settled(), layer)
        N, K = w.shape
        if self.strategy == "block":
            s = fp8._block_scales(layer.weight_scale, N, K, (128, 128))
        else:
            s = fp8._row_scales(layer.weight_scale, layer.logical_widths)
        return fp8._linear(x, w.float() * s, bias)
