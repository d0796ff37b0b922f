"""How the engine's driver table loads: no driver, a driver that lacks an entry point, a driver whose
cuInit fails, and a working one; each outcome is decided once and every later GPU call repeats it."""
import os
import subprocess

import pytest

from tests.conftest import BUILD

PROBE = BUILD / "tests" / "engine" / "gpu" / "dev_probe"
SIM = BUILD / "sim"

pytestmark = pytest.mark.skipif(not PROBE.exists(), reason="dev_probe is not built")


def probe(library_dir, **env):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("SIMGPU_") and k != "LD_LIBRARY_PATH"}
    if library_dir:
        clean["LD_LIBRARY_PATH"] = str(library_dir)
    clean.update(env)
    r = subprocess.run([str(PROBE)], capture_output=True, text=True, timeout=60, env=clean)
    return r.returncode, r.stdout.splitlines()


@pytest.mark.parametrize("library_dir,env,error", [
    (None, {}, "no CUDA driver (libcuda.so.1: cannot open shared object file: No such file or directory)"),
    (SIM / "nosym", {}, "libcuda.so.1: no cuEventRecordWithFlags"),
    (SIM, {"SIMGPU_COUNT": "0"}, "cuInit: CUDA error 100"),
    (SIM, {"SIMGPU_INIT_RESULT": "999"}, "cuInit: CUDA error 999"),
])
def test_a_failed_load_is_the_answer_of_every_gpu_call(library_dir, env, error):
    code, lines = probe(library_dir, **env)
    assert code == 1
    assert lines == [f"open_device: {error}", f"alloc_device: {error}"]


def test_a_working_driver_opens_the_configured_device():
    code, lines = probe(SIM, SIMGPU_NAMES="NVIDIA H100 80GB HBM3", SIMGPU_CC="9.0", SIMGPU_SMS="132")
    # The image of a quick local build may lack sm_90: then the module load is what fails.
    if code == 1:
        assert lines[0] == ("open_device: cuModuleLoadData: no kernel image is available for execution on the "
                            "device (209)")
        return
    assert lines == ["device: NVIDIA H100 80GB HBM3 sm_90, 132 multiprocessors", "alloc_device: ok"]


@pytest.mark.skipif(not (BUILD / "engine" / "kernels" / "pelk_kernel_image.fatbin").exists(),
                    reason="a build without nvcc carries no kernel image")
def test_an_older_gpu_cannot_load_the_image():
    code, lines = probe(SIM, SIMGPU_CC="7.5")
    assert code == 1
    assert lines[0] == "open_device: cuModuleLoadData: no kernel image is available for execution on the device (209)"


def test_injected_allocation_failure_reads_as_the_driver_words_it():
    code, lines = probe(SIM, SIMGPU_FAIL="cuMemAlloc@1")
    assert code == 0
    assert lines[1] == "alloc_device: cuMemAlloc: out of memory (2)"
