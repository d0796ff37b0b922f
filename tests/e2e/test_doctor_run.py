"""pelk doctor through python -m pelk_gpu on simulated machines: the real nvidia-smi probes and the
built engine's preflight, each counted through a PATH shim."""

import subprocess
import sys

import pytest

from tests.conftest import ROOT
from tests.e2e.machines import ENGINE, SIM, environment, vllm_in_a_fresh_python

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "nvidia-smi").exists(),
                                reason="pelk-engine or the simulated nvidia-smi is not built")

SERVE = "; pelk serve uses vLLM (PELK_ENGINE=1: the engine)"
# Without vLLM in this environment the engine is the only road, and the row says so.
ALONE = not vllm_in_a_fresh_python()
STARTS = ": pelk run and pelk serve start it here (vLLM, the other road, is not installed)" if ALONE else (
    ": pelk run starts it for Qwen3 models here (PELK_ENGINE=0: vLLM instead)" + SERVE)


def declines(why):
    if ALONE:
        return " is here, and runs no model on this computer: " + why + "; vLLM, the other road, is not installed"
    return " is here, and pelk run uses vLLM on this computer: " + why + SERVE


def doctor(tmp_path, machine, **extra):
    """pelk doctor's exit status, its rows as (mark, label, text) and its other lines, and the programs it ran."""
    shims = tmp_path / "shims"
    shims.mkdir(parents=True)
    log = tmp_path / "ran.log"
    programs = [("pelk-engine", ENGINE)] + ([("nvidia-smi", SIM / "nvidia-smi")] if machine != "no driver" else [])
    for name, target in programs:
        shim = shims / name
        shim.write_text(f'#!/bin/sh\necho {name} >> "{log}"\nexec "{target}" "$@"\n')
        shim.chmod(0o755)
    env = environment(tmp_path, machine, **extra)
    env["PATH"] = f"{shims}:{env['PATH']}"
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "doctor"], cwd=ROOT, env=env, capture_output=True,
                       text=True, timeout=300)
    assert r.stderr == ""
    lines = r.stdout.splitlines()
    rows, rest = [], []
    for line in lines:
        if line[:4] in (" ok ", " !! ", " NO ", " -- ") and not rest:
            rows.append((line[:4], line[5:22].rstrip(), line[22:]))
        elif line.startswith("    ") and not rest:
            rows[-1] = rows[-1][:2] + (rows[-1][2] + "\n" + line,)
        else:
            rest.append(line)
    ran = log.read_text().split() if log.exists() else []
    return r.returncode, rows, rest, ran


def row(rows, label):
    found = [r for r in rows if r[1] == label]
    assert len(found) == 1, rows
    return found[0]


