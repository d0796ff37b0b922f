"""The quantisation interfaces: a method's configuration and the methods it gives layers."""

import abc


class QuantizeMethodBase(abc.ABC):
    uses_meta_device = False

    @abc.abstractmethod
    def create_weights(self, layer, *weight_args, **extra_weight_attrs):
        raise NotImplementedError

    @abc.abstractmethod
    def apply(self, layer, *args, **kwargs):
        raise NotImplementedError

    def process_weights_after_loading(self, layer):
        return

    def embedding(self, layer, *args, **kwargs):
        raise NotImplementedError


class QuantizationConfig(abc.ABC):
    def __init__(self):
        super().__init__()
        self.packed_modules_mapping = dict()

    @abc.abstractmethod
    def get_name(self):
        raise NotImplementedError

    @abc.abstractmethod
    def get_supported_act_dtypes(self):
        raise NotImplementedError

    @classmethod
    @abc.abstractmethod
    def get_min_capability(cls):
        raise NotImplementedError

    @staticmethod
    @abc.abstractmethod
    def get_config_filenames():
        raise NotImplementedError

    @classmethod
    @abc.abstractmethod
    def from_config(cls, config):
        raise NotImplementedError

    @classmethod
    def override_quantization_method(cls, hf_quant_cfg, user_quant, hf_config=None):
        return None

    @staticmethod
    def get_from_keys(config, keys):
        for key in keys:
            if key in config:
                return config[key]
        raise ValueError(f"Cannot find any of {keys} in the model's quantization config.")

    @staticmethod
    def get_from_keys_or(config, keys, default):
        try:
            return QuantizationConfig.get_from_keys(config, keys)
        except ValueError:
            return default

    @abc.abstractmethod
    def get_quant_method(self, layer, prefix):
        raise NotImplementedError

    def maybe_update_config(self, model_name, hf_config=None, revision=None):
        return
