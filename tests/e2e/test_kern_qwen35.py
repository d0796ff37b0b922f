"""The Qwen 3.5 layer step's kernels on the simulated device against transformers' own Qwen 3.5
functions on CPU torch: the gated delta rule (chunked, pk_59, and token by token, pk_60), the causal
convolution with its state (pk_37), the zero-centred norms (pk_188, pk_189), the gated norm (pk_58),
the query/key norm with the partial rotary and the cache write (pk_135), and the gated attention
of prompt rows (pk_1) and of one decode row in 16 splits (pk_3, then pk_2).

Tolerances. The kernels compute in f32 from bf16 inputs and round their result to bf16 once; the
references run in float32 on the same bf16 values. A bf16 output is thus within its rounding
(2^-8 of its size) of the reference, plus what a different order of f32 sums adds: 2^-9 of the
tensor's largest value. The delta rule's f32 state differs from the reference's only by the order
of its f32 sums (the chunked reference reorders them far more than pk_59 does): within 2^-14 of
the state's largest value. pk_59 and pk_60 differ from each other only by the order in which four
partial sums of 32 keys meet: their states lie within 2^-18 of the largest value, and each output
within one bf16 step (2^-7 of its size) of the other.
"""
import ctypes
import math

import numpy as np
import pytest
import torch

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists(),
    reason="needs the simulated driver and the kernel image (a build with nvcc)")

modeling = pytest.importorskip("transformers.models.qwen3_5.modeling_qwen3_5")

HEAD, LINEAR = 256, 128
EPS = 1e-6
SCALE_BITS = 0x3DB8AA3B  # log2(e) / sqrt(256)
CHUNKED_SHARED = 99328


@pytest.fixture(scope="module")
def gpu():
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    d.kernel = lambda name: d.function(d.engine, name)
    # pk_59 asks for more dynamic shared memory than a kernel gets unasked, as the engine raises it.
    d.check("cuFuncSetAttribute", d.kernel("pk_59"), 8, CHUNKED_SHARED)
    return d


def bits(t):
    return t.contiguous().to(torch.bfloat16).view(torch.int16).numpy().view(np.uint16)


def bf16_of(array):
    return torch.from_numpy(np.ascontiguousarray(array).view(np.int16)).view(torch.bfloat16)


def bf16_rows(gpu, ptr, shape):
    return bf16_of(gpu.download(ptr, shape, np.uint16)).float()


def rand_bf16(*shape, scale=1.0, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(*shape, generator=g) * scale).to(torch.bfloat16)


def close_to_bf16(got, want):
    """got (bf16 values) within its rounding of want plus 2^-9 of want's largest value."""
    bound = want.abs() / 256 + want.abs().max() / 512
    excess = ((got - want).abs() - bound).max().item()
    assert excess <= 0, f"{excess} beyond the bound"


def uint(v):
    return ctypes.c_uint(v)


def i32(v):
    return ctypes.c_int(v)


def f32(v):
    return ctypes.c_float(v)


# ---- gated delta rule -------------------------------------------------------------------------

KEY_HEADS, VALUE_HEADS = 1, 2  # value head v reads key head v / (nv / nk): a wrong map shows
CHANNELS = 2 * KEY_HEADS * LINEAR + VALUE_HEADS * LINEAR


def delta_inputs(tokens, seed):
    conv = rand_bf16(tokens, CHANNELS, seed=seed)
    ba = rand_bf16(tokens, 2 * VALUE_HEADS, scale=2.0, seed=seed + 1)
    a_log = torch.tensor([-0.5, 0.7], dtype=torch.float32)  # one head keeps, the other forgets fast
    dt_bias = torch.tensor([0.25, -1.5]).to(torch.bfloat16)
    return conv, ba, a_log, dt_bias


