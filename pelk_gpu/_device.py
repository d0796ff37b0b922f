"""The one place that knows whether tensors live on a CUDA GPU or stand in for one.

On a machine without CUDA the simulated device stands in for the GPU: host tensors play the part
of device tensors and the current stream is the default one, so the same package code runs here
and on a GPU.
"""

import contextlib
import functools
import threading

import torch


@functools.lru_cache(maxsize=1)
def simulated():
    """True when no CUDA device is there and host tensors stand in for device tensors.

    Asked once: the front ends ask on every call, and the framework's answer costs microseconds."""
    return not torch.cuda.is_available()


def on_gpu(t):
    """Whether tensor `t` lies where the GPU kernels read it."""
    if t.is_cuda:
        return True
    return simulated() and t.device.type == "cpu"


def index(t):
    """The device ordinal of a tensor on the GPU (0 for a stand-in host tensor)."""
    return t.device.index if t.is_cuda else 0


def properties(device=0):
    """(total memory in bytes, (major, minor) compute capability) of a GPU, real or simulated."""
    if not simulated():
        props = torch.cuda.get_device_properties(device)
        return props.total_memory, (props.major, props.minor)
    return _driver_properties(device if isinstance(device, int) else (device.index or 0))


_CU_MAJOR, _CU_MINOR = 75, 76  # the driver's attribute numbers of the compute capability


def _driver_properties(ordinal):
    """Asks the CUDA driver itself, which on a machine without a GPU is the simulated one."""
    import ctypes
    try:
        cu = ctypes.CDLL("libcuda.so.1")
    except OSError as e:
        raise RuntimeError("pelk: no CUDA driver (libcuda.so.1) on this machine") from e
    dev = ctypes.c_int()
    total = ctypes.c_size_t()
    major, minor = ctypes.c_int(), ctypes.c_int()
    calls = [("cuInit", (0,)), ("cuDeviceGet", (ctypes.byref(dev), ordinal))]
    for name, args in calls:
        status = getattr(cu, name)(*args)
        if status:
            raise RuntimeError(f"pelk: CUDA error {status} from {name}")
    for name, args in [("cuDeviceTotalMem_v2", (ctypes.byref(total), dev)),
                       ("cuDeviceGetAttribute", (ctypes.byref(major), _CU_MAJOR, dev)),
                       ("cuDeviceGetAttribute", (ctypes.byref(minor), _CU_MINOR, dev))]:
        status = getattr(cu, name)(*args)
        if status:
            raise RuntimeError(f"pelk: CUDA error {status} from {name}")
    return total.value, (major.value, minor.value)


# ---- the current device and stream, as the kernel library's front ends need them ----------------

_CTX = threading.local()
_DRIVER = []


def _sim_driver():
    """The simulated driver, opened once; each thread gets the primary context of device 0."""
    import ctypes
    if not _DRIVER:
        try:
            cu = ctypes.CDLL("libcuda.so.1", mode=ctypes.RTLD_GLOBAL)
        except OSError as e:
            raise RuntimeError("pelk: no CUDA driver (libcuda.so.1) on this machine") from e
        status = cu.cuInit(0)
        if status:
            raise RuntimeError(f"pelk: CUDA error {status} from cuInit")
        _DRIVER.append(cu)
    cu = _DRIVER[0]
    if getattr(_CTX, "ctx", None) is None:
        dev = ctypes.c_int()
        ctx = ctypes.c_void_p()
        for name, args in [("cuDeviceGet", (ctypes.byref(dev), 0)),
                           ("cuDevicePrimaryCtxRetain", (ctypes.byref(ctx), dev)),
                           ("cuCtxSetCurrent", (ctx,))]:
            status = getattr(cu, name)(*args)
            if status:
                raise RuntimeError(f"pelk: CUDA error {status} from {name}")
        _CTX.ctx = ctx
    return cu


def count():
    """The number of CUDA devices, the simulated ones counting."""
    if not simulated():
        return torch.cuda.device_count()
    import ctypes
    n = ctypes.c_int()
    _sim_call("cuDeviceGetCount", ctypes.byref(n))
    return n.value


