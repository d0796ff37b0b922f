"""Packed weight objects of the tensor-core layouts and their packers.

A bf16 weight is handled as its 16-bit pattern (the tensor reinterpreted as int16, never
converted): bit 15 the sign, bits 7-14 the exponent field, bits 0-6 the mantissa. The packers
work on the device of the matrix they are given with whole-tensor operations, in steps of
bounded size; the GPU kernel library decodes and multiplies what they make.
"""

import importlib

import numpy as np
import torch

from pelk_gpu import _device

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


def _require(ok):
    """Checks a packer's input requirement; like an assertion, but kept under python -O."""
    if not ok:
        raise AssertionError


class _LazyLibrary:
    """The binding of the GPU kernel library, loaded on first use."""

    def __getattr__(self, name):
        native = importlib.import_module("pelk_gpu._native")
        return getattr(native, name)


_ext = _LazyLibrary()


def _hist(u):
    """How often each exponent field occurs among the bf16 patterns of a flat int16 tensor."""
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
    return _ext.mma_unpack(p, out, row0, rows, crews)


def pack_mma(w, tiers=None, chunk=PACK_CHUNK):
    _require(w.dtype == torch.bfloat16 and w.dim() == 2 and w.shape[0] % 64 == 0 and w.shape[1] % 16 == 0)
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
    _require(w.dtype == torch.bfloat16 and w.dim() == 2 and w.shape[0] % 64 == 0 and w.shape[1] % 16 == 0)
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
    _require(w.dtype == torch.bfloat16 and _device.on_gpu(w) and w.dim() == 2 and w.shape[1] % 128 == 0)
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
    if not (w.dtype == torch.bfloat16 and _device.on_gpu(w)):
        raise AssertionError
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
