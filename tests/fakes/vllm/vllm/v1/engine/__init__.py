"""What the engine core hands back to the front end for each request, by client."""

import enum
import time


class FinishReason(enum.IntEnum):
    STOP = 0
    LENGTH = 1
    ABORT = 2
    ERROR = 3


class _Struct:
    """vLLM's records here are msgspec structs: keyword fields over class defaults."""

    _fields = {}

    def __init__(self, *args, **kwargs):
        names = list(self._fields)
        for name, value in zip(names, args):
            kwargs[name] = value
        for name, default in self._fields.items():
            value = kwargs.pop(name, default() if callable(default) else default)
            setattr(self, name, value)
        if kwargs:
            raise TypeError(f"unexpected fields {sorted(kwargs)}")

    def __repr__(self):
        return f"{type(self).__name__}({', '.join(f'{k}={getattr(self, k)!r}' for k in self._fields)})"


class EngineCoreOutput(_Struct):
    _fields = {"request_id": None, "new_token_ids": list, "finish_reason": None, "stop_reason": None}


class EngineCoreOutputs(_Struct):
    _fields = {"engine_index": 0, "outputs": list, "timestamp": time.monotonic}
