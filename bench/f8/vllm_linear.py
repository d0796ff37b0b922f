"""FP8 checkpoints under vLLM with their 8-bit weights held packed, on the simulated device.

Resident bits a weight (the pack plus its share of the shared decode scratch) of E4M3 Linears made
from Gaussian weights with 128 x 128 block scales, and of a fused-MoE layer's two expert stacks,
with the lossless codec beside the identity codec, against the 8 bits of the plain weight. Then
µs per Linear product through "pelk::f8_linear" (the decode into the scratch and the fake vLLM's
FP8 product) with the lossless codec, beside the identity codec and beside torch's matmul of the
dequantised weight, in the same run.

    PELK_BUILD=build .venv/bin/python bench/f8/vllm_linear.py [layers] [rows] [cols] [repeat]
"""
import ctypes
import os
import pathlib
import sys
import time

import torch

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("PELK_BUILD", ROOT / "build"))
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "fakes" / "vllm")]

import fakevllm  # noqa: E402

fakevllm.install()
ctypes.CDLL(str(BUILD / "sim" / "libcuda.so.1"), mode=ctypes.RTLD_GLOBAL)
os.environ.setdefault("PELK_GPU_LIB", str(BUILD / "gpulib" / "libpelk_gpu_cuda13.so"))

from pelk_gpu import vllm_float8 as f8  # noqa: E402
from vllm.model_executor.layers.fused_moe import RoutedExperts  # noqa: E402
from vllm.model_executor.layers.fused_moe.config import FusedMoEConfig  # noqa: E402
from vllm.model_executor.layers.linear import RowParallelLinear  # noqa: E402

BLOCK = {"quant_method": "fp8", "activation_scheme": "dynamic", "weight_block_size": [128, 128]}


def block_quantised(rows, cols, seed):
    """E4M3 bytes of a Gaussian [rows, cols] weight and its float32 scales, one a 128 x 128 block
    (the block's absmax maps to 448, the format's largest value)."""
    w = torch.randn(rows, cols, generator=torch.Generator().manual_seed(seed))
    nb, kb = -(-rows // 128), -(-cols // 128)
    padded = torch.zeros(nb * 128, kb * 128)
    padded[:rows, :cols] = w
    scale = padded.view(nb, 128, kb, 128).abs().amax(dim=(1, 3)).clamp(min=1e-12) / 448
    q = (w / scale.repeat_interleave(128, 0).repeat_interleave(128, 1)[:rows, :cols]).to(torch.float8_e4m3fn)
    return q, scale


def gaussian_e4m3(shape, seed):
    """E4M3 bytes of a stack of Gaussian matrices, each with its own 128 x 128 block scales."""
    return torch.stack([block_quantised(*shape[1:], seed * 1000 + e)[0] for e in range(shape[0])])


def clear():
    for t in (f8._REG, f8._SCRATCH, f8._EXPERTS):
        t.clear()


def linears(codec, n, rows, cols):
    clear()
    c = f8.config(BLOCK)
    c.pelk_codec = codec
    out = []
    for i in range(n):
        layer = RowParallelLinear(cols, rows, bias=False, quant_config=c, prefix=f"model.layers.{i}.mlp.down_proj")
        q, scale = block_quantised(rows, cols, i)
        layer.weight.data.copy_(q)
        layer.weight_scale_inv.data.copy_(scale)
        layer.quant_method.process_weights_after_loading(layer)
        out.append(layer)
    return out


def experts(codec, E=8, H=1024, I=512):  # noqa: E741 (vLLM's names)
    clear()
    c = f8.config(BLOCK)
    c.pelk_codec = codec
    layer = RoutedExperts("model.layers.0.mlp.experts", torch.bfloat16,
                          FusedMoEConfig(num_experts=E, experts_per_token=2, hidden_dim=H,
                                         intermediate_size_per_partition=I), c, None)
    for i, p in enumerate(("w13_weight", "w2_weight")):
        getattr(layer, p).data.copy_(gaussian_e4m3(getattr(layer, p).shape, 100 + i))
    layer.quant_method.process_weights_after_loading(layer)
    return [layer]


def resident_bits(model):
    n, packed, whole, held = f8.stats(torch.nn.ModuleList(model))
    return 8 * (packed + held) / whole


def per_call(f, repeat):
    f()
    start = time.perf_counter()
    for _ in range(repeat):
        f()
    return (time.perf_counter() - start) / repeat * 1e6


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    cols = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    repeat = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    torch.set_num_threads(1)
    f8.register()
    print(f"resident bits a weight ({n} Linears [{rows}, {cols}], block scales 128 x 128; plain: 8)")
    timed = {}
    for codec in ("f8", "identity"):
        model = linears(codec, n, rows, cols)
        print(f"  {codec:8s} Linears {resident_bits(model):6.3f}   experts {resident_bits(experts(codec)):6.3f}")
        model = linears(codec, n, rows, cols)
        x = torch.randn(1, cols).to(torch.bfloat16)
        timed[codec] = per_call(lambda: model[0](x), repeat)
    q, scale = block_quantised(rows, cols, 0)
    w = (q.float() * scale.repeat_interleave(128, 0).repeat_interleave(128, 1)[:rows, :cols]).to(torch.bfloat16)
    x = torch.randn(1, cols).to(torch.bfloat16)
    timed["torch"] = per_call(lambda: x @ w.t(), repeat)
    print(f"µs a product [1, {cols}] x [{cols}, {rows}]: pelk::f8_linear lossless {timed['f8']:.0f}, identity "
          f"{timed['identity']:.0f}, torch matmul of the dequantised weight {timed['torch']:.0f} "
          f"(lossless / torch {timed['f8'] / timed['torch']:.1f})")


if __name__ == "__main__":
    main()
