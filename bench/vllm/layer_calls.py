"""The host path of the vLLM plug-in's packed layers, and the packed size against the memory plan.

Per call, in microseconds, with every GPU library function answering at once (status 0, no work):
pelk::vllm_linear on its decoded and packed roads, pelk::vllm_logits, the bare binding call
_native.mma_linear, and vLLM's unquantised apply, all on [1, 64] x [64, 64]. Then the bytes the
packers make of trained-like weights (made as bench/kernels/bits_per_weight.py makes them) beside
the bits a weight that the memory estimate counts (`BITS`).

    PELK_BUILD=build .venv/bin/python bench/vllm/layer_calls.py [calls] [rows] [cols]
"""
import ctypes
import os
import pathlib
import sys
import time

import torch
import torch.nn.functional as F

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("PELK_BUILD", ROOT / "build"))
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "fakes" / "vllm"), str(ROOT / "bench" / "kernels")]

import fakevllm  # noqa: E402

fakevllm.install()
ctypes.CDLL(str(BUILD / "sim" / "libcuda.so.1"), mode=ctypes.RTLD_GLOBAL)
os.environ.setdefault("PELK_GPU_LIB", str(BUILD / "gpulib" / "libpelk_gpu_cuda13.so"))

from bits_per_weight import trained_like  # noqa: E402
from pelk_gpu import _native  # noqa: E402
from pelk_gpu import kernels as K  # noqa: E402
from pelk_gpu import vllm_adapter as va  # noqa: E402
from vllm.model_executor.layers.linear import UnquantizedLinearMethod  # noqa: E402


def per_call(f, n):
    f()
    start = time.perf_counter()
    for _ in range(n):
        f()
    return (time.perf_counter() - start) / n * 1e6


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    cols = int(sys.argv[3]) if len(sys.argv) > 3 else 2048
    torch.set_num_threads(1)
    va._define()
    K.lib()
    w = trained_like(64, 64)
    p = K.pack_mma(w)
    data, a, b, words = (*va._arrays(p), va._words(p))
    x = trained_like(1, 64, seed=2)
    y = torch.empty(1, 64, dtype=torch.bfloat16)
    for name in ("mma_linear", "mma_unpack", "mma_way"):
        _native._fn[name] = lambda *args: 0  # the library answers at once
    none = va._nobias(x.device)
    layer = torch.nn.Module()
    layer.weight = torch.nn.Parameter(w, requires_grad=False)
    bf16 = UnquantizedLinearMethod()
    def linear():
        return torch.ops.pelk.vllm_linear(x, data, a, b, words, None, 64, False)
    print(f"host path per call, [1, 64] x [64, 64], {n} calls")
    lines = [("pelk::vllm_linear, decoded road", linear, None),
             ("pelk::vllm_linear, packed road", linear, K.GEMM),
             ("pelk::vllm_logits", lambda: torch.ops.pelk.vllm_logits(x, data, a, b, words, None, 64, 64), None),
             ("_native.mma_linear", lambda: _native.mma_linear(data, a, b, words, 64, 64, x, none, y, -1), None),
             ("vLLM's unquantised apply", lambda: bf16.apply(layer, x), None)]
    for name, f, way in lines:
        if way is not None:
            va._WAYS[(0, 3, 64, 64, 1)] = way  # the library's way for this size, as if it had answered it
        print(f"  {name:<34} {per_call(f, n):8.1f} us")
    w = trained_like(rows, cols)
    print(f"trained-like {rows} x {cols}: bytes packed against the estimate's bits a weight")
    for layout, pack in (("mma", K.pack_smallest), ("mma12", K.pack_mma12)):
        q = pack(w)
        bits = q.nbytes() * 8 / q.n
        print(f"  {layout:<6} {q.nbytes():>10} bytes  {bits:6.3f} bits a weight  estimate {va.BITS[layout]:6.2f}  "
              f"({type(q).__name__})")


if __name__ == "__main__":
    main()
