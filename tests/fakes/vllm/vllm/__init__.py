"""A stand-in for vLLM 0.30 in the tests: its module paths, names, kinds and signatures, with enough
behaviour behind them to build a configuration and a model the way vLLM does, on the CPU.

tests/contract holds it to the real vLLM. Test helpers (resets, the model-build driver) live beside
the package, in fakevllm.py, not in it.
"""

__version__ = "0.30.0"


def __getattr__(name):
    # vLLM binds its offline entry points on first use
    if name == "LLM":
        from vllm.entrypoints.llm import LLM
        return LLM
    if name == "SamplingParams":
        from vllm.sampling_params import SamplingParams
        return SamplingParams
    raise AttributeError(f"module 'vllm' has no attribute {name!r}")
