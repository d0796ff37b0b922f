"""The current platform: on this machine vLLM knows no GPU."""

from vllm.platforms import interface

current_platform = interface.UnspecifiedPlatform()
