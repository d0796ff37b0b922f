"""A stand-in for vLLM 0.30 in the tests: its module paths, names, kinds and signatures, with enough
behaviour behind them to build a configuration and a model the way vLLM does, on the CPU.

tests/contract holds it to the real vLLM. Test helpers (resets, the model-build driver) live beside
the package, in fakevllm.py, not in it.
"""

__version__ = "0.30.0"
