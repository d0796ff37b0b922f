"""The engine program pelk-engine: whether it is wanted, where it is, and why it declined."""

import os
import shutil
from pathlib import Path

from pelk_gpu.chat import clean

PROGRAM = "pelk-engine"

# The engine's own preflight reads the machine and the model's metadata; a slow Hub gets this long.
PREFLIGHT_SECONDS = 60


def choice(env):
    """(whether the engine program is wanted, the program `find` looks for).

    PELK_ENGINE=0 switches the engine off; PELK_ENGINE=1 asks for it on any GPU it runs on, which the
    engine's preflight reads from PELK_ENGINE_ASKED, set here in `env` for the children that inherit it.
    """
    value = (env.get("PELK_ENGINE") or "").strip()
    env["PELK_ENGINE_ASKED"] = "1" if value == "1" else "0"
    return value != "0", None


def find(named=None):
    """The engine program's path: `named` (default pelk-engine) on PATH, else in this source tree's build
    folder; None when there is none."""
    path = shutil.which(named or PROGRAM)
    if path:
        return path
    build = os.environ.get("PELK_BUILD") or Path(__file__).resolve().parents[1] / "build"
    candidate = Path(build) / "engine" / (named or PROGRAM)
    return str(candidate) if os.access(candidate, os.X_OK) else None


def reason(stderr):
    """The engine's last "pelk: ..." line, without its prefix and full stop; "" when it wrote none."""
    lines = [line for line in (stderr or "").splitlines() if line.startswith("pelk: ")]
    if not lines:
        return ""
    return clean(lines[-1][len("pelk: "):]).strip().removesuffix(".").strip()
