"""The qwen4x full-attention kernels for any head shape and the n-gram injection, on the simulated
device against transformers' qwen4_exp modules on CPU torch: the attention over the selected
positions (pk_140) against eager attention with the selection's mask and the output gate, for 4, 8
and 24 query heads over 2 with 1 or 16 rows a group (and, at 24 over 2, bit for bit the 24-head
kernel pk_141's); the block scores by rows (pk_86) against the indexer's score formula; the row
preparation's kernels as it runs them (pk_196's projection, pk_172's gates, pk_171's convolution)
against PLELayer with its convolution state carried from call to call in the engine's n-gram
window; and the embedding rows into the four streams (pk_97).

Tolerances as in test_kern_qwen4x.py: a bf16 output within its rounding plus 2^-9 of the tensor's
largest value of a float32 reference on the same bf16 values. The PLE reference rounds what the
engine keeps in bf16 (the projection, the key and query norms, the convolution's input) through
hooks on its modules; the gated values it adds to the rows directly stay float32 there, half a step
of theirs more.
"""
import ctypes
import math

import numpy as np
import pytest
import torch

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver
from tests.e2e.test_kern_qwen4x import bf16_rows, bits, close_to_bf16, i32, rand_bf16

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists(),
    reason="needs the simulated driver and the kernel image (a build with nvcc)")

modeling = pytest.importorskip("transformers.models.qwen4_exp.modeling_qwen4_exp")

HEAD, KV_HEADS = 256, 2
RATIO, BUDGET = 4, 16
WIDTH = BUDGET + RATIO - 1  # selection entries a row
SELECTED_SCALE = 0.09016844  # log2(e) / 16
EPS = 1e-6


@pytest.fixture(scope="module")
def gpu():
    torch.set_num_threads(1)
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    d.kernel = lambda name: d.function(d.engine, name)
    return d


def u32(v):
    return ctypes.c_uint(v)


def f32(v):
    return ctypes.c_float(v)


# ---- attention over the selected positions ---------------------------------------------------

def selection_of(rows, start, seed):
    """Each row's selection: a random choice of its visible positions in random entries, -1 elsewhere;
    row 0 also names a later position, which is never attended."""
    g = torch.Generator().manual_seed(seed)
    selection = torch.full((rows, WIDTH), -1, dtype=torch.int32)
    for t in range(rows):
        seen = start + t + 1
        picked = torch.randperm(seen, generator=g)[:min(seen, WIDTH - 3)]
        selection[t, torch.randperm(WIDTH, generator=g)[:picked.numel()]] = picked.to(torch.int32)
    selection[0, WIDTH - 1] = start + 5
    return selection


def masked_attention(queries, keys, values, gates, selection, start):
    rows, heads, _ = queries.shape
    mask = torch.full((rows, keys.shape[0]), float("-inf"))
    for t in range(rows):
        for p in selection[t].tolist():
            if 0 <= p <= start + t:
                mask[t, p] = 0.0

    class Stub(torch.nn.Module):  # what eager_attention_forward reads of its module
        num_key_value_groups = heads // keys.shape[1]

    want, _ = modeling.eager_attention_forward(
        Stub(), queries.float().transpose(0, 1)[None], keys.float().transpose(0, 1)[None],
        values.float().transpose(0, 1)[None], mask[None, None], scaling=HEAD ** -0.5)
    return want[0] * torch.sigmoid(gates.float())


