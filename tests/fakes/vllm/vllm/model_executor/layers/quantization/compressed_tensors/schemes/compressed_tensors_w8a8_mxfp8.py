"""W8A8 MXFP8 Linears: an e8m0 exponent per 32 weights of a row."""

import torch

from vllm.model_executor.layers.quantization import fp8


class CompressedTensorsW8A8Mxfp8:
    def __init__(self):
        self.kernel = None

    def create_weights(self, layer, output_partition_sizes, input_size_per_partition, params_dtype, weight_loader,
                       **kwargs):
        fp8._make_weight(layer, output_partition_sizes, input_size_per_partition)
        N, K = sum(output_partition_sizes), input_size_per_partition
        layer.register_parameter("weight_scale",
                                 fp8._param(torch.full((N, -(-K // 32)), 127, dtype=torch.uint8)))

    def process_weights_after_loading(self, layer):
        return None

    def apply_weights(self, layer, x, bias=None):
        N, K = layer.weight.shape
        return fp8._linear(x, layer.weight.float() * fp8._mx_scales(layer.weight_scale, N, K), bias)
