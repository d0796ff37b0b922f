"""The streaming prefill's host experts (tests/engine/offload/prefill_probe.cpp): flagged experts
cut from their codes and codebook regions, checked, their routed pairs computed on the host pool
and added into the layer's output, against a float64 numpy reference of the independently decoded
weights and, bit for bit, against the codebook products of each pair summed in pair order."""

import ctypes

import numpy as np
import pytest

from conftest import BUILD
from cpu_oracle import F32, bf16_round, cb_products, cb_reference, f32_bits, load, ptr, random_expert

PROBE = BUILD / "tests" / "engine" / "offload" / "libpelk_prefill_probe.so"
CPU = load()
AVX512 = pytest.mark.skipif(not CPU.pelk_cpu_level_available(3), reason="this machine does not run AVX-512F")
LEVELS = [0, 2, pytest.param(3, marks=AVX512)]
N, W, T = 64, 256, 5


class Record(ctypes.Structure):
    _fields_ = [("resident", ctypes.c_uint64), ("device_codes", ctypes.c_uint64),
                ("device_codebook", ctypes.c_uint64), ("host_codes", ctypes.c_uint64),
                ("host_codebook", ctypes.c_uint64), ("columns", ctypes.c_uint64), ("rows", ctypes.c_uint64),
                ("up_type", ctypes.c_uint8), ("down_type", ctypes.c_uint8)]


@pytest.fixture(scope="module")
def lib():
    if not PROBE.exists():
        pytest.skip("needs tests/engine/offload's prefill probe built")
    lib = ctypes.CDLL(str(PROBE))
    assert lib.pelk_prefill_record_size() == ctypes.sizeof(Record)
    u64, p = ctypes.c_uint64, ctypes.c_void_p
    lib.pelk_prefill_host.argtypes = [ctypes.c_int, u64, p, p, p, p, p, u64, p, u64, p, u64, u64, u64,
                                      ctypes.c_float, p, ctypes.c_char_p, u64]
    return lib


class Refused(Exception):
    pass


def regions(e):
    """The expert's codes region (the transposed down, then the up) and codebook region."""
    codes = np.concatenate([e.down.codes.reshape(-1), e.gate_up.codes.reshape(-1)])
    book = np.concatenate([e.down.book.reshape(-1), e.gate_up.book.reshape(-1)])
    return np.ascontiguousarray(codes), np.ascontiguousarray(book)


def host(lib, level, experts, flags, routed, z, clamp, width=W, threads=4):
    """routed: per expert a list of (token, weight). Returns (out, (host experts, pairs))."""
    keep = [regions(e) for e in experts]
    records = (Record * len(experts))(*[
        Record(0, 0, 0, c.ctypes.data, b.ctypes.data, e.down.cols, e.down.rows, e.gate_up.type, e.down.type)
        for e, (c, b) in zip(experts, keep)])
    offsets = np.cumsum([0] + [len(r) for r in routed]).astype(np.uint64)
    tokens = np.array([t for r in routed for t, _ in r] or [0], dtype=np.int32)
    weights = np.array([w for r in routed for _, w in r] or [0], dtype=F32)
    flags = np.array(flags, dtype=np.uint8)
    out = np.full(z.size, 9.0, dtype=F32)
    done = np.zeros(2, dtype=np.uint64)
    err = ctypes.create_string_buffer(512)
    rc = lib.pelk_prefill_host(level, len(experts), records, ptr(flags), ptr(offsets), ptr(tokens), ptr(weights),
                               int(offsets[-1]), ptr(z), z.size, ptr(out), out.size, width, threads, clamp,
                               ptr(done), err, 512)
    if rc:
        raise Refused(err.value.decode())
    return out.reshape(-1, W), tuple(int(v) for v in done)


def tokens_of(rng, count):
    x = bf16_round(rng.standard_normal(count * W).astype(F32) * F32(0.5)).reshape(count, W)
    return x, (f32_bits(x) >> 16).astype(np.uint16).reshape(-1)


@pytest.fixture(scope="module")
def layer():
    """Four experts: 0 (a up, c down) and 2 (b, b) computed here, 1 not, 3 flagged but unrouted;
    token 2 is routed to both 0 and 2."""
    rng = np.random.default_rng(5116)
    clamp = 2.5
    experts = [random_expert(rng, 1, 3, N, W, clamp), random_expert(rng, 2, 1, N, W, clamp),
               random_expert(rng, 2, 2, N, W, clamp), random_expert(rng, 3, 3, N, W, clamp)]
    routed = [[(0, 0.5), (2, -1.25), (4, 1.0)], [(1, 1.0)], [(2, 0.75), (3, 2.0)], []]
    x, z = tokens_of(rng, T)
    return experts, [1, 0, 1, 1], routed, x, z, clamp


