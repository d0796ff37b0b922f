"""Host reference of the lossless pack of 8-bit float weight matrices.

`pack(w)` turns a uint8 matrix (the raw bytes of e4m3 weights, or any bytes) into a `Packed`
record and `unpack(p)` gives the matrix back. Sign and mantissa bits are kept as they are; the
4-bit exponent field is coded per 64 x 128 patch by the frequency rank of its value: a 2-bit
digit in the fixed-size core, and escapes into 2-bit, 3-bit and 4-bit (literal) streams of
32-bit words. A patch whose streams would not save room is stored plain. Everything is
whole-array NumPy work; the only loops run over chunks of patches.
"""

import numpy as np

PATCH = (64, 128)
_R, _C = PATCH
VALUES = _R * _C
UNITS = 16
LANES = 32
PER_LANE = 16
BLOCK = VALUES // 4
CORE_BYTES = VALUES * 6 // 8
TAIL_WORDS = (VALUES - CORE_BYTES) // 4
HEAD_WORDS = 8
MAX_LIT = 1024
GUARD = 8
CHUNK = 128


def _perm():
    """The lane order of a patch: entry q is the row-major index of the value at coded place q.

    It is the per-lane fragment order of the A operand of the 8-bit m16n8k32 tensor-core
    product, over four 16-row blocks and four 32-column steps of the patch.
    """
    mb, l, ks, j = np.meshgrid(np.arange(4), np.arange(LANES), np.arange(4), np.arange(PER_LANE),
                               indexing="ij")
    row = 16 * mb + (l >> 2) + 8 * ((j >> 2) & 1)
    col = 32 * ks + 4 * (l & 3) + (j & 3) + 16 * (j >> 3)
    return (row * _C + col).reshape(-1).astype(np.int64)


PERM = _perm()
_D1_SHIFT = np.array([4 * (j & 7) + 2 * (j >> 3) for j in range(16)], dtype=np.uint32)
_k = np.arange(4, dtype=np.int64)
_S_SHIFT = np.concatenate([8 * _k + 7, 8 * _k + 3]).astype(np.uint32)
_M_SHIFT = np.concatenate([8 * _k, 8 * ((_k + 3) % 4) + 4]).astype(np.uint32)


class Packed:
    """A reference pack: `shape` (O, K), `core` (P, 6144) uint8, `heads` (P, 8) uint32, `var` words."""

    def __init__(self, shape, core, heads, var):
        self.shape = shape if type(shape) is tuple else tuple(shape)
        self.core = core
        self.heads = heads
        self.var = var

    def nbytes(self):
        return int(self.core.nbytes + self.heads.nbytes + self.var.nbytes + 8)

    def bits_per_value(self):
        return 8 * self.nbytes() / (self.shape[0] * self.shape[1])

    def plain(self):
        return int((self.heads[:, 3] >> 31).sum())


def _ordinal(ti, c):
    """Each element's place within the run of its own label (labels come grouped, ascending)."""
    ti = np.asarray(ti, dtype=np.int64)
    n = np.bincount(ti, minlength=c)
    start = np.cumsum(n) - n
    return np.arange(len(ti), dtype=np.int64) - start[ti]


def _fields(nvar, at_bits, val, width):
    """A fresh LSB-first word array holding every (position, value, width) field; fields never overlap."""
    at_bits = np.asarray(at_bits, dtype=np.int64)
    val = np.asarray(val, dtype=np.int64).astype(np.uint64)
    width = np.broadcast_to(np.asarray(width, dtype=np.int64), at_bits.shape)
    w = at_bits >> 5
    sh = (at_bits & 31).astype(np.uint64)
    lo = (val << sh) & np.uint64(0xFFFFFFFF)
    over = (at_bits & 31) + width > 32
    hi = val[over] >> (np.uint64(32) - sh[over])
    idx = np.concatenate([w, w[over] + 1])
    parts = np.concatenate([lo, hi]).astype(np.float64)
    # Parts of one word never share a bit, so their sum is their OR, and exact in float64.
    out = np.bincount(idx, weights=parts, minlength=nvar)
    return out.astype(np.uint64).astype(np.uint32)


def _read(var, at_bits, width):
    """The width-bit fields of an LSB-first word array at the given bit positions."""
    at_bits = np.asarray(at_bits, dtype=np.int64)
    w = at_bits >> 5
    nxt = np.minimum(w + 1, len(var) - 1)
    two = var[w].astype(np.uint64) | (var[nxt].astype(np.uint64) << np.uint64(32))
    mask = (np.uint64(1) << np.asarray(width, dtype=np.uint64)) - np.uint64(1)
    return ((two >> (at_bits & 31).astype(np.uint64)) & mask).astype(np.int64)


def _offsets(m):
    """For each row of a (patches, 8192) mask: how many set entries lie before blocks 1, 2 and 3."""
    m = np.asarray(m)
    per = m.reshape(len(m), 4, BLOCK).sum(axis=2)
    return np.cumsum(per, axis=1)[:, :3]


