"""The streaming prefill of a mixture-of-experts layer on the simulated device
(tests/engine/offload/streaming_probe.cpp): a synthetic layer of random experts of 2560 x 640 in
the four codebook types, some in a region standing for the GPU expert cache, routed chunks of
prompt tokens, and a float64 numpy reference of the independently decoded weights.

The reference's distance bound follows the kernels' own note (engine/kernels/streaming_prefill.cu):
the gate and up sums run in column order (2560 roundings), h is rounded to bf16 (half a step of
2^-8 against an unrounded reference), the down sums run in neuron order (640 roundings), and the
pairs of a token add into the output by f32 atomics in no fixed order (one rounding each), the
host's share once more."""

import ctypes

import numpy as np
import pytest

from conftest import BUILD
from cpu_oracle import F32, random_rows, widen

SIM = BUILD / "sim" / "libcuda.so.1"
PROBE = BUILD / "tests" / "engine" / "offload" / "libpelk_streaming_probe.so"
pytestmark = pytest.mark.skipif(not (SIM.exists() and PROBE.exists()),
                                reason="needs the simulator and the streaming prefill's probe built")
W, N = 2560, 640
U = 2.0 ** -24


class Record(ctypes.Structure):
    _fields_ = [("resident", ctypes.c_uint64), ("device_codes", ctypes.c_uint64),
                ("device_codebook", ctypes.c_uint64), ("host_codes", ctypes.c_uint64),
                ("host_codebook", ctypes.c_uint64), ("columns", ctypes.c_uint64), ("rows", ctypes.c_uint64),
                ("up_type", ctypes.c_uint8), ("down_type", ctypes.c_uint8)]


class Refused(Exception):
    def __init__(self, message, out):
        super().__init__(message)
        self.out = out  # the output rows as the refused call left them


class Body:
    """One expert's regions (the transposed down, then the up) and its decoded weights."""

    def __init__(self, rng, up_type, down_type):
        self.up_type, self.down_type = up_type, down_type
        gate_up = random_rows(rng, up_type, 2 * N, W, spread=2)
        down = random_rows(rng, down_type, N, W, spread=2)
        self.codes = np.ascontiguousarray(np.concatenate([down.codes.reshape(-1), gate_up.codes.reshape(-1)]))
        self.book = np.ascontiguousarray(np.concatenate([down.book.reshape(-1), gate_up.book.reshape(-1)]))
        self.gate_up = np.ascontiguousarray(gate_up.weights().astype(np.float64).T)  # 2560 x 1280
        self.down = down.weights().astype(np.float64)  # 640 x 2560
        self.abs_gate_up, self.abs_down = np.abs(self.gate_up), np.abs(self.down)


class Layer:
    def __init__(self, bodies, which, places, max_experts=None, columns=W):
        self.bodies, self.which, self.places = bodies, list(which), list(places)
        self.count = len(self.which)
        self.max_experts = self.count if max_experts is None else max_experts
        self.columns = columns

    def records(self):
        return (Record * self.count)(*[
            Record(0, 0, 0, self.bodies[b].codes.ctypes.data, self.bodies[b].book.ctypes.data, self.columns, N,
                   self.bodies[b].up_type, self.bodies[b].down_type) for b in self.which])


