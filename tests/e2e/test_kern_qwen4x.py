"""The qwen4x layer step's gated delta-rule kernels on the simulated device against transformers'
qwen4_exp functions on CPU torch: the chunked rule (pk_151 then pk_153, the step set's slots 39 and
40), the Qwen set's token-wise rule (pk_60) and staged rule (pk_59) as the layer step runs them for
16 rows or fewer, and the fused decode path (pk_150's convolution with the small product, then
pk_152's rule with the sigmoid-gated norm), with the state carried from one call to the next; the
one- and two-kernel convolutions (pk_37; pk_148 then pk_147) against causal_conv1d_update; and the
gated norm (pk_154) against RMSNormGated with the sigmoid gate; the staged hyper-connection mixer
(pk_166's fold, pk_165's per-stream norm, pk_183's bottleneck activation and pk_164's mix, with the
plain products between them) against GatedResidual after the decoder layer's injection; and the
block indexer's queries and cached keys (pk_169), compressed block keys (pk_168), scores (pk_170)
and selection (pk_174) against QSAIndexer; the attention over the selected positions of 24 heads
over 2 (pk_141, and pk_139 with pk_2's merge) against the module's eager attention with the selection's mask and the output gate. The module turns its indexer queries and keys in bf16
(two products and their sum each rounded), so those are held to two bf16 steps of its values.

Tolerances. The kernels compute in f32 from bf16 inputs and round each result to bf16 once; the
references run in float32 on the same bf16 values. A bf16 output is thus within its rounding
(2^-8 of its size) of the reference plus what another order of f32 sums adds: 2^-9 of the tensor's
largest value. The token-wise and staged states differ from the recurrence's only by the order of
their f32 sums: within 2^-16 of the largest value. The chunked rule takes each decay as exp of a
difference of in-chunk running sums of g (up to some hundreds in size for a head that forgets
fast), whose f32 rounding adds up to 2^-24 of that sum to the exponent: within 2^-16. The fused
rule runs the token-wise rule's arithmetic, so its state and outputs are pk_60's bit for bit, and
its gated norm pk_154's on pk_60's output.
"""
import ctypes

import numpy as np
import pytest
import torch

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists(),
    reason="needs the simulated driver and the kernel image (a build with nvcc)")

modeling = pytest.importorskip("transformers.models.qwen4_exp.modeling_qwen4_exp")

LINEAR = 128
KEY_HEADS, VALUE_HEADS = 2, 4  # value head v reads key head v / 2: a wrong map shows
CHANNELS = 2 * KEY_HEADS * LINEAR + VALUE_HEADS * LINEAR
EPS = 1e-6
SHARED = {"pk_59": 99328, "pk_151": 85760, "pk_153": 90368, "pk_139": 66560}
ROWS = [1, 2, 8, 9, 16, 17, 65, 130]


@pytest.fixture(scope="module")
def gpu():
    torch.set_num_threads(1)
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    d.kernel = lambda name: d.function(d.engine, name)
    for name, size in SHARED.items():  # raised as the engine's sets raise them
        d.check("cuFuncSetAttribute", d.kernel(name), 8, size)
    return d


def bits(t):
    return t.contiguous().to(torch.bfloat16).view(torch.int16).numpy().view(np.uint16)


def bf16_rows(gpu, ptr, shape):
    return torch.from_numpy(gpu.download(ptr, shape, np.uint16).view(np.int16)).view(torch.bfloat16).float()


def rand_bf16(*shape, scale=1.0, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(*shape, generator=g) * scale).to(torch.bfloat16)


def close_to_bf16(got, want, steps=1):
    """got within `steps` bf16 steps (2^-8 of its size each) of want plus 2^-9 of want's largest value."""
    bound = want.abs() * steps / 256 + want.abs().max() / 512
    excess = ((got - want).abs() - bound).max().item()
    assert excess <= 0, f"{excess} beyond the bound"


def i32(v):
    return ctypes.c_int(v)


# ---- the delta rules ----------------------------------------------------------------------------

