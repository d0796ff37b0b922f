"""A qwen4x experts layer on the simulated device against transformers' `Qwen4ExpTextSparseMoeBlock`
on the CPU: the expert-cache road at 5 and 64 rows, the same road when the chosen experts outnumber the
places (their groups one after another), the streaming road at 65 rows with the whole-pass switch
on, a pack lacking an expert, a top-k cap, the host's experts with and without the rank drops, the graph step's parts run outside a graph, and the
layer-by-layer road over parts of a prompt with its prefetch plan; the refusals and the places
given back and taken back.

Both sides compute one model: the block's routed experts are the pack's decoded codebook rows and
its shared expert the int8 rows the loader makes (numpy's quantization dequantized).

Routing: the engine rounds the router's logits to bf16, as the model in bf16 does. Its choices must
be the module's (in float32) except at a near-tie, where the k-th and the next probability are
within the tolerance below; near-ties are reported (a warning naming the rows), and one row is made
a near-tie on purpose so that the report is seen to work. The weights lie within twice the module's
own bf16-to-float32 distance plus 2^-9.

Outputs: the reference is the block's float32 forward with the engine's choices and weights; the
tolerance is that of test_dense_forward.py: twice the largest difference between the block in bf16
and in float32, plus 2^-9 of the largest output.
"""
import copy
import json
import os
import subprocess
import warnings

import numpy as np
import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")

from tests.fixtures.offload_packs import Expert, write_layer_file  # noqa: E402
from tests.fixtures.qwen4x_model import EXPERTS, HIDDEN, NEURONS, make_model, write_qwen4x  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "models" / "qwen4x" / "qwen4x_experts_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the qwen4x experts tool")

K = 2
PRUNED = 1  # the expert the second pack lacks