class Prefill:
    def __init__(self):
        self.cu = ctypes.CDLL(str(SIM), mode=ctypes.RTLD_GLOBAL)
        self.cu.simgpu_count.restype = ctypes.c_ulonglong
        self.cu.simgpu_fail.argtypes = [ctypes.c_char_p, ctypes.c_ulonglong, ctypes.c_int]
        lib = self.lib = ctypes.CDLL(str(PROBE))
        u64, p, d = ctypes.c_uint64, ctypes.c_void_p, ctypes.c_double
        assert lib.pelk_sp_record_size() == ctypes.sizeof(Record)
        lib.pelk_sp_open.restype = p
        lib.pelk_sp_open.argtypes = [ctypes.c_char_p, u64]
        lib.pelk_sp_close.argtypes = [p]
        lib.pelk_sp_layer.argtypes = [p, u64, u64, p, u64, p, u64, u64, ctypes.c_char_p, u64]
        lib.pelk_sp_run.argtypes = [p, u64, u64, p, p, p, p, ctypes.c_int, ctypes.c_char_p, u64]
        lib.pelk_sp_state.argtypes = [p, p, p]
        lib.pelk_sp_set_host_share.argtypes = [p, ctypes.c_int, u64, u64]
        lib.pelk_sp_drop_record.argtypes = [p]
        lib.pelk_sp_point.argtypes = [p, u64]
        lib.pelk_sp_adapt.restype = u64
        lib.pelk_sp_adapt.argtypes = [u64, d, d]
        lib.pelk_sp_work_lists.restype = u64
        lib.pelk_sp_work_lists.argtypes = [p, u64, p, u64, u64, p, p]
        err = ctypes.create_string_buffer(512)
        self.session = lib.pelk_sp_open(err, 512)
        assert self.session, err.value.decode()
        self.layer_index = 0

    def set_layer(self, layer, top_k):
        self.layer = layer
        self.table = layer.records()
        places = np.array(layer.places, dtype=np.int32)
        err = ctypes.create_string_buffer(512)
        rc = self.lib.pelk_sp_layer(self.session, self.layer_index, layer.count, self.table,
                                    max(max(layer.places) + 1, 1), places.ctypes.data, layer.max_experts, top_k,
                                    err, 512)
        assert rc == 0, err.value.decode()

    def run(self, x, ids, weights, misalign=False, top_k=None):
        tokens = x.shape[0]
        top_k = ids.shape[1] if top_k is None else top_k
        x = np.ascontiguousarray(x, dtype=np.uint16)
        ids = np.ascontiguousarray(ids, dtype=np.int64)
        weights = np.ascontiguousarray(weights, dtype=F32)
        out = np.full((max(tokens, 1), W), 7.0, dtype=F32)
        err = ctypes.create_string_buffer(1024)
        rc = self.lib.pelk_sp_run(self.session, tokens, top_k, x.ctypes.data, ids.ctypes.data, weights.ctypes.data,
                                  out.ctypes.data, int(misalign), err, 1024)
        if rc:
            raise Refused(err.value.decode(), out)
        return out[:tokens]

    def state(self):
        words = (ctypes.c_uint64 * 10)()
        millis = (ctypes.c_double * 2)()
        self.lib.pelk_sp_state(self.session, words, millis)
        keys = ["present", "host_share", "bound", "threads", "host_experts", "host_pairs", "blocks", "slots", "in_use",
                "copies_at_return"]
        s = dict(zip(keys, list(words)))
        s["host_ms"], s["engine_ms"] = millis[0], millis[1]
        return s

    def set_host_share(self, bound, threads=12, present=True):
        self.lib.pelk_sp_set_host_share(self.session, int(present), bound, threads)

    def live(self):
        return {k: self.cu.simgpu_count(k.encode()) for k in ("device_allocations", "host_allocations", "events",
                                                             "streams")}

    def fail(self, call, nth):
        self.cu.simgpu_fail(call.encode(), nth, 0)

    def calls(self, call):
        return self.cu.simgpu_count(call.encode())


