"""One qwen4x layer on the simulated device (the layer step, then the experts step, over given
hidden rows in steps from position 0) against transformers' decoder layer of the same model with
its hyper-connections and injection: the linear-attention layer (chunked and token-wise delta
rule; a silu output gate refused) and the indexed layer at 4 and 24 query heads over 2 and at 8
indexer heads, at mma and at i4 (skinny products, int8 mixes: the reference takes the matrices
as the engine decodes them and the mixes as their int8 rows decode).

The reference holds what the engine holds: the checkpoint's bf16 weights, the pack's experts as
they decode (codebook rows) and the shared expert as its int8 rows decode; the layer's n-gram input
is left out (the request operations apply it before the step). Rows 1, 20 and 100 lie inside and
past the indexer's budget and tail (16 + 4 - 1 = 19 positions), in chunks of 16 rows and in one
chunk; the layer kinds take their kernels by row count (fused or staged delta rule, one- or
two-kernel convolution, causal attention or block selection). The tolerance is that of
test_dense_forward.py: twice transformers' own distance between its bf16 and float32 layers plus
2^-9 of the largest value, over the rows compared. A row whose choices are a near-tie (the router's
2nd and 3rd probabilities, or the indexer's last picked block and the next, closer than twice the
row's own bf16-to-float32 distance plus 2^-9) may take the other one: such rows are reported (a
warning naming them) and left out of the comparison.
"""
import json
import os
import subprocess
import warnings

import numpy as np
import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM, convolve_bf16_in_float32

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")

from tests.fixtures.offload_packs import write_layer_file  # noqa: E402
from tests.fixtures.qwen4x_model import HIDDEN, make_model, write_qwen4x, write_qwen4x_pack  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "models" / "qwen4x" / "qwen4x_step_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the qwen4x step tool")

ROWS, STREAMS, NEURONS = 100, 4, 640


def bf16_of_bits(bits):
    return torch.from_numpy(np.asarray(bits, np.uint16).view(np.int16)).view(torch.bfloat16).float()


def decode_rows(codes, book):
    """Codebook rows: 2-bit codes little-endian along the row, weight = the row's book[code]."""
    c = np.unpackbits(codes, axis=1, bitorder="little").reshape(codes.shape[0], -1, 2)
    index = c[:, :, 0] | (c[:, :, 1] << 1)
    return np.take_along_axis(book, index.astype(np.int64), axis=1)


def sane_books(pack, seed):
    """The pack's codebooks made small bf16 values (its writer fills them with random bytes); the
    decoded experts as (gate_up [2I x H], down [H x I]) a layer."""
    g = np.random.default_rng(seed)
    decoded = {}
    for layer, experts in pack.items():
        decoded[layer] = []
        for e in experts:
            parts = {}
            for part, rows in (("d", NEURONS), ("u", 2 * NEURONS)):
                book = torch.from_numpy((0.03 * g.standard_normal((rows, 4))).astype(np.float32)).to(torch.bfloat16)
                e.parts[part + ".1"] = ("BF16", [rows, 4], book.view(torch.int16).numpy().tobytes())
                codes = np.frombuffer(e.parts[part + ".0"][2], np.uint8).reshape(rows, -1)
                parts[part] = decode_rows(codes, book.float().numpy())
            decoded[layer].append((parts["u"], parts["d"].T.copy()))
    return decoded


def int8_decoded(w):
    """The shared expert's int8 rows as the loader makes them (scale |max| / 127, half away from zero)."""
    v = w.float()
    m = v.abs().amax(dim=1, keepdim=True)
    scale = torch.where(m > 0, m / 127, torch.ones_like(m))
    q = v / scale
    return torch.clamp(torch.sign(q) * torch.floor(q.abs() + 0.5), -127, 127) * scale


class Stop(Exception):
    pass


