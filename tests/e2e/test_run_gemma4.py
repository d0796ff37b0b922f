"""run of a tiny Gemma 4 checkpoint at the lossless default level on a simulated GPU: the family
road packs it into the engine cache once and the Gemma 4 engine answers the prompt."""
import subprocess

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, environment
from tests.fixtures.tiny_models import make_tiny_model

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")


def test_run_answers_a_prompt(tmp_path):
    model = make_tiny_model("gemma4", tmp_path / "gemma-4-tiny", seed=5)
    r = subprocess.run([str(ENGINE), "run", str(model), "--prompt", "a tiny model", "--ctx", "64"],
                       env=environment(tmp_path, "ampere"), capture_output=True, text=True, timeout=280)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip()
    assert "Packing gemma-4-tiny for this GPU (mma), once: " in r.stderr
    assert "Ready in " in r.stderr and " of weights, 64 tokens of context, one user at a time." in r.stderr
