"""vLLM's utilities."""
