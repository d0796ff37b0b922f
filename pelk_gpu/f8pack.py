"""Codecs of 8-bit float weight matrices: pack a one-byte matrix or expert stack, decode it again.

Two codecs are registered from load on: "identity" keeps the raw bytes, and "f8" (the default)
packs them losslessly with the GPU kernel library. Only the lossless codec touches the kernel
module, on its first use.
"""

import torch

DEFAULT = "f8"
_CODECS = {}


def _as_tuple(value):
    return value if type(value) is tuple else tuple(value)


class Packed:
    """A codec-packed matrix: the codec's name, the packed shape, its buffers and codec data."""

    def __init__(self, codec, shape, tensors, meta=(), obj=None):
        self.codec = codec
        self.shape = _as_tuple(shape)
        self.tensors = _as_tuple(tensors)
        self.meta = _as_tuple(meta)
        self.obj = obj

    def nbytes(self):
        return sum(int(t.numel()) * t.element_size() for t in self.tensors)


def _bytes(w):
    if w.dim() != 2 or not w.is_contiguous() or w.element_size() != 1:
        raise ValueError("pelk: an FP8 codec packs a contiguous [rows, cols] matrix of one byte a value, "
                         f"not {w.dtype} {tuple(w.shape)} with strides {tuple(w.stride())}")
    return w.view(torch.uint8)


class Identity:
    name = "identity"
    version = 1

    @staticmethod
    def pack(w):
        b = _bytes(w)
        return Packed("identity", b.shape, (b,))

    @staticmethod
    def decode(p, out):
        out.view(torch.uint8).copy_(p.tensors[0])

    @staticmethod
    def decode_experts(p, E, ids, out):
        n = ids.numel()
        O, K = p.shape[0] // E, p.shape[1]
        stack = p.tensors[0].view(E, O, K)
        o = out.view(torch.uint8).view(n, O, K)
        valid = (ids >= 0) & (ids < E)
        picked = stack[ids.clamp(0, E - 1).to(torch.int64)]
        o.copy_(torch.where(valid.view(n, 1, 1), picked, o))


WIDTH = 128


def form(rows, cols):
    n = rows * cols
    if cols % WIDTH == 0 or n % WIDTH != 0:
        return (rows, cols)
    return (n // WIDTH, WIDTH)


def experts_form(E, O, K):
    rows, cols = form(O, K)
    if rows % 64 != 0 and (O * K) % (64 * WIDTH) == 0:
        rows, cols = O * K // WIDTH, WIDTH
    f = (E * rows, cols)
    if rows % 64 == 0 and form(*f) == f:
        return f
    return None


def _kernels():
    from . import kernels
    return kernels


class Lossless:
    name = "f8"
    version = 2

    @staticmethod
    def pack(w):
        kernels = _kernels()
        b = _bytes(w)
        f = form(b.shape[0], b.shape[1])
        q = kernels.f8_pack(b.reshape(f))
        return Packed("f8", b.shape, (q.core, q.heads, q.var), (f,), q)

    @staticmethod
    def decode(p, out):
        kernels = _kernels()
        kernels.f8_unpack_into(p.obj, out.view(torch.uint8).view(p.meta[0]))

    @staticmethod
    def decode_experts(p, E, ids, out):
        kernels = _kernels()
        f = p.meta[0]
        if tuple(f) != tuple(p.shape):
            raise ValueError(f"pelk: experts packed as {tuple(f)}, not as their stack {tuple(p.shape)}")
        v = out.view(torch.uint8).view(out.shape[0], p.shape[0] // E, p.shape[1])
        kernels.f8_unpack_experts(p.obj, E, ids, v)


def register(codec):
    _CODECS[codec.name] = codec
    return codec


def get(name=None):
    if not name:
        name = DEFAULT
    if name not in _CODECS:
        raise ValueError(f"pelk: FP8 codec {name!r}: one of {', '.join(sorted(_CODECS))}")
    return _CODECS[name]


def pack(w, codec=None):
    return get(codec).pack(w)


def decode(p, out):
    get(p.codec).decode(p, out)


def decode_experts(p, E, ids, out):
    get(p.codec).decode_experts(p, E, ids, out)


register(Identity)
register(Lossless)
