"""The GPU kernel library's expert products on the simulated device: the routing plan, and the
products of routed tokens with a packed stack of experts against numpy on the decoded weights."""
import ctypes

import numpy as np
import pytest

from test_gpulib_kv import bf16_bits, fnv1a
from test_gpulib_mma import Pack, as_f32, c_p, i64, reference_linear, weights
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


def moe(gpu, p, x, T, k, gather, plan, act, bias=None, w=None, ids=None):
    columns = O // 2 if act else O
    rows = T * k if w is None else T
    y = gpu.put(np.full(rows * columns, 0xAAAA, np.uint16))
    b = gpu.put(bias) if bias is not None else None
    wp = gpu.put(w) if w is not None else None
    ip = gpu.put(ids.astype(np.int64)) if ids is not None else None
    f32 = int(w is not None and w.dtype == np.float32)
    r = fn(gpu, p.name + "_moe", MOE)(*p.args(), E, O, K, gpu.put(x), T, k, int(gather), plan, act, b, wp, f32, ip, y,
                                      None, 0, None, gpu.stream)
    assert r == 0, gpu.error_string(r)
    return gpu.get(y, np.uint16, rows * columns).reshape(rows, columns)


@pytest.fixture(scope="module", params=["mma", "mma12"])
def stack(request, gpu, tmp_path_factory):  # noqa: F811
    rng = np.random.default_rng(7 if request.param == "mma" else 8)
    return Pack(gpu, tmp_path_factory.mktemp("moe"), request.param, weights(rng, E * O, K, "trained"))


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


def expert_rows(p, x_rows, experts, bias):
    """float32 sums of each row with its expert, in the order FORMATS.md gives (exact per row)."""
    out = []
    for xr, e in zip(x_rows, experts):
        w = p.decoded[e * O:(e + 1) * O]
        acc = np.zeros((1, O), np.float32)
        xf, wf = as_f32(xr[None, :]), as_f32(w)
        for kk in range(K):
            acc = acc + xf[:, kk:kk + 1] * wf[None, :, kk]
        if bias is not None:
            acc = acc + as_f32(bias[e * O:(e + 1) * O])[None, :]
        out.append(acc[0])
    return np.array(out, np.float32)


def test_pair_rows_are_the_experts_products(gpu, stack):  # noqa: F811
    rng = np.random.default_rng(3)
    x = bf16_bits(rng.standard_normal((T, K)).astype(np.float32))
    bias = bf16_bits(rng.standard_normal(E * O).astype(np.float32))
    plan, _ = plan_of(gpu, IDS.reshape(-1))
    got = moe(gpu, stack, x, T, k, True, plan, 0, bias=bias)
    flat = IDS.reshape(-1)
    for pair, e in enumerate(flat):
        if 0 <= e < E:
            want = reference_linear(x[pair // k][None, :], stack.decoded[e * O:(e + 1) * O], bias[e * O:(e + 1) * O])
            np.testing.assert_array_equal(got[pair], want[0], err_msg=f"pair {pair}")
        else:
            assert (got[pair] == 0).all(), "a pair of no expert gives a zero row"


@pytest.mark.parametrize("act", [1, 2])
def test_fused_activation_of_the_first_half_times_the_second(gpu, stack, act):  # noqa: F811
    rng = np.random.default_rng(4 + act)
    x = bf16_bits(rng.standard_normal((T, K)).astype(np.float32) * 4)
    plan, _ = plan_of(gpu, IDS.reshape(-1))
    got = as_f32(moe(gpu, stack, x, T, k, True, plan, act))
    flat = IDS.reshape(-1)
    valid = (flat >= 0) & (flat < E)
    s = expert_rows(stack, x[np.flatnonzero(valid) // k], flat[valid], None).astype(np.float64)
    g, u = s[:, :O // 2], s[:, O // 2:]
    with np.errstate(over="ignore"):  # the outliers of trained weights drive exp(-g) to infinity
        if act == 1:
            want = g / (1 + np.exp(-g)) * u
        else:
            want = 0.5 * g * (1 + np.tanh(0.7978845608 * (g + 0.044715 * g ** 3))) * u
    np.testing.assert_allclose(got[valid], want, rtol=1 / 128, atol=1e-6 * np.abs(want).max())
    assert (got[~valid] == 0).all()


@pytest.mark.parametrize("w_type", [np.float32, "bf16"])
def test_weighted_rows_sum_each_tokens_choices_in_order(gpu, stack, w_type):  # noqa: F811
    rng = np.random.default_rng(9)
    x = bf16_bits(rng.standard_normal((T * k, K)).astype(np.float32))  # a row per pair: gather off
    w32 = rng.random((T, k)).astype(np.float32)
    w = w32 if w_type == np.float32 else bf16_bits(w32)
    wf = w32 if w_type == np.float32 else as_f32(w)
    plan, _ = plan_of(gpu, IDS.reshape(-1))
    got = moe(gpu, stack, x, T, k, False, plan, 0, w=w.reshape(-1), ids=IDS.reshape(-1))
    for t in range(T):
        acc = np.zeros(O, np.float32)
        for c in range(k):
            e = IDS[t, c]
            if not 0 <= e < E:
                continue
            r = expert_rows(stack, x[t * k + c][None, :], [e], None)[0]
            # one fused multiply-add: the float32 product of two float32 values is exact in float64
            acc = (acc.astype(np.float64) + np.float64(wf[t, c]) * r.astype(np.float64)).astype(np.float32)
        np.testing.assert_array_equal(got[t], bf16_bits(acc), err_msg=f"token {t}")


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
