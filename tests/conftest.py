import os
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
BUILD = pathlib.Path(os.environ.get("PELK_BUILD", ROOT / "build"))
