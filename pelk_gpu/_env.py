"""The environment read as its owners read it, one reader for every module: the Hugging Face switches as
the Hugging Face libraries read them, and pelk's own numbers with a bad value named by its variable.
Standard library only: the command line reads it before anything heavy is loaded."""

import os
import re

# The words huggingface_hub takes for true, in any case.
HF_TRUE = ("1", "ON", "YES", "TRUE")

_WHOLE = re.compile(r"\s*[+-]?[0-9]+\s*")


class Unreadable(ValueError):
    """A variable whose value pelk cannot read: what is wrong (one line) and what to do."""

    def __init__(self, what, fix):
        super().__init__(f"{what}. {fix}")
        self.what = what
        self.fix = fix


def _environ(environ):
    return os.environ if environ is None else environ


def hf_flag(name, environ=None):
    """Whether a Hugging Face switch (HF_HUB_OFFLINE, ...) is on: 1, ON, YES or TRUE in any case."""
    return (_environ(environ).get(name) or "").upper() in HF_TRUE


def offline(environ=None):
    """Whether HF_HUB_OFFLINE keeps the Hugging Face Hub from being asked."""
    return hf_flag("HF_HUB_OFFLINE", environ)


def whole(name, default=None, least=None, meaning="a whole number", environ=None):
    """A PELK_ number: the whole number the variable holds (white space around it allowed), `default` when
    it is unset or empty; a value that is no whole number, or is below `least`, is refused naming the
    variable and what it takes (`meaning`)."""
    text = _environ(environ).get(name)
    if text is None or not text.strip():
        return default
    if _WHOLE.fullmatch(text) and (least is None or int(text) >= least):
        return int(text)
    why = "not a whole number" if not _WHOLE.fullmatch(text) else f"below {least}"
    raise Unreadable(f"{name}={text!r}: {why}", f"{name} takes {meaning}: set it to one, or unset it")
