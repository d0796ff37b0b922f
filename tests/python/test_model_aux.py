"""The auxiliary run of long prompts: its door, lock, life cycle and refusals on the default simulated
GPU (a GeForce, which may not have one), and the runs themselves on a simulated A100 machine in a
process of its own (machine_aux.py)."""

import os
import subprocess
import sys
import threading
import time
import types
import warnings

import pytest
import torch
from torch import nn
from torch.nn import functional as Fn

from conftest import ROOT
from machine_aux import MACHINE, fresh  # noqa: F401 (fresh is an autouse fixture)
from pelk_gpu import _device, _native
from pelk_gpu import kernels as K
from pelk_gpu import model as pm
from test_kernels_calls import weights
from tests.fixtures import packed_models as F

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")
LAST = 2 ** 63 - 1
DEV = torch.device("cpu")
MiB = 1 << 20


@pytest.fixture(scope="module", autouse=True)
def library():
    F.gpu_library()


def made(cell=8192):
    """A run of the simulated GPU made directly, whatever the GPU's eligibility."""
    return pm.AuxRun(DEV, pm.AuxRun.blas_fns(), cell)


def test_the_cublas_names():
    names = bytes(b ^ pm._BLAS_MASK for b in bytes.fromhex(pm._BLAS)).decode().split("\0")
    assert names == ["cublasGemmEx", "cublasSetStream_v2", "cublasGetStream_v2", "cublasSetWorkspace_v2",
                     "cublasSetSmCountTarget", "cublasGetSmCountTarget"]


def test_off(monkeypatch):
    assert not pm.AuxRun.off(DEV)
    _native.local.fresh = True
    try:
        assert pm.AuxRun.off(DEV)
    finally:
        _native.local.fresh = False
    monkeypatch.setattr(_device, "capturing", lambda: True)
    assert pm.AuxRun.off(DEV)
    monkeypatch.setattr(_device, "capturing", lambda: False)
    monkeypatch.setattr(K, "lib", lambda: None)
    assert pm.AuxRun.off(DEV)
    monkeypatch.undo()
    pm.AuxRun.of[DEV] = False
    assert pm.AuxRun.off(DEV) and not pm.AuxRun.off(torch.device("cuda", 1))


