"""Multimodal inputs: the fake's models take text only."""

from .registry import MultiModalRegistry

MULTIMODAL_REGISTRY = MultiModalRegistry()
