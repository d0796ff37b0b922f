"""The qwen4x weights loader on the simulated device against the checkpoint transformers made (read
back with `safetensors`) and its expert-offloaded pack: small tensors as stored, matrices decoding
to their members stacked by rows (or kept plain), the hyper-connections as matrices at mma and as
int8 rows (numpy's quantization) elsewhere, each experts layer's router, bias, expert map, signs,
shared expert and places, the MTP head, the tables left mapped and the read-ahead in its budget;
the n-gram ids and rows against the module's `NGramEmbedding` (bf16) and numpy's NF4 decode; the
refusals in the loader's words; and a driver failure at each allocation leaving nothing behind."""
import hashlib
import json
import os
import shutil
import subprocess

import numpy as np
import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")
from safetensors.torch import load_file  # noqa: E402

from tests.fixtures.qwen4x_model import (NF4, make_model, nf4_decode, write_qwen4x,  # noqa: E402
                                         write_qwen4x_pack)

TOOL = BUILD / "tests" / "engine" / "models" / "qwen4x" / "qwen4x_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the qwen4x tool")

L = "model.language_model.layers."
EOS = 1023
MMA, I4 = 0, 5


@pytest.fixture(scope="module")
def model():
    return make_model(layers=2, seed=3)


@pytest.fixture(scope="module")
def root(tmp_path_factory, model):
    root = tmp_path_factory.mktemp("qwen4x-weights")
    for table in ("weight", "shards", "nf4"):
        write_qwen4x(root / table, model, table=table)
    write_qwen4x_pack(root / "pack")
    write_qwen4x_pack(root / "pruned", pruned=2)
    write_qwen4x_pack(root / "scattered", formats={0: ["a", "c+t", "b", "a"]})
    return root


def tool(*args):
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    r = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, env=env, timeout=600)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


def load(directory, pack, *options):
    return tool("load", directory, pack, *options)


def sha(data):
    return hashlib.sha256(bytes(data)).hexdigest()


def tensors(directory):
    """Every tensor as numpy, bf16 as its 16-bit words."""
    out = {}
    for f in sorted(directory.glob("*.safetensors")):
        for name, t in load_file(f).items():
            out[name] = t.view(torch.int16).numpy().view(np.uint16) if t.dtype == torch.bfloat16 else t.numpy()
    return out


def raw(t, name):
    return np.ascontiguousarray(t[name]).tobytes()


def stacked(t, names):
    return b"".join(raw(t, n) for n in names)


def int8_rows(values):
    """numpy's int8 rows: scale = |max| / 127 (1 for a row of zeros), codes rounded half away from zero."""
    v = values.astype(np.float32)
    m = np.abs(v).max(axis=1)
    scale = np.where(m > 0, m / np.float32(127), np.float32(1)).astype(np.float32)
    q = v / scale[:, None]
    codes = np.clip(np.sign(q) * np.floor(np.abs(q) + 0.5), -127, 127).astype(np.int8)
    return codes.tobytes(), scale.tobytes()


def as_f32(t, name):
    a = t[name]
    return (a.view(np.uint16).astype(np.uint32) << 16).view(np.float32) if a.dtype != np.float32 else a


def bf16(t, name):
    return t[name].view(np.uint16)


def check_small(layer, t, prefix, full):
    if full:
        a = prefix + ".self_attn"
        names = [a + ".q_norm.weight", a + ".k_norm.weight", a + ".indexer.q_layernorm.weight",
                 a + ".indexer.k_layernorm.weight"]
        assert layer["small"] == [sha(raw(t, n)) for n in names]
    else:
        a = prefix + ".linear_attn"
        assert layer["small"][0] == sha(raw(t, a + ".conv1d.weight"))
        assert layer["small"][1] == sha(as_f32(t, a + ".A_log").tobytes())
        assert layer["small"][2] == sha(raw(t, a + ".dt_bias"))
        assert layer["small"][3] == sha(as_f32(t, a + ".norm.weight").tobytes())


def check_matrix(m, t, names, packed=None):
    assert m["sha256"] == sha(stacked(t, names))
    if packed is not None:
        assert (m["form"] != "plain") == packed


