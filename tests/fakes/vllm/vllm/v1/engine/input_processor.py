"""The input processor of the process that answers clients: every request's prompt is validated here."""

from vllm.exceptions import VLLMValidationError


class InputProcessor:
    def __init__(self, vllm_config):
        self.vllm_config = vllm_config
        self.model_config = vllm_config.model_config

    def _validate_model_input(self, prompt_input, prompt_type):
        ids = prompt_input.get("prompt_token_ids")
        if prompt_type == "decoder" and ids is not None and len(ids) > self.model_config.max_model_len:
            raise VLLMValidationError(f"The decoder prompt (length {len(ids)}) is longer than the maximum model "
                                      f"length of {self.model_config.max_model_len}.", parameter="input_tokens",
                                      value=len(ids))
