"""The forwards of the packed layers, as compilers see them.

Each forward calls one of the package's custom operators (namespace "pelk") with the packed
operand that the layer holds as buffers (`pelk_data`, `pelk_a`, `pelk_b`) and plain attributes
(`pelk_words`, `pelk_out`): torch.compile and CUDA-graph capture see an opaque call with a known
result shape, and the operator's own implementation computes from the pack at run time. The
vLLM plug-in's layer methods take these functions as their members (`apply`, `embedding`); the
transformers packed layers call theirs from their modules' forwards.
"""

import torch


def linear_method_apply(method, layer, x, bias=None):
    """A packed vLLM Linear's product; a layer left to vLLM's bf16 method computes as vLLM does."""
    if method.plain is not None:
        return method.plain.apply(layer, x, bias)
    return torch.ops.pelk.vllm_linear(x, layer.pelk_data, layer.pelk_a, layer.pelk_b, layer.pelk_words, bias,
                                      layer.pelk_out, layer.pelk_exact)


def embedding_method_lookup(method, layer, input_):
    """A packed vLLM table's rows for token ids."""
    ids = input_.to(layer.pelk_data.device)
    return torch.ops.pelk.vllm_embed(ids, layer.pelk_data, layer.pelk_a, layer.pelk_b, layer.pelk_words,
                                     layer.pelk_out, layer.embedding_dim)


def embedding_method_logits(method, layer, x, bias=None):
    """A packed vLLM LM head's logits: as many as vLLM's own bf16 head gives (its padded rows)."""
    wanted = min(getattr(layer, "num_embeddings_per_partition", layer.pelk_out), layer.pelk_out)
    return torch.ops.pelk.vllm_logits(x, layer.pelk_data, layer.pelk_a, layer.pelk_b, layer.pelk_words, bias,
                                      layer.pelk_out, wanted)
