"""The registry of multimodal processing by model."""


class MultiModalRegistry:
    def supports_multimodal_inputs(self, model_config):
        return False