def reference(layer, x, ids, weights):
    """float64 output rows and a bound on the kernels' distance from them."""
    xs = widen(x).astype(np.float64)
    tokens, k = ids.shape
    ref = np.zeros((tokens, W))
    bound = np.zeros((tokens, W))
    magnitude = np.zeros((tokens, W))
    flat_t = np.repeat(np.arange(tokens), k)
    flat_e, flat_w = ids.reshape(-1), weights.reshape(-1).astype(np.float64)
    flat_b = np.array(layer.which)[flat_e]
    for b in np.unique(flat_b):
        sel = flat_b == b
        body = layer.bodies[b]
        t, w = flat_t[sel], flat_w[sel]
        xe = xs[t]
        raw = xe @ body.gate_up
        err_gu = (W + 6) * U * (np.abs(xe) @ body.abs_gate_up) * 1.01
        gate, up = raw[:, :N], raw[:, N:]
        silu = gate / (1 + np.exp(-gate))
        h = silu * up
        dh = 2.0 ** -9 * np.abs(h) * 1.01 + 1.1 * np.abs(up) * err_gu[:, :N] + np.abs(silu) * err_gu[:, N:]
        out = w[:, None] * (h @ body.down)
        bd = np.abs(w)[:, None] * (dh @ body.abs_down + (N + 1) * U * (np.abs(h) @ body.abs_down) * 1.01)
        np.add.at(ref, t, out)
        np.add.at(bound, t, bd)
        np.add.at(magnitude, t, np.abs(out))
    return ref, bound + (k + 2) * U * magnitude * 1.01


def check(layer, x, ids, weights, got, rows=None):
    """rows: the token rows to compare (every row by default)."""
    if rows is not None:
        x, ids, weights, got = x[rows], ids[rows], weights[rows], got[rows]
    ref, bound = reference(layer, x, ids, weights)
    gap = np.abs(got.astype(np.float64) - ref)
    worst = np.unravel_index(np.argmax(gap - bound), gap.shape)
    assert np.all(gap <= bound), (worst, got[worst], ref[worst], bound[worst])


def bf16_input(rng, tokens, scale=0.05):
    v = (rng.standard_normal((tokens, W)) * scale).astype(F32)
    bits = v.view(np.uint32)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


def routing(rng, tokens, k, choose):
    """choose(rng, token) -> k distinct expert numbers; weights positive, summing to 1 a token."""
    ids = np.array([choose(rng, t) for t in range(tokens)], dtype=np.int64).reshape(tokens, k)
    weights = rng.uniform(0.1, 1.0, (tokens, k)).astype(F32)
    return ids, (weights / weights.sum(axis=1, keepdims=True)).astype(F32)


# Bodies by (up type, down type): c/c, b/a, a/b, a/c, and the ternary ones t/a, a/t, t/t.
TYPES = [(3, 3), (2, 1), (1, 2), (1, 3), (0, 1), (1, 0), (0, 0)]
TERNARY = {4, 5, 6}


@pytest.fixture(scope="module")
def bodies():
    rng = np.random.default_rng(30)
    return [Body(rng, u, d) for u, d in TYPES]


@pytest.fixture(scope="module")
def prefill():
    p = Prefill()
    yield p
    p.lib.pelk_sp_close(p.session)


def mixed_layer(bodies, experts=256):
    """Experts cycle through the bodies; every fifth has a place (a ternary one among them, which
    must still be streamed)."""
    which = [e % len(bodies) for e in range(experts)]
    places, next_place = [], 0
    for e in range(experts):
        if e % 5 == 0:
            places.append(next_place)
            next_place += 1
        else:
            places.append(-1)
    return Layer(bodies, which, places)


def skewed(experts, k, hot):
    """A few hot experts take most pairs, the rest are spread thin."""
    def choose(rng, t):
        if rng.random() < 0.6:
            first = list(rng.choice(hot, size=min(2, k), replace=False))
        else:
            first = []
        rest = [e for e in rng.permutation(experts) if e not in first][:k - len(first)]
        return first + rest
    return choose


