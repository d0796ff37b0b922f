"""The qwen4x experts step's kernels on the simulated device against float64 numpy references of
the model's sparse MoE block: routed experts from codebook-row places of the expert cache, pair by
pair (pk_146, pk_143), their combine with the host's sums (pk_145) and with the shared expert's
rows (pk_137), the step's front (pk_144, pk_75), and the int8 shared expert, fused for 1 to 8 rows
(pk_175 to pk_182) and in pieces for more (pk_167, pk_184, pk_149).

Tolerances (the kernels' heads state their orders of sums). An f32 sum of K products differs from
the float64 one by at most K x 2^-24 of the sum of the products' sizes. Where an activated value h
is rounded to bf16 before a second product, an f32 rounding of its inputs can move h by one bf16
step (2^-7 of |h|), so the second product is bounded by 2^-7 x sum |h w| on top. A bf16 output adds
its own rounding, 2^-8 of its size.
"""
import ctypes

import numpy as np
import pytest

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists(),
    reason="needs the simulated driver and the kernel image (a build with nvcc)")

W, N = 2560, 640
FLT_MAX = float(np.finfo(np.float32).max)


@pytest.fixture(scope="module")
def gpu():
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    d.kernel = lambda name: d.function(d.engine, name)
    return d


def u32(v):
    return ctypes.c_uint(v)


def i32(v):
    return ctypes.c_int(v)


def null():
    return ctypes.c_uint64(0)


