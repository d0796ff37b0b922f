"""The GPU kernel library's expert products on the simulated device: the routing plan, and the
products of routed tokens with a packed stack of experts (mma, mma12 and the block layouts) against
numpy on the decoded weights, bit for bit, and the running sums of a step split over calls."""
import ctypes
import ctypes.util

import numpy as np
import pytest

from test_gpulib_kv import bf16_bits, fnv1a
from test_gpulib_mma import BLOCKS, Pack, as_f32, block_weights, c_p, i64, reference_sums, weights
from test_gpulib_mma import gpu  # noqa: F401  (the module's device fixture)
from test_gpulib_mma import pytestmark  # noqa: F401

MOE = [c_p, c_p, c_p, c_p, i64, i64, i64, c_p, i64, i64, i64, c_p, i64, c_p, c_p, i64, c_p, c_p, c_p,
       ctypes.c_size_t, c_p, c_p]
E, O, K = 3, 128, 32


def fn(gpu, name, sig):
    return ctypes.CFUNCTYPE(ctypes.c_int32, *sig)(gpu.fns[fnv1a(name)])


def plan_of(gpu, ids):
    plan = gpu.alloc(4 * (2 + 2 * E + ids.size))
    r = fn(gpu, "moe_way", [c_p, i64, i64, c_p, c_p])(gpu.put(ids.astype(np.int64)), ids.size, E, plan, gpu.stream)
    assert r == 0, gpu.error_string(r)
    return plan, gpu.get(plan, np.int32, 2 + 2 * E + ids.size)


def moe(gpu, p, x, T, k, gather, plan, act, bias=None, w=None, ids=None, workspace=None, workspace_bytes=0):
    columns = O // 2 if act else O
    rows = T * k if w is None else T
    y = gpu.put(np.full(rows * columns, 0xAAAA, np.uint16))
    b = gpu.put(bias) if bias is not None else None
    wp = gpu.put(w) if w is not None else None
    ip = gpu.put(ids.astype(np.int64)) if ids is not None else None
    f32 = int(w is not None and w.dtype == np.float32)
    r = fn(gpu, p.name + "_moe", MOE)(*p.args(), E, O, K, gpu.put(x), T, k, int(gather), plan, act, b, wp, f32, ip, y,
                                      workspace, workspace_bytes, None, gpu.stream)
    assert r == 0, gpu.error_string(r)
    return gpu.get(y, np.uint16, rows * columns).reshape(rows, columns)


@pytest.fixture(scope="module", params=["mma", "mma12", *BLOCKS])
def stack(request, gpu, tmp_path_factory):  # noqa: F811
    form = request.param
    rng = np.random.default_rng(7 + len(form))
    bits = weights(rng, E * O, K, "trained") if form.startswith("mma") else block_weights(rng, E * O, K, form)
    return Pack(gpu, tmp_path_factory.mktemp("moe"), form, bits)


IDS = np.array([[2, 0], [0, 2], [-1, 2], [0, 0], [2, 5]])  # expert 1 unused; -1 and 5 are no expert
T, k = IDS.shape


def test_plan_groups_the_pairs_by_expert(gpu):  # noqa: F811
    _, plan = plan_of(gpu, IDS.reshape(-1))
    flat = IDS.reshape(-1)
    valid = (flat >= 0) & (flat < E)
    counts = np.bincount(flat[valid], minlength=E)
    order = [i for e in range(E) for i in np.flatnonzero(flat == e)] + list(np.flatnonzero(~valid))
    assert plan[0] == flat.size and plan[1] == valid.sum()
    np.testing.assert_array_equal(plan[2:2 + E], counts)
    np.testing.assert_array_equal(plan[2 + E:2 + 2 * E], np.concatenate([[0], np.cumsum(counts)[:-1]]))
    np.testing.assert_array_equal(plan[2 + 2 * E:], order)