@pytest.mark.parametrize("tokens, k", [(100, 4), (300, 2)])
def test_a_chunk_matches_the_decoded_experts(prefill, bodies, tokens, k):
    """Hot experts among them: cached ones (0), streamed ternary ones (4: t/a), and cached ternary
    ones that must be streamed and expanded all the same (5: a/t, 20: t/t, 25: t/a)."""
    rng = np.random.default_rng(tokens)
    layer = mixed_layer(bodies)
    prefill.set_layer(layer, k)
    x = bf16_input(rng, tokens)
    ids, weights = routing(rng, tokens, k, skewed(layer.count, k, [0, 3, 4, 5, 7, 11, 13, 20, 25]))
    prefill.set_host_share(12)  # when the record is made already
    got = prefill.run(x, ids, weights)
    check(layer, x, ids, weights, got)
    s = prefill.state()
    assert s["present"] and s["host_share"] and s["in_use"] == 0
    counts = np.bincount(ids.reshape(-1), minlength=layer.count)
    assert s["host_pairs"] > 0 and s["host_experts"] > 0
    # host experts: light, not in the cache, not ternary (and, for 256 tokens or more, not in the
    # first blocks already submitted)
    light = [e for e in range(layer.count) if 1 <= counts[e] <= 12 and layer.places[e] < 0
             and layer.which[e] not in TERNARY]
    assert s["host_experts"] <= len(light)


@pytest.mark.slow
def test_a_long_chunk_matches_the_decoded_experts(prefill, bodies):
    rng = np.random.default_rng(5000)
    layer = mixed_layer(bodies)
    prefill.set_layer(layer, 2)
    x = bf16_input(rng, 5000)
    ids, weights = routing(rng, 5000, 2, skewed(layer.count, 2, [0, 3, 4, 5, 7]))
    check(layer, x, ids, weights, prefill.run(x, ids, weights), np.sort(rng.choice(5000, 500, replace=False)))
    assert not prefill.state()["host_share"]


@pytest.mark.parametrize("bound, host_ms, engine_ms, after", [
    (12, 0.5, 1.0, 15), (64, 0.5, 1.0, 64), (1, 2.0, 1.0, 1), (12, 0.8, 1.0, 12), (12, 1.2, 1.0, 9),
    (20, 5.0, 0.0, 16)])
def test_the_host_bound_adapts(prefill, bound, host_ms, engine_ms, after):
    assert prefill.lib.pelk_sp_adapt(bound, host_ms, engine_ms) == after


def test_an_expert_of_many_pairs_is_split_over_lists(prefill):
    offsets = np.array([0, 5, 20005, 20010], dtype=np.uint64)
    group = np.array([0, 1, 2], dtype=np.uint32)
    entries = np.zeros((4, 16, 4), dtype=np.int32)
    counts = np.zeros(4, dtype=np.uint32)
    n = prefill.lib.pelk_sp_work_lists(group.ctypes.data, 3, offsets.ctypes.data, 4, 4, entries.ctypes.data,
                                       counts.ctypes.data)
    assert n == 2 and list(counts[:2]) == [2, 2]
    # (start row, rows, rows before, tiles before the next entry)
    assert entries[0, :2].tolist() == [[0, 5, 0, 1], [5, 16379, 5, 1 + 256]]
    assert entries[1, :2].tolist() == [[16384, 3621, 0, 57], [20005, 5, 3621, 58]]


def test_an_expert_of_20000_pairs(prefill):
    offsets = np.array([0, 20000], dtype=np.uint64)
    entries = np.zeros((4, 16, 4), dtype=np.int32)
    counts = np.zeros(4, dtype=np.uint32)
    n = prefill.lib.pelk_sp_work_lists(np.array([0], dtype=np.uint32).ctypes.data, 1, offsets.ctypes.data, 2, 4,
                                       entries.ctypes.data, counts.ctypes.data)
    assert n == 2
    assert entries[0, 0].tolist() == [0, 16384, 0, 256] and entries[1, 0].tolist() == [16384, 3616, 0, 57]


