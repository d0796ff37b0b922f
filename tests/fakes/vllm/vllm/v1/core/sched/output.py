"""What one scheduling step decided: the tokens of each scheduled request."""

import dataclasses


@dataclasses.dataclass
class SchedulerOutput:
    num_scheduled_tokens: dict
    total_num_scheduled_tokens: int
    finished_req_ids: set
    preempted_req_ids: set | None = None