def fma32(a, b, c):
    """float32 a x b + c rounded once: the product is exact in float64, and the float64 sum is
    corrected where it sits on a float32 midpoint with a remainder left over."""
    a, b, c = (np.asarray(v, np.float32).astype(np.float64) for v in (a, b, c))
    p = a * b
    s = p + c
    t = s - p
    err = (p - (s - t)) + (c - t)  # s + err == p + c exactly
    r = s.astype(np.float32)
    back = r.astype(np.float64)
    other = np.nextafter(r, np.where(s > back, np.inf, -np.inf).astype(np.float32)).astype(np.float64)
    tie = (back != s) & (np.abs(other - s) == np.abs(back - s))
    toward_other = np.sign(err) == np.sign(other - s)
    return np.where(tie & (err != 0) & toward_other, other.astype(np.float32), r)


# exp and tanh in float32 are not correctly rounded anywhere; the simulated device's CPU build of
# the kernels takes the C library's, so the oracle does too.
LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
for _name in ("expf", "tanhf"):
    getattr(LIBM, _name).restype = ctypes.c_float
    getattr(LIBM, _name).argtypes = [ctypes.c_float]
expf = np.vectorize(lambda v: LIBM.expf(v), otypes=[np.float32])
tanhf = np.vectorize(lambda v: LIBM.tanhf(v), otypes=[np.float32])


