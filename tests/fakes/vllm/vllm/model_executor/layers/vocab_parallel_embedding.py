"""Token embeddings and LM heads, on one GPU."""

import torch
import torch.nn.functional as F

from vllm.model_executor.layers.quantization.base_config import QuantizeMethodBase
from vllm.model_executor.utils import set_weight_attrs


def _round_up(n, to):
    return (n + to - 1) // to * to


class UnquantizedEmbeddingMethod(QuantizeMethodBase):
    def create_weights(self, layer, input_size_per_partition, output_partition_sizes, input_size, output_size,
                       params_dtype, **extra_weight_attrs):
        weight = torch.nn.Parameter(torch.empty(sum(output_partition_sizes), input_size_per_partition,
                                                dtype=params_dtype), requires_grad=False)
        set_weight_attrs(weight, {"input_dim": 1, "output_dim": 0})
        layer.register_parameter("weight", weight)
        set_weight_attrs(weight, extra_weight_attrs)

    def apply(self, layer, x, bias=None):
        return F.linear(x, layer.weight, bias)

    def embedding(self, layer, input_):
        return F.embedding(input_, layer.weight)

    def tie_weights(self, layer, embed_tokens):
        layer.weight = embed_tokens.weight
        return layer


class VocabParallelEmbedding(torch.nn.Module):
    def __init__(self, num_embeddings, embedding_dim, params_dtype=None, org_num_embeddings=None, padding_size=64,
                 quant_config=None, prefix="", *, disable_tp=False, quant_method=None, parallel_group=None):
        super().__init__()
        self.tp_rank = 0
        self.tp_size = 1
        self.num_embeddings = num_embeddings
        self.padding_size = padding_size
        self.org_vocab_size = org_num_embeddings or num_embeddings
        self.num_embeddings_padded = _round_up(num_embeddings, padding_size)
        self.embedding_dim = embedding_dim
        if quant_method is None:
            quant_method = quant_config.get_quant_method(self, prefix=prefix) if quant_config else None
        self.quant_method = quant_method or UnquantizedEmbeddingMethod()
        self.num_embeddings_per_partition = self.num_embeddings_padded
        # vLLM's fused lookup serves tensor-parallel shards of unquantised tables only.
        self.use_fused_embedding = self.tp_size > 1 and isinstance(self.quant_method, UnquantizedEmbeddingMethod)
        params_dtype = params_dtype or torch.get_default_dtype()
        self.quant_method.create_weights(self, self.embedding_dim, [self.num_embeddings_per_partition],
                                         self.embedding_dim, self.num_embeddings_padded, params_dtype=params_dtype,
                                         weight_loader=self.weight_loader)

    def weight_loader(self, param, loaded_weight):
        param.data[:loaded_weight.shape[0]].copy_(loaded_weight)
        param.data[loaded_weight.shape[0]:].fill_(0)

    def forward(self, input_):
        return self.quant_method.embedding(self, input_.long())


class ParallelLMHead(VocabParallelEmbedding):
    def __init__(self, num_embeddings, embedding_dim, bias=False, params_dtype=None, org_num_embeddings=None,
                 padding_size=64, quant_config=None, prefix="", *, disable_tp=False):
        super().__init__(num_embeddings, embedding_dim, params_dtype, org_num_embeddings, padding_size,
                         quant_config, prefix, disable_tp=disable_tp)
        self.quant_config = quant_config
        if bias:
            self.bias = torch.nn.Parameter(torch.zeros(self.num_embeddings_per_partition,
                                                       dtype=params_dtype or torch.get_default_dtype()))
        else:
            self.register_parameter("bias", None)

    def tie_weights(self, embed_tokens):
        return self.quant_method.tie_weights(self, embed_tokens)

    def forward(self, input_):
        raise RuntimeError("LMHead's weights should be used in the sampler.")