@pytest.mark.parametrize("level", LEVELS)
def test_host_share_against_numpy(lib, level, layer):
    experts, flags, routed, x, z, clamp = layer
    out, done = host(lib, level, experts, flags, routed, z, clamp)
    assert done == (3, 5)
    pairs = [(e, t, w) for e in (0, 2) for t, w in routed[e]]
    ref, bound = cb_reference(experts, pairs, x)
    want, slack = np.zeros((T, W)), np.zeros((T, W))
    exact = np.zeros((T, W), dtype=F32)
    rows = cb_products(CPU, level, experts, pairs, z, prefill=True)
    for k, (_, t, _) in enumerate(pairs):
        want[t] += ref[k]
        slack[t] += bound[k] + 2.0 ** -23 * np.abs(want[t])
        exact[t] += rows[k]
    assert np.all(np.abs(out - want) <= slack)
    assert np.array_equal(f32_bits(out), f32_bits(exact)), "pairs added in pair order"
    assert not out[1].any(), "token 1 goes only to an expert computed elsewhere"


@pytest.mark.parametrize("level", LEVELS)
def test_nothing_flagged_or_nothing_routed(lib, layer, level):
    experts, _, routed, _, z, clamp = layer
    for flags, routes in (([0, 2, 0, 0], routed), ([1, 0, 1, 1], [[], [(1, 1.0)], [], []])):
        out, done = host(lib, level, experts, flags, routes, z, clamp)
        assert done == (0, 0) and not out.any()
    # an unrouted host expert is still checked
    rng = np.random.default_rng(1)
    bad = random_expert(rng, 1, 1, 32, W, clamp)
    with pytest.raises(Refused, match=r"^an expert's up is 64 x 256 \(a\) and its transposed down 32 x 256 \(a\)"):
        host(lib, level, experts + [bad], [1, 0, 1, 1, 1], routed + [[]], z, clamp)


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("clamp,shown", [(0.0, "0"), (-1.0, "-1"), (float("inf"), "inf"), (float("nan"), "NaN")])
def test_clamps_refused(lib, layer, level, clamp, shown):
    experts, flags, routed, _, z, _ = layer
    with pytest.raises(Refused) as e:
        host(lib, level, experts, flags, routed, z, clamp)
    assert str(e.value) == ("an expert's up is 128 x 256 (a) and its transposed down 64 x 256 (c) (not a shape this "
                            f"engine reads), with a clamp of {shown}")


@pytest.mark.parametrize("level", LEVELS)
def test_a_subnormal_clamp_passes(lib, layer, level):
    experts, flags, routed, _, z, _ = layer
    out, done = host(lib, level, experts, flags, routed, z, 1e-40)
    assert done == (3, 5) and np.all(np.isfinite(out))


@pytest.mark.parametrize("level", LEVELS)
def test_pair_refusals(lib, layer, level):
    experts, _, _, _, z, clamp = layer
    rng = np.random.default_rng(2)
    ternary = random_expert(rng, 0, 1, N, W, clamp)
    with pytest.raises(Refused) as e:
        host(lib, level, [ternary], [1], [[(1, 1.0)]], z, clamp)
    assert str(e.value) == ("pair 0: an expert of 64 neurons, width 256 (t and a) and token 1, where 64, 256, the "
                            "pack's format and 0 to 4 are wanted")
    with pytest.raises(Refused) as e:
        host(lib, level, experts[:1], [1], [[(0, 1.0), (T, 1.0)]], z, clamp)
    assert str(e.value).startswith(f"pair 1: an expert of 64 neurons, width 256 (a and c) and token {T}, where")
    assert str(e.value).endswith(f"0 to {T - 1} are wanted")
    with pytest.raises(Refused) as e:
        host(lib, level, experts[:1], [1], [[(0, 1.0)]], z, clamp, width=128)
    assert str(e.value) == ("z holds 1280 values and out 128, where rows of 256 (a multiple of 128) and 1 pairs "
                            "are wanted")


def test_a_level_this_computer_lacks(lib, layer):
    experts, flags, routed, _, z, clamp = layer
    with pytest.raises(Refused, match="^the neon kernel cannot run on this computer$"):
        host(lib, 1, experts, flags, routed, z, clamp)
