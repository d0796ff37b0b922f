"""MODEL on a command line: a folder on this computer or a Hugging Face Hub name. Standard library only,
so that every command judges it before anything heavy is loaded."""

import os

HUB_NAME = "a Hub name such as Qwen/Qwen3-0.6B"


def looks_local(name):
    """Whether MODEL is meant as a folder rather than a Hub name (ORG/NAME)."""
    return name.startswith(("/", "./", "../", "~")) or name in (".", "..") or name.endswith("/") or name.count("/") > 1


def not_a_folder(name):
    """(what, fix) for a MODEL that is a file, or is written as a path and names no folder; None otherwise
    (a folder, or a Hub name)."""
    if os.path.isdir(name):
        return None
    if os.path.exists(name):
        return f"{name}: a file, not a model folder", f"Give the folder that holds it, or {HUB_NAME}"
    if looks_local(name):
        return f"{name}: no such folder", f"Check the path, or give {HUB_NAME}"
    return None


NOT_A_MODEL_FIX = f"Give the folder of a Hugging Face model (config.json and its .safetensors), or {HUB_NAME}"


def not_a_model(name):
    """(what, fix) for a MODEL that is no model folder: a file, a path to no folder, or a folder
    without config.json; None for a model folder or a Hub name."""
    missing = not_a_folder(name)
    if missing:
        return missing
    if os.path.isdir(name) and not os.path.isfile(os.path.join(name, "config.json")):
        return f"{name}: not a model folder: it has no config.json", NOT_A_MODEL_FIX
    return None