A_LOG = torch.tensor([-0.5, 0.7, 0.1, -1.2], dtype=torch.float32)  # heads that keep and that forget fast
DT_BIAS = torch.tensor([0.25, -1.5, 0.5, 1.0]).to(torch.bfloat16)


def delta_inputs(rows, seed):
    return rand_bf16(rows, CHANNELS, seed=seed), rand_bf16(rows, 2 * VALUE_HEADS, scale=2.0, seed=seed + 1)


class DeltaRun:
    """One road of the rule over successive calls on one device state."""

    def __init__(self, gpu, road):
        self.gpu, self.road = gpu, road
        self.states = gpu.zeros((VALUE_HEADS, LINEAR, LINEAR), np.float32)
        self.a_log, self.dt_bias = gpu.upload(A_LOG.numpy()), gpu.upload(bits(DT_BIAS))

    def __call__(self, conv, ba, gate=None, weight=None):
        gpu, rows = self.gpu, conv.shape[0]
        out = gpu.zeros((rows, VALUE_HEADS * LINEAR), np.uint16)
        dconv, dba = gpu.upload(bits(conv)), gpu.upload(bits(ba))
        common = [dconv, i32(CHANNELS), dba, i32(2 * VALUE_HEADS), self.a_log, self.dt_bias]
        heads = [i32(rows), i32(KEY_HEADS), i32(VALUE_HEADS)]
        if self.road == "tokens":
            gpu.launch(gpu.kernel("pk_60"), (VALUE_HEADS,), (128,), common + [self.states, out] + heads)
        elif self.road == "staged":
            gpu.launch(gpu.kernel("pk_59"), (VALUE_HEADS, 2), (256,), common + [self.states, out] + heads,
                       shared=SHARED["pk_59"])
        elif self.road == "chunked":
            chunks = (rows + 63) // 64
            sizes = [VALUE_HEADS * chunks * 8192] * 3 + [VALUE_HEADS * chunks * 256] + [KEY_HEADS * chunks * 16384] * 2
            workspace = gpu.zeros(sum(sizes), np.uint8)
            areas, at = [], workspace.value
            for size in sizes:
                areas.append(ctypes.c_uint64(at))
                at += size
            gpu.launch(gpu.kernel("pk_151"), (chunks, VALUE_HEADS), (256,), common + heads + areas,
                       shared=SHARED["pk_151"])
            gpu.launch(gpu.kernel("pk_153"), (VALUE_HEADS, 4), (256,),
                       areas + [dconv, i32(CHANNELS), self.states, out] + heads, shared=SHARED["pk_153"])
        else:  # fused: the rule and the gated norm in one kernel
            gpu.launch(gpu.kernel("pk_152"), (VALUE_HEADS,), (128,),
                       common + [self.states, out] + heads +
                       [gpu.upload(bits(gate)), i32(VALUE_HEADS * LINEAR), gpu.upload(weight.numpy()),
                        ctypes.c_float(EPS), ctypes.c_uint64(0)])
        return (bf16_rows(gpu, out, (rows, VALUE_HEADS, LINEAR)),
                torch.from_numpy(gpu.download(self.states, (VALUE_HEADS, LINEAR, LINEAR), np.float32)))


def recurrence(conv, ba, state):
    """torch_recurrent_gated_delta_rule as GatedDeltaNet calls it, from `state` (None: zeros)."""
    conv, ba = conv.float(), ba.float()
    rows = conv.shape[0]
    key_dim = KEY_HEADS * LINEAR
    q = conv[:, :key_dim].reshape(1, rows, KEY_HEADS, LINEAR)
    k = conv[:, key_dim:2 * key_dim].reshape(1, rows, KEY_HEADS, LINEAR)
    v = conv[:, 2 * key_dim:].reshape(1, rows, VALUE_HEADS, LINEAR)
    beta = ba[:, :VALUE_HEADS].sigmoid()[None]
    g = (-A_LOG.exp() * torch.nn.functional.softplus(ba[:, VALUE_HEADS:] + DT_BIAS.float()))[None]
    out, last = modeling.torch_recurrent_gated_delta_rule(
        q, k, v, g=g, beta=beta, initial_state=None if state is None else state[None], output_final_state=True,
        use_qk_l2norm_in_kernel=True)
    return out[0].float(), last[0].float()


