"""Packed experts for transformers models: how an experts module holds its matrices, and the
decode and digest services that packed saves need.

A packed experts module carries two attributes beside its own: `pelk_packs` (matrix name to the
pack of that matrix for all experts, the experts' rows one after another) and `pelk_held` (matrix
name to (the shape the matrix is saved under, whether each expert's saved matrix is the transpose
of its packed one)).
"""

import hashlib

import torch

from pelk_gpu import kernels

# Own experts classes by class name: (matrix names, attribute holding the expert count, transposed names).
OWN = {
    "Llama4TextExperts": (("gate_up_proj", "down_proj"), "num_experts", ("gate_up_proj", "down_proj")),
    "Step3p7Experts": (("gate_up_proj", "down_proj"), "num_experts", ()),
    "LongcatFlashExperts": (("gate_up_proj", "down_proj"), "num_routed_experts", ()),
    "DbrxExpertGLU": (("w1", "v1", "w2"), "moe_num_experts", ("w2",)),
    "AriaGroupedExpertsGemm": (("weight",), "groups", ("weight",)),
    "JetMoeParallelExperts": (("weight",), "num_experts", ()),
}


def is_experts(m):
    """Whether `m` is written for transformers' experts interface."""
    return (hasattr(m, "has_gate") and hasattr(m, "is_transposed")
            and hasattr(type(m).forward, "__wrapped__"))


def names(m):
    return ("gate_up_proj", "down_proj") if m.has_gate else ("up_proj", "down_proj")


def held(m):
    """(matrix names, number of experts, transposed names) of an experts module, else None."""
    if is_experts(m):
        n = names(m)
        return n, m.num_experts, n if m.is_transposed else ()
    own = OWN.get(type(m).__name__)
    if own is None:
        return None
    matrices, count, transposed = own
    return matrices, getattr(m, count), transposed


def decoded(module, p, name, out):
    """The decode `out` of pack `p` laid out again in the matrix's saved shape and orientation."""
    shape, transposed = module.pelk_held[name]
    E = held(module)[1]
    y = out.view(E, int(p.shape[0]) // E, int(p.shape[1]))
    if transposed:
        y = y.transpose(1, 2).contiguous()
    return y.view(*shape)


def sha256(module, p, name):
    """SHA-256 of the held matrix as the model stored it, decoded one expert at a time."""
    digest = hashlib.sha256()
    E = held(module)[1]
    O = int(p.shape[0]) // E
    transposed = bool(module.pelk_held[name][1])
    for e in range(E):
        y = kernels.mma_unpack(p, None, e * O, O)
        if transposed:
            y = y.t().contiguous()
        digest.update(y.cpu().contiguous().view(-1).view(torch.uint8).numpy().tobytes())
    return digest.hexdigest()


# ---- packing experts in place (the experts' own products are not built yet) ---------------------

def packable_bytes(model):
    """Bytes of the expert matrices the packed experts would take over: none until they compute."""
    return 0


def scratch(model, exact):
    """Device -> bf16 elements of scratch the packed experts need: none until they compute."""
    return {}


def compress(model, layout, device_of, exact=False):
    """Packs the model's experts in place: none is packed until the packed experts compute."""
    return 0


def targets(model):
    """Experts module -> (its path, its packable matrix names): none until the packed experts compute."""
    return {}


def rest(model, layout, verify):
    """Packs the expert matrices a load left plain; the number checked bit for bit (none yet)."""
    return 0


def install(model, exact):
    """Makes the packed experts modules compute from their packs (none are packed yet)."""