def layer_reference(model, layer, hidden):
    """The decoder layer `layer` over hidden rows [n x S.H] at positions 0..n-1: its output, the
    router's probabilities of its experts half and, for an indexed layer, the indexer's block scores."""
    import transformers.models.qwen4_exp.modeling_qwen4_exp as modeling
    text = model.model.language_model
    dtype = next(text.parameters()).dtype
    target = text.layers[layer]
    seen = {}

    def given(module, args, kwargs):
        return (hidden.to(dtype)[None],) + args[1:], kwargs

    def router(module, args, output):
        seen["probs"] = torch.softmax(output[0].float(), dim=-1)

    select = modeling.select_compression_indices

    def scored(scores, *args, **kwargs):
        seen["scores"] = scores[0].float()
        return select(scores, *args, **kwargs)


    def done(module, args, output):
        seen["out"] = output[0].float()
        raise Stop

    hooks = [target.register_forward_pre_hook(given, with_kwargs=True), target.mlp.gate.register_forward_hook(router),
             target.register_forward_hook(done)]
    # The model runs the target layer alone, without its n-gram input, on its masks and rotary.
    layers, text.layers = text.layers, torch.nn.ModuleList([target])
    ple, target.ple = target.ple, None
    try:
        with torch.no_grad(), pytest.MonkeyPatch.context() as mp:
            mp.setattr(modeling, "select_compression_indices", scored)
            text(input_ids=torch.arange(2, 2 + hidden.shape[0])[None])
    except Stop:
        pass
    finally:
        target.ple, text.layers = ple, layers
        for h in hooks:
            h.remove()
    return seen["out"], seen["probs"], seen.get("scores")


def near_ties(exact, twin, c):
    """Rows whose choices may go either way: a router's 2nd and 3rd probabilities, or the indexer's
    last picked block and the next, closer than twice the row's own bf16-to-float32 distance plus
    2^-9 of its largest value. {row: what}"""
    def close(values, bf16, picks):
        slack = 2 * (bf16 - values).abs().amax(dim=-1) + values.abs().amax(dim=-1) / 512
        top = torch.sort(values, dim=-1, descending=True).values
        return (top[:, picks - 1] - top[:, picks]).abs() <= slack

    rows = {}
    for t in torch.nonzero(close(exact[1], twin[1], c.num_experts_per_tok)).flatten().tolist():
        rows[t] = "routing"
    if exact[2] is not None:
        picks, ratio = c.indexer_budget // c.indexer_compress_ratio, c.indexer_compress_ratio
        for t in range(exact[2].shape[0]):
            complete = (t + 1) // ratio
            if complete > picks and close(exact[2][t:t + 1, :complete], twin[2][t:t + 1, :complete], picks)[0]:
                rows[t] = "block selection"
    return rows


# The models by what they change of the fixture's text configuration, the layers each is checked
# at and the layout code: the fixture's own at mma (4 query heads over 2: attention over the
# selected blocks for any shape; 4 indexer heads: block scores in tiles), 24 query heads over 2
# (their own kernels), 8 indexer heads (block scores by rows), and the fixture's own at i4 (the
# skinny products and int8 mixes); the linear-attention layer does not change with the heads.
MMA, I4 = 0, 5
SHAPES = {"4 heads": ({}, (0, 1), MMA), "24 heads": ({"num_attention_heads": 24}, (1,), MMA),
          "8 indexer heads": ({"indexer_n_heads": 8}, (1,), MMA), "i4": ({}, (0, 1), I4)}


