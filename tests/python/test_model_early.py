"""The side stream of long prompts: a GPU's scheduler learns the order of the packed layers from
their calls, places their decoded weights in the scratch, and decodes later layers on a second
stream beside each product. The simulated device finishes every call before the next, so the
ordering of the two streams is judged from the device seam's log of stream operations, replayed
with stream semantics (vector clocks), over random chains and scratch sizes."""

import random

import pytest
import torch
from torch import nn
from torch.nn import functional as Fn

from pelk_gpu import _device, _native
from pelk_gpu import kernels as K
from pelk_gpu import model as pm
from tests.fixtures import packed_models as F

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")


@pytest.fixture(scope="module", autouse=True)
def library():
    F.gpu_library()


@pytest.fixture(autouse=True)
def fresh_state(monkeypatch):
    monkeypatch.setattr(pm.Early, "of", {})
    monkeypatch.setattr(pm.Early, "queued", False)
    monkeypatch.setattr(pm.Scratch, "buf", {})
    monkeypatch.setattr(pm, "EARLY_MIN", 16)
    monkeypatch.setattr(pm, "EARLY_FLOPS", 1.0)
    monkeypatch.setattr(pm, "EARLY_RATE", 0.05)
    del _device.LOG[:]


def weights(O, K_, seed):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(O, K_, generator=g) * 0.05).to(torch.bfloat16)


DEV = torch.device("cpu")


class Fake:
    """A registered stand-in for a layer: only the sizes the planning reads."""

    def __init__(self, O, K_):
        p = K.Mma.__new__(K.Mma)
        p.shape, p.n = (O, K_), O * K_
        p.data = p.blocks = p.block_base = torch.empty(0)
        self.p, self.out_features, self.in_features = p, O, K_
        self.handle = next(pm._handles)
        pm._modules[self.handle] = self


def scheduler(room):
    pm.Scratch.buf[DEV] = torch.empty(room + pm.MARGIN, dtype=torch.bfloat16)
    return pm.Early.get(DEV)


def test_plan_places_items_least_in_conflict():
    a = scheduler(10000)
    items = [Fake(3, 1000) for _ in range(4)]
    a.plan([x.handle for x in items], 10000)
    assert a.offs == [0, 3072, 6144, 0] and a.conf == [-1, -1, -1, 0]
    items = [Fake(256, 4) for _ in range(3)]
    a.plan([x.handle for x in items], 2048)
    assert a.offs == [0, 1024, 0] and a.conf == [-1, -1, 0] and a.pos == 0 and a.plans == {}


def test_schedule_examples(monkeypatch):
    monkeypatch.setattr(pm, "EARLY_RATE", 0.0022)
    monkeypatch.setattr(pm, "EARLY_FLOPS", 3e10)
    a = scheduler(2 ** 24)
    items = [Fake(1024, 4096) for _ in range(2)]
    a.plan([x.handle for x in items], 2 ** 24)
    assert a.conf == [-1, -1]
    assert a.schedule(128) == ([[(1, 0, 256)], []], [0, 256])
    assert a.schedule(2048) == ([[(1, 0, 1024)], []], [0, 1024])
    assert a.schedule(0) == ([[], []], [0, 0]) and a.schedule(128) is a.plans[128]


def test_get_stands_aside():
    scheduler(4096)
    assert pm.Early.get(DEV) is pm.Early.get(DEV)
    _native.local.fresh = True
    try:
        pm.Early.of.clear()
        assert pm.Early.get(DEV) is None and pm.Early.of == {}
    finally:
        _native.local.fresh = False
    a = pm.Early.get(DEV)
    del _device.LOG[:]
    a.join()
    pm.Early.stop(torch.device("cuda", 5))
    assert _device.LOG == [] and not a.off
    pm.Early.reset(DEV)
    b = pm.Early.get(DEV)
    assert b is not a and b.chain is None and b.pos == 0 and b.side.priority == -1
    assert a.cus == _device.sm_count(0)


def layers(shapes, seed=0):
    out = []
    for i, (O, K_) in enumerate(shapes):
        w = weights(O, K_, seed + i)
        packer = K.pack_mma12 if i % 2 else K.pack_mma
        out.append((pm.GLinear(packer(w), weights(1, O, seed + 50 + i)[0]), w))
    return out


def replay(log):
    """Checks every pair of conflicting scratch accesses on two streams is ordered by the GPU-side
    waits, in the order the host issued them; returns the number of accesses checked."""
    clocks, events, seen = {}, {}, []

    def clock(s):
        return clocks.setdefault(s.handle, {})

    for entry in log:
        kind = entry[0]
        if kind == "record":
            _, e, s = entry
            events[e.handle] = dict(clock(s))
        elif kind == "wait":
            _, s, e = entry
            c = clock(s)
            for k, v in events.get(e.handle, {}).items():
                c[k] = max(c.get(k, 0), v)
        elif kind in ("read", "write"):
            _, s, lo, hi = entry
            c = clock(s)
            c[s.handle] = c.get(s.handle, 0) + 1
            stamp = dict(c)
            for other_kind, other_s, olo, ohi, ostamp in seen:
                if other_s.handle == s.handle or ohi <= lo or hi <= olo or (kind == other_kind == "read"):
                    continue
                assert ostamp[other_s.handle] <= stamp.get(other_s.handle, 0), (
                    f"{kind} of [{lo}, {hi}) on {s} is not ordered after the {other_kind} of [{olo}, {ohi}) on {other_s}")
            seen.append((kind, s, lo, hi, stamp))
    return len(seen)