def test_refusals(prefill, bodies):
    rng = np.random.default_rng(1)
    layer = mixed_layer(bodies, 64)
    prefill.set_layer(layer, 2)
    x = bf16_input(rng, 8)
    ids, weights = routing(rng, 8, 2, lambda r, t: list(r.choice(64, 2, replace=False)))
    chunk = "a prompt chunk of {} tokens with {} pairs each over {} experts: tokens, 1 to 16 pairs, experts, " \
            "16-byte aligned rows"
    cases = [
        (dict(x=x[:0], ids=ids[:0], weights=weights[:0]), chunk.format(0, 2, 64)),
        (dict(x=x, ids=ids[:, :0], weights=weights[:, :0]), chunk.format(8, 0, 64)),
        (dict(x=x, ids=np.zeros((8, 17)), weights=np.zeros((8, 17))), chunk.format(8, 17, 64)),
        (dict(x=x, ids=ids, weights=weights, misalign=True), chunk.format(8, 2, 64)),
        (dict(x=x, ids=np.where(ids == ids[3, 1], 64, ids), weights=weights),
         "an expert number 64 among 64 (the chunk's ids are the layer's local numbers)"),
    ]
    for kw, message in cases:
        with pytest.raises(Refused) as e:
            prefill.run(**kw)
        assert str(e.value) == message
        assert np.all(e.value.out == 7.0)  # nothing written
        assert prefill.state()["in_use"] == 0
    # no places: the probe would upload into the cache regions of 4096 columns that these bodies lack
    wide = Layer(bodies, layer.which, [-1] * layer.count, columns=4096)
    prefill.set_layer(wide, 2)
    with pytest.raises(Refused, match=r"^experts of other sizes than the kernels' 2560 x 640$"):
        prefill.run(x, ids, weights)
    prefill.set_layer(layer, 2)
    prefill.lib.pelk_sp_point(prefill.session, 9)
    with pytest.raises(Refused, match=r"^no layer 9 in the expert cache$"):
        prefill.run(x, ids, weights)
    prefill.lib.pelk_sp_point(prefill.session, 0)
    check(layer, x, ids, weights, prefill.run(x, ids, weights))


def plain_layer(bodies, experts):
    """Experts of the non-ternary bodies only, none in the cache: every expert with pairs is
    streamed (two copy ranges an expert)."""
    return Layer(bodies, [e % 4 for e in range(experts)], [-1] * experts)


def spread(first, count, k):
    """Token t's experts: first + (k t + j) mod count, so every expert gets pairs."""
    return lambda rng, t: [first + (k * t + j) % count for j in range(k)]


@pytest.mark.parametrize("groups", [2, 17])
def test_groups_fewer_than_the_slots_and_slots_reused_twice(prefill, bodies, groups):
    """The ring holds 8 blocks of these experts: 2 groups are all submitted before the loop, 17
    reuse slots twice."""
    rng = np.random.default_rng(groups)
    layer = plain_layer(bodies, 16 * groups)
    prefill.set_layer(layer, 2)
    tokens = 8 * groups
    x = bf16_input(rng, tokens)
    ids, weights = routing(rng, tokens, 2, spread(0, 16 * groups, 2))
    prefill.run(x[:1], ids[:1], weights[:1])  # makes the record, then the host share is switched off
    prefill.set_host_share(0)
    before = prefill.state()["blocks"]
    check(layer, x, ids, weights, prefill.run(x, ids, weights))
    s = prefill.state()
    assert s["slots"] == 8 and s["blocks"] == before + groups


def test_a_chunk_of_256_streams_experts_without_pairs(prefill, bodies):
    rng = np.random.default_rng(256)
    layer = plain_layer(bodies, 64)
    prefill.set_layer(layer, 1)
    ids, weights = routing(rng, 256, 1, lambda r, t: [int(r.integers(0, 20))])  # experts 20..63 have none
    x = bf16_input(rng, 256)
    prefill.set_host_share(12)
    before = prefill.state()["blocks"]
    check(layer, x, ids, weights, prefill.run(x, ids, weights))
    assert prefill.state()["blocks"] == before + 4  # all 64 streamed, in 4 blocks
    assert prefill.state()["host_experts"] == 0  # every expert was in the blocks submitted first


