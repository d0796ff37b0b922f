"""Packed weight objects of the tensor-core layouts and their packers.

A bf16 weight is handled as its 16-bit pattern (the tensor reinterpreted as int16, never
converted): bit 15 the sign, bits 7-14 the exponent field, bits 0-6 the mantissa. The packers
work on the device of the matrix they are given with whole-tensor operations, in steps of
bounded size; the GPU kernel library decodes and multiplies what they make.
"""

import os

import numpy as np
import torch

from pelk_gpu import _device, _library, _native

# Span geometry of the entropy layout.
FLAT_SPAN = 16384
ROW_SPAN = 8192
MIN_SPANS = 2048
MIN_SPAN = 4096
WORK_MAX = 2048

# Columns of an exception segment of the fast layout.
SEG = 1024

# Sizes of the packers' steps.
CHUNK = 33554432
HIST_CHUNK = 4194304
PACK_CHUNK = 2097152

# Tags in the top byte of an mma pack's first tier word.
MMA_TAG = 2
COMPACT_TAG = 3
OLD_TAG = 255

# When an mma block is flagged for the decoders' slower road.
FLAG_N1 = 512
FLAG_LIST = 32
FLAG_BITS = 992

# The largest share of flagged blocks a kept mma pack may have.
COLD_SHARE = (1, 4)


def _require(ok, why=""):
    """Checks a packer's input requirement; like an assertion, but kept under python -O."""
    if not ok:
        raise AssertionError(why)


def _matrix(w):
    """A weight's shape and type in words, for the packers' refusals."""
    shape = " x ".join(str(int(d)) for d in w.shape) or "a scalar"
    return f"a matrix of {shape} ({str(w.dtype).removeprefix('torch.')})"


def _not_empty(w, layout):
    """Refuses a tensor of no weights in words: there is nothing to lay out, and the layout's arithmetic
    (its blocks, spans and window) would fail on it in its own terms."""
    if w.numel() == 0:
        shape = " x ".join(str(int(d)) for d in w.shape)
        raise ValueError(f"an empty tensor of shape {shape}: the {layout} layout packs at least one weight")


def _tiled(w):
    """Why a weight does not take the mma layouts, or "" when it does."""
    if w.dtype == torch.bfloat16 and w.dim() == 2 and w.shape[0] % 64 == 0 and w.shape[1] % 16 == 0:
        return ""
    return f"{_matrix(w)}: bf16 with rows divisible by 64 and columns divisible by 16 is wanted"


def _cuda_major():
    """PyTorch's CUDA major version as text, "0" when it has none."""
    version = getattr(torch.version, "cuda", None) or ""
    return version.split(".")[0] if version else "0"


def library():
    """The path of the GPU kernel library to open, or None when none is found."""
    path = _library.path(_cuda_major())
    if os.environ.get("PELK_GPU_LIB"):
        return path  # named: a file that is not there is said so by the loader
    return path if os.path.isfile(path) else None


class _Load:
    """Stands for the binding until the first lookup, which loads the library and takes its place."""

    def __getattr__(self, name):
        global _ext
        if name.startswith("__"):
            raise AttributeError(name)  # the interpreter's own probes load nothing
        path = library()
        if path is None:
            if not getattr(torch.version, "cuda", None):
                raise OSError("no Pelk GPU library for this PyTorch: it is built without CUDA")
            what, fix = _library.missing(tuple(int(part) for part in torch.version.cuda.split(".")[:2]))
            raise OSError(f"no Pelk GPU library: {what}. {fix}")
        _native.load(path)
        _ext = _native
        return getattr(_native, name)


_ext = _Load()


def lib():
    """The loaded binding module, or None when no library file is found."""
    if isinstance(_ext, _Load) and library() is not None:
        _ext.cuda_version
    return _native if _ext is _native else None


def _host(t):
    """Whether tensor t is host memory standing in for the GPU (a machine without one) and the
    library has its host codec: the packers and whole decodes then run there, to the same bytes as
    the tensor operations and the decode kernels make on a GPU."""
    if t.device.type != "cpu" or not _device.simulated():
        return False
    try:
        return lib() is not None and _native.host_codec()
    except (OSError, RuntimeError):
        return False  # a library that does not load says so where a kernel needs it


def _host_pack(w, mma12):
    """The pack of bf16 matrix w made by the library's host codec, or None where the tensor
    operations make it."""
    if not _host(w):
        return None
    arrays = _native.host_pack(w.contiguous().view(torch.int16), mma12)
    if arrays is None:
        return None  # past a limit of the layout: the tensor operations say which
    shape = (int(w.shape[0]), int(w.shape[1]))
    return Mma12(shape, *arrays) if mma12 else Mma(shape, *arrays)


def _host_unpack(p, out, row0, rows):
    """Whether the library's host codec decoded rows row0 .. row0 + rows - 1 of pack p into out; a
    pack of another form, or bytes that do not decode, are left to the decode kernels."""
    twelve = isinstance(p, Mma12)
    arrays = (p.data, p.exc, p.exc_base) if twelve else (p.data, p.blocks, p.block_base)
    if not all(_host(a) and a.is_contiguous() for a in arrays) or row0 % 64 or rows % 64:
        return False
    O, K = p.shape
    u = out.view(torch.int16)
    if twelve:
        return _native.host_mma12_unpack(*arrays, p.hb, O, K, row0, rows, u)
    return int(p.tiers[0]) >> 24 == MMA_TAG and _native.host_mma_unpack(*arrays, p.tiers, O, K, row0, rows, u)


