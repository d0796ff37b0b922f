"""vLLM's pool of KV blocks: a free queue (least recently freed first) and a prefix cache from the
token ids a full block ends to the block that holds them. Block 0 is the null block, never handed out."""

from collections import deque

from vllm.v1.core.kv_cache_utils import KVCacheBlock


class BlockPool:
    def __init__(self, num_gpu_blocks, enable_caching, hash_block_size, enable_kv_cache_events=False,
                 metrics_collector=None, medium="GPU"):
        assert isinstance(num_gpu_blocks, int) and num_gpu_blocks > 0
        self.num_gpu_blocks = num_gpu_blocks
        self.enable_caching = enable_caching
        self.hash_block_size = hash_block_size
        self.blocks = [KVCacheBlock(i) for i in range(num_gpu_blocks)]
        self._free = deque(self.blocks)
        self._cached = {}
        self.null_block = self._free.popleft()
        self.null_block.is_null = True

    def get_new_blocks(self, num_blocks):
        if num_blocks > len(self._free):
            raise ValueError(f"Cannot get {num_blocks} free blocks from the pool")
        out = []
        for _ in range(num_blocks):
            b = self._free.popleft()
            self._uncache(b)
            b.ref_cnt = 1
            out.append(b)
        return out

    def touch(self, blocks):
        for b in blocks:
            if b.ref_cnt == 0 and not b.is_null:
                self._free.remove(b)
            b.ref_cnt += 1

    def free_blocks(self, ordered_blocks):
        for b in ordered_blocks:
            b.ref_cnt -= 1
            if b.ref_cnt == 0 and not b.is_null:
                self._free.append(b)

    def evict_blocks(self, block_ids):
        for i in block_ids:
            self._uncache(self.blocks[i])

    def reset_prefix_cache(self):
        if self.num_gpu_blocks - len(self._free) != 1:
            return False  # blocks still held: vLLM keeps its cache then
        for b in self.blocks:
            b._block_hash = None
        self._cached.clear()
        return True

    def get_num_free_blocks(self):
        return len(self._free)

    def _uncache(self, b):
        if b._block_hash is not None:
            if self._cached.get(b._block_hash) is b:
                del self._cached[b._block_hash]
            b._block_hash = None

    def _cache(self, b, key):
        if key not in self._cached and b._block_hash is None:
            self._cached[key] = b
            b._block_hash = key

    def _hit(self, key):
        return self._cached.get(key)
