"""The auxiliary run of long prompts on a simulated machine of five GPUs (run by test_model_aux.py
in a process of its own, since the simulator reads its SIMGPU_ variables once):

    0 an A100 (8.0, 108 multiprocessors), the GPU the tensors stand on
    1 an A100 slice whose name says MIG
    2 an A100 in MIG mode by NVML
    3 an A100 of 98 multiprocessors
    4 an H100 (9.0, 132 multiprocessors)

The library's way answers are scripted: PART for more than 64 rows, DECODE below. Products are
held to a float32 reference rounded to bf16, as the library's own tests of the context are."""

import gc
import os
import warnings

import pytest
import torch
from torch import nn
from torch.nn import functional as Fn

from pelk_gpu import _device, _native
from pelk_gpu import kernels as K
from pelk_gpu import model as pm
from test_gpulib_aux import reference
from test_kernels_calls import acts, weights
from tests.fixtures import packed_models as F

MACHINE = {"SIMGPU_COUNT": "5",
           "SIMGPU_NAMES": "NVIDIA A100-SXM4-80GB,NVIDIA A100-SXM4-40GB MIG 3g.20gb,NVIDIA A100-SXM4-80GB,"
                           "NVIDIA A100-SXM4-80GB,NVIDIA H100 80GB HBM3",
           "SIMGPU_CC": "8.0,8.0,8.0,8.0,9.0", "SIMGPU_SMS": "108,108,108,98,132", "SIMGPU_MIG": "0,0,1,0,0",
           "SIMGPU_MEMORY": "80GiB"}
pytestmark = pytest.mark.skipif(any(os.environ.get(k) != v for k, v in MACHINE.items()),
                                reason="runs on the simulated machine that test_model_aux.py sets up")
LAST = 2 ** 63 - 1
DEV = torch.device("cpu")  # where the simulated GPU 0's tensors stand
A100 = "NVIDIA A100-SXM4-80GB"


@pytest.fixture(scope="module", autouse=True)
def library():
    F.gpu_library()


@pytest.fixture(autouse=True)
def fresh(monkeypatch):
    monkeypatch.setattr(pm.AuxRun, "of", {})
    monkeypatch.setattr(pm.AuxRun, "held", [])
    monkeypatch.delenv("PELK_SPLIT_MIN", raising=False)
    yield
    for s in list(pm.AuxRun.of.values()):
        if isinstance(s, pm.AuxRun):
            s.free()


@pytest.fixture
def cus(monkeypatch):
    """Scripts PART for more than 64 rows and the compute units per shape (0 unless set)."""
    units = {}

    def way(p, gpu, M):
        return (K.DECODE, 64) if M <= 64 else (K.PART, LAST)
    monkeypatch.setattr(K, "way", way)
    monkeypatch.setattr(K, "part_cus", lambda p, gpu, M: units.get(tuple(p.shape), 0))
    return units


@pytest.fixture
def spy(monkeypatch):
    """Records the context calls: ("queue", O, K), ("reset",), ("linear", O, K, M)."""
    seen = []
    queue, reset, linear = _native.mma12_aux_queue, _native.aux_reset, _native.mma12_aux_linear

    def q(aux, cus, data, exc, exc_base, sym, O, K_):
        seen.append(("queue", O, K_))
        return queue(aux, cus, data, exc, exc_base, sym, O, K_)

    def r(aux):
        seen.append(("reset",))
        return reset(aux)

    def lin(aux, cus, data, exc, exc_base, sym, O, K_, x, bias, y, blas):
        seen.append(("linear", O, K_, x.shape[0]))
        return linear(aux, cus, data, exc, exc_base, sym, O, K_, x, bias, y, blas)
    monkeypatch.setattr(_native, "mma12_aux_queue", q)
    monkeypatch.setattr(_native, "aux_reset", r)
    monkeypatch.setattr(_native, "mma12_aux_linear", lin)
    return seen


def close(got, want):
    assert got.shape == want.shape and got.dtype == want.dtype
    torch.testing.assert_close(got.float(), want.float(), rtol=2e-2, atol=2e-2)


