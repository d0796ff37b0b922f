"""Finding the library file and loading it on first use, and the refusals on the way."""
import os
import subprocess
import sys

import pytest
import torch

from conftest import ROOT
from pelk_gpu import _library
from pelk_gpu import _native as N
from pelk_gpu import kernels as K

MODULE_DIR = os.path.dirname(os.path.abspath(K.__file__))


@pytest.fixture
def unloaded(monkeypatch):
    monkeypatch.setattr(K, "_ext", K._Load())
    monkeypatch.setattr(N, "_fn", {})
    monkeypatch.setattr(N, "_query", {})
    monkeypatch.delenv("PELK_GPU_LIB", raising=False)
    beside = os.path.join(MODULE_DIR, f"libpelk_gpu_cuda{K._cuda_major()}.so")
    if os.path.exists(beside):
        pytest.skip("a library file lies beside the module")
    return monkeypatch


def test_no_file_beside_the_module(unloaded):
    unloaded.setenv("PELK_GPU_LIB", "")  # empty counts as not set
    assert K.library() is None and K.lib() is None
    major = K._cuda_major()
    with pytest.raises(OSError) as e:
        K.mma_gemm(K.pack_mma(torch.zeros(64, 16, dtype=torch.bfloat16)), torch.zeros(1, 16))
    what, fix = _library.missing(tuple(int(part) for part in torch.version.cuda.split(".")[:2]))
    assert str(e.value) == f"no Pelk GPU library: {what}. {fix}"
    assert "gpu/build_lib.sh" not in fix and "ninja -C" in fix
    assert isinstance(K._ext, K._Load)


def test_a_torch_without_cuda(unloaded):
    unloaded.setattr(torch.version, "cuda", None)
    assert K.library() is None and K.lib() is None
    with pytest.raises(OSError, match=r"^no Pelk GPU library for this PyTorch: it is built without CUDA$"):
        K.hold(1)


def test_a_named_file_wins_even_when_missing(unloaded, tmp_path):
    missing = tmp_path / "nowhere.so"
    unloaded.setenv("PELK_GPU_LIB", str(missing))
    assert K.library() == str(missing)
    with pytest.raises(OSError):
        K.lib()
    assert isinstance(K._ext, K._Load)  # a failed load leaves the proxy, so a later call tries again


def test_loaded_refuses_a_name_no_binding_has(unloaded):
    unloaded.setattr(K, "_ext", object())  # some other binding than the lazy loader
    with pytest.raises(OSError) as e:
        N._loaded("mma_gemm")
    assert str(e.value) == "pelk_gpu_mma_gemm: the Pelk GPU library is not loaded (the kernels are the JIT build's)"


def test_input_checks_survive_python_O():
    code = ("import torch\nfrom pelk_gpu import kernels as K\n"
            "p = K.pack_mma(torch.zeros(64, 16, dtype=torch.bfloat16))\n"
            "for call in (lambda: K.pack_mma(torch.zeros(63, 16, dtype=torch.bfloat16)),\n"
            "             lambda: K.pack_fast(torch.zeros(4, 100, dtype=torch.bfloat16)),\n"
            "             lambda: K.mma_gemm_x2(p, torch.zeros(1, 16, dtype=torch.bfloat16))):\n"
            "    try:\n        call()\n    except AssertionError:\n        pass\n"
            "    else:\n        raise SystemExit('not refused')\n")
    subprocess.run([sys.executable, "-O", "-c", code], check=True, cwd=ROOT, env={"PYTHONPATH": str(ROOT)})
