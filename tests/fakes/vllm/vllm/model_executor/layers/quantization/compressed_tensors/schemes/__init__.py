"""The compressed-tensors schemes of a layer."""
