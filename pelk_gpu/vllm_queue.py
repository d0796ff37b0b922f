"""vLLM's scheduler taught the lossless KV cache's scarce second extra memory.

vLLM builds its scheduler through `make`, which the KV preparation wrote into `scheduler_cls`; the
class it makes puts `LostLeaves` before the scheduler that was configured (or vLLM's own). Before vLLM
schedules a step, waiting requests whose predicted need of that memory does not fit are taken out of
their queues and put back where they stood afterwards, so requests that need it start in queue order.
After the step, requests whose blocks lost leaves because the memory ran full are preempted and run
again one after another, or end with an error once that cannot help; and the room of blocks that no
request holds any more is given back to the cache.

The scheduler runs in the process that holds the compressed cache and shares `vllm_cache`'s state.
"""

import importlib
import time
from collections.abc import Mapping

import numpy as np
from vllm.logger import init_logger
from vllm.v1.engine import EngineCoreOutput, EngineCoreOutputs, FinishReason
from vllm.v1.request import RequestStatus

from pelk_gpu import vllm_cache, vllm_gate

log = init_logger("vllm.pelk")

MESSAGE = ("pelk kv: the lossless cache cannot hold this request, even alone: send a shorter prompt, "
           "or serve with kv off")
MAX_TRIES = 6
WAITING = (RequestStatus.WAITING, RequestStatus.PREEMPTED)
MIXED_SIZES = ("pelk kv: the lossless cache takes one block size for all attention layers; this engine has {sizes}: "
               "serve with one --block-size or with kv off")


def make(*args, vllm_config=None, **kwargs):
    """The scheduler vLLM asked for, with the lossless cache's hooks in front of it."""
    vc = vllm_config if vllm_config is not None else kwargs["vllm_config"]
    pelk = (getattr(vc, "additional_config", None) or {}).get("pelk") or {}
    base = pelk.get("scheduler_cls") if isinstance(pelk, Mapping) else None
    if isinstance(base, str) and base:
        where, _, name = base.rpartition(".")
        cls = getattr(importlib.import_module(where), name)
    elif vc.scheduler_config.async_scheduling:
        from vllm.v1.core.sched.async_scheduler import AsyncScheduler as cls
    else:
        from vllm.v1.core.sched.scheduler import Scheduler as cls
    vllm_cache._STATE.scheduler = True
    made = type("Pelk" + cls.__name__, (LostLeaves, cls), {})
    return made(*args, vllm_config=vc, **kwargs)


def _head(q, n):
    out = []
    for r in q:
        out.append(r)
        if len(out) >= n:
            break
    return out


