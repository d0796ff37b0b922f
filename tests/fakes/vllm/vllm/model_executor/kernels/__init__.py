"""Kernels vLLM chooses for its layers."""
