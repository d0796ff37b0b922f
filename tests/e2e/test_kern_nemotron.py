"""The Nemotron-H layer step's kernels on the simulated device against transformers' own Nemotron-H
functions on CPU torch: the Mamba-2 mixer (the plain product pk_196 for in_proj and out_proj, the
convolution with its state pk_122, the scan chunked over pk_125, pk_126, pk_128, pk_127 and pk_129
and row by row with pk_130, the gated grouped norm pk_123) against `NemotronHMamba2Mixer` and its
chunked and sequential torch scans, and the attention (the cache write pk_124, one decode row in 16
splits through pk_121 and pk_120, prompt rows through pk_132 on the same cache) against
transformers' eager attention. Sizes the engine runs: Mamba heads of 64 channels, a state of 128,
a convolution of width 4, attention heads of 128.

Tolerances. The kernels compute in f32 from bf16 inputs and round each result to bf16 once; the
references run in float32 on the same bf16 values. Each stage's bf16 output is thus within its
rounding (2^-8 of its size) of the reference, plus what a different order of f32 sums adds: 2^-9
of the tensor's largest value. The SSM state is f32 on both sides and differs only by the order of
its sums: within 2^-16 of its largest value (2^-19 is the worst seen). The whole mixer rounds the
outputs of its stages to bf16 where transformers' float32 run does not, and the state takes in
those rounded rows: the layer's output lies within 2^-5 of its largest value (2^-7 seen), the
final state within 2^-6 (2^-7.8 seen), the convolution state within 2^-6 (its inputs are the
rounded in_proj rows). The engine's two scans sum in different orders (the chunked one through
exponentials of in-chunk cumulative sums): their states agree within 2^-18 of the largest value
(2^-21 seen), their outputs within one bf16 step (2^-7 of each value, plus 2^-12 of the largest),
neither bent to the other's bits; a prompt split over two passes agrees with one pass within the
same bounds.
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

modeling = pytest.importorskip("transformers.models.nemotron_h.modeling_nemotron_h")
transformers = pytest.importorskip("transformers")

HEAD_DIM, STATE, CONV = 64, 128, 4
HEADS, GROUPS, HIDDEN = 4, 2, 128  # two heads a group: a wrong group map shows
INNER = HEADS * HEAD_DIM
CONV_DIM = INNER + 2 * GROUPS * STATE
WIDTH = 2 * INNER + 2 * GROUPS * STATE + HEADS  # z, x B C, dt
EPS = 1e-5
CHUNK = 128
ATTENTION_SHARED = 81920  # pk_132's dynamic shared memory, as the engine raises it
SCALE = 0.12751743  # log2(e) / sqrt(128)


@pytest.fixture(scope="module", autouse=True)
def one_torch_thread():
    # The references are many small operations: torch's thread pool beside the simulator's threads
    # makes them a hundred times slower.
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


@pytest.fixture(scope="module")
def gpu():
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    d.kernel = lambda name: d.function(d.engine, name)
    d.check("cuFuncSetAttribute", d.kernel("pk_132"), 8, ATTENTION_SHARED)
    return d


def bits(t):
    return t.detach().contiguous().to(torch.bfloat16).view(torch.int16).numpy().view(np.uint16)


def bf16_rows(gpu, ptr, shape):
    raw = gpu.download(ptr, shape, np.uint16)
    return torch.from_numpy(np.ascontiguousarray(raw).view(np.int16)).view(torch.bfloat16).float()


def f32_rows(gpu, ptr, shape):
    return torch.from_numpy(gpu.download(ptr, shape, np.float32))


def at(ptr, elements, size=2):
    return ctypes.c_uint64(ptr.value + elements * size)


def i32(v):
    return ctypes.c_int(v)


def f32(v):
    return ctypes.c_float(v)


def close_to_bf16(got, want):
    """got (bf16 values) within its rounding of want plus 2^-9 of want's largest value."""
    bound = want.abs() / 256 + want.abs().max() / 512
    excess = ((got - want).abs() - bound).max().item()
    assert excess <= 0, f"{excess} beyond the bound"


def within(got, want, fraction):
    assert (got - want).abs().max() <= want.abs().max() * fraction


def same_within_a_step(a, b):
    assert ((a - b).abs() <= b.abs() / 128 + b.abs().max() / 4096).all()