def current():
    """The index of the calling thread's current CUDA device (0 on the simulated device)."""
    if simulated():
        return 0
    if hasattr(torch._C, "_cuda_getDevice"):
        return torch._C._cuda_getDevice()
    return torch.cuda.current_device()


def stream(d):
    """The raw handle of device d's current stream; on the simulated device its legacy stream, 0."""
    if simulated():
        _sim_driver()
        return current_stream(d).handle
    if hasattr(torch._C, "_cuda_getCurrentRawStream"):
        return torch._C._cuda_getCurrentRawStream(d)
    return torch.cuda.current_stream(d).cuda_stream


def guard(d):
    """Makes device d current for a block (nothing to switch on the simulated device)."""
    if simulated():
        return contextlib.nullcontext()
    return torch.cuda.device(d)


def off_gpu():
    """The device-map values that would put a layer off the GPUs: on the simulated device the host
    stands in for the GPU, so only the disk is off it."""
    return {"disk"} if simulated() else {"cpu", "disk"}


def whole_map(device):
    """The device map that loads a whole model onto `device` ("cuda:0"); None on the simulated
    machine, whose stand-in for the GPU is the host, where transformers loads without one."""
    return None if simulated() else {"": device}


def map_value(d):
    """The device-map value that places a layer on GPU d: its index, or the host standing in for it."""
    return "cpu" if simulated() else d


def capturing():
    """Whether a CUDA graph capture is under way on the current stream."""
    if simulated():
        return False
    return torch.cuda.is_current_stream_capturing()


def place(d):
    """The framework device that stands for CUDA device d."""
    if simulated():
        return torch.device("cpu")
    return torch.device("cuda", d)


def settle():
    """On the simulated device, waits for the queued kernels so host reads of the tensors see them.

    Host tensors stand in for device memory there, and the framework's host reads do not wait for
    the simulated streams as they do for a real one."""
    if simulated() and _DRIVER:
        status = _sim_driver().cuCtxSynchronize()
        if status:
            raise RuntimeError(f"pelk: CUDA error {status} from cuCtxSynchronize")


def on(t, d):
    """Whether tensor t lies on GPU d."""
    return on_gpu(t) and index(t) == d


# ---- memory and names, as the vLLM plug-in plans with them ----------------------------------------

def available():
    """Whether a GPU answers: CUDA's own, or the simulated driver's device."""
    if not simulated():
        return True
    try:
        _sim_driver()
    except RuntimeError:
        return False
    return True


def mem_get_info(d):
    """(free, total) bytes of GPU d's memory, as the driver reports them."""
    if not simulated():
        return torch.cuda.mem_get_info(d)
    import ctypes
    cu = _sim_driver()
    free, total = ctypes.c_size_t(), ctypes.c_size_t()
    status = cu.cuMemGetInfo_v2(ctypes.byref(free), ctypes.byref(total))
    if status:
        raise RuntimeError(f"pelk: CUDA error {status} from cuMemGetInfo")
    return free.value, total.value


def synchronize(d):
    """Waits until GPU d has done all its queued work."""
    if simulated():
        settle()
    else:
        torch.cuda.synchronize(d)


def pinned(n, dtype):
    """A zero-filled host tensor in page-locked memory (a plain host tensor on the simulated device)."""
    t = torch.zeros(n, dtype=dtype)
    return t if simulated() else t.pin_memory()


def pin(t):
    """Host tensor t in page-locked memory, ready for a copy that does not block."""
    return t if simulated() else t.pin_memory()


def memory_reserved(d):
    """Bytes the framework's caching allocator holds on GPU d (none on the simulated device)."""
    return 0 if simulated() else torch.cuda.memory_reserved(d)


def memory_allocated(d):
    """Bytes of GPU d's memory in the framework's tensors (none counted on the simulated device)."""
    return 0 if simulated() else torch.cuda.memory_allocated(d)



