"""What every kernel front end hands the GPU library, read from the library's own call record.

Run by test_fronts_record.py in a child whose library answers 0 at once for every product, decode
and pass (PELK_GPU_STATUS), so the tensors here only need the right shapes, types and addresses; the
way and compute-unit queries and the workspace queries answer as the library does. The device seam
is the two-GPU double: GPU 0 is current on its stream A unless a case says otherwise.
"""
import ctypes

import pytest
import torch

from tests.fixtures.gpu_record import LIB, SIM, Record
from tests.fixtures.two_gpus import TwoGpus, new_stream

ctypes.CDLL(str(SIM), mode=ctypes.RTLD_GLOBAL)
from pelk_gpu import _native as N  # noqa: E402

N.load(LIB)
REC = Record()
bf16, i32, i64 = torch.bfloat16, torch.int32, torch.int64

# The C arguments of each function in order, as named in the tests below.
_PRODUCT = "data a b words O K x M bias y"
NAMES = {
    "mma_linear": _PRODUCT + " way ws bytes counters stream",
    "mma_gemm": _PRODUCT + " ws bytes counters stream",
    "mma_gemm_x1": _PRODUCT + " variant ws bytes counters stream",
    "mma_unpack": "data a b words K row0 rows out crews stream",
    "mma_rows": "data a b words K rows ids n out stream",
    "hold": "ns stream",
    "f8_size": "w ld O K heads ws bytes length stream",
    "f8_pack": "w ld O K heads core var capacity stream",
    "f8_unpack": "core heads var O K out ld stream",
    "f8_unpack_experts": "core heads var E O K ids n out ld stream",
    "f8_linear": "core heads var N K kind scale lds x ldx M y ldy ws bytes counters stream",
    "moe_way": "ids n E plan stream",
    "mma_moe": "data a b words E O K x T k gather plan act bias w fp32 ids y ws bytes counters stream",
    "mma_moe_unpack": "data a b words E O K P plan out stream",
    "decode": "core words nwords offs tables n tw V span_words span_ids spans out stream",
    "gemv": "core words nwords offs tables O K tw V span_words x bias y sum count stream",
    "pass_a": "w n len tw V bits stream",
    "pass_b": "w n len code offs out tw V stream",
    "fast_gemv": "core planes exc exc_base top O K x bias y stream",
    "fast_decode": "core planes exc exc_base top row0 rows ids n K out stream",
    "fast_gemm": "core planes exc exc_base top O K x M bias y ws bytes stream",
    "aux_create": "buffer bytes cell handle",
    "aux_part": "aux cus first second",
    "aux_reset": "aux stream",
    "aux_destroy": "aux",
    "mma12_aux_queue": "aux cus data a b words O K",
    "mma12_aux_linear": "aux cus data a b words O K x M bias y blas stream",
    "attn_decode": "q D kd kb kbb kt vd vb vbb vt tk tv tlen pairs G P scale out ws bytes counters stream",
}
for twin, of in [("mma12_linear", "mma_linear"), ("mma12_gemm", "mma_gemm"), ("mma12_gemm_x2", "mma_gemm"),
                 ("mma12_gemm_x3", "mma_gemm"), ("mma12_gemm_x1", "mma_gemm_x1"), ("mma12_unpack", "mma_unpack"),
                 ("mma12_unpack_part", "mma_unpack"), ("mma12_rows", "mma_rows"), ("mma12_moe", "mma_moe"),
                 ("mma12_moe_unpack", "mma_moe_unpack"), ("fast_bgemv", "fast_gemm")]:
    NAMES[twin] = NAMES[of]
NAMES = {name: args.split() for name, args in NAMES.items()}


def args_of(call):
    """The recorded call as a dictionary of its named arguments."""
    names = NAMES[call.name]
    assert len(call) - 1 == len(names), f"{call.name}: {len(call) - 1} arguments, not {len(names)}"
    return dict(zip(names, call[1:]))


def buf(n=64, dtype=torch.uint8):
    return torch.zeros(n, dtype=dtype)


