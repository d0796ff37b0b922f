"""The KV-cache method a quantisation configuration gives attention layers."""

from vllm.model_executor.layers.quantization.base_config import QuantizeMethodBase


class BaseKVCacheMethod(QuantizeMethodBase):
    def __init__(self, quant_config):
        self.quant_config = quant_config

    def create_weights(self, layer):
        pass

    def apply(self, layer):
        raise RuntimeError(f"{self.__class__.__name__}.apply should not be called.")

    def process_weights_after_loading(self, layer):
        pass
