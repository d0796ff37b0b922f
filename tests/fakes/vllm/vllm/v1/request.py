"""vLLM's request record as its scheduler sees it: token ids so far, status and computed tokens."""

import enum
import time

from vllm.v1.engine import FinishReason


class RequestStatus(enum.IntEnum):
    WAITING = enum.auto()
    RUNNING = enum.auto()
    PREEMPTED = enum.auto()
    FINISHED_STOPPED = enum.auto()
    FINISHED_LENGTH_CAPPED = enum.auto()
    FINISHED_ABORTED = enum.auto()
    FINISHED_ERROR = enum.auto()

    @staticmethod
    def is_finished(status):
        return status > RequestStatus.PREEMPTED

    @staticmethod
    def get_finished_reason(status):
        return _FINISHED_REASON.get(status)


_FINISHED_REASON = {RequestStatus.FINISHED_STOPPED: FinishReason.STOP,
                    RequestStatus.FINISHED_LENGTH_CAPPED: FinishReason.LENGTH,
                    RequestStatus.FINISHED_ABORTED: FinishReason.ABORT,
                    RequestStatus.FINISHED_ERROR: FinishReason.ERROR}


class Request:
    def __init__(self, request_id, prompt_token_ids, sampling_params, pooling_params, client_index=0,
                 arrival_time=None, prompt_embeds=None, prompt_is_token_ids=None, mm_features=None, lora_request=None,
                 cache_salt=None, priority=0, trace_headers=None, block_hasher=None, resumable=False, session_id=None,
                 reasoning_ended=None, reasoning_parser_kwargs=None, abort_immediately=False):
        self.request_id = request_id
        self.client_index = client_index
        self.priority = priority
        self.sampling_params = sampling_params
        self.arrival_time = arrival_time if arrival_time is not None else time.time()
        self.status = RequestStatus.WAITING
        self.stop_reason = None
        self.max_tokens = 1 if sampling_params is None else sampling_params.max_tokens
        self.prompt_token_ids = prompt_token_ids
        self.prompt_embeds = prompt_embeds
        self.num_prompt_tokens = len(prompt_token_ids) if prompt_token_ids is not None else len(prompt_embeds)
        self._output_token_ids = []
        self._all_token_ids = list(prompt_token_ids) if prompt_token_ids is not None else [0] * self.num_prompt_tokens
        self.drop_stale_output = False
        self.num_in_flight_tokens = 0
        self.num_computed_tokens = 0
        self.num_preemptions = 0
        # read-only views in vLLM; the lists themselves here
        self.output_token_ids = self._output_token_ids
        self.all_token_ids = self._all_token_ids

    def append_output_token_ids(self, token_ids):
        if isinstance(token_ids, int):
            token_ids = [token_ids]
        self._output_token_ids.extend(token_ids)
        self._all_token_ids.extend(token_ids)

    @property
    def num_tokens(self):
        return len(self._all_token_ids)

    @property
    def num_output_tokens(self):
        return len(self._output_token_ids)

    def is_finished(self):
        return RequestStatus.is_finished(self.status)

    def get_finished_reason(self):
        return RequestStatus.get_finished_reason(self.status)
