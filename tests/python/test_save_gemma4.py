"""A Gemma 4 checkpoint packs by the plan text the driver composes: q/k/v merged (no v in a full
attention layer whose keys are its values), the embedding a pack in the save's layout, "pelk-v7"
with level "zuzuviv" in mma and no engine.safetensors; mma12 takes the per-architecture plan,
which does not know the family. Digests are checked with hashlib and the save with verify."""

import hashlib
import json
import subprocess

import pytest
import torch
from safetensors import safe_open
from safetensors.torch import save_file

from conftest import BUILD

TOOL = BUILD / "tests" / "engine" / "packer" / "save_tool"
ENGINE = BUILD / "engine" / "pelk-engine"
P = "model.language_model."


def gemma4(path):
    path.mkdir()
    text = {"model_type": "gemma4_text", "hidden_size": 128, "num_hidden_layers": 2,
            "layer_types": ["sliding_attention", "full_attention"], "num_attention_heads": 1,
            "num_key_value_heads": 1, "head_dim": 256, "global_head_dim": 512, "intermediate_size": 256,
            "vocab_size": 256, "sliding_window": 512, "attention_k_eq_v": True,
            "rope_parameters": {"sliding_attention": {"rope_type": "default", "rope_theta": 10000.0},
                                "full_attention": {"rope_type": "proportional", "partial_rotary_factor": 0.25,
                                                   "rope_theta": 1000000.0}},
            "rms_norm_eps": 1e-6}
    (path / "config.json").write_text(json.dumps({"architectures": ["Gemma4ForConditionalGeneration"],
                                                  "model_type": "gemma4", "text_config": text}))
    g = torch.Generator().manual_seed(4)
    tensors = {}

    def add(name, *shape):
        tensors[P + name] = torch.randn(*shape, generator=g).to(torch.bfloat16)

    for i, d in enumerate([256, 512]):
        a, m = f"layers.{i}.self_attn", f"layers.{i}.mlp"
        add(f"{a}.q_proj.weight", d, 128)
        add(f"{a}.k_proj.weight", d, 128)
        if i == 0:
            add(f"{a}.v_proj.weight", d, 128)
        add(f"{a}.o_proj.weight", 128, d)
        add(f"{m}.gate_proj.weight", 256, 128)
        add(f"{m}.up_proj.weight", 256, 128)
        add(f"{m}.down_proj.weight", 128, 256)
        for n in ["input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                  "post_feedforward_layernorm"]:
            add(f"layers.{i}.{n}.weight", 128)
        add(f"{a}.q_norm.weight", d)
        add(f"{a}.k_norm.weight", d)
        add(f"layers.{i}.layer_scalar", 1)
    add("embed_tokens.weight", 256, 128)
    add("norm.weight", 128)
    save_file(tensors, str(path / "model.safetensors"), metadata={"format": "pt"})
    return tensors


def pack(model, out, layout):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    run = subprocess.run([str(TOOL), "pack", str(model), str(out), layout], capture_output=True, text=True,
                         timeout=300)
    return run.stdout.strip()


def raw(t):
    return t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()


def test_gemma4_saves(tmp_path):
    model = tmp_path / "gemma4"
    tensors = gemma4(model)
    assert pack(model, tmp_path / "mma", "mma") == "ok"
    save = tmp_path / "mma"
    manifest = json.loads((save / "pelk.json").read_text())
    assert (manifest["format"], manifest["level"], manifest["layout"]) == ("pelk-v7", "zuzuviv", "mma")
    assert not (save / "engine.safetensors").exists()
    packs = manifest["packs"]
    assert [r["name"] for r in packs[P + "layers.0.self_attn.q_proj"]["tensors"]] == [
        P + "layers.0.self_attn.q_proj.weight", P + "layers.0.self_attn.k_proj.weight",
        P + "layers.0.self_attn.v_proj.weight"]
    assert [r["name"] for r in packs[P + "layers.1.self_attn.q_proj"]["tensors"]] == [
        P + "layers.1.self_attn.q_proj.weight", P + "layers.1.self_attn.k_proj.weight"]
    assert P + "embed_tokens" in packs
    covered = set(manifest["tensors"])
    for entry in packs.values():
        for r in entry["tensors"]:
            covered.add(r["name"])
            assert hashlib.sha256(raw(tensors[r["name"]])).hexdigest() == r["sha256"]
    assert covered == set(tensors)
    with safe_open(str(save / "model.safetensors"), "pt") as f:
        assert all(raw(f.get_tensor(k)) == raw(tensors[k]) for k in manifest["tensors"])
    run = subprocess.run([str(ENGINE), "verify", str(save)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    # The source is not on this machine: the weights are held to the digests the save records.
    assert run.stdout.splitlines()[1] == ("level zuzuviv: every weight decodes to the sha256 pelk.json records "
                                          "(org/tiny is not on this machine to compare them with)")

    assert pack(model, tmp_path / "i6", "i6") == "ok"
    manifest = json.loads((tmp_path / "i6" / "pelk.json").read_text())
    assert (manifest["format"], manifest["level"]) == ("pelk-v7", "kestrel")
    assert manifest["packs"][P + "embed_tokens"]["layout"] == "i6"

    assert pack(model, tmp_path / "mma12", "mma12").startswith(
        "Gemma4ForConditionalGeneration: not a family this packer knows (")
