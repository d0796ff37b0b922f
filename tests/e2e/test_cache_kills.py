"""prepare killed with SIGKILL at many points of its packing: the next prepare repairs the engine
cache and gives the same bytes as a packing that was never cut, for the layouts mma and mma12 (the
two prepare packs in; a level's layout is refused before it would pack)."""
import hashlib
import pathlib
import shutil
import signal
import subprocess
import time

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, engine, environment
from tests.fixtures.tiny_models import make_tiny_model

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")

KILLS = 12


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    # six layers: enough files and packing time for kills to land among the file steps
    return make_tiny_model("qwen3", tmp_path_factory.mktemp("tiny") / "Qwen3-tiny", num_hidden_layers=6)


def digests(folder):
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir()) if p.is_file()}


def prepare(tmp_path, tiny, layout):
    return engine(tmp_path, "ampere", "prepare", str(tiny), "--layout", layout)


@pytest.mark.parametrize("layout", ["mma", "mma12"])
def test_kills_during_prepare_leave_a_cache_the_next_prepare_repairs(tmp_path, tiny, layout):
    reference_dir = tmp_path / "reference"
    start = time.monotonic()
    first = prepare(reference_dir, tiny, layout)
    took = time.monotonic() - start
    assert first.returncode == 0, first.stderr
    reference = digests(pathlib.Path(first.stdout.strip()))

    cut = tmp_path / "cut"
    env = environment(cut, "ampere")
    pack = None
    cut_mid_pack = 0
    for i in range(KILLS):
        # Delays spread over the run from its first quarter (the start of the process comes
        # first) to its last renames.
        delay = took * (0.25 + 0.75 * (i + 0.5) / KILLS)
        proc = subprocess.Popen([str(ENGINE), "prepare", str(tiny), "--layout", layout], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        proc.communicate()
        engine_dir = cut / "engine-cache" / "engine"
        if engine_dir.exists() and any(p.name.startswith(".packing-") for p in engine_dir.iterdir()):
            cut_mid_pack += 1
        again = prepare(cut, tiny, layout)
        assert again.returncode == 0, f"after a kill at {delay:.3f} s: {again.stderr}"
        pack = pathlib.Path(again.stdout.strip())
        assert digests(pack) == reference, f"after a kill at {delay:.3f} s"
        shutil.rmtree(pack)  # the next kill meets an unpacked model again
    print(f"{layout}: {KILLS} kills, {cut_mid_pack} of them while packing, each repaired by the next prepare")
    leftovers = [p.name for p in (cut / "engine-cache" / "engine").iterdir() if p.name.startswith(".packing-")]
    assert leftovers == []
