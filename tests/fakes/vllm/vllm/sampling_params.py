"""How the offline engine samples; greedy at temperature 0."""

from vllm.v1.engine import _Struct


class SamplingParams(_Struct):
    _fields = {"n": 1, "temperature": 1.0, "seed": None, "max_tokens": 16}