def gated_norm(x, gate, weight):
    norm = modeling.Qwen4ExpTextRMSNormGated(LINEAR, eps=EPS, activation="sigmoid")
    with torch.no_grad():
        norm.weight.copy_(weight)
    return norm(x.reshape(-1, LINEAR).float(), gate.reshape(-1, LINEAR).float()).reshape(x.shape)


@pytest.mark.parametrize("rows", ROWS)
def test_delta_rules_agree_with_the_recurrence_across_calls(gpu, rows):
    roads = ["tokens", "chunked"] + (["staged"] if rows <= 16 else [])
    runs = {road: DeltaRun(gpu, road) for road in roads}
    state = None
    for call in range(2):  # the second call starts from the first one's state
        conv, ba = delta_inputs(rows, seed=10 * rows + call)
        want, state = recurrence(conv, ba, state)
        got = {road: run(conv, ba) for road, run in runs.items()}
        for road, (out, got_state) in got.items():
            close_to_bf16(out, want)
            assert (got_state - state).abs().max() <= state.abs().max() * 2 ** -16, road
        tokens, tokens_state = got["tokens"]
        for road in roads[1:]:
            out, road_state = got[road]
            assert ((out - tokens).abs() <= tokens.abs() / 128 + tokens.abs().max() / 512).all(), road


@pytest.mark.parametrize("rows", [1, 2, 8])
def test_fused_rule_with_its_gated_norm_is_the_token_wise_rule_then_the_norm(gpu, rows):
    fused, tokens = DeltaRun(gpu, "fused"), DeltaRun(gpu, "tokens")
    weight = (1 + 0.2 * rand_bf16(LINEAR, seed=3).float()).to(torch.bfloat16).float()
    state = None
    for call in range(2):
        conv, ba = delta_inputs(rows, seed=100 + 10 * rows + call)
        gate = rand_bf16(rows, VALUE_HEADS * LINEAR, scale=2.0, seed=7 + call)
        out, fused_state = fused(conv, ba, gate, weight)
        plain, tokens_state = tokens(conv, ba)
        assert torch.equal(fused_state, tokens_state)
        # pk_154 on the token-wise output, in place: the fused kernel's bits.
        x = gpu.upload(bits(plain))
        gpu.launch(gpu.kernel("pk_154"), (rows, VALUE_HEADS), (128,),
                   [x, gpu.upload(bits(gate)), i32(VALUE_HEADS * LINEAR), gpu.upload(weight.numpy()), i32(VALUE_HEADS),
                    ctypes.c_float(EPS)])
        assert torch.equal(bf16_rows(gpu, x, (rows, VALUE_HEADS, LINEAR)), out)
        want, state = recurrence(conv, ba, state)
        close_to_bf16(out, gated_norm(want.to(torch.bfloat16), gate.reshape(rows, VALUE_HEADS, LINEAR), weight))


# ---- the convolutions and the fused front ------------------------------------------------------

CONV_W = rand_bf16(CHANNELS, 4, scale=0.5, seed=40)


def conv_reference(mixed, state):
    """causal_conv1d_update with SiLU on [channels, rows], the state the last 3 inputs."""
    s = state.float().t()[None].clone()
    out = modeling.causal_conv1d_update(mixed.float().t()[None], s, CONV_W.float(), activation="silu")
    return out[0].t(), s[0].t()


