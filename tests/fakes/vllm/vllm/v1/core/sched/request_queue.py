"""vLLM's waiting queues: first come first served (a deque), or by priority (a heap, no positions)."""

import enum
import heapq
from collections import deque


class SchedulingPolicy(enum.Enum):
    PRIORITY = "priority"
    FCFS = "fcfs"


class RequestQueue:
    pass


class FCFSRequestQueue(deque, RequestQueue):
    def add_request(self, request):
        self.append(request)

    def pop_request(self):
        return self.popleft()

    def peek_request(self):
        if not self:
            raise IndexError("peek from an empty queue")
        return self[0]

    def prepend_request(self, request):
        self.appendleft(request)

    def remove_request(self, request):
        self.remove(request)


class PriorityRequestQueue(RequestQueue):
    def __init__(self):
        self._heap = []

    def add_request(self, request):
        heapq.heappush(self._heap, (request.priority, request.arrival_time, request.request_id, request))

    def pop_request(self):
        return heapq.heappop(self._heap)[-1]

    def peek_request(self):
        if not self._heap:
            raise IndexError("peek from an empty heap")
        return self._heap[0][-1]

    def prepend_request(self, request):
        self.add_request(request)

    def remove_request(self, request):
        self._heap = [e for e in self._heap if e[-1] is not request]
        heapq.heapify(self._heap)

    def __bool__(self):
        return bool(self._heap)

    def __len__(self):
        return len(self._heap)

    def __iter__(self):
        heap = self._heap.copy()
        while heap:
            yield heapq.heappop(heap)[-1]


def create_request_queue(policy):
    if policy == SchedulingPolicy.PRIORITY:
        return PriorityRequestQueue()
    if policy == SchedulingPolicy.FCFS:
        return FCFSRequestQueue()
    raise ValueError(f"Unknown scheduling policy: {policy}")