def as_decoded(root, model, layer, layout):
    """The layer's attention matrices as the engine holds them at `layout` (decoded by the tool) and
    its hyper-connections' mixes as their int8 rows decode."""
    c = model.config.text_config
    block = model.model.language_model.layers[layer]
    out = root / f"decoded-{layer}"
    out.mkdir()
    assert run_tool(root, layer, [], 16, "--dump", out, layout=layout) == {"dumped": 3}
    if c.layer_types[layer] == "linear_attention":
        a = block.linear_attn
        members = [[a.in_proj_qkv, a.in_proj_z], [a.in_proj_b, a.in_proj_a], [a.out_proj]]
    else:
        a = block.self_attn
        members = [[a.q_proj, a.k_proj, a.v_proj], [a.o_proj], [a.indexer.index_qk_proj]]
    with torch.no_grad():
        for k, linears in enumerate(members):
            values = bf16_of_bits(np.fromfile(out / f"attention-{k}.bin", np.uint16))
            at = 0
            for lin in linears:
                lin.weight.copy_(values[at:at + lin.weight.numel()].view(lin.weight.shape))
                at += lin.weight.numel()
            assert at == values.numel()
        for hc in (block.attn_hyper_connection, block.mlp_hyper_connection):
            for lin in (hc.input_mix_weight_down, hc.input_mix_weight_up):
                lin.weight.copy_(int8_decoded(lin.weight))


def build(root, shape):
    """The model of `shape`, written with its pack, the hidden rows and the reference of each layer
    checked: (root, {layer: (float32 rows, bf16 rows, near-ties)}, layout)."""
    text, kinds, layout = SHAPES[shape]
    model = make_model(layers=2, seed=5, **text)
    write_qwen4x(root / "model", model, mtp=False)
    pack = write_qwen4x_pack(root / "pack", seed=5)
    decoded = sane_books(pack, seed=6)
    for layer, experts in pack.items():
        write_layer_file(root / "pack" / f"layer-{layer:03d}.safetensors", experts, run=True)
    # The reference: bf16 weights, the decoded experts, the int8 shared expert.
    with torch.no_grad():
        for p in model.parameters():
            p.copy_(p.to(torch.bfloat16).float())
        for i, block in enumerate(model.model.language_model.layers):
            moe = block.mlp
            for e, (gate_up, down) in enumerate(decoded[i]):
                moe.experts.gate_up_proj[e].copy_(torch.from_numpy(gate_up))
                moe.experts.down_proj[e].copy_(torch.from_numpy(down))
            s = moe.shared_expert
            for lin in (s.gate_proj, s.up_proj, s.down_proj):
                lin.weight.copy_(int8_decoded(lin.weight))
    if layout != MMA:
        for layer in kinds:
            as_decoded(root, model, layer, layout)
    g = torch.Generator().manual_seed(9)
    hidden = torch.randn(ROWS, STREAMS * HIDDEN, generator=g).to(torch.bfloat16)
    (root / "hidden.bin").write_bytes(hidden.view(torch.int16).numpy().tobytes())
    references = {}
    with pytest.MonkeyPatch.context() as mp:
        convolve_bf16_in_float32(mp)
        exact = {layer: layer_reference(model, layer, hidden.float()) for layer in kinds}
        model.to(torch.bfloat16)
        for layer in kinds:
            twin = layer_reference(model, layer, hidden.float())
            references[layer] = (exact[layer][0], twin[0], near_ties(exact[layer], twin, model.config.text_config))
    return root, references, layout




@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """The models by shape, each built when a test first asks for it."""
    made = {}

    def get(shape):
        if shape not in made:
            made[shape] = build(tmp_path_factory.mktemp("qwen4x-step"), shape)
        return made[shape]

    return get


def run_tool(root, layer, steps, chunk, *options, model=None, layout=MMA):
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    args = [TOOL, "step", model or root / "model", root / "pack", "--layer", layer, "--chunk", chunk,
            "--layout", layout, *options]
    if steps:
        n = sum(steps)
        rows = root / f"hidden-{n}.bin"
        if not rows.exists():
            rows.write_bytes((root / "hidden.bin").read_bytes()[: n * STREAMS * HIDDEN * 2])
        args += ["--input", rows, "--steps", ",".join(map(str, steps))]
    r = subprocess.run(list(map(str, args)), capture_output=True, text=True, env=env, timeout=900)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


def chunks(rows, chunk):
    return [min(chunk, rows - s) for s in range(0, rows, chunk)]