def test_a_gpu_without_a_run(monkeypatch):
    """The default simulated GPU is not in the table: the first long product marks it off, silently,
    and every product goes the ordinary way."""
    code = pm.gpu_code(_device.capability(0), _device.name(0))
    assert not pm.AuxRun.measured(DEV, code)
    for value in ("0", "", "1"):
        monkeypatch.setenv("PELK_SPLIT_MIN", value)
        assert pm.AuxRun.measured(DEV, code) is (value == "1")
    monkeypatch.delenv("PELK_SPLIT_MIN")
    monkeypatch.setattr(K, "way", lambda p, gpu, M: (K.PART, LAST) if gpu & K.WITH_PART else (K.DECODE, LAST))
    w = weights(128, 256)
    lin = pm.GLinear(K.pack_mma12(w), weights(1, 128, seed=3)[0])
    pm.set_scratch(nn.ModuleList([lin]), False)
    x = weights(70, 256, seed=4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert torch.equal(lin(x), Fn.linear(x, w, lin.bias))
    assert pm.AuxRun.of == {DEV: False}
    monkeypatch.setattr(pm.AuxRun, "make", lambda d, gpu: pytest.fail("made twice"))
    assert pm.AuxRun.product(lin, x) is None and lin.way(70)[0] == K.DECODE


def test_an_input_on_another_device_takes_no_lock():
    lin = types.SimpleNamespace(p=types.SimpleNamespace(core=torch.empty(0)), gpu=80)
    with pm.AuxRun.lock:  # would wait for ever if the door took the lock
        assert pm.AuxRun.product(lin, torch.empty(2, 4, device="meta")) is None
    assert pm.AuxRun.of == {}


class Recorder:
    """A stand-in run: notes the current device and the time of each product it is given."""

    def __init__(self, seen):
        self.seen = seen

    def gone(self):
        return False

    def run(self, lin, x):
        start = time.monotonic()
        time.sleep(0.2)
        self.seen.append((lin.name, _native._device(), start, time.monotonic()))
        return lin.name


def test_two_threads_on_two_gpus_are_serialised(monkeypatch):
    current = threading.local()
    monkeypatch.setattr(_native, "_device", lambda: getattr(current, "d", 0))

    def guard(d):
        class Scope:
            def __enter__(self):
                self.before = getattr(current, "d", 0)
                current.d = d

            def __exit__(self, *exc):
                current.d = self.before
        return Scope()
    monkeypatch.setattr(_device, "guard", guard)
    seen, out = [], {}
    gpus = [torch.device("cuda", 0), torch.device("cuda", 1)]
    for d in gpus:
        pm.AuxRun.of[d] = Recorder(seen)

    def product(i):
        d = gpus[i]
        lin = types.SimpleNamespace(p=types.SimpleNamespace(core=types.SimpleNamespace(device=d)), gpu=80, name=i)
        out[i] = pm.AuxRun.product(lin, types.SimpleNamespace(device=d))
        out[i, "after"] = _native._device()
    threads = [threading.Thread(target=product, args=(i,)) for i in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert out == {0: 0, 1: 1, (0, "after"): 0, (1, "after"): 0}
    (a, da, a0, a1), (b, db, b0, b1) = sorted(seen, key=lambda e: e[2])
    assert {(a, da), (b, db)} == {(0, 0), (1, 1)}  # each with its own GPU current
    assert b0 >= a1  # the second waited for the whole of the first


# ---- a run's life cycle ----------------------------------------------------------------------------

def test_free_close_and_forget():
    s = made()
    pm.AuxRun.of[DEV] = s
    assert not s.gone()  # nothing met yet
    s.rec = [next(pm._handles)]
    assert s.gone()
    with pm.AuxRun.lock:
        pm.AuxRun.forget(s)  # a product holds the lock: left for the product to close
    assert pm.AuxRun.of[DEV] is s and s.aux is not None
    pm.AuxRun.forget(s)
    assert DEV not in pm.AuxRun.of and s.aux is None and s.buf is None and s.ws is None
    s.free()
    t = made()
    pm.AuxRun.of[DEV] = False
    t.close()  # not the registered one: the registry stays, the run is freed
    assert pm.AuxRun.of == {DEV: False} and t.aux is None


def test_stop_marks_the_gpu_off():
    s = pm.AuxRun.of[DEV] = made()
    pm.AuxRun.stop(DEV)
    assert pm.AuxRun.of == {DEV: False} and s.aux is None and pm.AuxRun.off(DEV)
    pm.AuxRun.stop(torch.device("cuda", 3))
    assert pm.AuxRun.of[torch.device("cuda", 3)] is False


def test_memory_a_context_keeps(monkeypatch):
    s = made()
    old = s.buf
    monkeypatch.setattr(_native, "aux_destroy", lambda aux: 3)
    s.remake(8192, 4)
    assert pm.AuxRun.held == [old] and s.cells == 4 and s.buf.numel() == 4 * 8192
    buf, ws = s.buf, s.ws
    s.free()
    assert len(pm.AuxRun.held) == 2 and pm.AuxRun.held[1][0] is buf and pm.AuxRun.held[1][1] is ws


def registered(shapes):
    """Stand-in layers in the registry, only their shapes; keep the list to keep them."""
    out = []
    for shape in shapes:
        m = nn.Module()
        m.p = types.SimpleNamespace(shape=shape)
        m.handle = next(pm._handles)
        pm._modules[m.handle] = m
        out.append(m)
    return out


@pytest.mark.parametrize("free, want", [(1536 * MiB, 5), (1524 * MiB, 5), (1524 * MiB - 1, 4), (1024 * MiB, 3),
                                        (2 ** 40, 16)])
def test_plan_fits_the_cells_to_free_memory(monkeypatch, free, want):
    """Sixteen cells of 100 MiB wanted: as many as fit beside 1 GiB, never fewer than three; the
    current cells count as free."""
    keep = registered([(64, 64), (128, 64)])
    s = made(cell=1 * MiB)
    s.cell = 100 * MiB
    monkeypatch.setattr(pm, "aux_plan", lambda shapes, cell: (16, 5))
    monkeypatch.setattr(_device, "mem_get_info", lambda i: (free - s.buf.numel(), 80 << 30))
    remade = []
    monkeypatch.setattr(pm.AuxRun, "remake", lambda self, cell, cells: remade.append((cell, cells)))
    s.order = [m.handle for m in keep]
    s.plan()
    assert s.early == 5 and remade == ([(100 * MiB, want)] if want != 3 else [])
    assert s.fin.alive
    fin = s.fin
    s.plan()  # planned again: the earlier finalizer is dropped without running
    assert not fin.alive and s.fin.alive
    s.free()
    assert s.fin is None


def test_plan_leaves_an_order_with_a_freed_layer():
    keep = registered([(64, 64), (128, 64)])
    s = made()
    s.order = [keep[0].handle, next(pm._handles)]
    s.plan()
    assert s.fin is None and s.early == 3 and s.cells == 3
    s.free()


def test_a_remake_that_fails_keeps_the_cells(monkeypatch):
    keep = registered([(64, 64), (128, 64)])
    s = made(cell=1 * MiB)
    s.order = [m.handle for m in keep]
    old = s.buf
    monkeypatch.setattr(pm, "aux_plan", lambda shapes, cell: (6, 3))

    def refuse(buf, cell):
        raise RuntimeError("aux_create: an argument is out of range")
    monkeypatch.setattr(_native, "aux_create", refuse)
    with pytest.warns(UserWarning) as got:
        s.plan()
    assert [str(w.message) for w in got] == [
        "pelk: the long-prompt speedup's memory of 6 MiB not made (aux_create: an argument is out of range): "
        "3 MiB kept"]
    assert s.buf is old and s.cells == 3
    s.free()


# ---- making a run ------------------------------------------------------------------------------------

@pytest.fixture
def eligible(monkeypatch):
    monkeypatch.setattr(pm.AuxRun, "measured", staticmethod(lambda d, gpu: True))
    monkeypatch.setattr(pm, "aux_cell", lambda shapes: 2 * pm.PART_CELL)
    return monkeypatch


BASE = pm.PART_WS + pm.PART_ROOM


@pytest.mark.parametrize("fns, cc, free, why", [
    (None, (8, 6), 2 ** 40, "PyTorch's cuBLAS not found"),
    ((1, None, 3, 4, 5, 6), (8, 6), 2 ** 40, "PyTorch's cuBLAS not found"),
    ((None, 2, 3, 4, 5, 6), (8, 6), 2 ** 40, "PyTorch's cuBLAS not found"),
    ((1, 2, 3, 4, None, 6), (9, 0), 2 ** 40, "PyTorch's cuBLAS lacks a function Hopper needs (a newer PyTorch has it)"),
    ((1, 2, 3, 4, 5, None), (10, 0), 2 ** 40,
     "PyTorch's cuBLAS lacks a function Hopper needs (a newer PyTorch has it)"),
    ("sim", (8, 6), 3 * pm.PART_CELL + BASE - 1, "not enough free GPU memory (300 MiB at least)")])
def test_make_refuses(eligible, fns, cc, free, why):
    fns = pm.AuxRun.blas_fns() if fns == "sim" else fns
    eligible.setattr(pm.AuxRun, "blas_fns", staticmethod(lambda: fns))
    eligible.setattr(_device, "capability", lambda i=0: cc)
    eligible.setattr(_device, "mem_get_info", lambda i: (free, 80 << 30))
    with pytest.warns(UserWarning) as got:
        assert pm.AuxRun.make(DEV, 80) is False
    assert [str(w.message) for w in got] == [
        f"pelk: the long-prompt speedup cannot run on {_device.name(0)} ({why}): its prompts run without it"]


@pytest.mark.parametrize("free, cell", [(3 * pm.PART_CELL + BASE, pm.PART_CELL),
                                        (6 * pm.PART_CELL + BASE - 1, pm.PART_CELL),
                                        (6 * pm.PART_CELL + BASE, 2 * pm.PART_CELL)])
def test_make_caps_the_cell_when_memory_is_short(eligible, free, cell):
    eligible.setattr(_device, "mem_get_info", lambda i: (free, 80 << 30))
    eligible.setattr(pm.AuxRun, "remake", lambda self, cell, cells: setattr(self, "cell", cell))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        s = pm.AuxRun.make(DEV, 80)
    assert s.cell == cell and s.blas.set_cap is None  # a GeForce 8.6 needs no compute-unit calls
    s.free()


def test_a_failed_construction_is_the_reason(eligible):
    eligible.setattr(pm, "aux_cell", lambda shapes: 8192)
    eligible.setattr(_native, "aux_create", lambda buf, cell: (_ for _ in ()).throw(
        RuntimeError("aux_create: the GPU library failed")))
    with pytest.warns(UserWarning, match=r"\(aux_create: the GPU library failed\): its prompts run without it$"):
        assert pm.AuxRun.make(DEV, 80) is False


def test_errors_before_the_decision_reach_the_caller(monkeypatch):
    monkeypatch.setenv("PELK_SPLIT_MIN", "x")
    lin = types.SimpleNamespace(p=types.SimpleNamespace(core=torch.empty(0)), gpu=80)
    with pytest.raises(ValueError):
        pm.AuxRun.product(lin, torch.empty(2, 4))
    assert pm.AuxRun.of == {} and not pm.AuxRun.lock.locked()


def test_the_cublas_lookup_is_remembered(monkeypatch):
    monkeypatch.setattr(pm.AuxRun, "_blas", None)
    monkeypatch.setattr(_device, "blas_library", lambda: "libpelk-no-such-library.so")
    assert pm.AuxRun.blas_fns() is None and pm.AuxRun._blas is False
    monkeypatch.undo()
    monkeypatch.setattr(pm.AuxRun, "_blas", False)
    assert pm.AuxRun.blas_fns() is None  # not asked again


# ---- the runs, on a simulated A100 ---------------------------------------------------------------------

def test_runs_on_a_simulated_a100():
    env = {**os.environ, **MACHINE}
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                          str(ROOT / "tests" / "python" / "machine_aux.py")],
                         cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert run.returncode == 0 and " skipped" not in run.stdout, run.stdout[-6000:] + run.stderr[-3000:]
