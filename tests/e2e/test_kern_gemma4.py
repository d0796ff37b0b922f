"""The Gemma 4 layer kernels on the simulated device against transformers' own Gemma 4 functions
(RMS norm, rotary embedding, eager attention with its sliding-window mask, the tanh GELU) on CPU
torch, in bf16."""
import ctypes

import numpy as np
import pytest
import torch

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists(),
    reason="needs the simulated driver and the kernel image (a build with nvcc)")

modeling = pytest.importorskip("transformers.models.gemma4.modeling_gemma4")
from transformers.activations import ACT2FN  # noqa: E402
from transformers.masking_utils import sliding_window_overlay  # noqa: E402

EPS = 1e-6
MAX_DYNAMIC_SHARED = 8  # CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES


class Gpu(Driver):
    def __init__(self):
        super().__init__()
        self.engine = self.module(ENGINE_IMAGE)

    def kernel(self, name, shared=0):
        f = self.function(self.engine, name)
        if shared:
            self.check("cuFuncSetAttribute", f, MAX_DYNAMIC_SHARED, shared)
        return f

    def put(self, t):
        return self.upload(bits(t))

    def get(self, ptr, shape):
        return torch.from_numpy(self.download(ptr, shape, np.uint16).view(np.int16)).view(torch.bfloat16)


@pytest.fixture(scope="module")
def gpu():
    return Gpu()


def bits(t):
    return t.contiguous().view(torch.int16).numpy().view(np.uint16)


def rms_norm(weight, width):
    n = modeling.Gemma4RMSNorm(width, eps=EPS, with_scale=weight is not None).to(torch.bfloat16)
    if weight is not None:
        n.weight.data.copy_(weight)
    return n


def assert_near(got, want, close=0.97):
    """One bf16 step apart where the kernel and torch sum in different orders."""
    torch.testing.assert_close(got.float(), want.float(), rtol=2 ** -6, atol=2 ** -6)
    assert (got == want).float().mean() > close


@pytest.mark.parametrize("width", [64, 1000, 4096])
def test_embedding_scale_and_block_norms_match_transformers(gpu, width):
    torch.manual_seed(width)
    rows = 3
    x = torch.randn(rows, width).to(torch.bfloat16)
    added = (torch.randn(rows, width) * 4).to(torch.bfloat16)
    w_in, w_post, w_next = ((1 + 0.3 * torch.randn(width)).to(torch.bfloat16) for _ in range(3))
    scale = torch.tensor(width ** 0.5).to(torch.bfloat16)
    scalar = torch.tensor([0.75]).to(torch.bfloat16)
    block = width if width < 1024 else 1024
    block = (block + 31) // 32 * 32

    dx, dn = gpu.put(x), gpu.zeros((rows, width), np.uint16)
    gpu.launch(gpu.kernel("pk_49"), (rows,), (block,),
               [dx, ctypes.c_float(scale.float().item()), gpu.put(w_in), dn, ctypes.c_uint(width), ctypes.c_float(EPS)])
    scaled = x * scale
    assert torch.equal(gpu.get(dx, (rows, width)), scaled)
    assert_near(gpu.get(dn, (rows, width)), rms_norm(w_in, width)(scaled))

    # With the layer scalar (the end of a layer) and without it (after attention).
    for layer_scalar in (scalar, None):
        dx = gpu.put(scaled)
        ds = gpu.put(layer_scalar) if layer_scalar is not None else ctypes.c_uint64(0)
        gpu.launch(gpu.kernel("pk_42"), (rows,), (block,),
                   [dx, gpu.put(added), gpu.put(w_post), ds, gpu.put(w_next), dn, ctypes.c_uint(width),
                    ctypes.c_float(EPS)])
        stream = scaled + rms_norm(w_post, width)(added)
        if layer_scalar is not None:
            stream = stream * layer_scalar
        assert_near(gpu.get(dx, (rows, width)), stream, close=0.99)
        assert_near(gpu.get(dn, (rows, width)), rms_norm(w_next, width)(stream))


def test_single_row_norm_of_the_draft_input(gpu):
    width = 96
    x, w = torch.randn(1, width).to(torch.bfloat16), (1 + torch.randn(width) * 0.2).to(torch.bfloat16)
    out = gpu.zeros((1, width), np.uint16)
    gpu.launch(gpu.kernel("pk_56"), (1,), (96,), [gpu.put(x), gpu.put(w), out, ctypes.c_uint(width), ctypes.c_float(EPS)])
    assert_near(gpu.get(out, (1, width)), rms_norm(w, width)(x))


def rope(positions, dim, pairs, theta):
    """Tables of `pairs` frequencies a position, the exponent over the full head size."""
    i = torch.arange(pairs, dtype=torch.float32)
    inv = 1.0 / torch.pow(torch.tensor(theta, dtype=torch.float32), 2 * i / dim)
    angle = torch.arange(positions, dtype=torch.float32)[:, None] * inv[None, :]
    return angle.cos().to(torch.bfloat16), angle.sin().to(torch.bfloat16)


