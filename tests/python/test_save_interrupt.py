"""A packing killed with SIGKILL at random points never leaves a directory that verify or the next
packing takes for a good save, and the next packing into it makes the same save as an undisturbed
one. One case makes a few kills, the other many."""

import random
import signal
import subprocess
import time

import pytest

from conftest import BUILD
from tests.fixtures.tiny_models import make_tiny_model

TOOL = BUILD / "tests" / "engine" / "packer" / "save_tool"
ENGINE = BUILD / "engine" / "pelk-engine"
SLOWED = ["--workers", "4", "--delay-us", "8000", "--part-size", "60000"]


def tree(directory):
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())} if directory.exists() else {}


def pack(model, out, *options):
    run = subprocess.run([str(TOOL), "pack", str(model), str(out), "mma", *options], capture_output=True, text=True,
                         timeout=300)
    assert run.stdout.strip() == "ok", run.stdout


def verifies(directory):
    run = subprocess.run([str(ENGINE), "verify", str(directory)], capture_output=True, text=True, timeout=120)
    return run.returncode == 0


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    if not TOOL.exists() or not ENGINE.exists():
        pytest.fail("save_tool and pelk-engine must be built")
    root = tmp_path_factory.mktemp("interrupt")
    model = make_tiny_model("llama", root / "llama", num_hidden_layers=4)
    pack(model, root / "reference", *SLOWED)
    started = time.monotonic()
    pack(model, root / "timed", *SLOWED)
    return model, tree(root / "reference"), time.monotonic() - started


def kill_trials(reference, tmp_path, trials, seed):
    model, want, duration = reference
    rng = random.Random(seed)
    target = tmp_path / "target"
    for trial in range(trials):
        # Several kills into one directory before it is allowed to finish.
        for _ in range(rng.randint(1, 3)):
            proc = subprocess.Popen([str(TOOL), "pack", str(model), str(target), "mma", *SLOWED],
                                    stdout=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, duration * 1.1))
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            left = tree(target)
            if "pelk.json" in left:
                # A rewrite of engine.safetensors of a current save may be cut short, and the
                # packing marker may outlive the commit; neither is read, the next packing
                # removes both.
                kept = {name: data for name, data in left.items()
                        if not name.endswith(".tmp") and name != "pelk.packing"}
                assert kept == want, f"trial {trial}: a manifest beside an incomplete save"
                assert verifies(target)
            else:
                assert not verifies(target)
        pack(model, target, "--part-size", "60000")
        assert tree(target) == want, f"trial {trial}: the next packing did not recover"
        if rng.random() < 0.5:
            for p in target.iterdir():
                p.unlink()


def test_killed_packing_recovers(reference, tmp_path):
    kill_trials(reference, tmp_path, trials=4, seed=1)


@pytest.mark.slow
def test_killed_packing_recovers_many_times(reference, tmp_path):
    kill_trials(reference, tmp_path, trials=30, seed=2)
