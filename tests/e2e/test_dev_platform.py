"""The rest of the simulated platform: nvidia-smi answering the queries the system makes, the cuBLAS
stand-in's products against numpy, and NVML's MIG answer."""
import ctypes
import os
import re
import subprocess
import sys

import numpy as np
import pytest
# Before any library of the simulator is loaded into this process: torch links the real cuBLAS by
# its soname, and would otherwise be handed the stand-in.
import torch

from tests.conftest import BUILD

SIM = BUILD / "sim"

pytestmark = pytest.mark.skipif(not (SIM / "nvidia-smi").exists(), reason="the simulated platform is not built")


def smi(*args, **env):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("SIMGPU_")}
    clean.update(env)
    r = subprocess.run([str(SIM / "nvidia-smi"), *args], capture_output=True, text=True, timeout=30, env=clean)
    return r.returncode, r.stdout


HEAD = "index,name,memory.total,memory.free"


@pytest.mark.parametrize("tail", [",memory.reserved,driver_version,compute_cap,display_active,mig.mode.current",
                                  ",memory.reserved,driver_version,compute_cap,display_active",
                                  ",driver_version,compute_cap"])
def test_inventory_queries(tail):
    env = dict(SIMGPU_COUNT="2", SIMGPU_NAMES="NVIDIA A100-SXM4-80GB,NVIDIA L4", SIMGPU_CC="8.0,8.9",
               SIMGPU_MEMORY="80GiB,24GiB", SIMGPU_FREE_MEMORY="70GiB,20GiB", SIMGPU_MIG="1,0")
    code, out = smi("--query-gpu=" + HEAD + tail, "--format=csv,noheader,nounits", **env)
    assert code == 0
    fields = (HEAD + tail).split(",")
    rows = [dict(zip(fields, (c.strip() for c in line.split(",")))) for line in out.strip().splitlines()]
    assert [r["name"] for r in rows] == ["NVIDIA A100-SXM4-80GB", "NVIDIA L4"]
    assert [r["index"] for r in rows] == ["0", "1"]
    assert [int(r["memory.total"]) * 1048576 for r in rows] == [80 << 30, 24 << 30]
    assert [int(r["memory.free"]) for r in rows] == [70 * 1024, 20 * 1024]
    assert [tuple(int(p) for p in r["compute_cap"].split(".")) for r in rows] == [(8, 0), (8, 9)]
    assert all(re.fullmatch(r"\d+\.\d+\.\d+", r["driver_version"]) for r in rows)
    if "mig.mode.current" in rows[0]:
        assert [r["mig.mode.current"].lower() for r in rows] == ["enabled", "disabled"]
    if "memory.reserved" in rows[0]:
        assert all(re.fullmatch(r"\d+(\.\d+)?", r["memory.reserved"]) for r in rows)


def test_banner_names_the_cuda_version():
    code, out = smi(SIMGPU_CUDA_VERSION="12.8")
    assert code == 0
    assert re.search(r"CUDA Version:\s*(\d+)\.(\d+)", out).groups() == ("12", "8")


def test_monitor_query_gives_nine_fields():
    fields = ("name,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw,power.limit,"
              "pcie.link.gen.current,pcie.link.width.current")
    code, out = smi("--query-gpu=" + fields, "--format=csv,noheader,nounits")
    cells = [c.strip() for c in out.splitlines()[0].split(",")]
    assert code == 0 and len(cells) == 9
    for i in (1, 2, 4, 5):
        float(cells[i])


def test_compute_apps_and_bad_fields():
    code, out = smi("--query-compute-apps=pid,process_name,used_memory", "--format=csv,noheader,nounits",
                    SIMGPU_PROCESSES="4242,/usr/bin/python3,2048;77,/opt/x/vllm,512")
    assert code == 0
    assert [[c.strip() for c in line.split(",")] for line in out.splitlines()] == [
        ["4242", "/usr/bin/python3", "2048"], ["77", "/opt/x/vllm", "512"]]
    code, out = smi("--query-gpu=name,nonsense", "--format=csv")
    assert code != 0 and 'Field "nonsense" is not a valid field to query.' in out