def activate(act, s):
    """The library's activations in float32 operations, in the kernel's order."""
    if not act:
        return s
    g, u = s[:, :O // 2], s[:, O // 2:]
    one, f = np.float32(1), np.float32
    with np.errstate(over="ignore"):  # the outliers of trained weights drive exp(-g) to infinity
        if act == 1:
            return g / (one + expf(-g)) * u
        return f(0.5) * g * (one + tanhf(f(0.7978845608) * (g + f(0.044715) * g * g * g))) * u


def pair_values(p, x, gather, act, bias, ids):
    """float32 [T k, columns]: each pair's row (sums, bias, activation); zeros for no expert."""
    out = np.zeros((T * k, O // 2 if act else O), np.float32)
    for pair, e in enumerate(ids):
        if 0 <= e < E:
            s = reference_sums(x[pair // k if gather else pair][None, :], p.decoded[e * O:(e + 1) * O])
            if bias is not None:
                s = s + as_f32(bias[e * O:(e + 1) * O])[None, :]
            out[pair] = activate(act, s)[0]
    return out


def weighted(values, ids, w, start=None):
    """Per token the running sum over its choices in order, one fused multiply-add each."""
    acc = np.zeros((T, values.shape[1]), np.float32) if start is None else start.copy()
    for t in range(T):
        for c in range(k):
            if 0 <= ids[t * k + c] < E:
                acc[t] = fma32(w[t * k + c], values[t * k + c], acc[t])
    return acc


def test_every_mode_is_the_documented_sum_bit_for_bit(gpu, stack):  # noqa: F811
    rng = np.random.default_rng(3)
    ids = IDS.reshape(-1)
    plan, _ = plan_of(gpu, ids)
    rows = {1: bf16_bits(rng.standard_normal((T, K)).astype(np.float32) * 4),
            0: bf16_bits(rng.standard_normal((T * k, K)).astype(np.float32) * 4)}
    bias = bf16_bits(rng.standard_normal(E * O).astype(np.float32))
    w32 = rng.random(T * k).astype(np.float32)
    w16 = bf16_bits(w32)
    for gather, x in rows.items():
        for act in (0, 1, 2):
            for b in (None, bias):
                what = f"gather {gather} act {act} bias {b is not None}"
                values = pair_values(stack, x, gather, act, b, ids)
                got = moe(gpu, stack, x, T, k, gather, plan, act, bias=b)
                np.testing.assert_array_equal(got, bf16_bits(values), err_msg=what)
                for w, wf in ((w32, w32), (w16, as_f32(w16))):
                    got = moe(gpu, stack, x, T, k, gather, plan, act, bias=b, w=w, ids=ids)
                    np.testing.assert_array_equal(got, bf16_bits(weighted(values, ids, wf)),
                                                  err_msg=f"{what}, weights {w.dtype}")


def test_running_sums_carry_a_step_split_over_calls(gpu, stack):  # noqa: F811
    rng = np.random.default_rng(5)
    ids = IDS.reshape(-1)
    x = bf16_bits(rng.standard_normal((T, K)).astype(np.float32))
    w = rng.random(T * k).astype(np.float32)
    values = pair_values(stack, x, 1, 1, None, ids)
    cols, room = O // 2, T * (O // 2) * 4

    def call(routes, workspace=None, size=room):
        plan, _ = plan_of(gpu, routes)
        return moe(gpu, stack, x, T, k, 1, plan, 1, w=w, ids=routes, workspace=workspace,
                   workspace_bytes=size if workspace else 0)

    for groups in ([[0, 1], [2]], [[2], [0], [1]]):
        sums = gpu.alloc(room)  # zero-filled by its owner before the step's first call
        acc = None
        for group in groups:
            part = np.where(np.isin(ids, group), ids, -1)  # the other pairs name no expert
            acc = weighted(values, part, w, start=acc)  # in (call, choice) order
            np.testing.assert_array_equal(call(part, sums), bf16_bits(acc), err_msg=f"groups {groups}")
        np.testing.assert_array_equal(gpu.get(sums, np.float32, T * cols).reshape(T, cols), acc)
        # A null or too small workspace gives each call's own sum from zero.
        alone = bf16_bits(weighted(values, part, w))
        np.testing.assert_array_equal(call(part), alone)
        np.testing.assert_array_equal(call(part, sums, room - 4), alone)
    # Sums nobody zero-fills between steps add across them.
    sums = gpu.alloc(room)
    step = weighted(values, ids, w)
    np.testing.assert_array_equal(call(ids, sums), bf16_bits(step))
    np.testing.assert_array_equal(call(ids, sums), bf16_bits(weighted(values, ids, w, start=step)))

def test_refusals_and_empty_calls(gpu, stack):  # noqa: F811
    plan, _ = plan_of(gpu, IDS.reshape(-1))
    x = gpu.alloc(T * K * 2)
    f = fn(gpu, stack.name + "_moe", MOE)
    common = [None, 0, None, gpu.stream]
    for what, E_, O_, K_, act in [("no experts", 0, O, K, 0), ("an activation over 64 rows", E, 64, K, 1),
                                  ("K not of 16", E, O, 24, 0), ("act 3", E, O, K, 3)]:
        r = f(*stack.args(), E_, O_, K_, x, T, k, 1, plan, act, None, None, 0, None, x, *common)
        assert gpu.error_string(r) == b"an argument is out of range", what
    assert f(*stack.args(), E, O, K, None, 0, k, 1, None, 0, None, None, 0, None, None, *common) == 0
    size = ctypes.c_uint64(7)
    ws = fn(gpu, stack.name + "_moe_workspace", [i64] * 7 + [c_p])
    assert ws(E, O, K, 64, 8, 1, 0, ctypes.byref(size)) == 0 and size.value == 0


def test_decode_of_the_experts_a_plan_uses(gpu, stack):  # noqa: F811
    plan, _ = plan_of(gpu, IDS.reshape(-1))  # expert 1 is not used
    out = gpu.put(np.full(E * O * K, 0xAAAA, np.uint16))
    f = fn(gpu, stack.name + "_moe_unpack", [c_p] * 4 + [i64] * 4 + [c_p, c_p, c_p])
    assert f(*stack.args(), E, O, K, IDS.size, plan, out, gpu.stream) == 0
    got = gpu.get(out, np.uint16, E * O * K).reshape(E, O, K)
    want = stack.decoded.reshape(E, O, K)
    np.testing.assert_array_equal(got[[0, 2]], want[[0, 2]])
    assert (got[1] == 0xAAAA).all()
