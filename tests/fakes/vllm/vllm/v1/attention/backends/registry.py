"""The registry of attention back ends."""

import enum

_OVERRIDES = {}


class AttentionBackendEnum(enum.Enum):
    FLASH_ATTN = "vllm.v1.attention.backends.flash_attn.FlashAttentionBackend"
    TRITON_ATTN = "vllm.v1.attention.backends.triton_attn.TritonAttentionBackend"
    FLASHINFER = "vllm.v1.attention.backends.flashinfer.FlashInferBackend"
    CPU_ATTN = "vllm.v1.attention.backends.cpu_attn.CPUAttentionBackend"
    CUSTOM = ""

    def get_path(self, include_classname=True):
        path = _OVERRIDES.get(self, self.value)
        if not path:
            raise ValueError(f"Backend {self.name} must be registered before use. Use "
                             "register_backend(Backend.CUSTOM, 'your.module.YourClass')")
        return path if include_classname else path.rsplit(".", 1)[0]

    def is_overridden(self):
        return self in _OVERRIDES


def register_backend(backend, class_path=None, is_mamba=False):
    def decorator(cls):
        _OVERRIDES[backend] = f"{cls.__module__}.{cls.__qualname__}"
        return cls
    if class_path is not None:
        _OVERRIDES[backend] = class_path
        return lambda x: x
    return decorator