def layers(shapes, seed=0):
    """mma12 layers with biases and their weights, the scratch sized for them."""
    out = []
    for i, (O, K_) in enumerate(shapes):
        w = weights(O, K_, seed + i)
        out.append((pm.GLinear(K.pack_mma12(w), weights(1, O, seed + 50 + i)[0]), w))
    pm.set_scratch(nn.ModuleList([lin for lin, _ in out]), False)
    return out


SHAPES = [(128, 256), (192, 128), (64, 256), (128, 128), (256, 64)]


# ---- eligibility and making -------------------------------------------------------------------------

@pytest.mark.parametrize("i, gpu, split, want", [
    (0, 80, None, True), (0, 80, "0", True), (0, 86, None, False),
    (1, 80, None, False), (1, 80, "1", False), (2, 80, None, False), (2, 80, "1", False),
    (3, 80, None, False), (3, 80, "1", True), (3, 80, "0", False), (3, 80, "", False), (3, 80, " 7 ", True),
    (4, K.H100 + 90, None, True), (4, K.GH200 + 90, None, True), (4, 90, None, False), (4, 90, "1", True)])
def test_measured(monkeypatch, i, gpu, split, want):
    if split is not None:
        monkeypatch.setenv("PELK_SPLIT_MIN", split)
    assert pm.AuxRun.measured(torch.device("cuda", i), gpu) is want


def test_measured_without_nvml(monkeypatch):
    """No NVML to ask: the MIG mode is not known, and the table decides."""
    monkeypatch.setattr(_device, "library", lambda name: "libpelk-no-such-library.so.1")
    assert pm.AuxRun.measured(torch.device("cuda", 2), 80)
    assert not pm.AuxRun.measured(torch.device("cuda", 1), 80)


def test_measured_refuses_a_malformed_split_min(monkeypatch):
    monkeypatch.setenv("PELK_SPLIT_MIN", "1.5")
    with pytest.raises(ValueError):
        pm.AuxRun.measured(torch.device("cuda", 3), 80)