def bf16_bits(a):
    u = np.ascontiguousarray(a, np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def widen(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


def pack_codes(codes, width):
    """Rows of codes of `width` bits, little-endian along the row."""
    bits = ((codes[:, :, None] >> np.arange(width)) & 1).astype(np.uint8).reshape(codes.shape[0], -1)
    return np.packbits(bits, axis=1, bitorder="little")


def write_pack(directory, layers=3, pruned=None, seed=11):
    """A "pelk-x/1" pack whose experts are all "a" (2-bit codes, 4 bf16 values a row) with tables
    of moderate values, expert `pruned` of layer 0 left out when given; each expert's bytes depend
    on its layer and number alone. Returns layer 0's decoded experts [(gate_up [1280 x 2560],
    down [640 x 2560] neuron rows)] by expert number."""
    directory.mkdir(parents=True, exist_ok=True)
    meta, decoded = {"format": "pelk-x/1", "layers": {}}, []
    for layer in range(layers):
        experts, formats = [], ["a"] * EXPERTS
        for e in range(EXPERTS):
            rng = np.random.default_rng([seed, layer, e])
            x, mats = Expert(e, "a"), {}
            for part, rows in (("d", NEURONS), ("u", 2 * NEURONS)):
                codes = rng.integers(0, 4, size=(rows, HIDDEN))
                table = bf16_bits(rng.standard_normal((rows, 4)).astype(np.float32) * 0.015)
                x.parts[part + ".0"] = ("U8", [rows, HIDDEN // 4], pack_codes(codes, 2).tobytes())
                x.parts[part + ".1"] = ("BF16", [rows, 4], table.tobytes())
                mats[part] = np.take_along_axis(widen(table), codes, axis=1)
            if layer == 0:
                decoded.append((mats["u"], mats["d"]))
            if layer == 0 and e == pruned:
                formats[e] = "pruned"
            else:
                experts.append(x)
        write_layer_file(directory / f"layer-{layer:03d}.safetensors", experts, run=True)
        signs = np.random.default_rng([seed, layer]).integers(0, 2, HIDDEN)
        meta["layers"][str(layer)] = {"s": [int(v) for v in signs], "f": formats}
    (directory / "meta.json").write_text(json.dumps(meta))
    return decoded


def int8_dequantized(values):
    """The loader's int8 rows (scale |max| / 127, codes rounded half away from zero), as values."""
    v = values.astype(np.float32)
    m = np.abs(v).max(axis=1)
    scale = np.where(m > 0, m / np.float32(127), np.float32(1)).astype(np.float32)
    q = v / scale[:, None]
    codes = np.clip(np.sign(q) * np.floor(np.abs(q) + 0.5), -127, 127)
    return (codes * scale[:, None]).astype(np.float32)


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    model = make_model(layers=2, seed=3)
    root = tmp_path_factory.mktemp("qwen4x-experts")
    write_qwen4x(root / "model", model, mtp=False)
    decoded = write_pack(root / "pack")
    write_pack(root / "pruned", pruned=PRUNED)
    block = next(m for name, m in model.named_modules() if name.endswith("layers.0.mlp")).float()
    as_stored = lambda t: torch.from_numpy(widen(bf16_bits(t.detach().float().numpy())))  # noqa: E731
    with torch.no_grad():
        block.gate.weight.copy_(as_stored(block.gate.weight))
        block.shared_expert_gate.weight.copy_(as_stored(block.shared_expert_gate.weight))
        s = block.shared_expert
        for lin in (s.gate_proj, s.up_proj, s.down_proj):
            lin.weight.copy_(torch.from_numpy(int8_dequantized(as_stored(lin.weight).numpy())))
        for e, (gate_up, down) in enumerate(decoded):
            block.experts.gate_up_proj[e].copy_(torch.from_numpy(gate_up))
            block.experts.down_proj[e].copy_(torch.from_numpy(down.T.copy()))
    return root, block


def run(*args):
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    r = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, env=env, timeout=900)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


def rows_of(block, n, seed, tie_row=None):
    """n bf16 input rows; row `tie_row` moved so that its 2nd and 3rd experts' logits are equal."""
    x = np.random.default_rng(seed).standard_normal((n, HIDDEN)).astype(np.float32)
    if tie_row is not None:
        w = block.gate.weight.detach().numpy().astype(np.float64)
        order = np.argsort(-(w @ x[tie_row]))
        d = w[order[K - 1]] - w[order[K]]
        x[tie_row] -= (d @ x[tie_row] / (d @ d) * d).astype(np.float32)
    return widen(bf16_bits(x))


def forward(root, tmp_path, x, *options, pack="pack"):
    src, dst = tmp_path / "in.bin", tmp_path / "out.bin"
    bf16_bits(x).tofile(src)
    got = run("forward", root / "model", root / pack, src, dst, "--layer", 0, "--rows", len(x), *options)
    assert "error" not in got, got
    return got, widen(np.fromfile(dst, np.uint16).reshape(len(x), HIDDEN))


def block_output(block, x, ids, weights, dtype):
    """The block's forward with the given choices: sigmoid gate x shared expert, plus the experts."""
    b = copy.deepcopy(block).to(dtype)
    h = torch.from_numpy(x).to(dtype)
    with torch.no_grad():
        shared = torch.sigmoid(b.shared_expert_gate(h)) * b.shared_expert(h)
        routed = b.experts(h, torch.from_numpy(ids), torch.from_numpy(weights).to(dtype))
        return (routed + shared).float()


def check_routing(block, x, got):
    """Choices equal to the module's but at near-ties (reported); weights within tolerance.
    Returns the near-tie rows."""
    h = torch.from_numpy(x)
    with torch.no_grad():
        logits = torch.nn.functional.linear(h, block.gate.weight)
        exact = torch.softmax(logits, dim=-1)
        rounded = torch.softmax(logits.to(torch.bfloat16).float(), dim=-1)
        _, want_w, want_ids = block.gate(h)
    ids = np.array(got["routing"]["ids"], np.int64).reshape(len(x), K)
    weights = np.array(got["routing"]["weights"], np.float32).reshape(len(x), K)
    top = torch.sort(exact, dim=-1, descending=True).values
    tie_tol = 2 * (rounded - exact).abs().max().item() + 2.0**-9
    ties = [int(r) for r in torch.nonzero(top[:, K - 1] - top[:, K] <= tie_tol).flatten()]
    if ties:
        warnings.warn(f"routing near-ties at rows {ties}: their choices are the engine's")
    clear = [r for r in range(len(x)) if r not in ties]
    np.testing.assert_array_equal(np.sort(ids[clear], axis=1), np.sort(want_ids.numpy()[clear], axis=1))
    order = np.argsort(ids[clear], axis=1)
    want_order = np.argsort(want_ids.numpy()[clear], axis=1)
    w_got = np.take_along_axis(weights[clear], order, axis=1)
    w_want = np.take_along_axis(want_w.numpy()[clear], want_order, axis=1)
    with torch.no_grad():
        _, w_bf16, _ = copy.deepcopy(block.gate).to(torch.bfloat16)(h.to(torch.bfloat16))
    w_tol = 2 * np.abs(w_bf16.float().numpy() - want_w.numpy()).max() + 2.0**-9
    assert np.abs(w_got - w_want).max() <= w_tol
    return ids, weights, ties


def check_output(block, x, ids, weights, out):
    exact = block_output(block, x, ids, weights, torch.float32)
    bf16 = block_output(block, x, ids, weights, torch.bfloat16)
    tol = 2 * (bf16 - exact).abs().max().item() + exact.abs().max().item() / 512
    err = (torch.from_numpy(out) - exact).abs().max().item()
    assert err <= tol, f"{err} beyond {tol}"


@pytest.mark.parametrize("rows,options", [
    (5, ["--step", 64, "--places", 2]),                    # the fused shared expert of up to 8 rows
    (64, ["--step", 64, "--places", 4]),                   # every chosen expert finds a place
    (65, ["--step", 128, "--places", 1]),                  # one place: the experts in groups
    (65, ["--step", 65, "--places", 2, "--whole"]),        # the whole pass, streamed
], ids=["cache-5", "cache-64", "groups-65", "streaming-65"])
def test_forward_is_the_sparse_moe_block(setup, tmp_path, rows, options):
    root, block = setup
    x = rows_of(block, rows, seed=rows, tie_row=0)
    got, out = forward(root, tmp_path, x, *options)
    ids, weights, ties = check_routing(block, x, got)
    assert 0 in ties  # the row made a near-tie is reported
    check_output(block, x, ids, weights, out)
    if "--places" in options and options[options.index("--places") + 1] == 1:
        assert got["store"]["extra_groups"] > 0


def rank_kept(ids, weights, drop):
    """The routing weights with the pairs the host leaves out set to 0: a token's pairs below its
    k - d heaviest, d at most k - 1, unless one of them gives their expert to another token."""
    k = ids.shape[1]
    d = min(drop, k - 1)
    important = set()
    for t in range(len(ids)):
        for j in range(k):
            w = weights[t]
            rank = sum(1 for q in range(k) if w[q] > w[j] or (w[q] == w[j] and q < j))
            if rank < k - d:
                important.add(int(ids[t, j]))
    return np.where(np.isin(ids, list(important)), weights, 0).astype(np.float32)


# The host's experts (planning mode 1: a fresh store copies none) against the block, with the
# rank drops the runner defaults to (3 and 6, past the 2 experts a token) and without.
@pytest.mark.parametrize("rows,drops", [(1, (0, 0)), (1, (3, 6)), (5, (0, 0)), (5, (3, 6)), (2, (1, 1))])
def test_the_hosts_experts_are_the_blocks(setup, tmp_path, rows, drops):
    root, block = setup
    x = rows_of(block, rows, seed=20 + rows)
    got, out = forward(root, tmp_path, x, "--step", 64, "--places", 2, "--mode", 1, "--skip-rank",
                       f"{drops[0]},{drops[1]}")
    assert got["store"]["experts_copied"] == 0
    ids, weights, _ = check_routing(block, x, got)
    kept = rank_kept(ids, weights, drops[0])
    assert (kept != 0).any(axis=1).all()  # every token keeps an expert
    check_output(block, x, ids, kept, out)


@pytest.mark.parametrize("options", [["--step", 128, "--places", 2], ["--step", 65, "--places", 2, "--whole"]],
                         ids=["cache", "streaming"])
def test_a_pack_lacking_an_expert(setup, tmp_path, options):
    """The router never picks the expert the pack lacks, and the others are found by their place
    in the pack's list (expert 2 is the pack's second)."""
    root, block = setup
    x = rows_of(block, 65, seed=9)
    got, out = forward(root, tmp_path, x, *options, pack="pruned")
    ids = np.array(got["routing"]["ids"], np.int64).reshape(len(x), K)
    weights = np.array(got["routing"]["weights"], np.float32).reshape(len(x), K)
    assert PRUNED not in ids and set(ids.ravel()) == set(range(EXPERTS)) - {PRUNED}
    check_output(block, x, ids, weights, out)


def test_a_prompt_taken_layer_by_layer(setup, tmp_path):
    """route_rows over parts of 40 and 25 rows, the pass, collect_rows: the same block output; the
    prefetch plan names used experts, most used last, and fetch_planned brings them in."""
    root, block = setup
    x = rows_of(block, 65, seed=7)
    src, dst = tmp_path / "in.bin", tmp_path / "out.bin"
    bf16_bits(x).tofile(src)
    got = run("prompt", root / "model", root / "pack", src, dst, "--layer", 0, "--rows", 65, "--parts", "40,25",
              "--step", 64, "--places", 3)
    assert "error" not in got, got
    out = widen(np.fromfile(dst, np.uint16).reshape(65, HIDDEN))
    ids, weights, _ = check_routing(block, x, got)
    check_output(block, x, ids, weights, out)
    counts = np.bincount(ids.ravel(), minlength=EXPERTS)
    plan = got["pending"]
    assert 0 < len(plan) <= 3 and all(counts[e] > 0 for e in plan)
    assert [counts[e] for e in plan] == sorted(counts[e] for e in plan)
    assert got["left"] == 0 and got["outstanding"] and got["settled"]
    assert set(plan) <= set(got["held_after"])


def test_the_graph_steps_parts(setup, tmp_path):
    """The fused front, the host step and the per-pair products (run outside a graph) give the
    block's output on the front's choices."""
    root, block = setup
    x = rows_of(block, 4, seed=4)
    src, dst = tmp_path / "in.bin", tmp_path / "out.bin"
    bf16_bits(x).tofile(src)
    got = run("graph", root / "model", root / "pack", src, dst, "--layer", 0, "--rows", 4, "--places", 2)
    assert "error" not in got, got
    out = widen(np.fromfile(dst, np.uint16).reshape(4, HIDDEN))
    ids, weights, _ = check_routing(block, x, got)
    check_output(block, x, ids, weights, out)


def test_a_top_k_cap(setup, tmp_path):
    """With the cap at 1 a token takes its best expert alone, at its whole weight; the
    layer-by-layer road, which needs every pair, refuses."""
    root, block = setup
    x = rows_of(block, 5, seed=5)
    got, out = forward(root, tmp_path, x, "--step", 64, "--places", 2, "--cap", 1)
    assert got["k"] == 1
    ids = np.array(got["routing"]["ids"], np.int64).reshape(5, 1)
    weights = np.array(got["routing"]["weights"], np.float32).reshape(5, 1)
    with torch.no_grad():
        probs = torch.softmax(torch.nn.functional.linear(torch.from_numpy(x), block.gate.weight), dim=-1)
    np.testing.assert_array_equal(ids[:, 0], probs.argmax(dim=-1).numpy())
    np.testing.assert_allclose(weights, 1.0, rtol=2.0**-20)
    check_output(block, x, ids, weights, out)
    src = tmp_path / "in.bin"
    got = run("prompt", root / "model", root / "pack", src, tmp_path / "out.bin", "--layer", 0, "--rows", 5,
              "--parts", "5", "--cap", 1)
    assert got == {"error": "rows 0 to 5 of a prompt taken layer by layer (5 rows, a part at most 1024, 1 of 2 pairs)"}


def test_refusals_and_empty_forward(setup, tmp_path):
    root, block = setup
    x = rows_of(block, 65, seed=1)
    src, dst = tmp_path / "in.bin", tmp_path / "out.bin"
    bf16_bits(x).tofile(src)
    got = run("forward", root / "model", root / "pack", src, dst, "--layer", 0, "--rows", 65, "--step", 64, "--whole")
    assert got == {"error": "the block on 65 rows, where a chunk is 64 and a pass of the per-pair products 1024"}
    # A sub-batch widened past the rows the scratch was made for is refused, not written past.
    got = run("forward", root / "model", root / "pack", src, dst, "--layer", 0, "--rows", 65, "--step", 128,
              "--capacity", 64)
    assert got == {"error": "65 tokens, where the scratch is made for 64"}
    bf16_bits(x[:5]).tofile(src)
    got = run("prompt", root / "model", root / "pack", src, dst, "--layer", 0, "--rows", 5, "--parts", "3,3")
    assert got == {"error": "rows 3 to 6 of a prompt taken layer by layer (5 rows, a part at most 1024, 2 of 2 pairs)"}
    got = run("prompt", root / "model", root / "pack", src, dst, "--layer", 0, "--rows", 5, "--parts", "")
    assert got == {"error": "0 rows of a prompt taken layer by layer, where the set holds 5"}
    np.zeros((0, HIDDEN), np.uint16).tofile(src)
    got = run("forward", root / "model", root / "pack", src, dst, "--layer", 0, "--rows", 0)
    assert got["rows"] == 0 and got["routing"] is None
    got = run("prompt", root / "model", root / "pack", src, dst, "--layer", 0, "--rows", 0, "--parts", "1")
    assert got == {"error": "no prompt is being taken layer by layer"}


def test_places_given_back_and_taken_back(setup):
    root, _ = setup
    got = run("places", root / "model", root / "pack", "--layer", 0, "--places", 3)
    assert got["held"] == 3 * (1228800 + 15360)
    assert (got["first"], got["second"], got["given"]) == (got["held"], 0, 2)
    assert got["taken"] == got["held"] and got["kept"] and got["table"]
    assert got["gpu"][0] - got["gpu"][1] == got["held"] - 2
    # No expert is copied into given-back places; once taken back the layer runs again.
    assert (got["refused"], got["after"]) == ("layer 0 has given back its places", None)