def test_a_copier_failure_then_a_ring_rebuild(prefill, bodies):
    rng = np.random.default_rng(3)
    layer = plain_layer(bodies, 160)
    prefill.set_layer(layer, 1)
    x = bf16_input(rng, 160)
    ids, weights = routing(rng, 160, 1, spread(0, 160, 1))
    prefill.run(x[:1], ids[:1], weights[:1])
    prefill.set_host_share(0)
    # the probe's four uploads, the two of the sorted pairs, then 32 ranges a group: group 3 of 0..9
    before = prefill.calls("cuMemcpyHtoDAsync")
    prefill.fail("cuMemcpyHtoDAsync", 4 + 2 + 3 * 32 + 1)
    try:
        with pytest.raises(Refused, match="^cuMemcpyHtoDAsync: "):
            prefill.run(x, ids, weights)
    finally:
        prefill.fail("cuMemcpyHtoDAsync", 0)
    assert prefill.state()["in_use"] == 0
    # By the time the call returned, the copier had run every group it was given (groups 0 to 7
    # before the loop, 8 and 9 after groups 0 and 1), group 3 only up to its failing copy: no copy
    # is left to write into the ring.
    assert prefill.state()["copies_at_return"] - before == 4 + 2 + 10 * 32 - 31
    # a layer of other blocks: the ring is rebuilt
    slots = prefill.state()["slots"]
    big = Layer(bodies, [1] * 40, [-1] * 40)  # b/a experts: smaller blocks, more of them
    prefill.set_layer(big, 1)
    ids, weights = routing(rng, 40, 1, spread(0, 40, 1))
    check(big, x[:40], ids, weights, prefill.run(x[:40], ids, weights))
    assert prefill.state()["slots"] != slots


def test_a_copier_failure_in_the_last_group_leaves_no_copy_behind(prefill, bodies):
    """256 tokens, so all ten groups are streamed, but only group 9 has pairs: the compute stream is
    idle when its last copy fails, and no later group's copies drain the copier's stream. The 31
    copies issued before the failure must have ended when the call returns, since the next call
    frees the ring for a layer of other blocks (under the sanitizers a late copy is a write into
    freed memory)."""
    rng = np.random.default_rng(9)
    layer = plain_layer(bodies, 160)
    prefill.set_layer(layer, 1)
    x = bf16_input(rng, 256)
    ids, weights = routing(rng, 256, 1, spread(144, 16, 1))
    prefill.run(x[:1], ids[:1], weights[:1])
    prefill.set_host_share(0)
    before = prefill.calls("cuMemcpyHtoDAsync")
    prefill.fail("cuMemcpyHtoDAsync", 4 + 2 + 10 * 32)
    try:
        with pytest.raises(Refused, match="^cuMemcpyHtoDAsync: "):
            prefill.run(x, ids, weights)
    finally:
        prefill.fail("cuMemcpyHtoDAsync", 0)
    assert prefill.state()["copies_at_return"] - before == 4 + 2 + 10 * 32
    slots = prefill.state()["slots"]
    big = Layer(bodies, [1] * 40, [-1] * 40)
    prefill.set_layer(big, 1)
    ids, weights = routing(rng, 40, 1, spread(0, 40, 1))
    check(big, x[:40], ids, weights, prefill.run(x[:40], ids, weights))
    assert prefill.state()["slots"] != slots


def test_a_copier_without_its_context_fails_set_up(prefill, bodies):
    rng = np.random.default_rng(4)
    layer = plain_layer(bodies, 32)
    prefill.set_layer(layer, 2)
    x = bf16_input(rng, 6)
    ids, weights = routing(rng, 6, 2, spread(0, 32, 2))
    prefill.lib.pelk_sp_drop_record(prefill.session)
    prefill.fail("cuCtxSetCurrent", 1)
    try:
        with pytest.raises(Refused, match="cuCtxSetCurrent") as e:
            prefill.run(x, ids, weights)
    finally:
        prefill.fail("cuCtxSetCurrent", 0)
    assert "before it started" not in str(e.value)
    assert not prefill.state()["present"]
    check(layer, x, ids, weights, prefill.run(x, ids, weights))


