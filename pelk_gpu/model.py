"""Packed layers for transformers models: a model already loaded in PyTorch computes with packed
weights on the GPU.

Its plain Linear and Embedding modules become packed layers (`GLinear`, `GEmbedding`) that compute
through the GPU library; the custom operators "pelk::linear" and "pelk::embedding" carry them
through the compiler. A packed layer keeps its weight inside its pack object: it registers no
parameters, buffers or child modules for it, so the model's state dictionary never carries pack
arrays, and it never keeps a decoded copy: what needs the decoded weight decodes it again into its
GPU's one shared scratch tensor (`Scratch.buf`).

A packed layer is reached by an integer handle, never by reference: the operators receive the
handle and find the layer in `_modules` on every call, so a compiled graph holds no layer alive.
"""

import collections
import copy
import ctypes
import functools
import gc
import hashlib
import inspect
import itertools
import os
import re
import threading
import warnings
import weakref

import torch
from torch import nn
from torch.nn import functional as F
from torch.torch_version import TorchVersion

from pelk_gpu import _env, _native, _trace
from pelk_gpu import format as fmt
from pelk_gpu import kernels as g
from pelk_gpu import _device

# Elements (bf16, not bytes) of one decode block: the most of a matrix decoded into scratch at once.
SCRATCH = 134217728

# Variables the GPU library reads for itself; refused here at import when it could not read them.
WAY_ENV = ("PELK_SPLIT_MIN",)

_WHOLE = re.compile(r"[ \t\n\r\x0b\x0c]*[+-]?[0-9]+[ \t\n\r\x0b\x0c]*")


def way_env(environ=os.environ):
    """Refuses a variable of WAY_ENV that is not a whole number in the signed 64-bit range."""
    for name in WAY_ENV:
        value = environ.get(name)
        if value is None:
            continue
        if _WHOLE.fullmatch(value) and -2 ** 63 <= int(value.strip(" \t\n\r\x0b\x0c")) < 2 ** 63:
            continue
        raise ValueError(f"{name}={value!r}: not a whole number, as the GPU library reads it")


way_env()

EARLY_MIN = None
EARLY_CREWS = 0
EARLY_RATE = 0.0022
EARLY_FLOPS = 3e10
EARLY_HOLD = 5000

# Token counts from which a layer never takes the long-prompt road.
NEVER = 2 ** 62
# Elements every scratch tensor holds beyond its need.
MARGIN = 131072


class Scratch:
    """The shared decode scratch of each GPU (a namespace: its fields are process-wide)."""
    buf = {}       # device -> flat bf16 tensor
    graphed = set()  # devices whose current tensor a compiled or captured graph may hold
    replaced = []  # tensors replaced while graphed, kept so that no graph points at freed memory


