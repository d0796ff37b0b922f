"""Packed layers for transformers models: the layer records and the decode and digest services
that packed saves need.

A packed layer keeps its weight inside its pack object: it registers no parameters, buffers or
child modules for it, so the model's state dictionary never carries pack arrays.
"""

import hashlib

import torch

from pelk_gpu import kernels

# Bytes of a tensor copied to host memory at a time while it is digested.
HASH_SLICE = 268435456


class GLinear(torch.nn.Module):
    """A linear layer whose [out_features, in_features] weight is held packed; `bias` is plain."""

    def __init__(self, p, bias):
        super().__init__()
        self.p = p
        # A plain tensor, never a registered parameter: the save writer stores the bias itself, split
        # by projection, and the state dictionary must not carry it a second time.
        self.bias = bias.data if isinstance(bias, torch.nn.Parameter) else bias
        self.out_features, self.in_features = int(p.shape[0]), int(p.shape[1])


class Merged(torch.nn.Module):
    """One packed linear layer over the stacked weights of several projections of one parent."""

    def __init__(self, lin, sizes):
        super().__init__()
        self.lin = lin
        self.sizes = list(sizes)
        self.held = [None, None, 0]


class Part(torch.nn.Module):
    """Projection `i` of a `Merged`, standing under the projection's own name in the parent."""

    def __init__(self, group, i):
        super().__init__()
        self.i = i
        self.group = group  # a list, so that the Merged is not registered as a child here


class GEmbedding(torch.nn.Module):
    """A token-embedding table held packed."""

    def __init__(self, p, scale=None):
        super().__init__()
        self.p = p
        self.num_embeddings, self.embedding_dim = int(p.shape[0]), int(p.shape[1])
        self.scale = scale


def unpack(p):
    """The bf16 matrix that pack `p` decodes to, a new tensor of the pack's shape on its device."""
    if isinstance(p, kernels.Fast):
        out = kernels.fast_unpack(p)
    elif isinstance(p, kernels.Mma):
        out = kernels.mma_unpack(p)
    else:
        out = kernels.unpack(p)
    return out.view(int(p.shape[0]), int(p.shape[1]))


def sha256(w):
    """SHA-256 of tensor `w`'s bytes in row-major order, as 64 lower-case hexadecimal digits; at
    most HASH_SLICE bytes of it are in host memory at a time."""
    flat = w.detach().contiguous().reshape(-1).view(torch.uint8)
    digest = hashlib.sha256()
    for start in range(0, flat.numel(), HASH_SLICE):
        digest.update(flat[start:start + HASH_SLICE].cpu().numpy().tobytes())
    return digest.hexdigest()


def check(p, w, name):
    """Fails unless pack `p` decodes to the bits of `w`."""
    got = unpack(p)
    if not torch.equal(got.reshape(-1).view(torch.int16), w.detach().contiguous().reshape(-1).view(torch.int16)):
        raise ValueError(f"pelk: {name} decoded to other bits than its weights")
