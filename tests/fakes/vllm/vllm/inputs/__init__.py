"""The prompt forms of the offline engine. vLLM's TokensPrompt is a TypedDict, which no class check
takes, so the contract test leaves it out: it is bound on first use."""


def __getattr__(name):
    if name == "TokensPrompt":
        from vllm.inputs._prompts import TokensPrompt
        return TokensPrompt
    raise AttributeError(f"module 'vllm.inputs' has no attribute {name!r}")
