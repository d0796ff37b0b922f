"""pelk-engine doctor on simulated machines: no driver, one Ampere GPU, two GPUs, a Turing GPU; the
Hub reachable (the fake Hub), unreachable (a closed loopback port) and offline."""

import re

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, engine, fake_hub, repos

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="pelk-engine or the simulated platform is not built")

LABELS = ["GPU", "layout", "GPU library", "cuBLAS", "cache", "models", "Hub token", "Hub"]


def findings(out):
    """(label, value) of each finding line; an empty label for the indented remarks."""
    lines = out.splitlines()
    assert lines[0] == "pelk engine 0.31.1"
    rows = []
    for line in lines[1:-1]:
        assert line.startswith("  ") and len(line) > 16, line
        rows.append((line[2:16].rstrip(), line[16:]))
    return rows, lines[-1]


@pytest.fixture()
def hub(tmp_path):
    root = repos.write_hub(tmp_path / "hub", {"repos": {"Qwen/Qwen3-0.6B": {}}})
    repos.write_model(root / "Qwen" / "Qwen3-0.6B")
    with fake_hub.FakeHub(root) as server:
        yield server


@pytest.mark.parametrize("machine, gpu_rows, problems", [
    ("ampere", [("GPU", "NVIDIA GeForce RTX 3090 (compute capability 8.6), 20.0 GiB free of 24.0 GiB; "
                        "the driver runs CUDA 13.0"),
                ("layout", "mma12 (the default here: mma12, the faster layout, on this GPU (measured)); "
                           "--layout mma for the other")], 0),
    ("two gpus", [("GPU", "NVIDIA GeForce RTX 3090 (compute capability 8.6), 20.0 GiB free of 24.0 GiB; "
                          "the driver runs CUDA 13.0"),
                  ("", "2 GPUs: the one with the most free memory is used (CUDA_VISIBLE_DEVICES names the ones to "
                       "choose from)"),
                  ("layout", "mma12 (the default here: mma12, the faster layout, on this GPU (measured)); "
                             "--layout mma for the other")], 0),
    ("too old", [("GPU", "Tesla T4 (compute capability 7.5), 15.0 GiB free of 16.0 GiB; the driver runs CUDA 13.0"),
                 ("", "older than the engine runs on (Ampere or newer)"),
                 ("layout", "mma12 (the default here: mma12, the faster layout, on this GPU (measured)); "
                            "--layout mma for the other")], 1),
])
def test_gpu_findings_and_a_reachable_hub(tmp_path, hub, machine, gpu_rows, problems):
    if not GPU_LIB.exists():
        pytest.skip("the GPU library is not built")
    r = engine(tmp_path, machine, "doctor", HF_ENDPOINT=hub.url)
    rows, last = findings(r.stdout)
    assert rows[:len(gpu_rows)] == gpu_rows
    rest = dict(rows[len(gpu_rows):])
    assert list(rest) == LABELS[2:]
    assert rest["GPU library"] == str(GPU_LIB)
    assert re.fullmatch(r"found \(.*libcublas\.so\.13\): long prompts run through it", rest["cuBLAS"])
    assert rest["cache"].startswith(str(tmp_path / "engine-cache") + " (") and rest["cache"].endswith(" free)")
    assert rest["models"].startswith(str(tmp_path / "hub-cache") + " (")
    assert rest["Hub token"] == "none (public models only; pelk login for a gated one)"
    assert rest["Hub"] == hub.url + " reachable"
    if problems:
        assert (last, r.returncode) == ("1 thing to fix: the GPU (the engine runs on Ampere or newer).", 1)
    else:
        assert (last, r.returncode) == ("Everything pelk run needs is here.", 0)


def test_no_driver_still_prints_every_other_line(tmp_path):
    r = engine(tmp_path, "no driver", "doctor", HF_HUB_OFFLINE="1", HF_TOKEN="hf_x")
    rows, last = findings(r.stdout)
    labels = [label for label, _ in rows]
    assert labels == ["GPU", "GPU library", "cuBLAS", "cache", "models", "Hub token", "Hub"]
    values = dict(rows)
    assert values["GPU"].startswith("none usable: no CUDA driver (") and "libcuda.so.1" in values["GPU"]
    assert values["cuBLAS"] == "not found: long prompts use the engine's own products (a little slower)"
    assert values["Hub token"] == "found"
    assert values["Hub"] == "offline (HF_HUB_OFFLINE)"
    # The GPU and the GPU library (it cannot start without a driver either way) at most, each named.
    assert re.fullmatch(r"(1 thing to fix: the GPU \(an NVIDIA GPU .*\)|2 things to fix: the GPU \(.*\) and the GPU "
                        r"library \(.*\))\.", last) and r.returncode == 1


def test_an_unreachable_hub_counts(tmp_path):
    r = engine(tmp_path, "ampere", "doctor")
    rows, last = findings(r.stdout)
    hub = dict(rows)["Hub"]
    assert hub.startswith("http://127.0.0.1:9: ")
    assert r.returncode == 1 and last == ("1 thing to fix: the Hub (check the network connection; HF_HUB_OFFLINE=1 "
                                          "runs the models already downloaded).")
