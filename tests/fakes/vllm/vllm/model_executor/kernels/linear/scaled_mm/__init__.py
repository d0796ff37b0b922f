"""The scaled-product linear kernels."""
