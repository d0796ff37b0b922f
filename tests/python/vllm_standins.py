"""What the vLLM adapter tests share: the fake vLLM installed, and stand-ins for the functions that
the load hooks and the KV decision bring (the adapter looks them up when it calls them), each a
recorder with the signature and the plain arithmetic those functions have; the device they
describe answers the adapter's own GPU tests."""

import sys
import types

import pytest

from tests.conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))
import fakevllm  # noqa: E402

fakevllm.install()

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


def _held(other, plan, one):
    embed, head = plan[0], plan[1]
    return other * embed if one else (other // 2) * (embed + head)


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
                         ("_held", _held), ("_same_rows", None)]:
        monkeypatch.setattr(va, name, recorder(name, result), raising=False)
    # the memory estimate, the model's byte counts and the GPU tests are the adapter's own, on
    # the device that the stand-ins describe
    monkeypatch.setattr(va._device, "is_cuda", lambda: True)
    monkeypatch.setattr(va._device, "name", lambda d=0: gpu)
    monkeypatch.setattr(va._device, "capability", lambda d=0: (9, 0) if "H100" in gpu else (8, 9))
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


def compiled_whole(fn, *args):
    """fn(*args) compiled as one graph (torch.compile, fullgraph): (its result, the names of the
    package's operators the graph calls, in order)."""
    import torch

    seen = []

    def backend(gm, inputs):
        seen.extend(str(n.target) for n in gm.graph.nodes
                    if n.op == "call_function" and str(n.target).startswith("pelk."))
        return gm.forward

    torch._dynamo.reset()
    return torch.compile(fn, backend=backend, fullgraph=True)(*args), seen