# ---- the Mamba-2 mixer ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def mixer():
    config = transformers.NemotronHConfig(
        hidden_size=HIDDEN, mamba_num_heads=HEADS, mamba_head_dim=HEAD_DIM, ssm_state_size=STATE, n_groups=GROUPS,
        conv_kernel=CONV, chunk_size=CHUNK, layer_norm_epsilon=EPS, hybrid_override_pattern="M",
        num_hidden_layers=1, num_attention_heads=4, num_key_value_heads=2, head_dim=128, vocab_size=64)
    torch.manual_seed(29)
    m = modeling.NemotronHMamba2Mixer(config, layer_idx=0).eval()
    with torch.no_grad():
        # Heads that keep and heads that forget fast; time steps around softplus(0); a norm weight
        # that is not all ones. Every weight is a bf16 value, as the pack holds it.
        m.A_log.copy_(torch.tensor([-1.0, 0.0, 0.7, 1.5]))
        m.dt_bias.copy_(torch.tensor([0.5, -1.0, 0.0, -2.0]))
        m.D.copy_(torch.tensor([1.0, 0.5, -0.25, 2.0]))
        m.norm.weight.copy_(1 + 0.1 * torch.randn(INNER))
        m.conv1d.bias.copy_(0.1 * torch.randn(CONV_DIM))
        for p in m.parameters():
            p.copy_(p.to(torch.bfloat16).float())
    m.config_ = config
    return m


class GpuMixer:
    """One Mamba-2 layer's weights, states and buffers on the simulated device."""

    def __init__(self, gpu, m, rows):
        self.gpu, self.rows = gpu, rows
        self.w_in = gpu.upload(bits(m.in_proj.weight))
        self.conv_w = gpu.upload(bits(m.conv1d.weight.view(CONV_DIM, CONV)))
        self.conv_b = gpu.upload(bits(m.conv1d.bias))
        self.a_log, self.d, self.dt_bias = (gpu.upload(bits(t)) for t in (m.A_log, m.D, m.dt_bias))
        self.norm_w = gpu.upload(bits(m.norm.weight))
        self.w_out = gpu.upload(bits(m.out_proj.weight))
        self.states = gpu.zeros((HEADS, HEAD_DIM, STATE), np.float32)
        self.conv_state = gpu.zeros((3, CONV_DIM), np.uint16)
        self.proj = gpu.zeros((rows, WIDTH), np.uint16)
        self.conv_out = gpu.zeros((rows, CONV_DIM), np.uint16)
        self.y = gpu.zeros((rows, INNER), np.uint16)
        self.out = gpu.zeros((rows, HIDDEN), np.uint16)
        chunks = math.ceil(rows / CHUNK)
        self.steps = gpu.zeros((HEADS, chunks, CHUNK), np.float32)
        self.cums = gpu.zeros((HEADS, chunks, CHUNK), np.float32)
        self.scores = gpu.zeros((GROUPS, chunks, CHUNK, CHUNK), np.float32)
        self.chunk_states = gpu.zeros((HEADS, chunks, HEAD_DIM, STATE), np.float32)

    def product(self, x, x_width, w, y, n, rows):
        self.gpu.launch(self.gpu.kernel("pk_196"), (rows, max(1, math.ceil(n / 8))), (256,),
                        [x, i32(x_width), w, y, i32(n), i32(n), i32(x_width)])

    def scan(self, n, chunked):
        g, k = self.gpu, self.gpu.kernel
        xbc, dt = self.conv_out, at(self.proj, INNER + CONV_DIM)
        if not chunked:
            g.launch(k("pk_130"), (HEADS, 8), (256,),
                     [xbc, i32(CONV_DIM), dt, i32(WIDTH), self.dt_bias, self.a_log, self.d, self.states, self.y,
                      i32(n), i32(HEADS), i32(GROUPS), i32(0)])
            return
        c = math.ceil(n / CHUNK)
        g.launch(k("pk_125"), (c, math.ceil(HEADS / 128)), (128,),
                 [dt, i32(WIDTH), self.dt_bias, self.a_log, self.steps, self.cums, i32(n), i32(HEADS), i32(0)])
        g.launch(k("pk_126"), (c, GROUPS), (256,), [xbc, i32(CONV_DIM), self.scores, i32(n), i32(HEADS), i32(GROUPS)])
        g.launch(k("pk_128"), (c, HEADS), (256,),
                 [xbc, i32(CONV_DIM), self.steps, self.cums, self.chunk_states, i32(n), i32(HEADS), i32(GROUPS)])
        g.launch(k("pk_127"), (32 * HEADS,), (256,),
                 [self.cums, self.chunk_states, self.states, i32(n), i32(HEADS), i32(c)])
        g.launch(k("pk_129"), (c, HEADS, 2), (256,),
                 [xbc, i32(CONV_DIM), self.steps, self.cums, self.scores, self.chunk_states, self.d, self.y, i32(n),
                  i32(HEADS), i32(GROUPS)])

    def forward(self, x, chunked, proj=None):
        """The layer over the rows of x (bf16 bits), continuing from the states; the stages' outputs.
        `proj`, an earlier run's in_proj output of the same rows, saves the product."""
        g, k = self.gpu, self.gpu.kernel
        n = x.shape[0]
        if proj is None:
            self.product(g.upload(x), HIDDEN, self.w_in, self.proj, WIDTH, n)
        else:
            self.proj = g.upload(bits(proj))
        proj = bf16_rows(g, self.proj, (n, WIDTH))
        g.launch(k("pk_122"), (math.ceil(CONV_DIM / 256),), (256,),
                 [at(self.proj, INNER), i32(WIDTH), self.conv_w, self.conv_b, self.conv_state, self.conv_out, i32(n),
                  i32(CONV_DIM)])
        conv = bf16_rows(g, self.conv_out, (n, CONV_DIM))
        self.scan(n, chunked)
        y = bf16_rows(g, self.y, (n, INNER))
        g.launch(k("pk_123"), (n, GROUPS), (256,),
                 [self.y, self.proj, i32(WIDTH), self.norm_w, i32(INNER), i32(GROUPS), f32(EPS)])
        normed = bf16_rows(g, self.y, (n, INNER))
        self.product(self.y, INNER, self.w_out, self.out, HIDDEN, n)
        return dict(proj=proj, conv=conv, y=y, normed=normed, out=bf16_rows(g, self.out, (n, HIDDEN)),
                    state=f32_rows(g, self.states, (HEADS, HEAD_DIM, STATE)),
                    conv_state=bf16_rows(g, self.conv_state, (3, CONV_DIM)))


