"""What every model loader does once the weights are in."""

def process_weights_after_loading(model, model_config, target_device):
    from vllm.model_executor.layers.quantization.base_config import QuantizeMethodBase
    from vllm.model_executor.model_loader.reload.layerwise import finalize_layerwise_processing
    finalize_layerwise_processing(model, model_config)
    for _, module in model.named_modules():
        quant_method = getattr(module, "quant_method", None)
        if isinstance(quant_method, QuantizeMethodBase) and not getattr(module, "_processed", False):
            quant_method.process_weights_after_loading(module)
