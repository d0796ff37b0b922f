"""pelk_gpu: packed weights for large language models on NVIDIA GPUs."""

__version__ = "0.31.1"


def _bound(module, name):
    from pelk_gpu._console import _NotBuilt, _module
    fn = getattr(_module(module), name, None)
    # Importing the submodule `fit` set the package's attribute `fit` to it: put ours back.
    globals().update(_OWN)
    if fn is None:
        raise _NotBuilt(f"pelk: {module}.{name} is not part of this build yet")
    return fn


def fit(model, gpu="48GB", context=8192):
    """Will `model` fit a GPU of `gpu` (a name such as "48GB", or bytes) with `context` tokens?"""
    return _bound("fit", "fit")(model, gpu=gpu, context=context)


def from_pretrained(model, **kwargs):
    """Load a checkpoint or a packed save with transformers and pack it."""
    return _bound("tfquant", "from_pretrained")(model, **kwargs)


def save_pretrained(model, path, **kwargs):
    """Write a packed save of `model` to `path`."""
    return _bound("format", "save_pretrained")(model, path, **kwargs)


# The functions themselves, kept apart: by the time _bound runs, the name `fit` is the module.
_OWN = {"fit": fit, "from_pretrained": from_pretrained, "save_pretrained": save_pretrained}