def compare(references, layer, rows, got):
    exact, bf16, ties = references[layer]
    assert "error" not in got, got
    streams = bf16_of_bits(got["streams"]).reshape(rows, STREAMS * HIDDEN)
    # A row whose choices are a near-tie may take the other one: reported, and left out.
    near = {t: what for t, what in ties.items() if t < rows}
    if near:
        warnings.warn(f"layer {layer}: near-ties left out of the comparison: {near}")
    keep = [t for t in range(rows) if t not in near]
    assert keep, "every row is a near-tie"
    want, twin = exact[keep], bf16[keep]
    tolerance = 2 * (twin - want).abs().max().item() + want.abs().max().item() / 512
    worst = (streams[keep] - want).abs().max().item()
    assert worst <= tolerance, f"{worst} beyond {tolerance}"


# (rows, chunk): one row; 20 rows in a chunk of 16 (16 rows inside the budget, then 4 past it) and
# in one chunk (past it); 100 rows in one chunk (the chunked delta rule, block selection of many
# rows) and in chunks of 16 (each chunk's attention reading the earlier chunks from the caches).
ROADS = {"1 row": (1, 16), "20 rows, chunks of 16": (20, 16), "20 rows, one chunk": (20, 20),
         "100 rows, one chunk": (100, 100), "100 rows, chunks of 16": (100, 16)}
FEW = ("1 row", "20 rows, chunks of 16", "100 rows, one chunk")


def cases():
    """(shape, layer, road) by layer: the fixture's own on every road, the other shapes on a few; the
    long ones marked slow."""
    layers = [("4 heads", 0, "linear attention", ROADS), ("4 heads", 1, "indexed attention", ROADS),
              ("24 heads", 1, "indexed attention, 24 heads", FEW),
              ("8 indexer heads", 1, "indexed attention, 8 indexer heads", FEW),
              ("i4", 0, "linear attention at i4", FEW), ("i4", 1, "indexed attention at i4", FEW)]
    for shape, layer, name, roads in layers:
        for road in roads:
            slow = shape in ("8 indexer heads", "i4") or road == "100 rows, chunks of 16"
            yield pytest.param(shape, layer, *ROADS[road], id=f"{name}, {road}",
                               marks=[pytest.mark.slow] if slow else [])


@pytest.mark.parametrize("shape,layer,rows,chunk", list(cases()))
def test_layer_streams_match_the_decoder_layer(models, shape, layer, rows, chunk):
    root, references, layout = models(shape)
    compare(references, layer, rows, run_tool(root, layer, chunks(rows, chunk), chunk, layout=layout))


def test_a_context_inside_the_budget_attends_to_every_position(models):
    # 16 positions never leave the budget and its tail: few rows take the causal attention too, as
    # no block scores are kept for such a context.
    root, references, _ = models("4 heads")
    compare(references, 1, 16, run_tool(root, 1, [8, 1, 7], 8, "--context", 16))


def test_linear_attention_without_the_chunked_rule(models):
    # The token-wise rule over all 100 rows, its mode flag clear.
    root, references, _ = models("4 heads")
    compare(references, 0, 100, run_tool(root, 0, [100], 100, "--no-chunked"))


def test_a_silu_output_gate_is_refused(models):
    root, _, _ = models("4 heads")
    silu = root / "silu"
    silu.mkdir(exist_ok=True)
    for f in (root / "model").iterdir():
        if f.name != "config.json" and not (silu / f.name).exists():
            (silu / f.name).symlink_to(f)
    config = json.loads((root / "model" / "config.json").read_text())
    config["text_config"]["output_gate_type"] = "silu"
    (silu / "config.json").write_text(json.dumps(config))
    for rows in (1, 20):
        got = run_tool(root, 0, [rows], 20, model=silu)
        assert got == {"error": "a GDN with a silu output gate: Zeza3.8-Dovoz-Arad's is a sigmoid"}
    # the indexed layer has no such gate; a verification may not take the fused kernels
    assert run_tool(root, 1, [1], 20, model=silu)["fused_gdn_ok"] is False
    assert run_tool(root, 0, [1], 20)["fused_gdn_ok"] is True  # its small product is a plain matrix
