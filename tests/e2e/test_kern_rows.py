"""The engine's shared row and logit kernels on the simulated device, against numpy: row copies of
the embedding gather, SiLU(gate) x up, the per-row argmax, the 64 best candidates and the sum of
exponentials of the GPU sampler."""
import ctypes

import numpy as np
import pytest

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver
from tests.e2e.test_kern_gemm import from_bf16, to_bf16

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists(),
    reason="needs the simulated driver and the kernel image (a build with nvcc)")


@pytest.fixture(scope="module")
def gpu():
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    return d


def test_row_copy_and_placement(gpu):
    rng = np.random.default_rng(1)
    width = 300
    source = to_bf16(rng.normal(size=(5, width)))
    ds, dd = gpu.upload(source), gpu.zeros(width, np.uint16)
    gpu.launch(gpu.function(gpu.engine, "pk_38"), (-(-width // 256),), (256,),
               [ds, ctypes.c_int(3), ctypes.c_uint(width), dd])
    np.testing.assert_array_equal(gpu.download(dd, width, np.uint16), source[3])

    width = 64
    source = to_bf16(rng.normal(size=(8, width)))
    pairs = np.array([[4, 7], [0, 2], [5, 2]], np.uint32)  # (destination row, source row)
    ds, dp, dd = gpu.upload(source), gpu.upload(pairs), gpu.zeros((6, width), np.uint16)
    gpu.launch(gpu.function(gpu.engine, "pk_39"), (len(pairs),), (256,), [ds, dp, ctypes.c_int(width), dd])
    want = np.zeros((6, width), np.uint16)
    want[pairs[:, 0]] = source[pairs[:, 1]]
    np.testing.assert_array_equal(gpu.download(dd, (6, width), np.uint16), want)


def test_silu_gate_times_up(gpu):
    rows, size = 3, 2056  # the second block of each row holds 8 values
    gate_up = to_bf16(np.random.default_rng(2).normal(0, 3, (rows, 2 * size)))
    dg, do = gpu.upload(gate_up), gpu.zeros((rows, size), np.uint16)
    gpu.launch(gpu.function(gpu.engine, "pk_192"), (rows, -(-size // 2048)), (256,), [dg, do, ctypes.c_uint(size)])
    got = from_bf16(gpu.download(do, (rows, size), np.uint16)).astype(np.float64)
    g, u = from_bf16(gate_up[:, :size]).astype(np.float64), from_bf16(gate_up[:, size:]).astype(np.float64)
    want = g / (1 + np.exp(-g)) * u
    step = 2.0 ** (np.floor(np.log2(np.maximum(np.abs(want), 1e-30))) - 7)
    assert np.all(np.abs(got - want) <= step)


def logit_rows():
    rng = np.random.default_rng(3)
    rows = to_bf16(rng.normal(0, 4, (3, 1000)))
    rows[0, [17, 900]] = to_bf16(np.array([40.0, 40.0]))  # equal largest: the lower id wins
    rows[1, 5] = 0x7FC0  # NaN is never chosen
    rows[1, 6] = 0xFF80  # -inf
    rows[2, 10:200] = rows[2, 9]  # a long run of equal values across the candidates
    rows[2, 9] = to_bf16(np.array([30.0]))[0]
    return rows


def ranked(row_bits):
    """Ids by value, largest first, lower id first among equals; NaN last."""
    v = from_bf16(row_bits).astype(np.float64)
    v = np.where(np.isnan(v), -np.inf, v)
    return np.lexsort((np.arange(len(v)), -v))


def test_argmax_and_best_candidates(gpu):
    logits = logit_rows()
    rows, width = logits.shape
    dl = gpu.upload(logits)
    ids, values = gpu.zeros(rows, np.uint32), gpu.zeros(rows, np.float32)
    gpu.launch(gpu.function(gpu.engine, "pk_0"), (rows,), (1024,), [dl, ctypes.c_int(width), ids, values])
    want = np.array([ranked(r)[0] for r in logits])
    np.testing.assert_array_equal(gpu.download(ids, rows, np.uint32), want)
    np.testing.assert_array_equal(gpu.download(values, rows, np.float32), from_bf16(logits[np.arange(rows), want]))

    cids, cvalues = gpu.zeros((rows, 64), np.uint32), gpu.zeros((rows, 64), np.float32)
    gpu.launch(gpu.function(gpu.engine, "pk_197"), (rows,), (1024,), [dl, ctypes.c_int(width), cids, cvalues])
    want = np.array([ranked(r)[:64] for r in logits])
    np.testing.assert_array_equal(gpu.download(cids, (rows, 64), np.uint32), want)
    np.testing.assert_array_equal(gpu.download(cvalues, (rows, 64), np.float32),
                                  from_bf16(np.take_along_axis(logits, want.astype(np.int64), 1)))


def best_candidates(gpu, logits):
    rows, width = logits.shape
    ids, values = gpu.zeros((rows, 64), np.uint32), gpu.zeros((rows, 64), np.float32)
    gpu.launch(gpu.function(gpu.engine, "pk_197"), (rows,), (1024,),
               [gpu.upload(logits), ctypes.c_int(width), ids, values])
    return gpu.download(ids, (rows, 64), np.uint32), gpu.download(values, (rows, 64), np.float32)


def candidates_wanted(row_bits):
    """The 64 best non-NaN entries in order, then no id (0xFFFFFFFF) and -inf for the places left."""
    with np.errstate(invalid="ignore"):
        v = from_bf16(row_bits).astype(np.float64)
    order = [i for i in np.lexsort((np.arange(len(v)), -v)) if not np.isnan(v[i])][:64]
    ids = np.full(64, 0xFFFFFFFF, np.uint32)
    values = np.full(64, -np.inf, np.float32)
    ids[:len(order)] = order
    values[:len(order)] = v[order]
    return ids, values


def test_best_candidates_of_short_rows_ties_and_signed_zeros(gpu):
    rng = np.random.default_rng(6)
    rows = to_bf16(rng.normal(0, 2, (5, 64)))
    rows[0, [3, 20, 41, 63]] = [0x7FC0, 0xFFC1, 0x7F81, 0x7FFF]  # NaNs of both signs: 60 candidates
    rows[1, :] = 0x7FC0  # nothing but NaN: no candidate at all
    rows[2, :] = to_bf16(np.array([1.5]))[0]  # all equal: the ids in order
    rows[3, ::2], rows[3, 1::2] = 0x8000, 0x0000  # -0 and +0 are one value: the ids in order
    rows[3, 10] = to_bf16(np.array([-1.0]))[0]
    rows[4, :] = 0xFF80  # -inf is a value like any other
    rows[4, 7] = to_bf16(np.array([-3e38]))[0]
    got_ids, got_values = best_candidates(gpu, rows)
    best_ids, best_values = gpu.zeros(len(rows), np.uint32), gpu.zeros(len(rows), np.float32)
    gpu.launch(gpu.function(gpu.engine, "pk_0"), (len(rows),), (1024,),
               [gpu.upload(rows), ctypes.c_int(64), best_ids, best_values])
    best_ids, best_values = gpu.download(best_ids, len(rows), np.uint32), gpu.download(best_values, len(rows), np.float32)
    for r in range(len(rows)):
        want_ids, want_values = candidates_wanted(rows[r])
        np.testing.assert_array_equal(got_ids[r], want_ids, err_msg=f"row {r}")
        np.testing.assert_array_equal(got_values[r], want_values, err_msg=f"row {r}")
        assert (best_ids[r], best_values[r]) == (want_ids[0], want_values[0]), f"the argmax of row {r}"


def test_best_candidates_of_a_wide_row_with_ties_at_the_last_place(gpu):
    rng = np.random.default_rng(7)
    row = to_bf16(rng.normal(0, 3, (1, 151936)))
    top = np.sort(from_bf16(row[0]).astype(np.float64))[::-1]
    row[0, rng.choice(151936, 40, replace=False)] = to_bf16(np.array([top[50]]))[0]  # ties across the 64th
    got_ids, got_values = best_candidates(gpu, row)
    want_ids, want_values = candidates_wanted(row[0])
    np.testing.assert_array_equal(got_ids[0], want_ids)
    np.testing.assert_array_equal(got_values[0], want_values)


@pytest.mark.parametrize("temperature", [1.0, 0.3])
def test_sum_of_exponentials(gpu, temperature):
    logits = to_bf16(np.random.default_rng(4).normal(0, 3, (2, 5000)))
    values = from_bf16(logits).astype(np.float64)
    largest = values.max(1).astype(np.float32)
    dl, dm, ds = gpu.upload(logits), gpu.upload(largest), gpu.zeros(2, np.float64)
    gpu.launch(gpu.function(gpu.engine, "pk_41"), (2,), (1024,),
               [dl, ctypes.c_int(5000), dm, ctypes.c_float(temperature), ds])
    want = np.exp((values - largest[:, None]) / temperature).sum(1)
    np.testing.assert_allclose(gpu.download(ds, 2, np.float64), want, rtol=1e-5)


@pytest.mark.parametrize("heads,kv_heads", [(8, 2), (4, 4)])
def test_attention_of_a_lone_token_is_its_values(gpu, heads, kv_heads):
    rows, stride = 3, (heads + 2 * kv_heads) * 128
    qkv = to_bf16(np.random.default_rng(heads).normal(size=(rows, stride)))
    values = qkv[:, (heads + kv_heads) * 128:]
    dq, do = gpu.upload(qkv), gpu.zeros((rows, heads * 128), np.uint16)
    value_rows = ctypes.c_uint64(dq.value + (heads + kv_heads) * 128 * 2)
    gpu.launch(gpu.function(gpu.engine, "pk_4"), (rows, heads), (128,),
               [value_rows, ctypes.c_int(stride), do, ctypes.c_int(heads * 128), ctypes.c_int(heads),
                ctypes.c_int(kv_heads)])
    want = np.repeat(values.reshape(rows, kv_heads, 128), heads // kv_heads, axis=1).reshape(rows, heads * 128)
    np.testing.assert_array_equal(gpu.download(do, (rows, heads * 128), np.uint16), want)