def check_hyper(h, t, x, inject, int8):
    assert h["norm"] == sha(raw(t, x + ".hc_norm.weight"))
    assert h["inject"] == (sha(raw(t, x + ".block_inject_weight.weight")) if inject else None)
    down, up = x + ".input_mix_weight_down.weight", x + ".input_mix_weight_up.weight"
    if not int8:
        assert h["mix"] == "matrix"
        check_matrix(h["down"], t, [down], packed=True)
        check_matrix(h["up"], t, [up], packed=True)
        return
    assert (h["mix"], h["bottleneck"], h["padded"]) == ("int8", 64, 128)
    for part, name in (("down", down), ("up", up)):
        codes, scales = int8_rows(as_f32(t, name))
        assert (h[part + "_codes"], h[part + "_scales"]) == (sha(codes), sha(scales))


def check_experts(e, t, prefix, kept=4, places=1):
    m = prefix + ".mlp"
    assert e["router"] == sha(raw(t, m + ".gate.weight"))
    assert e["gate"] == sha(raw(t, m + ".shared_expert_gate.weight"))
    gate_up = np.concatenate([as_f32(t, m + ".shared_expert.gate_proj.weight"),
                              as_f32(t, m + ".shared_expert.up_proj.weight")])
    assert (e["gate_up_codes"], e["gate_up_scales"]) == tuple(map(sha, int8_rows(gate_up)))
    assert (e["down_codes"], e["down_scales"]) == tuple(map(sha, int8_rows(as_f32(t, m + ".shared_expert.down_proj.weight"))))
    assert (e["places"], e["a"], e["b"]) == (places, 1228800, 15360)
    assert e["places_bytes"] == [places * 1228800, places * 15360]
    assert e["store"] is True


def test_mma_load_holds_the_checkpoint(root):
    t = tensors(root / "weight")
    w = load(root / "weight", root / "pack", "--layout", MMA, "--mtp")
    assert "error" not in w, w
    assert [x["index"] for x in w["layers"]] == [0, 1]
    for layer in w["layers"]:
        i, p = layer["index"], L + str(layer["index"])
        full = i == 1
        assert (layer["full"], layer["kind_index"]) == (int(full), 0)
        check_small(layer, t, p, full)
        check_hyper(layer["attn_hc"], t, p + ".attn_hyper_connection", True, False)
        check_hyper(layer["mlp_hc"], t, p + ".mlp_hyper_connection", True, False)
        check_experts(layer["experts"], t, p)
        assert layer["experts"]["bias"] is None and layer["experts"]["map"] == [0, 1, 2, 3]
        if full:
            a = p + ".self_attn."
            check_matrix(layer["attention"][0], t, [a + "q_proj.weight", a + "k_proj.weight", a + "v_proj.weight"], True)
            check_matrix(layer["attention"][1], t, [a + "o_proj.weight"], True)
            check_matrix(layer["attention"][2], t, [a + "indexer.index_qk_proj.weight"], True)
            assert layer["ple"] is None
        else:
            a = p + ".linear_attn."
            check_matrix(layer["attention"][0], t, [a + "in_proj_qkv.weight", a + "in_proj_z.weight"], True)
            check_matrix(layer["attention"][1], t, [a + "in_proj_b.weight", a + "in_proj_a.weight"], False)
            check_matrix(layer["attention"][2], t, [a + "out_proj.weight"], True)
            g = p + ".ple."
            check_matrix(layer["ple"]["projection"], t, [g + "key_proj.weight", g + "value_proj.weight"], True)
            assert layer["ple"]["buffers"] == [sha(raw(t, g + n + ".weight"))
                                               for n in ("norm_key", "norm_query", "norm_conv", "conv1d")]
    check_hyper(w["mixer"], t, "model.language_model.hyper_connection_mixer", False, False)
    check_matrix(w["lm_head"], t, ["lm_head.weight"], True)
    mtp = w["mtp"]
    assert (mtp["layer"]["full"], mtp["layer"]["kind_index"], mtp["layer"]["ple"]) == (1, 1, None)
    check_small(mtp["layer"], t, "mtp.layers.0", True)
    check_experts(mtp["layer"]["experts"], t, "mtp.layers.0")
    check_hyper(mtp["mixer"], t, "mtp.hyper_connection_mixer", False, False)
    check_matrix(mtp["fc_embedding"], t, ["mtp.fc_embedding.weight"], True)
    assert mtp["norms"] == [sha(raw(t, "mtp.pre_fc_norm_embedding.weight")), sha(raw(t, "mtp.pre_fc_norm_hidden.weight"))]
    assert w["embedding"] == [1024, 5120]
    assert w["ngram"] == {"shards": 1, "nf4": False, "heads": 4, "d": 64}