def block_attention(gpu, dq, dm, dk, dv, dsel, dpos, rows, heads, group_rows, counts):
    group = heads // KV_HEADS
    taken = min(group_rows, group)
    out = gpu.zeros((rows, heads * HEAD), np.uint16)
    gpu.launch(gpu.kernel("pk_140"), (rows, KV_HEADS, -(-group // taken)), (32 * taken,),
               [dq, i32(heads * HEAD), dm, i32(heads * 2 * HEAD), dk, dv, dsel, out, i32(heads * HEAD), dpos,
                i32(WIDTH), u32(rows), f32(SELECTED_SCALE), i32(heads), counts, i32(group_rows)])
    return out


@pytest.mark.parametrize("heads", [4, 8, 24])
@pytest.mark.parametrize("rows,start", [(1, 40), (9, 0), (20, 30)])
def test_attention_over_the_selected_positions_for_any_head_shape(gpu, heads, rows, start):
    """Both rows a group, the second with the selection's counts ending each row's walk."""
    length = start + rows
    queries = rand_bf16(rows, heads, HEAD, seed=heads + 1)
    mixed = rand_bf16(rows, heads, 2, HEAD, scale=2.0, seed=heads + 2)  # [query, gate] a head
    keys, values = rand_bf16(length, KV_HEADS, HEAD, seed=3), rand_bf16(length, KV_HEADS, HEAD, seed=4)
    selection = selection_of(rows, start, seed=rows)
    if rows > 1:
        selection[1] = -1  # nothing selected: 0
    positions = torch.arange(start, length, dtype=torch.int32)
    counts = ((selection >= 0) & (selection <= positions[:, None])).sum(-1).to(torch.int32)
    dq, dm, dk, dv = (gpu.upload(bits(t)) for t in (queries, mixed, keys, values))
    dsel, dpos = gpu.upload(selection.numpy()), gpu.upload(positions.numpy())
    # A row with nothing selected has no softmax (the module's is NaN); the kernel gives 0.
    want = masked_attention(queries, keys, values, mixed[:, :, 1], selection, start).nan_to_num(0.0)
    outs = [block_attention(gpu, dq, dm, dk, dv, dsel, dpos, rows, heads, 1, ctypes.c_uint64(0)),
            block_attention(gpu, dq, dm, dk, dv, dsel, dpos, rows, heads, 16, gpu.upload(counts.numpy()))]
    got = [gpu.download(o, (rows, heads * HEAD), np.uint16) for o in outs]
    for g in got:
        close_to_bf16(torch.from_numpy(g.view(np.int16)).view(torch.bfloat16).float().reshape(rows, heads, HEAD), want)
    assert np.array_equal(got[0], got[1])  # the count only ends the walk: the same sums in the same order
    if rows > 1:
        assert not got[0][1].any()
    if heads == 24:  # the 24-head kernel runs the same arithmetic
        out = gpu.zeros((rows, heads * HEAD), np.uint16)
        gpu.launch(gpu.kernel("pk_141"), ((rows + 1) // 2,), (128,),
                   [dq, i32(heads * HEAD), dm, i32(heads * 2 * HEAD), dk, dv, dsel, out, i32(heads * HEAD), dpos,
                    i32(WIDTH), u32(rows), f32(SELECTED_SCALE)])
        assert np.array_equal(gpu.download(out, (rows, heads * HEAD), np.uint16), got[0])


# ---- block scores by rows --------------------------------------------------------------------

@pytest.mark.parametrize("heads,d", [(2, 128), (8, 128), (5, 64)])
@pytest.mark.parametrize("rows,start", [(1, 37), (9, 0), (20, 13)])
def test_block_scores_by_rows_are_the_indexers(gpu, heads, d, rows, start):
    blocks = (start + rows) // RATIO + 3  # some blocks past every row
    queries = rand_bf16(rows, heads, d, seed=heads * d + rows)
    keys = rand_bf16(blocks, d, seed=7)
    weighted = heads == 5  # the engine's ones elsewhere
    weights = (torch.rand(heads, generator=torch.Generator().manual_seed(1)) + 0.5).to(torch.bfloat16) \
        if weighted else torch.ones(heads, dtype=torch.bfloat16)
    factors = torch.full((heads,), 0.5 if weighted else 1.0, dtype=torch.bfloat16)
    scale = 1 / math.sqrt(d)
    scores = gpu.zeros((rows, blocks), np.float32)
    gpu.launch(gpu.kernel("pk_86"), (-(-blocks // 8), rows), (256,),
               [gpu.upload(bits(queries.reshape(rows, -1))), i32(heads * d), gpu.upload(bits(keys)), i32(0),
                gpu.upload(bits(weights)), gpu.upload(bits(factors)), scores, u32(blocks), u32(d), u32(heads),
                i32(start), i32(RATIO), f32(scale), f32(1.0)], shared=d * (heads + 2) * 4 + heads * 32)
    got = torch.from_numpy(gpu.download(scores, (rows, blocks), np.float32))
    # The indexer's score, each head weighted.
    per_head = torch.matmul(queries.float().transpose(0, 1), keys.float().T).relu()  # heads x rows x blocks
    want = (per_head * (weights.float() * factors.float())[:, None, None]).sum(0) * scale
    visible = (torch.arange(blocks)[None] + 1) * RATIO <= torch.arange(start, start + rows)[:, None] + 1
    torch.testing.assert_close(got[visible], want[visible], rtol=1e-5, atol=1e-5)
    assert torch.isneginf(got[~visible]).all()


def test_block_scores_by_rows_of_four_heads_are_the_tiled_kernels(gpu):
    rows, start, d, heads = 12, 20, 128, 4
    blocks = (start + rows) // RATIO
    queries, keys = rand_bf16(rows, heads * d, seed=11), rand_bf16(blocks, d, seed=12)
    dq, dk = gpu.upload(bits(queries)), gpu.upload(bits(keys))
    ones = gpu.upload(bits(torch.ones(8, dtype=torch.bfloat16)))
    by_rows, tiled = gpu.zeros((rows, blocks), np.float32), gpu.zeros((rows, blocks), np.float32)
    gpu.launch(gpu.kernel("pk_86"), (-(-blocks // 8), rows), (256,),
               [dq, i32(heads * d), dk, i32(0), ones, ones, by_rows, u32(blocks), u32(d), u32(heads), i32(start),
                i32(RATIO), f32(d ** -0.5), f32(1.0)], shared=d * (heads + 2) * 4 + heads * 32)
    gpu.launch(gpu.kernel("pk_170"), (-(-blocks // 128), -(-rows // 16)), (128,),
               [dq, dk, gpu.upload(np.arange(start, start + rows, dtype=np.uint32)), tiled, u32(rows), i32(blocks),
                i32(heads * d), f32(d ** -0.5)])
    a, b = (gpu.download(s, (rows, blocks), np.float32) for s in (by_rows, tiled))
    np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)
    assert np.array_equal(np.isneginf(a), np.isneginf(b))


# ---- the rows before the layers: embedding rows into the streams, the n-gram injection ---------

STREAMS, HIDDEN, EMBED = 4, 2560, 128  # 2560: the kernel's threads take two or three values a stream
WINDOW = 9


def test_embedding_rows_fill_the_four_streams(gpu):
    rows = 3
    embedding = rand_bf16(rows, HIDDEN, seed=5)
    hidden = gpu.zeros((rows, STREAMS * HIDDEN), np.uint16)
    gpu.launch(gpu.kernel("pk_97"), (rows, HIDDEN // 256), (256,), [gpu.upload(bits(embedding)), hidden, u32(HIDDEN)])
    got = gpu.download(hidden, (rows, STREAMS * HIDDEN), np.uint16)
    assert np.array_equal(got, bits(embedding.repeat(1, STREAMS)))


class PleConfig:  # what PLELayer and its NGramEmbedding read
    hidden_size, hc_count, ple_embed_dim, rms_norm_eps = HIDDEN, STREAMS, EMBED, EPS
    ple_conv_kernel_size, ngram_size, heads_per_ngram = 4, 3, 8
    vocab_size, ngram_vocab_size_base, make_ngram_vocab_size_divisible_by, seed, eos_token_id = 64, 50, 8, 0, 1


class ConvCache:
    """The convolution state as the model's cache keeps it: zeros before the first call."""

    def __init__(self):
        self.state = None

    def update_conv_state(self, states, layer_idx, state_idx, conv_kernel_size):
        if self.state is None:
            self.state = torch.zeros(*states.shape[:2], conv_kernel_size)
        full = torch.cat([self.state, states], dim=-1)
        self.state = full[..., -conv_kernel_size:].clone()
        return full

    def get_conv_state(self, layer_idx, state_idx):
        return None


@pytest.fixture(scope="module")
def ple():
    torch.manual_seed(0)
    module = modeling.Qwen4ExpTextPLELayer(PleConfig(), 0, 0)
    with torch.no_grad():
        for name, p in module.named_parameters():
            scale = 0.3 if "conv1d" in name else 0.1 if p.dim() == 1 else 0.08
            p.copy_((torch.randn_like(p) * scale).to(torch.bfloat16).float())
    module.ple_embedding.forward = lambda rows, cache, **kwargs: rows  # the engine gathers the n-gram rows
    # What the engine keeps in bf16: the projection, the key and query norms, the gated values on
    # their way into the convolution and its normed input.
    for m in (module.key_proj, module.value_proj, module.norm_key, module.norm_query, module.norm_conv):
        m.register_forward_hook(lambda m, i, o: o.to(torch.bfloat16).float())
    module.norm_conv.register_forward_pre_hook(lambda m, i: (i[0].to(torch.bfloat16).float(),))
    return module


def test_ngram_injection_is_the_ple_layers_with_its_window_carried(gpu, ple):
    """The row preparation's three launches over calls of 1, 20 and 1 rows on one n-gram window."""
    channels = STREAMS * HIDDEN
    projection = torch.cat([ple.key_proj.weight, ple.value_proj.weight]).to(torch.bfloat16)
    dw = gpu.upload(bits(projection))
    norms = [gpu.upload(bits(n.weight)) for n in (ple.norm_key, ple.norm_query, ple.norm_conv)]
    conv = gpu.upload(bits(ple.conv1d.weight.reshape(channels, 4)))
    window = gpu.zeros((WINDOW, channels), np.uint16)
    cache = ConvCache()
    for call, rows in enumerate([1, 20, 1]):
        hidden = rand_bf16(rows, channels, seed=20 + call)
        ngram = rand_bf16(rows, EMBED, seed=30 + call)
        dh = gpu.upload(bits(hidden))
        projected = gpu.zeros((rows, 5 * HIDDEN), np.uint16)
        gpu.launch(gpu.kernel("pk_196"), (rows, 5 * HIDDEN // 8), (256,),
                   [gpu.upload(bits(ngram)), i32(EMBED), dw, projected, i32(5 * HIDDEN), i32(5 * HIDDEN), i32(EMBED)])
        gated, normed = gpu.zeros((rows, channels), np.uint16), gpu.zeros((rows, channels), np.uint16)
        gpu.launch(gpu.kernel("pk_172"), (rows,), (1024,),
                   [projected, dh, *norms, gated, normed, u32(HIDDEN), f32(EPS)])
        gpu.launch(gpu.kernel("pk_171"), (-(-channels // 256),), (256,),
                   [gated, normed, conv, window, dh, i32(rows), i32(channels)])
        with torch.no_grad():
            want = hidden.float() + ple(hidden.float()[None], ngram.float()[None], cache)[0]
        # Two steps: the gated values and their normed form are each rounded on both sides, and the
        # f32 sums of the gates may tip a rounding the other way.
        close_to_bf16(bf16_rows(gpu, dh, (rows, channels)), want, steps=2)
        # The window holds the last nine rows of the convolution's input (zeros before the first).
        close_to_bf16(bf16_rows(gpu, window, (WINDOW, channels)), cache.state[0].T, steps=2)
