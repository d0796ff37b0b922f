"""A tiny Qwen3 model made by transformers loads onto the simulated device, and what the device
holds decodes to the checkpoint's tensors as Python's safetensors reads them."""
import hashlib
import json
import os
import subprocess

import pytest

from tests.conftest import BUILD

PROBE = BUILD / "tests" / "engine" / "weights" / "weights_probe"

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")
safetensors_torch = pytest.importorskip("safetensors.torch")


@pytest.fixture(scope="module")
def tiny_qwen3(tmp_path_factory):
    path = tmp_path_factory.mktemp("qwen3")
    torch.manual_seed(7)
    config = transformers.Qwen3Config(
        hidden_size=64, intermediate_size=128, num_hidden_layers=2, num_attention_heads=2,
        num_key_value_heads=1, head_dim=32, vocab_size=128, max_position_embeddings=256,
        tie_word_embeddings=False)
    model = transformers.Qwen3ForCausalLM(config).to(torch.bfloat16)
    with torch.no_grad():  # norms of their own, so that a mix-up between them shows
        for name, p in model.named_parameters():
            if "norm" in name:
                p.copy_(torch.randn_like(p))
    model.save_pretrained(path, safe_serialization=True)
    return path


def digest(tensors):
    joined = torch.cat([t.contiguous() for t in tensors], dim=0)
    return hashlib.sha256(joined.view(torch.int16).numpy().tobytes()).hexdigest()


def expected_digests(path):
    t = safetensors_torch.load_file(str(path / "model.safetensors"))
    want = {"embed": digest([t["model.embed_tokens.weight"]]), "lm_head": digest([t["lm_head.weight"]]),
            "norm": digest([t["model.norm.weight"]])}
    for i in range(2):
        p = f"model.layers.{i}."
        want[p + "qkv"] = digest([t[p + f"self_attn.{x}_proj.weight"] for x in "qkv"])
        want[p + "o"] = digest([t[p + "self_attn.o_proj.weight"]])
        want[p + "gate_up"] = digest([t[p + "mlp.gate_proj.weight"], t[p + "mlp.up_proj.weight"]])
        want[p + "down"] = digest([t[p + "mlp.down_proj.weight"]])
        for norm in ("input_layernorm", "post_attention_layernorm"):
            want[p + norm] = digest([t[p + norm + ".weight"]])
        for norm in ("q_norm", "k_norm"):
            want[p + norm] = digest([t[p + "self_attn." + norm + ".weight"]])
    return want


def probe(path, *args):
    if not PROBE.exists():
        pytest.skip(f"{PROBE} is not built")
    env = dict(os.environ, LD_LIBRARY_PATH=f"{BUILD / 'sim'}:{os.environ.get('LD_LIBRARY_PATH', '')}")
    return subprocess.run([str(PROBE), str(path), *args], capture_output=True, text=True, env=env, timeout=120)


@pytest.mark.parametrize("layout", ["mma", "mma12"])
def test_device_holds_the_checkpoint(tiny_qwen3, layout):
    run = probe(tiny_qwen3, layout)
    assert run.returncode == 0, run.stderr
    got = {d["name"]: d["sha256"] for d in map(json.loads, run.stdout.splitlines())}
    assert got == expected_digests(tiny_qwen3)


def test_missing_tensor_is_named(tiny_qwen3, tmp_path):
    t = safetensors_torch.load_file(str(tiny_qwen3 / "model.safetensors"))
    del t["model.layers.1.mlp.up_proj.weight"]
    safetensors_torch.save_file(t, str(tmp_path / "model.safetensors"), metadata={"format": "pt"})
    (tmp_path / "config.json").write_text((tiny_qwen3 / "config.json").read_text())
    run = probe(tmp_path)
    assert run.returncode == 1
    assert run.stderr == f"{tmp_path}: no tensor model.layers.1.mlp.up_proj.weight\n"
