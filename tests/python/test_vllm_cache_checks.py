"""What the lossless cache promises beside the attention numbers, on the built library: every bit
pattern comes back (special values too), a small second extra memory loses only the blocks it marks,
verify mode catches one flipped bit on the write and on the prompt side, lost values never reach vLLM
with the scheduler hooks off, the per-step planning reads nothing back from the device, and on
FlashAttention 3 each work group runs on the scheduler metadata it asked for."""

import sys

import pytest
import torch
from torch.utils._python_dispatch import TorchDispatchMode

from tests.conftest import ROOT
from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))
import fakevllm  # noqa: E402

fakevllm.install()

from pelk_gpu import _native  # noqa: E402
from pelk_gpu import vllm_cache as C  # noqa: E402
from tests.fixtures.vllm_kv_driver import Driver, Request, fresh_cache, write_tables  # noqa: E402,F401

pytestmark = [pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built"),
              pytest.mark.usefixtures("lib", "fresh_cache")]

SHAPES = [(4, 2, 128), (2, 2, 128)]
SPECIAL = [0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC1, 0xFFFF, 0x7F81, 0x0001, 0x807F, 0x7F7F, 0xFF7F, 0x0080, 0x3F80]


def any_bits(n, H, D, g):
    """bf16 of every bit pattern: ±0, subnormals, ±inf, NaNs of several payloads, extreme exponents."""
    bits = torch.randint(-32768, 32768, (n, H, D), generator=g, dtype=torch.int32).to(torch.int16)
    special = torch.tensor(SPECIAL, dtype=torch.int32).to(torch.int16)
    bits.view(-1)[::7] = special.repeat(bits.numel() // 7 // len(SPECIAL) + 1)[:bits.view(-1)[::7].numel()]
    return bits.view(torch.bfloat16)


def steps_of_bits(d, g, reqs_list):
    for reqs in reqs_list:
        n = sum(r.new for r in reqs)
        qkv = [(torch.zeros(n, nq, hd, dtype=torch.bfloat16), any_bits(n, nkv, hd, g), any_bits(n, nkv, hd, g))
               for nq, nkv, hd in SHAPES]
        d.step(reqs, qkv)
        yield


def differing(d):
    """Per layer, the leaves whose written slots come back other than written."""
    leaves = sorted(set(d.mask.any(1).nonzero().view(-1).tolist()))
    out = []
    for li in range(len(d.layers)):
        ok, ov = d.unpack(li, leaves)
        pk, pv = (t[leaves].view(torch.int16) for t in d.plain[li])
        m = d.mask[leaves].view(len(leaves), 16, 1, 1)
        bad = (((ok != pk) | (ov != pv)) & m).flatten(1).any(1)
        out.append({leaves[i] for i in bad.nonzero().view(-1).tolist()})
    return out


REQS = [[Request([1, 2, 3, 4], 0, 40), Request([5, 6, 7, 8], 0, 20)],
        [Request([1, 2, 3, 4], 40, 1), Request([5, 6, 7, 8], 20, 30)],
        [Request([1, 2, 3, 4], 41, 1), Request([5, 6, 7, 8], 50, 1), Request([9, 10], 0, 17)]]


def test_every_bit_pattern_comes_back(tmp_path):
    d = Driver(write_tables(tmp_path / "t.npz", SHAPES), SHAPES, blocks=16, chunks=4096, lumps=4096, mml=64,
               batched=16, seqs=4)
    for _ in steps_of_bits(d, torch.Generator().manual_seed(1), REQS):
        assert differing(d) == [set(), set()]
    assert C._MONITORS[0].lost() == (set(), False)


def test_a_small_second_memory_loses_only_what_it_marks(tmp_path):
    C._STATE.scheduler = True  # the scheduler hooks would run the requests again
    d = Driver(write_tables(tmp_path / "t.npz", SHAPES), SHAPES, blocks=16, chunks=1, lumps=2, mml=64, batched=16,
               seqs=4)
    lost = set()
    for _ in steps_of_bits(d, torch.Generator().manual_seed(2), REQS):
        marked = set(C.gap_blocks(0, torch.arange(d.leaves)).nonzero().view(-1).tolist())
        got, flag = C._MONITORS[0].lost()
        lost |= got
        for bad in differing(d):
            assert bad <= marked
        assert marked <= lost and not flag
    assert lost, "the second extra memory was meant to run out"


# ---- verify mode ------------------------------------------------------------------------------------

def verified(tmp_path):
    return Driver(write_tables(tmp_path / "t.npz", SHAPES), SHAPES, blocks=16, verify=True, mml=64, batched=16,
                  seqs=4)


def real_qkv(n, g):
    return [(torch.randn(n, nq, hd, generator=g).to(torch.bfloat16), torch.randn(n, nkv, hd, generator=g).to(
        torch.bfloat16), torch.randn(n, nkv, hd, generator=g).to(torch.bfloat16)) for nq, nkv, hd in SHAPES]


def flip(d, leaf):
    """One bit of layer 0's compressed leaf that changes what the leaf decodes to (padding bits of the
    format would not): the first such bit past the header, found by trying."""
    want = d.unpack(0, [leaf])
    row = d.caches[0][leaf]
    for at in range(128, row.numel(), 61):
        row[at] ^= 16
        if any(not torch.equal(a, b) for a, b in zip(d.unpack(0, [leaf]), want)):
            return
        row[at] ^= 16
    raise AssertionError("no bit of the leaf changes it")


def test_verify_mode_passes_and_counts(tmp_path):
    d = verified(tmp_path)
    g = torch.Generator().manual_seed(3)
    for reqs in REQS:
        d.step(reqs, real_qkv(sum(r.new for r in reqs), g))
    assert C._VERIFIED[0] > 0 and C._VERIFIED[1] > 0 and C.kv_status()["verified"] == C._VERIFIED


@pytest.mark.parametrize("leaf, reqs, text", [
    (3, [Request([1, 2, 3, 4], 40, 8)],  # leaf 3 holds tokens 32 to 39 and takes 40 to 47
     r"pelk kv verify: \d+ values of model.layers.0.self_attn.attn decode to other bits than were written "
     r"\(first: block 3, token \d+, head \d, channel \d+\)"),
    (1, [Request([1, 2, 3, 4], 40, 8)],  # leaf 1, tokens 0 to 15, is only read as context
     r"pelk kv verify: \d+ values of model.layers.0.self_attn.attn's context, as decoded for a prompt, are other "
     r"bits than were written \(first: block 1, token \d+, head \d, channel \d+\)"),
])
def test_verify_mode_catches_one_flipped_bit(tmp_path, leaf, reqs, text):
    d = verified(tmp_path)
    g = torch.Generator().manual_seed(4)
    d.step([Request([1, 2, 3, 4], 0, 40)], real_qkv(40, g))
    flip(d, leaf)
    with pytest.raises(C.PelkKVVerifyError, match=text):
        d.step(reqs, real_qkv(8, g))


# ---- lost values with the scheduler hooks off ----------------------------------------------------

@pytest.mark.parametrize("hooks", [False, True])
def test_lost_values_stop_the_step_without_the_scheduler_hooks(tmp_path, hooks):
    C._STATE.scheduler = hooks
    d = Driver(write_tables(tmp_path / "t.npz", SHAPES), SHAPES, blocks=16, chunks=1, lumps=1, mml=64, batched=16,
               seqs=4)
    steps = steps_of_bits(d, torch.Generator().manual_seed(5), REQS)
    if hooks:
        for _ in steps:
            pass
        assert C._MONITORS[0].lost()[0]
        return
    with pytest.raises(RuntimeError) as e:
        next(steps)
    assert str(e.value).startswith("pelk kv: the lossless cache's second extra memory ran out and ")
    assert str(e.value).endswith(" blocks lost their values, and this engine does not run Pelk's scheduler, which "
                                 "would run their requests again: serve with Pelk's scheduler "
                                 "(pelk_gpu.vllm_queue.make) or with kv off")


def test_without_the_worker_wrapper_the_next_build_stops(tmp_path):
    d = Driver(write_tables(tmp_path / "t.npz", SHAPES), SHAPES, blocks=16, chunks=1, lumps=1, mml=64, batched=16,
               seqs=4)
    from vllm.v1.worker import gpu_worker
    gpu_worker.Worker.execute_model = gpu_worker.Worker.execute_model.__wrapped__
    C._STATE.early = False
    steps = steps_of_bits(d, torch.Generator().manual_seed(5), REQS)
    next(steps)  # the losing step itself goes through: nothing stops it
    with pytest.raises(RuntimeError, match="blocks lost their values, and this engine does not run Pelk's"):
        next(steps)


# ---- host reads and calls of a step ----------------------------------------------------------------

class HostReads(TorchDispatchMode):
    """Counts the device-to-host reads (scalar reads and nonzero) and the fresh allocations it sees."""

    READS = ("aten._local_scalar_dense.default", "aten.nonzero.default")
    MAKES = ("aten.empty.memory_format", "aten.empty_strided.default", "aten.zeros.default", "aten.full.default")

    def __init__(self):
        super().__init__()
        self.reads, self.makes = 0, 0

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        name = str(func)
        self.reads += name in self.READS
        self.makes += name in self.MAKES
        return func(*args, **(kwargs or {}))


def test_planning_reads_nothing_back(tmp_path, monkeypatch):
    d = Driver(write_tables(tmp_path / "t.npz", SHAPES), SHAPES, blocks=40, mml=64, batched=1, seqs=8)
    g = torch.Generator().manual_seed(6)
    d.step([Request([1, 2, 3, 4], 0, 40), Request([5, 6, 7, 8], 0, 33)], real_qkv(73, g))
    d.step([Request([1, 2, 3, 4], 40, 1), Request([5, 6, 7, 8], 33, 1)], real_qkv(2, g))  # the first decode
    calls = []
    for name in ("kv_write", "kv_decode"):
        real = getattr(_native, name)
        monkeypatch.setattr(_native, name, lambda *a, _real=real, _name=name: calls.append(_name) or _real(*a))
    seen = HostReads()
    d.step([Request([1, 2, 3, 4], 41, 1), Request([5, 6, 7, 8], 34, 1)], real_qkv(2, g),
           watch=lambda: seen)
    assert (seen.reads, seen.makes) == (0, 0)  # a decode-only step: no read, no allocation
    assert calls == ["kv_write", "kv_decode"] * len(SHAPES)
    # an immediate plan (two groups) reads nothing while it plans
    seen = HostReads()
    builds = HostReads()
    with builds:
        d.builder.build(0, d.common([Request([9, 10, 11, 12], 0, 40), Request([13, 14, 15, 16], 0, 40)]))
    assert builds.reads == 0
    # a deferred plan (three groups) reads once, in its first layer
    monkeypatch.setattr(C.PelkImpl, "_work", lambda *a: None)
    reqs = [Request([17 + 4 * i + j for j in range(4)], 0, 40) for i in range(3)]
    cm = d.common(reqs)
    with builds:
        md = d.builder.build(0, cm)
    assert builds.reads == 0 and md.lazy is not None
    n = sum(r.new for r in reqs)
    firsts = []
    for layer, impl, cache, (q, k, v) in zip(d.layers, d.impls, d.caches, real_qkv(n, g)):
        seen = HostReads()
        with seen:
            impl.forward(layer, q, k, v, cache, md, torch.empty_like(q))
        firsts.append(seen.reads)
    assert firsts == [1, 0] and md.g_real == 3 and len(md.groups) == 3


# ---- FlashAttention 3 (Hopper) ----------------------------------------------------------------------

def test_a_hopper_prefill_runs_on_the_fa3_scheduler_s_metadata(tmp_path, monkeypatch):
    """With FlashAttention 3 every work group asks vLLM's scheduler once, with the step's lengths and
    the fixed arguments, and its prefill attention runs with that metadata and the graph's splits."""
    from vllm.v1.attention.backends import fa_utils
    monkeypatch.setattr(fa_utils, "_VERSION", [3])
    monkeypatch.setattr(fa_utils, "_SCHEDULED", [])
    d = Driver(write_tables(tmp_path / "t.npz", SHAPES), SHAPES, blocks=16, mml=64, batched=16, seqs=4)
    d.vc.compilation_config.max_cudagraph_capture_size = 512
    with d.current():
        d.builder = C.PelkMetadataBuilder(d.spec, [layer.layer_name for layer in d.layers], d.vc, torch.device("cpu"))
    b = d.builder
    assert b.fa3 == {"num_heads_q": 4, "num_heads_kv": 2, "headdim": 128, "qkv_dtype": torch.bfloat16,
                     "page_size": 16, "causal": True, "window_size": (-1, -1)}
    assert (b.fa3_graph, b.shares(512), b.shares(513)) == ((32, 512), 32, 0)
    ran = []
    for impl in d.impls:
        real = impl.fa
        impl.fa = lambda _real=real, **kw: ran.append((kw["scheduler_metadata"], kw["num_splits"],
                                                       kw["fa_version"])) or _real(**kw)
    g = torch.Generator().manual_seed(5)
    reqs = [Request([1, 2, 3, 4], 0, 40), Request([5, 6, 7, 8], 0, 20)]
    d.step(reqs, real_qkv(60, g))
    asked = fa_utils._SCHEDULED
    assert len(asked) == len(d.md.groups) >= 1
    for i, (group, kw) in enumerate(zip(d.md.groups, asked)):
        assert group.sched == ("scheduler metadata", i + 1) and group.shares == 32
        assert kw.pop("cache_seqlens") is group.lens and kw.pop("cu_seqlens_q") is group.cu
        assert kw == {"batch_size": 2, "max_seqlen_q": 40, "max_seqlen_k": 40, "num_splits": 32, **b.fa3}
    assert ran == [(group.sched, 32, 3) for _ in d.layers for group in d.md.groups]
    # a step past the largest graph has no fixed split count
    reqs = [Request([1, 2, 3, 4], 40, 1), Request([5, 6, 7, 8], 20, 9)]
    monkeypatch.setattr(b, "fa3_graph", (32, 8))
    before = len(asked)
    d.step(reqs, real_qkv(10, g))
    assert [kw["num_splits"] for kw in asked[before:]] == [0] * len(d.md.groups)
    assert [kw["max_seqlen_k"] for kw in asked[before:]] == [29] * len(d.md.groups)
