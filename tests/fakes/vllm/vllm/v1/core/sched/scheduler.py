"""vLLM's scheduler, in the parts a step needs: a token budget per step, running requests first (the
last one preempted when blocks run out), then waiting ones (prefix-cache hits, chunked prefill), and
the step's sampled tokens taken back into the requests."""

import time

from vllm.multimodal import MULTIMODAL_REGISTRY
from vllm.v1.core.kv_cache_manager import KVCacheManager
from vllm.v1.core.sched.output import SchedulerOutput
from vllm.v1.core.sched.request_queue import SchedulingPolicy, create_request_queue
from vllm.v1.engine import EngineCoreOutput, EngineCoreOutputs
from vllm.v1.request import RequestStatus


class Scheduler:
    def __init__(self, vllm_config, kv_cache_config, structured_output_manager, block_size, hash_block_size=None,
                 mm_registry=MULTIMODAL_REGISTRY, include_finished_set=False, log_stats=False):
        self.vllm_config = vllm_config
        self.scheduler_config = vllm_config.scheduler_config
        self.cache_config = vllm_config.cache_config
        self.kv_cache_config = kv_cache_config
        self.log_stats = log_stats
        self.structured_output_manager = structured_output_manager
        self.prev_step_scheduled_req_ids = set()
        self.max_num_running_reqs = self.scheduler_config.max_num_seqs
        self.max_num_scheduled_tokens = self.scheduler_config.max_num_batched_tokens
        self.max_model_len = vllm_config.model_config.max_model_len
        self.block_size = block_size
        self.requests = {}
        self.policy = SchedulingPolicy(getattr(self.scheduler_config, "policy", "fcfs"))
        self.waiting = create_request_queue(self.policy)
        self.skipped_waiting = create_request_queue(self.policy)
        self.running = []
        self.finished_req_ids = set()
        self.num_waiting_for_streaming_input = 0
        self.kv_cache_manager = KVCacheManager(kv_cache_config, self.max_model_len, block_size,
                                               hash_block_size or block_size,
                                               enable_caching=bool(self.cache_config.enable_prefix_caching))
        self.needs_kv_cache_zeroing = kv_cache_config.needs_kv_cache_zeroing

    def add_request(self, request):
        self.waiting.add_request(request)
        self.requests[request.request_id] = request

    def schedule(self, throttle_prefills=False):
        kvm = self.kv_cache_manager
        budget = self.max_num_scheduled_tokens
        scheduled = {}
        preempted = set()
        i = 0
        while i < len(self.running) and budget > 0:
            r = self.running[i]
            n = min(r.num_tokens - r.num_computed_tokens, budget)
            while kvm.allocate_slots(r, n) is None:
                victim = self.running.pop()
                self._preempt_request(victim, time.monotonic())
                preempted.add(victim.request_id)
                if victim is r:
                    break
            else:
                scheduled[r.request_id] = n
                budget -= n
                i += 1
                continue
            break
        chunked = getattr(self.scheduler_config, "enable_chunked_prefill", True)
        while not preempted and budget > 0 and len(self.running) < self.max_num_running_reqs:
            q = self.skipped_waiting if self.skipped_waiting else self.waiting
            if not q:
                break
            r = q.peek_request()
            hit, cached, _ = kvm.get_computed_blocks(r)
            n = r.num_tokens - cached
            if n > budget:
                if not chunked:
                    break
                n = budget
            if kvm.allocate_slots(r, n, cached, hit) is None:
                break
            q.pop_request()
            r.status = RequestStatus.RUNNING
            r.num_computed_tokens = cached
            self.running.append(r)
            scheduled[r.request_id] = n
            budget -= n
        out = SchedulerOutput(num_scheduled_tokens=scheduled, total_num_scheduled_tokens=sum(scheduled.values()),
                              finished_req_ids=self.finished_req_ids, preempted_req_ids=preempted)
        self.finished_req_ids = set()
        for rid, n in scheduled.items():
            self.requests[rid].num_computed_tokens += n
        self.prev_step_scheduled_req_ids = set(scheduled)
        return out

    def update_from_output(self, scheduler_output, model_runner_output):
        by_client = {}
        for rid in scheduler_output.num_scheduled_tokens:
            r = self.requests.get(rid)
            # finished, or preempted since the step was scheduled: its output is stale
            if r is None or r.status != RequestStatus.RUNNING or r.num_computed_tokens < r.num_tokens:
                continue
            at = model_runner_output.req_id_to_index.get(rid)
            new = list(model_runner_output.sampled_token_ids[at]) if at is not None else []
            if not new:
                continue
            r.append_output_token_ids(new)
            finish = None
            if r.num_output_tokens >= r.max_tokens or r.num_tokens >= self.max_model_len:
                r.status = RequestStatus.FINISHED_LENGTH_CAPPED
                finish = r.get_finished_reason()
                self.running.remove(r)
                self._free_request(r)
            by_client.setdefault(r.client_index, []).append(
                EngineCoreOutput(request_id=rid, new_token_ids=new, finish_reason=finish))
        return {c: EngineCoreOutputs(outputs=o) for c, o in by_client.items()}

    def finish_requests(self, request_ids, finished_status):
        ids = [request_ids] if isinstance(request_ids, str) else list(request_ids or ())
        done = []
        for rid in ids:
            r = self.requests.get(rid)
            if r is None or r.is_finished():
                continue
            if r.status == RequestStatus.RUNNING:
                self.running.remove(r)
            else:
                for q in (self.waiting, self.skipped_waiting):
                    if r in q:
                        q.remove_request(r)
            r.status = finished_status
            self._free_request(r)
            done.append(r)
        return done

    def _free_request(self, r):
        self.kv_cache_manager.free(r)
        self.finished_req_ids.add(r.request_id)
        del self.requests[r.request_id]

    def _preempt_request(self, request, timestamp, drop_stale_output=False):
        assert request.status == RequestStatus.RUNNING, "Only running requests can be preempted"
        self.kv_cache_manager.free(request)
        request.status = RequestStatus.PREEMPTED
        request.num_computed_tokens = 0
        request.drop_stale_output = drop_stale_output
        request.num_preemptions += 1
        self.waiting.prepend_request(request)

    def get_num_unfinished_requests(self):
        return len(self.waiting) + len(self.skipped_waiting) + len(self.running)

    def has_requests(self):
        return self.get_num_unfinished_requests() > 0
