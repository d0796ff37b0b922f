"""The one place that knows whether tensors live on a CUDA GPU or stand in for one.

On a machine without CUDA the simulated device stands in for the GPU: host tensors play the part
of device tensors and the current stream is the default one, so the same package code runs here
and on a GPU.
"""

import torch


def simulated():
    """True when no CUDA device is there and host tensors stand in for device tensors."""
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