def _hist(u):
    """How often each exponent field occurs among the bf16 patterns of a flat int16 tensor."""
    if u.is_contiguous() and _host(u):
        return _native.host_exponents(u)
    h = torch.zeros(256, dtype=torch.int64, device=u.device)
    for start in range(0, u.numel(), HIST_CHUNK):
        x = u[start:start + HIST_CHUNK]
        h += torch.bincount(((x >> 7) & 255).to(torch.int64), minlength=256)
    return h


def _symbols(tiers):
    t0, t1, t2 = int(tiers[0]), int(tiers[1]), int(tiers[2])
    return [t0 & 255, (t0 >> 8) & 255, (t0 >> 16) & 255, t1 & 255, (t1 >> 8) & 255, (t1 >> 16) & 255,
            t2 & 255, (t2 >> 8) & 255, (t2 >> 16) & 255, (t2 >> 24) & 255]


_NONE = {}


def _none(dev):
    if dev not in _NONE:
        _NONE[dev] = torch.empty(0, dtype=torch.int64, device=dev)
    return _NONE[dev]


def _chunks(u):
    """(start, unsigned 16-bit patterns as int32) for each slice of CHUNK patterns of a flat tensor."""
    for a in range(0, u.numel(), CHUNK):
        yield a, u[a:a + CHUNK].to(torch.int32) & 65535


def _pieces(u):
    """One byte per bf16 pattern: the sign in bit 7 and the 7 mantissa bits below it."""
    core = torch.empty(u.numel(), dtype=torch.uint8, device=u.device)
    for start, piece in _chunks(u):
        core[start:start + piece.numel()] = (((piece >> 8) & 128) | (piece & 127)).to(torch.uint8)
    return core


def _tile_order(u, r0, r1, KS):
    """Rows 64*r0 .. 64*r1 of u in block order, then element order: [blocks, 32 lanes, 32 places]."""
    x = u[64 * r0:64 * r1].reshape(r1 - r0, 8, 8, KS, 2, 4, 2).permute(0, 3, 2, 5, 1, 4, 6)
    return (x.reshape((r1 - r0) * KS, 32, 32).to(torch.int32) & 0xFFFF)


def _le_bytes(words):
    """32-bit words (held in a wider integer type) as their little-endian bytes, one more axis of 4."""
    shifts = torch.tensor([0, 8, 16, 24], dtype=words.dtype, device=words.device)
    return ((words.unsqueeze(-1) >> shifts) & 255).to(torch.uint8)


def _nbytes(*tensors):
    """The bytes of the tensors' elements (storage beyond their extent not counted)."""
    return sum(t.numel() * t.element_size() for t in tensors)


def _to_int32(values):
    """Values below 2^32 stored as two's-complement int32."""
    values = values.to(torch.int64)
    return torch.where(values >= 2 ** 31, values - 2 ** 32, values).to(torch.int32)


