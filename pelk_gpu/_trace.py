"""The forwards of the packed layers, as compilers see them, and the weight getter of the
transformers ones.

Each forward calls one of the package's custom operators (namespace "pelk") with the packed operand
the layer holds: torch.compile and CUDA-graph capture see an opaque call with a known result shape,
and the operator's own implementation computes from the pack at run time.

- The vLLM plug-in's layer methods take the `*_method_*` functions as their members (`apply`,
  `embedding`); the layer holds its pack as buffers (`pelk_data`, `pelk_a`, `pelk_b`) and plain
  attributes (`pelk_words`, `pelk_out`).
- The transformers packed layers call `linear`, `embedding` and `part` from their modules' forwards.
  Eager execution calls a layer's `eager` directly; only while the compiler traces does a forward go
  through the operators, which tell the compiler the result's shape from their fakes. Going through
  the operator in eager execution too would mark every call as one a compiled graph may keep, and
  the long-prompt speed-ups, which stand aside for such calls, would never run.
"""

import torch

# What backward through a packed layer says: the packs are frozen, and no road of theirs holds a
# gradient (the decoded weight lives in a scratch tensor the next layer overwrites).
NO_BACKWARD = ("pelk: packed layers are for inference: no gradient flows back through them; run the model under "
               "torch.no_grad() or torch.inference_mode(), and train the unpacked bf16 model")


def _compiling():
    return torch.compiler.is_compiling()


class _Inference(torch.autograd.Function):
    """A packed layer's computation in the autograd record, as a step whose backward refuses."""

    @staticmethod
    def forward(ctx, run, *args):
        return run(*args)

    @staticmethod
    def backward(ctx, *grads):
        raise RuntimeError(NO_BACKWARD)


def inference(run, *args):
    """run(*args) where autograd records nothing of it, or, when a tensor argument records gradients,
    a result whose backward refuses in words rather than giving wrong gradients."""
    if torch.is_grad_enabled() and any(isinstance(a, torch.Tensor) and a.requires_grad for a in args):
        return _Inference.apply(run, *args)
    return run(*args)


@torch.library.custom_op("pelk::no_backward", mutates_args=())
def _no_backward(grad: torch.Tensor, shape: list[int]) -> torch.Tensor:
    raise RuntimeError(NO_BACKWARD)


@_no_backward.register_fake
def _(grad, shape):
    return grad.new_empty(shape)


def _shapes(ctx, inputs, output):
    ctx.shapes = [tuple(t.shape) if isinstance(t, torch.Tensor) and t.is_floating_point() else None for t in inputs]


def _refused(ctx, *grads):
    grad = next((g for g in grads if g is not None), None)
    return tuple(None if s is None or grad is None else _no_backward(grad, list(s)) for s in ctx.shapes)


def refuse_backward(op):
    """Gives custom operator `op` a backward that compiles and, when it runs, refuses in words."""
    op.register_autograd(_refused, setup_context=_shapes)


class _Unheld(torch.Tensor):
    """Shape, type and device of a weight that no memory holds; any computation with it fails."""

    @staticmethod
    def __new__(cls, shape, device="meta"):
        return torch.Tensor._make_wrapper_subclass(cls, shape, dtype=torch.bfloat16, device=device)

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        raise RuntimeError(f"pelk: a packed layer holds no weight tensor to compute with ({func}); "
                           "pelk_gpu.model.unpack(layer.p) decodes it")


def Weight(layer):
    """A bf16 tensor of the layer's weight shape that holds no weight memory and cannot be computed
    with: transformers reads a layer's weight for its shape, type or device, never to multiply.
    (A bare meta tensor is not enough: host tensors compute with one silently.) Its device is the
    pack's, since models move their input to the device of the weight (Llama 4's embedding)."""
    if hasattr(layer, "out_features"):
        shape = (layer.out_features, layer.in_features)
    else:
        shape = (layer.num_embeddings, layer.embedding_dim)
    core = getattr(getattr(layer, "p", None), "core", None)
    return _Unheld(shape, "meta" if core is None else core.device)


def linear(layer, x):
    """x W^T + bias of a packed linear layer, of x's shape with the last dimension out_features."""
    if _compiling():
        from pelk_gpu import model
        return model._linear(x, layer.handle, layer.out_features)
    return inference(layer.eager, x)


def embedding(layer, ids):
    """The table rows of a packed embedding for `ids` (times its scale), then its norm if it has one."""
    if _compiling():
        from pelk_gpu import model
        rows = model._embedding(ids, layer.handle, layer.embedding_dim)
    else:
        rows = inference(layer.eager, ids)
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


