"""Finds the engine program pelk-engine: on PATH, else in this source tree's build folder."""

import os
import shutil
from pathlib import Path


def find():
    path = shutil.which("pelk-engine")
    if path:
        return path
    build = os.environ.get("PELK_BUILD") or Path(__file__).resolve().parents[1] / "build"
    candidate = Path(build) / "engine" / "pelk-engine"
    return str(candidate) if os.access(candidate, os.X_OK) else None