class Early:
    """The side-stream scheduler of one GPU: while a layer of a long prompt multiplies on the main
    stream, a second stream decodes the weights of the layers after it into their own regions of
    the scratch tensor. It learns the order of the layers from their calls (the chain)."""
    of = {}
    queued = False

    def __init__(self, d):
        self.d = d
        i = _gpu_index(d)
        self.side = _device.new_stream(i, -1)
        self.cus = _device.sm_count(i)
        self.rec = []
        self.chain = None
        self.pos = 0
        self.live = False
        self.off = False
        self.tail = False
        self.end = None

    @staticmethod
    def get(d):
        """The scheduler of device d; None inside the custom operators and during graph capture."""
        if _native.local.fresh or _device.capturing():
            return None
        a = Early.of.get(d)
        if a is None:
            a = Early.of[d] = Early(d)
        return a

    def _main(self):
        return _device.current_stream(_gpu_index(self.d))

    def join(self):
        """The main stream waits for the side work queued so far (on the GPU, not the host)."""
        if self.live and not _device.capturing():
            _device.wait_stream(self._main(), self.side)
            self.live = False

    @staticmethod
    def settle(h):
        """Joins every device's side work before layer `h` runs without it."""
        for a in list(Early.of.values()):
            if a.live and a.pos != 0:
                if a.chain[a.pos] == h:
                    a.end = a.pos
                else:
                    a.off = True
            a.join()
        Early.queued = any(a.live for a in Early.of.values())

    @staticmethod
    def stop(d):
        """Joins device d's side work and leaves the pass, before someone else writes the scratch."""
        a = Early.of.get(d)
        if a is not None and a.live:
            a.join()
            a.off = True

    @staticmethod
    def reset(d):
        """Drops device d's scheduler; its main stream waits for the side stream first."""
        a = Early.of.pop(d, None)
        if a is not None:
            _device.wait_stream(a._main(), a.side)

    def plan(self, chain, room):
        """Places each item's decoded weight in the scratch, least in conflict with the items before."""
        sizes = [_modules[h].p.n for h in chain]
        offs, conf = [], []
        for i, n in enumerate(sizes):
            candidates = {0} | {(offs[j] + sizes[j] + 255) // 256 * 256 for j in range(max(i - 32, 0), i)}
            best = None
            for o in sorted(candidates):
                if o + n > room:
                    continue
                c = max((j for j in range(i) if offs[j] < o + n and o < offs[j] + sizes[j]), default=-1)
                if best is None or c < best[1]:
                    best = (o, c)
            offs.append(best[0])
            conf.append(best[1])
        self.chain, self.offs, self.conf = list(chain), offs, conf
        self.plans = {}
        self.gate = [_device.new_event() for _ in chain]
        self.ready = [_device.new_event() for _ in chain]
        self.pos, self.off, self.tail, self.end = 0, False, False, None
        for h in chain:
            for t in _arrays(_modules[h].p):
                _device.record_stream(t, self.side)
        _device.record_stream(Scratch.buf[self.d], self.side)

    def schedule(self, M):
        """(beside, done) for M rows: the pieces decoded beside each item's product, and how many
        rows of each item the side stream decodes in a pass."""
        if M in self.plans:
            return self.plans[M]
        shapes = [_modules[h].p.shape for h in self.chain]
        N = len(shapes)
        beside, done = [[] for _ in range(N)], [0] * N
        big = sorted(O * K for O, K in shapes)[(N - 1) * 9 // 10]
        for j, (O, K) in enumerate(shapes):
            n = O * K
            if j == 0 or (n >= 0.4 * big and 2 * M * n >= EARLY_FLOPS):
                budget = EARLY_RATE * M * n
            else:
                budget = 0
            for k in range(j + 1, N):
                Ok, Kk = shapes[k]
                if self.conf[k] >= j or done[k] == Ok:
                    continue
                take = min(64 * int(budget // (64 * Kk)), Ok - done[k])
                if take <= 0:
                    break
                beside[j].append((k, done[k], done[k] + take))
                done[k] += take
                budget -= take * Kk
        self.plans[M] = (beside, done)
        return self.plans[M]

    def find(self, lin):
        """lin's index in the chain, or None when lin computes without the side stream."""
        room = Scratch.buf[self.d].numel() - MARGIN
        if 2 * lin.p.n > room:
            return None
        h, c = lin.handle, self.chain
        if c is not None and c[0] in _modules and c[-1] in _modules:
            if not self.off and c[self.pos] == h:
                return self.pos
            if c[0] == h:
                if self.tail and self.rec:
                    self.plan(c + self.rec, room)
                elif self.end == self.pos and not self.off:
                    self.plan(c[:self.pos], room)
                self.rec, self.tail, self.end = [], False, None
                return 0
            if not self.off:
                self.tail = self.pos == 0
            self.join()
            self.off = True
        elif c is not None:
            self.chain = None
        if h in self.rec:
            self.plan(self.rec[self.rec.index(h):], room)
            self.rec = []
            return 0
        self.rec.append(h)
        return None

    def at(self, k, r0, r1):
        """Rows r0 .. r1 - 1 of chain item k's decoded weight in the scratch, flat."""
        K = _modules[self.chain[k]].in_features
        return Scratch.buf[self.d][self.offs[k] + r0 * K:self.offs[k] + r1 * K]

    def product(self, lin, j, product, M):
        """Item j's step: the rest of its decode and its product on the main stream, then the
        pieces of later items on the side stream beside it."""
        main = self._main()
        if j == 0:
            self.join()
            self.off = False
            self.m = M
        beside, done = self.schedule(self.m // 128 * 128)
        O, K = lin.out_features, lin.in_features
        if done[j] > 0:
            _device.wait_event(main, self.ready[j])
        if done[j] < O:
            g.mma_unpack(lin.p, self.at(j, done[j], O), done[j], O - done[j])
        if beside[j]:
            _device.record(self.gate[j], main)
        y = product(self.at(j, 0, O).view(O, K))
        if beside[j]:
            _device.wait_event(self.side, self.gate[j])
            with _device.use(self.side):
                g.hold(EARLY_HOLD)
                for k, r0, r1 in beside[j]:
                    p = _modules[self.chain[k]].p
                    crews = (EARLY_CREWS or (2 if isinstance(p, g.Mma12) else 3)) * self.cus
                    g.mma_unpack(p, self.at(k, r0, r1), r0, r1 - r0, crews)
                    if r1 == done[k]:
                        _device.record(self.ready[k], self.side)
        self.pos = j + 1 if j + 1 < len(self.chain) else 0
        self.live = self.pos > 0
        Early.queued = Early.queued or self.live
        return y


def _gpu_index(d):
    return d.index or 0


def _arrays(p):
    """The GPU tensors of an mma or mma12 pack that its decode reads."""
    if isinstance(p, g.Mma12):
        return p.data, p.exc, p.exc_base
    return p.data, p.blocks, p.block_base


PART_CELL = 104857600
PART_WS = 33554432
PART_ROOM = 1073741824
# The six cuBLAS entry points the auxiliary run multiplies through, NUL-separated and each byte
# xor 0x5A: cublasGemmEx, cublasSetStream_v2, cublasGetStream_v2, cublasSetWorkspace_v2,
# cublasSetSmCountTarget, cublasGetSmCountTarget.
_BLAS = ("392f38363b291d3f37371f225a392f38363b29093f2e092e283f3b37052c685a392f38363b291d3f2e092e283f3b3705"
         "2c685a392f38363b29093f2e0d352831292a3b393f052c685a392f38363b29093f2e093719352f342e0e3b283d3f2e"
         "5a392f38363b291d3f2e093719352f342e0e3b283d3f2e")
_BLAS_MASK = 0x5A


def _ceil(a, b):
    return -(-a // b)


def aux_cell(shapes):
    """Bytes of one cell of the auxiliary run: the largest repeated matrix, or half of it (at least
    PART_CELL) when it is larger than PART_CELL; a multiple of 256."""
    counts = collections.Counter(shapes)
    again = [s for s in dict.fromkeys(shapes) if counts[s] > 1] or list(shapes) or [(64, 64)]
    O, K = max(again, key=lambda s: s[0] * s[1])
    if O * K * 2 <= PART_CELL:
        cell = O * K * 2
    else:
        cell = max(((O + 1) // 2 + 63) // 64 * 64 * K * 2, PART_CELL)
    return (cell + 255) // 256 * 256


def aux_chunks(O, K, cell):
    """(first row, rows) of balanced chunks of at least 64 rows, each fitting one cell."""
    per = max(64, min(O, cell // (2 * K) // 64 * 64))
    n = _ceil(O, per)
    rows = (_ceil(O, n) + 63) // 64 * 64
    return [(r0, min(rows, O - r0)) for r0 in range(0, O, rows)]


def _gap(keys):
    """The longest distance between two consecutive occurrences of one key, at least 1."""
    most, last = 1, {}
    for i, k in enumerate(keys):
        most = max(most, i - last.get(k, i))
        last[k] = i
    return most


def aux_plan(shapes, cell):
    """(cells, look-ahead in layers) of an auxiliary run over layers of these shapes, in pass order."""
    keys = [(s, c) for s in shapes for c in aux_chunks(s[0], s[1], cell)]
    return max(min(_gap(keys) + 1, 16), 3), _gap(list(shapes)) + 2


class AuxRun:
    """The auxiliary run of one GPU: a context of the GPU library owning a buffer of equal cells,
    into which it decodes the mma12 weights of the next layers of a long prompt ahead of their
    products, and multiplies through the cuBLAS that PyTorch carries, on PyTorch's own handle.

    A run learns the order of a forward pass from its products (`rec` until a layer comes again,
    then `order`) and keeps the decodes of the next `early` layers queued. A refusal or a library
    failure turns it off for the GPU for the rest of the process (`of` holds false), with one
    warning; the products then go the ordinary way."""
    of = {}
    _blas = None
    lock = threading.Lock()
    held = []  # GPU memory a context did not give back: never reused, never released

    @staticmethod
    def off(d):
        """Whether the speed-up stands aside on device d (no lock: it only reads `of`)."""
        if AuxRun.of.get(d) is False or _native.local.fresh or g.lib() is None:
            return True
        return _device.capturing()

    @staticmethod
    def measured(d, gpu):
        """Whether device d (GPU code `gpu`) may have a run: the GPUs where it was measured faster,
        or any GPU with PELK_SPLIT_MIN above 0; never a MIG slice."""
        i = _gpu_index(d)
        if "MIG" in _device.name(i):
            return False
        try:
            nvml = ctypes.CDLL(_device.library("libnvidia-ml.so.1"))
            init = nvml.nvmlInit_v2
            by_bus = nvml.nvmlDeviceGetHandleByPciBusId_v2
            mig_mode = nvml.nvmlDeviceGetMigMode
        except (OSError, AttributeError):
            pass
        else:
            domain, bus, device = _device.pci_ids(i)
            bus_id = f"{domain:08x}:{bus:02x}:{device:02x}.0".encode()
            handle, current, pending = ctypes.c_void_p(), ctypes.c_uint(), ctypes.c_uint()
            if (init() == 0 and by_bus(bus_id, ctypes.byref(handle)) == 0
                    and mig_mode(handle, ctypes.byref(current), ctypes.byref(pending)) == 0 and current.value):
                return False
        if int(os.environ.get("PELK_SPLIT_MIN") or 0) > 0:
            return True
        return (gpu, _device.sm_count(i)) in ((80, 108), (g.GH200 + 90, 132), (g.H100 + 90, 132))

    @staticmethod
    def blas_fns():
        """The six cuBLAS entry points of the framework's CUDA library (None where one is missing),
        looked up once per process; None when the library or the framework's cuBLAS is not there."""
        if AuxRun._blas is None:
            AuxRun._blas = False
            try:
                _device.blas_handle()
                found = ctypes.CDLL(_device.blas_library())
                names = bytes(b ^ _BLAS_MASK for b in bytes.fromhex(_BLAS)).decode("utf-8").split("\0")
                AuxRun._blas = tuple(_symbol(found, name) for name in names)
            except (OSError, RuntimeError):
                pass
        return AuxRun._blas or None

    @staticmethod
    def product(lin, x):
        """x W^T (+ bias) of packed layer `lin` through its GPU's run, or None when the speed-up
        does not take it."""
        d = lin.p.core.device
        if x.device != d:
            return None
        with AuxRun.lock:
            s = AuxRun.of.get(d)
            if s is False:
                return None
            if s is not None and s.gone():
                s.close()
                s = None
            if s is None:
                s = AuxRun.of[d] = AuxRun.make(d, lin.gpu)
                if s is False:
                    return None
            i = _gpu_index(d)
            if _native._device() != i:
                with _device.guard(i):
                    return s.run(lin, x)
            return s.run(lin, x)

    @staticmethod
    def make(d, gpu):
        """A new run for device d, or false (with one warning unless d is not eligible)."""
        if not AuxRun.measured(d, gpu):
            return False
        fns = AuxRun.blas_fns()
        i = _gpu_index(d)
        shapes = [tuple(int(n) for n in m.p.shape) for m in list(_modules.values())
                  if isinstance(m, GLinear) and isinstance(m.p, g.Mma12) and m.p.core.device == d]
        cell = aux_cell(shapes)
        free = _free(i)
        if 3 * cell + PART_WS + PART_ROOM > free:
            cell = min(cell, PART_CELL)
        if fns is None or fns[0] is None or fns[1] is None:
            why = "PyTorch's cuBLAS not found"
        elif (fns[4] is None or fns[5] is None) and _device.capability(i)[0] >= 9:
            why = "PyTorch's cuBLAS lacks a function Hopper needs (a newer PyTorch has it)"
        elif 3 * cell + PART_WS + PART_ROOM > free:
            why = f"not enough free GPU memory ({3 * cell >> 20} MiB at least)"
        else:
            try:
                with _device.guard(i):
                    return AuxRun(d, fns, cell)
            except RuntimeError as e:
                why = str(e)
        warnings.warn(f"pelk: the long-prompt speedup cannot run on {_device.name(i)} ({why}): its prompts run "
                      "without it")
        return False

    def __init__(self, d, fns, cell):
        self.d = d
        self.aux = None
        self.cell = self.cells = 0
        self.buf = None
        self.ws = torch.empty(PART_WS, dtype=torch.uint8, device=d)
        self.blas = _native.Blas(None, *fns, self.ws.untyped_storage().data_ptr(), PART_WS)
        self.fin = None
        self.remake(cell, 3)
        self.order, self.rec, self.run_ = None, [], []
        self.pos = self.queued = 0
        self.early = 3
        self.cus = 0
        self.at = self.hi = -1
        self.end = 0

    def remake(self, cell, cells):
        """A new context over a new buffer of `cells` cells of `cell` bytes: all of it, or nothing."""
        buf = torch.empty(cells * cell, dtype=torch.uint8, device=self.d)
        aux = _native.aux_create(buf, cell)
        if self.aux is not None and _native.aux_destroy(self.aux) != 0:
            AuxRun.held.append(self.buf)
        self.buf, self.aux, self.cell, self.cells = buf, aux, cell, cells

    def gone(self):
        """Whether a layer the run has met was reclaimed (its model is gone)."""
        return any(h not in _modules for h in (self.order or self.rec))

    def free(self):
        """Gives the run's memory back (unless the context keeps it); may be called again."""
        if self.fin is not None:
            self.fin.detach()
            self.fin = None
        if self.aux is not None:
            with _device.guard(_gpu_index(self.d)):
                if _native.aux_destroy(self.aux) != 0:
                    AuxRun.held.append((self.buf, self.ws))
            self.aux = None
        self.buf = self.ws = None

    def close(self):
        if AuxRun.of.get(self.d) is self:
            del AuxRun.of[self.d]
        self.free()

    @staticmethod
    def forget(s):
        """The finalizer of a run's first layer: closes it unless a product holds the lock (then the
        product closes it later, finding it gone)."""
        if not AuxRun.lock.acquire(blocking=False):
            return
        try:
            s.close()
        finally:
            AuxRun.lock.release()

    def plan(self):
        """Once `order` is known: the finalizer on its first layer, the look-ahead and the cells."""
        mods = [_modules.get(h) for h in self.order]
        if any(m is None for m in mods):
            return
        if self.fin is not None:
            self.fin.detach()
        self.fin = weakref.finalize(mods[0], AuxRun.forget, self)
        self.fin.atexit = False
        cells, self.early = aux_plan([tuple(int(n) for n in m.p.shape) for m in mods], self.cell)
        free = _free(_gpu_index(self.d)) + self.buf.numel()
        while cells > 3 and cells * self.cell + PART_ROOM > free:
            cells -= 1
        if cells != self.cells:
            try:
                self.remake(self.cell, cells)
            except RuntimeError as e:
                warnings.warn(f"pelk: the long-prompt speedup's memory of {cells * self.cell >> 20} MiB not made "
                              f"({e}): {self.cells * self.cell >> 20} MiB kept")

    @staticmethod
    def stop(d):
        """Turns the speed-up off on device d for good, freeing its run."""
        s = AuxRun.of.get(d)
        AuxRun.of[d] = False
        if isinstance(s, AuxRun):
            s.free()

    def fail(self, r, what):
        warnings.warn(f"pelk: the long-prompt speedup stopped on {_device.name(_gpu_index(self.d))} ({what}: "
                      f"{_native.error_string(r)}): its prompts run without it")
        AuxRun.stop(self.d)

    def start(self, M, cus, i):
        """A new run from index i of `order`: the context reset and the first decodes queued."""
        mods = [_modules.get(h) for h in self.order]
        if any(m is None for m in mods):
            self.order, self.rec, self.run_, self.at = None, [], [], -1
            return _native.aux_reset(self.aux)
        if i == 0:
            self.end = self.hi + 1 if self.hi >= 0 else len(mods)
            self.hi = 0
        stop = self.end if i < self.end else len(mods)
        run_ = [j for j in range(i, stop) if g.part_cus(mods[j].p, mods[j].gpu | g.WITH_PART, M) == cus]
        self.run_, self.pos, self.queued, self.cus = run_, 0, 0, cus
        r = _native.aux_reset(self.aux)
        return r or self.top_up(cus)

    def top_up(self, cus):
        """Queues decodes until the next `early` layers of the run from `pos` on have theirs."""
        while self.queued < min(self.pos + self.early, len(self.run_)):
            m = _modules.get(self.order[self.run_[self.queued]])
            if m is None:
                self.run_ = self.run_[:self.queued]
                return 0
            p = m.p
            O, K = p.shape
            r = _native.mma12_aux_queue(self.aux, cus, p.data, p.exc, p.exc_base, p.sym, O, K)
            if r:
                return r
            self.queued += 1
        return 0

    def follow(self, h, M, cus):
        """Keeps the run in step with the pass as layer h computes M rows on `cus` compute units."""
        if self.order is None:
            if h not in self.rec:
                self.rec.append(h)
                return 0
            self.order = self.rec[self.rec.index(h):]
            self.rec = []
            self.plan()
        if self.pos < len(self.run_) and self.order[self.run_[self.pos]] == h and cus == self.cus:
            self.at = self.run_[self.pos]
            self.pos += 1
            self.hi = max(self.at, self.hi)
            return self.top_up(cus)
        if h not in self.order:
            self.order.insert(self.at + 1, h)
            if self.hi > self.at:
                self.hi += 1
            if self.end > self.at:
                self.end += 1
        self.at = self.order.index(h)
        r = self.start(M, cus, self.at)
        if self.order is None:
            self.rec = [h]
            return r
        self.hi = max(self.at, self.hi)
        self.pos = 1
        return r or self.top_up(cus)

    def run(self, lin, x):
        """y = x W^T (+ bias) of layer `lin` for its rows x, in the context; None after a failure."""
        M = x.shape[0]
        p = lin.p
        cus = g.part_cus(p, lin.gpu | g.WITH_PART, M)
        r = self.follow(lin.handle, M, cus)
        if r:
            return self.fail(r, "preparing a product")
        if x.data_ptr() % 16:
            x = x.clone()
        O, K = p.shape
        y = torch.empty(M, O, dtype=torch.bfloat16, device=x.device)
        # The library reads the bias as bf16, as every other product of the layer takes it.
        bias = None if lin.bias is None else lin.bias.to(torch.bfloat16).contiguous()
        self.blas.handle = _device.blas_handle()
        r = _native.mma12_aux_linear(self.aux, cus, p.data, p.exc, p.exc_base, p.sym, O, K, x, bias, y, self.blas)
        if r:
            return self.fail(r, "a product")
        return y


def _symbol(lib, name):
    """The address of `name` in the opened library `lib`, or None."""
    try:
        return ctypes.cast(getattr(lib, name), ctypes.c_void_p).value
    except AttributeError:
        return None


def _free(i):
    """Bytes free for a run on GPU i: the driver's free memory and what the caching allocator holds
    unused."""
    return _device.mem_get_info(i)[0] + _device.memory_reserved(i) - _device.memory_allocated(i)


# Handle -> packed module; the values are weak, so the registry keeps no layer alive.
_modules = weakref.WeakValueDictionary()
_handles = itertools.count()


class _Node:
    """The first base of the packed layers: a handle in `_modules`, and copies that get their own."""

    def _node(self):
        self.handle = next(_handles)
        _modules[self.handle] = self
        self.step = self._step()

    def __getstate__(self):
        state = dict(self.__dict__)
        state["step"] = None
        return state

    def __setstate__(self, state):
        super().__setstate__(state)
        self._node()


_Weight = _trace.Weight


def _mma(p):
    return isinstance(p, g.Mma)


class GLinear(_Node, nn.Module):
    """A linear layer whose (out_features, in_features) weight is held packed; `bias` is plain."""

    weight = property(_Weight)
    forward = _trace.linear

    def __init__(self, p, bias, fused=True, exact=False, gemm_max=64):
        nn.Module.__init__(self)
        self.p = p
        # A plain tensor, never a registered parameter: the save writer stores the bias itself, split
        # by projection, and the state dictionary must not carry it a second time.
        self.bias = bias.data if isinstance(bias, nn.Parameter) else bias
        self.fused = fused
        self.exact = exact
        self.gemm_max = gemm_max
        O, K = p.shape
        self.in_features, self.out_features = int(K), int(O)
        rows = 64 if _mma(p) else (getattr(p, "rows_per_span", 0) or 1)
        if exact or O * K <= SCRATCH:
            self.block = O
        else:
            self.block = max(rows, SCRATCH // K // rows * rows)
        d = _device.index(p.core)
        cc = tuple(_device.properties(d)[1])
        self.gpu = gpu_code(cc, _device.name(d))
        self.a100 = cc == (8, 0)
        self.step_max = 128 if self.a100 else 64
        self.hopper = cc == (9, 0)
        twelve = 1793 if fused and not exact else 641
        mma12 = isinstance(p, g.Mma12)
        if self.gpu == g.GEFORCE + 89:
            early = twelve if mma12 else 513
        elif self.gpu == g.A10 + 86:
            early = NEVER if exact else (640 if mma12 else 512)
        else:
            early = NEVER
        if self.gpu == g.L40S + 89 and not exact:
            early = 2048 if mma12 else 1024
        self.early = EARLY_MIN or early
        self._node()

    # ---- the way of a product ----------------------------------------------------------------

    def way(self, M):
        """(way code, last row count of its band) of the GPU library for M rows of this matrix."""
        gpu = self.gpu if AuxRun.off(self.p.core.device) else self.gpu | g.WITH_PART
        return g.way(self.p, gpu, M)

    def after(self, M, ways):
        """The least row count from M on whose way is one of `ways`; NEVER when there is none."""
        while M < NEVER:
            code, last = self.way(M)
            if code in ways:
                return M
            if last < M:
                query = "mma12_way" if isinstance(self.p, g.Mma12) else "mma_way"
                raise RuntimeError(f"pelk: {query} answered a band that ends at {last} rows for {M} rows")
            M = last + 1
        return NEVER

    def kernel(self, M):
        """The packed product of `kernels` for M rows, or None when the weight is to be decoded."""
        code = self.way(M)[0]
        if code in (g.X1, g.EARLY):
            if self.in_features % 64 == 0 and (M < self.early or self.block < self.out_features):
                return g.mma_gemm_x1
            return None
        return {g.GEMM: g.mma_gemm, g.X2: g.mma_gemm_x2, g.X3: g.mma_gemm_x3}.get(code)

    def decoded(self, M):
        return self.way(M)[0] in (g.DECODE, g.PART)

    def _step(self):
        """The native product prepared once for the small token counts, or None."""
        p = self.p
        if not self.fused or self.exact or not _mma(p) or g.lib() is None:
            return None
        codes = {g.mma_gemm: g.GEMM, g.mma_gemm_x2: g.X2, g.mma_gemm_x3: g.X3}
        small = [None] + [codes.get(self.kernel(M)) for M in range(1, self.step_max + 1)]
        while len(small) > 1 and small[-1] is None:
            small.pop()
        n = len(small)
        big = self.kernel(n) is g.mma_gemm_x1
        top = min(self.after(n, (g.DECODE, g.PART)), self.early)
        if isinstance(p, g.Mma12):
            arrays, n_words = (p.data, p.exc, p.exc_base, p.sym), 4
        else:
            arrays, n_words = (p.data, p.blocks, p.block_base, p.tiers), 3
        return _native.step(*arrays, n_words, p.shape, self.bias, small, big, top)

    # ---- decoding and the products ----------------------------------------------------------

    def decode_rows(self, r0, r1):
        """Rows r0 .. r1 - 1 of the weight in bf16, a view of the device's scratch tensor that
        holds until the next decode on that device."""
        p = self.p
        K = self.in_features
        dev = p.core.device
        Early.stop(dev)
        buf = Scratch.buf[dev]
        if _native.local.fresh:
            Scratch.graphed.add(dev)
        out = buf[:(r1 - r0) * K]
        if _mma(p):
            g.mma_unpack(p, out, r0, r1 - r0)
        elif isinstance(p, g.Fast):
            g._ext.fast_decode(p.core, p.planes, p.exc, p.exc_base, p.top, r0, r1 - r0, g._none(out.device), K,
                               out.view(torch.int16))
        elif p.split:
            if r0 != 0 or r1 != self.out_features:
                raise AssertionError("a split entropy pack decodes only whole")
            g.unpack(p, buf)
        else:
            T = p.rows_per_span
            spans = torch.arange(r0 // T, (r1 + T - 1) // T, dtype=torch.int64, device=out.device)
            full = buf[:spans.numel() * p.tw]
            g.decode_spans(p, spans, full)
            out = full[:(r1 - r0) * K]
        return out.view(r1 - r0, K)

    def whole(self, product, x):
        """`product` (a dense product bound to x) over the whole matrix, or the x1 product when the
        library multiplies these rows packed."""
        p = self.p
        K, O = self.in_features, self.out_features
        M = x.numel() // K
        a = Early.get(p.core.device) if M >= self.early and _mma(p) else None
        if a is not None:
            j = a.find(self)
            if j is not None:
                return a.product(self, j, product, M)
        if _mma(p) and self.fused and not self.exact and not self.hopper and K % 64 == 0 and not self.decoded(M):
            return g.mma_gemm_x1(p, x, self.bias)
        return product(self.decode_rows(0, O))

    def _dense(self, x):
        return lambda w: F.linear(x, w, self.bias)

    def eager(self, x):
        """y = x W^T + bias, of x's shape with the last dimension out_features, in x's type."""
        if x.dim() == 0 or x.shape[-1] != self.in_features:
            raise RuntimeError(f"pelk: a packed linear layer of {self.in_features} input features got an input of "
                               f"shape {tuple(x.shape)}")
        if x.dtype != torch.bfloat16:
            # The kernels and the scratch hold bf16: multiply in bf16 and give the caller its type,
            # as the operator's fake promises and compiled runs therefore see.
            return self.eager(x.to(torch.bfloat16)).to(x.dtype)
        p, bias = self.p, self.bias
        O, K = self.out_features, self.in_features
        small = x.numel() < self.early * K
        if Early.queued and small:
            Early.settle(self.handle)
        if self.step is not None:
            y = self.step(x)
            if y is not None:
                return y
        if self.exact:
            if small:
                return F.linear(x, self.decode_rows(0, O), bias)
            return self.whole(self._dense(x), x)
        lead = x.shape[:-1]
        x2 = x.reshape(-1, K)
        n = x2.shape[0]
        if self.fused:
            if isinstance(p, g.Mma12) and n > 64 and self.way(n)[0] == g.PART:
                y = AuxRun.product(self, x2.contiguous())
                if y is not None:
                    return y.view(*lead, O)
            if _mma(p):
                f = self.kernel(n)
                if f is not None:
                    return f(p, x2, bias).view(*lead, O)
            elif n == 1:
                f = g.fast_gemv if isinstance(p, g.Fast) else g.gemv
                return f(p, x2[0], bias).view(*lead, O)
            elif isinstance(p, g.Fast) and n <= 16 and K % 512 == 0:
                m = 1 << (n - 1).bit_length()
                xp = x2 if m == n else torch.cat([x2, x2.new_zeros(m - n, K)])
                return g.fast_bgemv(p, xp, bias)[:n].view(*lead, O)
            elif isinstance(p, g.Fast) and n <= self.gemm_max and K % 64 == 0:
                return g.fast_gemm(p, x2, bias).view(*lead, O)
        if self.block >= O:
            return self.whole(self._dense(x2), x2).view(*lead, O)
        y = torch.empty(n, O, dtype=x.dtype, device=x.device)
        for r0 in range(0, O, self.block):
            r1 = min(r0 + self.block, O)
            y[:, r0:r1] = F.linear(x2, self.decode_rows(r0, r1), None if bias is None else bias[r0:r1])
        return y.view(*lead, O)


class Merged(nn.Module):
    """One packed linear layer over the stacked weights of several projections of one parent."""

    part = _trace.part

    def __init__(self, lin, sizes):
        super().__init__()
        self.lin = lin
        self.sizes = list(sizes)
        self.held = [None, None, 0]


class Part(nn.Module):
    """Projection `i` of a `Merged`, standing under the projection's own name in the parent."""

    forward = _trace.part_forward

    def __init__(self, group, i):
        super().__init__()
        self.i = i
        self.group = group  # a list, so that the Merged is not registered as a child here


class GEmbedding(_Node, nn.Module):
    """A token-embedding table held packed, with the source module's scale and norm."""

    weight = property(_Weight)
    forward = _trace.embedding

    def __init__(self, p, scale=None, norm=None):
        nn.Module.__init__(self)
        self.p = p
        rows, cols = p.shape
        self.num_embeddings, self.embedding_dim = int(rows), int(cols)
        if scale is None or isinstance(scale, torch.Tensor):
            self.register_buffer("scale", scale, persistent=False)
        else:
            self.scale = scale
        self.embed_norm = norm
        self._node()

    def _step(self):
        p = self.p
        if isinstance(p, g.Fast) and g.lib() is not None:
            return _native.lookup(p.core, p.planes, p.exc, p.exc_base, p.top, self.embedding_dim)
        return None

    def rows(self, ids):
        """The table rows named by `ids`, bf16, of ids' shape followed by embedding_dim."""
        self.refuse_outside(ids)
        if self.step is not None:
            r = self.step(ids)
            if r is not None:
                return r
        r = (g.fast_rows if isinstance(self.p, g.Fast) else g.rows)(self.p, ids)
        return r.reshape(*ids.shape, -1)

    def refuse_outside(self, ids):
        """Refuses token ids outside the table, as torch's embedding does (the decoders would read
        past it). Not while a graph is captured: the check reads the ids on the host."""
        if ids.numel() == 0 or ids.is_floating_point() or _device.capturing():
            return
        low, high = torch.aminmax(ids)
        low, high = torch.stack([low, high]).tolist()
        if low < 0 or high >= self.num_embeddings:
            raise IndexError(f"pelk: token id {low if low < 0 else high} is outside the embedding table's "
                             f"{self.num_embeddings} rows (ids 0 to {self.num_embeddings - 1})")

    def eager(self, ids):
        r = self.rows(ids)
        scale = self.scale
        if scale is None:
            return r
        if isinstance(scale, torch.Tensor):
            return r * scale.to(r.dtype)
        return r * scale


# ---- the custom operators ------------------------------------------------------------------------

def _run(handle, x):
    """Runs the layer registered under `handle` on x, marked as a call a compiled graph may keep."""
    _native.local.fresh = True
    try:
        return _modules[handle].eager(x)
    finally:
        _native.local.fresh = False


@torch.library.custom_op("pelk::linear", mutates_args=())
def _linear(x: torch.Tensor, handle: int, out_features: int) -> torch.Tensor:
    return _run(handle, x)


@_linear.register_fake
def _(x, handle, out_features):
    return x.new_empty((*x.shape[:-1], out_features))


_trace.refuse_backward(_linear)


@torch.library.custom_op("pelk::embedding", mutates_args=())
def _embedding(ids: torch.Tensor, handle: int, embedding_dim: int) -> torch.Tensor:
    return _run(handle, ids)


@_embedding.register_fake
def _(ids, handle, embedding_dim):
    return ids.new_empty((*ids.shape, embedding_dim), dtype=torch.bfloat16)


_trace.refuse_backward(_embedding)


# ---- GPUs and models -----------------------------------------------------------------------------

_CLASSES = [(g.GEFORCE, lambda n: "GeForce" in n),
            (g.A10, re.compile(r"\bA10\b", re.ASCII).search),
            (g.L4, re.compile(r"\bL4\b", re.ASCII).search),
            (g.L40S, re.compile(r"\bL40S\b", re.ASCII).search),
            (g.PCIE, re.compile(r"pcie", re.ASCII | re.IGNORECASE).search),
            (g.GH200, re.compile(r"\bGH200\b", re.ASCII).search),
            (g.H100, lambda n: re.search(r"\bH100\b", n, re.ASCII) and not re.search(r"\bNVL\b", n, re.ASCII))]


def gpu_code(cc, name):
    """The GPU code of a device: its family key of `kernels` (or 0) plus 10 x major + minor."""
    key = next((k for k, test in _CLASSES if test(name)), 0)
    return cc[0] * 10 + cc[1] + key


def decoder(model):
    """The decoder stack of a transformers model (a multimodal model's language model)."""
    inner = model.model
    return inner.language_model if hasattr(inner, "language_model") else inner


def plain(m):
    """Whether `m` is a Linear module computing with the Linear module's own forward."""
    return isinstance(m, nn.Linear) and type(m).forward is nn.Linear.forward


def lookup(m):
    """Whether embedding module `m` is a plain table lookup (at most a scale or a norm added)."""
    if not isinstance(m, nn.Embedding):
        return False
    if type(m).forward is nn.Embedding.forward:
        return True
    own = set(m._parameters) | set(m._buffers) | set(m._modules)
    if not own <= {"weight", "embed_scale", "embed_norm"}:
        return False
    return hasattr(m, "embed_scale") != hasattr(m, "embed_norm")


def groups(model):
    """(owner, member names) of every group of projections that merges into one packed layer."""
    found = []
    layers = getattr(decoder(model), "layers", None) if hasattr(model, "model") else None
    if layers is None:
        return found
    for layer in layers:
        for owner_name, names in zip(("self_attn", "mlp"), fmt.GROUPS):
            owner = getattr(layer, owner_name, None)
            if owner is not None and all(plain(getattr(owner, n, None)) for n in names):
                found.append((owner, names))
    return found


def stack(linears):
    """A new Linear layer whose weight (and bias) are the members' joined along the rows."""
    w = torch.cat([m.weight.data for m in linears])
    has_bias = [m.bias is not None for m in linears]
    if any(has_bias) != all(has_bias):
        raise AssertionError
    out = nn.Linear(w.shape[1], w.shape[0], bias=has_bias[0], dtype=w.dtype, device="meta")
    out.weight = nn.Parameter(w, requires_grad=False)
    if has_bias[0]:
        out.bias = nn.Parameter(torch.cat([m.bias.data for m in linears]), requires_grad=False)
    return out


def mergeable(members):
    """Whether the projections of a group merge: every weight one that the linear packs take (so the
    merged layer is packed, and a save finds it packed) and all of them with a bias or none."""
    return all(packs_linear(m.weight) for m in members) and len({m.bias is None for m in members}) <= 1


@torch.no_grad()
def merge_linears(model):
    """Merges the q/k/v and the gate/up projections of each decoder layer whose weights the linear
    packs take; the number of groups merged."""
    found = [(owner, names) for owner, names in groups(model) if mergeable([getattr(owner, n) for n in names])]
    for owner, names in found:
        members = [getattr(owner, n) for n in names]
        owner.merged = Merged(stack(members), [int(m.weight.shape[0]) for m in members])
        for i, n in enumerate(names):
            setattr(owner, n, Part([owner.merged], i))
    return len(found)


# ---- one matrix ------------------------------------------------------------------------------------

def packs_linear(w):
    """Whether the linear packs take weight `w`: a bf16 matrix of rows a multiple of 64 and columns of 16."""
    return not g._tiled(w)


def pack(w, linear, layout):
    """The pack of bf16 matrix `w` (a linear weight when `linear`, else a table), or None."""
    if linear:
        if not packs_linear(w):
            return None
        return g.pack_mma12(w) if layout == "mma12" else g.pack_smallest(w)
    if w.dtype != torch.bfloat16 or w.dim() != 2 or w.shape[1] % 128:
        return None
    return g.pack_fast(w)


def _plain_why(m):
    """Why plain Linear or embedding module `m` was not packed, in words that fit after its kind."""
    w = m.weight
    if w.dtype != torch.bfloat16:
        return f"of {str(w.dtype).removeprefix('torch.')} weights, not bf16"
    if isinstance(m, nn.Linear):
        return "whose rows are not a multiple of 64 or columns of 16"
    return "whose width is not a multiple of 128"


def say_left_plain(model, stacklevel=2):
    """Says once, after packing, how many Linear layers and embedding tables stay plain, and why;
    `stacklevel` points the warning at the caller's caller."""
    left = collections.defaultdict(list)
    for name, m in model.named_modules():
        if plain(m) or lookup(m):
            kind = "Linear layer" if isinstance(m, nn.Linear) else "embedding table"
            left[kind, _plain_why(m)].append(name)
    if not left:
        return
    said = []
    for (kind, why), names in left.items():
        shown = ", ".join(names[:3]) + (f" and {len(names) - 3} more" if len(names) > 3 else "")
        said.append(f"{len(names)} {kind}{'s' if len(names) > 1 else ''} {why} ({shown})")
    warnings.warn(f"pelk: left plain, as they were: {'; '.join(said)}", stacklevel=stacklevel + 1)


def refuse_unpackable(model):
    """Refuses, before anything changes, a model whose weights to pack are none of them bf16."""
    from pelk_gpu import moe
    found = [m.weight.dtype for m in model.modules() if plain(m) or lookup(m)]
    found += [getattr(m, n).dtype for m, (_, names) in moe.targets(model).items() for n in names]
    if found and torch.bfloat16 not in found:
        kind = str(found[0]).removeprefix("torch.")
        raise ValueError(f"pelk: compress packs bf16 weights bit for bit, and this model's are {kind}: convert it first "
                         "with model.to(torch.bfloat16), which rounds them, or load its bf16 release")


def unpack(p):
    """The bf16 matrix that pack `p` decodes to, a new tensor of the pack's shape on its device."""
    if isinstance(p, g.Fast):
        out = g.fast_unpack(p)
    elif isinstance(p, g.Mma):
        out = g.mma_unpack(p)
    else:
        out = g.unpack(p)
    return out.view(int(p.shape[0]), int(p.shape[1]))


def check(p, w, name):
    """Fails unless pack `p` decodes to the bits of `w`, shape included."""
    got = unpack(p)
    w = w.detach()
    if got.shape != w.shape or not torch.equal(got.contiguous().view(torch.int16), w.contiguous().view(torch.int16)):
        raise ValueError(f"pelk: {name} decoded to other bits than its weights")


# Bytes of a tensor copied to host memory at a time while it is digested.
HASH_SLICE = 268435456


def sha256(w):
    """SHA-256 of tensor `w`'s bytes in row-major order, as 64 lower-case hexadecimal digits; at
    most HASH_SLICE bytes of it are in host memory at a time."""
    flat = w.detach().contiguous().reshape(-1).view(torch.uint8)
    digest = hashlib.sha256()
    for start in range(0, flat.numel(), HASH_SLICE):
        digest.update(flat[start:start + HASH_SLICE].cpu().numpy())  # read in place, not copied again
    return digest.hexdigest()


# ---- a whole model -----------------------------------------------------------------------------------

def auto_layout(model, gpus=1, device=0):
    """("mma" or "mma12", why) for packing `model` on `gpus` GPUs like `device`."""
    from pelk_gpu import moe
    tied = getattr(model, "all_tied_weights_keys", None) or {}
    linear = 0
    for m in model.modules():
        if plain(m) and m.weight.shape[0] % 64 == 0 and m.weight.shape[1] % 16 == 0:
            linear += 2 * m.weight.numel()
    experts = moe.packable_bytes(model)
    linear += experts
    other = sum(t.numel() * t.element_size() for n, t in model.named_parameters() if n not in tied) - linear
    return g.best_layout(linear, other, gpus, device, moe=experts > 0)


@torch.no_grad()
def pack_modules(model, pack_fn, device_of, **options):
    """Replaces every plain Linear and embedding module by a packed layer; returns the pack cache."""
    cache = {}
    for parent in list(model.modules()):
        for name, child in list(parent.named_children()):
            if not (plain(child) or lookup(child)):
                continue
            linear = isinstance(child, nn.Linear)
            dev = device_of(child)
            key = (child.weight.data_ptr(), dev, linear)
            if key not in cache:
                cache[key] = pack_fn(child.weight.data.to(dev), linear)
            p = cache[key]
            if p is None:
                continue
            if linear:
                bias = None if child.bias is None else child.bias.data.to(dev)
                new = GLinear(p, bias, **options)
            else:
                new = GEmbedding(p, getattr(child, "embed_scale", None), getattr(child, "embed_norm", None))
            setattr(parent, name, new)
    return cache


def set_scratch(model, exact):
    """Makes or grows each GPU's scratch tensor for the packed layers and experts of `model`."""
    from pelk_gpu import moe
    need = dict(moe.scratch(model, exact))
    for m in model.modules():
        if not isinstance(m, (GLinear, GEmbedding)):
            continue
        p = m.p
        d = p.core.device
        n = p.n if exact else min(SCRATCH, p.n)
        if isinstance(m, GLinear) and _mma(p) and p.n <= SCRATCH and m.early < NEVER:
            n = max(2 * p.n, n)  # the side stream decodes the next layers beside this one
        need[d] = max(n, need.get(d, 0))
    for d, n in need.items():
        old = Scratch.buf.get(d)
        if old is not None and old.numel() >= n + MARGIN:
            continue
        Early.reset(d)
        Scratch.buf[d] = torch.empty(n + MARGIN, dtype=torch.bfloat16, device=d)
        if old is not None and d in Scratch.graphed:
            Scratch.replaced.append(old)
            Scratch.graphed.discard(d)


COMPILE_MAX = _env.whole("PELK_COMPILE_MAX", 0, least=0, meaning="a number of tokens (0: no limit)") or None
RECOMPILES = 64
_COMPILED = weakref.WeakKeyDictionary()
_OWN = ("return_dict_in_generate", "disable_compile", "use_mtp", "output_attentions", "output_hidden_states",
        "cache_implementation")


# ---- generation ----------------------------------------------------------------------------------

_PARALLEL = "TOKENIZERS_PARALLELISM"


def fast_generate(model):
    """Hooks `model`'s generation onto the compiled road with a static cache when it can take it."""
    if TorchVersion(torch.__version__) < "2.13" or os.environ.get("PELK_COMPILE", "1") == "0":
        return model
    if not hasattr(model, "generate") or not getattr(model, "_can_compile_fullgraph", False):
        return model
    if _static_fails(model):
        return model
    try:
        cfg = model._prepare_generation_config(None, do_sample=False, num_beams=1)[0]
        outcome = cfg.get_generation_mode(None) == "greedy_search"
    except NotImplementedError:
        return model
    except Exception as e:
        outcome = e
    if outcome is not True:
        import transformers
        warnings.warn(f"pelk: generate() eager: transformers {transformers.__version__}'s generation helpers are not "
                      f"5.17's ({outcome!r})")
        return model
    devices = {m.p.core.device for m in model.modules() if isinstance(m, (GLinear, GEmbedding))}
    devices |= {t.device for t in model.parameters() if t.is_cuda}
    if len(devices) != 1:
        return model
    (d,) = devices
    if COMPILE_MAX:
        budget = COMPILE_MAX
    else:
        budget = 1280 if "GeForce" in _device.name(d.index or 0) else 2048
    model.__dict__["pelk_fast"] = budget
    cls = type(model)
    for name, fast in (("generate", _generate), ("get_compiled_call", _compiled_call)):
        own = getattr(cls, name)
        if getattr(own, "pelk_own", None) is None:
            setattr(cls, name, _taken(own, fast))
    return model


def _static_fails(model):
    """Whether the static-cache road of this model's architecture fails."""
    c = model.config.get_text_config(decoder=True)

    def read(name):
        try:
            return getattr(c, name, None)
        except Exception:
            return None
    if "llama4" in model.config.model_type:
        return True
    if read("kv_lora_rank") is None:
        return False
    heads, kv = read("num_attention_heads"), read("num_key_value_heads")
    return kv is not None and kv != heads


def _compile_error(e):
    """Whether `e`, raised by a compiled generate call, is a compilation failure (not running out of
    GPU memory) that an eager rerun answers."""
    import torch._dynamo.exc as dynamo
    import torch._inductor.exc as inductor
    chain = [e]
    while len(chain) < 16:
        last = chain[-1]
        nxt = last.__cause__ or last.__context__
        if nxt is None:
            break
        chain.append(nxt)
    kinds = (dynamo.TorchDynamoException,) + ((inductor.InductorError,) if hasattr(inductor, "InductorError") else ())
    if not isinstance(e, kinds):
        return False
    return not any(_device.out_of_memory(x) for x in chain)


def _taken(own, fast):
    """The dispatcher of a hooked class method: `fast` for instances that hold pelk_fast, else `own`."""
    @functools.wraps(own)
    def taken(self, *args, **kwargs):
        if "pelk_fast" in self.__dict__:
            return fast(self, own, *args, **kwargs)
        return own(self, *args, **kwargs)
    taken.pelk_own = own
    return taken


def _fast(self, own, args, kwargs):
    """The call's arguments bound with a static cache asked for, or None for transformers' own road."""
    try:
        b = inspect.signature(own).bind(self, *args, **kwargs)
        a = b.arguments
        if a.get("custom_generate") is not None:
            return None
        cfg, model_kwargs = self._prepare_generation_config(a.get("generation_config"), **a.get("kwargs", {}))
        if cfg.get_generation_mode(a.get("assistant_model")) not in ("greedy_search", "sample"):
            return None
        if any(getattr(cfg, name, None) for name in _OWN):
            return None
        if cfg.use_cache is False or model_kwargs.get("past_key_values") is not None:
            return None
        x = a.get("inputs")
        if x is None:
            x = model_kwargs["input_ids"] if "input_ids" in model_kwargs else model_kwargs.get("inputs_embeds")
        if not isinstance(x, torch.Tensor) or x.dim() < 2:
            return None
        new = cfg.max_new_tokens if cfg.max_new_tokens is not None else cfg.max_length
        n = max(x.shape[1] + new, getattr(cfg, "max_cache_len", 0) or 0,
                getattr(self, "_previous_max_cache_length", 0) or 0)
        if x.shape[0] * (cfg.num_return_sequences or 1) * n > self.pelk_fast:
            return None
    except Exception:
        return None
    if a.get("generation_config") is not None:
        mine = copy.deepcopy(a["generation_config"])
        mine.cache_implementation = "static"
        a["generation_config"] = mine
    else:
        a["kwargs"] = {**a.get("kwargs", {}), "cache_implementation": "static"}
    return b


class _Streamed:
    """The caller's streamer, swallowing the first `skip` values (those a failed run already sent)."""

    def __init__(self, streamer, skip=0):
        self.streamer = streamer
        self.skip = skip
        self.puts = 0

    def put(self, value):
        self.puts += 1
        if self.puts > self.skip:
            self.streamer.put(value)

    def __getattr__(self, name):
        return getattr(self.streamer, name)


def _generate(self, own, *args, **kwargs):
    """transformers' generate on the compiled road, rerun as transformers runs it when compiling fails."""
    b = None if self.__dict__.get("pelk_eager") else _fast(self, own, args, kwargs)
    if b is None:
        return own(self, *args, **kwargs)
    streamer = b.arguments.get("streamer")
    counted = None
    if streamer is not None:
        counted = b.arguments["streamer"] = _Streamed(streamer)
    parallel = os.environ.get(_PARALLEL)
    cpu_rng, gpu_rng = torch.get_rng_state(), _device.rng_state(self.device)
    try:
        try:
            return own(*b.args, **b.kwargs)
        except Exception as e:
            if not _compile_error(e):
                raise
            torch.set_rng_state(cpu_rng)
            _device.set_rng_state(gpu_rng, self.device)
            again = inspect.signature(own).bind(self, *args, **kwargs)
            if streamer is not None:
                again.arguments["streamer"] = _Streamed(streamer, counted.puts)
            out = own(*again.args, **again.kwargs)
            self.pelk_eager = True
            text = str(e).split("\n", 1)[0][:160]
            warnings.warn(f"pelk: {type(self).__name__}'s generate() compiled failed ({type(e).__name__}: {text}); "
                          "it runs as transformers runs it from here on", stacklevel=3)
            return out
    finally:
        if parallel is None:
            os.environ.pop(_PARALLEL, None)
        else:
            os.environ[_PARALLEL] = parallel


def _compiled_call(self, own, compile_config=None):
    """transformers' compiled forward for a hooked model: one compiled function per model and
    configuration, run with a recompile limit of at least RECOMPILES."""
    import torch._dynamo
    from torch._dynamo.utils import counters
    f = own(self, compile_config)
    if self.__dict__.pop("_compiled_call", None) is None:
        return f
    cfg = compile_config or self._default_compile_config()
    c = _COMPILED.get(self)
    if c is None or c[0] != cfg:
        c = _COMPILED[self] = (cfg, torch.compile(type(self).__call__, **cfg.to_dict()))
    model = self

    def call(*args, **kwargs):
        graphs = counters["stats"]["unique_graphs"]
        try:
            limit = max(RECOMPILES, torch._dynamo.config.recompile_limit)
            with torch._dynamo.config.patch(recompile_limit=limit):
                return c[1](model, *args, **kwargs)
        finally:
            if counters["stats"]["unique_graphs"] != graphs:
                gc.collect()
    return call


# ---- saving ----------------------------------------------------------------------------------------

def holds_packs(model):
    """Whether any weight of `model` is held packed (a packed layer, or packed experts)."""
    return any(isinstance(m, (GLinear, GEmbedding)) or getattr(m, "pelk_packs", None) for m in model.modules())


def packed_saves(model):
    """Makes transformers' own `save_pretrained` of a packed model write its packed save: the state
    dictionary holds no packed weight, so transformers' save of it would hold the norms alone. The
    models inside it (its base model) refuse theirs: a save of a part does not load."""
    for m in model.modules():
        own = getattr(type(m), "save_pretrained", None)
        if own is None:
            continue
        if m is not model:
            m.__dict__["pelk_part_of"] = type(model).__name__
        if getattr(own, "pelk_own", None) is None:
            type(m).save_pretrained = _saving(own)
    return model


# What a packed save honours of transformers' save_pretrained besides the directory.
_SAVE_TAKES = ("save_directory", "max_shard_size", "safe_serialization")


def _saving(own):
    @functools.wraps(own)
    def save_pretrained(self, *args, **kwargs):
        if not holds_packs(self):
            return own(self, *args, **kwargs)
        whole = self.__dict__.get("pelk_part_of")
        if whole is not None:
            raise ValueError(f"pelk: this {type(self).__name__} is a part of a packed {whole}, and a save of a part "
                             "does not load: save the whole model with pelk_gpu.save_pretrained(model, path)")
        bound = inspect.signature(own).bind(self, *args, **kwargs).arguments
        given = {**bound.pop("kwargs", {}), **bound}
        given.pop("self")
        others = sorted(n for n in given if n not in _SAVE_TAKES or n == "safe_serialization" and not given[n])
        if others:
            raise ValueError(f"pelk: a packed model's save_pretrained writes its packed save to a directory and takes no "
                             f"{', '.join(others)}: save it with pelk_gpu.save_pretrained(model, path)")
        options = {}
        if "max_shard_size" in given:
            from transformers.utils.hub import convert_file_size_to_int
            options["shard_bytes"] = convert_file_size_to_int(given["max_shard_size"])
        return fmt.save_pretrained(self, given["save_directory"], **options)
    save_pretrained.pelk_own = own
    return save_pretrained


@torch.no_grad()
def compress(model, *, layout="auto", exact=False, merge=True, compile=True):
    """Packs a loaded transformers model in place on its GPU(s) and returns it."""
    from pelk_gpu import moe
    refuse_unpackable(model)
    cuda = {t.device for t in model.parameters() if _device.on_gpu(t)}
    if cuda:
        home = min(cuda, key=lambda d: d.index or 0)
    else:
        home = _device.place(_device.current())
    if merge and not exact:
        merge_linears(model)
    if layout == "auto":
        layout = auto_layout(model, max(len(cuda), 1), home)[0]

    def weight_device(m):
        return m.weight.device if _device.on_gpu(m.weight) else home

    def experts_device(m):
        first = next(m.parameters(), None)
        return first.device if first is not None and _device.on_gpu(first) else home

    pack_modules(model, lambda w, linear: pack(w, linear, layout), weight_device, exact=exact)
    say_left_plain(model, stacklevel=3)  # past compress and its no-grad wrapper
    moe.compress(model, layout, experts_device, exact)
    if len(cuda) < 2:
        model.to(home)
    set_scratch(model, exact)
    _device.empty_cache()
    packed_saves(model)
    if compile and not exact:
        return fast_generate(model)
    return model