def test_i4_layout_reads_int8_mixes_and_the_pruned_pack(root):
    t = tensors(root / "shards")
    w = load(root / "shards", root / "pruned", "--layout", I4, "--places", 9, "--layers", "1,1")
    assert "error" not in w, w
    assert [x["index"] for x in w["layers"]] == [1]
    assert w["mixer"] is None and w["lm_head"] is None and w["mtp"] is None
    layer = w["layers"][0]
    check_hyper(layer["attn_hc"], t, L + "1.attn_hyper_connection", True, True)
    e = layer["experts"]
    check_experts(e, t, L + "1", places=3)  # 9 asked, 3 kept
    assert e["map"] == [0, 1, -1, 2]
    assert np.array_equal(np.array(e["bias"], np.float32), np.array([0, 0, -1e30, 0], np.float32))
    assert w["ngram"] == {"shards": 3, "nf4": False, "heads": 4, "d": 64}


def test_hi_layout_takes_the_full_attention_projections_and_the_head(root):
    w = load(root / "weight", root / "pack", "--layout", I4, "--hi", 4, "--mtp")
    assert "error" not in w, w
    linear, full = w["layers"]
    i4, i5 = "6", "5"  # the block layouts' word tags
    assert [m["form"] for m in full["attention"]] == [i5, i5, i5]
    assert [m["form"] for m in w["mtp"]["layer"]["attention"]] == [i5, i5, i5]
    assert w["lm_head"]["form"] == i5
    assert [linear["attention"][0]["form"], linear["attention"][2]["form"]] == [i4, i4]
    assert linear["ple"]["projection"]["form"] == i4
    assert (w["mtp"]["fc_embedding"]["form"], w["mtp"]["fc_hidden"]["form"]) == (i4, i4)
    assert linear["attn_hc"]["mix"] == "int8"


@pytest.mark.parametrize("budget,entries", [(0, 0), (1 << 20, 1), (1 << 40, 3)])
def test_read_ahead_stays_in_the_budget(root, budget, entries):
    w = load(root / "nf4", root / "pack", "--layout", I4, "--budget", budget, "--mtp")
    assert "error" not in w, w
    assert len(w["read_ahead"]) == entries
    assert sum(n for _, n in w["read_ahead"]) + w["budget_left"] == budget
    assert w["ngram"]["nf4"] is True


@pytest.mark.parametrize("pin", [False, True])
def test_scattered_layer_places_and_read_ahead(root, pin):
    w = load(root / "weight", root / "scattered", "--layout", I4, "--layers", "0", "--budget", 1 << 40,
             *(["--pin"] if pin else []))
    assert "error" not in w, w
    e = w["layers"][0]["experts"]
    assert e["store"] is True and e["a"] % 256 == 0 and e["b"] % 16 == 0
    assert len(w["read_ahead"]) == (0 if pin else 1)
    # The host share reads each expert's up and down in the formats the pack gives them (t, a, b, c
    # are the codebook types 0 to 3).
    assert e["host_types"] == [[1, 1], [3, 0], [2, 2], [1, 1]]


