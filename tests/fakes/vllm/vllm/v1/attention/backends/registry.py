"""The registry of attention back ends."""

import enum

_OVERRIDES = {}


class AttentionBackendEnum(enum.Enum):
    FLASH_ATTN = "vllm.v1.attention.backends.flash_attn.FlashAttentionBackend"
    TRITON_ATTN = "vllm.v1.attention.backends.triton_attn.TritonAttentionBackend"
    FLASHINFER = "vllm.v1.attention.backends.flashinfer.FlashInferBackend"
    CPU_ATTN = "vllm.v1.attention.backends.cpu_attn.CPUAttentionBackend"
    CUSTOM = ""


def register_backend(backend, class_path=None, is_mamba=False):
    def decorator(cls):
        _OVERRIDES[backend] = f"{cls.__module__}.{cls.__qualname__}"
        return cls
    if class_path is not None:
        _OVERRIDES[backend] = class_path
        return lambda x: x
    return decorator