def _ceil_div(a, b):
    return -(-a // b)


def _pack_chunk(x):
    c = x.shape[0]
    x = x[:, PERM]
    ex = ((x >> 3) & 15).astype(np.int64)
    cnt = np.bincount((16 * np.arange(c, dtype=np.int64)[:, None] + ex).reshape(-1),
                      minlength=16 * c).reshape(c, 16)
    e = np.arange(16, dtype=np.int64)
    order = np.argsort(-(16 * cnt + e), axis=1, kind="stable")
    rank_of = np.empty_like(order)
    np.put_along_axis(rank_of, order, np.broadcast_to(e, order.shape), axis=1)
    r = np.take_along_axis(rank_of, ex, axis=1)

    m1, m2, m3 = r >= 3, r >= 6, r >= 13
    n1, n2, n3 = m1.sum(axis=1), m2.sum(axis=1), m3.sum(axis=1)
    w2 = _ceil_div(n1, 16)
    w3 = _ceil_div(3 * n2, 32)
    w4 = _ceil_div(n3, 8)
    words = w2 + w3 + w4
    plain = (words >= TAIL_WORDS) | (n3 >= MAX_LIT)
    size = np.where(plain, TAIL_WORDS, words)
    base = np.cumsum(size) - size
    nvar = int(size.sum())

    keep = ~plain[:, None]
    ti1, q1 = np.nonzero(m1 & keep)
    ti2, q2 = np.nonzero(m2 & keep)
    ti3, q3 = np.nonzero(m3 & keep)
    k1, k2, k3 = _ordinal(ti1, c), _ordinal(ti2, c), _ordinal(ti3, c)
    at = np.concatenate([32 * base[ti1] + 2 * k1,
                         32 * (base + w2)[ti2] + 3 * k2,
                         32 * (base + w2 + w3)[ti3] + 4 * k3])
    val = np.concatenate([np.minimum(r[ti1, q1] - 3, 3),
                          np.minimum(r[ti2, q2] - 6, 7),
                          ex[ti3, q3]])
    width = np.concatenate([np.full(len(ti1), 2), np.full(len(ti2), 3), np.full(len(ti3), 4)])
    var = _fields(nvar, at, val, width) if len(at) else np.zeros(nvar, dtype=np.uint32)

    p = np.nonzero(plain)[0]
    if len(p):
        tails = np.ascontiguousarray(x[p, CORE_BYTES:]).view("<u4")
        var[(base[p][:, None] + np.arange(TAIL_WORDS)).reshape(-1)] = tails.reshape(-1)

    # (patch, block a, lane l, sub-group b, j) -> (patch, unit 4a+b, lane, j)
    d1 = np.minimum(r, 3).astype(np.uint32).reshape(c, 4, LANES, 4, PER_LANE)
    d1 = d1.transpose(0, 1, 3, 2, 4).reshape(c, UNITS, LANES, PER_LANE)
    t1 = np.bitwise_or.reduce(d1 << _D1_SHIFT, axis=3)
    xu = x.astype(np.uint32).reshape(c, 4, LANES, 4, PER_LANE)
    xu = xu.transpose(0, 1, 3, 2, 4).reshape(c, UNITS, LANES, 2, 8)
    s = xu >> 7
    mt = xu & 7
    nb = np.bitwise_or.reduce((s << _S_SHIFT) | (mt << _M_SHIFT), axis=4)
    unit_words = np.concatenate([t1, nb.reshape(c, UNITS, 2 * LANES)], axis=2)
    core = np.ascontiguousarray(unit_words.astype("<u4")).view(np.uint8).reshape(c, CORE_BYTES)
    if len(p):
        core[p] = x[p, :CORE_BYTES]

    o2, o3, o4 = (_offsets(m).astype(np.uint64) for m in (m1, m2, m3))
    o64 = order.astype(np.uint64)
    heads = np.zeros((c, HEAD_WORDS), dtype=np.uint64)
    heads[:, 0] = base
    heads[:, 1] = np.bitwise_or.reduce(o64[:, :8] << (4 * np.arange(8, dtype=np.uint64)), axis=1)
    heads[:, 2] = (np.bitwise_or.reduce(o64[:, 8:13] << (4 * np.arange(5, dtype=np.uint64)), axis=1)
                   | (n3.astype(np.uint64) << np.uint64(20)))
    heads[:, 3] = n1.astype(np.uint64) | (n2.astype(np.uint64) << np.uint64(14))
    heads[:, 4] = o2[:, 0] | (o2[:, 1] << np.uint64(16))
    heads[:, 5] = o2[:, 2] | (o3[:, 0] << np.uint64(16))
    heads[:, 6] = o3[:, 1] | (o3[:, 2] << np.uint64(16))
    heads[:, 7] = o4[:, 0] | (o4[:, 1] << np.uint64(10)) | (o4[:, 2] << np.uint64(20))
    heads[p, 1:] = 0
    heads[p, 3] = 2147483648
    return core, heads.astype(np.uint32), var


def pack(w):
    w = np.asarray(w)
    if w.dtype != np.uint8 or w.ndim != 2 or w.size == 0:
        raise ValueError("w must be a non-empty uint8 matrix")
    O, K = w.shape
    rt, kt = -(-O // _R), -(-K // _C)
    pad = np.zeros((rt * _R, kt * _C), dtype=np.uint8)
    pad[:O, :K] = w
    x = pad.reshape(rt, _R, kt, _C).transpose(0, 2, 1, 3).reshape(rt * kt, VALUES)
    cores, heads, vars_ = [], [], []
    at = 0
    for a in range(0, rt * kt, CHUNK):
        core, head, var = _pack_chunk(x[a:a + CHUNK])
        if at + len(var) + GUARD >= 2 ** 32:
            raise ValueError("w is too large for one pack")
        head[:, 0] += np.uint32(at)
        cores.append(core)
        heads.append(head)
        vars_.append(var)
        at += len(var)
    vars_.append(np.zeros(GUARD, dtype=np.uint32))
    return Packed((int(O), int(K)), np.concatenate(cores), np.concatenate(heads),
                  np.concatenate(vars_))


def _unpack_chunk(core, head, var):
    c = core.shape[0]
    base = head[:, 0].astype(np.int64)
    plain = (head[:, 3] >> 31) != 0
    n1 = (head[:, 3] & 16383).astype(np.int64)
    n2 = ((head[:, 3] >> 14) & 16383).astype(np.int64)
    w2 = _ceil_div(n1, 16)
    w3 = _ceil_div(3 * n2, 32)
    nib = np.arange(8, dtype=np.uint32) * 4
    sym = np.concatenate([(head[:, 1:2] >> nib) & 15, (head[:, 2:3] >> nib[:5]) & 15],
                         axis=1).astype(np.int64)

    cw = np.ascontiguousarray(core).view("<u4").reshape(c, UNITS, 96)
    d1 = (cw[:, :, :LANES, None] >> _D1_SHIFT) & 3
    nb = cw[:, :, LANES:].reshape(c, UNITS, LANES, 2, 1)
    s = ((nb >> _S_SHIFT) & 1).reshape(c, UNITS, LANES, PER_LANE)
    mt = ((nb >> _M_SHIFT) & 7).reshape(c, UNITS, LANES, PER_LANE)

    def coded(a):  # (patch, mb, ks, lane, j) -> (patch, mb, lane, ks, j), flat coded index
        return a.reshape(c, 4, 4, LANES, PER_LANE).transpose(0, 1, 3, 2, 4).reshape(c, VALUES)

    d1, s, mt = coded(d1).astype(np.int64), coded(s), coded(mt)

    m1 = (d1 == 3) & ~plain[:, None]
    ti1 = np.nonzero(m1)[0]
    k1 = _ordinal(ti1, c)
    d2 = _read(var, base[ti1] * 32 + 2 * k1, 2)
    m2 = d2 == 3
    ti2 = ti1[m2]
    k2 = _ordinal(ti2, c)
    d3 = _read(var, (base + w2)[ti2] * 32 + 3 * k2, 3)
    m3 = d3 == 7
    ti3 = ti2[m3]
    k3 = _ordinal(ti3, c)
    lit = _read(var, (base + w2 + w3)[ti3] * 32 + 4 * k3, 4)
    n3 = (head[:, 2] >> 20).astype(np.int64)

    coded_patches = ~plain
    found = (np.bincount(t, minlength=c)[:c][coded_patches] for t in (ti1, ti2, ti3))
    if not all(np.array_equal(f, n[coded_patches]) for f, n in zip(found, (n1, n2, n3))):
        raise ValueError("a pack whose digits are not the counts of its heads")

    e2 = sym[ti2, 6 + np.minimum(d3, 6)]
    e2[m3] = lit
    e1 = sym[ti1, 3 + np.minimum(d2, 2)]
    e1[m2] = e2
    ex = np.take_along_axis(sym, np.minimum(d1, 2), axis=1)
    ex[m1] = e1
    out = ((s << 7) | (ex.astype(np.uint32) << 3) | mt).astype(np.uint8)

    p = np.nonzero(plain)[0]
    if len(p):
        out[p, :CORE_BYTES] = core[p]
        tails = var[(base[p][:, None] + np.arange(TAIL_WORDS)).reshape(-1)].astype("<u4")
        out[p, CORE_BYTES:] = tails.view(np.uint8).reshape(len(p), VALUES - CORE_BYTES)

    res = np.empty_like(out)
    res[:, PERM] = out
    return res


def unpack(p):
    O, K = p.shape
    rt, kt = -(-O // _R), -(-K // _C)
    x = np.empty((rt * kt, VALUES), dtype=np.uint8)
    for a in range(0, rt * kt, CHUNK):
        x[a:a + CHUNK] = _unpack_chunk(p.core[a:a + CHUNK], p.heads[a:a + CHUNK], p.var)
    full = x.reshape(rt, kt, _R, _C).transpose(0, 2, 1, 3).reshape(rt * _R, kt * _C)
    return full[:O, :K].copy()