def test_ngram_ids_and_rows_equal_the_module(root, model):
    module = model.model.language_model.layers[0].ple.ple_embedding
    tokens = [5, 17, EOS, 300, 9, EOS, EOS, 1000, 4] + list(range(40, 160))  # 129 positions: two threads
    with torch.no_grad():
        want = module(torch.tensor([tokens]), None)[0].to(torch.bfloat16).view(torch.int16).numpy().view(np.uint16)
    got = tool("ngram", root / "weight", EOS, EOS, ",".join(map(str, tokens)))
    assert np.array_equal(np.array(got["rows"], dtype=np.uint16), want.reshape(-1))
    history = torch.tensor([[EOS, EOS] + tokens])
    shifted = [module._shift_right_ignore_eos(history, s) for s in range(3)]
    for j in (0, 2, 3, 6):
        pos = j + 2
        a, b, c = (int(shifted[s][0, pos]) for s in range(3))
        m = module.layer_multipliers.tolist()
        ids = [((a * m[0]) ^ (b * m[1]) ^ (0 if h < 2 else c * m[2])) % module.head_vocab_sizes[h] + module.head_offsets[h]
               for h in range(4)]
        assert got["ids"][j] == ids
    # the NF4 twin: numpy's decode of the same rows, rounded to bf16
    nf4 = tool("ngram", root / "nf4", EOS, EOS, ",".join(map(str, tokens)))
    assert nf4["ids"] == got["ids"]
    t = tensors(root / "nf4")
    base = L + "0.ple.ple_embedding.ngram_embedding"
    table = np.concatenate([nf4_decode(t[f"{base}.shard_{k}.q4"], 64) for k in range(3)])
    rows = np.stack([table[i] for pos in nf4["ids"] for i in pos])
    want = torch.from_numpy(rows.astype(np.float32)).to(torch.bfloat16).view(torch.int16).numpy().view(np.uint16)
    assert np.array_equal(np.array(nf4["rows"], dtype=np.uint16), want.reshape(-1))


def test_layer_list_of_the_four_layer_model(tmp_path):
    four = make_model(layers=4, seed=4)
    write_qwen4x(tmp_path / "four", four)
    write_qwen4x_pack(tmp_path / "pack", layers=4)
    t = tensors(tmp_path / "four")
    w = load(tmp_path / "four", tmp_path / "pack", "--layout", I4, "--layers", "3,1,3", "--mtp", "--threads", 1)
    assert "error" not in w, w
    assert [(x["index"], x["full"], x["kind_index"]) for x in w["layers"]] == [(1, 1, 0), (3, 1, 1)]
    assert w["mixer"] is None and w["lm_head"] is None
    assert (w["mtp"]["layer"]["full"], w["mtp"]["layer"]["kind_index"]) == (1, 2)
    check_experts(w["mtp"]["layer"]["experts"], t, "mtp.layers.0")
    check_small(w["layers"][1], t, L + "3", True)
    # the n-gram layer (0) is not listed: its projection is neither built nor read
    assert all(x["ple"] is None for x in w["layers"])
    w = load(tmp_path / "four", tmp_path / "pack", "--layout", I4, "--layers", "4")
    assert w["error"] == "layer 4, where the model has 4"


def test_nf4_shards_come_before_the_single_tensor(root, model, tmp_path):
    write_qwen4x(tmp_path / "both", model, table="both", mtp=False)
    tokens = "5,17,1023,300"
    assert tool("ngram", tmp_path / "both", EOS, EOS, tokens) == tool("ngram", root / "nf4", EOS, EOS, tokens)


def test_no_mtp_head_without_mtp_layers(model, tmp_path):
    write_qwen4x(tmp_path / "m", model, mtp=False, edit=lambda c: c["text_config"].update(mtp_num_hidden_layers=0))
    write_qwen4x_pack(tmp_path / "p", layers=1)  # no experts of layer 2 either
    w = load(tmp_path / "m", tmp_path / "p", "--layout", I4, "--mtp")
    assert "error" not in w, w
    assert w["mtp"] is None and w["lm_head"] is not None