def _mma_arrays(u, tiers, chunk):
    O, K = u.shape
    if O % 64:
        # the blocks hold 64 rows each: the rows past the last full block would be lost
        raise ValueError(f"a matrix of {O} rows: the mma layout packs rows in blocks of 64")
    RB, KS = O // 64, K // 16
    dev = u.device
    if tiers is None:
        order = torch.argsort(_hist(u.reshape(-1)), descending=True, stable=True)[:10].tolist()
        sym = order
        tiers = [sym[0] | sym[1] << 8 | sym[2] << 16 | MMA_TAG << 24,
                 sym[3] | sym[4] << 8 | sym[5] << 16 | 0xFF << 24,
                 sym[6] | sym[7] << 8 | sym[8] << 16 | sym[9] << 24]
    else:
        if int(tiers[0]) >> 24 != MMA_TAG:
            raise ValueError("words of another layout")
        sym = _symbols(tiers)
    rank = torch.full((256,), 10, dtype=torch.int64, device=dev)
    rank[torch.tensor(sym, dtype=torch.int64, device=dev)] = torch.arange(10, device=dev)

    n = O * K // 1024
    data = torch.empty((n, 1280), dtype=torch.uint8, device=dev)
    per = max(chunk // (64 * K), 1)
    at = 128
    parts, sizes, flags = [], [], []
    two_j = 2 * torch.arange(16, dtype=torch.int64, device=dev)
    for r0 in range(0, RB, per):
        r1 = min(r0 + per, RB)
        a, z = r0 * KS, r1 * KS
        v = _tile_order(u, r0, r1, KS).to(torch.int64)
        nb = z - a
        e = (v >> 7) & 0xFF
        r = rank[e]

        words = (torch.clamp(r, max=3).view(nb, 32, 2, 16) << two_j).sum(-1)  # [blk, lane, half]
        data[a:z, :256] = _le_bytes(words.permute(0, 2, 1)).reshape(nb, 256)
        partner = v.view(nb, 32, 16, 2).flip(-1).reshape(nb, 32, 32)
        mant = (((v & 0x7F) << 1) | (partner >> 15)).to(torch.uint8)
        data[a:z, 256:] = mant.view(nb, 32, 2, 16).permute(0, 2, 1, 3).reshape(nb, 1024)

        r = r.reshape(nb, 1024)
        e = e.reshape(nb, 1024)
        esc, lit, third = r >= 3, r == 10, (r >= 6) & (r <= 9)
        E, L, T = esc.sum(1), lit.sum(1), third.sum(1)
        third_bytes = (2 * T + 7) >> 3
        size = third_bytes + ((18 * L + 7) >> 3) + 4 * ((E + 15) >> 4)
        start = torch.cumsum(size, 0) - size
        A = 8 * ((at + start) % 4)
        flag = ((E > FLAG_N1) | (L > FLAG_LIST) | (A + 2 * T + 32 >= FLAG_BITS)
                | ((L > 0) & (A + 8 * third_bytes + 18 * (L - 1) >= FLAG_BITS)))
        total = int(size.sum())

        acc = torch.zeros(total, dtype=torch.int64, device=dev)
        esc_idx = torch.cumsum(esc, 1) - 1
        bi, pi = torch.nonzero(esc, as_tuple=True)
        k = esc_idx[bi, pi]
        rr = r[bi, pi]
        code2 = torch.where(rr == 10, torch.zeros_like(rr), torch.clamp(rr - 3, max=3))
        bit = 8 * (start[bi] + size[bi]) - 32 * ((k >> 4) + 1) + 2 * (k & 15)
        acc.index_add_(0, bit >> 3, code2 << (bit & 7))
        bi, pi = torch.nonzero(third, as_tuple=True)
        j = (torch.cumsum(third, 1) - 1)[bi, pi]
        bit = 8 * start[bi] + 2 * j
        acc.index_add_(0, bit >> 3, (r[bi, pi] - 6) << (bit & 7))
        bi, pi = torch.nonzero(lit, as_tuple=True)
        m = (torch.cumsum(lit, 1) - 1)[bi, pi]
        bit = 8 * (start[bi] + third_bytes[bi]) + 18 * m
        entry = ((e[bi, pi] << 10) | esc_idx[bi, pi]) << (bit & 7)
        for b in range(4):
            piece = (entry >> (8 * b)) & 0xFF
            keep = piece != 0
            acc.index_add_(0, (bit >> 3)[keep] + b, piece[keep])
        parts.append(acc.to(torch.uint8))
        sizes.append(size)
        flags.append(flag)
        at += total

    blocks = torch.cat([torch.zeros(128, dtype=torch.uint8, device=dev), *parts,
                        torch.zeros(256, dtype=torch.uint8, device=dev)])
    _require(blocks.numel() < 2 ** 31)
    size = torch.cat(sizes)
    flag = torch.cat(flags)
    base = torch.cumsum(torch.cat([torch.tensor([128], dtype=torch.int64, device=dev), size]), 0)
    base[:-1] += flag.to(torch.int64) << 31
    return data.reshape(-1), blocks, _to_int32(base), tiers


class _Record:
    def __init__(self, **fields):
        self.__dict__.update(fields)


class Mma:
    """A bf16 matrix in the mma layout, the smaller tensor-core layout."""

    def __init__(self, shape, data, blocks, block_base, tiers):
        if int(tiers[0]) >> 24 == OLD_TAG:
            old = _Record(shape=shape, data=data, blocks=blocks, block_base=block_base, tiers=tiers,
                          core=data, n=shape[0] * shape[1])
            new = pack_mma(mma_unpack(old))
            shape, data, blocks, block_base, tiers = new.shape, new.data, new.blocks, new.block_base, new.tiers
        if int(tiers[0]) >> 24 not in (MMA_TAG, COMPACT_TAG):
            words = [hex(int(t)) for t in tiers]
            raise ValueError(f"an mma pack's words {words}: not a layout this package reads")
        self.shape = shape
        self.data = data
        self.blocks = blocks
        self.block_base = block_base
        self.tiers = tiers
        self.core = data
        self.n = shape[0] * shape[1]

    def compact(self):
        return int(self.tiers[0]) >> 24 == COMPACT_TAG

    def nbytes(self):
        return _nbytes(self.data, self.blocks, self.block_base) + 12

    def bits_per_weight(self):
        return self.nbytes() * 8 / self.n

    def flagged(self):
        return int((self.block_base[:-1] < 0).sum().item())


class Mma12(Mma):
    """A bf16 matrix in the mma12 layout, the faster tensor-core layout: 12 bits a weight."""

    def __init__(self, shape, data, exc, exc_base, hb):
        if type(hb) is not int or not 0 <= hb <= 120:
            raise ValueError(f"an mma12 pack's hb {hb!r}: an int 0-120")
        self.shape = shape
        self.data = data
        self.exc = exc
        self.exc_base = exc_base
        self.hb = hb
        self.sym = [hb * 16843009, 0, 0, 0]
        self.core = data
        self.n = shape[0] * shape[1]

    def nbytes(self):
        return _nbytes(self.data, self.exc, self.exc_base) + 16


def mma_unpack(p, out=None, row0=0, rows=None, crews=0):
    """Decodes rows row0 .. row0 + rows - 1 of an mma or mma12 pack to bf16 with the GPU library."""
    O, K = p.shape
    if rows is None:
        rows = O - row0
    if out is None:
        out = torch.empty(rows * K, dtype=torch.bfloat16, device=p.core.device)
        if _host_unpack(p, out, row0, rows):
            return out.view(rows, K)
    if isinstance(p, Mma12):
        _ext.mma12_unpack(p.data, p.exc, p.exc_base, p.sym, K, row0, rows, out.view(torch.int16), crews)
    else:
        _ext.mma_unpack(p.data, p.blocks, p.block_base, p.tiers, K, row0, rows, out.view(torch.int16), crews)
    return out[:rows * K].view(rows, K)


def pack_mma(w, tiers=None, chunk=PACK_CHUNK):
    _require(not _tiled(w), _tiled(w))
    _not_empty(w, "mma")
    if tiers is None:
        p = _host_pack(w, False)
        if p is not None:
            return p
    u = w.contiguous().view(torch.int16)
    data, blocks, block_base, tiers = _mma_arrays(u, tiers, chunk)
    return Mma((int(w.shape[0]), int(w.shape[1])), data, blocks, block_base, tiers)


def mma_cat(a, b):
    _require([int(t) for t in a.tiers] == [int(t) for t in b.tiers] and a.shape[1] == b.shape[1])
    nb_a = a.block_base.numel() - 1
    body = int(a.block_base[nb_a]) - 128
    blocks = torch.cat([a.blocks[:body + 128], b.blocks[128:]])
    block_base = torch.cat([a.block_base[:nb_a], b.block_base + body])
    data = torch.cat([a.data, b.data])
    return Mma((a.shape[0] + b.shape[0], a.shape[1]), data, blocks, block_base, a.tiers)


def _window(u):
    """The mma12 exponent window: (hb, the weights inside the best window of 8 exponent pairs)."""
    h = _hist(u.reshape(-1))
    pair = h.view(128, 2).sum(1)
    c = torch.cat([torch.zeros(1, dtype=torch.int64, device=u.device), torch.cumsum(pair, 0)])
    d = c[8:129] - c[0:121]
    best = torch.max(d)
    hb = int(torch.nonzero(d == best)[0, 0])
    return hb, int(best)


def pack_mma12(w):
    _require(not _tiled(w), _tiled(w))
    _not_empty(w, "mma12")
    p = _host_pack(w, True)
    if p is not None:
        return p
    O, K = int(w.shape[0]), int(w.shape[1])
    RB, KS = O // 64, K // 16
    dev = w.device
    u = w.contiguous().view(torch.int16)
    hb, _ = _window(u)
    steps = O * K // 1024
    data = torch.empty((steps, 1536), dtype=torch.uint8, device=dev)
    i8 = 8 * torch.arange(4, dtype=torch.int64, device=dev)
    per = max(PACK_CHUNK // (64 * K), 1)
    exc_parts, counts = [], []
    for b0 in range(0, RB, per):
        b1 = min(b0 + per, RB)
        a, z = b0 * KS, b1 * KS
        nb = z - a
        v = _tile_order(u, b0, b1, KS).reshape(nb, 1024)
        hi = (v >> 8) & 127
        off = hi - hb
        esc = (off < 0) | (off > 7)
        s = ((v >> 15) & 1).to(torch.int64).view(nb, 32, 4, 2, 4)
        o = torch.where(esc, torch.zeros_like(off), off).to(torch.int64).view(nb, 32, 4, 2, 4)
        A = (((s[..., 0, :] << 7) | o[..., 0, :]) << i8).sum(-1)
        B = (s[..., 1, :] << (i8 + 3)).sum(-1)
        C = (o[..., 1, :] << (8 * torch.tensor([3, 0, 1, 2], device=dev) + 4)).sum(-1)
        W = A | B | C
        data[a:z, :512] = _le_bytes(W).reshape(nb, 512)
        low = (v & 255).to(torch.uint8).view(nb, 32, 2, 16).permute(0, 2, 1, 3)
        data[a:z, 512:] = low.reshape(nb, 1024)
        t, p = torch.nonzero(esc, as_tuple=True)
        exc_parts.append((p | ((hb ^ hi[t, p]) << 16)).to(torch.int32))
        counts.append(esc.sum(1).to(torch.int64))
    n = torch.cat(counts)
    total = int(n.sum())
    pad = torch.zeros(4 - total % 4, dtype=torch.int32, device=dev)
    exc = torch.cat([*exc_parts, pad])
    exc_base = torch.cat([torch.zeros(1, dtype=torch.int64, device=dev), torch.cumsum(n, 0)]).to(torch.int32)
    return Mma12((O, K), data.reshape(-1), exc, exc_base, hb)


def pack_smallest(w):
    p = pack_mma(w)
    O, K = p.shape
    _, inside = _window(w.contiguous().view(torch.int16))
    n = O * K - inside
    steps = O * K // 1024
    mma12_size = 1536 * steps + 4 * (n + 4 - n % 4) + 4 * (steps + 1) + 16
    if p.nbytes() <= mma12_size and p.flagged() * COLD_SHARE[1] <= steps * COLD_SHARE[0]:
        return p
    return pack_mma12(w)


class Fast:
    """A bf16 matrix in the fast layout: sign and mantissa bytes, 3-bit exponent keys, escapes."""

    def __init__(self, shape, core, planes, exc, exc_base, top):
        self.shape = shape
        self.core = core
        self.planes = planes
        self.exc = exc
        self.exc_base = exc_base
        self.top = top
        self.n = shape[0] * shape[1]

    def nbytes(self):
        return _nbytes(self.core, self.planes, self.exc, self.exc_base) + 8

    def bits_per_weight(self):
        return self.nbytes() * 8 / self.n


def pack_fast(w):
    _require(w.dtype == torch.bfloat16 and _device.on_gpu(w) and w.dim() == 2 and w.shape[1] % 128 == 0,
             f"{_matrix(w)}: bf16 on a GPU with columns divisible by 128 is wanted")
    O, K = int(w.shape[0]), int(w.shape[1])
    dev = w.device
    u = w.contiguous().view(torch.int16).reshape(-1)
    seven = torch.argsort(_hist(u), descending=True)[:7]
    table = torch.full((256,), 7, dtype=torch.int32, device=dev)
    table[seven] = torch.arange(7, dtype=torch.int32, device=dev)
    shifts = torch.arange(32, dtype=torch.int64, device=dev)
    S = (K + SEG - 1) // SEG
    planes = torch.empty((O * K // 32) * 3, dtype=torch.int32, device=dev)
    R = max(CHUNK // K, 1)
    exc_parts, count_parts = [], []
    for r0 in range(0, O, R):
        r1 = min(r0 + R, O)
        x = u[r0 * K:r1 * K].to(torch.int32) & 65535
        e = (x >> 7) & 255
        c = table[e]
        groups = c.view(-1, 32)
        words = torch.stack([(((groups >> b) & 1).to(torch.int64) << shifts).sum(1) for b in range(3)], 1)
        planes[(r0 * K // 32) * 3:(r1 * K // 32) * 3] = _to_int32(words.reshape(-1))
        m = c == 7
        exc_parts.append(e[m].to(torch.uint8))
        rows = torch.nn.functional.pad(m.view(r1 - r0, K), (0, S * SEG - K))
        count_parts.append(rows.view(r1 - r0, S, SEG).sum(2).reshape(-1))
    exc = torch.cat(exc_parts)
    counts = torch.cat(count_parts)
    exc_base = (torch.cumsum(counts, 0) - counts).to(torch.int32)
    if exc.numel() >= 2 ** 31:
        raise AssertionError
    top = sum(int(t) << (8 * i) for i, t in enumerate(seven.tolist()))
    return Fast((O, K), _pieces(u), planes, exc, exc_base, top)


class F8Packed:
    """A one-byte matrix packed losslessly in patches of 64 x 128 by the GPU library."""

    def __init__(self, shape, core, heads, var):
        self.shape = tuple(shape)
        self.core = core
        self.heads = heads
        self.var = var
        self.n = shape[0] * shape[1]

    def nbytes(self):
        return _nbytes(self.core, self.heads, self.var) + 8

    def bits_per_value(self):
        return self.nbytes() * 8 / self.n

    def plain(self):
        return int((self.heads[:, 3] < 0).sum().item())


def class_key(freq):
    """The cheapest class code for 256 symbol counts: (classes, order) with (base, sbits, esc) classes."""
    freq = np.asarray(freq)
    ranked = np.argsort(-freq.astype(np.int64), kind="stable")
    order = [int(e) for e in ranked if freq[e] > 0]
    p = np.array([freq[e] for e in order], dtype=np.float64)
    R = len(order)
    cum = np.concatenate([[0.0], np.cumsum(p)])
    memo = {}

    def f(i, c):
        if i >= R:
            return 0.0, ()
        if (i, c) in memo:
            return memo[(i, c)]
        best = ((cum[R] - cum[i]) * (c + 9), ((i, 8, True),))
        if c + 1 < 16:
            for sbits in range(9):
                j = min(i + 2 ** sbits, R)
                if j > 32:
                    break
                cost, rest = f(j, c + 1)
                cost += (cum[j] - cum[i]) * (c + 1 + sbits)
                if cost < best[0]:
                    best = (cost, ((i, sbits, False),) + rest)
        memo[(i, c)] = best
        return best

    return list(f(0, 0)[1]), order


def key_tables(freq):
    """Per-symbol code lengths and values, and the 64-entry decode table, of a tensor's class code."""
    classes, order = class_key(freq)
    lengths = np.zeros(256, dtype=np.int64)
    codes = np.zeros(256, dtype=np.int64)
    for r, e in enumerate(order):
        for c, (base, sbits, esc) in enumerate(classes):
            if esc:
                lengths[e], codes[e] = c + 9, 256 | e
                break
            if r < base + 2 ** sbits:
                lengths[e], codes[e] = c + 1 + sbits, (1 << sbits) | (r - base)
                break
    tables = np.zeros(64, dtype=np.int64)
    for c, (base, sbits, esc) in enumerate(classes):
        tables[c] = (c + 1 + sbits) | (((base - 2 ** sbits) % 32) << 8) | (int(esc) << 16)
    for r, e in enumerate(order[:32]):
        tables[32 + r] = e << 23
    return lengths, codes, tables


class Packed:
    """A bf16 tensor in the entropy-coded layout: sign and mantissa bytes, exponent codes in spans."""

    def __init__(self, shape, n, core, stream, offs, tables, tw, V, span_words):
        self.shape = shape
        self.n = n
        self.core = core
        self.stream = stream
        self.offs = offs
        self.tables = tables
        self.tw = tw
        self.V = V
        self.span_words = span_words if span_words <= WORK_MAX else 0
        two = len(shape) == 2
        self.rows_per_span = tw // shape[1] if two and tw % shape[1] == 0 else 0
        self.split = two and tw % shape[1] != 0
        rows = shape[0] if self.split else 0
        self.sum = torch.zeros(rows, dtype=torch.float32, device=core.device)
        self.count = torch.zeros(rows, dtype=torch.int32, device=core.device)

    def nbytes(self):
        return _nbytes(self.core, self.stream, self.offs, self.tables)

    def bits_per_weight(self):
        return self.nbytes() * 8 / self.n


def _spans(shape):
    """(tw, V) of the entropy layout for a tensor of this shape."""
    if len(shape) == 2 and shape[1] % 128 == 0:
        O, K = shape
        V = 16 if K % 512 == 0 else 4
        if K > ROW_SPAN and K % 512 == 0:
            return ROW_SPAN, V
        r = max(1, min(max(O // MIN_SPANS, MIN_SPAN // K), ROW_SPAN // K))
        return r * K, V
    return FLAT_SPAN, 4


def pack(w):
    _require(w.dtype == torch.bfloat16 and _device.on_gpu(w),
             f"{_matrix(w)} on {w.device}: the entropy layout packs a bf16 tensor on the GPU")
    _not_empty(w, "entropy")
    u = w.contiguous().view(torch.int16).reshape(-1)
    n = u.numel()
    lengths, codes, tables = key_tables(_hist(u).cpu().numpy())
    len_t = torch.tensor(lengths, dtype=torch.uint8, device=w.device)
    key_t = torch.tensor(codes, dtype=torch.int32, device=w.device)
    tw, V = _spans(tuple(w.shape))
    bits = _ext.pass_a(u, len_t, tw, V).to(torch.int64)
    offs64 = torch.cumsum(bits, 0) - bits
    total = int(offs64[-1] + bits[-1])
    if total >= 2 ** 31:
        raise AssertionError("a tensor too large for this layout (past 2^31 bits packed)")
    stream = torch.zeros(total // 32 + 4, dtype=torch.int32, device=w.device)
    offs = offs64.to(torch.int32)
    _ext.pass_b(u, len_t, key_t, offs, stream, tw, V)
    starts = torch.cat([offs64[::32], torch.tensor([total], dtype=torch.int64, device=w.device)])
    span_words = int(((starts[1:] + 31) // 32 - starts[:-1] // 32).max()) + 3
    tab = torch.tensor(tables, dtype=torch.int32, device=w.device)
    return Packed([int(d) for d in w.shape], n, _pieces(u), stream, offs, tab, tw, V, span_words)


def decode_spans(p, spans, out):
    _ext.decode(p.core, p.stream, p.offs, p.tables, p.n, p.tw, p.V, p.span_words, spans, out.view(torch.int16))


def best_layout(linear_bytes, other_bytes=0, gpus=1, device=0, moe=False):
    """("mma" or "mma12", the reason) for a model on the GPUs at hand, after measured results."""
    total, capability = _device.properties(device)
    room = gpus * (total - 2 ** 31)
    banded = linear_bytes * 10.8 / 16 + other_bytes
    twelve = linear_bytes * 12.04 / 16 + other_bytes
    if twelve > room >= banded:
        return ("mma", f"only the mma layout fits (the smallest: {banded / 1e9:.1f} GB; "
                       f"mma12 {twelve / 1e9:.1f} GB, room {room / 1e9:.1f} GB)")
    if capability == (8, 9):
        return ("mma", "Ada: mma, the smallest layout, is as fast as mma12 (measured)")
    if moe and capability == (8, 6):
        return ("mma", "a mixture of experts on an A10: mma, the smallest layout, is as fast as mma12 (measured)")
    return ("mma12", "mma12, the faster layout, on this GPU (measured)")


# ---- kernel variants, GPU codes and the library's choices ------------------------------------

DECODE, GEMM, X2, X3, X1, EARLY, PART, GEMM_CC12 = range(8)

GEFORCE, A10, L4, L40S, PCIE, GH200, H100 = 1000, 2000, 3000, 4000, 5000, 6000, 7000

WITH_PART = 1048576


def way(p, gpu, M):
    """(way id, the last row count of its band) the library picks for this pack, GPU code and M rows."""
    O, K = p.shape
    if isinstance(p, Mma12):
        return _ext.mma12_way(gpu, O, K, M)
    return _ext.mma_way(gpu, O, K, M)


def part_cus(p, gpu, M):
    """Compute units a part-GPU decode of an Mma12 pack may take; 0 for other packs."""
    O, K = p.shape
    if isinstance(p, Mma12):
        return _ext.mma12_part_cus(gpu, O, K, M)
    return 0


def moe_way(ids, E):
    """The routing plan of a mixture-of-experts step, made by the library from the expert ids."""
    ids = ids.reshape(-1)
    plan = torch.empty(2 * E + 2 + ids.numel(), dtype=torch.int32, device=ids.device)
    _ext.moe_way(ids, E, plan)
    return plan


def hold(ns):
    _ext.hold(ns)


# ---- entropy-packed weights ------------------------------------------------------------------

def unpack(p, out=None):
    """The whole weight of a Packed, bf16, of the pack's shape."""
    if out is None:
        out = torch.empty(p.n, dtype=torch.bfloat16, device=p.core.device)
    decode_spans(p, _none(p.core.device), out)
    return out[:p.n].view(*p.shape)


def rows(p, ids):
    """Rows ids (any shape, taken flattened) of a Packed matrix whose spans hold whole rows: [N, K]."""
    R, K = p.rows_per_span, p.shape[1]
    _native._check(R > 0, "rows: the pack's spans cut its rows")
    ids = ids.reshape(-1)
    spans, where = torch.unique(ids // R, return_inverse=True)
    buf = torch.empty(spans.numel() * p.tw, dtype=torch.bfloat16, device=ids.device)
    decode_spans(p, spans, buf)
    return buf.view(spans.numel(), R, K)[where, ids % R]


def gemv(p, x, bias=None):
    """W x + bias for the [O, K] weight of a Packed and one input vector x of K values: [O]."""
    O, K = p.shape
    y = torch.empty(O, dtype=torch.bfloat16, device=x.device)
    if bias is None:
        bias = _none(x.device).to(torch.bfloat16)
    _ext.gemv(p.core, p.stream, p.offs, p.tables, O, K, p.tw, p.V, p.span_words, x.contiguous().reshape(-1),
              bias, y, p.sum, p.count)
    return y


# ---- products and row gathers of the tensor-core layouts -------------------------------------

def _no_bias(bias, x):
    return _none(x.device).to(torch.bfloat16) if bias is None else bias


def _product(entry12, entry, p, x, bias, *extra):
    O, K = p.shape
    x = x.contiguous()
    out = torch.empty(x.shape[0], O, dtype=torch.bfloat16, device=x.device)
    bias = _no_bias(bias, x)
    if isinstance(p, Mma12):
        getattr(_ext, entry12)(p.data, p.exc, p.exc_base, p.sym, O, K, x, bias, out, *extra)
    else:
        getattr(_ext, entry)(p.data, p.blocks, p.block_base, p.tiers, O, K, x, bias, out, *extra)
    return out


def mma_linear(p, x, bias=None, way=-1):
    """x W^T + bias for any number of rows; `way` names the kernel variant, -1 the library's choice."""
    return _product("mma12_linear", "mma_linear", p, x, bias, way)


def mma_gemm(p, x, bias=None):
    """x W^T + bias for at most 64 rows."""
    return _product("mma12_gemm", "mma_gemm", p, x, bias)


def mma_gemm_x1(p, x, bias=None, variant=0):
    return _product("mma12_gemm_x1", "mma_gemm_x1", p, x, bias, variant)


def mma_gemm_x2(p, x, bias=None):
    O, K = p.shape
    x = x.contiguous()
    out = torch.empty(x.shape[0], O, dtype=torch.bfloat16, device=x.device)
    bias = _no_bias(bias, x)
    if not isinstance(p, Mma12):
        raise AssertionError("this product takes the mma12 layout")
    _ext.mma12_gemm_x2(p.data, p.exc, p.exc_base, p.sym, O, K, x, bias, out)
    return out


def mma_gemm_x3(p, x, bias=None):
    if not isinstance(p, Mma12):
        return mma_linear(p, x, bias, way=X3)
    O, K = p.shape
    x = x.contiguous()
    out = torch.empty(x.shape[0], O, dtype=torch.bfloat16, device=x.device)
    bias = _no_bias(bias, x)
    _ext.mma12_gemm_x3(p.data, p.exc, p.exc_base, p.sym, O, K, x, bias, out)
    return out


def mma_rows(p, ids, out=None):
    """The rows of a packed table that ids name, in their flattened order: [n, K] bf16."""
    O, K = p.shape
    if out is None:
        out = torch.empty(ids.numel(), K, dtype=torch.bfloat16, device=ids.device)
    if isinstance(p, Mma12):
        _ext.mma12_rows(p.data, p.exc, p.exc_base, p.sym, K, O, ids, out)
    else:
        _ext.mma_rows(p.data, p.blocks, p.block_base, p.tiers, K, O, ids, out)
    return out


# ---- decodes and expert products of the tensor-core layouts ----------------------------------

def mma_unpack_part(p, cus, out=None, row0=0, rows=None):
    """mma_unpack of an Mma12 on at most `cus` of the GPU's compute units."""
    O, K = p.shape
    if rows is None:
        rows = O - row0
    if out is None:
        out = torch.empty(rows * K, dtype=torch.bfloat16, device=p.core.device)
    _ext.mma12_unpack_part(p.data, p.exc, p.exc_base, p.sym, K, row0, rows, out.view(torch.int16), cus)
    return out[:rows * K].view(rows, K)


def mma_moe_unpack(p, E, plan, P, out):
    """Decodes the experts a plan uses of a stack of E experts into out, expert e at rows e O."""
    O, K = p.shape[0] // E, p.shape[1]
    if isinstance(p, Mma12):
        _ext.mma12_moe_unpack(p.data, p.exc, p.exc_base, p.sym, E, O, K, P, plan, out.view(torch.int16))
    else:
        _ext.mma_moe_unpack(p.data, p.blocks, p.block_base, p.tiers, E, O, K, P, plan, out.view(torch.int16))
    return out[:E * O * K].view(E * O, K)


def mma_moe(p, E, x, plan, ids, act=0, bias=None, weights=None, gather=True):
    """The experts' product for routed tokens, straight from a packed stack of E experts."""
    O, K = p.shape[0] // E, p.shape[1]
    M, k = ids.shape
    x = x.contiguous()
    out = torch.empty(M * k if weights is None else M, O // 2 if act else O, dtype=torch.bfloat16, device=x.device)
    none = _none(x.device)
    if weights is not None:
        w, flat_ids = weights.reshape(-1).contiguous(), ids.reshape(-1)
    else:
        w, flat_ids = none, none
    if bias is None:
        bias = none
    if isinstance(p, Mma12):
        _ext.mma12_moe(p.data, p.exc, p.exc_base, p.sym, E, O, K, x, k, int(gather), plan, act, bias, w, flat_ids,
                       out)
    else:
        _ext.mma_moe(p.data, p.blocks, p.block_base, p.tiers, E, O, K, x, k, int(gather), plan, act, bias, w,
                     flat_ids, out)
    return out


# ---- fast layout -----------------------------------------------------------------------------

def fast_unpack(p, out=None):
    O, K = p.shape
    if out is None:
        out = torch.empty(p.n, dtype=torch.bfloat16, device=p.core.device)
    _ext.fast_decode(p.core, p.planes, p.exc, p.exc_base, p.top, 0, O, _none(p.core.device), K,
                     out.view(torch.int16))
    return out[:p.n].view(O, K)


def fast_rows(p, ids):
    O, K = p.shape
    ids = ids.reshape(-1).to(torch.int64).contiguous()  # a strided view's reshape stays strided
    # The library decodes whatever rows it is named: an id past the pack reads past its arrays.
    _native._check(ids.numel() == 0 or (int(ids.min()) >= 0 and int(ids.max()) < O), "row ids from 0 to O - 1")
    out = torch.empty(ids.numel() * K, dtype=torch.bfloat16, device=ids.device)
    _ext.fast_decode(p.core, p.planes, p.exc, p.exc_base, p.top, 0, 0, ids, K, out.view(torch.int16))
    return out.view(ids.numel(), K)


def _fast(entry, p, x, bias, vector=False):
    O, K = p.shape
    x = x.contiguous()
    if vector:
        x = x.reshape(-1)
    y = torch.empty(O if vector else (x.shape[0], O), dtype=torch.bfloat16, device=x.device)
    getattr(_ext, entry)(p.core, p.planes, p.exc, p.exc_base, p.top, O, K, x, _no_bias(bias, x), y)
    return y


def fast_gemv(p, x, bias=None):
    return _fast("fast_gemv", p, x, bias, vector=True)


def fast_gemm(p, x, bias=None):
    return _fast("fast_gemm", p, x, bias)


def fast_bgemv(p, x, bias=None):
    return _fast("fast_bgemv", p, x, bias)


# ---- lossless 8-bit float packs --------------------------------------------------------------

F8_BYTES = (torch.uint8, getattr(torch, "float8_e4m3fn", torch.uint8))
F8_E4M3 = F8_BYTES[1]
F8_SCALES = {"block": 0, "tensor": 1, "mx": 2, "ds32": 3, "channel": 4}
F8_LINEAR_TOKENS = {
    "NVIDIA GeForce RTX 4090": {"block": 1, "tensor": 8, "mx": 1, "ds32": 1, "channel": 8},
    "NVIDIA GeForce RTX 5090": {"channel": 8},
}


def _same_gpu(t, p):
    return _device.on_gpu(t) and _device.index(t) == _device.index(p.core)


def f8_unpack(p, out=None):
    if out is None:
        out = torch.empty(p.shape, dtype=F8_E4M3, device=p.core.device)
    f8_unpack_into(p, out)
    return out


def f8_unpack_into(p, out):
    O, K = p.shape
    _native._check(out.dim() == 2 and out.shape[0] == O and out.shape[1] == K and out.dtype in F8_BYTES
                   and out.stride(1) == 1 and out.stride(0) >= K and _same_gpu(out, p),
                   "f8_unpack: out [O, K] of e4m3 bytes on the pack's GPU")
    _ext.f8_unpack(p.core, p.heads, p.var, O, K, out, out.stride(0))


def f8_unpack_experts(p, E, ids, out):
    O, K = p.shape[0] // E, p.shape[1]
    _native._check(p.shape[0] == E * O and O % 64 == 0 and ids.dtype == torch.int32 and ids.is_contiguous()
                   and _same_gpu(ids, p),
                   "f8_unpack_experts: ids int32 on the pack's GPU, E matrices of a multiple of 64 rows")
    _native._check(out.dim() == 3 and out.size(0) >= ids.numel() and out.size(1) == O and out.size(2) == K
                   and out.dtype in F8_BYTES and out.stride(2) == 1 and out.stride(0) == O * out.stride(1)
                   and out.stride(1) >= K and _same_gpu(out, p),
                   "f8_unpack_experts: out [len(ids), O, K] of e4m3 bytes on the pack's GPU, "
                   "the matrices one after the other")
    _ext.f8_unpack_experts(p.core, p.heads, p.var, E, O, K, ids, out, out.stride(1))
    return out


def f8_linear(p, kind, scale, x, out=None):
    """x W^T in bf16 for the packed N x K 8-bit float matrix under its scales of the given kind."""
    N, K = p.shape
    code = F8_SCALES.get(kind)
    _native._check(code is not None, "f8_linear: kind one of " + ", ".join(F8_SCALES))
    if code == 4:
        _native._check(_device.on_gpu(scale) and _same_gpu(scale, p) and scale.dtype == torch.float32
                       and scale.numel() == N and scale.is_contiguous(),
                       "f8_linear: scale float32 [N] (a row's), contiguous, on the pack's GPU")
        scale = scale.reshape(N)
    want = {0: (torch.float32, (-(-N // 128), -(-K // 128))), 1: (torch.float32, None),
            2: (torch.uint8, (N, -(-K // 32))), 3: (torch.uint8, (-(-N // 32), -(-K // 32))),
            4: (torch.float32, (N,))}[code]
    dtype, shape = want
    _native._check(_device.on_gpu(scale) and _same_gpu(scale, p) and scale.dtype == dtype
                   and ((shape is None and scale.numel() == 1)
                        or (shape is not None and scale.dim() == len(shape) and tuple(scale.shape) == shape
                            and scale.stride(-1) == 1)),
                   f"f8_linear: scale {dtype} {'of one value' if shape is None else shape} on the pack's GPU")
    _native._check(_device.on_gpu(x) and x.dtype == torch.bfloat16 and x.dim() == 2 and x.size(1) == K
                   and 1 <= x.size(0) <= 64 and x.stride(1) == 1 and _same_gpu(x, p),
                   "f8_linear: x bf16 [M, K], M of 1 to 64, rows contiguous")
    if out is None:
        out = torch.empty(x.size(0), N, dtype=torch.bfloat16, device=x.device)
    _native._check(out.dtype == torch.bfloat16 and out.dim() == 2 and out.size(0) == x.size(0) and out.size(1) == N
                   and out.stride(1) == 1 and out.stride(0) >= N and _same_gpu(out, p),
                   "f8_linear: out bf16 [M, N], rows contiguous")
    lds = scale.stride(0) if scale.dim() == 2 else 1
    _ext.f8_linear(p.core, p.heads, p.var, N, K, code, scale, lds, x, out)
    return out


def _f8_rows(w, what):
    _native._check(w.dim() == 2 and w.dtype in F8_BYTES and _device.on_gpu(w) and w.stride(1) == 1
                   and w.size(0) > 0 and w.size(1) > 0,
                   f"{what}: a non-empty CUDA matrix of uint8 or float8_e4m3fn with rows contiguous")
    O, K = w.shape
    ld = w.stride(0) if O > 1 else K
    _native._check(ld >= K, f"{what}: rows that overlap")
    return O, K, ld


def f8_pack(w):
    """Packs a one-byte matrix on the GPU losslessly, in patches of 64 x 128, with the GPU library."""
    O, K, ld = _f8_rows(w, "f8_pack")
    P = -(-O // 64) * -(-K // 128)
    heads = torch.empty(P * 8, dtype=torch.int32, device=w.device)
    V = _ext.f8_size(w, ld, O, K, heads)
    core = torch.empty(P * 6144, dtype=torch.uint8, device=w.device)
    var = torch.empty(V, dtype=torch.int32, device=w.device)
    _ext.f8_pack(w, ld, O, K, heads, core, var)
    return F8Packed((O, K), core.view(P, 6144), heads.view(P, 8), var)
