"""Puts the fake vLLM first on the import path and gives the tests what vLLM does around the plug-in:
a clean state per test, vLLM's configurations as `vllm serve` makes them, and the question each
layer's constructor asks of the quantisation configuration.

    sys.path.insert(0, "tests/fakes/vllm"); import fakevllm
    fakevllm.install()
"""

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent


def install():
    """Makes `import vllm` find the fake (and the metadata of vllm 0.30.0)."""
    if str(ROOT) not in sys.path:
        sys.path.insert(0, str(ROOT))
    import vllm
    assert Path(vllm.__file__).resolve().parent == ROOT / "vllm", f"a real vLLM is on the path: {vllm.__file__}"
    return vllm


ADAPTER_CACHES = ("_OPS", "_SCRATCH", "_WAYS", "_GPU", "_BF16", "_PACKS", "_NOBIAS", "_NVCC_WARNED")


def reset():
    """The registries, the current configuration, the platform and the adapter's caches as at start."""
    from vllm import logger, plugins
    from vllm.config import _CURRENT
    from vllm.model_executor.layers import quantization
    from vllm.model_executor.model_loader.reload import layerwise
    from vllm.platforms import interface
    from vllm.v1.attention.backends import registry
    quantization.QUANTIZATION_METHODS[:] = list(quantization._BUILTIN)
    quantization._CUSTOMIZED.clear()
    _CURRENT.clear()
    logger._SEEN.clear()
    interface.Platform._capability = None
    interface.Platform._name = None
    registry._OVERRIDES.clear()
    plugins.plugins_loaded = False
    layerwise.LAYERWISE_INFO.clear()
    layerwise._ORIGINAL.clear()
    adapter = sys.modules.get("pelk_gpu.vllm_adapter")
    if adapter is not None:
        for name in ADAPTER_CACHES:
            getattr(adapter, name).clear()
        adapter._CC12[:] = [False]


def serve(model, quantization="pelk", additional_config=None, hf_config=None, **parts):
    """The VllmConfig that `vllm serve MODEL --quantization ...` builds: the model's configuration (which
    settles the method), then the whole configuration (which makes the quantisation configuration and
    calls its maybe_update_config). `parts` are VllmConfig fields or ModelConfig fields ("model_*")."""
    from vllm.config import ModelConfig, VllmConfig
    model_fields = {k[len("model_"):]: v for k, v in parts.items() if k.startswith("model_")}
    rest = {k: v for k, v in parts.items() if not k.startswith("model_")}
    mc = ModelConfig(model=str(model), quantization=quantization, hf_config=hf_config, **model_fields)
    return VllmConfig(model_config=mc, additional_config={} if additional_config is None else additional_config,
                      **rest)


def ask(vc, prefixes):
    """The method vc's quantisation configuration gives each layer of `prefixes` ({prefix: (class,
    args)}), asked while vc is vLLM's current configuration, as a layer's constructor asks it."""
    from vllm.config import set_current_vllm_config
    with set_current_vllm_config(vc):
        return {prefix: vc.quant_config.get_quant_method(cls(*args), prefix)
                for prefix, (cls, args) in prefixes.items()}


def environ_clean(monkeypatch):
    """No PELK_ or vLLM setting of the process reaches a test unless it sets one."""
    for k in list(os.environ):
        if k.startswith("PELK_") or k in ("VLLM_BATCH_INVARIANT", "VLLM_DISABLE_SHARED_EXPERTS_STREAM",
                                          "VLLM_USE_FLASHINFER_SAMPLER"):
            monkeypatch.delenv(k)
