"""vLLM's offline engine: requests run in submission order, prompts prefilled whole or in chunks of
the step's token budget, and requests of one token batched into one forward in prompt order."""

from vllm import _toy


class LLM:
    def __init__(self, model, *, runner="auto", convert="auto", tokenizer=None, tokenizer_mode="auto",
                 skip_tokenizer_init=False, trust_remote_code=False, allowed_local_media_path="",
                 allowed_media_domains=None, tensor_parallel_size=1, dtype="auto", quantization=None, revision=None,
                 tokenizer_revision=None, chat_template=None, seed=0, gpu_memory_utilization=0.92, cpu_offload_gb=0,
                 offload_group_size=0, offload_num_in_group=1, offload_prefetch_step=1, offload_params=None,
                 enforce_eager=False, enable_return_routed_experts=False, return_sampling_mask=False,
                 disable_custom_all_reduce=False, hf_token=None, hf_overrides=None, mm_processor_kwargs=None,
                 pooler_config=None, structured_outputs_config=None, profiler_config=None, attention_config=None,
                 kv_cache_memory_bytes=None, compilation_config=None, quantization_config=None,
                 logits_processors=None, spec_method=None, spec_model=None, spec_tokens=None, **kwargs):
        self._kw = dict(kwargs, dtype=dtype, seed=seed, gpu_memory_utilization=gpu_memory_utilization,
                        enforce_eager=enforce_eager, revision=revision, trust_remote_code=trust_remote_code)
        self._model = _toy.ToyModel(_toy.describe(model))
        self._budget = int(kwargs.get("max_num_batched_tokens") or 8192)
        self._chunked = bool(kwargs.get("enable_chunked_prefill", True))
        self._seqs = int(kwargs.get("max_num_seqs") or 256)
        mml = kwargs.get("max_model_len")
        self._mml = int(mml) if mml else None

    def apply_model(self, func):
        return [func(self._model)]

    def generate(self, prompts, sampling_params=None, *, use_tqdm=True, lora_request=None, priority=None,
                 tokenization_kwargs=None, mm_processor_kwargs=None):
        import torch
        if isinstance(prompts, dict):
            prompts = [prompts]
        todo = [list(p["prompt_token_ids"]) for p in prompts]
        for ids in todo:
            if self._mml is not None and len(ids) >= self._mml:
                raise ValueError(f"The decoder prompt (length {len(ids)}) is longer than the maximum model length "
                                 f"of {self._mml}.")
            if len(ids) > self._budget and not self._chunked:
                raise ValueError("a prompt longer than max_num_batched_tokens needs chunked prefill")
        out = []
        i = 0
        while i < len(todo):
            if len(todo[i]) == 1:
                # one-token prompts share one forward, as many as the step takes
                j = i
                while j < len(todo) and len(todo[j]) == 1 and j - i < min(self._seqs, self._budget):
                    j += 1
                ids = torch.tensor([t[0] for t in todo[i:j]])
                out.extend(self._model.step(ids, torch.zeros(len(ids), dtype=torch.int64)).tolist())
                i = j
                continue
            ids = torch.tensor(todo[i])
            for a in range(0, len(ids), self._budget):
                b = min(a + self._budget, len(ids))
                last = self._model.step(ids[a:b], torch.arange(a, b))
            out.append(int(last[-1]))
            i += 1
        return [_Output(t) for t in out]


class _Output:
    """A request's output: its one completion's token ids."""

    def __init__(self, token):
        self.outputs = [type("Completion", (), {"token_ids": [token]})()]
