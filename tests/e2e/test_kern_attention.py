"""The causal attention kernel of the step (pk_132) on the simulated device, on K/V rows in the work
area's layout (per position, each KV head's 128 keys then its 128 values), against torch's scaled
dot-product attention in float32 on the same bf16 inputs."""
import ctypes
import math

import numpy as np
import pytest
import torch

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists(),
    reason="needs the simulated driver and the kernel image (a build with nvcc)")

SCALE_LOG2 = 0.12751743  # log2(e) / sqrt(128), as the engine passes it


def bits(t):
    return t.contiguous().view(torch.int16).numpy().view(np.uint16)


@pytest.mark.parametrize("rows,earlier,heads,kv_heads", [
    (1, 0, 2, 2),     # a lone first token
    (70, 0, 4, 2),    # a prompt chunk: two row blocks, the second partial
    (5, 130, 4, 1),   # rows after a history that spans three K/V tiles
])
def test_causal_attention_matches_torch(rows, earlier, heads, kv_heads):
    gpu = Driver()
    engine = gpu.module(ENGINE_IMAGE)
    gpu.lib.cuFuncSetAttribute.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    f = gpu.function(engine, "pk_132")
    gpu.check("cuFuncSetAttribute", f, 8, 81920)
    torch.manual_seed(rows + earlier)
    positions = earlier + rows
    q = (torch.randn(rows, heads, 128) * 2).to(torch.bfloat16)
    k = (torch.randn(positions, kv_heads, 128) * 2).to(torch.bfloat16)
    v = torch.randn(positions, kv_heads, 128).to(torch.bfloat16)
    kv = torch.stack([k, v], 2)  # [positions, kv_heads, 2, 128]
    dq, dkv = gpu.upload(bits(q)), gpu.upload(bits(kv))
    out_stride = heads * 128 + 64  # a wider output row: the kernel keeps to its heads
    do = gpu.zeros((rows, out_stride), np.uint16)
    gpu.launch(f, (-(-rows // 64), heads), (128,),
               [dq, ctypes.c_int(heads * 128), dkv, do, ctypes.c_int(out_stride), ctypes.c_int(rows),
                ctypes.c_int(earlier), ctypes.c_int(heads), ctypes.c_int(kv_heads), ctypes.c_float(SCALE_LOG2)],
               shared=81920)
    got = torch.from_numpy(gpu.download(do, (rows, out_stride), np.uint16).view(np.int16)).view(torch.bfloat16)
    assert torch.all(got[:, heads * 128:].view(torch.int16) == 0)
    got = got[:, : heads * 128].float().view(rows, heads, 128)

    group = heads // kv_heads
    keys = k.float().repeat_interleave(group, 1).transpose(0, 1)
    values = v.float().repeat_interleave(group, 1).transpose(0, 1)
    sight = torch.arange(positions)[None, :] <= (earlier + torch.arange(rows))[:, None]
    want = torch.nn.functional.scaled_dot_product_attention(
        q.float().transpose(0, 1), keys, values, attn_mask=sight, scale=1 / math.sqrt(128)).transpose(0, 1)
    torch.testing.assert_close(got, want, rtol=2 ** -7, atol=1e-3)
