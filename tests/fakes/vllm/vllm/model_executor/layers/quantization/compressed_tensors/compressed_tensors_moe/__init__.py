"""The compressed-tensors experts methods."""