def test_made_on_the_a100_and_refused_on_the_h100():
    """The simulator's cuBLAS has no workspace or compute-unit calls: a run on 8.0, none on 9.0."""
    fns = pm.AuxRun.blas_fns()
    assert fns[0] and fns[1] and fns[2] and fns[3:] == (None, None, None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s = pm.AuxRun.make(DEV, 80)
    assert isinstance(s, pm.AuxRun) and s.cells == 3 and s.cell == 8192 and s.buf.numel() == 3 * 8192
    assert s.blas.workspace == s.ws.data_ptr() and s.blas.workspace_bytes == pm.PART_WS and s.blas.handle is None
    s.free()
    with pytest.warns(UserWarning) as got:
        assert pm.AuxRun.make(torch.device("cuda", 4), K.H100 + 90) is False
    assert [str(w.message) for w in got] == [
        "pelk: the long-prompt speedup cannot run on NVIDIA H100 80GB HBM3 (PyTorch's cuBLAS lacks a function "
        "Hopper needs (a newer PyTorch has it)): its prompts run without it"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert pm.AuxRun.make(torch.device("cuda", 3), 80) is False  # not eligible: no word


# ---- a run learning the pass ---------------------------------------------------------------------------

def test_passes_fix_the_order_and_queue_ahead(cus, spy):
    chain = layers(SHAPES)
    x = {lin.handle: acts(80, lin.in_features, seed=lin.handle) for lin, _ in chain}
    for lin, w in chain:  # the first pass records and queues nothing
        close(lin(x[lin.handle]), reference(x[lin.handle], w, lin.bias))
    s = pm.AuxRun.of[DEV]
    handles = [lin.handle for lin, _ in chain]
    assert s.order is None and s.rec == handles
    assert [c[0] for c in spy] == ["linear"] * 5
    del spy[:]
    first, w0 = chain[0]
    close(first(x[first.handle]), reference(x[first.handle], w0, first.bias))
    assert s.order == handles and s.rec == [] and s.early == 3 and s.cells == 3
    assert (s.at, s.pos, s.hi, s.end, s.run_) == (0, 1, 0, 5, [0, 1, 2, 3, 4])
    # early + 1 decodes queued at the pass's first layer, then one more with each expected layer
    assert spy == [("reset",)] + [("queue", *SHAPES[j]) for j in range(4)] + [("linear", 128, 256, 80)]
    del spy[:]
    for lin, w in chain[1:]:
        close(lin(x[lin.handle]), reference(x[lin.handle], w, lin.bias))
    assert spy[:2] == [("queue", *SHAPES[4]), ("linear", *SHAPES[1], 80)]
    assert [c[0] for c in spy[2:]] == ["linear"] * 3 and s.queued == 5 and s.pos == 5 and s.hi == 4
    del spy[:]
    close(first(x[first.handle]), reference(x[first.handle], w0, first.bias))  # a new pass restarts
    assert spy[0] == ("reset",) and s.end == 5 and s.hi == 0 and s.pos == 1


def test_the_look_ahead_follows_repeated_shapes(cus):
    chain = layers([(128, 128), (64, 128), (128, 128), (64, 128)])
    for _ in range(2):
        for lin, _w in chain:
            lin(acts(70, 128))
    s = pm.AuxRun.of[DEV]
    assert (s.cells, s.early) == pm.aux_plan([tuple(lin.p.shape) for lin, _ in chain], s.cell) == (3, 4)
    assert s.cell == 128 * 128 * 2


def test_other_compute_units_restart_the_run(cus, spy):
    chain = layers(SHAPES)
    for lin, _w in chain:
        lin(acts(80, lin.in_features))
    cus[SHAPES[1]] = cus[SHAPES[3]] = 4  # layers 1 and 3 decode on other compute units
    del spy[:]
    for lin, _w in chain:
        lin(acts(80, lin.in_features))
    s = pm.AuxRun.of[DEV]
    assert [c for c in spy if c[0] != "linear"] == [
        ("reset",), ("queue", *SHAPES[0]), ("queue", *SHAPES[2]), ("queue", *SHAPES[4]),  # run [0, 2, 4]
        ("reset",), ("queue", *SHAPES[1]), ("queue", *SHAPES[3]),  # at 1: run [1, 3]
        ("reset",), ("queue", *SHAPES[2]), ("queue", *SHAPES[4]),  # at 2: run [2, 4]
        ("reset",), ("queue", *SHAPES[3]),  # at 3: run [3]
        ("reset",), ("queue", *SHAPES[4])]  # at 4: run [4]
    assert s.run_ == [4] and s.cus == 0


def test_a_new_layer_joins_after_the_last_computed(cus):
    (a, _), (b, _), (c, _), (d, wd) = layers(SHAPES[:4])
    for lin in (a, b, c, a, b):
        lin(acts(80, lin.in_features))
    s = pm.AuxRun.of[DEV]
    assert s.order == [a.handle, b.handle, c.handle] and (s.at, s.hi, s.end) == (1, 1, 3)
    x = acts(80, d.in_features)
    close(d(x), reference(x, wd, d.bias))
    assert s.order == [a.handle, b.handle, d.handle, c.handle] and (s.at, s.hi, s.end) == (2, 2, 4)
    assert s.run_ == [2, 3] and s.pos == 1


def test_unaligned_rows_are_copied(cus, spy, monkeypatch):
    (lin, w), = layers(SHAPES[:1])
    seen = []
    real = _native.mma12_aux_linear

    def record(aux, cus_, data, exc, exc_base, sym, O, K_, x, bias, y, blas):
        seen.append(x.data_ptr() % 16)
        return real(aux, cus_, data, exc, exc_base, sym, O, K_, x, bias, y, blas)
    monkeypatch.setattr(_native, "mma12_aux_linear", record)
    flat = acts(1, 80 * 256 + 4)[0]
    for start in (0, 4):  # 0 and 8 bytes past a 16-byte boundary
        x = flat[start:start + 80 * 256].view(80, 256)
        assert x.data_ptr() % 16 == 2 * start % 16
        close(pm.AuxRun.product(lin, x), reference(x, w, lin.bias))
    assert seen == [0, 0] and spy.count(("linear", 128, 256, 80)) == 2


@pytest.mark.parametrize("where, what", [("mma12_aux_linear", "a product"),
                                         ("mma12_aux_queue", "preparing a product"),
                                         ("aux_reset", "preparing a product")])
def test_a_failed_status_warns_once_and_the_ordinary_road_answers(cus, monkeypatch, where, what):
    chain = layers(SHAPES[:3])
    for lin, _w in chain:
        lin(acts(80, lin.in_features))
    monkeypatch.setattr(_native, where, lambda *args: 5)
    x = acts(80, 256)
    lin, w = chain[0]
    with pytest.warns(UserWarning) as got:
        y = lin(x)
    assert torch.equal(y, Fn.linear(x, w, lin.bias))  # decoded and multiplied densely
    assert [str(m.message) for m in got] == [
        f"pelk: the long-prompt speedup stopped on {A100} ({what}: {_native.error_string(5)}): its prompts run "
        "without it"]
    assert pm.AuxRun.of[DEV] is False and pm.AuxRun.off(DEV)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for lin, w in chain:
            x = acts(80, lin.in_features)
            assert torch.equal(lin(x), Fn.linear(x, w, lin.bias))


def test_a_freed_layer_drops_the_order(cus, spy):
    chain = layers(SHAPES[:4])
    for _ in range(2):
        for lin, _w in chain:
            lin(acts(80, lin.in_features))
    s = pm.AuxRun.of[DEV]
    handles = [lin.handle for lin, _ in chain]
    assert s.order == handles
    (a, wa), (b, _), (c, wc), (d, _) = chain
    del chain, b
    gc.collect()
    assert s.gone()
    # Inside the run: a restart meets the freed layer, resets the context and records again.
    del spy[:]
    assert s.run(c, acts(80, c.in_features)) is not None
    assert s.order is None and s.rec == [c.handle] and s.at == -1 and spy[0] == ("reset",)
    # Through the door: the run of a reclaimed model is closed and a new one made.
    s.order, s.rec = handles, []
    x = acts(80, 256)
    close(a(x), reference(x, wa, a.bias))
    t = pm.AuxRun.of[DEV]
    assert t is not s and s.aux is None and s.buf is None and t.rec == [a.handle] and t.order is None


def test_the_run_of_the_first_layer_is_forgotten_with_it(cus):
    chain = layers(SHAPES[:2])
    for _ in range(2):
        for lin, _w in chain:
            lin(acts(80, lin.in_features))
    s = pm.AuxRun.of[DEV]
    assert s.fin is not None and s.fin.alive
    del chain
    gc.collect()
    assert DEV not in pm.AuxRun.of and s.aux is None and s.fin is None


# ---- a model ------------------------------------------------------------------------------------------

def test_a_packed_model_runs_its_long_prompts_through_the_context(cus, spy):
    reference_model = F.tiny_model("qwen3")
    ids = torch.randint(0, 256, (1, 80), generator=torch.Generator().manual_seed(3))
    with torch.no_grad():
        want, f32 = reference_model(ids).logits.float(), reference_model.float()(ids).logits.float()
    model = pm.compress(F.tiny_model("qwen3"), layout="mma12", compile=False)
    tolerance = 2 * (want - f32).abs().max().item() + 2 ** -9 * want.abs().max().item()
    for _ in range(2):
        with torch.no_grad():
            got = model(ids).logits.float()
        assert (got - want).abs().max().item() <= tolerance
    linears = [m for m in model.modules() if isinstance(m, pm.GLinear)]
    s = pm.AuxRun.of[DEV]
    first = model.model.layers[0].self_attn.merged.lin
    assert s.order[0] == first.handle and sorted(s.order) == sorted(m.handle for m in linears)
    assert len(s.order) == 9 and s.early == 4  # two layers of four products (two shapes), the head
    assert sum(c[0] == "linear" for c in spy) == 18 and sum(c[0] == "queue" for c in spy) == 9
