"""pelk_gpu: packed weights for large language models on NVIDIA GPUs."""

__version__ = "0.31.1"
