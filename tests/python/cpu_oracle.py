"""The host kernels' test side: a numpy writer and decoder of codebook rows written from the
format's description (not from the packer), an exact oracle of the row product in its fixed order
(Fraction arithmetic, one rounding to f32 per operation), and ctypes calls into the C interface
of the dispatchers (tests/engine/cpu/cpu_probe.cpp)."""

import ctypes
from dataclasses import dataclass
from fractions import Fraction

import numpy as np
import pytest

from conftest import BUILD

PROBE = BUILD / "tests" / "engine" / "cpu" / "libpelk_cpu_probe.so"
ENTRIES = {0: 3, 1: 4, 2: 8, 3: 16}
BITS = {1: 2, 2: 3, 3: 4}
F32 = np.float32
NAN = np.array([0xFFC00000], dtype=np.uint32).view(F32)[0]  # the processor's own NaN: every NaN result is this one


def load():
    if not PROBE.exists():
        pytest.skip("needs the host kernels' C interface built (tests/engine/cpu)")
    lib = ctypes.CDLL(str(PROBE))
    u64, p = ctypes.c_uint64, ctypes.c_void_p
    lib.pelk_cpu_level_available.argtypes = [ctypes.c_int]
    lib.pelk_cb_rows.argtypes = [ctypes.c_int, ctypes.c_uint8, u64, u64, p, u64, p, u64, p, u64, u64, u64, p,
                                 ctypes.c_char_p, u64]
    lib.pelk_cb_rows_multi.argtypes = [ctypes.c_int, ctypes.c_uint8, u64, u64, p, u64, p, u64, u64, p, p, u64, u64,
                                       p, p, ctypes.c_char_p, u64]
    lib.pelk_decode_ternary_block.argtypes = [p, p, p]
    return lib


def levels(lib):
    """The vector levels to compare with scalar; level 3 skips with a message where it cannot run."""
    return [2, pytest.param(3, marks=pytest.mark.skipif(
        not lib.pelk_cpu_level_available(3), reason="this machine does not run AVX-512F"))]


class KernelError(Exception):
    pass


