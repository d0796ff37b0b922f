"""Admission of prompts by KV room: a prompt the lossless KV cache could never hold is refused at
the door, with vLLM's validation error (its HTTP 400), instead of being ended later by the engine.

It runs in the process that answers clients, where the cache's own state does not exist: the model's
KV tables (found through the path the KV preparation wrote into vLLM's additional configuration)
predict a prompt's need in lumps of the cache's second extra memory, and vLLM's cache configuration
gives the room, computed as the cache sizes that memory.
"""

import functools
from collections.abc import Mapping

from vllm.logger import init_logger

from pelk_gpu import kvplan

log = init_logger("vllm.pelk")

NEVER = 1.5
MESSAGE = ("pelk kv: this prompt needs more room in the lossless KV cache than it has ({need:,} against {room:,}): "
           "send a shorter prompt, or serve with kv off")
_PRED = {}


def install_front():
    """Wraps vLLM's input validation with the room check; once per process."""
    from vllm.v1.engine.input_processor import InputProcessor
    own = InputProcessor._validate_model_input
    if getattr(own, "_pelk_checks", False):
        return True

    @functools.wraps(own)
    def _validate_model_input(self, prompt_input, prompt_type):
        own(self, prompt_input, prompt_type)
        if prompt_type == "decoder" and prompt_input.get("type") != "embeds":
            ids = prompt_input.get("prompt_token_ids")
            if ids is not None:
                check(self, ids)
        return None

    _validate_model_input._pelk_checks = True
    InputProcessor._validate_model_input = _validate_model_input
    return True


def front(ip):
    """(predictor, the tables' meta) of an input processor, read once; None when no test is made."""
    found = ip.__dict__.get("_pelk_front", False)
    if found is not False:
        return found
    path = getattr(ip.vllm_config, "additional_config", None)
    for key in ("pelk", "kv_tables", "path"):
        # what is not an object holds no path (a bare kv_tables text is the model build's to refuse)
        path = path.get(key) if isinstance(path, Mapping) else None
    result = None
    if path:
        try:
            tables = kvplan.Tables(path)
            p = predictor(tables)
            if p is not None:
                result = (p, tables.meta)
        except Exception as e:
            log.warning("pelk kv: this process cannot read the KV tables %s (%s: %s): a prompt that could never fit "
                        "the cache is ended by the engine with an error finish, not refused with a 400", path,
                        type(e).__name__, e)
    ip.__dict__["_pelk_front"] = result
    return result


def predictor(tables):
    """The tables' predictor of a prompt's need, once per tables file; None where it tells nothing."""
    from pelk_gpu import vllm_cache
    if tables is None:
        return None
    found = _PRED.get(tables.path, False)
    if found is not False:
        return found
    meta = tables.meta
    result = None
    if tables.exc is None:
        log.warning("pelk kv: the tables %s were made by an earlier version: requests are not held back for room "
                    "before they run, only preempted where the cache runs out; make new tables (python -m pelk_gpu "
                    "kvplan MODEL)", tables.path)
    elif meta.get("heads"):
        heads = meta["heads"]
        p = kvplan.Predictor(tables.exc, heads, bay(heads) + vllm_cache.ND * vllm_cache.CH)
        result = p if p.active else None
    _PRED[tables.path] = result
    return result


def bay(heads):
    """The cache's free bay for this head count."""
    from pelk_gpu import vllm_cache
    return vllm_cache.free_bay(heads)


def room(vc, meta):
    """The lumps of the cache's second extra memory, as the cache sizes it; None before vLLM sized its cache."""
    from pelk_gpu import vllm_cache
    cc = vc.cache_config
    if not cc.num_gpu_blocks:
        return None
    H = meta["heads"]
    L = max(int(meta.get("layers", 1)), 1)
    pct = vllm_cache.second_percent(meta)
    if pct <= 0:
        return 0
    kv_bytes = cc.num_gpu_blocks * max(cc.block_size // vllm_cache.PT, 1) * L * vllm_cache.leaf_bytes(H, bay(H))
    return max(vllm_cache.SECOND_MIN, int(((pct / 100) * kv_bytes) / (H * 2048)))


def check(ip, ids):
    """A prompt's predicted need; refuses one that needs more than NEVER times the room."""
    f = front(ip)
    if f is None:
        return 0
    p, meta = f
    need = int(p.blocks(ids).sum())
    if need == 0:
        return 0
    have = ip.__dict__.get("_pelk_room")
    if have is None:
        have = ip.__dict__["_pelk_room"] = room(ip.vllm_config, meta)
    if have is None:
        return need
    if need > NEVER * have:
        from vllm.exceptions import VLLMValidationError
        raise VLLMValidationError(MESSAGE.format(need=need, room=have), parameter="prompt", value=len(ids))
    return need
