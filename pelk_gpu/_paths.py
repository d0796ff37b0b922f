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
