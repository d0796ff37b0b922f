"""What vLLM knows of each layer's KV cache: its layout and its attention record (`AttentionSpec`)."""

import dataclasses
import enum

import torch


class KVCacheLayout(enum.Enum):
    LBNHC = "LBNHC"
    LBHNC = "LBHNC"
    BLNHC = "BLNHC"
    BLHNC = "BLHNC"


@dataclasses.dataclass(frozen=True)
class AttentionSpec:
    block_size: int
    num_kv_heads: int
    head_size: int
    dtype: torch.dtype
    state_content_bytes: int | None = None

    @property
    def page_size_bytes(self):
        """A page (one block of one layer): state_content_bytes a token and KV head when the record
        carries it, else keys and values of the record's dtype."""
        if self.state_content_bytes is not None:
            return self.block_size * self.num_kv_heads * self.state_content_bytes
        return 2 * self.block_size * self.num_kv_heads * self.head_size * torch.empty((), dtype=self.dtype).element_size()


# ---- the engine's KV cache configuration (the scheduler's view) ----


@dataclasses.dataclass
class KVCacheGroupSpec:
    layer_names: list
    kv_cache_spec: object


@dataclasses.dataclass
class KVCacheConfig:
    num_blocks: int
    kv_cache_tensors: list
    kv_cache_groups: list
    # vLLM derives it from the groups (Mamba layers, mixed precisions); set here by the test
    _zeroing: bool = False

    @property
    def needs_kv_cache_zeroing(self):
        return self._zeroing