class Pred:
    """A request's predicted lumps per 16-token block, as running sums."""

    __slots__ = ("n", "cum", "total")

    def __init__(self, n, blocks):
        self.n = n
        self.cum = np.concatenate([np.zeros(1, np.int64), np.cumsum(blocks, dtype=np.int64)])
        self.total = int(self.cum[-1])

    def remaining(self, done):
        """The need of the blocks from the one that holds token `done` on."""
        k = min(done // 16, len(self.cum) - 1)
        return self.total - int(self.cum[k])


class LostLeaves:
    """The hooks of the lossless cache, mixed in before a vLLM scheduler class."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._pelk_pending = set()
        self._pelk_cache = {}
        self._pelk_run = {}
        self._pelk_after = {}
        self._pelk_tries = {}
        self._pelk_errors = []
        self._pelk_ever_held = set()
        self._pelk_predictor = vllm_gate.predictor(vllm_cache._STATE.tables)
        self.pelk_stats = {"held": 0, "preempted": 0, "refused": 0, "failed": 0}
        self._pelk_ratio = 1
        self._pelk_new = []
        kc = getattr(self, "kv_cache_config", None)
        if kc is None:
            return
        from vllm.v1.kv_cache_interface import AttentionSpec
        sizes = {g.kv_cache_spec.block_size for g in kc.kv_cache_groups if isinstance(g.kv_cache_spec, AttentionSpec)}
        if len(sizes) > 1:
            # one ratio for all leaves: with two, leaves would map to the wrong blocks
            raise ValueError(MIXED_SIZES.format(sizes="{" + ", ".join(str(s) for s in sorted(sizes)) + "}"))
        if sizes:
            self._pelk_ratio = max(1, next(iter(sizes)) // vllm_cache.PT)
        if getattr(kc, "needs_kv_cache_zeroing", False):
            self._pelk_tap()

    # ---- block accounting ---------------------------------------------------------------------

    def _pelk_tap(self):
        """Notes every block the pool hands out, so its leaves are released before it is written again."""
        bp = self.kv_cache_manager.block_pool
        orig = bp.get_new_blocks
        new = self._pelk_new

        def get_new_blocks(*args, **kwargs):
            out = orig(*args, **kwargs)
            new.extend(b.block_id for b in out)
            return out

        bp.get_new_blocks = get_new_blocks
        vllm_cache._STATE.reuse = True

    def _pelk_leaves(self, blocks):
        return vllm_cache.leaves_of(blocks, self._pelk_ratio)

    # ---- holding back -------------------------------------------------------------------------

    def schedule(self, *args, **kwargs):
        held = self._pelk_hold()
        try:
            return super().schedule(*args, **kwargs)
        finally:
            self._pelk_unhold(held)
            if self._pelk_new:
                vllm_cache.release(self._pelk_leaves(self._pelk_new))
                self._pelk_new.clear()

    def _pelk_store(self):
        """(lumps, taken) of the second extra memory over all devices."""
        lumps = sum(e.lumps for e in vllm_cache._EXTRA.values())
        taken = sum(m.taken()[0] for m in vllm_cache._MONITORS.values())
        return lumps, taken

    def _pelk_pred(self, r):
        n = r.num_tokens
        seen = self._pelk_cache.get(r.request_id)
        if seen is not None and seen[0] == n:
            return seen[1]
        p = None
        if getattr(r, "prompt_embeds", None) is None:
            ids = np.fromiter(r.all_token_ids, dtype=np.int64, count=n)
            b = self._pelk_predictor.blocks(ids)
            if b.any():
                p = Pred(n, b)
        self._pelk_cache[r.request_id] = (n, p)
        return p

    def _pelk_forget(self):
        live = self.requests
        for d in (self._pelk_cache, self._pelk_after, self._pelk_tries):
            for k in [k for k in d if k not in live]:
                del d[k]
        self._pelk_ever_held.intersection_update(live)
        for k in [k for k in self._pelk_run if k not in live or live[k].status != RequestStatus.RUNNING]:
            del self._pelk_run[k]

    def _pelk_hold(self):
        """Takes out of the queues the waiting requests that must not start yet; returns [request, queue,
        anchor] entries, the anchor being the request they go back before."""
        pred = self._pelk_predictor
        if pred is None and not self._pelk_after:
            return []
        if not self.waiting and not self.skipped_waiting:
            if len(self._pelk_cache) > 2 * len(self.requests) + 64:
                self._pelk_forget()
            return []
        self._pelk_forget()
        free = self.max_num_running_reqs - len(self.running) - getattr(self, "num_waiting_for_streaming_input", 0)
        if free <= 0:
            return []
        lumps, taken = self._pelk_store()
        in_use = 0
        if self.running:
            in_use = taken
            for rid, p in self._pelk_run.items():
                r = self.requests[rid]
                in_use += p.remaining(max(0, r.num_computed_tokens - getattr(r, "num_in_flight_tokens", 0)))
        avail = lumps - in_use
        held = []
        passed = 0
        lim = 4 * free + 64
        blocked = False
        for q in (self.skipped_waiting, self.waiting):
            items = _head(q, lim + 1)
            pending = []
            anchor = items[lim] if len(items) > lim else None
            for r in items[:lim]:
                if passed >= free:
                    anchor = r
                    break
                if r.status not in WAITING:
                    continue
                hold = self._pelk_wait(r)
                p = None if pred is None else self._pelk_pred(r)
                if p is not None:
                    if p.total > vllm_gate.NEVER * lumps:
                        self._pelk_refuse(r, p)
                        continue
                    need = min(p.total, lumps)
                    if hold or blocked or need > avail:
                        hold = True
                    else:
                        avail -= need
                        self._pelk_run[r.request_id] = p
                if hold:
                    entry = [r, q, None]
                    held.append(entry)
                    pending.append(entry)
                    blocked = True
                    continue
                passed += 1
                for e in pending:
                    e[2] = r
                pending = []
            for e in pending:
                e[2] = anchor
        for r, q, _ in held:
            q.remove_request(r)
        for r, _, _ in held:
            if r.request_id not in self._pelk_ever_held:
                self._pelk_ever_held.add(r.request_id)
                self.pelk_stats["held"] += 1
        return held

    def _pelk_wait(self, r):
        """Whether r still waits for requests that hold the second extra memory."""
        after = self._pelk_after.get(r.request_id)
        if not after:
            return False
        live = {i for i in after if i in self.requests}
        if live:
            self._pelk_after[r.request_id] = live
            return True
        del self._pelk_after[r.request_id]
        return False

    def _pelk_refuse(self, r, p):
        failed = self.finish_requests([r.request_id], RequestStatus.FINISHED_ERROR)
        self._pelk_errors.extend(failed)
        self.pelk_stats["refused"] += len(failed)
        log.error("pelk kv: request %s ended with an error: its %d tokens are predicted to need %d of the lossless "
                  "cache's second extra memory, which holds %d", r.request_id, r.num_tokens, p.total,
                  self._pelk_store()[0])

    def _pelk_unhold(self, held):
        """Puts held requests back where they stood: before their anchor, or at the head when vLLM started it."""
        by_queue = {}
        for e in held:
            by_queue.setdefault(id(e[1]), (e[1], []))[1].append(e)
        for q, entries in by_queue.values():
            if not hasattr(q, "insert"):
                for r, _, _ in entries:
                    q.add_request(r)
                continue
            gone = []
            for r, _, anchor in entries:
                if anchor is None:
                    q.append(r)
                    continue
                try:
                    q.insert(q.index(anchor), r)
                except ValueError:
                    gone.append(r)
            for r in reversed(gone):
                q.appendleft(r)

    # ---- after the step -----------------------------------------------------------------------

    def update_from_output(self, scheduler_output, model_runner_output):
        for m in vllm_cache._MONITORS.values():
            for x in m.second_new():
                self._pelk_pending.add(x // self._pelk_ratio)
        # lost blocks first: vLLM must not take the step's tokens of requests that lost their values
        self._pelk_exhausted(self._pelk_pending)
        out = super().update_from_output(scheduler_output, model_runner_output)
        self._pelk_release(self._pelk_pending)
        errors, self._pelk_errors = self._pelk_errors, []
        for r in errors:
            outs = out.get(r.client_index)
            if outs is None:
                outs = out[r.client_index] = EngineCoreOutputs()
            outs.outputs.append(EngineCoreOutput(request_id=r.request_id, new_token_ids=[],
                                                 finish_reason=FinishReason.ERROR, stop_reason=MESSAGE))
        return out

    def _pelk_exhausted(self, pending):
        """Preempts, or ends, the running requests whose blocks lost leaves in the step."""
        blocks = set()
        overflow = False
        for m in vllm_cache._MONITORS.values():
            got, over = m.lost()
            blocks |= got
            overflow = overflow or over
        blocks = {x // self._pelk_ratio for x in blocks if x >= 0}
        if not blocks and not overflow:
            return
        pending |= blocks
        kvm = self.kv_cache_manager
        hit = []
        for r in self.running:
            try:
                held = [b for g in kvm.get_block_ids(r.request_id) for b in g]
            except KeyError:
                continue
            if overflow or not blocks.isdisjoint(held):
                hit.append(r)
        if blocks:
            kvm.evict_blocks(blocks)
        ids = {r.request_id for r in hit}
        rest = [r.request_id for r in self.running if r.request_id not in ids]
        others = {i for i in rest if i in self._pelk_run} or set(rest)
        fail, wait = [], []
        for r in hit:
            t = self._pelk_tries.get(r.request_id, 0) + 1
            self._pelk_tries[r.request_id] = t
            if t > MAX_TRIES or (t >= 2 and len(hit) == 1 and not others):
                fail.append(r)
            else:
                wait.append(r)
        if fail:
            failed = self.finish_requests([r.request_id for r in fail], RequestStatus.FINISHED_ERROR)
            self._pelk_errors.extend(failed)
            vllm_cache.LOST[0] += len(failed)
            self.pelk_stats["failed"] += len(failed)
            log.error("pelk kv: %d requests ended with an error: they exhausted the lossless cache's second extra "
                      "memory and are the only ones that hold any of it (or have done so %d times)", len(failed),
                      MAX_TRIES)
        if wait:
            now = time.monotonic()
            gone = {r.request_id for r in wait}
            self.running = [r for r in self.running if r.request_id not in gone]
            before = set()
            for r in wait:
                self._pelk_after[r.request_id] = others | before
                before = before | {r.request_id}
            for r in reversed(wait):
                self._preempt_request(r, now, drop_stale_output=True)
                self.prev_step_scheduled_req_ids.discard(r.request_id)
                self._pelk_run.pop(r.request_id, None)
            self.pelk_stats["preempted"] += len(wait)
            log.warning("pelk kv: the lossless cache's second extra memory was full: %d requests preempted (%d blocks "
                        "lost%s), they run again one after another as the requests that hold it finish", len(wait),
                        len(blocks), ", more than are tracked: every running request" if overflow else "")
        if overflow:
            kvm.reset_prefix_cache()

    def _pelk_release(self, pending):
        """Gives back the leaves of noted blocks that no request holds any more."""
        if not pending:
            return
        blocks = self.kv_cache_manager.block_pool.blocks
        pending -= {b for b in pending if not 0 < b < len(blocks)}
        free = {b for b in pending if blocks[b].ref_cnt == 0}
        if not free:
            return
        pending -= free
        self.kv_cache_manager.evict_blocks(free)
        vllm_cache.release(self._pelk_leaves(sorted(free)))