def prompt(rows, seed):
    g = torch.Generator().manual_seed(seed)
    return bits(torch.randn(rows, HIDDEN, generator=g))


def split_xbc(conv):
    n = conv.shape[0]
    x = conv[:, :INNER].view(1, n, HEADS, HEAD_DIM)
    b = conv[:, INNER:INNER + GROUPS * STATE].view(1, n, GROUPS, STATE)
    c = conv[:, INNER + GROUPS * STATE:].view(1, n, GROUPS, STATE)
    return x, b, c


def reference_stages(m, stages, state=None, conv_state=None):
    """transformers' functions on the bf16 inputs each kernel was given: the convolution with its
    state, the chunked and the sequential scans, the gated norm."""
    proj = stages["proj"]
    n = proj.shape[0]
    z, xbc_in, dt = proj.split([INNER, CONV_DIM, HEADS], dim=-1)
    conv_state = torch.zeros(1, CONV_DIM, 3) if conv_state is None else conv_state.T[None].clone()
    conv = modeling.causal_conv1d_update(xbc_in.T[None].contiguous(), conv_state, m.conv1d.weight.view(CONV_DIM, CONV),
                                         m.conv1d.bias, activation="silu")[0].T
    x, b, c = split_xbc(stages["conv"])
    a = -torch.exp(m.A_log.float())
    start = torch.zeros(1, HEADS, HEAD_DIM, STATE) if state is None else state[None].clone()
    chunked, chunked_state = modeling.mamba2_chunk_scan(
        x, dt[None], a, b, c, chunk_size=CHUNK, D=m.D, dt_bias=m.dt_bias, initial_states=start.clone(),
        dt_softplus=True, return_final_states=True)
    sequential_state = start.clone()
    rows = []
    for t in range(n):
        rows.append(modeling.mamba2_selective_state_update(
            sequential_state, x[:, t], dt[None, t, :, None].expand(1, HEADS, HEAD_DIM),
            a[:, None, None].expand(HEADS, HEAD_DIM, STATE), b[:, t], c[:, t],
            D=m.D[:, None].expand(HEADS, HEAD_DIM), dt_bias=m.dt_bias[:, None].expand(HEADS, HEAD_DIM),
            dt_softplus=True))
    sequential = torch.stack(rows, 1)
    normed = m.norm(stages["y"], z)
    return dict(conv=conv, conv_state=conv_state[0].T, chunked=chunked.reshape(n, INNER), chunked_state=chunked_state[0],
                sequential=sequential.reshape(n, INNER), sequential_state=sequential_state[0], normed=normed)


