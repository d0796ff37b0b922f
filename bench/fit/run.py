"""fit's packed-weight estimate beside the bytes of the pelk-engine prepare save of the same model,
for a tiny and a small random Qwen3 (made on the CPU, packed on the simulated device).

    .venv/bin/python bench/fit/run.py [BUILD_DIR]

The estimate knows only the dtype counts and file sizes; the save's weight bytes are the sizes of
its safetensors files. Random weights pack worse than trained ones, so the ratio says how far the
default ratio is from this save, not how good the packing is.
"""

import importlib
import pathlib
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.e2e.machines import environment  # noqa: E402
from tests.fixtures.tiny_models import make_tiny_model  # noqa: E402

fit = importlib.import_module("pelk_gpu.fit")

MODELS = {
    "tiny": {},
    "small": {"hidden_size": 512, "intermediate_size": 1536, "num_hidden_layers": 4, "vocab_size": 4096},
}


def saved_weight_bytes(folder):
    return sum(p.stat().st_size for p in folder.iterdir() if p.suffix == ".safetensors")


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build")
    engine = build / "engine" / "pelk-engine"
    with tempfile.TemporaryDirectory() as tmp:
        place = pathlib.Path(tmp)
        print(f"{'model':8} {'bf16 bytes':>12} {'fit: packed':>12} {'prepare':>12} {'fit/prepare':>12}")
        for name, overrides in MODELS.items():
            model = make_tiny_model("qwen3", place / f"Qwen3-{name}", **overrides)
            estimate = fit.fit(str(model))
            r = subprocess.run([str(engine), "prepare", str(model)], env=environment(place, "ampere"),
                               capture_output=True, text=True, check=True)
            saved = saved_weight_bytes(pathlib.Path(r.stdout.strip()))
            print(f"{name:8} {estimate.bf16_weights:12.0f} {estimate.pelk_weights:12.0f} {saved:12d} "
                  f"{estimate.pelk_weights / saved:12.3f}")


if __name__ == "__main__":
    main()
