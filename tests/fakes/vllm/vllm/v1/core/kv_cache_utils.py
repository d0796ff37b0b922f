"""The record of one KV block: its id and how many requests hold it."""

import dataclasses


@dataclasses.dataclass
class KVCacheBlock:
    block_id: int
    ref_cnt: int = 0
    _block_hash: object = None
    is_null: bool = False