@pytest.mark.parametrize("rows", [1, 8, 16, 17, 65])
def test_convolutions_match_the_module_and_carry_their_state(gpu, rows):
    stride = CHANNELS + 64  # rows sit in a wider projection output
    weight = gpu.upload(bits(CONV_W))
    one_kernel, two_kernels = gpu.zeros((3, CHANNELS), np.uint16), gpu.zeros((3, CHANNELS), np.uint16)
    state = torch.zeros(3, CHANNELS)
    for call in range(2):
        mixed = rand_bf16(rows, stride, seed=rows + call)
        dmixed = gpu.upload(bits(mixed))
        want, state = conv_reference(mixed[:, :CHANNELS], state)
        outs = []
        for kernel_state, two in ((one_kernel, False), (two_kernels, True)):
            out = gpu.zeros((rows, CHANNELS), np.uint16)
            if two:
                gpu.launch(gpu.kernel("pk_148"), ((CHANNELS + 255) // 256, (rows + 15) // 16), (256,),
                           [dmixed, i32(stride), weight, kernel_state, out, i32(rows), ctypes.c_uint(CHANNELS)])
                gpu.launch(gpu.kernel("pk_147"), ((CHANNELS + 255) // 256,), (256,),
                           [dmixed, i32(stride), kernel_state, i32(rows), ctypes.c_uint(CHANNELS)])
            else:
                gpu.launch(gpu.kernel("pk_37"), ((CHANNELS + 255) // 256,), (256,),
                           [dmixed, i32(stride), weight, kernel_state, out, i32(rows), ctypes.c_uint(CHANNELS)])
            outs.append(bf16_rows(gpu, out, (rows, CHANNELS)))
            assert torch.equal(bf16_rows(gpu, kernel_state, (3, CHANNELS)), state.to(torch.bfloat16).float())
            close_to_bf16(outs[-1], want)
        assert torch.equal(outs[0], outs[1])
        state = state.to(torch.bfloat16).float()


@pytest.mark.parametrize("rows", [1, 3, 8])
def test_fused_front_is_the_convolution_and_the_small_product(gpu, rows):
    hidden, outputs = 320, 2 * VALUE_HEADS
    stride = CHANNELS + 16
    mixed, x = rand_bf16(rows, stride, seed=50 + rows), rand_bf16(rows, hidden, seed=60 + rows)
    matrix = rand_bf16(outputs, hidden, scale=0.1, seed=70)
    weight, dmixed, dx, dm = (gpu.upload(bits(t)) for t in (CONV_W, mixed, x, matrix))
    fused_state, plain_state = gpu.zeros((3, CHANNELS), np.uint16), gpu.zeros((3, CHANNELS), np.uint16)
    fused_conv, fused_y = gpu.zeros((rows, CHANNELS), np.uint16), gpu.zeros((rows, outputs), np.uint16)
    conv_blocks, column_blocks = (CHANNELS + 255) // 256, (outputs + 7) // 8
    gpu.launch(gpu.kernel("pk_150"), (conv_blocks + rows * column_blocks,), (256,),
               [dmixed, i32(stride), weight, fused_state, fused_conv, i32(rows), i32(CHANNELS), i32(conv_blocks), dx,
                i32(hidden), dm, fused_y, i32(outputs), i32(outputs), i32(hidden), i32(column_blocks)])
    plain_conv, plain_y = gpu.zeros((rows, CHANNELS), np.uint16), gpu.zeros((rows, outputs), np.uint16)
    gpu.launch(gpu.kernel("pk_37"), (conv_blocks,), (256,),
               [dmixed, i32(stride), weight, plain_state, plain_conv, i32(rows), ctypes.c_uint(CHANNELS)])
    gpu.launch(gpu.kernel("pk_196"), (rows, column_blocks), (256,),
               [dx, i32(hidden), dm, plain_y, i32(outputs), i32(outputs), i32(hidden)])
    for a, b, shape in ((fused_conv, plain_conv, (rows, CHANNELS)), (fused_y, plain_y, (rows, outputs)),
                        (fused_state, plain_state, (3, CHANNELS))):
        assert np.array_equal(gpu.download(a, shape, np.uint16), gpu.download(b, shape, np.uint16))
    want = torch.nn.functional.linear(x.float(), matrix.float())
    close_to_bf16(bf16_rows(gpu, fused_y, (rows, outputs)), want)


@pytest.mark.parametrize("rows", [1, 9])
def test_gated_norm_matches_the_module(gpu, rows):
    x = rand_bf16(rows, VALUE_HEADS * LINEAR, seed=80)
    gate = rand_bf16(rows, VALUE_HEADS * LINEAR + 32, scale=2.0, seed=81)  # gates in a wider row
    weight = (1 + 0.2 * rand_bf16(LINEAR, seed=82).float()).to(torch.bfloat16).float()
    dx = gpu.upload(bits(x))
    gpu.launch(gpu.kernel("pk_154"), (rows, VALUE_HEADS), (128,),
               [dx, gpu.upload(bits(gate)), i32(VALUE_HEADS * LINEAR + 32), gpu.upload(weight.numpy()),
                i32(VALUE_HEADS), ctypes.c_float(EPS)])
    want = gated_norm(x.reshape(rows, VALUE_HEADS, LINEAR), gate[:, :VALUE_HEADS * LINEAR], weight)
    close_to_bf16(bf16_rows(gpu, dx, (rows, VALUE_HEADS, LINEAR)), want)


# ---- the staged mixer --------------------------------------------------------------------------

STREAMS, HIDDEN, LOWRANK = 4, 512, 64


class Config:  # the module reads only these
    hc_count, hidden_size, hc_lowrank, rms_norm_eps = STREAMS, HIDDEN, LOWRANK, EPS


def gated_residual(seed, gate):
    torch.manual_seed(seed)
    module = modeling.Qwen4ExpTextGatedResidual(Config(), use_combine=gate)
    with torch.no_grad():
        for p in module.parameters():  # bf16-exact weights, so both sides compute one model
            p.copy_((torch.randn_like(p) * (0.1 if p.dim() == 1 else 0.05)).to(torch.bfloat16).float())
    return module


def plain_product(gpu, x, w, n, k, rows):
    y = gpu.zeros((rows, n), np.uint16)
    gpu.launch(gpu.kernel("pk_196"), (rows, 1 if n < 2 else (n + 7) // 8), (256,),
               [x, i32(k), gpu.upload(bits(w)), y, i32(n), i32(n), i32(k)])
    return y


@pytest.mark.parametrize("rows", [1, 9, 65])
@pytest.mark.parametrize("gate", [True, False])
def test_staged_mixer_is_the_gated_residual_after_the_fold(gpu, rows, gate):
    width = STREAMS * HIDDEN
    module = gated_residual(rows, gate)
    hidden = rand_bf16(rows, width, seed=90 + rows)
    out = rand_bf16(rows, HIDDEN, seed=91 + rows)  # the previous half-layer's output
    inject = (2 * torch.rand(rows, STREAMS, generator=torch.Generator().manual_seed(rows))).to(torch.bfloat16)
    extra = rand_bf16(rows, HIDDEN, scale=0.1, seed=92) if not gate else None
    dh = gpu.upload(bits(hidden))
    blocks = (HIDDEN + 255) // 256
    gpu.launch(gpu.kernel("pk_166"), (rows, blocks), (256,),
               [dh, gpu.upload(bits(out)), gpu.upload(bits(inject)), ctypes.c_uint(HIDDEN)])
    folded = hidden.float() + (out.float()[:, None, :] * inject.float()[:, :, None]).flatten(1)
    close_to_bf16(bf16_rows(gpu, dh, (rows, width)), folded)
    folded = bf16_rows(gpu, dh, (rows, width))  # the mixer continues from the device's rows

    normed = gpu.zeros((rows, width), np.uint16)
    gpu.launch(gpu.kernel("pk_165"), (rows,), (1024,),
               [dh, gpu.upload(bits(module.hc_norm.weight)), normed, ctypes.c_uint(HIDDEN), ctypes.c_float(EPS),
                i32(1)])
    down = plain_product(gpu, normed, module.input_mix_weight_down.weight, LOWRANK, width, rows)
    gpu.launch(gpu.kernel("pk_183"), ((rows * LOWRANK + 255) // 256,), (256,), [down, ctypes.c_uint(rows * LOWRANK)])
    up = plain_product(gpu, down, module.input_mix_weight_up.weight, width, LOWRANK, rows)
    logits = plain_product(gpu, normed, module.block_inject_weight.weight, STREAMS, width, rows) if gate else None
    mixed = gpu.zeros((rows, HIDDEN), np.uint16)
    gpu.launch(gpu.kernel("pk_164"), (rows, blocks), (256,),
               [up, normed, logits or ctypes.c_uint64(0), gpu.upload(bits(extra)) if extra is not None else
                ctypes.c_uint64(0), mixed, ctypes.c_uint(HIDDEN)])
    with torch.no_grad():
        want = module(folded)
    if gate:
        want_mixed, hyper, want_inject = want
        assert torch.equal(hyper, folded)
        close_to_bf16(bf16_rows(gpu, logits, (rows, STREAMS)), want_inject)
    else:
        want_mixed = want + extra.float()
    close_to_bf16(bf16_rows(gpu, mixed, (rows, HIDDEN)), want_mixed)


# ---- the block indexer -------------------------------------------------------------------------

RATIO, BUDGET, INDEXER_HEADS, INDEXER_HEAD, ROTARY = 4, 16, 4, 128, 64


class IndexerConfig:  # the module reads only these
    hidden_size, rms_norm_eps = 256, EPS
    indexer_n_heads, indexer_kv_heads, indexer_head_dim = INDEXER_HEADS, 1, INDEXER_HEAD
    indexer_budget, indexer_compress_ratio = BUDGET, RATIO


def rotary(tokens, theta=1e7):
    inv = 1.0 / theta ** (torch.arange(0, ROTARY, 2).float() / ROTARY)
    freqs = torch.arange(tokens).float()[:, None] * inv[None]
    emb = torch.cat([freqs, freqs], dim=-1)[None]
    return emb.cos().to(torch.bfloat16), emb.sin().to(torch.bfloat16)


@pytest.mark.parametrize("tokens", [20, 41])
def test_block_scores_and_selection_are_the_indexers(gpu, tokens, monkeypatch):
    torch.manual_seed(tokens)
    module = modeling.Qwen4ExpTextQSAIndexer(IndexerConfig(), 0)
    with torch.no_grad():
        for p in module.parameters():
            p.copy_(torch.randn_like(p) * (0.1 if p.dim() == 1 else 0.06))
    module = module.to(torch.bfloat16)
    seen = {}
    real_select = modeling.select_compression_indices

    def select(scores, *args, **kwargs):
        seen["scores"] = scores[0].clone()
        return real_select(scores, *args, **kwargs)

    monkeypatch.setattr(modeling, "select_compression_indices", select)
    module.q_layernorm.register_forward_hook(lambda m, i, o: seen.__setitem__("q", o))
    module.k_layernorm.register_forward_hook(lambda m, i, o: seen.__setitem__("k", o))
    module.index_qk_proj.register_forward_hook(lambda m, i, o: seen.__setitem__("qk", o))
    cos, sin = rotary(tokens)
    hidden = rand_bf16(1, tokens, IndexerConfig.hidden_size, seed=tokens)
    with torch.no_grad():
        want = module(hidden, (cos, sin), torch.arange(tokens + 1))[0]
        queries = modeling.apply_rotary_pos_emb(seen["q"], cos=cos, sin=sin, unsqueeze_dim=2)[0]
        keys = modeling.apply_rotary_pos_emb(seen["k"].unsqueeze(2), cos=cos[:, ::RATIO], sin=sin[:, ::RATIO],
                                             unsqueeze_dim=2).squeeze(2)[0]
    blocks = keys.shape[0]
    positions = gpu.upload(np.arange(tokens, dtype=np.uint32))

    # The queries and the cached keys from the projection (pk_169), the compressed keys (pk_168).
    width = INDEXER_HEADS * INDEXER_HEAD
    tables = [gpu.upload(bits(t[0, :, :ROTARY // 2])) for t in (cos, sin)]
    got_queries, key_cache = gpu.zeros((tokens, width), np.uint16), gpu.zeros((tokens, INDEXER_HEAD), np.uint16)
    gpu.launch(gpu.kernel("pk_169"), (tokens, INDEXER_HEADS + 1), (128,),
               [gpu.upload(bits(seen["qk"][0])), gpu.upload(bits(module.q_layernorm.weight)), *tables,
                i32(width + INDEXER_HEAD), positions, got_queries, key_cache, ctypes.c_uint(INDEXER_HEADS),
                ctypes.c_float(EPS)])
    # The module turns its bf16 queries in bf16 (two products and their sum each rounded): two steps.
    close_to_bf16(bf16_rows(gpu, got_queries, (tokens, INDEXER_HEADS, INDEXER_HEAD)), queries.float(), steps=2)
    assert torch.equal(bf16_rows(gpu, key_cache, (tokens, INDEXER_HEAD)), seen["qk"][0, :, width:].float())
    compressed = gpu.zeros((blocks, INDEXER_HEAD), np.uint16)
    for first, end in ((0, tokens // 2), (tokens // 2, tokens)):  # two calls, the second finishing a block
        gpu.launch(gpu.kernel("pk_168"), ((end - first + 3) // 4 + 1,), (128,),
                   [key_cache, gpu.upload(bits(module.k_layernorm.weight)), *tables, i32(RATIO),
                    ctypes.c_uint64(positions.value + 4 * first), compressed, ctypes.c_uint(end - first),
                    ctypes.c_float(EPS)])
    complete = tokens // RATIO
    close_to_bf16(bf16_rows(gpu, compressed, (blocks, INDEXER_HEAD))[:complete], keys[:complete].float(), steps=2)
    scores = gpu.zeros((tokens, blocks), np.float32)
    gpu.launch(gpu.kernel("pk_170"), ((blocks + 127) // 128, (tokens + 15) // 16), (128,),
               [gpu.upload(bits(queries.reshape(tokens, -1))), gpu.upload(bits(keys)), positions, scores,
                ctypes.c_uint(tokens), i32(blocks), i32(INDEXER_HEADS * INDEXER_HEAD),
                ctypes.c_float(1 / INDEXER_HEAD ** 0.5)])
    got = got_scores = torch.from_numpy(gpu.download(scores, (tokens, blocks), np.float32))
    visible = (torch.arange(blocks)[None] + 1) * RATIO <= torch.arange(tokens)[:, None] + 1
    torch.testing.assert_close(got[visible], seen["scores"][visible].float(), rtol=1e-5, atol=1e-5)
    assert torch.isneginf(got[~visible]).all()

    width = BUDGET + RATIO - 1
    selection, counts = gpu.zeros((tokens, width), np.int32), gpu.zeros(tokens, np.int32)
    gpu.launch(gpu.kernel("pk_174"), (tokens,), (1024,),
               [scores, i32(blocks), positions, selection, counts, i32(RATIO), i32(width),
                ctypes.c_uint(BUDGET // RATIO), ctypes.c_uint(min(blocks, 16384))], shared=min(blocks, 16384) * 4)
    got = torch.from_numpy(gpu.download(selection, (tokens, width), np.int32))
    # The unfinished block's positions follow the picks as the module places them.
    picks = BUDGET // RATIO
    assert torch.equal(got[:, picks * RATIO:], want[:, picks * RATIO:].to(torch.int32))
    # The picks: the module's best blocks by score. Blocks of equal scores (relu makes many 0.0) may be
    # taken in another order or in another choice among equals: torch's topk leaves that open; the
    # kernel takes the lowest index first. So each row picks the same scores, best first.
    def picked(selection):
        first = selection[:, :picks * RATIO:RATIO]
        assert torch.equal(selection[:, :picks * RATIO],
                           torch.where(first[..., None] >= 0, first[..., None] + torch.arange(RATIO), -1).flatten(1))
        return torch.where(first >= 0, first // RATIO, -1)
    def picked_scores(blocks):
        return torch.where(blocks >= 0, got_scores.gather(1, blocks.clamp_min(0).long()), float("-inf"))
    ours, theirs = picked(got), picked(want.to(torch.int32))
    assert torch.equal(picked_scores(ours), picked_scores(theirs).sort(-1, descending=True).values)
    ties = picked_scores(ours)[:, :-1] == picked_scores(ours)[:, 1:]
    assert (ours[:, 1:][ties & (ours[:, 1:] >= 0)] > ours[:, :-1][ties & (ours[:, 1:] >= 0)]).all()
    assert torch.equal(torch.from_numpy(gpu.download(counts, tokens, np.int32)), (want >= 0).sum(-1).to(torch.int32))


# ---- attention over the selected positions -----------------------------------------------------

HEADS, KV_HEADS, HEAD = 24, 2, 256
SELECTED_SCALE = 0.09016844  # log2(e) / 16


class AttentionStub(torch.nn.Module):  # what eager_attention_forward reads of its module
    num_key_value_groups = HEADS // KV_HEADS


@pytest.mark.parametrize("rows,start", [(1, 40), (8, 30), (9, 0), (20, 30)])
def test_attention_over_the_selected_positions_is_the_masked_attention(gpu, rows, start):
    """pk_141 (the road of 9 rows or more) and pk_139 with pk_2's merge (8 rows or fewer) alike."""
    length = start + rows
    width = BUDGET + RATIO - 1
    g = torch.Generator().manual_seed(rows)
    queries = rand_bf16(rows, HEADS, HEAD, seed=1)
    mixed = rand_bf16(rows, HEADS, 2, HEAD, scale=2.0, seed=2)  # [query, gate] a head; the gates are read
    keys, values = rand_bf16(length, KV_HEADS, HEAD, seed=3), rand_bf16(length, KV_HEADS, HEAD, seed=4)
    selection = torch.full((rows, width), -1, dtype=torch.int32)
    for t in range(rows):
        seen = start + t + 1
        picked = torch.randperm(seen, generator=g)[:min(seen, width - 3)]
        selection[t, torch.randperm(width, generator=g)[:picked.numel()]] = picked.to(torch.int32)
    selection[0, 0] = start + 5  # a later position than row 0's: never attended
    positions = torch.arange(start, length, dtype=torch.int32)
    dq, dm, dk, dv = (gpu.upload(bits(t)) for t in (queries, mixed, keys, values))
    dsel, dpos = gpu.upload(selection.numpy()), gpu.upload(positions.numpy())
    out = gpu.zeros((rows, HEADS * HEAD), np.uint16)
    gpu.launch(gpu.kernel("pk_141"), ((rows + 1) // 2,), (128,),
               [dq, i32(HEADS * HEAD), dm, i32(HEADS * 2 * HEAD), dk, dv, dsel, out, i32(HEADS * HEAD), dpos,
                i32(width), ctypes.c_uint(rows), ctypes.c_float(SELECTED_SCALE)])
    pieces = (width + 127) // 128
    partials = gpu.zeros((rows, HEADS, pieces, HEAD + 2), np.float32)
    split_out = gpu.zeros((rows, HEADS * HEAD), np.uint16)
    gpu.launch(gpu.kernel("pk_139"), (pieces, KV_HEADS, rows), (256,),
               [dq, i32(HEADS * HEAD), dk, dv, dsel, dpos, ctypes.c_uint(width), ctypes.c_float(SELECTED_SCALE),
                partials], shared=SHARED["pk_139"])
    gpu.launch(gpu.kernel("pk_2"), (rows, HEADS), (256,),
               [partials, i32(pieces), dm, i32(HEADS * 2 * HEAD), split_out, i32(HEADS * HEAD), i32(HEADS)])
    mask = torch.full((rows, length), float("-inf"))
    for t in range(rows):
        for p in selection[t].tolist():
            if 0 <= p <= start + t:
                mask[t, p] = 0.0
    want, _ = modeling.eager_attention_forward(
        AttentionStub(), queries.float().transpose(0, 1)[None], keys.float().transpose(0, 1)[None],
        values.float().transpose(0, 1)[None], mask[None, None], scaling=HEAD ** -0.5)
    want = want[0] * torch.sigmoid(mixed[:, :, 1].float())
    for got in (out, split_out):
        close_to_bf16(bf16_rows(gpu, got, (rows, HEADS, HEAD)), want)
