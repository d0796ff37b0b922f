"""vLLM's environment settings, read from the process environment at each access."""

import os


def _flag(name, default):
    def read():
        v = os.environ.get(name)
        if v is None:
            return default
        return v.strip().lower() in ("1", "true")
    return read


environment_variables = {
    "VLLM_BATCH_INVARIANT": _flag("VLLM_BATCH_INVARIANT", False),
    "VLLM_DISABLE_SHARED_EXPERTS_STREAM": _flag("VLLM_DISABLE_SHARED_EXPERTS_STREAM", False),
    "VLLM_USE_FLASHINFER_SAMPLER": _flag("VLLM_USE_FLASHINFER_SAMPLER", True),
}


def __getattr__(name):
    if name in environment_variables:
        return environment_variables[name]()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return list(environment_variables)