def name(device=0):
    """The device name of a GPU, real or simulated, as the framework reports it."""
    if not simulated():
        return torch.cuda.get_device_name(device)
    import ctypes
    ordinal = device if isinstance(device, int) else (device.index or 0)
    cu = _sim_driver()
    dev = ctypes.c_int()
    text = ctypes.create_string_buffer(256)
    for fn, args in [("cuDeviceGet", (ctypes.byref(dev), ordinal)),
                     ("cuDeviceGetName", (text, len(text), dev))]:
        status = getattr(cu, fn)(*args)
        if status:
            raise RuntimeError(f"pelk: CUDA error {status} from {fn}")
    return text.value.decode()


def is_cuda():
    """Whether CUDA answers, the simulated device counting as CUDA."""
    return available()


def capability(d=0):
    """(major, minor) compute capability of GPU d."""
    return properties(d)[1]


def empty_cache():
    """Gives the caching allocator's idle GPU memory back (nothing is cached on the simulated device)."""
    if not simulated():
        torch.cuda.empty_cache()


def rng_state(device):
    """The state of the CUDA random generator of `device` (None on the simulated device, which has none)."""
    if simulated() or device.type != "cuda":
        return None
    return torch.cuda.get_rng_state(device)


def set_rng_state(state, device):
    """Gives the CUDA random generator of `device` back a state taken by `rng_state`."""
    if state is not None:
        torch.cuda.set_rng_state(state, device)


def out_of_memory(e):
    """Whether `e` is the framework's CUDA out-of-memory error."""
    return isinstance(e, torch.cuda.OutOfMemoryError)


# ---- the platform libraries the long-prompt run opens ---------------------------------------------

def library(name):
    """The file to open for the platform library `name` ("libnvidia-ml.so.1", ...): the loader's
    own search on a GPU machine, the simulated platform's library beside its driver here."""
    if not simulated():
        return name
    import ctypes
    import os

    class Info(ctypes.Structure):
        _fields_ = [("fname", ctypes.c_char_p), ("fbase", ctypes.c_void_p), ("sname", ctypes.c_char_p),
                    ("saddr", ctypes.c_void_p)]
    try:
        cu = _sim_driver()
    except RuntimeError:
        return name
    dladdr = ctypes.CDLL(None).dladdr
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(Info)]
    info = Info()
    if dladdr(ctypes.cast(cu.cuInit, ctypes.c_void_p), ctypes.byref(info)) and info.fname:
        path = os.path.join(os.path.dirname(os.fsdecode(info.fname)), name)
        if os.path.exists(path):
            return path
    return name


def blas_library():
    """The library whose cuBLAS entry points the framework multiplies with: PyTorch's CUDA library on
    a GPU, the simulated platform's cuBLAS here."""
    if not simulated():
        import os
        return os.path.join(os.path.dirname(torch.__file__), "lib", "libtorch_cuda.so")
    return library("libcublas.so.13")


_BLAS_HANDLES = {}


def blas_handle():
    """The framework's cuBLAS handle of the current device (made on first use); on the simulated
    device one handle of the simulated cuBLAS per device."""
    if not simulated():
        return torch.cuda.current_blas_handle()
    d = current()
    handle = _BLAS_HANDLES.get(d)
    if handle is None:
        import ctypes
        try:
            cublas = ctypes.CDLL(blas_library())
        except OSError as e:
            raise RuntimeError(f"pelk: no cuBLAS on this machine ({e})") from e
        h = ctypes.c_void_p()
        status = cublas.cublasCreate_v2(ctypes.byref(h))
        if status:
            raise RuntimeError(f"pelk: cuBLAS error {status} from cublasCreate_v2")
        handle = _BLAS_HANDLES[d] = h.value
    return handle


_CU_PCI = (50, 33, 34)  # the driver's attribute numbers of the PCI domain, bus and device


def pci_ids(device=0):
    """(domain, bus, device) of a GPU's PCI address."""
    if not simulated():
        props = torch.cuda.get_device_properties(device)
        return props.pci_domain_id, props.pci_bus_id, props.pci_device_id
    import ctypes
    dev = ctypes.c_int()
    _sim_call("cuDeviceGet", ctypes.byref(dev), device if isinstance(device, int) else (device.index or 0))
    out = []
    for attribute in _CU_PCI:
        value = ctypes.c_int()
        _sim_call("cuDeviceGetAttribute", ctypes.byref(value), attribute, dev)
        out.append(value.value)
    return tuple(out)


