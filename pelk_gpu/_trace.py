"""The forwards and weight getter of the packed layers, as the framework calls them.

Eager execution calls a layer's `eager` directly; only while the compiler traces does a forward go
through the custom operators, which tell the compiler the result's shape from their fakes. Going
through the operator in eager execution too would mark every call as one a compiled graph may keep,
and the long-prompt speed-ups, which stand aside for such calls, would never run.
"""

import torch


def _compiling():
    return torch.compiler.is_compiling()


class _Unheld(torch.Tensor):
    """Shape, type and device of a weight that no memory holds; any computation with it fails."""

    @staticmethod
    def __new__(cls, shape):
        return torch.Tensor._make_wrapper_subclass(cls, shape, dtype=torch.bfloat16, device="meta")

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        raise RuntimeError(f"pelk: a packed layer holds no weight tensor to compute with ({func}); "
                           "pelk_gpu.model.unpack(layer.p) decodes it")


def Weight(layer):
    """A bf16 tensor of the layer's weight shape that holds no weight memory and cannot be computed
    with: transformers reads a layer's weight for its shape, type or device, never to multiply.
    (A bare meta tensor is not enough: host tensors compute with one silently.)"""
    if hasattr(layer, "out_features"):
        shape = (layer.out_features, layer.in_features)
    else:
        shape = (layer.num_embeddings, layer.embedding_dim)
    return _Unheld(shape)


def linear(layer, x):
    """x W^T + bias of a packed linear layer, of x's shape with the last dimension out_features."""
    if _compiling():
        from pelk_gpu import model
        return model._linear(x, layer.handle, layer.out_features)
    return layer.eager(x)


def embedding(layer, ids):
    """The table rows of a packed embedding for `ids` (times its scale), then its norm if it has one."""
    if _compiling():
        from pelk_gpu import model
        rows = model._embedding(ids, layer.handle, layer.embedding_dim)
    else:
        rows = layer.eager(ids)
    return rows if layer.embed_norm is None else layer.embed_norm(rows)


def part(merged, x, i):
    """Projection i of a merged group for input x.

    The projections of a group read one input one after another, so in eager execution the merged
    product is made once, for the first of them, and `held` (the input, the product, the parts
    served) keeps it until every projection took its slice; then it is let go, so no product
    outlives its forward. While compiling, each projection computes the merged product itself and
    the compiler is left to share it."""
    sizes = merged.sizes
    held = merged.held
    if _compiling():
        y = merged.lin(x)
    else:
        if held[0] is not x or held[1] is None:
            held[0], held[1], held[2] = x, merged.lin(x), 0
        y = held[1]
        held[2] += 1
        if held[2] >= len(sizes):
            held[0], held[1], held[2] = None, None, 0
    start = sum(sizes[:i])
    return y[..., start:start + sizes[i]]


def part_forward(p, x):
    """The output of one projection of a merged group: its slice of the group's product."""
    return p.group[0].part(x, p.i)
