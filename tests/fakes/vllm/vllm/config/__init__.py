"""vLLM's configuration: the engine's whole configuration and its parts, as dataclasses.

`VllmConfig.__post_init__` makes the quantisation configuration as vLLM 0.30 does: the registered
method's class from the checkpoint's `quantization_config` (or bare), the GPU capability and
activation dtype checks, then `maybe_update_config` while the configuration is still being built.
"""

import contextlib
import dataclasses
import enum
from dataclasses import field
from typing import Any

from vllm.config.model import ModelConfig


class CompilationMode(enum.IntEnum):
    NONE = 0
    STOCK_TORCH_COMPILE = 1
    DYNAMO_TRACE_ONCE = 2
    VLLM_COMPILE = 3


class CUDAGraphMode(enum.Enum):
    NONE = 0
    PIECEWISE = 1
    FULL = 2
    FULL_DECODE_ONLY = (2, 0)
    FULL_AND_PIECEWISE = (2, 1)

    def has_full_cudagraphs(self):
        return (self.value[0] if isinstance(self.value, tuple) else self.value) == CUDAGraphMode.FULL.value


@dataclasses.dataclass
class ParallelConfig:
    pipeline_parallel_size: int = 1
    tensor_parallel_size: int = 1
    prefill_context_parallel_size: int = 1
    decode_context_parallel_size: int = 1
    enable_dbo: bool = False
    ubatch_size: int = 0
    distributed_executor_backend: Any = None

    @property
    def use_ubatching(self):
        return bool(self.enable_dbo or self.ubatch_size > 1)


@dataclasses.dataclass
class CacheConfig:
    block_size: int = 16
    gpu_memory_utilization: float = 0.92
    cache_dtype: str = "auto"
    num_gpu_blocks: Any = None
    kv_offloading_size: Any = None
    enable_prefix_caching: bool = True


@dataclasses.dataclass
class SchedulerConfig:
    max_num_batched_tokens: int = 8192
    max_num_seqs: int = 256
    scheduler_cls: Any = None
    async_scheduling: bool = False
    enable_chunked_prefill: bool = True


@dataclasses.dataclass
class LoadConfig:
    load_format: str = "auto"
    download_dir: Any = None


@dataclasses.dataclass
class LoRAConfig:
    max_lora_rank: int = 16


@dataclasses.dataclass
class UVAOffloadConfig:
    cpu_offload_gb: float = 0


@dataclasses.dataclass
class PrefetchOffloadConfig:
    offload_group_size: int = 0


@dataclasses.dataclass
class OffloadConfig:
    uva: UVAOffloadConfig = field(default_factory=UVAOffloadConfig)
    prefetch: PrefetchOffloadConfig = field(default_factory=PrefetchOffloadConfig)


@dataclasses.dataclass
class SpeculativeConfig:
    num_speculative_tokens: Any = None
    model: Any = None
    draft_model_config: Any = None


@dataclasses.dataclass
class KVTransferConfig:
    kv_connector: Any = None


@dataclasses.dataclass
class PassConfig:
    fuse_norm_quant: Any = None
    fuse_act_quant: Any = None


@dataclasses.dataclass
class CompilationConfig:
    mode: Any = CompilationMode.VLLM_COMPILE
    backend: str = "inductor"
    custom_ops: list = field(default_factory=list)
    inductor_compile_config: dict = field(default_factory=dict)
    cudagraph_mode: Any = CUDAGraphMode.FULL_AND_PIECEWISE
    pass_config: PassConfig = field(default_factory=PassConfig)
    max_cudagraph_capture_size: Any = None


@dataclasses.dataclass
class AttentionConfig:
    backend: Any = None
    backend_per_kind: Any = field(default_factory=dict)
    flash_attn_max_num_splits_for_cuda_graph: int = 32


@dataclasses.dataclass
class MultiModalConfig:
    language_model_only: bool = False


@dataclasses.dataclass
class VllmConfig:
    model_config: Any = None
    cache_config: CacheConfig = field(default_factory=CacheConfig)
    parallel_config: ParallelConfig = field(default_factory=ParallelConfig)
    scheduler_config: SchedulerConfig = field(default_factory=SchedulerConfig)
    load_config: LoadConfig = field(default_factory=LoadConfig)
    offload_config: OffloadConfig = field(default_factory=OffloadConfig)
    attention_config: AttentionConfig = field(default_factory=AttentionConfig)
    lora_config: Any = None
    speculative_config: Any = None
    quant_config: Any = None
    compilation_config: CompilationConfig = field(default_factory=CompilationConfig)
    kv_transfer_config: Any = None
    additional_config: Any = field(default_factory=dict)

    def __post_init__(self):
        if self.model_config is not None and self.load_config is not None and self.quant_config is None:
            self.quant_config = VllmConfig._get_quantization_config(self.model_config, self.load_config)

    @staticmethod
    def _get_quantization_config(model_config, load_config):
        if model_config.quantization is None:
            return None
        from vllm.model_executor.model_loader.weight_utils import get_quant_config
        from vllm.platforms import current_platform
        quant_config = get_quant_config(model_config, load_config)
        capability = current_platform.get_device_capability()
        if capability is not None:
            capability = capability.to_int()
            if capability < quant_config.get_min_capability():
                raise ValueError(f"The quantization method {model_config.quantization} is not supported for the "
                                 f"current GPU. Minimum capability: {quant_config.get_min_capability()}. "
                                 f"Current capability: {capability}.")
        supported = quant_config.get_supported_act_dtypes()
        if model_config.dtype not in supported:
            raise ValueError(f"{model_config.dtype} is not supported for quantization method "
                             f"{model_config.quantization}. Supported dtypes: {supported}")
        quant_config.maybe_update_config(model_config.model, hf_config=model_config.hf_config,
                                         revision=model_config.revision)
        return quant_config


_CURRENT = []


@contextlib.contextmanager
def set_current_vllm_config(vllm_config, check_compile=False, prefix=None):
    _CURRENT.append(vllm_config)
    try:
        yield
    finally:
        _CURRENT.pop()


def get_current_vllm_config_or_none():
    return _CURRENT[-1] if _CURRENT else None


def get_current_vllm_config():
    return _CURRENT[-1] if _CURRENT else VllmConfig()