@pytest.fixture
def logged(monkeypatch):
    """Adds the scratch reads and writes of the decodes and products to the seam's log."""
    real_unpack = K.mma_unpack

    def where(t):
        base = pm.Scratch.buf[DEV].data_ptr()
        lo = (t.data_ptr() - base) // 2
        return lo, lo + t.numel()

    def unpack(p, out=None, row0=0, rows=None, crews=0):
        y = real_unpack(p, out, row0, rows, crews)
        _device.LOG.append(("write", _device.current_stream(0), *where(y)))
        return y
    monkeypatch.setattr(K, "mma_unpack", unpack)

    def dense(self, x):
        def product(w):
            _device.LOG.append(("read", _device.current_stream(0), *where(w)))
            return Fn.linear(x, w, self.bias)
        return product
    monkeypatch.setattr(pm.GLinear, "_dense", dense)
    return _device.LOG


def test_side_stream_products_and_ordering(logged):
    rng = random.Random(3)
    checked = side = 0
    for trial in range(8):
        shapes = [(64 * rng.randint(1, 4), 64 * rng.randint(1, 3)) for _ in range(rng.randint(3, 6))]
        chain = layers(shapes, seed=trial * 10)
        most = max(O * K_ for O, K_ in shapes)
        # Tight rooms make later regions reuse earlier ones; ample ones make none conflict.
        room = rng.choice([2 * most, 2 * most + 4096, sum(O * K_ for O, K_ in shapes) + 1024])
        pm.Scratch.buf[DEV] = torch.empty(room + pm.MARGIN, dtype=torch.bfloat16)
        pm.Early.of.clear()
        for step in range(3):
            M = rng.choice([128, 256, 384])
            x = torch.randn(M, 64 * 3, generator=torch.Generator().manual_seed(step)).to(torch.bfloat16)
            for lin, w in chain:
                xi = x[:, :lin.in_features].contiguous()
                assert torch.equal(lin(xi), Fn.linear(xi, w, lin.bias)), (trial, step)
        a = pm.Early.of[DEV]
        assert a.chain == [lin.handle for lin, _ in chain] and a.pos == 0 and not a.live
        checked += replay(logged)
        side += sum(e[0] == "write" and e[1] is a.side for e in logged)
        del logged[:]
    assert checked > 50 and side > 10


def test_the_replay_sees_a_missing_wait():
    main, side = _device.SimStream(0, 0), _device.SimStream(0, 1)
    with pytest.raises(AssertionError, match="not ordered"):
        replay([("write", side, 0, 10), ("read", main, 5, 6)])
    e = _device.SimEvent(7)
    assert replay([("write", side, 0, 10), ("record", e, side), ("wait", main, e), ("read", main, 5, 6)]) == 2


def test_chain_learning(monkeypatch):
    (a, _), (b, _), (c, _), (d, _) = layers([(64, 64)] * 4)
    pm.Scratch.buf[DEV] = torch.empty(8 * 64 * 64 + pm.MARGIN, dtype=torch.bfloat16)
    x = torch.ones(32, 64, dtype=torch.bfloat16)
    for lin in (a, b, c):
        lin(x)
    s = pm.Early.of[DEV]
    assert s.chain is None and s.rec == [a.handle, b.handle, c.handle]
    for lin in (a, b, c):
        lin(x)
    assert s.chain == [a.handle, b.handle, c.handle] and s.pos == 0 and not s.live
    for lin in (a, b, c, d):  # a whole pass, then d: the chain grows by d at the next pass
        lin(x)
    assert s.tail and s.off and s.rec == [d.handle]
    a(x)
    assert s.chain == [a.handle, b.handle, c.handle, d.handle] and not s.tail
    b(x)
    assert s.live and pm.Early.queued
    c(x[:2])  # too few rows for the side stream: the pass ends where c was expected
    assert s.end == 2 and not s.off and not s.live and not pm.Early.queued
    a(x)
    assert s.chain == [a.handle, b.handle] and s.end is None


def test_a_layer_too_large_for_the_room():
    (a, _), = layers([(128, 128)])
    pm.Scratch.buf[DEV] = torch.empty(2 * 128 * 128 - 1 + pm.MARGIN, dtype=torch.bfloat16)
    for _ in range(3):
        a(torch.ones(32, 128, dtype=torch.bfloat16))
    assert pm.Early.of[DEV].rec == [] and pm.Early.of[DEV].chain is None


def test_operator_calls_keep_off_the_side_stream():
    (a, w), = layers([(64, 64)])
    pm.set_scratch(nn.ModuleList([a]), False)
    x = torch.ones(32, 64, dtype=torch.bfloat16)
    for _ in range(3):
        assert torch.equal(torch.ops.pelk.linear(x, a.handle, 64), Fn.linear(x, w, a.bias))
    assert pm.Early.of == {}
