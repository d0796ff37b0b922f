"""Linear layers and their methods, on one GPU (no tensor parallelism)."""

import abc

import torch
import torch.nn.functional as F

from vllm.model_executor.layers.quantization.base_config import QuantizeMethodBase
from vllm.model_executor.parameter import ModelWeightParameter
from vllm.model_executor.utils import set_weight_attrs

# The linear methods whose layers load through the second weight loader, by class name.
WEIGHT_LOADER_V2_SUPPORTED = ["UnquantizedLinearMethod", "CompressedTensorsLinearMethod", "Fp8LinearMethod"]


def register_weight_loader_v2_supported_method(cls):
    WEIGHT_LOADER_V2_SUPPORTED.append(cls.__name__)
    return cls


class LinearMethodBase(QuantizeMethodBase):
    @abc.abstractmethod
    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra_weight_attrs):
        raise NotImplementedError

    @abc.abstractmethod
    def apply(self, layer, x, bias=None):
        raise NotImplementedError


class UnquantizedLinearMethod(LinearMethodBase):
    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra_weight_attrs):
        weight_loader = extra_weight_attrs.pop("weight_loader")
        weight = ModelWeightParameter(
            data=torch.empty(sum(output_partition_sizes), input_size_per_partition, dtype=params_dtype),
            input_dim=1, output_dim=0, weight_loader=weight_loader)
        layer.register_parameter("weight", weight)
        set_weight_attrs(weight, extra_weight_attrs)

    def process_weights_after_loading(self, layer):
        return

    def apply(self, layer, x, bias=None):
        return F.linear(x, layer.weight, bias)


def _make_weights(layer, bias):
    """A layer's weight, made by its method, and its bias."""
    if layer.quant_method is not None:
        layer.quant_method.create_weights(
            layer=layer, input_size_per_partition=layer.input_size_per_partition,
            output_partition_sizes=layer.output_partition_sizes, input_size=layer.input_size,
            output_size=layer.output_size, params_dtype=layer.params_dtype, weight_loader=layer.weight_loader)
    if bias:
        layer.bias = torch.nn.Parameter(torch.zeros(layer.output_size, dtype=layer.params_dtype), requires_grad=False)
        set_weight_attrs(layer.bias, {"output_dim": 0, "weight_loader": layer.weight_loader})
    else:
        layer.register_parameter("bias", None)


class LinearBase(torch.nn.Module):
    def __init__(self, input_size, output_size, bias=False, skip_bias_add=False, params_dtype=None,
                 quant_config=None, prefix="", *, return_bias=True, disable_tp=False, tp_rank=None, tp_size=None):
        super().__init__()
        self.input_size = input_size
        self.output_size = output_size
        self.skip_bias_add = skip_bias_add
        self.params_dtype = params_dtype or torch.get_default_dtype()
        self.quant_config = quant_config
        self.prefix = prefix
        self.return_bias = return_bias
        self.tp_rank = 0
        self.tp_size = 1
        if quant_config is None:
            self.quant_method = UnquantizedLinearMethod()
        else:
            self.quant_method = quant_config.get_quant_method(self, prefix=prefix)

    def _run(self, input_):
        bias = self.bias if not self.skip_bias_add else None
        output = self.quant_method.apply(self, input_, bias)
        if not self.return_bias:
            return output
        return output, (self.bias if self.skip_bias_add else None)


class ColumnParallelLinear(LinearBase):
    def __init__(self, input_size, output_size, bias=True, gather_output=False, skip_bias_add=False, params_dtype=None,
                 quant_config=None, prefix="", *, return_bias=True, disable_tp=False, tp_rank=None, tp_size=None):
        super().__init__(input_size, output_size, bias, skip_bias_add, params_dtype, quant_config, prefix,
                         return_bias=return_bias, disable_tp=disable_tp)
        self.input_size_per_partition = input_size
        self.output_size_per_partition = output_size
        self.output_partition_sizes = list(getattr(self, "output_sizes", [output_size]))
        _make_weights(self, bias)

    def weight_loader(self, param, loaded_weight):
        param.data.copy_(loaded_weight)

    def forward(self, input_):
        return self._run(input_)


def _load_shard(layer, param, loaded_weight, loaded_shard_id, shards):
    """Copies one shard of a merged layer into its rows, or the whole weight when no shard is named."""
    if loaded_shard_id is None:
        param.data.copy_(loaded_weight)
        return
    start = 0
    for shard, size in zip(shards, layer.output_sizes):
        if shard == loaded_shard_id:
            param.data.narrow(0, start, size).copy_(loaded_weight)
            return
        start += size
    raise ValueError(f"unknown shard {loaded_shard_id!r}")


class MergedColumnParallelLinear(ColumnParallelLinear):
    def __init__(self, input_size, output_sizes, bias=True, gather_output=False, skip_bias_add=False, params_dtype=None,
                 quant_config=None, prefix="", *, return_bias=True, disable_tp=False):
        self.output_sizes = output_sizes
        super().__init__(input_size, sum(output_sizes), bias, gather_output, skip_bias_add, params_dtype,
                         quant_config, prefix, return_bias=return_bias, disable_tp=disable_tp)

    def weight_loader(self, param, loaded_weight, loaded_shard_id=None):
        _load_shard(self, param, loaded_weight, loaded_shard_id, range(len(self.output_sizes)))


class QKVParallelLinear(ColumnParallelLinear):
    def __init__(self, hidden_size, head_size, total_num_heads, total_num_kv_heads=None, bias=True, skip_bias_add=False,
                 params_dtype=None, quant_config=None, prefix="", *, return_bias=True, disable_tp=False,
                 v_head_size=None):
        self.hidden_size = hidden_size
        self.head_size = head_size
        self.v_head_size = v_head_size if v_head_size is not None else head_size
        self.total_num_heads = total_num_heads
        self.total_num_kv_heads = total_num_kv_heads or total_num_heads
        self.num_heads = self.total_num_heads
        self.num_kv_heads = self.total_num_kv_heads
        self.output_sizes = [self.num_heads * head_size, self.num_kv_heads * head_size,
                             self.num_kv_heads * self.v_head_size]
        super().__init__(hidden_size, sum(self.output_sizes), bias, False, skip_bias_add, params_dtype,
                         quant_config, prefix, return_bias=return_bias, disable_tp=disable_tp)

    def weight_loader(self, param, loaded_weight, loaded_shard_id=None):
        _load_shard(self, param, loaded_weight, loaded_shard_id, ("q", "k", "v"))


class RowParallelLinear(LinearBase):
    def __init__(self, input_size, output_size, bias=True, input_is_parallel=True, skip_bias_add=False,
                 params_dtype=None, reduce_results=True, quant_config=None, prefix="", *, return_bias=True,
                 disable_tp=False):
        super().__init__(input_size, output_size, bias, skip_bias_add, params_dtype, quant_config, prefix,
                         return_bias=return_bias, disable_tp=disable_tp)
        self.input_size_per_partition = input_size
        self.output_size_per_partition = output_size
        self.output_partition_sizes = [output_size]
        _make_weights(self, bias)

    def weight_loader(self, param, loaded_weight):
        param.data.copy_(loaded_weight)

    def forward(self, input_):
        return self._run(input_)