def run_delta(gpu, chunked, inputs, states=None):
    conv, ba, a_log, dt_bias = inputs
    tokens = conv.shape[0]
    if states is None:
        states = gpu.zeros((VALUE_HEADS, LINEAR, LINEAR), np.float32)
    out = gpu.zeros((tokens, VALUE_HEADS * LINEAR), np.uint16)
    args = [gpu.upload(bits(conv)), i32(CHANNELS), gpu.upload(bits(ba)), i32(2 * VALUE_HEADS),
            gpu.upload(a_log.numpy()), gpu.upload(bits(dt_bias)), states, out, i32(tokens), i32(KEY_HEADS),
            i32(VALUE_HEADS)]
    if chunked:
        gpu.launch(gpu.kernel("pk_59"), (VALUE_HEADS, 2), (256,), args, shared=CHUNKED_SHARED)
    else:
        gpu.launch(gpu.kernel("pk_60"), (VALUE_HEADS,), (128,), args)
    return (bf16_rows(gpu, out, (tokens, VALUE_HEADS, LINEAR)),
            torch.from_numpy(gpu.download(states, (VALUE_HEADS, LINEAR, LINEAR), np.float32)), states)


def delta_reference(rule, inputs):
    conv, ba, a_log, dt_bias = (t.float() for t in inputs)
    tokens = conv.shape[0]
    q = conv[:, :KEY_HEADS * LINEAR].view(1, tokens, KEY_HEADS, LINEAR)
    k = conv[:, KEY_HEADS * LINEAR:2 * KEY_HEADS * LINEAR].view(1, tokens, KEY_HEADS, LINEAR)
    v = conv[:, 2 * KEY_HEADS * LINEAR:].view(1, tokens, VALUE_HEADS, LINEAR)
    q, k = (x.repeat_interleave(VALUE_HEADS // KEY_HEADS, dim=2) for x in (q, k))
    beta = ba[:, :VALUE_HEADS].sigmoid()[None]
    g = (-a_log.exp() * torch.nn.functional.softplus(ba[:, VALUE_HEADS:] + dt_bias))[None]
    out, state = rule(q, k, v, g=g, beta=beta, initial_state=None, output_final_state=True,
                      use_qk_l2norm_in_kernel=True)
    return out[0].float(), state[0].float()


@pytest.mark.parametrize("tokens", [2, 63, 64, 65, 130])
def test_delta_rules_match_transformers_and_each_other(gpu, tokens):
    inputs = delta_inputs(tokens, seed=tokens)
    chunked, chunked_state, _ = run_delta(gpu, True, inputs)
    stepped, stepped_state, _ = run_delta(gpu, False, inputs)
    for rule in (modeling.torch_recurrent_gated_delta_rule, modeling.torch_chunk_gated_delta_rule):
        want, want_state = delta_reference(rule, inputs)
        for got, got_state in ((chunked, chunked_state), (stepped, stepped_state)):
            close_to_bf16(got, want)
            assert (got_state - want_state).abs().max() <= want_state.abs().max() * 2 ** -14
    assert (chunked_state - stepped_state).abs().max() <= stepped_state.abs().max() * 2 ** -18
    assert ((chunked - stepped).abs() <= stepped.abs() / 128).all()


def test_delta_state_carries_across_calls(gpu):
    inputs = delta_inputs(137, seed=9)
    whole, whole_state, _ = run_delta(gpu, True, inputs)
    for chunked in (True, False):
        first, _, states = run_delta(gpu, chunked, [t[:100] if t.dim() == 2 else t for t in inputs])
        rest, state, _ = run_delta(gpu, chunked, [t[100:] if t.dim() == 2 else t for t in inputs], states)
        got = torch.cat([first, rest])
        want, want_state = delta_reference(modeling.torch_recurrent_gated_delta_rule, inputs)
        close_to_bf16(got, want)
        assert (state - want_state).abs().max() <= want_state.abs().max() * 2 ** -14
        if chunked:  # the same sums in the same order: the split changes nothing
            assert torch.equal(got, whole) and torch.equal(state, whole_state)


# ---- causal convolution -------------------------------------------------------------------------

def test_convolution_matches_transformers_with_its_state(gpu):
    value = VALUE_HEADS * LINEAR
    width = CHANNELS + value  # mixed rows: q, k, v channels, then z
    weight = rand_bf16(CHANNELS, 4, scale=0.5, seed=20)
    state = gpu.zeros((3, CHANNELS), np.uint16)
    dw = gpu.upload(bits(weight))
    conv_state = torch.zeros(1, CHANNELS, 4)  # transformers keeps the last 4 inputs, the conv reads them all
    for call, tokens in enumerate((5, 1, 7)):
        mixed = rand_bf16(tokens, width, seed=21 + call)
        out = gpu.zeros((tokens, CHANNELS), np.uint16)
        gpu.launch(gpu.kernel("pk_37"), ((CHANNELS + 255) // 256,), (256,),
                   [gpu.upload(bits(mixed)), i32(width), dw, state, out, i32(tokens), uint(CHANNELS)])
        got = bf16_rows(gpu, out, (tokens, CHANNELS))
        want = modeling.causal_conv1d_update(mixed[:, :CHANNELS].float().T[None].contiguous(), conv_state,
                                             weight.float(), None, "silu")
        close_to_bf16(got, want[0].T)
        kept = bf16_rows(gpu, state, (3, CHANNELS))
        assert torch.equal(kept, conv_state[0, :, 1:].T), f"call {call}: the state is not the last three inputs"


# ---- norms ---------------------------------------------------------------------------------------

def zero_centred_norm(weight):
    norm = modeling.Qwen3_5RMSNorm(weight.numel(), eps=EPS)
    norm.weight.data.copy_(weight.float())
    return norm


@pytest.mark.parametrize("width", [256, 1000, 8192])
def test_residual_norms_match_transformers(gpu, width):
    rows = 3
    block = width if width >= 1024 else (width + 31) // 32 * 32
    block = min(block, 1024)
    x, added = rand_bf16(rows, width, scale=3, seed=width), rand_bf16(rows, width, seed=width + 1)
    weight = rand_bf16(width, scale=0.5, seed=width + 2)
    dw, out = gpu.upload(bits(weight)), gpu.zeros((rows, width), np.uint16)
    norm = zero_centred_norm(weight)
    gpu.launch(gpu.kernel("pk_188"), (rows,), (block,), [gpu.upload(bits(x)), dw, out, uint(width), f32(EPS)])
    with torch.no_grad():
        close_to_bf16(bf16_rows(gpu, out, (rows, width)), norm(x.float()))
    residual = gpu.upload(bits(x))
    gpu.launch(gpu.kernel("pk_189"), (rows,), (block,),
               [residual, gpu.upload(bits(added)), dw, out, uint(width), f32(EPS)])
    summed = x + added  # bf16 + bf16, rounded once, as the residual stream keeps it
    assert torch.equal(bf16_rows(gpu, residual, (rows, width)), summed.float())
    with torch.no_grad():
        close_to_bf16(bf16_rows(gpu, out, (rows, width)), norm(summed.float()))


def test_gated_norm_matches_transformers(gpu):
    tokens, value = 4, VALUE_HEADS * LINEAR
    width = CHANNELS + value
    x = rand_bf16(tokens, value, seed=30)
    mixed = rand_bf16(tokens, width, scale=2, seed=31)
    # The loader keeps this weight f32 at bf16 precision.
    weight = rand_bf16(LINEAR, seed=32).float()
    dx = gpu.upload(bits(x))
    z = gpu.upload(bits(mixed))
    z_at = ctypes.c_uint64(z.value + CHANNELS * 2)
    gpu.launch(gpu.kernel("pk_58"), (tokens, VALUE_HEADS), (128,),
               [dx, z_at, i32(width), gpu.upload(weight.numpy()), i32(VALUE_HEADS), f32(EPS)])
    norm = modeling.Qwen3_5RMSNormGated(LINEAR, eps=EPS)
    norm.weight.data.copy_(weight)
    with torch.no_grad():
        want = norm(x.float().view(tokens, VALUE_HEADS, LINEAR),
                    mixed[:, CHANNELS:].float().view(tokens, VALUE_HEADS, LINEAR))
    close_to_bf16(bf16_rows(gpu, dx, (tokens, VALUE_HEADS, LINEAR)), want)


# ---- full attention ---------------------------------------------------------------------------

ROTARY, THETA = 64, 10000.0  # partial_rotary_factor 0.25 of a 256-wide head


def rotary_tables(positions):
    inv = 1.0 / (THETA ** (torch.arange(0, ROTARY, 2, dtype=torch.float32) / ROTARY))
    angle = torch.arange(positions, dtype=torch.float32)[:, None] * inv[None]
    return angle.cos().to(torch.bfloat16), angle.sin().to(torch.bfloat16)


class Attention:
    """One full-attention layer's rows on the device: mixed rows [query, gate] a head, then keys
    and values; a cache of `context` positions."""

    def __init__(self, gpu, heads, kv, tokens, context, seed):
        self.gpu, self.heads, self.kv, self.context = gpu, heads, kv, context
        self.width = heads * 2 * HEAD + 2 * kv * HEAD
        self.mixed = rand_bf16(tokens, self.width, scale=2, seed=seed)
        self.q_w, self.k_w = rand_bf16(HEAD, scale=0.5, seed=seed + 1), rand_bf16(HEAD, scale=0.5, seed=seed + 2)
        self.cos, self.sin = rotary_tables(context)
        self.keys = gpu.zeros((context, kv, HEAD), np.uint16)
        self.values = gpu.zeros((context, kv, HEAD), np.uint16)
        self.d_mixed = gpu.upload(bits(self.mixed))

    def norm_rotate_write(self, positions):
        gpu, tokens = self.gpu, len(positions)
        queries = gpu.zeros((tokens, self.heads, HEAD), np.uint16)
        gpu.launch(gpu.kernel("pk_135"), (tokens, self.heads + 2 * self.kv), (128,),
                   [self.d_mixed, i32(self.width), gpu.upload(bits(self.q_w)), gpu.upload(bits(self.k_w)),
                    gpu.upload(bits(self.cos)), gpu.upload(bits(self.sin)), uint(ROTARY // 2),
                    gpu.upload(np.array(positions, np.int32)), queries, self.keys, self.values, uint(self.heads),
                    uint(self.kv), f32(EPS)])
        return queries

    def parts(self):
        t = self.mixed.shape[0]
        qg = self.mixed[:, :self.heads * 2 * HEAD].float().view(t, self.heads, 2, HEAD)
        k = self.mixed[:, self.heads * 2 * HEAD:self.heads * 2 * HEAD + self.kv * HEAD].float().view(t, self.kv, HEAD)
        v = self.mixed[:, self.heads * 2 * HEAD + self.kv * HEAD:].float().view(t, self.kv, HEAD)
        return qg[:, :, 0], qg[:, :, 1], k, v

    def reference_rows(self, positions):
        """transformers' norm and rotary in float32 on the bf16 rows: queries and keys [token, head, 256]."""
        q, _, k, _ = self.parts()
        with torch.no_grad():
            qn, kn = zero_centred_norm(self.q_w)(q), zero_centred_norm(self.k_w)(k)
        index = torch.tensor(positions)
        cos = torch.cat([self.cos.float()[index]] * 2, -1)[None]
        sin = torch.cat([self.sin.float()[index]] * 2, -1)[None]
        rq, rk = modeling.apply_rotary_pos_emb(qn.transpose(0, 1)[None], kn.transpose(0, 1)[None], cos, sin)
        return rq[0].transpose(0, 1), rk[0].transpose(0, 1)


def gated_attention_reference(queries, gates, keys, values, positions, heads, kv):
    """softmax(q k / 16) v over the cache up to each row's position, times sigmoid of the gate."""
    group = heads // kv
    out = torch.empty(len(positions), heads, HEAD)
    for t, p in enumerate(positions):
        for h in range(heads):
            k, v = keys[:p + 1, h // group], values[:p + 1, h // group]
            weights = torch.softmax(k @ queries[t, h] / math.sqrt(HEAD), 0)
            out[t, h] = (weights @ v) * torch.sigmoid(gates[t, h])
    return out


@pytest.mark.parametrize("heads,kv", [(2, 2), (16, 2)], ids=["group 1", "group 8"])
def test_qk_norm_rotary_and_cache_write_match_transformers(gpu, heads, kv):
    positions = [0, 1, 7, 30, 31]
    a = Attention(gpu, heads, kv, len(positions), 32, seed=heads)
    queries = a.norm_rotate_write(positions)
    want_q, want_k = a.reference_rows(positions)
    close_to_bf16(bf16_rows(gpu, queries, (len(positions), heads, HEAD)), want_q)
    cached_k = bf16_rows(gpu, a.keys, (a.context, kv, HEAD))
    cached_v = bf16_rows(gpu, a.values, (a.context, kv, HEAD))
    close_to_bf16(cached_k[positions], want_k)
    assert torch.equal(cached_v[positions], a.parts()[3])
    untouched = [p for p in range(a.context) if p not in positions]
    assert not cached_k[untouched].any() and not cached_v[untouched].any()


def scale():
    return ctypes.c_float.from_buffer_copy(ctypes.c_uint32(SCALE_BITS))


@pytest.mark.parametrize("heads,kv", [(2, 2), (16, 2)], ids=["group 1", "group 8"])
def test_attention_of_prompt_rows_and_of_one_row_match_torch(gpu, heads, kv):
    group = heads // kv
    context = 48
    # A prompt of 40 rows fills the cache; rows 35 .. 39 are attended again as a 5-row chunk, and
    # each of positions 3 (most splits empty) and 39 as one decode row.
    a = Attention(gpu, heads, kv, 40, context, seed=40 + heads)
    all_rows = a.norm_rotate_write(list(range(40)))
    queries, gates = bf16_rows(gpu, all_rows, (40, heads, HEAD)), a.parts()[1]
    keys = bf16_rows(gpu, a.keys, (context, kv, HEAD))
    values = bf16_rows(gpu, a.values, (context, kv, HEAD))
    q_stride, out_stride = heads * HEAD, heads * HEAD

    chunk = list(range(35, 40))
    n = len(chunk)
    per = max(1, 16 // group)  # the launcher's geometry (group 8: grid 3, 512 threads, 41088 bytes)
    grid, threads, shared = (n + per - 1) // per, group * per * 32, group * per * 512 + 32896
    rows = ctypes.c_uint64(all_rows.value + chunk[0] * q_stride * 2)
    mixed_rows = ctypes.c_uint64(a.d_mixed.value + chunk[0] * a.width * 2)
    out = gpu.zeros((n, heads, HEAD), np.uint16)
    gpu.launch(gpu.kernel("pk_1"), (grid, kv), (threads,),
               [rows, i32(q_stride), mixed_rows, i32(a.width), a.keys, a.values,
                gpu.upload(np.array(chunk, np.int32)), out, i32(out_stride), i32(n), i32(heads), i32(kv), i32(per),
                scale()], shared=shared)
    want = gated_attention_reference(queries[chunk], gates[chunk], keys, values, chunk, heads, kv)
    close_to_bf16(bf16_rows(gpu, out, (n, heads, HEAD)), want)

    for position in (3, 39):
        row = ctypes.c_uint64(all_rows.value + position * q_stride * 2)
        partials = gpu.zeros((heads, 16, 258), np.float32)
        gpu.launch(gpu.kernel("pk_3"), (1, kv, 16), (group * 32,),
                   [row, i32(q_stride), a.keys, a.values, gpu.upload(np.array([position], np.int32)), i32(1),
                    i32(heads), i32(kv), scale(), partials, i32(16)], shared=group * 512 + 32896)
        out = gpu.zeros((1, heads, HEAD), np.uint16)
        gated = ctypes.c_uint64(a.d_mixed.value + position * a.width * 2)
        gpu.launch(gpu.kernel("pk_2"), (1, heads), (256,),
                   [partials, i32(16), gated, i32(a.width), out, i32(out_stride), i32(heads)])
        want = gated_attention_reference(queries[[position]], gates[[position]], keys, values, [position], heads, kv)
        close_to_bf16(bf16_rows(gpu, out, (1, heads, HEAD)), want)
