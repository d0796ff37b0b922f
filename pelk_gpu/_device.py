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
