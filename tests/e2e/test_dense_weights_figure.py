"""The dense road's two figures of the weights on the GPU: the plan line that prepare and run print
before packing, and the ready line of run, which counts what the engine loaded. A model of many
positions (whose rotary tables, which grow with them, are counted in neither) says the same in
both."""

import re

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, engine
from tests.e2e.test_run_serve import tiny_chat_model
from tests.fixtures.kv_tables import write_kv_tables

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")

PLANNED = re.compile(r"^Qwen3-tiny: (.+) on the GPU with Pelk, instead of ", re.M)
LOADED = re.compile(r"^Ready in \S+: Qwen3-tiny on the NVIDIA GeForce RTX 3090, (.+) of weights, ", re.M)


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return tiny_chat_model(tmp_path_factory.mktemp("figures") / "Qwen3-tiny", max_position_embeddings=40960)


def test_the_plan_and_the_ready_line_say_the_same_weights(tmp_path, model):
    prepared = engine(tmp_path, "ampere", "prepare", str(model))
    assert prepared.returncode == 0, prepared.stderr
    pack = prepared.stdout.strip()
    # Tables by hand: the random tiny model's values are not ones the calibration takes.
    write_kv_tables(f"{pack}/kv-tables-4096.safetensors", layers=2, heads=1)
    # Greedy, in a short context: a random tiny model writes on to the context's end.
    ran = engine(tmp_path, "ampere", "run", str(model), "--prompt", "hi", "--no-think", "--ctx", "64", "--temp", "0")
    assert ran.returncode == 0, ran.stderr
    loaded = LOADED.findall(ran.stderr)
    assert len(loaded) == 1, ran.stderr
    assert PLANNED.findall(prepared.stderr) == PLANNED.findall(ran.stderr) == loaded, ran.stderr