def aligned(n, dtype=bf16, shift=0):
    """A contiguous tensor of n elements whose address is `shift` elements past a 16-byte boundary."""
    flat = torch.zeros(n + 16, dtype=dtype)
    step = 16 // flat.element_size()
    start = (-(flat.data_ptr() % 16) // flat.element_size()) % step + shift
    return flat[start:start + n]


def words_at(v, n):
    return ctypes.addressof(N._words(v, n, "the mma12 pack's parameters" if n == 4 else "the mma pack's parameters"))


@pytest.fixture
def gpus(monkeypatch):
    N._need.cache_clear()
    monkeypatch.setattr(N, "_kept", {})
    monkeypatch.setattr(N, "_done", {})
    yield TwoGpus(monkeypatch)
    N.local.fresh = False


@pytest.fixture
def asked(monkeypatch):
    """Every request to _counters, its own for the stream-less area included: (name, device, stream, n, least)."""
    seen = []
    real = N._counters

    def spy(name, d, s, n, least):
        seen.append((name, d, s, n, least))
        return real(name, d, s, n, least)

    monkeypatch.setattr(N, "_counters", spy)
    return seen


TIERS, SYM = [1, 2, 3], [5, 6, 7, 8]


class Mma:
    """A stand-in pack: the library answers before it reads a byte."""

    def __init__(self, twelve=False, on=None):
        self.data, self.a, self.b = aligned(64, torch.uint8), aligned(64, torch.uint8), aligned(64, i32)
        self.words = SYM if twelve else TIERS
        self.n = 4 if twelve else 3
        if on is not None:
            on.second(self.data, self.a, self.b)

    def arrays(self):
        return self.data, self.a, self.b, self.words


def one(calls, name):
    """The one recorded call of `name` among `calls`, as named arguments."""
    named = [c for c in calls if c.name == name]
    assert len(named) == 1, [c.name for c in calls]
    return args_of(named[0])


# ---- packed linear product ---------------------------------------------------------------------

@pytest.mark.parametrize("twelve", [False, True], ids=["mma", "mma12"])
def test_linear_hands_its_fifteen_arguments(gpus, asked, twelve):
    p = Mma(twelve)
    front, name = (N.mma12_linear, "mma12_linear") if twelve else (N.mma_linear, "mma_linear")
    bias = torch.zeros(4096, dtype=bf16)
    cases = [  # x, bias, way: M, bias passed, units asked
        (torch.zeros(3, 4096, dtype=bf16), buf(0, bf16), 7, 3, False, 64),
        (torch.zeros(129, 4096, dtype=bf16), bias, -1, 129, True, 128),
        (torch.zeros(0, 4096, dtype=bf16), buf(0, bf16), 2, 0, False, 0),
    ]
    for x, b, way, M, with_bias, units in cases:
        y = torch.zeros(max(M, 1), 4096, dtype=bf16)
        asked.clear()
        out, error, calls = REC.of(lambda: front(*p.arrays(), 4096, 4096, x, b, y, way))
        assert out is None and error is None
        assert [c.name for c in calls] == [name + "_workspace", name]
        assert calls[0][1:5] == [4096, 4096, M, way]
        a = one(calls, name)
        assert (a["data"], a["a"], a["b"], a["words"]) == (p.data.data_ptr(), p.a.data_ptr(), p.b.data_ptr(),
                                                        words_at(p.words, p.n))
        assert (a["O"], a["K"], a["x"], a["M"], a["y"], a["way"]) == (4096, 4096, x.data_ptr(), M, y.data_ptr(), way)
        assert a["bias"] == (bias.data_ptr() if with_bias else 0)
        assert (a["ws"], a["bytes"], a["stream"]) == (0, 0, gpus.streams[0])
        assert asked[0] == (name, 0, gpus.streams[0], units, 262144)
        held = N._done[(name, 0, gpus.streams[0])]
        assert a["counters"] == held[1] and held[2] >= 262144 and N._units(4096, M) == units


def test_units_and_the_way_memo(gpus):
    assert [N._units(O, M) for O, M in [(4096, 1), (4096, 128), (4096, 129), (4096, 256), (64, 1), (4096, 0),
                                        (63, 5)]] == [64, 64, 128, 128, 1, 0, 0]
    N._way.cache_clear()
    N.mma12_part_cus.cache_clear()
    for query in (N.mma_way, N.mma12_way, N.mma12_part_cus):
        answers = []
        _, _, calls = REC.of(lambda: answers.extend([query(8086, 4096, 4096, 512), query(8086, 4096, 4096, 512)]))
        assert len(calls) == 1 and calls[0][1:5] == [8086, 4096, 4096, 512] and answers[0] == answers[1]
        _, _, calls = REC.of(lambda: query(8086, 4096, 4096, 1024))
        assert len(calls) == 1


# ---- batched products --------------------------------------------------------------------------

def test_batched_products(gpus, asked):
    p, p12 = Mma(), Mma(True)
    x64, x3 = aligned(64 * 256).view(64, 256), aligned(3 * 256).view(3, 256)
    odd = aligned(3 * 256, shift=4).view(3, 256)  # 8 bytes past a 16-byte boundary
    y = torch.zeros(64, 128, dtype=bf16)
    bias = torch.zeros(128, dtype=bf16)
    cases = [  # front end, its arrays, x, bias, variant or None: C name, counters (n, least)
        (N.mma_gemm, p, x64, buf(0, bf16), None, "mma_gemm", (2, 65536)),
        (N.mma12_gemm, p12, odd, bias, None, "mma12_gemm", (2, 65536)),
        (N.mma_gemm_x1, p, x3, bias, 4, "mma_gemm_x1", (2, 262144)),
        (N.mma12_gemm_x1, p12, x64, buf(0, bf16), 5, "mma12_gemm_x1", (2, 262144)),
        (N.mma12_gemm_x2, p12, x3, buf(0, bf16), None, "mma12_gemm_x2", (2, 65536)),
        (N.mma12_gemm_x3, p12, x3, bias, None, "mma12_gemm_x3", (2, 65536)),
    ]
    for front, pack, x, b, variant, name, (n, least) in cases:
        asked.clear()
        more = () if variant is None else (variant,)
        _, error, calls = REC.of(lambda: front(*pack.arrays(), 128, 256, x, b, y, *more))
        assert error is None, name
        sizes = [128, 256, x.size(0)] + list(more)
        assert calls[0].name == name + "_workspace" and calls[0][1:] [:len(sizes)] == sizes
        a = one(calls, name)
        assert (a["x"], a["M"], a["y"], a["stream"]) == (x.data_ptr(), x.size(0), y.data_ptr(), gpus.streams[0])
        assert a["bias"] == (b.data_ptr() if b.numel() else 0) and a["words"] == words_at(pack.words, pack.n)
        assert a.get("variant", variant) == variant
        assert asked[0] == (name, 0, gpus.streams[0], n, least)


# ---- auxiliary cuBLAS context ------------------------------------------------------------------

class Empty:
    """A bias with no elements at an address (torch reports 0 for every empty tensor)."""

    def numel(self):
        return 0

    def data_ptr(self):
        return 4096

def test_auxiliary_context_passes_and_returns(gpus):
    p = Mma(True)
    buffer = buf(4096)
    blas = N.Blas()
    assert ctypes.sizeof(N.Blas) == 72 and [f[0] for f in N.Blas._fields_] == [
        "handle", "gemm_ex", "set_stream", "get_stream", "set_workspace", "set_cap", "get_cap", "workspace",
        "workspace_bytes"]
    x, y = torch.zeros(5, 256, dtype=bf16), torch.zeros(5, 128, dtype=bf16)
    empty = Empty()
    cases = [  # call, result, C name, arguments checked
        (lambda: N.aux_create(buffer, 512), None, "aux_create",
         {"buffer": buffer.data_ptr(), "bytes": 4096, "cell": 512}),
        (lambda: N.aux_part(1234, 6), (0, 0, 0), "aux_part", {"aux": 1234, "cus": 6}),
        (lambda: N.aux_reset(1234), 0, "aux_reset", {"aux": 1234, "stream": gpus.streams[0]}),
        (lambda: N.aux_destroy(1234), 0, "aux_destroy", {"aux": 1234}),
        (lambda: N.mma12_aux_queue(1234, 3, p.data, p.a, p.b, SYM, 128, 256), 0, "mma12_aux_queue",
         {"cus": 3, "data": p.data.data_ptr(), "words": words_at(SYM, 4), "O": 128, "K": 256}),
        (lambda: N.mma12_aux_linear(1234, 3, p.data, p.a, p.b, SYM, 128, 256, x, None, y, blas), 0,
         "mma12_aux_linear", {"x": x.data_ptr(), "M": 5, "bias": 0, "y": y.data_ptr(),
                              "blas": ctypes.addressof(blas), "stream": gpus.streams[0]}),
        (lambda: N.mma12_aux_linear(1234, 3, p.data, p.a, p.b, SYM, 128, 256, x, empty, y, blas), 0,
         "mma12_aux_linear", {"bias": empty.data_ptr()}),
    ]
    for call, result, name, want in cases:
        out, error, calls = REC.of(call)
        assert error is None and out == result, name
        a = one(calls, name)
        assert {k: a[k] for k in want} == want, name


# ---- decodes and row gathers -------------------------------------------------------------------

def test_decodes_and_gathers(gpus):
    p, p12 = Mma(), Mma(True)
    out = aligned(128 * 4096, torch.int16)
    ids = torch.tensor([3, 0, 63], dtype=i64)
    rows_out = torch.zeros(3, 256, dtype=torch.int16)
    cases = [  # call, C name, arguments checked
        (lambda: N.mma_unpack(*p.arrays(), 4096, 0, 128, out, 0), "mma_unpack",
         {"K": 4096, "row0": 0, "rows": 128, "out": out.data_ptr(), "crews": 0, "words": words_at(TIERS, 3)}),
        (lambda: N.mma12_unpack(*p12.arrays(), 4096, 64, 0, out[:0], 9), "mma12_unpack",
         {"row0": 64, "rows": 0, "crews": 9}),
        (lambda: N.mma12_unpack_part(*p12.arrays(), 4096, 0, 128, out, 40), "mma12_unpack_part",
         {"crews": 40, "rows": 128}),
        (lambda: N.mma_rows(*p.arrays(), 256, 64, ids, rows_out), "mma_rows",
         {"K": 256, "rows": 64, "ids": ids.data_ptr(), "n": 3, "out": rows_out.data_ptr()}),
        (lambda: N.mma12_rows(*p12.arrays(), 256, 64, ids[:0], rows_out), "mma12_rows", {"n": 0}),
        (lambda: N.hold(0), "hold", {"ns": 0}),
    ]
    for call, name, want in cases:
        _, error, calls = REC.of(call)
        assert error is None, name
        a = one(calls, name)
        assert {k: a[k] for k in want} == want and a["stream"] == gpus.streams[0], name
    big = aligned(128 * 4096 + 8, torch.int16)
    _, error, calls = REC.of(lambda: N.mma_unpack(*p.arrays(), 4096, 0, 128, big, 0))
    assert error is None and one(calls, "mma_unpack")["out"] == big.data_ptr()


# ---- 8-bit float front ends --------------------------------------------------------------------

def test_f8_front_ends(gpus, asked):
    w = buf(4096)
    heads, core, var = buf(16384, i32), buf(64), buf(100, i32)
    x, y = torch.zeros(4, 512, dtype=bf16), torch.zeros(4, 8192, dtype=bf16)
    xs, ys = x[:, :256], y[:, :4096]  # rows taken from wider tensors
    ids = buf(0, i32)
    scale = buf(32, torch.float32)
    cases = [  # call, result, C name, arguments checked, counters asked
        (lambda: N.f8_size(w, 4096, 4096, 4096, heads), 0, "f8_size",
         {"ld": 4096, "O": 4096, "heads": heads.data_ptr()}, []),
        (lambda: N.f8_pack(w, 4096, 4096, 4096, heads, core, var), None, "f8_pack",
         {"core": core.data_ptr(), "var": var.data_ptr(), "capacity": 100}, []),
        (lambda: N.f8_unpack(core, heads, var, 100, 200, w, 256), None, "f8_unpack",
         {"O": 100, "K": 200, "ld": 256}, []),
        (lambda: N.f8_unpack_experts(core, heads, var, 4, 64, 128, ids, w, 128), None, "f8_unpack_experts",
         {"E": 4, "n": 0, "ids": ids.data_ptr()}, []),
        (lambda: N.f8_linear(core, heads, var, 4096, 256, 2, scale, 1, xs, ys), None, "f8_linear",
         {"N": 4096, "K": 256, "kind": 2, "lds": 1, "x": xs.data_ptr(), "ldx": 512, "M": 4, "ldy": 8192},
         [("f8_linear", 0, gpus.streams[0], 32, 1024)]),
        (lambda: N.f8_linear(core, heads, var, 262144, 256, 0, scale, 7, xs, ys), None, "f8_linear",
         {"N": 262144, "lds": 7}, [("f8_linear", 0, gpus.streams[0], 2048, 1024)]),
    ]
    for call, result, name, want, counters in cases:
        asked.clear()
        out, error, calls = REC.of(call)
        assert error is None and out == result, name
        a = one(calls, name)
        assert {k: a[k] for k in want} == want and a["stream"] == gpus.streams[0], name
        assert asked[:len(counters)] == counters, name
    assert N._done[("f8_linear", 0, gpus.streams[0])][2] == 2048


# ---- mixture-of-experts front ends -------------------------------------------------------------

def test_moe_front_ends(gpus, asked):
    p, p12 = Mma(), Mma(True)
    E, O, K_ = 8, 1024, 256
    x10 = torch.zeros(10, K_, dtype=bf16)
    plan = buf(2 + 2 * E + 40, i32)
    ids = torch.zeros(40, dtype=i64)
    y = torch.zeros(10, O, dtype=bf16)
    w32, w16 = torch.zeros(40), torch.zeros(40, dtype=bf16)
    none32, none16 = torch.zeros(0), buf(0, bf16)
    bias = torch.zeros(E * O + 5, dtype=bf16)
    cases = [  # front end, pack, x, k, gather, act, bias, w: T, weighted, fp32 flag, counters n
        (N.mma_moe, p, x10, 4, 0, 1, buf(0, bf16), none16, 2, 0, 0, 8 * 8),
        (N.mma12_moe, p12, x10, 4, 0, 0, bias, none32, 2, 0, 1, 16 * 8),
        (N.mma_moe, p, x10, 4, 1, 0, buf(0, bf16), w16, 10, 1, 0, 16 * 8),
        (N.mma12_moe, p12, x10, 1, 1, 1, bias, w32, 10, 1, 1, 8 * 8),
        (N.mma_moe, p, x10[:1], 1, 1, 0, buf(0, bf16), none16, 1, 0, 0, 16 * 1),
    ]
    for front, pack, x, k, gather, act, b, w, T, weighted, fp32, n in cases:
        asked.clear()
        name = front.__name__
        _, error, calls = REC.of(lambda: front(*pack.arrays(), E, O, K_, x, k, gather, plan, act, b, w, ids, y))
        assert error is None
        assert calls[0].name == name + "_workspace" and calls[0][1:8] == [E, O, K_, T, k, act, weighted]
        a = one(calls, name)
        assert (a["T"], a["k"], a["gather"], a["act"], a["fp32"]) == (T, k, gather, act, fp32)
        assert a["bias"] == (b.data_ptr() if b.numel() else 0)
        assert (a["w"], a["ids"]) == ((w.data_ptr(), ids.data_ptr()) if weighted else (0, 0))
        assert (a["plan"], a["y"], a["stream"]) == (plan.data_ptr(), y.data_ptr(), gpus.streams[0])
        assert asked[0] == (name, 0, gpus.streams[0], n, 65536)
        assert N._done[(name, 0, gpus.streams[0])][2] == 65536
    _, error, calls = REC.of(lambda: N.moe_way(ids, E, plan[:2 + 2 * E + 40]))
    assert error is None and one(calls, "moe_way") == {"ids": ids.data_ptr(), "n": 40, "E": E,
                                                         "plan": plan.data_ptr(), "stream": gpus.streams[0]}
    out = buf(E * O * K_, torch.int16)
    for front, pack in [(N.mma_moe_unpack, p), (N.mma12_moe_unpack, p12)]:
        _, error, calls = REC.of(lambda: front(*pack.arrays(), E, O, K_, 40, plan, out))
        a = one(calls, front.__name__)
        assert error is None and (a["P"], a["plan"], a["out"]) == (40, plan.data_ptr(), out.data_ptr())
    _, _, calls = REC.of(lambda: [N.mma_moe(*p.arrays(), E, O, K_, x10, 4, 0, plan, 1, buf(0, bf16), none16, ids, y)
                                  for _ in range(2)])
    products = [args_of(c) for c in calls if c.name == "mma_moe"]
    assert len(products) == 2 and products[0]["words"] == products[1]["words"] == words_at(TIERS, 3)


# ---- entropy-packed dense layout ---------------------------------------------------------------

def test_dense_front_ends(gpus):
    core, stream, offs, tables = buf(64), buf(40, i32), buf(96, i32), buf(16, i32)
    out = buf(1_000_000, torch.int16)
    spans = torch.tensor([2, 0, 1], dtype=i64)
    x, bias, y = buf(4096, bf16), torch.zeros(64, dtype=bf16), buf(64, bf16)
    sum_, count = torch.zeros(64), buf(64, i32)
    cases = [  # call, C name, arguments checked
        (lambda: N.decode(core, stream, offs, tables, 1_000_000, 16384, 4, 9, buf(0, i64), out), "decode",
         {"nwords": 40, "n": 1_000_000, "tw": 16384, "V": 4, "span_words": 9, "spans": 0}),
        (lambda: N.decode(core, stream, offs, tables, 1_000_000, 16384, 4, 9, spans, out[:49152]), "decode",
         {"spans": 3, "span_ids": spans.data_ptr()}),
        (lambda: N.gemv(core, stream, offs, tables, 64, 4096, 16384, 4, 9, x, buf(0, bf16), y, buf(0), buf(0, i32)),
         "gemv", {"O": 64, "K": 4096, "bias": 0}),
        (lambda: N.gemv(core, stream, offs, tables, 64, 3072, 16384, 4, 9, x, bias, y, sum_, count), "gemv",
         {"K": 3072, "bias": bias.data_ptr(), "sum": sum_.data_ptr(), "count": count.data_ptr()}),
    ]
    for call, name, want in cases:
        _, error, calls = REC.of(call)
        assert error is None, name
        a = one(calls, name)
        assert {k: a[k] for k in want} == want and a["stream"] == gpus.streams[0], name
    for n, spans_wanted in [(40_000, 3), (32_768, 2), (0, 0)]:
        w = buf(n, torch.int16)
        bits, error, calls = REC.of(lambda: N.pass_a(w, buf(256), 16384, 4))
        assert error is None and bits.dtype == i32 and bits.numel() == 32 * spans_wanted
        a = one(calls, "pass_a")
        assert (a["w"], a["n"], a["tw"], a["V"], a["bits"]) == (w.data_ptr(), n, 16384, 4, bits.data_ptr())
    w = buf(100, torch.int16)
    stream_out = buf(7, i32)
    _, error, calls = REC.of(lambda: N.pass_b(w, buf(256), buf(256, i32), offs, stream_out, 64, 2))
    assert error is None and one(calls, "pass_b")["out"] == stream_out.data_ptr()


# ---- fast layout -------------------------------------------------------------------------------

def test_fast_front_ends(gpus):
    core, planes, exc, exc_base = buf(64), buf(64, i32), buf(64), buf(64, i32)
    arrays = (core, planes, exc, exc_base, -1)
    x5, x4 = torch.zeros(5, 4096, dtype=bf16), torch.zeros(4, 4096, dtype=bf16)
    y = torch.zeros(5, 64, dtype=bf16)
    bias = torch.zeros(64, dtype=bf16)
    out = buf(16384, torch.int16)
    ids = torch.tensor([4, 1, 9], dtype=i64)
    cases = [  # call, C name, arguments checked
        (lambda: N.fast_gemv(*arrays, 64, 4096, x5[0], buf(0, bf16), y), "fast_gemv",
         {"top": -1, "O": 64, "K": 4096, "bias": 0}),
        (lambda: N.fast_gemm(*arrays, 64, 4096, x5, bias, y), "fast_gemm",
         {"M": 5, "bias": bias.data_ptr(), "ws": 0, "bytes": 0}),
        (lambda: N.fast_bgemv(*arrays, 64, 4096, x4, buf(0, bf16), y), "fast_bgemv", {"M": 4, "bias": 0}),
        (lambda: N.fast_decode(*arrays, 10, 4, buf(0, i64), 4096, out), "fast_decode",
         {"row0": 10, "rows": 4, "n": 0, "K": 4096}),
        (lambda: N.fast_decode(*arrays, 10, 4, ids, 4096, out[:12288]), "fast_decode",
         {"row0": 10, "rows": 4, "n": 3, "ids": ids.data_ptr()}),
    ]
    for call, name, want in cases:
        _, error, calls = REC.of(call)
        assert error is None, name
        a = one(calls, name)
        assert {k: a[k] for k in want} == want and a["stream"] == gpus.streams[0], name
        if name in ("fast_gemm", "fast_bgemv"):
            assert calls[0].name == name + "_workspace" and calls[0][1:4] == [64, 4096, a["M"]]


# ---- plain attention decode --------------------------------------------------------------------

class Attn:
    """A plain attention decode's tensors: queries [pairs, G, D], a key and a value pack, the tail's
    keys and values and the output; `call` hands them over with the sizes of a case."""

    def __init__(self, pairs, G, D, on=None):
        self.q = torch.zeros(max(pairs, 1), G, D, dtype=bf16)
        self.k, self.v = Mma(), Mma()
        self.tk, self.tv = buf(64 * D, bf16), buf(64 * D, bf16)
        self.out = torch.zeros_like(self.q)
        if on is not None:
            on.second(self.q)

    def call(self, kt, vt, tlen, pairs, G, P, scale, q=None):
        return N.attn_decode(self.q if q is None else q, self.k.data, self.k.a, self.k.b, kt, self.v.data, self.v.a,
                             self.v.b, vt, self.tk, self.tv, tlen, pairs, G, P, scale, self.out)

    def addresses(self):
        return {"q": self.q.data_ptr(), "kd": self.k.data.data_ptr(), "kb": self.k.a.data_ptr(),
                "kbb": self.k.b.data_ptr(), "vd": self.v.data.data_ptr(), "vb": self.v.a.data_ptr(),
                "vbb": self.v.b.data_ptr(), "tk": self.tk.data_ptr(), "tv": self.tv.data_ptr(),
                "out": self.out.data_ptr()}


def test_plain_attention_decode_hands_its_arguments(gpus, asked):
    s = gpus.streams[0]
    cases = [  # D, G, tlen, P, pairs, key words, value words, scale
        (64, 1, 0, 1, 3, [1, 2, 3], [4, 5, 6], 2.0),
        (128, 16, 63, 2, 1, [7, -1, 2 ** 32 + 5], [0, 0, 0], 0.5),
        (128, 4, 5, 0, 5000, (9, 8, 7), [1, 1, 1], 3),  # a tail alone; more pairs than the least counter area
        (64, 8, 0, 1, 0, [2, 2, 2], [3, 3, 3], 1.0),
        (128, 2, 1, 1, 2, [5, 5, 5], [6, 6, 6], 128 ** -0.5),  # the scale of head size 128, every bit of it
    ]
    size = 0  # of the counter area, which grows and is never given back
    for D, G, tlen, P, pairs, kt, vt, scale in cases:
        t = Attn(pairs, G, D)
        asked.clear()
        out, error, calls = REC.of(lambda: t.call(kt, vt, tlen, pairs, G, P, scale))
        assert out is None and error is None, (D, G, tlen, P, error)
        assert [c.name for c in calls] == ["attn_decode_workspace", "attn_decode"]
        assert calls[0][1:5] == [D, tlen, pairs, P]
        a = one(calls, "attn_decode")
        assert {k: a[k] for k in t.addresses()} == t.addresses()
        assert (a["D"], a["tlen"], a["pairs"], a["G"], a["P"]) == (D, tlen, pairs, G, P)
        assert isinstance(a["scale"], float) and a["scale"] == scale  # the float given, not cut to an integer
        assert (a["kt"], a["vt"]) == (words_at(kt, 3), words_at(vt, 3))
        assert list(N._words(kt, 3, "")) == [w % 2 ** 32 for w in kt]
        assert (a["ws"], a["bytes"], a["stream"]) == (0, 0, s)  # this library asks for no workspace
        assert asked[0] == ("attn_decode", 0, s, pairs, 4096)
        size = max(size, pairs, 4096)
        held = N._done[("attn_decode", 0, s)]
        assert a["counters"] == held[1] and held[2] == size
    assert size == 5000
    assert list(N._words([7, -1, 2 ** 32 + 5], 3, "")) == [7, 4294967295, 5]


def test_plain_attention_decode_takes_the_workspace_it_is_told(gpus, monkeypatch):
    real = N._query["attn_decode"]

    def answers(*args):  # the library's own query, recorded, and a larger answer
        status = real(*args)
        ctypes.cast(args[-1], ctypes.POINTER(ctypes.c_size_t))[0] = 8192
        return status

    monkeypatch.setitem(N._query, "attn_decode", answers)
    t = Attn(2, 4, 128)
    s = gpus.streams[0]
    _, error, calls = REC.of(lambda: t.call(TIERS, TIERS, 0, 2, 4, 1, 1.0))
    kept = N._kept[(0, s)]
    assert error is None and [c.name for c in calls] == ["attn_decode_workspace", "attn_decode"]
    assert (one(calls, "attn_decode")["ws"], one(calls, "attn_decode")["bytes"]) == (kept[1], 8192) == (
        kept[0].data_ptr(), kept[0].numel())
    _, error, calls = REC.of(lambda: t.call(TIERS, TIERS, 0, 2, 4, 1, 1.0))  # asked once, kept
    assert error is None and [c.name for c in calls] == ["attn_decode"] and one(calls, "attn_decode")["ws"] == kept[1]


def test_plain_attention_decode_runs_on_the_queries_gpu(gpus, asked):
    g = gpus
    far = Attn(3, 2, 64, on=g)  # the queries on GPU 1, the packs, the tail and out on GPU 0
    g.reset()
    _, error, calls = REC.of(lambda: far.call(TIERS, TIERS, 0, 3, 2, 1, 1.0))
    a = one(calls, "attn_decode")
    assert error is None and g.entered == [1] and g.current == 0 and set(g.asked) == {(1, 1)}
    assert a["q"] == far.q.data_ptr() and a["stream"] == g.streams[1]
    assert asked[0] == ("attn_decode", 1, g.streams[1], 3, 4096)
    assert a["counters"] == N._done[("attn_decode", 1, g.streams[1])][1]
    near = Attn(3, 2, 64)
    g.second(near.k.data, near.tk, near.out)  # only the queries decide
    g.reset()
    g.streams[0] = g.pair[1]  # another stream of GPU 0: a counter area of its own
    asked.clear()
    _, error, calls = REC.of(lambda: near.call(TIERS, TIERS, 0, 3, 2, 1, 1.0))
    a = one(calls, "attn_decode")
    assert error is None and g.entered == [] and a["stream"] == g.pair[1]
    assert asked[0] == ("attn_decode", 0, g.pair[1], 3, 4096)
    assert a["counters"] == N._done[("attn_decode", 0, g.pair[1])][1] != N._done[("attn_decode", 1, g.streams[1])][1]


# ---- refusals ----------------------------------------------------------------------------------

def _meta(n, dtype=torch.uint8):
    return torch.empty(n, dtype=dtype, device="meta")


def test_refusals_call_nothing(gpus):
    p, p12 = Mma(), Mma(True)
    far = Mma(on=gpus)  # on GPU 1
    far12 = Mma(True, on=gpus)
    x = torch.zeros(3, 4096, dtype=bf16)
    y = torch.zeros(3, 4096, dtype=bf16)
    none = buf(0, bf16)
    out = aligned(128 * 4096, torch.int16)
    ids = torch.tensor([1, 2], dtype=i64)
    rows_out = torch.zeros(2, 256, dtype=torch.int16)
    E, plan = 4, buf(2 + 8 + 2, i32)
    mx = torch.zeros(2, 256, dtype=bf16)
    my = torch.zeros(2, 128, dtype=bf16)
    core, st, offs, tables = buf(64), buf(4, i32), buf(32, i32), buf(4, i32)
    fast = (buf(64), buf(64, i32), buf(64), buf(64, i32), 0)
    meta = _meta(64)
    linear = "O a multiple of 64, K of 16, X contiguous [M, K]"
    small = "O a multiple of 64, K of 16, up to 64 tokens, X contiguous [M, K]"
    x1 = "O a multiple of 64, K of 64, X contiguous [M, K]"
    gather = "ids int64 and out [n, K] on the pack's GPU, K a multiple of 16, rows of 64"
    moe_x, moe_w = "X contiguous [., K], plan int32", "weights bf16 or fp32, ids int64"
    moe_b, moe_on = "bias bf16, contiguous [E, O], on the pack's GPU", "every tensor on the pack's GPU"
    bgemv = "K a multiple of 512, X contiguous [M, K], M 2, 4, 8 or 16"
    fgemm = "K a multiple of 64, X contiguous [M, K]"
    off = "the pack's arrays on the GPU"
    odd = aligned(3 * 256, shift=4).view(3, 256)
    attn, far_attn = Attn(2, 4, 64), Attn(2, 4, 64, on=gpus)
    head = "head_dim 64 or 128, up to 16 queries a KV head"

    def plain(D=64, G=4, tlen=0, P=1, kt=TIERS, vt=TIERS, t=attn, q=None):
        return lambda: t.call(kt, vt, tlen, 2, G, P, 1.0, q if q is not None else
                              (t.q if D == 64 else torch.zeros(2, G, D, dtype=bf16)))

    cases = [  # call, exception, text, whether the device was entered first
        (plain(D=96), RuntimeError, head, False),
        (plain(D=256), RuntimeError, head, False),
        (plain(G=0), RuntimeError, head, False),
        (plain(G=17), RuntimeError, head, False),
        (plain(tlen=64), RuntimeError, head, False),
        (plain(tlen=0, P=0), RuntimeError, head, False),
        (plain(q=torch.zeros(2, 64, 4, dtype=bf16).transpose(1, 2)), RuntimeError, head, False),
        (plain(kt=[1, 2]), RuntimeError, "the mma pack's parameters", False),
        (plain(kt=[1, 2, 3, 4], D=96), RuntimeError, "the mma pack's parameters", False),
        (plain(vt=[1, 2]), RuntimeError, "the mma pack's parameters", False),
        (plain(t=far_attn, kt=[1, 2]), RuntimeError, "the mma pack's parameters", True),
        (plain(t=far_attn, G=17), RuntimeError, head, True),
        (lambda: N.mma_linear(*p.arrays()[:3], TIERS, 100, 4096, x, none, y, 0), RuntimeError, linear, False),
        (lambda: N.mma_linear(*p.arrays()[:3], TIERS, 4096, 4100, x, none, y, 0), RuntimeError, linear, False),
        (lambda: N.mma12_linear(*p12.arrays(), 4096, 4096, torch.zeros(4096, 3, dtype=bf16).T, none, y, 0),
         RuntimeError, linear, False),
        (lambda: N.mma_linear(*p.arrays(), 4096, 4096, x[:, :4095], none, y, 0), RuntimeError, linear, False),
        (lambda: N.mma_linear(*p.arrays(), 4096, 4096, torch.zeros(3, 4096, 0, dtype=bf16), none, y, 0),
         RuntimeError, linear, False),
        (lambda: N.mma_moe(*p.arrays(), 4, 128, 256, torch.zeros(2, 256, 0, dtype=bf16), 1, 1, buf(12, i32), 0, none,
                           none, buf(2, i64), y), RuntimeError, "X contiguous [., K], plan int32", False),
        (lambda: N.mma_linear(*far.arrays()[:3], [1, 2], 4096, 4096, x, none, y, 0), RuntimeError,
         "the mma pack's parameters", False),
        (lambda: N.mma12_linear(*far12.arrays()[:3], [1, 2, 3], 4096, 4096, x, none, y, 0), RuntimeError,
         "the mma12 pack's parameters", False),
        (lambda: N.mma_linear(*far.arrays(), 100, 4096, x, none, y, 0), RuntimeError, linear, True),
        (lambda: N.mma_gemm(*p.arrays(), 128, 256, torch.zeros(65, 256, dtype=bf16), none, my), RuntimeError, small,
         False),
        (lambda: N.mma_gemm(*p.arrays()[:3], [1, 2, 3, 4], 128, 256, mx, none, my), RuntimeError,
         "the mma pack's parameters", False),
        (lambda: N.mma12_gemm_x1(*p12.arrays(), 128, 48, torch.zeros(2, 48, dtype=bf16), none, my, 4), RuntimeError,
         x1, False),
        (lambda: N.mma_gemm_x1(*p.arrays(), 128, 256, odd, none, my, 4), RuntimeError, x1, False),
        (lambda: N.mma12_gemm_x2(*p12.arrays(), 128, 256, odd, none, my), RuntimeError, x1, False),
        (lambda: N.mma12_gemm_x2(*far12.arrays()[:3], [1, 2, 3], 128, 256, mx, none, my), RuntimeError,
         "the mma12 pack's parameters", True),
        (lambda: N.mma12_gemm_x3(p12.data, p12.a[:63], p12.b, SYM, 128, 256, mx, none, my), RuntimeError,
         "the pack's arrays 16-byte aligned (pack_mma12)", False),
        (lambda: N.mma12_gemm_x3(p12.data[1:], p12.a, p12.b, SYM, 128, 256, mx, none, my), RuntimeError,
         "the pack's arrays 16-byte aligned (pack_mma12)", False),
        (lambda: N.mma12_aux_queue(1, 1, *p12.arrays()[:3], [1, 2, 3], 128, 256), RuntimeError,
         "the mma12 pack's parameters", False),
        (lambda: N.mma12_aux_linear(1, 1, *p12.arrays()[:3], [1, 2, 3], 128, 256, mx, None, my, N.Blas()),
         RuntimeError, "the mma12 pack's parameters", False),
        (lambda: N.mma_unpack(*p.arrays(), 4096, 32, 128, out, 0), RuntimeError, "rows a multiple of 64", False),
        (lambda: N.mma_unpack(*p.arrays(), 4096, 0, 100, out, 0), RuntimeError, "rows a multiple of 64", False),
        (lambda: N.mma12_unpack(*p12.arrays(), 4096, 0, 128, out[:-1], 0), RuntimeError, "rows a multiple of 64",
         False),
        (lambda: N.mma12_unpack(*far12.arrays(), 4096, 64, 100, out, 0), RuntimeError, "rows a multiple of 64", True),
        (lambda: N.mma12_unpack_part(*p12.arrays(), 4112, 0, 64, out, 1), RuntimeError,
         "K a multiple of 64, out 16-byte aligned", False),
        (lambda: N.mma12_unpack_part(*p12.arrays()[:3], [1, 2, 3], 4096, 0, 64, out[1:], 1), RuntimeError,
         "K a multiple of 64, out 16-byte aligned", False),
        (lambda: N.mma_rows(*p.arrays(), 256, 64, ids.int(), rows_out), RuntimeError, gather, False),
        (lambda: N.mma_rows(*p.arrays(), 256, 64, gpus.second(ids.clone()), rows_out), RuntimeError, gather, False),
        (lambda: N.mma_rows(*p.arrays(), 256, 64, ids, torch.zeros(256, 2, dtype=torch.int16).T), RuntimeError,
         gather, False),
        (lambda: N.mma12_rows(*p12.arrays(), 256, 1000, ids, rows_out), RuntimeError, gather, False),
        (lambda: N.mma_rows(*p.arrays(), 4100, 64, ids, rows_out), RuntimeError, gather, False),
        (lambda: N.mma_rows(*p.arrays(), 256, 64, ids, rows_out[:1]), RuntimeError, gather, False),
        (lambda: N.moe_way(ids, E, plan[:-1]), RuntimeError, "ids int64, the plan int32 on the same GPU", False),
        (lambda: N.moe_way(torch.zeros(2, 2, dtype=i64).T, E, plan), RuntimeError,
         "ids int64, the plan int32 on the same GPU", False),
        (lambda: N.moe_way(ids.int(), E, plan), RuntimeError, "ids int64, the plan int32 on the same GPU", False),
        (lambda: N.mma_moe(*p.arrays(), E, 128, 256, mx.T, 1, 1, plan, 0, none, none, ids, my), RuntimeError, moe_x,
         False),
        (lambda: N.mma_moe(*p.arrays(), E, 128, 256, mx, 1, 1, plan.long(), 0, none, none, ids, my), RuntimeError,
         moe_x, False),
        (lambda: N.mma_moe(*p.arrays(), E, 128, 256, mx, 1, 1, plan, 0, none, torch.zeros(2, dtype=torch.float16),
                           ids, my), RuntimeError, moe_w, False),
        (lambda: N.mma_moe(*p.arrays(), E, 128, 256, mx, 1, 1, plan, 0, none, torch.zeros(2), ids.int(), my),
         RuntimeError, moe_w, False),
        (lambda: N.mma12_moe(*p12.arrays(), E, 128, 256, mx, 1, 1, plan, 0, torch.zeros(E * 128), none, ids, my),
         RuntimeError, moe_b, False),
        (lambda: N.mma12_moe(*p12.arrays(), E, 128, 256, mx, 1, 1, plan, 0, torch.zeros(E * 128 - 1, dtype=bf16),
                             none, ids, my), RuntimeError, moe_b, False),
        (lambda: N.mma_moe(*p.arrays(), E, 128, 256, mx, 1, 1, plan, 0, none, none, ids,
                           gpus.second(torch.zeros(2, 128, dtype=bf16))), RuntimeError, moe_on, False),
        (lambda: N.mma_moe(*p.arrays()[:3], [1, 2, 3, 4], E, 128, 256, mx, 1, 1, plan, 0, none, none, ids, my),
         RuntimeError, "the mma pack's parameters", False),
        (lambda: N.mma12_moe_unpack(*p12.arrays()[:3], [1, 2, 3], E, 128, 256, 2, plan, out), RuntimeError,
         "the mma12 pack's parameters", False),
        (lambda: N.mma_moe_unpack(*p.arrays(), E, 128, 1024, 2, plan, out[:E * 128 * 1024 - 1]), RuntimeError,
         "the plan int32, out [E O, K]", False),
        (lambda: N.mma_moe_unpack(*p.arrays(), E, 128, 256, 2, gpus.second(plan.clone()), out), RuntimeError,
         moe_on, False),
        (lambda: N.decode(core, st, offs, tables, 1_000_000, 16384, 4, 9, buf(0, i64), buf(999_999, torch.int16)),
         RuntimeError, "the output is too small", False),
        (lambda: N.decode(core, st, offs, tables, 10, 16384, 4, 9, torch.zeros(3, dtype=i64),
                          buf(49151, torch.int16)), RuntimeError, "the output is too small", False),
        (lambda: N.gemv(core, st, offs, tables, 64, 3072, 16384, 4, 9, mx, none, my, buf(0), buf(0, i32)),
         RuntimeError, "gemv: shapes this product does not take", False),
        (lambda: N.gemv(core, st, offs, tables, 64, 4224, 16384, 16, 9, mx, none, my, buf(64), buf(64, i32)),
         RuntimeError, "gemv: shapes this product does not take", False),
        (lambda: N.gemv(core, st, offs, tables, 64, 0, 16384, 4, 9, mx, none, my, buf(0), buf(0, i32)),
         ZeroDivisionError, None, False),
        (lambda: N.gemv(core, st, offs, tables, 64, 4096, 16384, 0, 9, mx, none, my, buf(0), buf(0, i32)),
         ZeroDivisionError, None, False),
        (lambda: N.pass_a(buf(100, torch.int16), buf(256), 0, 4), ZeroDivisionError, None, False),
        (lambda: N.fast_gemv(*fast, 64, 4160, mx, none, my), RuntimeError, "rows a multiple of 128 long", False),
        (lambda: N.fast_decode(*fast, 10, 4, buf(0, i64), 4096, buf(16383, torch.int16)), RuntimeError,
         "rows a multiple of 128 long, room for them", False),
        (lambda: N.fast_decode(*fast, 10, 4, torch.zeros(3, dtype=i64), 4096, buf(12287, torch.int16)), RuntimeError,
         "rows a multiple of 128 long, room for them", False),
        (lambda: N.fast_gemm(*fast, 64, 4096, torch.zeros(4096, 5, dtype=bf16).T, none, my), RuntimeError, fgemm,
         False),
        (lambda: N.fast_gemm(*fast, 64, 4096, torch.zeros(5, 4095, dtype=bf16), none, my), RuntimeError, fgemm, False),
        (lambda: N.fast_gemm(*fast, 64, 96, torch.zeros(5, 96, dtype=bf16), none, my), RuntimeError, fgemm, False),
        (lambda: N.fast_gemm(*fast, 64, 4096, torch.zeros(5, 4096, 0, dtype=bf16), none, my), RuntimeError, fgemm,
         False),
        (lambda: N.fast_bgemv(*fast, 64, 4096, torch.zeros(4, 4096, 0, dtype=bf16), none, my), RuntimeError, bgemv,
         False),
        (lambda: N.fast_bgemv(*fast, 64, 4096, torch.zeros(3, 4096, dtype=bf16), none, my), RuntimeError, bgemv,
         False),
        (lambda: N.fast_bgemv(*fast, 64, 4096, torch.zeros(32, 4096, dtype=bf16), none, my), RuntimeError, bgemv,
         False),
        (lambda: N.fast_bgemv(*fast, 64, 4160, torch.zeros(4, 4160, dtype=bf16), none, my), RuntimeError, bgemv,
         False),
        (lambda: N.fast_gemm(*fast, 64, 4096, torch.zeros(4096, dtype=bf16), none, my), IndexError, None, False),
        (lambda: N.fast_bgemv(*fast, 64, 4096, torch.zeros(4096, dtype=bf16), none, my), IndexError, None, False),
        (lambda: N.step(*p12.arrays()[:3], TIERS, 4, (128, 256), None, [None]), RuntimeError,
         "the pack's mma or mma12 parameters", False),
        (lambda: N.step(*p.arrays(), 3, (128, 256, 1), None, [None]), ValueError, None, False),
        # A pack whose first array is on no GPU, for every layout.
        (lambda: N.mma_linear(meta, p.a, p.b, TIERS, 64, 64, mx, none, my, 0), RuntimeError, off, False),
        (lambda: N.mma12_gemm(meta, p.a, p.b, SYM, 64, 64, mx, none, my), RuntimeError, off, False),
        (lambda: N.mma_gemm_x1(meta, p.a, p.b, TIERS, 64, 64, mx, none, my, 4), RuntimeError, off, False),
        (lambda: N.mma12_gemm_x2(meta, p.a, p.b, SYM, 64, 64, mx, none, my), RuntimeError, off, False),
        (lambda: N.mma_unpack(meta, p.a, p.b, TIERS, 64, 0, 64, out, 0), RuntimeError, off, False),
        (lambda: N.mma12_rows(meta, p.a, p.b, SYM, 256, 64, ids, rows_out), RuntimeError, off, False),
        (lambda: N.moe_way(_meta(2, i64), E, plan), RuntimeError, off, False),
        (lambda: N.mma_moe(meta, p.a, p.b, TIERS, E, 128, 256, mx, 1, 1, plan, 0, none, none, ids, my), RuntimeError,
         off, False),
        (lambda: N.mma12_moe_unpack(meta, p.a, p.b, SYM, E, 128, 256, 2, plan, out), RuntimeError, off, False),
        (lambda: N.f8_size(meta, 64, 64, 128, buf(8, i32)), RuntimeError, off, False),
        (lambda: N.f8_pack(meta, 64, 64, 128, buf(8, i32), buf(64), buf(8, i32)), RuntimeError, off, False),
        (lambda: N.f8_unpack(meta, buf(8, i32), buf(8, i32), 64, 128, buf(64), 128), RuntimeError, off, False),
        (lambda: N.f8_unpack_experts(meta, buf(8, i32), buf(8, i32), 2, 64, 128, buf(1, i32), buf(64), 128),
         RuntimeError, off, False),
        (lambda: N.f8_linear(meta, buf(8, i32), buf(8, i32), 64, 128, 0, buf(1), 1, mx, my), RuntimeError, off, False),
        (lambda: N.decode(meta, st, offs, tables, 10, 16384, 4, 9, buf(0, i64), out), RuntimeError, off, False),
        (lambda: N.gemv(meta, st, offs, tables, 64, 4096, 16384, 4, 9, mx, none, my, buf(0), buf(0, i32)),
         RuntimeError, off, False),
        (lambda: N.pass_a(_meta(100, torch.int16), buf(256), 16384, 4), RuntimeError, off, False),
        (lambda: N.pass_b(_meta(100, torch.int16), buf(256), buf(256, i32), offs, buf(8, i32), 16384, 4),
         RuntimeError, off, False),
        (lambda: N.fast_gemv(meta, *fast[1:], 64, 4096, mx, none, my), RuntimeError, off, False),
        (lambda: N.fast_gemm(meta, *fast[1:], 64, 4096, torch.zeros(2, 4096, dtype=bf16), none, my), RuntimeError,
         off, False),
        (lambda: N.fast_decode(meta, *fast[1:], 0, 4, buf(0, i64), 4096, out), RuntimeError, off, False),
        (lambda: N.step(meta, p.a, p.b, TIERS, 3, (128, 256), None, [None]), RuntimeError, off, False),
        (lambda: N.lookup(meta, *fast[1:], 256), RuntimeError, off, False),
    ]
    for i, (call, kind, text, entered) in enumerate(cases):
        gpus.reset()
        _, error, calls = REC.of(call)
        assert type(error) is kind, (i, error)
        if text is not None:
            assert str(error) == text, i
        assert calls == [], (i, calls)
        assert gpus.entered == ([1] if entered else []) and gpus.current == 0, i


# ---- whole-step and lookup closures ------------------------------------------------------------

def _step(p, ways, **kw):
    return N.step(*p.arrays(), p.n, (128, 256), None, ways, **kw)


def test_step_runs_its_plans(gpus, asked):
    p, p12 = Mma(), Mma(True)
    bias = torch.zeros(128, dtype=bf16)
    ways = [None, 1, None, 6, None, 7, 2]
    run = N.step(*p12.arrays(), 4, (128, 256), bias, ways)
    assert asked == [("mma12_linear", 0, None, 0, 262144)] and N._done[("mma12_linear", 0, None)][2] == 262144
    x5 = torch.zeros(5, 256, dtype=bf16)
    y, error, calls = REC.of(lambda: run(x5))
    assert error is None and y.shape == (5, 128) and y.dtype == bf16
    assert calls[0].name == "mma12_linear_workspace" and calls[0][1:5] == [128, 256, 5, 7]
    a = one(calls, "mma12_linear")
    assert (a["M"], a["way"], a["bias"], a["y"], a["words"]) == (5, 7, bias.data_ptr(), y.data_ptr(), words_at(SYM, 4))
    y, _, calls = REC.of(lambda: run(torch.zeros(2, 3, 256, dtype=bf16)))
    assert y.shape == (2, 3, 128) and one(calls, "mma12_linear")["M"] == 6 and one(calls, "mma12_linear")["way"] == 2
    declined = [torch.zeros(5, 255, dtype=bf16), torch.zeros(256, 5, dtype=bf16).T,
                gpus.second(torch.zeros(5, 256, dtype=bf16)), torch.zeros(2, 256, dtype=bf16),
                torch.zeros(7, 256, dtype=bf16)]
    for x in declined:
        out, error, calls = REC.of(lambda: run(x))
        assert out is None and error is None and calls == []
    ways[2] = 1  # a declined row count stays declined: the list is not read again
    assert REC.of(lambda: run(torch.zeros(2, 256, dtype=bf16)))[0] is None
    mma = _step(p, [None, 1])
    assert one(REC.of(lambda: mma(torch.zeros(1, 256, dtype=bf16)))[2], "mma_linear")["bias"] == 0


def test_step_past_its_list(gpus):
    p = Mma()
    x4 = torch.zeros(4, 256, dtype=bf16)
    assert REC.of(lambda: _step(p, [None, 1, 1, 1])(x4))[0] is None
    assert REC.of(lambda: _step(p, [None, 1, 1, 1], big=True, x1_max=4)(x4))[0] is None
    y, _, calls = REC.of(lambda: _step(p, [None, 1, 1, 1], big=True, x1_max=5)(x4))
    assert y.shape == (4, 128) and calls[0][1:5] == [128, 256, 4, 4] and one(calls, "mma_linear")["way"] == N.X1 == 4


def test_step_counters_follow_the_stream(gpus, asked, monkeypatch):
    p = Mma()
    run = _step(p, [None, 1, 1, 1])
    a_, b_ = gpus.pair
    x = torch.zeros(3, 256, dtype=bf16)
    streams = []
    for s in (a_, a_, b_, a_):
        gpus.streams[0] = s
        asked.clear()
        REC.of(lambda: run(x))
        streams.append([q[2] for q in asked])
    # A new area for A and for B (each also grows the stream-less one), then A's again.
    assert streams == [[a_, None], [], [b_, None], [a_]]
    # With `fresh`, each call takes a workspace of its own and the stream-less counters, and the
    # plan keeps serving no stream.
    fresh_run = _step(p, [None, 1, 1, 1])
    made = []
    real = N._workspace
    monkeypatch.setattr(N, "_workspace", lambda *args: made.append(args) or real(*args))
    monkeypatch.setattr(N, "_need", lambda name, d, sizes: 4096)
    c_ = gpus.streams[0] = new_stream()  # a stream with no counter area of its own yet
    N.local.fresh = True
    asked.clear()
    for _ in range(3):
        REC.of(lambda: fresh_run(x))
    assert len(made) == 3 and [q[2] for q in asked] == [c_, None] * 3 and ("mma_linear", 0, c_) not in N._done
    N.local.fresh = False
    asked.clear()
    made.clear()
    REC.of(lambda: fresh_run(x))
    assert [q[2] for q in asked] == [c_, None] and len(made) == 1  # the plan had served no stream yet
    asked.clear()
    made.clear()
    REC.of(lambda: fresh_run(x))
    assert asked == [] and made == []  # now the kept workspace and the plan's counters


def test_lookup_gathers_rows(gpus):
    fast = (buf(64), buf(64, i32), buf(64), buf(64, i32), 2 ** 64 - 1)
    run = N.lookup(*fast, 256)
    ids = torch.zeros(4, 7, dtype=i64)
    out, error, calls = REC.of(lambda: run(ids))
    assert error is None and out.shape == (4, 7, 256) and out.dtype == bf16
    a = one(calls, "fast_decode")
    assert (a["top"], a["row0"], a["rows"], a["ids"], a["n"], a["K"], a["out"], a["stream"]) == (
        -1, 0, 0, ids.data_ptr(), 28, 256, out.data_ptr(), gpus.streams[0])
    for bad in [ids.int(), ids[:0], ids.T, gpus.second(ids.clone())]:
        assert REC.of(lambda: run(bad)) == (None, None, [])


# ---- the device switch -------------------------------------------------------------------------

def front_ends(g):
    """A call of every front end that takes a device, all its tensors on GPU 1: name -> (C name, call)."""
    p, p12 = Mma(on=g), Mma(True, on=g)
    t = lambda *shape, dtype=bf16: g.second(torch.zeros(*shape, dtype=dtype))  # noqa: E731
    mx, my, none = t(2, 256), t(2, 128), t(0)
    ids, plan, out = t(2, dtype=i64), t(2 + 8 + 2, dtype=i32), aligned(128 * 1024, torch.int16)
    g.second(out)
    fast = (t(64, dtype=torch.uint8), t(64, dtype=i32), t(64, dtype=torch.uint8), t(64, dtype=i32), 0)
    f8 = (t(64, dtype=torch.uint8), t(64, dtype=i32), t(16, dtype=i32))
    dense = (t(64, dtype=torch.uint8), t(4, dtype=i32), t(32, dtype=i32), t(4, dtype=i32))
    step = N.step(*p.arrays(), 3, (128, 256), None, [None, 1, 1])
    look = N.lookup(*fast, 256)
    return {
        "mma_linear": lambda: N.mma_linear(*p.arrays(), 128, 256, mx, none, my, 0),
        "mma12_linear": lambda: N.mma12_linear(*p12.arrays(), 128, 256, mx, none, my, 0),
        "mma_gemm": lambda: N.mma_gemm(*p.arrays(), 128, 256, mx, none, my),
        "mma12_gemm_x1": lambda: N.mma12_gemm_x1(*p12.arrays(), 128, 256, mx, none, my, 4),
        "mma12_gemm_x3": lambda: N.mma12_gemm_x3(*p12.arrays(), 128, 256, mx, none, my),
        "mma_unpack": lambda: N.mma_unpack(*p.arrays(), 1024, 0, 128, out, 0),
        "mma12_unpack_part": lambda: N.mma12_unpack_part(*p12.arrays(), 1024, 0, 128, out, 8),
        "mma12_rows": lambda: N.mma12_rows(*p12.arrays(), 256, 64, ids, out),
        "moe_way": lambda: N.moe_way(ids, 4, plan),
        "mma_moe": lambda: N.mma_moe(*p.arrays(), 4, 128, 256, mx, 1, 1, plan, 0, none, none, ids, my),
        "mma12_moe_unpack": lambda: N.mma12_moe_unpack(*p12.arrays(), 4, 128, 256, 2, plan, out),
        "f8_size": lambda: N.f8_size(f8[0], 128, 64, 128, f8[1]),
        "f8_pack": lambda: N.f8_pack(f8[0], 128, 64, 128, f8[1], f8[0], f8[2]),
        "f8_unpack": lambda: N.f8_unpack(*f8, 64, 128, buf(8192), 128),  # out on GPU 0: core decides
        "f8_unpack_experts": lambda: N.f8_unpack_experts(*f8, 2, 64, 128, t(1, dtype=i32), out, 128),
        "f8_linear": lambda: N.f8_linear(*f8, 128, 256, 1, t(1, dtype=torch.float32), 1, mx, my),
        "decode": lambda: N.decode(*dense, 10, 16384, 4, 9, t(0, dtype=i64), out),
        "gemv": lambda: N.gemv(*dense, 64, 4096, 16384, 4, 9, mx, none, my, t(0), t(0, dtype=i32)),
        "pass_a": lambda: N.pass_a(t(100, dtype=torch.int16), t(256, dtype=torch.uint8), 64, 2),
        "pass_b": lambda: N.pass_b(t(100, dtype=torch.int16), t(256, dtype=torch.uint8), t(256, dtype=i32),
                                   t(64, dtype=i32), t(8, dtype=i32), 64, 2),
        "fast_gemv": lambda: N.fast_gemv(*fast, 64, 4096, mx, none, my),
        "fast_bgemv": lambda: N.fast_bgemv(*fast, 64, 4096, t(2, 4096), none, my),
        "fast_decode": lambda: N.fast_decode(*fast, 0, 2, t(0, dtype=i64), 256, out),
        "step": lambda: step(t(2, 256)),
        "lookup": lambda: look(t(3, dtype=i64)),
        "attn_decode": lambda: N.attn_decode(t(2, 4, 64), *p.arrays(), *p.arrays(), t(64), t(64), 5, 2, 4, 0, 1.0,
                                             t(2, 4, 64)),
    }


def c_name(name):
    return {"step": "mma_linear", "lookup": "fast_decode"}.get(name, name)


def test_every_front_end_runs_on_the_packs_gpu(gpus):
    g = gpus
    for name, call in front_ends(g).items():
        g.reset()
        _, error, recorded = REC.of(call)
        assert error is None, (name, error)
        ran = [c for c in recorded if c.name == c_name(name)]
        assert len(ran) == 1 and ran[0][-1] == g.streams[1], name
        assert g.entered == [1] and g.current == 0, name
        assert g.asked and all(q == (1, 1) for q in g.asked), (name, g.asked)


# ---- the steady state --------------------------------------------------------------------------

class Counting:
    """The torch module as _native sees it, counting the tensors it makes."""

    def __init__(self):
        self.made = 0

    def __getattr__(self, name):
        return getattr(torch, name)

    def empty(self, *a, **kw):
        self.made += 1
        return torch.empty(*a, **kw)

    def zeros(self, *a, **kw):
        self.made += 1
        return torch.zeros(*a, **kw)


def test_steady_state_asks_and_allocates_nothing_more(gpus, monkeypatch):
    p = Mma()
    x, y = torch.zeros(3, 256, dtype=bf16), torch.zeros(3, 128, dtype=bf16)
    none = buf(0, bf16)
    run = _step(p, [None, 1, 1, 1])
    run(x)
    N.mma_linear(*p.arrays(), 128, 256, x, none, y, 1)
    counting = Counting()
    monkeypatch.setattr(N, "torch", counting)
    _, error, calls = REC.of(lambda: [run(x) for _ in range(1000)])
    assert error is None and [c.name for c in calls] == ["mma_linear"] * 1000 and counting.made == 1000
    counting.made = 0
    _, error, calls = REC.of(lambda: [N.mma_linear(*p.arrays(), 128, 256, x, none, y, 1) for _ in range(1000)])
    assert error is None and [c.name for c in calls] == ["mma_linear"] * 1000 and counting.made == 0