# ---- streams and events beside the current one --------------------------------------------------
#
# On a GPU these are PyTorch's. On the simulated device they are the simulated driver's, the
# current stream is kept per thread (so that every kernel call made inside `use(s)` queues on s),
# and every stream operation is written to LOG: the simulated device finishes each call before the
# next, so only the log can show whether two streams' work was ordered.

LOG = []
_MAIN = {}


class SimStream:
    """A stream of the simulated driver; `handle` 0 is the device's legacy (default) stream."""

    def __init__(self, d, handle, priority=0):
        self.device = d
        self.handle = handle
        self.priority = priority

    def __repr__(self):
        return f"SimStream({self.device}, {self.handle:#x})"


class SimEvent:
    def __init__(self, handle):
        self.handle = handle


def _sim_call(fn, *args):
    status = getattr(_sim_driver(), fn)(*args)
    if status:
        raise RuntimeError(f"pelk: CUDA error {status} from {fn}")


def sm_count(device=0):
    """The multiprocessor count of a GPU, real or simulated."""
    if not simulated():
        return torch.cuda.get_device_properties(device).multi_processor_count
    import ctypes
    dev, value = ctypes.c_int(), ctypes.c_int()
    _sim_call("cuDeviceGet", ctypes.byref(dev), device if isinstance(device, int) else (device.index or 0))
    _sim_call("cuDeviceGetAttribute", ctypes.byref(value), 16, dev)
    return value.value


def new_stream(d, priority=0):
    """A new stream of GPU index d with the given priority (lower runs first)."""
    if not simulated():
        return torch.cuda.Stream(device=d, priority=priority)
    import ctypes
    s = ctypes.c_void_p()
    _sim_call("cuStreamCreate", ctypes.byref(s), 0)
    stream = SimStream(d, s.value, priority)
    LOG.append(("stream", stream))
    return stream


def current_stream(d):
    """The calling thread's current stream of GPU index d."""
    if not simulated():
        return torch.cuda.current_stream(d)
    return getattr(_CTX, "streams", {}).get(d) or _MAIN.setdefault(d, SimStream(d, 0))


@contextlib.contextmanager
def use(s):
    """Makes stream s current on the calling thread for a block."""
    if not simulated():
        with torch.cuda.stream(s):
            yield
        return
    streams = _CTX.__dict__.setdefault("streams", {})
    old = streams.get(s.device)
    streams[s.device] = s
    try:
        yield
    finally:
        if old is None:
            del streams[s.device]
        else:
            streams[s.device] = old


def wait_stream(a, b):
    """Stream a waits, on the GPU, for all work queued on stream b so far."""
    if not simulated():
        a.wait_stream(b)
        return
    e = new_event()
    record(e, b)
    wait_event(a, e)


def new_event():
    if not simulated():
        return torch.cuda.Event()
    import ctypes
    e = ctypes.c_void_p()
    _sim_call("cuEventCreate", ctypes.byref(e), 0)
    return SimEvent(e.value)


def record(e, s):
    """Records event e on stream s."""
    if not simulated():
        e.record(s)
        return
    _sim_call("cuEventRecord", ctypes_pointer(e.handle), ctypes_pointer(s.handle))
    LOG.append(("record", e, s))


def wait_event(s, e):
    """Stream s waits, on the GPU, for event e."""
    if not simulated():
        s.wait_event(e)
        return
    _sim_call("cuStreamWaitEvent", ctypes_pointer(s.handle), ctypes_pointer(e.handle), 0)
    LOG.append(("wait", s, e))


def record_stream(t, s):
    """Marks tensor t as used by stream s for the caching allocator (host tensors have none)."""
    if t.is_cuda:
        t.record_stream(s)


def ctypes_pointer(value):
    import ctypes
    return ctypes.c_void_p(value)


def dispatch_key():
    """The dispatch key the package's operators run under: CUDA's, or the host's where host tensors
    stand in for device tensors."""
    return "CPU" if simulated() else "CUDA"
