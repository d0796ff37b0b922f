"""Packing jobs on a transformers checkpoint: the lossless forms decode to the very bytes
torch saved and hash to hashlib's digests; the lossy layouts decode to the values of a
numpy reference of the group quantiser, rounded to bf16 by torch."""

import hashlib
import json
import subprocess

import numpy as np
import pytest
import torch

from conftest import BUILD

TOOL = BUILD / "tests" / "engine" / "packer" / "codec_tool"

FACTORS = np.array([0x3F333333, 0x3F3851EB, 0x3F3D70A4, 0x3F428F5C, 0x3F47AE14, 0x3F4CCCCD, 0x3F51EB85,
                    0x3F570A3E, 0x3F5C28F6, 0x3F6147AE, 0x3F666666, 0x3F6B851F, 0x3F70A3D7, 0x3F75C28F,
                    0x3F7AE148, 0x3F800000], dtype=np.uint32).view(np.float32)


def raw(t):
    return t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()


def to_bf16(x):
    """float32 array rounded to bf16 by torch, returned as float32 values."""
    return torch.from_numpy(np.ascontiguousarray(x, dtype=np.float32)).to(torch.bfloat16).float().numpy()


def quantise_reference(x, qmax):
    """The group quantiser over groups of 32 (rows of x), all in float32, returning
    the decoded values bf16(scale * (code - offset))."""
    x = x.astype(np.float32)
    q = np.float32(qmax)
    g = x.shape[0]
    m = x[np.arange(g), np.argmax(np.abs(x), axis=1)]
    a = np.abs(m)

    def quant(v, s):
        return np.clip(np.rint(v / s), -q, q)

    def error(s):
        total = np.zeros(g, dtype=np.float32)
        for k in range(32):  # in index order, as the format sums
            d = quant(x[:, k], s) * s - x[:, k]
            total = total + d * d
        return total

    with np.errstate(divide="ignore", invalid="ignore"):
        s1 = to_bf16(a / q)
        err1 = np.where(s1 == 0, np.float32(np.inf), error(s1)).astype(np.float32)
        threshold = err1.copy()
        chosen = np.zeros(g, dtype=bool)
        scale = np.zeros(g, dtype=np.float32)
        best = np.zeros(g, dtype=np.float32)
        for i, f in enumerate(FACTORS):
            s = to_bf16((f * a) / q)
            dm = quant(m, s) * s - m
            usable = (s != 0) & ~(dm * dm > threshold)
            e = err1 if i == 15 else error(s)
            take = usable & (~chosen | (e < best))
            scale = np.where(take, s, scale)
            best = np.where(take, e, best)
            chosen |= take
            threshold = np.where(usable & (e < threshold), e, threshold)
        codes = np.where(chosen[:, None], quant(x, scale[:, None]), 0)
        codes = np.nan_to_num(codes).astype(np.int32)  # integer codes: no negative zero
    return to_bf16(codes.astype(np.float32) * scale[:, None])


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    from transformers import Qwen3Config, Qwen3ForCausalLM

    path = tmp_path_factory.mktemp("qwen3")
    torch.manual_seed(0)
    config = Qwen3Config(vocab_size=256, hidden_size=64, intermediate_size=128, num_hidden_layers=1,
                         num_attention_heads=4, num_key_value_heads=2, head_dim=16, max_position_embeddings=512,
                         tie_word_embeddings=False)
    m = Qwen3ForCausalLM(config).to(torch.bfloat16)
    with torch.no_grad():  # the spread of trained weights, outliers included
        for p in m.parameters():
            p.normal_(0, 0.02)
            p.view(-1)[::997] *= 20
    m.save_pretrained(str(path))
    return path, {k: v for k, v in m.state_dict().items()}


def run_job(tmp_path, model_dir, layout, modules):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    out = subprocess.run([str(TOOL), "job", str(model_dir), layout, str(tmp_path), *modules],
                         capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr
    status, _, message = out.stdout.decode().partition("\n")
    assert status == "ok", message
    entry = json.loads((tmp_path / "entry.json").read_text())
    decoded = (tmp_path / "decoded.bin").read_bytes()
    return entry, decoded


ATTN = ["model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.k_proj", "model.layers.0.self_attn.v_proj"]
MLP = ["model.layers.0.mlp.gate_proj", "model.layers.0.mlp.up_proj"]


@pytest.mark.parametrize("layout", ["mma", "mma12"])
@pytest.mark.parametrize("modules", [ATTN, MLP, ["lm_head"]], ids=["qkv", "gate_up", "lm_head"])
def test_lossless_forms_keep_every_bit(tmp_path, model, layout, modules):
    model_dir, state = model
    entry, decoded = run_job(tmp_path, model_dir, layout, modules)
    weights = [state[f"{m}.weight"] for m in modules]
    assert decoded == b"".join(raw(w) for w in weights)
    assert [t["name"] for t in entry["tensors"]] == [f"{m}.weight" for m in modules]
    for record, w in zip(entry["tensors"], weights):
        assert record["shape"] == list(w.shape)
        assert record["sha256"] == hashlib.sha256(raw(w)).hexdigest()
    assert entry["shape"] == [sum(w.shape[0] for w in weights), weights[0].shape[1]]


@pytest.mark.parametrize("layout,qmax", [("i6", 31), ("i5", 15), ("i4", 7), ("i3", 3), ("i6r", 31), ("i4r", 7)])
def test_lossy_layouts_decode_to_the_quantisers_values(tmp_path, model, layout, qmax):
    model_dir, state = model
    modules = MLP if not layout.endswith("r") else ["model.layers.0.mlp.down_proj"]
    entry, decoded = run_job(tmp_path, model_dir, layout, modules)
    w = torch.cat([state[f"{m}.weight"] for m in modules]).float().numpy()
    if layout.endswith("r"):  # row layouts quantise the transpose
        want = quantise_reference(w.T.reshape(-1, 32), qmax).reshape(w.T.shape).T
    else:
        want = quantise_reference(w.reshape(-1, 32), qmax).reshape(w.shape)
    got = torch.frombuffer(bytearray(decoded), dtype=torch.bfloat16).float().numpy().reshape(w.shape)
    assert np.array_equal(got.view(np.uint32), want.view(np.uint32))
    rows = 0
    for record, m in zip(entry["tensors"], modules):
        n = state[f"{m}.weight"].shape[0]
        part = torch.from_numpy(np.ascontiguousarray(got[rows:rows + n])).to(torch.bfloat16)
        assert record["sha256"] == hashlib.sha256(raw(part)).hexdigest()
        rows += n
