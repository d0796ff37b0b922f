"""What the kernel calls hand the library, read from the library's own call record.

The library logs each call's name and integer arguments to the file PELK_GPU_RECORD names; a child
process makes the calls so that the library reads that setting afresh.
"""
import os
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT

SIM = BUILD / "sim" / "libcuda.so.1"
LIB = BUILD / "gpulib" / "libpelk_gpu_cuda13.so"
pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built")

CHILD = r"""
import ctypes, sys, torch
ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
from pelk_gpu import kernels as K
w = (torch.randn(128, 256) * 0.02).to(torch.bfloat16)
p, p12 = K.pack_mma(w), K.pack_mma12(w)
x = torch.randn(3, 256).to(torch.bfloat16)
for _ in range(2):
    K.way(p12, 1086 | K.WITH_PART, 5)
    K.mma_linear(p, x)
K.mma_gemm_x3(p, x)
K.mma_linear(p12, x, bias=torch.zeros(128, dtype=torch.bfloat16), way=K.X1)
print(x.data_ptr(), p.data.data_ptr(), p12.data.data_ptr())
"""


def test_arguments_reach_the_library(tmp_path):
    record = tmp_path / "calls.txt"
    env = dict(os.environ, PYTHONPATH=str(ROOT), PELK_GPU_LIB=str(LIB), PELK_GPU_RECORD=str(record))
    done = subprocess.run([sys.executable, "-c", CHILD, str(SIM)], env=env, capture_output=True, text=True,
                          timeout=120, check=True)
    x, data, data12 = (int(v) for v in done.stdout.split())
    calls = [line.split() for line in record.read_text().splitlines()]
    names = [c[0] for c in calls]
    ways = [c for c in calls if c[0] == "mma12_way"]
    assert len(ways) == 1 and int(ways[0][1]) == 1086 | 1048576 and ways[0][2:5] == ["128", "256", "5"]
    assert names.count("mma_linear_workspace") == 2  # once for way -1, once for X3; repeats come from the memo
    linear = [c for c in calls if c[0] == "mma_linear"]
    assert len(linear) == 3
    first = linear[0]
    # data, blocks, block_base, words, O, K, x, M, bias, y, way, workspace, bytes, counters, stream
    assert int(first[1]) == data and first[5:7] == ["128", "256"] and int(first[7]) == x
    assert first[8] == "3" and first[9] == "0" and first[11] == "-1" and first[15] == "0"
    assert linear[1][14] == first[14]  # the same counter buffer on the same stream
    assert linear[2][11] == "3"  # mma_gemm_x3 of an mma pack is the linear product of way X3
    twelve = [c for c in calls if c[0] == "mma12_linear"][0]
    assert int(twelve[1]) == data12 and twelve[9] != "0" and twelve[11] == "4"