# ---- the vLLM layer methods' forwards ----------------------------------------------------------

def linear_method_apply(method, layer, x, bias=None):
    """A packed vLLM Linear's product; a layer left to vLLM's bf16 method computes as vLLM does."""
    if method.plain is not None:
        return method.plain.apply(layer, x, bias)
    return torch.ops.pelk.vllm_linear(x, layer.pelk_data, layer.pelk_a, layer.pelk_b, layer.pelk_words, bias,
                                      layer.pelk_out, layer.pelk_exact)


def fp8_linear_method_apply(self, layer, x, bias=None):
    """An FP8 Linear's product: from its pack through "pelk::f8_linear" once it is packed, else as
    vLLM's own FP8 method computes it."""
    if getattr(layer, "pelk_f8_id", None) is not None:
        return torch.ops.pelk.f8_linear(x, bias, layer.pelk_f8_id)
    return self.inner.apply(layer, x, bias)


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


def plain_linear_forward(layer, x):
    """The forward of a plain PyTorch Linear packed after loading: its product from the pack."""
    return torch.ops.pelk.vllm_linear(x, layer.pelk_data, layer.pelk_a, layer.pelk_b, layer.pelk_words, layer.bias,
                                      layer.pelk_out, getattr(layer, "pelk_exact", False))


# ---- packed experts ----------------------------------------------------------------------------
# `pelk_gpu.moe` reads the functions below at its import and writes its eager functions back:
# `eager_forward`, `eager_whole`, `eager_llama4`, `eager_grouped`, `decoded_reference` and
# `captures_grouped_mm`.

eager_forward = eager_whole = eager_llama4 = eager_grouped = decoded_reference = captures_grouped_mm = None


def own_forward(cls):
    """The forward an experts class defines itself, past the experts interface's dispatch and the
    package's take-over."""
    f = cls.forward
    f = getattr(f, "pelk_own", None) or f
    return getattr(f, "__wrapped__", f)


def owner(m):
    """The module whose `pelk_packs` hold the packs of experts module `m`."""
    return m if getattr(m, "pelk_packs", None) is not None or not hasattr(m, "mlp") else m.mlp


def reference(m, hidden_states, top_k_index, top_k_weights):
    """The experts' output by the implementation the model was loaded with; on the experts' decoded
    matrices when they are packed."""
    from transformers.integrations.moe import ALL_EXPERTS_FUNCTIONS
    name = getattr(m, "pelk_ref", None)
    fn = own_forward(type(m))
    if name not in (None, "eager", "pelk"):
        fn = ALL_EXPERTS_FUNCTIONS.get_interface(name, fn)
    if getattr(m, "pelk", None) is None:
        return fn(m, hidden_states, top_k_index, top_k_weights)
    return decoded_reference(fn, m, hidden_states, top_k_index, top_k_weights)


def moe_forward(self, hidden_states, top_k_index, top_k_weights):
    """The experts forward registered with transformers as "pelk"."""
    handle = getattr(self, "pelk_handle", None)
    if _compiling() and handle is not None:
        return torch.ops.pelk.experts(hidden_states, top_k_index, top_k_weights, handle)
    return inference(eager_forward, self, hidden_states, top_k_index, top_k_weights)


def moe_whole(self, *args):
    """An experts module run by its own forward on its decoded packs."""
    if _compiling() and len(args) == 1:
        return torch.ops.pelk.whole(args[0], self.pelk_handle)
    return inference(eager_whole, self, *args)


def moe_llama4(self, hidden_states):
    """A Llama 4 mixture-of-experts block from its experts' packs: (output, router logits)."""
    if _compiling():
        return torch.ops.pelk.moe_block(hidden_states, self.pelk_handle)
    return inference(eager_llama4, self, hidden_states)


def moe_grouped(self, inputs, counts):
    """Grouped experts (rows sorted by expert, a count each) from their stacked pack."""
    if _compiling():
        counts = torch.as_tensor(counts, device=inputs.device)
        return torch.ops.pelk.grouped(inputs, counts, self.pelk_handle)
    return inference(eager_grouped, self, inputs, counts)


def take_over(f):
    """A class forward that runs a module's `pelk_run` when it has one, else the class's own `f`."""

    def forward(self, *args, **kwargs):
        run = getattr(self, "pelk_run", None)
        if run is None:
            return f(self, *args, **kwargs)
        return run(self, *args, **kwargs)

    forward.pelk_own = f
    return forward
