"""vLLM's KV cache manager over one block pool: blocks per request, allocation with prefix-cache hits,
freeing, and eviction from the prefix cache. Every group shares one block table here."""

import dataclasses

from vllm.v1.core.block_pool import BlockPool


@dataclasses.dataclass
class KVCacheBlocks:
    blocks: tuple

    def get_block_ids(self, allow_none=False, *, group_ids=None):
        groups = self.blocks if group_ids is None else [self.blocks[i] for i in group_ids]
        if allow_none and all(len(g) == 0 for g in groups):
            return None
        return tuple([b.block_id for b in g] for g in groups)


class KVCacheManager:
    def __init__(self, kv_cache_config, max_model_len, scheduler_block_size, hash_block_size,
                 max_in_flight_tokens=None, enable_caching=True, use_eagle=False, num_prefill_lookahead=0,
                 log_stats=False, enable_kv_cache_events=False, dcp_world_size=1, pcp_world_size=1,
                 metrics_collector=None, watermark=0.0, enable_mamba_fine_grained_prefix_cache=False):
        self.kv_cache_config = kv_cache_config
        self.max_model_len = max_model_len
        self.enable_caching = enable_caching
        self.block_pool = BlockPool(kv_cache_config.num_blocks, enable_caching, hash_block_size)
        self._size = scheduler_block_size
        self._held = {}

    def get_computed_blocks(self, request):
        """The cached full blocks of the request's first tokens (never its last token)."""
        hit = []
        if self.enable_caching and request.prompt_embeds is None:
            bs = self._size
            ids = request.all_token_ids
            for i in range((request.num_tokens - 1) // bs):
                b = self.block_pool._hit(tuple(ids[:(i + 1) * bs]))
                if b is None:
                    break
                hit.append(b)
        return KVCacheBlocks((hit,)), len(hit) * self._size, 0

    def allocate_slots(self, request, num_new_tokens, num_new_computed_tokens=0, new_computed_blocks=None,
                       num_lookahead_tokens=0, num_external_computed_tokens=0, delay_cache_blocks=False,
                       num_encoder_tokens=0, full_sequence_must_fit=False, reserved_blocks=0,
                       has_scheduled_reqs=True):
        pool = self.block_pool
        held = self._held.get(request.request_id, [])
        hit = list(new_computed_blocks.blocks[0]) if new_computed_blocks is not None else []
        tokens = request.num_computed_tokens + num_new_computed_tokens + num_new_tokens
        need = -(-tokens // self._size) - len(held) - len(hit)
        taken_from_free = sum(1 for b in hit if b.ref_cnt == 0)
        if need > pool.get_num_free_blocks() - taken_from_free:
            return None
        pool.touch(hit)
        new = pool.get_new_blocks(max(need, 0))
        held = self._held[request.request_id] = held + hit + new
        if self.enable_caching and request.prompt_embeds is None:
            ids = request.all_token_ids
            for i in range(min(tokens, request.num_tokens) // self._size):
                pool._cache(held[i], tuple(ids[:(i + 1) * self._size]))
        return KVCacheBlocks((new,))

    def free(self, request):
        blocks = self._held.pop(request.request_id, [])
        self.block_pool.free_blocks(reversed(blocks))

    def evict_blocks(self, block_ids):
        self.block_pool.evict_blocks(block_ids)

    def reset_prefix_cache(self):
        return self.block_pool.reset_prefix_cache()

    def get_blocks(self, request_id):
        return KVCacheBlocks((self._held.get(request_id) or [],))

    def get_block_ids(self, request_id):
        return self.get_blocks(request_id).get_block_ids()
