"""vLLM's plug-in entry point (group "vllm.general_plugins"): the first of the package that runs
inside vLLM.

On the vLLM release line the plug-in is tested with, the adapter's set-up registers the real
quantisation configuration; otherwise, or when the adapter does not load, a configuration that
refuses every start with the reason stands under the same name, so a server started with
`--quantization pelk` stops with a sentence instead of an unknown method. The entry point itself
never makes vLLM's plug-in loading fail.
"""

import logging

TESTED = "0.30"
# The road docs/setup.md gives to the vLLM the plug-in is tested with.
VLLM_ROAD = ("run scripts/setup --vllm in pelk's checkout, which makes .venv-vllm, an environment with the vLLM it is "
             "tested with (docs/setup.md)")


def tested(version):
    """Whether `version` (any object; its text is read) belongs to the release line `TESTED`."""
    text = version if isinstance(version, str) else str(version)
    return text.split("+", 1)[0].split(".")[:2] == TESTED.split(".")


def _refusing(why):
    """Registers, under "pelk", a configuration whose every start fails with `why`."""
    try:
        from vllm.model_executor.layers.quantization import register_quantization_config
        from vllm.model_executor.layers.quantization.base_config import QuantizationConfig
    except Exception:
        return None

    class Refused(QuantizationConfig):
        def get_name(self):
            return "pelk"

        def get_supported_act_dtypes(self):
            return []

        @classmethod
        def get_min_capability(cls):
            return 80

        @staticmethod
        def get_config_filenames():
            return []

        @classmethod
        def from_config(cls, config):
            raise ValueError(f"pelk: {why}: {VLLM_ROAD}")

        def get_quant_method(self, layer, prefix):
            return None

    try:
        register_quantization_config("pelk")(Refused)
    except Exception:
        pass
    return None


def register():
    """Called by vLLM's plug-in loader: the adapter's set-up on a tested vLLM, else the refusal."""
    log = logging.getLogger("vllm.pelk")
    try:
        import vllm
        try:
            version = vllm.__version__
        except AttributeError:
            version = "?"
    except Exception as e:
        log.warning("pelk: vLLM did not import (%s: %s): the pelk quantization method is not registered",
                    type(e).__name__, e)
        return None
    if not tested(version):
        log.warning("pelk: the pelk quantization method is tested with vLLM %s, and this is vLLM %s: it is not loaded",
                    TESTED, version)
        _refusing(f"the pelk quantization method is tested with vLLM {TESTED}; this is vLLM {version}")
        return None
    try:
        from pelk_gpu import vllm_adapter
        vllm_adapter.register()
    except Exception as e:
        log.warning("pelk: the pelk quantization method did not load in vLLM %s (%s: %s)", version,
                    type(e).__name__, e)
        _refusing(f"the pelk quantization method did not load in vLLM {version} ({type(e).__name__}: {e})")
    return None