def reference_mixer(m, x):
    """The whole mixer of transformers with a cache: output and final states."""
    cache = transformers.DynamicCache(config=m.config_)
    with torch.no_grad():
        out = m(torch.from_numpy(x.view(np.int16)).view(torch.bfloat16).float()[None], cache=cache)[0]
    return out, cache.get_recurrent_state(0)[0], cache.get_conv_state(0)[0, :, -3:].T


@pytest.mark.parametrize("rows", [1, 2, 127, 128, 129, 300])
def test_mamba_mixer_matches_transformers_chunked_and_recurrent(gpu, mixer, rows):
    x = prompt(rows, seed=rows)
    runs = {True: GpuMixer(gpu, mixer, rows).forward(x, chunked=True)}
    runs[False] = GpuMixer(gpu, mixer, rows).forward(x, chunked=False, proj=runs[True]["proj"])
    with torch.no_grad():
        want = reference_stages(mixer, runs[True])
        out, state, conv_state = reference_mixer(mixer, x)
    for chunked, got in runs.items():
        close_to_bf16(got["conv"], want["conv"])
        assert torch.equal(got["conv_state"], want["conv_state"])  # the last three inputs, as they came
        if chunked:  # the recurrent run's convolution is the same kernel on the same rows
            for scan in ("chunked", "sequential"):
                close_to_bf16(got["y"], want[scan])
                within(got["state"], want[scan + "_state"], 2 ** -16)
            close_to_bf16(got["normed"], want["normed"])
        within(got["out"], out, 2 ** -5)
        within(got["state"], state, 2 ** -6)
        assert (got["conv_state"] - conv_state).abs().max() <= conv_state.abs().max() / 64
    # The engine's two scans: close, from different orders of sums.
    within(runs[True]["state"], runs[False]["state"], 2 ** -18)
    same_within_a_step(runs[True]["y"], runs[False]["y"])


def test_a_prompt_split_over_two_passes_equals_one_pass(gpu, mixer):
    x = prompt(300, seed=7)
    whole = GpuMixer(gpu, mixer, 300).forward(x, chunked=True)
    parts = GpuMixer(gpu, mixer, 300)
    first = parts.forward(x[:129], chunked=True, proj=whole["proj"][:129])
    second = parts.forward(x[129:], chunked=True, proj=whole["proj"][129:])
    within(second["state"], whole["state"], 2 ** -18)
    assert torch.equal(second["conv_state"], whole["conv_state"])
    same_within_a_step(torch.cat([first["y"], second["y"]]), whole["y"])
    # A one-row pass continues the same states row by row.
    third = parts.forward(prompt(1, seed=8), chunked=False)
    with torch.no_grad():
        want = reference_stages(mixer, third, state=second["state"], conv_state=second["conv_state"])
    close_to_bf16(third["conv"], want["conv"])
    close_to_bf16(third["y"], want["sequential"])
    within(third["state"], want["sequential_state"], 2 ** -16)


