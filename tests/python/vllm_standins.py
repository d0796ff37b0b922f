"""What the vLLM adapter tests share: the fake vLLM installed, and stand-ins for the functions that
the layer methods and load hooks bring (the adapter looks them up when it calls them), each a
recorder with the signature and the plain arithmetic those functions have."""

import sys
import types

import pytest

from tests.conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))
import fakevllm  # noqa: E402

fakevllm.install()

from pelk_gpu import preflight  # noqa: E402
from pelk_gpu import vllm_adapter as va  # noqa: E402

GIB = 1073741824


@pytest.fixture(autouse=True)
def fresh(monkeypatch):
    """Imported by each test file: the fake's registries, the adapter's caches and the environment
    as at start, before and after each test."""
    fakevllm.reset()
    fakevllm.environ_clean(monkeypatch)
    yield
    fakevllm.reset()


class Calls(list):
    """The calls a stand-in received, in order, as (name, args, kwargs)."""

    def names(self):
        return [c[0] for c in self]


def _estimate(lin, other, layout, n, *, draft, fraction, held=0):
    if draft:
        other = held = 0
    plain = lin * (1 - fraction) + other - held
    need = ((lin * fraction + held) * va.BITS[layout] / 16 + plain) / n
    least = ((lin * fraction * 2 / 3 + held) * va.BITS[layout] / 16 + plain) / n
    return need, least


def _held(other, plan, one):
    embed, head = plan[0], plan[1]
    return other * embed if one else (other // 2) * (embed + head)


def _has_experts(c):
    if c is None:
        return False
    t = c.get_text_config() if hasattr(c, "get_text_config") else c
    return any(getattr(t, k, None) for k in ("num_experts", "num_local_experts", "n_routed_experts"))


def _linear_bytes(c):
    return preflight.linear_bytes(c.to_dict() if hasattr(c, "to_dict") else dict(vars(c)))


def stand_in(monkeypatch, kv=("off", None, None), tables=None, gpu_error=None, free=80 * GIB, gpu="NVIDIA L4"):
    """Installs the stand-ins; returns the calls they record."""
    calls = Calls()

    def recorder(name, result=None, error=None):
        def f(*args, **kwargs):
            calls.append((name, args, kwargs))
            if error is not None:
                raise error
            return result(*args, **kwargs) if callable(result) else result
        return f

    for name, result in [("_define", None), ("_hook_load", None), ("_ple_plain", None), ("_kv_prepare", None),
                         ("_kv_decide", lambda *a: kv), ("_kv_setup", lambda *a: tables),
                         ("_estimate", _estimate), ("_held", _held), ("_has_experts", _has_experts),
                         ("_linear_bytes", _linear_bytes), ("_same_rows", None),
                         ("_h100_here", lambda: "H100" in gpu), ("_a100_here", lambda: "A100" in gpu)]:
        monkeypatch.setattr(va, name, recorder(name, result), raising=False)
    monkeypatch.setattr(va, "_gpu", recorder("_gpu", lambda d: object(), gpu_error), raising=False)
    monkeypatch.setattr(va._device, "current", lambda: 0)
    monkeypatch.setattr(va._device, "mem_get_info", lambda d: (free, 2 * free))
    monkeypatch.setattr(va._device, "memory_reserved", lambda d: 0)
    monkeypatch.setattr(va._device, "memory_allocated", lambda d: 0)
    # the layer methods' weights come with them: until then the classes are made without
    for cls in (va.PelkLinearMethod, va.PelkEmbeddingMethod, va.PelkSavedEmbeddingMethod):
        monkeypatch.setattr(cls, "__abstractmethods__", frozenset())
    monkeypatch.setattr(va.g, "best_layout", recorder("best_layout", lambda *a, **k: ("mma12", "measured")))
    return calls


def module(name, **members):
    """A stand-in package module (vllm_cache, vllm_gate, vllm_weights) with these members."""
    m = types.ModuleType(f"pelk_gpu.{name}")
    m.__dict__.update(members)
    return m