@pytest.mark.parametrize("call", ["cuEventCreate", "cuMemAlloc"])
def test_faults_in_set_up_and_ring_building_leave_nothing(prefill, bodies, call):
    """Each n-th call failing in turn, from a dropped record: a set-up or a ring that failed is
    absent and every allocation and event is as before; then the call is right."""
    rng = np.random.default_rng(5)
    layer = plain_layer(bodies, 32)
    prefill.set_layer(layer, 2)
    x = bf16_input(rng, 6)
    ids, weights = routing(rng, 6, 2, spread(0, 32, 2))
    probe_allocations = 4 if call == "cuMemAlloc" else 0
    failures = 0
    for nth in range(1, 40):
        prefill.lib.pelk_sp_drop_record(prefill.session)
        before = prefill.live()
        prefill.fail(call, probe_allocations + nth)
        try:
            got = prefill.run(x, ids, weights)
        except Refused as e:
            failures += 1
            s = prefill.state()
            if s["present"] and s["slots"]:
                break  # past the ring: its allocations are the record's
            assert str(e).startswith(call + ": ")
            after = prefill.live()
            assert after["device_allocations"] == before["device_allocations"]
            assert after["host_allocations"] == before["host_allocations"]
            assert after["events"] == before["events"] + (1 if s["present"] else 0)
            assert after["streams"] == before["streams"] + (1 if s["present"] else 0)
            continue
        finally:
            prefill.fail(call, 0)
        check(layer, x, ids, weights, got)
        break
    assert failures >= (9 if call == "cuEventCreate" else 2)
    check(layer, x, ids, weights, prefill.run(x, ids, weights))


def test_the_host_share_lives_up_to_4096_tokens(prefill, bodies):
    """512 experts, none cached: the first 8 blocks (128 experts) are streamed before the routing is
    known and get no pairs; 4096 pairs over the other 384 go to the host."""
    rng = np.random.default_rng(4096)
    layer = plain_layer(bodies, 512)
    prefill.set_layer(layer, 1)
    x = bf16_input(rng, 4097)
    ids, weights = routing(rng, 4097, 1, lambda r, t: [128 + t % 384])
    prefill.run(x[:1], ids[:1], weights[:1])
    prefill.set_host_share(40)
    sample = np.sort(rng.choice(4096, 384, replace=False))  # the reference is per token; a sample of them
    check(layer, x[:4096], ids[:4096], weights[:4096], prefill.run(x[:4096], ids[:4096], weights[:4096]), sample)
    s = prefill.state()
    assert s["host_share"] and s["host_pairs"] == 4096 and s["host_experts"] == 384
    assert s["bound"] == prefill.lib.pelk_sp_adapt(40, s["host_ms"], s["engine_ms"])
    # 4097 tokens drop the setting (here on a refused chunk, before anything is computed)
    bad = ids.copy()
    bad[7, 0] = 512
    with pytest.raises(Refused, match="^an expert number 512 among 512"):
        prefill.run(x, bad, weights)
    assert not prefill.state()["host_share"]
    # the next chunk starts again from 12: 384 experts of at most 12 pairs take 4096 tokens no more,
    # so a chunk of 3 x 384 tokens goes to the host whole
    few = 3 * 384
    check(layer, x[:few], ids[:few], weights[:few], prefill.run(x[:few], ids[:few], weights[:few]),
          sample[sample < few])
    s = prefill.state()
    assert s["host_pairs"] == few and s["bound"] == prefill.lib.pelk_sp_adapt(12, s["host_ms"], s["engine_ms"])


def test_lists_of_192_rows_an_entry_take_the_wide_tiles(prefill, bodies):
    """192 tokens each on one cached and one streamed expert: both lists average 192 rows an
    entry, so their up products run in 128-row tiles (two tiles, the second partial)."""
    rng = np.random.default_rng(192)
    layer = Layer(bodies, [e % 4 for e in range(32)], [0 if e == 10 else -1 for e in range(32)])
    prefill.set_layer(layer, 2)
    x = bf16_input(rng, 192)
    ids, weights = routing(rng, 192, 2, lambda r, t: [5, 10])
    check(layer, x, ids, weights, prefill.run(x, ids, weights))
