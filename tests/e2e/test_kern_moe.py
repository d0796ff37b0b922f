"""The experts layers' kernels on the simulated device, against numpy in the order of sums and
roundings each kernel states: the router product, the top-k choice, the four activations, the
combine with the shared expert, the row-layout pairs at 4, 5 and 6 bits and the partial-sums
reduce."""
import ctypes

import numpy as np
import pytest

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver
from tests.e2e.test_kern_gemm import from_bf16, to_bf16

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists(),
    reason="needs the simulated driver and the kernel image (a build with nvcc)")

F32 = np.float32


@pytest.fixture(scope="module")
def gpu():
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    return d


def cdiv(a, b):
    return -(-a // b)


def sequential_dot(a, w):
    """a [r, n] . w [e, n]^T, float32, n ascending, each product exact (bf16 values)."""
    acc = np.zeros((a.shape[0], w.shape[0]), F32)
    for i in range(a.shape[1]):
        acc += np.outer(a[:, i], w[:, i]).astype(F32)
    return acc


def test_router_product_sums_four_quarters(gpu):
    rng = np.random.default_rng(1)
    rows, experts, values, stride = 11, 13, 72, 80
    x = to_bf16(rng.normal(size=(rows, stride)))
    w = to_bf16(rng.normal(size=(experts, values)))
    dx, dw, dl = gpu.upload(x), gpu.upload(w), gpu.zeros((rows, experts), F32)
    gpu.launch(gpu.function(gpu.engine, "pk_115"), (cdiv(experts, 8), cdiv(rows, 8)), (256,),
               [dx, ctypes.c_int(stride), dw, dl, ctypes.c_uint(rows), ctypes.c_uint(experts), ctypes.c_uint(values)])
    xf, wf = from_bf16(x)[:, :values], from_bf16(w)
    q = [sequential_dot(xf[:, i * 18:(i + 1) * 18], wf[:, i * 18:(i + 1) * 18]) for i in range(4)]
    want = ((q[0] + q[1]) + q[2]) + q[3]
    np.testing.assert_array_equal(gpu.download(dl, (rows, experts), F32), want)


def topk_reference(logits, bias, scale, k, switches, routed):
    sigmoid, normalise, round_logits = switches & 1, switches & 2, switches & 4
    ids, weights = [], []
    for row in logits:
        l = from_bf16(to_bf16(row)) if round_logits else row
        l64 = l.astype(np.float64)
        if sigmoid:
            s = (1.0 / (1.0 + np.exp(-l64))).astype(F32)
        else:
            e = np.exp(l64 - np.float64(l.max()))
            s = (e / np.cumsum(e)[-1]).astype(F32)
        key = s + bias if bias is not None else s
        key = np.where(np.isnan(key), -np.inf, key)
        chosen = np.lexsort((np.arange(len(key)), -key.astype(np.float64)))[:k]
        w = s[chosen] if scale is None else s[chosen] * scale[chosen]
        if normalise:
            total = F32(0)
            for v in w:
                total = F32(total + v)
            w = (w / total).astype(F32)
        ids.append(chosen)
        weights.append((w * F32(routed)).astype(F32))
    return np.array(ids, np.int64), np.array(weights, F32)


TOPK_CASES = [  # experts, k, rows, switches, bias, scale, kernel
    (256, 1, 1, 1, True, False, "pk_119"),
    (256, 8, 4, 3, True, False, "pk_119"),
    (257, 8, 5, 2, False, True, "pk_117"),
    (257, 32, 4, 0, False, False, "pk_117"),
    (1024, 32, 5, 3, True, True, "pk_118"),
    (1024, 8, 1, 6, False, False, "pk_118"),
]


@pytest.mark.parametrize("experts,k,rows,switches,with_bias,with_scale,kernel", TOPK_CASES)
def test_topk_chooses_as_numpy(gpu, experts, k, rows, switches, with_bias, with_scale, kernel):
    rng = np.random.default_rng(experts + k + rows)
    logits = rng.normal(0, 2, (rows, experts)).astype(F32)
    logits[0, [3, 9]] = logits[0].max() + 1  # equal scores: the lower id first
    bias = rng.normal(0, 0.1, experts).astype(F32) if with_bias else None
    scale = rng.uniform(0.5, 2, experts).astype(F32) if with_scale else None
    routed = 2.5
    dl = gpu.upload(logits)
    db = gpu.upload(bias) if with_bias else ctypes.c_uint64(0)
    ds = gpu.upload(scale) if with_scale else ctypes.c_uint64(0)
    di, dw = gpu.zeros((rows, k), np.int64), gpu.zeros((rows, k), F32)
    gpu.launch(gpu.function(gpu.engine, kernel), (cdiv(rows, 4),), (128,),
               [dl, db, ds, di, dw, ctypes.c_uint(rows), ctypes.c_uint(experts), ctypes.c_uint(k),
                ctypes.c_uint(switches), ctypes.c_float(routed)])
    want_ids, want_weights = topk_reference(logits, bias, scale, k, switches, routed)
    np.testing.assert_array_equal(gpu.download(di, (rows, k), np.int64), want_ids)
    np.testing.assert_array_equal(gpu.download(dw, (rows, k), F32), want_weights)


def activation_reference(x, size, mode, limit):
    x = from_bf16(x)
    if mode == 2:
        r = np.maximum(x, F32(0))
        return to_bf16((r * r).astype(F32))
    g, u = x[:, :size].astype(np.float64), x[:, size:].astype(np.float64)
    if mode == 0:
        g = np.where(g > limit, np.float64(F32(limit)), g)
        u = np.clip(u, -np.float64(F32(limit)), np.float64(F32(limit)))
        a = g / (1.0 + np.exp(-g))
    else:
        cube = 0.044715 * g * g * g
        a = 0.5 * g * (1.0 + np.tanh(0.7978845608028654 * (g + cube)))
    return to_bf16((a * u).astype(F32))


@pytest.mark.parametrize("mode,limit", [(0, np.inf), (0, 0.75), (1, np.inf), (2, np.inf)],
                         ids=["swiglu", "swiglu-limit", "geglu", "relu2"])
def test_activations(gpu, mode, limit):
    rows, size = 3, 2056  # the second block of each row holds 8 values
    width = size if mode == 2 else 2 * size
    x = to_bf16(np.random.default_rng(mode).normal(0, 2, (rows, width)))
    dx, dy = gpu.upload(x), gpu.zeros((rows, size), np.uint16)
    gpu.launch(gpu.function(gpu.engine, "pk_110"), (rows, cdiv(size, 2048)), (256,),
               [dx, dy, ctypes.c_uint(size), ctypes.c_uint(mode), ctypes.c_float(limit)])
    np.testing.assert_array_equal(gpu.download(dy, (rows, size), np.uint16),
                                  activation_reference(x, size, mode, limit))
    if mode == 2:  # in place
        gpu.launch(gpu.function(gpu.engine, "pk_110"), (rows, cdiv(size, 2048)), (256,),
                   [dx, dx, ctypes.c_uint(size), ctypes.c_uint(mode), ctypes.c_float(limit)])
        np.testing.assert_array_equal(gpu.download(dx, (rows, size), np.uint16),
                                      activation_reference(x, size, mode, limit))


@pytest.mark.parametrize("with_gate", [False, True])
def test_combine(gpu, with_gate):
    rng = np.random.default_rng(7)
    rows, width = 4, 2064
    routed, shared = to_bf16(rng.normal(size=(rows, width))), to_bf16(rng.normal(size=(rows, width)))
    gate = rng.normal(0, 2, rows).astype(F32)
    dr, ds = gpu.upload(routed), gpu.upload(shared)
    dg = gpu.upload(gate) if with_gate else ctypes.c_uint64(0)
    gpu.launch(gpu.function(gpu.engine, "pk_111"), (rows, cdiv(width, 2048)), (256,), [dr, ds, dg, ctypes.c_uint(width)])
    r, s = from_bf16(routed), from_bf16(shared)
    if with_gate:
        g = (1.0 / (1.0 + np.exp(-gate.astype(np.float64)))).astype(F32)
        want = to_bf16(r + (s * g[:, None]).astype(F32))
    else:
        want = to_bf16(r + s)
    np.testing.assert_array_equal(gpu.download(dr, (rows, width), np.uint16), want)


NIBBLE = [16 * (i & 1) + 4 * ((i >> 1) & 3) for i in range(32)]
BIT = [16 * (i & 1) + (i >> 1) for i in range(32)]
PAIR = [((i & 15) & 14) + 16 * (i & 1) for i in range(32)]


def row_layout(codes, scales, bits):
    """The packer's row layout of one expert: codes [n, m] (offset), scales [n, m / 32] bf16 bits."""
    n, m = codes.shape
    groups = m // 32
    stride = (4 * bits * groups + 15) // 16 * 16
    data = np.zeros((n, stride), np.uint8)
    for r in range(n):
        for j in range(groups):
            nib, hi, v = [0] * 4, [0] * 2, 0
            for i in range(32):
                c = int(codes[r, 32 * j + i])
                nib[i >> 3] |= (c & 15) << NIBBLE[i]
                v |= ((c >> 4) & 1) << BIT[i]
                hi[i >> 4] |= ((c >> 4) & 3) << PAIR[i]
            words = [(16 * j + 4 * q, nib[q]) for q in range(4)]
            if bits == 5:
                words.append((16 * groups + 4 * j, v))
            if bits == 6:
                words += [(16 * groups + 8 * j, hi[0]), (16 * groups + 8 * j + 4, hi[1])]
            for at, word in words:
                data[r, at:at + 4] = np.frombuffer(np.uint32(word).tobytes(), np.uint8)
    return data.reshape(-1), scales.astype(np.uint16).reshape(-1).view(np.uint8)


def row_weights(codes, scales, bits):
    s = from_bf16(scales).repeat(32, axis=1)
    return from_bf16(to_bf16((s * (codes.astype(F32) - F32(1 << (bits - 1)))).astype(F32)))


@pytest.mark.parametrize("bits,splits,H", [(4, 1, 64), (5, 3, 1056), (6, 8, 96)])
def test_row_pairs(gpu, bits, splits, H):
    rng = np.random.default_rng(bits)
    experts, N, pairs = 3, 40, 5
    codes = rng.integers(0, 1 << bits, (experts, N, H)).astype(np.uint8)
    scales = to_bf16(rng.uniform(0.01, 0.1, (experts, N, H // 32)))
    blobs = [row_layout(codes[e], scales[e], bits) for e in range(experts)]
    data, scale_bytes = np.concatenate([b[0] for b in blobs]), np.concatenate([b[1] for b in blobs])
    act = to_bf16(np.maximum(rng.normal(size=(pairs, N)), 0))  # relu squared: mostly zero
    ids = np.array([2, -1, 0, 1, 2], np.int64)
    sentinel = np.full((splits, pairs, H), 1234.5, F32)
    da, di, dd, dsc = gpu.upload(act), gpu.upload(ids), gpu.upload(data), gpu.upload(scale_bytes)
    dp = gpu.upload(sentinel)
    gpu.launch(gpu.function(gpu.engine, {4: "pk_112", 5: "pk_113", 6: "pk_114"}[bits]),
               (pairs, splits, cdiv(H, 1024)), (256,),
               [da, ctypes.c_uint64(0), di, dd, dsc, ctypes.c_uint64(len(blobs[0][0])),
                ctypes.c_uint64(len(blobs[0][1])), dp, ctypes.c_uint(experts), ctypes.c_uint(N), ctypes.c_uint(H),
                ctypes.c_uint(splits)])
    got = gpu.download(dp, (splits, pairs, H), F32)
    a = from_bf16(act)
    for p, e in enumerate(ids):
        if e < 0:
            np.testing.assert_array_equal(got[:, p], sentinel[:, p])
            continue
        w = row_weights(codes[e], scales[e], bits)
        for s in range(splits):
            acc = np.zeros(H, F32)
            for n in range(N * s // splits, N * (s + 1) // splits):
                if a[p, n] != 0:
                    acc = (acc + (a[p, n] * w[n]).astype(F32)).astype(F32)
            np.testing.assert_array_equal(got[s, p], acc, err_msg=f"pair {p} split {s}")


def fma32(a, b, c):
    """float32 fused multiply-add: the product is exact in long double, one rounding after it."""
    return (np.longdouble(a) * np.longdouble(b) + np.longdouble(c)).astype(F32)


@pytest.mark.parametrize("with_host", [False, True])
def test_row_sums(gpu, with_host):
    rng = np.random.default_rng(11)
    rows, k, H, splits, experts = 3, 4, 96, 3, 6
    P = rows * k
    partial = rng.normal(size=(splits, P, H)).astype(F32)
    weights = rng.uniform(0, 1, P).astype(F32)
    ids = rng.integers(0, experts, P).astype(np.int64)
    ids[[1, 6]] = -1  # pairs of another group add nothing
    host = rng.normal(size=(rows, H)).astype(F32)
    dp, dw, di, do = gpu.upload(partial), gpu.upload(weights), gpu.upload(ids), gpu.zeros((rows, H), np.uint16)
    dh = gpu.upload(host) if with_host else ctypes.c_uint64(0)
    gpu.launch(gpu.function(gpu.engine, "pk_116"), (rows, cdiv(H, 64)), (256,),
               [dp, dw, di, do, ctypes.c_uint(experts), ctypes.c_uint(k), ctypes.c_uint(H), ctypes.c_uint(splits), dh])
    want = np.zeros((rows, H), F32)
    for t in range(rows):
        acc = np.zeros(H, F32)
        for c in range(k):
            p = t * k + c
            if ids[p] < 0:
                continue
            s = partial[0, p].copy()
            for q in range(1, splits):
                s = (s + partial[q, p]).astype(F32)
            acc = fma32(weights[p], s, acc)
        want[t] = (acc + host[t]).astype(F32) if with_host else acc
    np.testing.assert_array_equal(gpu.download(do, (rows, H), np.uint16), to_bf16(want))
