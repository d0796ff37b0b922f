"""The model's configuration: the checkpoint, its Hugging Face configuration and how it is served.

Building one settles the quantisation method as vLLM does: every registered method may claim the
checkpoint's own `quantization_config` through `override_quantization_method`.
"""

import dataclasses
import types
from typing import Any

import torch


@dataclasses.dataclass
class ModelConfig:
    model: str = "Qwen/Qwen3-0.6B"
    tokenizer: Any = None
    trust_remote_code: bool = False
    dtype: Any = "auto"
    hf_config: Any = None
    hf_text_config: Any = None
    word_embeddings_untied_by_checkpoint: bool = False
    revision: Any = None
    max_model_len: Any = None
    quantization: Any = None
    enforce_eager: bool = False
    enable_sleep_mode: bool = False
    multimodal_config: Any = None

    def __post_init__(self):
        if self.hf_config is None:
            import transformers
            self.hf_config = transformers.AutoConfig.from_pretrained(
                self.model, revision=self.revision, trust_remote_code=self.trust_remote_code)
        if self.hf_text_config is None:
            get = getattr(self.hf_config, "get_text_config", None)
            self.hf_text_config = get() if get else self.hf_config
        if isinstance(self.dtype, str):
            self.dtype = torch.bfloat16 if self.dtype == "auto" else getattr(torch, self.dtype)
        if self.max_model_len is None:
            self.max_model_len = getattr(self.hf_text_config, "max_position_embeddings", 2048)
        self.model_arch_config = types.SimpleNamespace(
            quantization_config=getattr(self.hf_config, "quantization_config", None))
        self._verify_quantization()

    def is_nvfp4_quantized(self):
        if self.quantization in ("modelopt_fp4",):
            return True
        quant_config = self.model_arch_config.quantization_config
        return (self.quantization == "compressed-tensors" and quant_config is not None
                and "nvfp4" in quant_config.get("format", "").lower())

    def get_num_attention_heads(self, parallel_config, arch_config=None):
        return getattr(self.hf_text_config, "num_attention_heads", 0) // parallel_config.tensor_parallel_size

    @property
    def head_dtype(self):
        return self.dtype

    def _verify_quantization(self):
        from vllm.model_executor.layers import quantization as q
        quant_cfg = self.model_arch_config.quantization_config
        if quant_cfg is None:
            return
        quant_method = str(quant_cfg.get("quant_method", "")).lower()
        # Methods that plug-ins registered are asked before vLLM's own overriding methods.
        names = [n for n in q.QUANTIZATION_METHODS if n not in q._OVERRIDING] + list(q._OVERRIDING)
        for name in names:
            method = q.get_quantization_config(name)
            claimed = method.override_quantization_method(quant_cfg, self.quantization, hf_config=self.hf_config)
            if claimed is not None:
                quant_method = claimed
                break
        if self.quantization is None:
            self.quantization = quant_method
        elif self.quantization != quant_method:
            raise ValueError(f"Quantization method specified in the model config ({quant_method}) does not match "
                             f"the quantization method specified in the `quantization` argument "
                             f"({self.quantization}).")