def test_gated_norm_of_groups_of_1024_channels(gpu):
    # The widest group the kernel takes: 4 values a thread.
    rows, groups, inner = 3, 2, 2048
    g = torch.Generator().manual_seed(3)
    y, z = (torch.randn(rows, inner, generator=g).to(torch.bfloat16).float() for _ in range(2))
    w = (1 + 0.1 * torch.randn(inner, generator=g)).to(torch.bfloat16).float()
    dy = gpu.upload(bits(y))
    gpu.launch(gpu.kernel("pk_123"), (rows, groups), (256,),
               [dy, gpu.upload(bits(z)), i32(inner), gpu.upload(bits(w)), i32(inner), i32(groups), f32(EPS)])
    norm = modeling.NemotronHRMSNormGated(inner, group_size=inner // groups, eps=EPS)
    with torch.no_grad():
        norm.weight.copy_(w)
        close_to_bf16(bf16_rows(gpu, dy, (rows, inner)), norm(y, z))


# ---- attention --------------------------------------------------------------------------------

ATT_HEAD = 128


def attention_reference(q, k, v, heads, kv_heads, earlier):
    """transformers' eager attention of query rows at positions earlier .. over keys 0 .. theirs."""
    n, total = q.shape[0], k.shape[0]
    module = type("Attention", (), {"num_key_value_groups": heads // kv_heads, "training": False})()
    mask = torch.full((n, total), -math.inf).triu(earlier + 1)[None, None]
    out, _ = modeling.eager_attention_forward(
        module, q.view(1, n, heads, ATT_HEAD).transpose(1, 2), k.view(1, total, kv_heads, ATT_HEAD).transpose(1, 2),
        v.view(1, total, kv_heads, ATT_HEAD).transpose(1, 2), mask, scaling=ATT_HEAD ** -0.5)
    return out[0].reshape(n, heads * ATT_HEAD)


@pytest.mark.parametrize("heads,kv_heads,rows", [(4, 1, 40), (4, 2, 70), (32, 2, 17)])
def test_attention_cache_prompt_and_decode_match_transformers(gpu, heads, kv_heads, rows):
    capacity = 96
    stride = (heads + 2 * kv_heads) * ATT_HEAD
    g = torch.Generator().manual_seed(heads + rows)
    qkv = (torch.randn(rows + 1, stride, generator=g)).to(torch.bfloat16).float()
    cache = gpu.zeros((capacity, kv_heads, 2, ATT_HEAD), np.uint16)
    k = gpu.kernel
    # The prompt's rows at positions 0 .. rows - 1, then their attention (pk_132) over the cache.
    prompt_rows = gpu.upload(bits(qkv[:rows]))
    positions = gpu.upload(np.arange(rows, dtype=np.int32))
    gpu.launch(k("pk_124"), (rows, kv_heads), (128,),
               [prompt_rows, i32(stride), positions, cache, i32(heads), i32(kv_heads)])
    written = bf16_rows(gpu, cache, (capacity, kv_heads, 2, ATT_HEAD))
    keys = qkv[:, heads * ATT_HEAD:(heads + kv_heads) * ATT_HEAD].view(-1, kv_heads, ATT_HEAD)
    values = qkv[:, (heads + kv_heads) * ATT_HEAD:].view(-1, kv_heads, ATT_HEAD)
    assert torch.equal(written[:rows, :, 0], keys[:rows]) and torch.equal(written[:rows, :, 1], values[:rows])
    assert not written[rows:].any()
    out = gpu.zeros((rows, heads * ATT_HEAD), np.uint16)
    gpu.launch(k("pk_132"), (math.ceil(rows / 64), heads), (128,),
               [prompt_rows, i32(stride), cache, out, i32(heads * ATT_HEAD), i32(rows), i32(0), i32(heads),
                i32(kv_heads), f32(SCALE)], shared=ATTENTION_SHARED)
    q = qkv[:, :heads * ATT_HEAD]
    flat_k, flat_v = keys.reshape(-1, kv_heads * ATT_HEAD), values.reshape(-1, kv_heads * ATT_HEAD)
    close_to_bf16(bf16_rows(gpu, out, (rows, heads * ATT_HEAD)),
                  attention_reference(q[:rows], flat_k[:rows], flat_v[:rows], heads, kv_heads, 0))
    # One decode row at position `rows`: its cache write, 16 splits and their combine.
    decode_row = gpu.upload(bits(qkv[rows:]))
    position = gpu.upload(np.array([rows, 0, 0, 0], dtype=np.int32))
    gpu.launch(k("pk_124"), (1, kv_heads), (128,), [decode_row, i32(stride), position, cache, i32(heads), i32(kv_heads)])
    partials = gpu.zeros(heads * 8320 // 4, np.float32)
    attn = gpu.zeros(heads * ATT_HEAD, np.uint16)
    gpu.launch(k("pk_121"), (1, kv_heads, 16), (32 * (heads // kv_heads),),
               [decode_row, i32(stride), cache, position, i32(1), i32(heads), i32(kv_heads), f32(SCALE), partials,
                i32(16)])
    gpu.launch(k("pk_120"), (1, heads), (128,), [partials, i32(16), attn, i32(heads * ATT_HEAD), i32(heads)])
    close_to_bf16(bf16_rows(gpu, attn, (1, heads * ATT_HEAD)),
                  attention_reference(q[rows:], flat_k, flat_v, heads, kv_heads, rows))
