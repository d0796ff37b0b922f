"""python -m pelk_gpu run handed to the built pelk-engine on the simulated device: the same answer as
the engine run by hand, no vLLM child and no server log; without PELK_ENGINE the engine's preflight
sends the model to vLLM; a lossy level reaches the engine's own refusal, or the --lossy refusal."""

import json
import re
import subprocess
import sys

import pytest

from tests.conftest import ROOT
from tests.e2e.machines import environment
from tests.e2e.test_run_serve import ENGINE, engine, pack, place  # noqa: F401 (fixtures)


def pelk(place, *args, stdin=None, **extra):  # noqa: F811
    env = environment(place, "ampere", XDG_STATE_HOME=str(place / "state"), **extra)
    return subprocess.run([sys.executable, "-m", "pelk_gpu", "run", *args], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=900, input=stdin)


def engine_by_hand(place, *args, **extra):  # noqa: F811
    return subprocess.run([str(ENGINE), *args], env=environment(place, "ampere", **extra), capture_output=True,
                          text=True, timeout=900)


@pytest.mark.slow  # three whole answers on the simulated device
def test_the_engine_answers_for_pelk(place, pack):  # noqa: F811
    by_hand = engine_by_hand(place, "run", str(pack), "--prompt", "Say hello", "--no-think", PELK_ENGINE_ASKED="1")
    handed = pelk(place, str(pack), "--prompt", "Say hello", "--no-think", PELK_ENGINE="1")
    assert by_hand.returncode == handed.returncode == 0, handed.stderr
    # The engine samples with a fresh seed each run: the answers differ, their frame does not.
    assert handed.stdout.strip() and by_hand.stdout.strip()
    assert re.sub(r"Ready in \S+", "", handed.stderr) == re.sub(r"Ready in \S+", "", by_hand.stderr)
    assert "Settings: " not in handed.stderr and not (place / "state" / "pelk" / "logs").exists()
    piped = pelk(place, str(pack), "--no-think", stdin="Say hello\n", PELK_ENGINE="1")
    assert piped.returncode == 0 and piped.stdout.strip(), piped.stderr


def test_without_pelk_engine_the_model_goes_to_vllm(place, pack):  # noqa: F811
    r = pelk(place, str(pack), "--prompt", "hi")
    assert r.returncode == 1
    assert r.stderr.startswith("pelk: vLLM is not installed in this Python environment.\n"), r.stderr


def test_lossy_levels(place, tmp_path):  # noqa: F811
    model = tmp_path / "Qwen3.5-tiny"
    model.mkdir()
    (model / "config.json").write_text(json.dumps({"architectures": ["Qwen3_5ForConditionalGeneration"],
                                                   "model_type": "qwen3_5"}))
    own = engine(place, "run", f"{model}:kestrel", "--prompt", "hi", PELK_ENGINE_ASKED="0")
    handed = pelk(place, f"{model}:kestrel", "--prompt", "hi")
    assert handed.returncode == own.returncode != 0 and handed.stderr == own.stderr
    off = pelk(place, f"{model}:kestrel", "--prompt", "hi", PELK_ENGINE="0")
    assert (off.returncode, off.stderr) == (1, ("pelk: :kestrel runs on Pelk's own engine, which did not start here "
                                                "(PELK_ENGINE=0).\n  Run it again without PELK_ENGINE=0, or leave out "
                                                ":kestrel\n"))