def bf16_bits(a):
    u = np.ascontiguousarray(a, np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def widen(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32).astype(np.float64)


def round_bf16(a):
    return widen(bf16_bits(np.asarray(a, np.float32)))


def silu(v):
    return v / (1.0 + np.exp(-v))


def sigmoid(v):
    return 1.0 / (1.0 + np.exp(-v))


def within(got, want, bound, what):
    excess = np.abs(got - want) - bound
    assert excess.max() <= 0, f"{what}: {excess.max()} beyond the bound"


# ---- codebook-row places ----------------------------------------------------------------------

def pack_codes(codes, width):
    """Rows of 2560 codes of `width` bits, little-endian along the row."""
    bits = ((codes[:, :, None] >> np.arange(width)) & 1).astype(np.uint8).reshape(codes.shape[0], -1)
    return np.packbits(bits, axis=1, bitorder="little")


class Places:
    """Experts in the places of a layer's cache as codebook rows, with their decoded matrices."""

    def __init__(self, gpu, rng, widths, ids, scale=0.03):
        self.ids = ids  # place i holds expert ids[i], of (gate-and-up, down) bits widths[i]
        self.codes_bytes = max(N * W * wd // 8 + 2 * N * W * wu // 8 for wu, wd in widths)
        self.book_bytes = max((N << wd) * 2 + (2 * N << wu) * 2 for wu, wd in widths)
        codes = np.zeros((len(widths), self.codes_bytes), np.uint8)
        books = np.zeros((len(widths), self.book_bytes), np.uint8)
        self.gate_up, self.down = [], []
        for e, (wu, wd) in enumerate(widths):
            parts = []
            for rows, w in ((N, wd), (2 * N, wu)):
                c = rng.integers(0, 1 << w, size=(rows, W))
                book = bf16_bits(rng.standard_normal((rows, 1 << w)).astype(np.float32) * scale)
                parts.append((pack_codes(c, w), book, np.take_along_axis(widen(book), c, axis=1)))
            (dc, db, dm), (gc, gb, gm) = parts
            blob = np.concatenate([dc.ravel(), gc.ravel()])
            codes[e, :blob.size] = blob
            bb = np.concatenate([db.ravel(), gb.ravel()]).view(np.uint8)
            books[e, :bb.size] = bb
            self.down.append(dm)      # [640 neurons x 2560 columns]
            self.gate_up.append(gm)   # [1280 x 2560]
        self.codes, self.books = gpu.upload(codes), gpu.upload(books)
        head = np.array([self.codes.value, self.books.value, self.codes_bytes, self.book_bytes], np.uint64)
        words = np.zeros(max(ids) + 1, np.uint32)
        for (wu, wd), e in zip(widths, ids):
            words[e] = wu | wd << 8
        self.table = gpu.upload(np.concatenate([head.view(np.uint8), words.view(np.uint8)]))


@pytest.fixture(scope="module")
def places(gpu):
    return Places(gpu, np.random.default_rng(5), [(2, 4), (3, 2), (4, 3)], ids=[5, 0, 9])


def routed_reference(places, x, place_of, weights, host, k, clamp=FLT_MAX):
    """Per token: the sum over its choices with a place of weight x expert(x), plus the host's sum;
    and the bound of the f32 / bf16-h differences."""
    T = x.shape[0]
    out, bound = host.astype(np.float64).copy(), np.zeros((T, W))
    for p in range(T * k):
        if place_of[p] < 0:
            continue
        t, e = p // k, place_of[p]
        gu = places.gate_up[e] @ x[t]
        g, u = np.minimum(gu[:N], clamp), np.clip(gu[N:], -clamp, clamp)
        h = round_bf16(silu(g) * u)
        y = h @ places.down[e]
        mag = np.abs(h) @ np.abs(places.down[e])
        out[t] += weights[p] * y
        bound[t] += abs(weights[p]) * (mag * 2.0**-7 + mag * N * 2.0**-24)
    return out, bound + np.abs(out) * 2.0**-20


def run_pairs(gpu, places, x, pair_experts, place_of, k, gather=1, zero_absent=1):
    """pk_146 then pk_143 for each expert's item of pairs; the partial rows [pairs x v x W]."""
    P = len(pair_experts)
    v = 16 if P <= 32 else 8 if P <= 64 else 4 if P <= 128 else 2 if P <= 256 else 1
    xs = gpu.upload(bf16_bits(x))
    places_d = gpu.upload(np.array(place_of, np.int64))
    experts_d = gpu.upload(np.array(pair_experts, np.int64))
    partial = gpu.upload(np.full((P, v, W), np.nan, np.float32))
    gate_up_rows = {}
    for e in sorted(set(pair_experts)):
        item = np.array([p for p in range(P) if pair_experts[p] == e], np.int32)
        pairs_d, gate_up = gpu.upload(item), gpu.zeros((len(item), 2 * N), np.float32)
        gpu.launch(gpu.kernel("pk_146"), (40, len(item)), (256,),
                   [xs, pairs_d, places_d, experts_d, places.table, gate_up, null(), i32(k), i32(gather)])
        gpu.launch(gpu.kernel("pk_143"), (v, len(item)), (256,),
                   [gate_up, pairs_d, places_d, experts_d, places.table, partial, null(), i32(v),
                    ctypes.c_float(FLT_MAX), i32(zero_absent)])
        gate_up_rows[e] = (item, gpu.download(gate_up, (len(item), 2 * N), np.float32))
    return partial, v, places_d, gate_up_rows


def test_routed_pairs_and_their_combine_are_the_moe_blocks_experts(gpu, places):
    rng = np.random.default_rng(1)
    T, k = 3, 2
    x = round_bf16(rng.standard_normal((T, W)))
    # Token 1's second choice (expert 9) is served by the host: no place.
    place_of = [0, 2, 1, -1, 2, 0]
    pair_experts = [5, 9, 0, 9, 9, 5]
    weights = rng.random(T * k).astype(np.float32)
    host = (rng.standard_normal((T, W)) * 0.01).astype(np.float32)
    partial, v, places_d, gate_up_rows = run_pairs(gpu, places, x, pair_experts, place_of, k)

    for item, got in gate_up_rows.values():  # the gate and up sums, f32 against float64
        for i, p in enumerate(item):
            if place_of[p] < 0:
                continue
            m = places.gate_up[place_of[p]]
            want = m @ x[p // k]
            within(got[i], want, (np.abs(m) @ np.abs(x[p // k])) * W * 2.0**-24 + 1e-30,
                   f"gate and up of pair {p}")
    assert (gpu.download(partial, (T * k, v, W), np.float32)[3] == 0).all()  # zero rows for the host's pair

    out = gpu.zeros((T, W), np.float32)
    gpu.launch(gpu.kernel("pk_145"), (T, 5), (512,),
               [partial, gpu.upload(weights), places_d, null(), gpu.upload(host), out, i32(k), i32(v)])
    sums = gpu.download(out, (T, W), np.float32)
    want, bound = routed_reference(places, x, place_of, weights.astype(np.float64), host, k)
    within(sums.astype(np.float64), want, bound, "routed sums")

    # pk_137: the shared expert's bf16 rows plus the sums, one rounding.
    shared = bf16_bits(rng.standard_normal((T, W)).astype(np.float32) * 0.1)
    rows = gpu.upload(shared)
    gpu.launch(gpu.kernel("pk_137"), (T * W // 256,), (256,), [out, rows, u32(T * W)])
    np.testing.assert_array_equal(gpu.download(rows, (T, W), np.uint16),
                                  bf16_bits((widen(shared).astype(np.float32) + sums).astype(np.float32)))


def test_the_combine_adds_onto_a_base_and_skips_pairs_without_a_place(gpu):
    """pk_145 alone: the accumulator road (base rows, k = 0) and a split of 4 partials."""
    rng = np.random.default_rng(2)
    T, k, v = 2, 3, 4
    partial = rng.standard_normal((T * k, v, W)).astype(np.float32)
    weights = rng.random(T * k).astype(np.float32)
    place_of = np.array([3, -1, 0, 1, 1, -1], np.int64)
    base = rng.standard_normal((T, W)).astype(np.float32)
    args = [gpu.upload(partial), gpu.upload(weights), gpu.upload(place_of), gpu.upload(base), null()]
    out = gpu.zeros((T, W), np.float32)
    gpu.launch(gpu.kernel("pk_145"), (T, 5), (512,), args + [out, i32(k), i32(v)])
    want = base.astype(np.float64).copy()
    for p in range(T * k):
        if place_of[p] >= 0:
            want[p // k] += weights[p] * partial[p].astype(np.float64).sum(axis=0)
    mag = np.abs(base) + np.abs(partial).sum(axis=1).reshape(T, k, W).sum(axis=1)
    within(gpu.download(out, (T, W), np.float32), want, mag * 2.0**-20, "combine with base")
    gpu.launch(gpu.kernel("pk_145"), (T, 5), (512,), args + [out, i32(0), i32(1)])
    np.testing.assert_array_equal(gpu.download(out, (T, W), np.float32), base)


def test_pairs_read_the_items_own_rows_and_leave_absent_pairs_alone(gpu, places):
    """gather 0: item row i is the pair's input; zero_absent 0: a pair without a place keeps its rows."""
    rng = np.random.default_rng(3)
    x = round_bf16(rng.standard_normal((2, W)))
    partial, v, _, rows = run_pairs(gpu, places, x, [0, 0], [1, -1], k=1, gather=0, zero_absent=0)
    item, got = rows[0]
    within(got[0], places.gate_up[1] @ x[0], (np.abs(places.gate_up[1]) @ np.abs(x[0])) * W * 2.0**-24, "gather 0")
    assert np.isnan(gpu.download(partial, (2, v, W), np.float32)[1]).all()


def test_the_front_copies_rows_zeroes_the_accumulator_and_takes_the_choices(gpu):
    rng = np.random.default_rng(4)
    x = bf16_bits(rng.standard_normal((3, W)).astype(np.float32))
    copy, acc = gpu.zeros((3, W), np.uint16), gpu.upload(np.ones((3, W), np.float32))
    gpu.launch(gpu.kernel("pk_144"), (3, 5), (512,), [gpu.upload(x), i32(W), copy, acc, null()])
    np.testing.assert_array_equal(gpu.download(copy, (3, W), np.uint16), x)
    assert (gpu.download(acc, (3, W), np.float32) == 0).all()

    ids = np.array([0, 5, 7, 8, -1, 3] * 50, np.int64)
    pair_ids, place_of = gpu.zeros(ids.size, np.int64), gpu.zeros(ids.size, np.int64)
    gpu.launch(gpu.kernel("pk_75"), ((ids.size + 255) // 256,), (256,),
               [gpu.upload(ids), pair_ids, place_of, u32(ids.size), i32(8)])
    np.testing.assert_array_equal(gpu.download(pair_ids, ids.size, np.int64), np.where((ids >= 0) & (ids < 8), ids, -1))
    assert (gpu.download(place_of, ids.size, np.int64) == -1).all()


# ---- the int8 shared expert -------------------------------------------------------------------

S = 256


def int8_rows(rng, rows, cols):
    codes = rng.integers(-127, 128, size=(rows, cols)).astype(np.int8)
    scales = (rng.random(rows) * 2e-4 + 1e-5).astype(np.float32)
    return codes, scales


@pytest.fixture(scope="module")
def shared(gpu):
    rng = np.random.default_rng(9)
    gu, gu_s = int8_rows(rng, 2 * S, W)
    dn, dn_s = int8_rows(rng, W, S)
    gate_vector = bf16_bits(rng.standard_normal(W).astype(np.float32) * 0.02)
    dev = [gpu.upload(a) for a in (gu, gu_s, dn, dn_s, gate_vector)]
    return dict(gu=gu.astype(np.float64) * gu_s[:, None].astype(np.float64), dn=dn.astype(np.float64) *
                dn_s[:, None].astype(np.float64), gate=widen(gate_vector), raw=(gu, gu_s, dn, dn_s), dev=dev)


def shared_reference(sh, x):
    gu = x @ sh["gu"].T
    h = round_bf16(silu(gu[:, :S]) * gu[:, S:])
    y = h @ sh["dn"].T
    g = sigmoid(x @ sh["gate"])
    mag = np.abs(h) @ np.abs(sh["dn"]).T
    return h, g, g[:, None] * y, g[:, None] * mag * (2.0**-7 + S * 2.0**-24) + np.abs(g[:, None] * y) * 2.0**-8


@pytest.mark.parametrize("n,kernels", [(1, ("pk_175", "pk_179")), (2, ("pk_176", "pk_180")),
                                       (3, ("pk_177", "pk_181")), (8, ("pk_178", "pk_182"))])
def test_the_fused_shared_expert_is_the_gated_mlp(gpu, shared, n, kernels):
    rng = np.random.default_rng(n)
    x_bits = bf16_bits(rng.standard_normal((n, W)).astype(np.float32))
    x = widen(x_bits)
    gu, gu_s, dn, dn_s, gv = shared["dev"]
    h, gate, out = gpu.zeros((n, S), np.uint16), gpu.zeros(n, np.float32), gpu.zeros((n, W), np.uint16)
    gpu.launch(gpu.kernel(kernels[0]), ((S - 1) // 8 + 2,), (256,),
               [gpu.upload(x_bits), gu, gu_s, gv, h, gate, i32(n), i32(S), i32(W)])
    gpu.launch(gpu.kernel(kernels[1]), (80,), (256,), [h, dn, dn_s, gate, out, i32(n), i32(S), i32(W)])
    want_h, want_gate, want, bound = shared_reference(shared, x)
    within(gpu.download(gate, n, np.float32), x @ shared["gate"], (np.abs(x) @ np.abs(shared["gate"])) * W * 2.0**-24,
           "gate logits")
    got_h = widen(gpu.download(h, (n, S), np.uint16))
    within(got_h, want_h, np.abs(want_h) * 2.0**-7 + 1e-30, "h")
    within(widen(gpu.download(out, (n, W), np.uint16)), want, bound + 1e-30, "shared expert")


def test_the_unfused_pieces_unpack_activate_and_gate(gpu, shared):
    rng = np.random.default_rng(12)
    gu, gu_s, dn, dn_s = shared["raw"]
    # pk_167: rows made bf16 into a larger zeroed destination (grid ceil(c x e / 1024)).
    e, c = 2 * S + 3, W + 4
    dst = gpu.upload(np.full((e, c), 0xAAAA, np.uint16))
    gpu.launch(gpu.kernel("pk_167"), ((c * e + 1023) // 1024,), (256,),
               [shared["dev"][0], shared["dev"][1], dst, i32(2 * S), i32(W), i32(e), i32(c)])
    want = np.zeros((e, c), np.uint16)
    want[:2 * S, :W] = bf16_bits(gu.astype(np.float32) * gu_s[:, None])
    np.testing.assert_array_equal(gpu.download(dst, (e, c), np.uint16), want)

    n = 9
    gate_up = bf16_bits(rng.standard_normal((n, 2 * S)).astype(np.float32) * 3)
    out = gpu.zeros((n, S), np.uint16)
    gpu.launch(gpu.kernel("pk_184"), ((S * n + 255) // 256,), (256,), [gpu.upload(gate_up), out, i32(S), i32(n)])
    g = widen(gate_up)
    want = silu(g[:, :S]) * g[:, S:]
    within(widen(gpu.download(out, (n, S), np.uint16)), want, np.abs(want) * 2.0**-8 * 1.01 + 1e-30, "silu x up")

    rows_bits = bf16_bits(rng.standard_normal((n, W)).astype(np.float32))
    logits = bf16_bits(rng.standard_normal(n).astype(np.float32) * 2)
    rows = gpu.upload(rows_bits)
    gpu.launch(gpu.kernel("pk_149"), (10 * n,), (256,), [gpu.upload(logits), rows, i32(n), i32(W)])
    want = widen(rows_bits) * sigmoid(widen(logits))[:, None]
    within(widen(gpu.download(rows, (n, W), np.uint16)), want, np.abs(want) * 2.0**-8 * 1.01 + 1e-30, "gated rows")


# ---- the fused front of a graph step ----------------------------------------------------------

def test_the_fused_front_routes_as_the_models_router_and_stages_the_selection(gpu):
    """pk_173 against transformers' top-k router of the model on the same bf16 weights: the logits
    rounded to bf16 (switch bit 2), softmax, top-k, the chosen weights normalised (bit 1); each run
    copies the rows and the selection to the device and to the staging buffers, advances the front
    word by one and leaves its arrival counter at 0 for the next run."""
    import torch
    from types import SimpleNamespace
    modeling = pytest.importorskip("transformers.models.qwen4_exp.modeling_qwen4_exp")
    rng = np.random.default_rng(21)
    T, E, k = 5, 20, 4
    config = SimpleNamespace(num_experts_per_tok=k, num_experts=E, norm_topk_prob=True, hidden_size=W)
    router = modeling.Qwen4ExpTextTopKRouter(config).to(torch.bfloat16)
    x_bits = bf16_bits(rng.standard_normal((T, W)).astype(np.float32))
    w_bits = bf16_bits(rng.standard_normal((E, W)).astype(np.float32) * 0.05)
    with torch.no_grad():
        router.weight.copy_(torch.from_numpy(w_bits.view(np.int16)).view(torch.bfloat16))
        _, want_w, want_ids = router(torch.from_numpy(x_bits.view(np.int16)).view(torch.bfloat16))
    P = T * k
    logits = gpu.zeros((T, E), np.float32)
    weights, staged_w = gpu.zeros(P, np.float32), gpu.zeros(P, np.float32)
    ids, staged_ids = gpu.zeros(P, np.int64), gpu.zeros(P, np.int64)
    acts, staged_acts = gpu.zeros((T, W), np.uint16), gpu.zeros((T, W), np.uint16)
    arrivals, front = gpu.zeros(1, np.uint32), gpu.upload(np.array([6], np.uint32))
    args = [gpu.upload(x_bits), i32(W), gpu.upload(w_bits), logits, i32(T), i32(E), i32(W), null(), null(),
            weights, i32(k), i32(0b110), ctypes.c_float(1.0), arrivals, staged_w, null(), null(), acts, null(), ids,
            i32(0), staged_ids, staged_acts, front]
    for run in (1, 2):
        gpu.launch(gpu.kernel("pk_173"), (5 * T + (E + 7) // 8,), (512,), args)
        assert gpu.download(front, 1, np.uint32)[0] == 6 + run
        assert gpu.download(arrivals, 1, np.uint32)[0] == 0
    got_ids = gpu.download(ids, (T, k), np.int64)
    got_w = gpu.download(weights, (T, k), np.float32)
    np.testing.assert_array_equal(got_ids, want_ids.numpy())
    np.testing.assert_allclose(got_w, want_w.float().numpy(), rtol=2**-8)  # the module rounds them to bf16
    np.testing.assert_array_equal(gpu.download(staged_ids, (T, k), np.int64), got_ids)
    np.testing.assert_array_equal(gpu.download(staged_w, (T, k), np.float32), got_w)
    for buffer in (acts, staged_acts):
        np.testing.assert_array_equal(gpu.download(buffer, (T, W), np.uint16), x_bits)
    # The logits: 64-way f32 sums of the bf16 products against float64.
    x, w = widen(x_bits), widen(w_bits)
    within(gpu.download(logits, (T, E), np.float32), x @ w.T, (np.abs(x) @ np.abs(w).T) * W * 2.0**-24, "logits")


def test_the_fused_front_never_chooses_an_expert_the_bias_removes(gpu):
    """The loader's bias of -1e30 for experts the pack lacks; and without normalising the weights
    are the softmax scores times the routed scale."""
    rng = np.random.default_rng(22)
    T, E, k = 2, 8, 2
    x_bits = bf16_bits(rng.standard_normal((T, W)).astype(np.float32))
    w_bits = bf16_bits(rng.standard_normal((E, W)).astype(np.float32) * 0.05)
    x, w = widen(x_bits), widen(w_bits)
    scores = np.exp(round_bf16(x @ w.T) - round_bf16(x @ w.T).max(axis=1, keepdims=True))
    scores /= scores.sum(axis=1, keepdims=True)
    favourite = int(np.argmax(scores[0]))
    bias = np.zeros(E, np.float32)
    bias[favourite] = -1.0e30
    ids, weights = gpu.zeros(T * k, np.int64), gpu.zeros(T * k, np.float32)
    args = [gpu.upload(x_bits), i32(W), gpu.upload(w_bits), gpu.zeros((T, E), np.float32), i32(T), i32(E), i32(W),
            gpu.upload(bias), null(), weights, i32(k), i32(0b100), ctypes.c_float(2.0), gpu.zeros(1, np.uint32),
            gpu.zeros(T * k, np.float32), null(), null(), gpu.zeros((T, W), np.uint16), null(), ids, i32(0),
            gpu.zeros(T * k, np.int64), gpu.zeros((T, W), np.uint16), gpu.zeros(1, np.uint32)]
    gpu.launch(gpu.kernel("pk_173"), (5 * T + 1,), (512,), args)
    got_ids = gpu.download(ids, (T, k), np.int64)
    assert favourite not in got_ids[0]
    keyed = scores + bias
    want_ids = np.argsort(-keyed, axis=1, kind="stable")[:, :k]
    np.testing.assert_array_equal(got_ids, want_ids)
    np.testing.assert_allclose(gpu.download(weights, (T, k), np.float32),
                               2.0 * np.take_along_axis(scores, want_ids, axis=1), rtol=1e-6)


# ---- the kernels together against the model's block ---------------------------------------------

def test_the_kernels_of_a_step_give_the_models_sparse_moe_block(gpu, shared):
    """A step of 3 rows as the experts object runs it: the fused front routes (switch bit 1, the
    float32 router of the module), every chosen expert sits in a place, the pair kernels per expert,
    the fused shared expert into the output rows, the combine and its addition; against
    transformers' sparse MoE block of the model in float32 on the decoded weights."""
    import torch
    modeling = pytest.importorskip("transformers.models.qwen4_exp.modeling_qwen4_exp")
    from transformers.models.qwen4_exp.configuration_qwen4_exp import Qwen4ExpTextConfig
    rng = np.random.default_rng(31)
    T, E, k = 3, 4, 2
    # Routed experts small enough that the shared expert's part of the output is of their size.
    cache = Places(gpu, rng, [(2, 2), (3, 3), (4, 2), (2, 4)], ids=[0, 1, 2, 3], scale=0.005)
    router_bits = bf16_bits(rng.standard_normal((E, W)).astype(np.float32) * 0.05)
    x_bits = bf16_bits(rng.standard_normal((T, W)).astype(np.float32))
    x = widen(x_bits)

    config = Qwen4ExpTextConfig(hidden_size=W, num_experts=E, num_experts_per_tok=k, moe_intermediate_size=N,
                                shared_expert_intermediate_size=S, norm_topk_prob=True)
    block = modeling.Qwen4ExpTextSparseMoeBlock(config).float()
    t = lambda a: torch.from_numpy(np.ascontiguousarray(a, np.float32))  # noqa: E731
    with torch.no_grad():
        block.gate.weight.copy_(t(widen(router_bits)))
        block.experts.gate_up_proj.copy_(t(np.stack(cache.gate_up)))
        block.experts.down_proj.copy_(t(np.stack([d.T for d in cache.down])))
        block.shared_expert.gate_proj.weight.copy_(t(shared["gu"][:S]))
        block.shared_expert.up_proj.weight.copy_(t(shared["gu"][S:]))
        block.shared_expert.down_proj.weight.copy_(t(shared["dn"]))
        block.shared_expert_gate.weight.copy_(t(shared["gate"][None, :]))
        want = block(t(x)[None]).double().numpy()[0]

    P = T * k
    ids, weights = gpu.zeros(P, np.int64), gpu.zeros(P, np.float32)
    front = [gpu.upload(x_bits), i32(W), gpu.upload(router_bits), gpu.zeros((T, E), np.float32), i32(T), i32(E), i32(W),
             null(), null(), weights, i32(k), i32(0b010), ctypes.c_float(1.0), gpu.zeros(1, np.uint32),
             gpu.zeros(P, np.float32), null(), null(), gpu.zeros((T, W), np.uint16), null(), ids, i32(0),
             gpu.zeros(P, np.int64), gpu.zeros((T, W), np.uint16), gpu.zeros(1, np.uint32)]
    gpu.launch(gpu.kernel("pk_173"), (5 * T + 1,), (512,), front)
    chosen = gpu.download(ids, P, np.int64)
    partial, v, places_d, _ = run_pairs(gpu, cache, x, list(chosen), list(chosen), k)

    gu, gu_s, dn, dn_s, gv = shared["dev"]
    h, gate, rows = gpu.zeros((T, S), np.uint16), gpu.zeros(T, np.float32), gpu.zeros((T, W), np.uint16)
    gpu.launch(gpu.kernel("pk_177"), ((S - 1) // 8 + 2,), (256,),
               [gpu.upload(x_bits), gu, gu_s, gv, h, gate, i32(T), i32(S), i32(W)])
    gpu.launch(gpu.kernel("pk_181"), (80,), (256,), [h, dn, dn_s, gate, rows, i32(T), i32(S), i32(W)])
    sums = gpu.zeros((T, W), np.float32)
    gpu.launch(gpu.kernel("pk_145"), (T, 5), (512,), [partial, weights, places_d, null(), null(), sums, i32(k), i32(v)])
    gpu.launch(gpu.kernel("pk_137"), (T * W // 256,), (256,), [sums, rows, u32(T * W)])
    got = widen(gpu.download(rows, (T, W), np.uint16))

    got_w = gpu.download(weights, P, np.float32).astype(np.float64)
    _, routed_bound = routed_reference(cache, x, list(chosen), got_w, np.zeros((T, W), np.float32), k)
    _, _, shared_out, shared_bound = shared_reference(shared, x)
    bound = routed_bound + shared_bound + np.abs(want) * 2.0**-8 + np.abs(want).max() * 2.0**-20
    # The bound stays well below what the shared and the routed parts each add, so that neither
    # part could be missing or misweighted unseen.
    part = min(np.median(np.abs(shared_out) / np.abs(want)), np.median(np.abs(want - shared_out) / np.abs(want)))
    assert np.median(bound / np.abs(want)) < part / 2
    within(got, want, bound, "the step against the block")