def refusal_cases(root, model):
    """(checkpoint, pack, expected error) for each refusal the fixtures meet; each checkpoint is
    written when its case comes (a generator), without the MTP tensors."""
    p = L + "0.ple.ple_embedding"
    sizes = model.model.language_model.layers[0].ple.ple_embedding.ngram_heads_vocab_sizes.clone()
    offsets = model.model.language_model.layers[0].ple.ple_embedding.ngram_heads_offsets.clone()
    zero = sizes.clone()
    zero[1] = 0
    d = root / "zero-head"
    starts = torch.cumsum(torch.cat([torch.zeros(1, dtype=torch.long), zero[:-1]]), 0)
    write_qwen4x(d, model, mtp=False, replace={p + ".ngram_heads_vocab_sizes": zero, p + ".ngram_heads_offsets": starts})
    yield d, "pack", f"{p}: head 1 of 0 rows at {int(sizes[0])}, past the table's 384"
    d = root / "past-head"
    past = offsets.clone()
    past[0] = 380
    write_qwen4x(d, model, mtp=False, replace={p + ".ngram_heads_offsets": past})
    yield d, "pack", f"{p}: head 0 of {int(sizes[0])} rows at 380, past the table's 384"
    d = root / "short-embedding"
    write_qwen4x(d, model, mtp=False, replace={"model.language_model.embed_tokens.weight": torch.zeros(1000, 2560)})
    yield d, "pack", "model.language_model.embed_tokens.weight: 1000 rows of 5120 bytes, where 1024 rows of 5120 are wanted"
    embed = "model.language_model.embed_tokens.weight"
    d = root / "no-embedding"
    write_qwen4x(d, model, mtp=False, drop={embed})
    yield d, "pack", f"no tensor {embed}"
    d = root / "flat-embedding"
    write_qwen4x(d, model, mtp=False, replace={embed: torch.zeros(1024 * 2560)})
    yield d, "pack", f"{embed}: BF16 "
    d = root / "no-multipliers"
    write_qwen4x(d, model, mtp=False, drop={p + ".layer_multipliers"})
    yield d, "pack", f"{d}: no tensor {p}.layer_multipliers"
    d = root / "two-multipliers"
    write_qwen4x(d, model, mtp=False, replace={p + ".layer_multipliers": torch.tensor([3, 5])})
    yield d, "pack", f"{p}: 2 multipliers, 4 sizes, 4 offsets, where 4 heads of 3-grams are wanted"
    d = root / "odd-vocabulary"
    write_qwen4x(d, model, mtp=False, edit=lambda c: c["text_config"].update(vocab_size=1000),
                 replace={"lm_head.weight": torch.zeros(1000, 2560)})
    yield d, "pack", "the LM head is not packable"
    d = root / "no-gate"
    write_qwen4x(d, model, mtp=False, drop={L + "1.mlp.shared_expert_gate.weight"})
    yield d, "pack", f"{L}1.mlp.shared_expert_gate.weight: {d}: no tensor {L}1.mlp.shared_expert_gate.weight"
    d = root / "no-router"
    write_qwen4x(d, model, mtp=False, drop={L + "0.mlp.gate.weight"})
    yield d, "pack", f"{L}0.mlp.gate.weight: {d}: no tensor {L}0.mlp.gate.weight"
    d = root / "no-norm"
    write_qwen4x(d, model, mtp=False, drop={L + "1.self_attn.k_norm.weight"})
    yield d, "pack", f"{L}1.self_attn.k_norm.weight: {d}: no tensor {L}1.self_attn.k_norm.weight"
    d = root / "no-table"
    write_qwen4x(d, model, mtp=False, drop={p + ".ngram_embedding.weight"})
    yield d, "pack", f"{p}: the table's shards are not"
    write_qwen4x_pack(root / "none-kept", formats={1: ["pruned"] * 4})
    yield root / "weight", "none-kept", f"{root / 'none-kept'}: layer 1 keeps no expert"
    write_qwen4x_pack(root / "too-many", formats={1: ["a"] * 5})
    yield root / "weight", "too-many", f"{root / 'too-many'}: layer 1 lists expert 4, where the model has 4"
    write_qwen4x_pack(root / "short-pack", layers=0)
    yield root / "weight", "short-pack", f"{root / 'short-pack'}: no experts of layer 1"


def test_refusals_in_the_loaders_words(root, model):
    for directory, pack, error in refusal_cases(root, model):
        w = load(directory, root / pack, "--layout", I4)
        assert w.get("error", "").startswith(error), (directory.name, w.get("error"))
        if directory != root / "weight":
            shutil.rmtree(directory)


@pytest.mark.parametrize("call,options", [("cuMemAlloc", []), ("cuMemHostAlloc", ["--pin"])])
def test_a_failed_allocation_leaves_nothing(root, call, options):
    r = tool("leaks", root / "weight", root / "scattered", "--layout", I4, "--layers", "0", "--fail", call, *options)
    assert r["calls"] > 0
    assert r["builds"][0]["error"] is None
    for build in r["builds"][1:]:
        assert build["error"], build
        assert build["after"] == r["before"]
