"""What one model step gives back to the scheduler: the tokens sampled per request."""

import dataclasses


@dataclasses.dataclass
class ModelRunnerOutput:
    req_ids: list
    req_id_to_index: dict
    sampled_token_ids: list = dataclasses.field(default_factory=list)