@pytest.mark.parametrize("machine, extra, gpus, engine", [
    ("ampere", {}, [" ok  NVIDIA GeForce RTX 3090: 25.4 GB, 21.5 GB free, compute capability 8.6"],
     (" ok ", STARTS) if ALONE else
     (" -- ", declines("NVIDIA GeForce RTX 3090 is not a GPU the engine is measured at least as fast as vLLM on"))),
    ("ampere", {"PELK_ENGINE": "1"}, [" ok  NVIDIA GeForce RTX 3090: 25.4 GB, 21.5 GB free, compute capability 8.6"],
     (" ok ", STARTS)),
    ("two gpus", {"PELK_ENGINE": "1"}, [" ok  NVIDIA A10: 25.4 GB, 10.7 GB free, compute capability 8.6",
                                        " ok  NVIDIA GeForce RTX 3090: 25.4 GB, 21.5 GB free, compute capability 8.6"],
     (" ok ", STARTS)),
    ("too old", {"PELK_ENGINE": "1"},
     [" NO  Tesla T4: 16.9 GB, 16.1 GB free, compute capability 7.5. Pelk needs Ampere or newer (RTX 30 series, A10, "
      "A100, L4, RTX 40 series, H100 and later)"],
     (" -- ", declines("Tesla T4 (compute capability 7.5) is older than the engine runs on"))),
    ("ampere", {"PELK_ENGINE": "0"}, [" ok  NVIDIA GeForce RTX 3090: 25.4 GB, 21.5 GB free, compute capability 8.6"],
     None),
])
def test_doctor_on_simulated_machines(tmp_path, machine, extra, gpus, engine):
    code, rows, rest, ran = doctor(tmp_path, machine, **extra)
    assert [f"{mark} {text}" for mark, label, text in rows if label == "GPU"] == gpus
    mark, _, text = row(rows, "Pelk engine")
    prog = str(tmp_path / "shims" / "pelk-engine")
    if engine is None:
        assert (mark, text) == (" -- ", "PELK_ENGINE=0: pelk run and pelk serve use vLLM for every model")
    else:
        assert (mark, text) == (engine[0], prog + engine[1])
    assert row(rows, "Driver")[2].startswith("580.")
    assert [r[1] for r in rows][-1] == "Disk"
    assert rest[:2] == ["", "Models that fit this GPU with Pelk (a chat as long as the GPU allows):"]
    assert [line.split()[0] for line in rest[2:5]] == ["Qwen/Qwen3.5-4B", "Qwen/Qwen3.5-9B", "Qwen/Qwen3.5-27B"]
    ready = all(r[0] != " NO " for r in rows)
    if ALONE and engine and engine[0] == " ok ":
        # The engine runs the models here: what only vLLM needs is no NO, and the verdict says ready.
        assert ready, rows
        assert all(r[2].endswith("which does without it") for r in rows if r[0] == " -- " and r[1] in ("vLLM",))
        assert rest[6].endswith(":kestrel (Pelk's engine runs Qwen 3.5 at its lossy levels; vLLM runs it lossless)")
    assert (code, rest[5]) == (0 if ready else 1, "")
    assert rest[6].startswith("Ready: pelk run ") if ready else rest[6] == "Not ready: fix the lines marked NO."
    assert ran.count("nvidia-smi") <= 5 and ran.count("pelk-engine") == (0 if engine is None else 1)


def test_doctor_without_a_driver(tmp_path):
    code, rows, rest, ran = doctor(tmp_path, "no driver")
    assert code == 1
    assert [(mark, label) for mark, label, _ in rows] == [(" ok ", "Pelk"), (" -- ", "GPU")]
    assert row(rows, "GPU")[2].startswith("no NVIDIA GPU answered: nvidia-smi is missing or failed.\n        pelk run")
    assert rest == ["", "pelk run cannot run models on this computer (it needs Linux and an NVIDIA GPU). pelk "
                        "fit MODEL, which tells whether a model fits a GPU, works here."]
    assert "pelk-engine" not in ran


def test_doctor_names_the_gpus_other_users(tmp_path):
    code, rows, rest, ran = doctor(tmp_path, "ampere", SIMGPU_FREE_MEMORY="8GiB",
                                   SIMGPU_PROCESSES="11,/usr/bin/python3,2048;12,/opt/game,8192")
    assert row(rows, "GPU in use") == (" !! ", "GPU in use", "game (8.6 GB), python3 (2.1 GB): 16.8 GB of the GPU's "
                                       "25.4 GB is held by other programs, and is not free for a model")
    assert ran.count("nvidia-smi") <= 5


def test_doctor_on_mig_and_an_older_driver(tmp_path):
    code, rows, rest, _ = doctor(tmp_path / "mig", "ampere", SIMGPU_MIG="1")
    mark, _, text = row(rows, "GPU")
    if "MIG is on" not in text:
        pytest.skip("this simulated nvidia-smi does not show MIG")
    assert mark == " NO " and text.endswith(". MIG is on: CUDA sees one slice, and pelk does not size a slice; use the "
                                            "whole GPU, or set the memory by hand with -- --gpu-memory-utilization")
    assert (code, rest[-1]) == (1, "Not ready: fix the lines marked NO.")
    code, rows, rest, _ = doctor(tmp_path / "old", "ampere", SIMGPU_DRIVER_VERSION="570.1", SIMGPU_CUDA_VERSION="12.8")
    mark, _, text = row(rows, "Driver")
    assert mark == " NO " and text.startswith("570.1, runs CUDA 12.8\n    ") and "580" in text
    assert code == 1
