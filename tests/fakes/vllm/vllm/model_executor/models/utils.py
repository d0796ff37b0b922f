"""Helpers of the model classes: a speculative draft's quantisation configuration."""


def get_draft_quant_config(vllm_config):
    from vllm.config import VllmConfig
    draft = vllm_config.speculative_config.draft_model_config
    return VllmConfig._get_quantization_config(draft, vllm_config.load_config) if draft else None