@dataclass
class Rows:
    type: int
    rows: int
    cols: int
    codes: np.ndarray  # uint8, rows x bytes per row
    book: np.ndarray  # uint16, rows x K (bf16 bit patterns)

    def weights(self):
        """rows x cols f32 weights, decoded independently of the engine."""
        return widen(np.take_along_axis(self.book, self.code_matrix().astype(np.int64), axis=1))

    def code_matrix(self):
        if self.type == 0:
            digits = np.stack([(self.codes.astype(np.int64) // 3 ** i) % 3 for i in range(5)], axis=-1)
            return digits.reshape(self.rows, -1)[:, :self.cols]
        b = BITS[self.type]
        bits = np.unpackbits(self.codes, axis=1, bitorder="little").reshape(self.rows, self.cols, b)
        return (bits * (1 << np.arange(b))).sum(axis=-1)


def write_rows(type_, codes, book):
    """Codes (rows x cols, each below K) and a bf16 codebook (rows x K) in the row layout."""
    codes = np.asarray(codes, dtype=np.uint8)
    rows, cols = codes.shape
    if type_ == 0:
        padded = np.zeros((rows, -(-cols // 5) * 5), dtype=np.int64)
        padded[:, :cols] = codes
        packed = (padded.reshape(rows, -1, 5) * (3 ** np.arange(5))).sum(axis=-1).astype(np.uint8)
    else:
        b = BITS[type_]
        bits = np.unpackbits(codes[..., None], axis=-1, bitorder="little")[..., :b]
        packed = np.packbits(bits.reshape(rows, cols * b), axis=1, bitorder="little")
    return Rows(type_, rows, cols, np.ascontiguousarray(packed), np.ascontiguousarray(book, dtype=np.uint16))


def random_book(rng, rows, k, spread=4):
    """bf16 values of both signs over a few binades (no zeros, so rounding is exercised)."""
    sign = rng.integers(0, 2, (rows, k)) << 15
    exponent = rng.integers(127 - spread, 127 + spread, (rows, k)) << 7
    return (sign | exponent | rng.integers(0, 128, (rows, k))).astype(np.uint16)


def random_rows(rng, type_, rows, cols, spread=4):
    codes = rng.integers(0, ENTRIES[type_], (rows, cols))
    return write_rows(type_, codes, random_book(rng, rows, ENTRIES[type_], spread))


def widen(bf16):
    return (np.asarray(bf16, dtype=np.uint32) << 16).view(F32)


def f32_bits(a):
    return np.ascontiguousarray(a, dtype=F32).view(np.uint32)


def plane_order(x, cols):
    """A ternary row's activations in digit-plane order: position 160B + 32i + L holds column
    160B + 5L + i, zeros past cols."""
    blocks = -(-cols // 160)
    col = (160 * np.arange(blocks)[:, None, None] + 5 * np.arange(32)[None, None, :] + np.arange(5)[None, :, None])
    z = np.zeros(col.shape, dtype=F32)
    inside = col < cols
    z[inside] = np.asarray(x, dtype=F32)[col[inside]]
    return z.reshape(-1)


def ptr(a):
    return a.ctypes.data_as(ctypes.c_void_p)


def cb_rows(lib, level, m, z, first, end, out_fill=5.0):
    """run_cb_rows: the 64 sums (slots past end - first keep out_fill)."""
    z = np.ascontiguousarray(z, dtype=F32)
    out = np.full(64, out_fill, dtype=F32)
    err = ctypes.create_string_buffer(256)
    if lib.pelk_cb_rows(level, m.type, m.rows, m.cols, ptr(m.codes), m.codes.nbytes, ptr(m.book), m.book.nbytes,
                        ptr(z), z.size, first, end, ptr(out), err, 256):
        raise KernelError(err.value.decode())
    return out


def cb_rows_multi(lib, level, m, tokens, first, end):
    tokens = [np.ascontiguousarray(t, dtype=F32) for t in tokens]
    outs = [np.full(max(end - first, 1), 5.0, dtype=F32) for _ in tokens]
    n = len(tokens)
    zs = (ctypes.c_void_p * n)(*[t.ctypes.data for t in tokens])
    os_ = (ctypes.c_void_p * n)(*[o.ctypes.data for o in outs])
    zl = (ctypes.c_uint64 * n)(*[t.size for t in tokens])
    ol = (ctypes.c_uint64 * n)(*[end - first for _ in outs])
    err = ctypes.create_string_buffer(256)
    if lib.pelk_cb_rows_multi(level, m.type, m.rows, m.cols, ptr(m.codes), m.codes.nbytes, ptr(m.book),
                              m.book.nbytes, n, zs, zl, first, end, os_, ol, err, 256):
        raise KernelError(err.value.decode())
    return [o[:end - first] for o in outs]


# ---- the exact oracle -----------------------------------------------------------------

def round_f32(x: Fraction):
    """x rounded once to the nearest f32, ties to even (x finite, non-zero, inside f32's range)."""
    guess = F32(float(x))
    candidates = [np.nextafter(guess, F32(-np.inf)), guess, np.nextafter(guess, F32(np.inf))]
    best = min(abs(Fraction(float(c)) - x) for c in candidates)
    near = [c for c in candidates if abs(Fraction(float(c)) - x) == best]
    return min(near, key=lambda c: int(np.array(c, dtype=F32).view(np.uint32)) & 1)


def fma(a, b, c):
    exact = Fraction(float(a)) * Fraction(float(b)) + Fraction(float(c))
    if exact == 0:  # the sign of an exact zero: the double computation is exact here
        return F32(np.float64(a) * np.float64(b) + np.float64(c))
    return round_f32(exact)


def halving_tree(v):
    v = list(v)
    for s in (8, 4, 2, 1):
        for k in range(s):
            v[k] = F32(v[k] + v[k + s])
    return v[0]


def oracle_row(m, r, z):
    """The codebook-row product of row r with z in the contract's order, exactly."""
    w = m.weights()[r]
    p = [F32(0.0)] * 32
    if m.type == 0:
        zp = np.asarray(z, dtype=F32)
        wp = plane_order(w, m.cols)  # the weights of the same positions; past cols digit 0's entry
        book0 = widen(m.book[r, 0])
        for block in range(wp.size // 160):
            base = 160 * block
            for lane in range(32):
                col = [base + 5 * lane + i for i in range(5)]
                ws = [wp[base + 32 * i + lane] if col[i] < m.cols else book0 for i in range(5)]
                q = F32(ws[0] * zp[base + lane])
                for i in range(1, 5):
                    q = fma(ws[i], zp[base + 32 * i + lane], q)
                p[lane] = F32(p[lane] + q)
    else:
        for g in range(m.cols // 32):
            for lane in range(32):
                c = 32 * g + lane
                p[lane] = fma(w[c], z[c], p[lane])
    return F32(halving_tree(p[:16]) + halving_tree(p[16:]))


def _prototypes(lib):
    u64, p = ctypes.c_uint64, ctypes.c_void_p
    lib.pelk_cb_cols.argtypes = [ctypes.c_int, ctypes.c_uint8, u64, u64, p, u64, p, u64, u64, p, p, u64, p, p,
                                 ctypes.c_char_p, u64]
    lib.pelk_cb_chunk.argtypes = [ctypes.c_int, ctypes.c_uint8, u64, u64, p, u64, p, u64, p, u64, u64, p,
                                  ctypes.c_char_p, u64]


def cb_cols(lib, level, m, xs, col0):
    """run_cb_cols: 128 outputs per token."""
    _prototypes(lib)
    xs = [np.ascontiguousarray(x, dtype=F32) for x in xs]
    outs = [np.full(128, 5.0, dtype=F32) for _ in xs]
    n = len(xs)
    err = ctypes.create_string_buffer(256)
    if lib.pelk_cb_cols(level, m.type, m.rows, m.cols, ptr(m.codes), m.codes.nbytes, ptr(m.book), m.book.nbytes, n,
                        (ctypes.c_void_p * n)(*[x.ctypes.data for x in xs]),
                        (ctypes.c_uint64 * n)(*[x.size for x in xs]), col0,
                        (ctypes.c_void_p * n)(*[o.ctypes.data for o in outs]),
                        (ctypes.c_uint64 * n)(*[o.size for o in outs]), err, 256):
        raise KernelError(err.value.decode())
    return outs


def cb_chunk(lib, level, m, x, col0, out_fill=5.0):
    """run_cb_chunk: the whole 256-value output array (slots past the chunk keep out_fill)."""
    _prototypes(lib)
    x = np.ascontiguousarray(x, dtype=F32)
    out = np.full(256, out_fill, dtype=F32)
    err = ctypes.create_string_buffer(256)
    if lib.pelk_cb_chunk(level, m.type, m.rows, m.cols, ptr(m.codes), m.codes.nbytes, ptr(m.book), m.book.nbytes,
                         ptr(x), x.size, col0, ptr(out), err, 256):
        raise KernelError(err.value.decode())
    return out


def oracle_columns(m, x, col0, n):
    """Outputs col0 .. col0 + n - 1 of a neuron-major down product: one exact fma a row, rows in order."""
    w = m.weights()
    out = []
    for c in range(col0, col0 + n):
        acc = F32(0.0)
        for r in range(m.rows):
            acc = fma(w[r, c], x[r], acc)
        out.append(acc)
    return np.array(out, dtype=F32)


# ---- Zurezuzizud rows -------------------------------------------------------------------

def bf16_round(v):
    """f32 values rounded to bf16 precision (ties to even; NaN kept quiet), held as f32."""
    b = np.atleast_1d(np.asarray(v, dtype=F32)).view(np.uint32).astype(np.uint64)
    nan = (b & 0x7FFFFFFF) > 0x7F800000
    r = np.where(nan, (b | 0x00400000) & 0xFFFF0000, (b + 0x7FFF + ((b >> 16) & 1)) & 0xFFFF0000)
    return r.astype(np.uint32).view(F32)


@dataclass
class HbRows:
    bits: int
    rows: int
    cols: int
    codes: np.ndarray  # uint8 rows x bits cols / 8
    scales: np.ndarray  # uint16 rows x cols / 32
    table: np.ndarray  # uint16 rows x 2^bits

    def code_matrix(self):
        bits = np.unpackbits(self.codes, axis=1, bitorder="little").reshape(self.rows, self.cols, self.bits)
        return (bits * (1 << np.arange(self.bits))).sum(axis=-1)

    def values(self):
        """T[code] per weight, f32 (the scale apart, as the kernels keep them)."""
        return widen(np.take_along_axis(self.table, self.code_matrix().astype(np.int64), axis=1))

    def group_scales(self):
        return widen(self.scales)


def random_hb(rng, bits, rows, cols):
    codes = rng.integers(0, 1 << bits, (rows, cols)).astype(np.uint8)
    packed = np.packbits(np.unpackbits(codes[..., None], axis=-1, bitorder="little")[..., :bits].reshape(rows, -1),
                         axis=1, bitorder="little")
    scales = f32_bits(bf16_round(rng.uniform(-0.8, 1.2, (rows, cols // 32)).astype(F32))) >> 16
    table = f32_bits(bf16_round(rng.uniform(-1.0, 1.0, (rows, 1 << bits)).astype(F32))) >> 16
    return HbRows(bits, rows, cols, np.ascontiguousarray(packed), scales.astype(np.uint16).reshape(rows, -1),
                  table.astype(np.uint16).reshape(rows, -1))


def _hb_prototypes(lib):
    u64, p, i = ctypes.c_uint64, ctypes.c_void_p, ctypes.c_int
    lib.pelk_hb_products.argtypes = [i, u64, p, u64, u64, ctypes.c_uint32, u64, p, p, p, p, u64, p, u64, u64, i, p,
                                     ctypes.c_char_p, u64]
    lib.pelk_hb_rows.argtypes = [i, p, p, p, u64, u64, ctypes.c_uint32, p, u64, u64, p, ctypes.c_char_p, u64]
    lib.pelk_hb_down.argtypes = [i, p, p, p, u64, u64, ctypes.c_uint32, p, p, u64, p, ctypes.c_char_p, u64]


def hb_products(lib, level, experts, pairs, z, threads=1):
    """run_hb_products on experts [(up, down)], pairs [(expert, token, weight)]: (out, counts)."""
    _hb_prototypes(lib)
    up0 = experts[0][0]
    arrays = []
    for up, down in experts:
        arrays += [up.codes, up.scales, up.table, down.codes, down.scales, down.table]
    table = (ctypes.c_void_p * len(arrays))(*[a.ctypes.data for a in arrays])
    e = np.array([p[0] for p in pairs], dtype=np.uint64)
    t = np.array([p[1] for p in pairs], dtype=np.uint64)
    w = np.array([p[2] for p in pairs], dtype=F32)
    z = np.ascontiguousarray(z, dtype=F32)
    out = np.full(len(pairs) * up0.cols, 9.0, dtype=F32)
    counts = np.zeros(len(pairs), dtype=np.uint32)
    err = ctypes.create_string_buffer(256)
    if lib.pelk_hb_products(level, len(experts), table, up0.rows, up0.cols, up0.bits, len(pairs), ptr(e), ptr(t),
                            ptr(w), ptr(z), z.size, ptr(out), out.size, threads, 0, ptr(counts), err, 256):
        raise KernelError(err.value.decode())
    return out.reshape(len(pairs), up0.cols), counts


def hb_rows(lib, level, m, x, first, end):
    _hb_prototypes(lib)
    x = np.ascontiguousarray(x, dtype=F32)
    sums = np.zeros(128, dtype=F32)
    err = ctypes.create_string_buffer(256)
    if lib.pelk_hb_rows(level, ptr(m.codes), ptr(m.scales), ptr(m.table), m.rows, m.cols, m.bits, ptr(x), first, end,
                        ptr(sums), err, 256):
        raise KernelError(err.value.decode())
    return sums[:end - first]


def hb_down(lib, level, m, neurons, values):
    _hb_prototypes(lib)
    n = np.ascontiguousarray(neurons, dtype=np.uint32)
    v = np.ascontiguousarray(values, dtype=F32)
    acc = np.full(m.cols, 9.0, dtype=F32)
    err = ctypes.create_string_buffer(256)
    if lib.pelk_hb_down(level, ptr(m.codes), ptr(m.scales), ptr(m.table), m.rows, m.cols, m.bits, ptr(n), ptr(v),
                        n.size, ptr(acc), err, 256):
        raise KernelError(err.value.decode())
    return acc


def oracle_hb_row(m, r, x):
    t = m.values()[r]
    s = m.group_scales()[r]
    lanes = [F32(0.0)] * 16
    for g in range(m.cols // 32):
        for j in range(16):
            c = 32 * g + j
            d = F32(x[c] * t[c])
            q = fma(t[c + 16], x[c + 16], d)
            lanes[j] = fma(q, s[g], lanes[j])
    return halving_tree(lanes)


def oracle_hb_products(experts, pairs, z):
    """run_hb_products in its order: exact fmas, bf16 activations, the down chain over active neurons."""
    width = experts[0][0].cols
    out, counts = [], []
    for e, token, weight in pairs:
        up, down = experts[e]
        x = np.asarray(z, dtype=F32)[token * width:(token + 1) * width]
        acc = [F32(0.0)] * width
        active = 0
        t, s = down.values(), down.group_scales()
        for n in range(up.rows):
            a = bf16_round(oracle_hb_row(up, n, x))[0]
            if not a > 0:
                continue
            h = bf16_round(F32(a * a))[0]
            if h == 0:
                continue
            active += 1
            for c in range(width):
                acc[c] = fma(F32(s[n, c // 32] * h), t[n, c], acc[c])
        out.append([F32(v * F32(weight)) for v in acc])
        counts.append(active)
    return np.array(out, dtype=F32), np.array(counts, dtype=np.uint32)


# ---- codebook products -----------------------------------------------------------------

class _ProbeRows(ctypes.Structure):
    _fields_ = [("codes", ctypes.c_void_p), ("ncodes", ctypes.c_uint64), ("book", ctypes.c_void_p),
                ("nbook", ctypes.c_uint64), ("rows", ctypes.c_uint64), ("cols", ctypes.c_uint64),
                ("type", ctypes.c_uint64)]


class _ProbeExpert(ctypes.Structure):
    _fields_ = [("gate_up", _ProbeRows), ("down", _ProbeRows), ("limit", ctypes.c_float)]


@dataclass
class CbExpert:
    gate_up: Rows  # 2N rows of W, gate rows first
    down: Rows  # N rows of W, neuron-major
    limit: float


def random_expert(rng, gate_type, down_type, neurons, width, limit=7.0):
    return CbExpert(random_rows(rng, gate_type, 2 * neurons, width, spread=2),
                    random_rows(rng, down_type, neurons, width, spread=2), limit)


def _rows(m):
    return _ProbeRows(m.codes.ctypes.data, m.codes.nbytes, m.book.ctypes.data, m.book.nbytes, m.rows, m.cols, m.type)


def cb_products(lib, level, experts, pairs, z, threads=1, prefill=False, out_len=None):
    """run_cb_products (z f32 or bf16 bit patterns) or run_cb_prefill_products (z bf16)."""
    u64, p = ctypes.c_uint64, ctypes.c_void_p
    lib.pelk_cb_products.argtypes = [ctypes.c_int, ctypes.c_int, u64, p, u64, p, p, p, p, u64, ctypes.c_int, p, u64,
                                     u64, ctypes.c_char_p, u64]
    table = (_ProbeExpert * len(experts))(*[_ProbeExpert(_rows(e.gate_up), _rows(e.down), e.limit) for e in experts])
    which = np.array([q[0] for q in pairs], dtype=np.uint64)
    tokens = np.array([q[1] for q in pairs], dtype=np.uint64)
    weights = np.array([q[2] for q in pairs], dtype=F32)
    z = np.ascontiguousarray(z)
    width = experts[0].down.cols
    out = np.full(len(pairs) * width if out_len is None else out_len, 9.0, dtype=F32)
    err = ctypes.create_string_buffer(512)
    rc = lib.pelk_cb_products(level, int(prefill), len(experts), table, len(pairs), ptr(which), ptr(tokens),
                              ptr(weights), ptr(z), z.size, int(z.dtype == np.uint16), ptr(out), out.size, threads,
                              err, 512)
    if rc:
        raise KernelError(err.value.decode())
    return out.reshape(len(pairs), width) if out_len is None else out


def cb_reference(experts, pairs, x_rows):
    """float64 products of the independently decoded weights, without the bf16 rounding of h, and
    a bound on the kernels' distance from them: the hidden value's bf16 rounding (2^-9 of |h|), the
    gate and up chains' roundings carried through silu and the clamp, and the down chain's."""
    u = 2.0 ** -24
    refs, bounds = [], []
    for e, token, weight in pairs:
        ex = experts[e]
        n = ex.down.rows
        x = x_rows[token].astype(np.float64)
        wg = ex.gate_up.weights().astype(np.float64)
        lanes = ex.gate_up.cols / 80 if ex.gate_up.type == 0 else ex.gate_up.cols / 32
        raw = wg @ x
        err_gu = (lanes + 6) * u * (np.abs(wg) @ np.abs(x)) * 1.01
        gate, up = raw[:n], raw[n:]
        eg, eu = err_gu[:n], err_gu[n:]
        lim = ex.limit
        gc = np.minimum(gate, lim)
        silu = gc / (1 + np.exp(-gc))
        uc = np.clip(up, -lim, lim)
        h = uc * silu
        dh = 2.0 ** -9 * np.abs(h) * 1.01 + 1.1 * np.abs(uc) * eg + np.abs(silu) * eu + 4 * u * np.abs(h)
        wd = ex.down.weights().astype(np.float64)
        ref = weight * (h @ wd)
        bound = abs(weight) * (np.abs(wd.T) @ dh + (n + 1) * u * (np.abs(h) @ np.abs(wd)) * 1.01) + u * np.abs(ref)
        refs.append(ref)
        bounds.append(bound)
    return np.array(refs), np.array(bounds)