@pytest.mark.parametrize("dim,pairs,separate,kernel", [
    (256, 128, True, "pk_54"),   # a sliding layer
    (512, 256, True, "pk_55"),   # a global layer, every pair rotated
    (512, 64, False, "pk_55"),   # partial rotary, one projection for keys and values
])
def test_head_norms_rotary_and_cache_write_match_transformers(gpu, dim, pairs, separate, kernel):
    torch.manual_seed(dim + pairs)
    heads, kv, rows, slots = 2, 1, 4, 8
    stride = heads * dim + (2 if separate else 1) * kv * dim
    qkv = (torch.randn(rows, stride) * 3).to(torch.bfloat16)
    q_w, k_w = ((1 + 0.2 * torch.randn(dim)).to(torch.bfloat16) for _ in range(2))
    positions = torch.tensor([0, 5, 9, 30], dtype=torch.int32)  # 9 and 30 wrap an 8-slot ring
    cos, sin = rope(32, dim, pairs, 10_000.0)
    dq = gpu.zeros((rows, heads * dim), np.uint16)
    dk, dv = gpu.zeros((slots, kv, dim), np.uint16), gpu.zeros((slots, kv, dim), np.uint16)
    gpu.launch(gpu.kernel(kernel), (rows, heads + kv), (dim // 2,),
               [gpu.put(qkv), ctypes.c_int(stride), gpu.put(q_w), gpu.put(k_w), gpu.put(cos), gpu.put(sin),
                ctypes.c_uint(pairs), gpu.upload(positions.numpy()), ctypes.c_uint(slots), dq, dk, dv,
                ctypes.c_uint(heads), ctypes.c_uint(kv), ctypes.c_uint(1 if separate else 0), ctypes.c_float(EPS)])

    # transformers' tables for the full head: unrotated pairs turn by 0.
    c = torch.ones(32, dim // 2, dtype=torch.bfloat16)
    s = torch.zeros(32, dim // 2, dtype=torch.bfloat16)
    c[:, :pairs], s[:, :pairs] = cos, sin
    p = positions.long()
    c, s = torch.cat([c[p]] * 2, -1), torch.cat([s[p]] * 2, -1)
    q = modeling.apply_rotary_pos_emb(rms_norm(q_w, dim)(qkv[:, :heads * dim].view(rows, heads, dim)), c, s)
    raw_k = qkv[:, heads * dim:(heads + kv) * dim].view(rows, kv, dim)
    k = modeling.apply_rotary_pos_emb(rms_norm(k_w, dim)(raw_k), c, s)
    raw_v = qkv[:, (heads + kv) * dim:].view(rows, kv, dim) if separate else raw_k
    v = rms_norm(None, dim)(raw_v)
    assert_near(gpu.get(dq, (rows, heads, dim)), q)
    got_k, got_v = gpu.get(dk, (slots, kv, dim)), gpu.get(dv, (slots, kv, dim))
    for row, position in enumerate(positions.tolist()):
        assert_near(got_k[position % slots], k[row])
        assert_near(got_v[position % slots], v[row])


def reference_attention(q, keys, values, positions, window, groups):
    """transformers' eager attention in f32, over the logical positions 0 .. last."""
    total = keys.shape[0]
    mask = torch.full((len(positions), total), float("-inf"))
    visible = sliding_window_overlay(window) if window else (lambda b, h, qi, ki: True)
    for r, p in enumerate(positions):
        for j in range(p + 1):
            if visible(0, 0, p, j):
                mask[r, j] = 0.0

    class Module:
        num_key_value_groups = groups
        training = False
    out, _ = modeling.eager_attention_forward(
        Module(), q.float().transpose(0, 1)[None], keys.float().transpose(0, 1)[None],
        values.float().transpose(0, 1)[None], mask[None, None], scaling=1.0)
    return out[0]  # rows x heads x dim


@pytest.mark.parametrize("dim,heads,kv,window,split", [
    (256, 2, 1, 16, False),   # a sliding layer's prompt pass
    (512, 4, 2, 0, False),    # a global layer's prompt pass
    (256, 2, 1, 16, True),    # sliding verification rows
    (512, 2, 1, 0, True),     # a global decode step
])
def test_attention_matches_transformers(gpu, dim, heads, kv, window, split):
    torch.manual_seed(dim + heads + split)
    total = 40
    positions = [37, 38, 39] if split else list(range(total - 20, total))
    rows = len(positions)
    # A sliding layer's ring holds the window and the pass's rows; the latest positions overwrite the oldest.
    slots = window + rows if window else total
    keys = (torch.randn(total, kv, dim) * 0.2).to(torch.bfloat16)
    values = torch.randn(total, kv, dim).to(torch.bfloat16)
    q = (torch.randn(rows, heads, dim) * 0.2).to(torch.bfloat16)
    ring_k, ring_v = torch.zeros(slots, kv, dim, dtype=torch.bfloat16), torch.zeros(slots, kv, dim, dtype=torch.bfloat16)
    for p in range(total):
        ring_k[p % slots], ring_v[p % slots] = keys[p], values[p]
    out = gpu.zeros((rows, heads, dim), np.uint16)
    args = [gpu.put(q), gpu.put(ring_k), gpu.put(ring_v), gpu.upload(np.array(positions, np.int32))]
    sizes = [ctypes.c_int(rows), ctypes.c_int(heads), ctypes.c_int(kv), ctypes.c_int(window), ctypes.c_uint(slots)]
    if split:
        group = heads // kv
        shared = (32 * dim + group * dim // 2) * 4 + 128
        partials = gpu.zeros(rows * heads * 16 * (dim + 2), np.float32)
        gpu.launch(gpu.kernel("pk_44" if dim == 256 else "pk_46", shared), (rows, kv, 16), (32 * group,),
                   args + [partials] + sizes + [ctypes.c_int(16)], shared=shared)
        gpu.launch(gpu.kernel("pk_47"), (rows, heads), (dim,),
                   [partials, ctypes.c_int(16), out, ctypes.c_int(heads), ctypes.c_int(dim)])
    else:
        name, tile, threads, shared = ("pk_50", 64, 128, 67584) if dim == 256 else ("pk_52", 32, 256, 83456)
        gpu.launch(gpu.kernel(name, shared), ((rows + tile - 1) // tile, heads), (threads,), args + [out] + sizes,
                   shared=shared)
    want = reference_attention(q, keys, values, positions, window, heads // kv)
    torch.testing.assert_close(gpu.get(out, (rows, heads, dim)).float(), want, rtol=2 ** -7, atol=2 ** -7)


def test_window_edge_is_transformers():
    # The key exactly `window` back is outside; one nearer is inside.
    visible = sliding_window_overlay(16)
    assert not visible(0, 0, 20, 4) and visible(0, 0, 20, 5)


def test_window_edge_on_the_device(gpu):
    # One query at position 20 over values that are one-hot by position: the output is the average
    # of the values it saw, so it names them.
    dim, window, total = 256, 16, 24
    keys = torch.zeros(total, 1, dim, dtype=torch.bfloat16)
    values = torch.zeros(total, 1, dim, dtype=torch.bfloat16)
    for p in range(total):
        values[p, 0, p] = 1.0
    q = torch.zeros(1, 1, dim, dtype=torch.bfloat16)
    out = gpu.zeros((1, 1, dim), np.uint16)
    shared = (32 * dim + dim // 2) * 4 + 128
    partials = gpu.zeros(16 * (dim + 2), np.float32)
    gpu.launch(gpu.kernel("pk_44", shared), (1, 1, 16), (32,),
               [gpu.put(q), gpu.put(keys), gpu.put(values), gpu.upload(np.array([20], np.int32)), partials,
                ctypes.c_int(1), ctypes.c_int(1), ctypes.c_int(1), ctypes.c_int(window), ctypes.c_uint(total),
                ctypes.c_int(16)], shared=shared)
    gpu.launch(gpu.kernel("pk_47"), (1, 1), (dim,), [partials, ctypes.c_int(16), out, ctypes.c_int(1), ctypes.c_int(dim)])
    seen = gpu.get(out, (dim,)).float()[:total]
    assert (seen > 0).nonzero().flatten().tolist() == list(range(5, 21))


def test_gelu_gate_soft_cap_and_draft_input_match_transformers(gpu):
    torch.manual_seed(7)
    rows, size = 3, 300
    gate_up = (torch.randn(rows, 2 * size) * 2).to(torch.bfloat16)
    act = gpu.zeros((rows, size), np.uint16)
    gpu.launch(gpu.kernel("pk_53"), (2, rows), (256,), [gpu.put(gate_up), act, ctypes.c_uint(size)])
    want = ACT2FN["gelu_pytorch_tanh"](gate_up[:, :size]) * gate_up[:, size:]
    assert_near(gpu.get(act, (rows, size)), want)

    logits = (torch.randn(2, 512) * 40).to(torch.bfloat16)
    d = gpu.put(logits)
    gpu.launch(gpu.kernel("pk_57"), (64,), (256,), [d, ctypes.c_uint(logits.numel()), ctypes.c_float(30.0)])
    got = gpu.get(d, (2, 512))
    assert_near(got, torch.tanh(logits / 30.0) * 30.0, close=0.99)
    assert got.abs().max() <= 30.0

    width = 200
    x, carried = torch.randn(1, width).to(torch.bfloat16), torch.randn(1, width).to(torch.bfloat16)
    scale = torch.tensor(width ** 0.5).to(torch.bfloat16)
    out = gpu.zeros((1, 2 * width), np.uint16)
    gpu.launch(gpu.kernel("pk_48"), (2,), (256,),
               [gpu.put(x), ctypes.c_float(scale.item()), gpu.put(carried), out, ctypes.c_uint(width)])
    assert torch.equal(gpu.get(out, (1, 2 * width)), torch.cat([x * scale, carried], -1))
