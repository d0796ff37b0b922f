"""The input processor of the process that answers clients: every request's prompt is validated here."""

from vllm.exceptions import VLLMValidationError
from vllm.multimodal import MULTIMODAL_REGISTRY


class InputProcessor:
    def __init__(self, vllm_config, renderer=None, *, mm_registry=MULTIMODAL_REGISTRY):
        self.vllm_config = vllm_config
        self.model_config = vllm_config.model_config
        self.cache_config = vllm_config.cache_config
        self.supports_mm_inputs = mm_registry.supports_multimodal_inputs(self.model_config)

    def _validate_model_input(self, prompt_input, prompt_type):
        prompt_ids = None if prompt_input["type"] == "embeds" else prompt_input["prompt_token_ids"]
        prompt_len = len(prompt_input["prompt_embeds"]) if prompt_ids is None else len(prompt_ids)
        if prompt_len == 0 and prompt_type == "decoder":
            raise VLLMValidationError(f"The {prompt_type} prompt cannot be empty")
        if prompt_len > self.model_config.max_model_len:
            raise VLLMValidationError(f"The {prompt_type} prompt (length {prompt_len}) is longer than the maximum model "
                                      f"length of {self.model_config.max_model_len}.", parameter="input_tokens",
                                      value=prompt_len)