def run_python(code, **env):
    clean = {k: v for k, v in os.environ.items() if not k.startswith("SIMGPU_")}
    clean.update(env)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60, env=clean)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


NVML = """
import ctypes
lib = ctypes.CDLL({lib!r})
assert lib.nvmlInit_v2() == 0
h = ctypes.c_void_p()
r = lib.nvmlDeviceGetHandleByPciBusId_v2(b"00000000:02:00.0", ctypes.byref(h))
cur, pend = ctypes.c_uint(), ctypes.c_uint()
m = lib.nvmlDeviceGetMigMode(h, ctypes.byref(cur), ctypes.byref(pend)) if r == 0 else -1
print(r, m, cur.value)
"""


@pytest.mark.parametrize("mig,answer", [("0,1", "0 0 1"), ("1,0", "0 0 0")])
def test_nvml_mig_mode_by_bus_id(mig, answer):
    out = run_python(NVML.format(lib=str(SIM / "libnvidia-ml.so.1")), SIMGPU_COUNT="2", SIMGPU_MIG=mig)
    assert out == answer
    assert run_python(NVML.format(lib=str(SIM / "libnvidia-ml.so.1")), SIMGPU_COUNT="1") == "6 -1 0"


def bf16(a):
    return torch.tensor(a, dtype=torch.float32).to(torch.bfloat16).view(torch.int16).numpy().view(np.uint16)


def from_bf16(b):
    return (b.astype(np.uint32) << 16).view(np.float32)


@pytest.fixture(scope="module")
def blas():
    sys.path.insert(0, str(BUILD.parent))
    from tests.e2e.test_dev_kernels import Driver
    gpu = Driver()
    lib = ctypes.CDLL(str(SIM / "libcublas.so.13"))
    handle = ctypes.c_void_p()
    assert lib.cublasCreate_v2(ctypes.byref(handle)) == 0
    assert lib.cublasSetStream_v2(handle, gpu.stream) == 0
    lib.cublasGemmEx.argtypes = [ctypes.c_void_p] + [ctypes.c_int] * 5 + [
        ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int, ctypes.c_int, ctypes.c_uint64, ctypes.c_int, ctypes.c_int,
        ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    yield gpu, lib, handle
    lib.cublasDestroy_v2(handle)


def test_gemm_ex_in_the_engines_form(blas):
    # y[t][n] = sum_k W[n][k] x[t][k]: A = W (transposed, lda K), B = x (plain, ldb K), C = y (ldc N).
    gpu, lib, handle = blas
    rng = np.random.default_rng(5)
    N, K, T = 96, 64, 5
    w, x = bf16(rng.normal(size=(N, K))), bf16(rng.normal(size=(T, K)))
    dw, dx, dy = gpu.upload(w), gpu.upload(x), gpu.zeros((T, N), np.uint16)
    one, zero = ctypes.c_float(1.0), ctypes.c_float(0.0)
    status = lib.cublasGemmEx(handle, 1, 0, N, T, K, ctypes.byref(one), dw.value, 14, K, dx.value, 14, K,
                              ctypes.byref(zero), dy.value, 14, N, 68, -1)
    assert status == 0
    got = from_bf16(gpu.download(dy, (T, N), np.uint16))
    want = from_bf16(x).astype(np.float64) @ from_bf16(w).astype(np.float64).T
    np.testing.assert_allclose(got, want, rtol=1e-2, atol=1e-2)


def test_gemm_ex_refuses_bad_arguments(blas):
    gpu, lib, handle = blas
    one = ctypes.c_float(1.0)
    buf = gpu.zeros(64, np.uint16)
    # leading dimension below k for a transposed A: invalid value (7); an unknown compute type: 15
    assert lib.cublasGemmEx(handle, 1, 0, 4, 4, 8, ctypes.byref(one), buf.value, 14, 4, buf.value, 14, 8,
                            ctypes.byref(one), buf.value, 14, 4, 68, -1) == 7
    assert lib.cublasGemmEx(handle, 1, 0, 4, 4, 4, ctypes.byref(one), buf.value, 14, 4, buf.value, 14, 4,
                            ctypes.byref(one), buf.value, 14, 4, 64, -1) == 15
