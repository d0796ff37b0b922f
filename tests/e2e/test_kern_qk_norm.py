"""The query/key norm and rotary kernel (pk_136) on the simulated device against transformers' own
Qwen3 RMS norm and rotary embedding on CPU torch, in bf16."""
import ctypes

import numpy as np
import pytest
import torch

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists(),
    reason="needs the simulated driver and the kernel image (a build with nvcc)")

modeling = pytest.importorskip("transformers.models.qwen3.modeling_qwen3")


def bits(t):
    return t.contiguous().view(torch.int16).numpy().view(np.uint16)


def rope_tables(positions, theta=1_000_000.0, dim=128):
    i = torch.arange(dim // 2, dtype=torch.float32)
    inv = 1.0 / torch.pow(torch.tensor(theta, dtype=torch.float32), 2 * i / dim)
    angle = torch.arange(positions, dtype=torch.float32)[:, None] * inv[None, :]
    return angle.cos().to(torch.bfloat16), angle.sin().to(torch.bfloat16)


@pytest.mark.parametrize("heads,kv_heads", [(4, 2), (2, 2)])
def test_norm_and_rotation_match_transformers(heads, kv_heads):
    gpu = Driver()
    engine = gpu.module(ENGINE_IMAGE)
    torch.manual_seed(heads)
    rows, eps = 5, 1e-6
    stride = (heads + 2 * kv_heads) * 128
    qkv = (torch.randn(rows, stride) * 3).to(torch.bfloat16)
    q_w = (1 + 0.2 * torch.randn(128)).to(torch.bfloat16)
    k_w = (1 + 0.2 * torch.randn(128)).to(torch.bfloat16)
    positions = torch.tensor([0, 1, 7, 300, 4095], dtype=torch.int32)
    cos, sin = rope_tables(4096)
    args = [gpu.upload(bits(qkv)), ctypes.c_int(stride), gpu.upload(bits(q_w)), gpu.upload(bits(k_w)),
            gpu.upload(bits(cos)), gpu.upload(bits(sin)), gpu.upload(positions.numpy())]
    dq, dk = gpu.zeros((rows, heads * 128), np.uint16), gpu.zeros((rows, kv_heads * 128), np.uint16)
    gpu.launch(gpu.function(engine, "pk_136"), (rows, heads + kv_heads), (64,),
               args + [dq, dk, ctypes.c_int(heads), ctypes.c_int(kv_heads), ctypes.c_float(eps)])
    got_q = torch.from_numpy(gpu.download(dq, (rows, heads, 128), np.uint16).view(np.int16)).view(torch.bfloat16)
    got_k = torch.from_numpy(gpu.download(dk, (rows, kv_heads, 128), np.uint16).view(np.int16)).view(torch.bfloat16)

    def norm(weight):
        n = modeling.Qwen3RMSNorm(128, eps=eps).to(torch.bfloat16)
        n.weight.data.copy_(weight)
        return n

    q = norm(q_w)(qkv[:, : heads * 128].view(rows, heads, 128)).transpose(0, 1)[None]
    k = norm(k_w)(qkv[:, heads * 128: (heads + kv_heads) * 128].view(rows, kv_heads, 128)).transpose(0, 1)[None]
    c = torch.cat([cos[positions.long()]] * 2, -1)[None]
    s = torch.cat([sin[positions.long()]] * 2, -1)[None]
    want_q, want_k = modeling.apply_rotary_pos_emb(q, k, c, s)
    # The kernel and torch sum the squares in different orders: at most one bf16 step apart.
    for got, want in ((got_q, want_q[0].transpose(0, 1)), (got_k, want_k[0].transpose(0, 1))):
        torch.testing.assert_close(got.float(), want.float(), rtol=2 ** -7, atol=2 ** -7)
        assert (got == want).float().mean() > 0.95
