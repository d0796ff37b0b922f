"""Checkpoints made by transformers and safetensors, read through format_tool: the tensor
index, bf16 reads bit for bit, FP8 E4M3 block widening against a numpy reference, and the
model configuration."""

import json
import math
import subprocess

import numpy as np
import pytest
import torch
from safetensors.torch import save_file

from conftest import BUILD

TOOL = BUILD / "tests" / "engine" / "packer" / "format_tool"


def tool(*args):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    out = subprocess.run([str(TOOL), *args], capture_output=True, timeout=120)
    assert out.returncode == 0, out.stderr
    status, _, payload = out.stdout.partition(b"\n")
    return status == b"ok", payload.decode("utf-8")


def read_bf16(tmp_path, model_dir, name, count):
    out = tmp_path / "read.bin"
    ok, message = tool("ck-bf16", str(model_dir), name, str(count), str(out))
    assert ok, message
    return out.read_bytes()


def raw(t):
    return t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()


def tiny_qwen3(path, shard_size):
    from transformers import Qwen3Config, Qwen3ForCausalLM

    torch.manual_seed(0)
    config = Qwen3Config(vocab_size=256, hidden_size=64, intermediate_size=128, num_hidden_layers=2,
                         num_attention_heads=4, num_key_value_heads=2, head_dim=16, max_position_embeddings=512,
                         rms_norm_eps=1e-6, rope_theta=10000.0, tie_word_embeddings=False, eos_token_id=5)
    model = Qwen3ForCausalLM(config).to(torch.bfloat16)
    model.save_pretrained(str(path), max_shard_size=shard_size)
    model.generation_config.eos_token_id = [5, 7]
    model.generation_config.save_pretrained(str(path))
    # transformers 5 writes the rotary base under "rope_parameters"; Hub configs of the
    # family (and the reader) have it at the top level.
    config_path = path / "config.json"
    written = json.loads(config_path.read_text())
    written["rope_theta"] = written["rope_parameters"]["rope_theta"]
    config_path.write_text(json.dumps(written))
    return {k: v for k, v in model.state_dict().items()}


@pytest.mark.parametrize("shard_size", ["10MB", "40KB"], ids=["single", "sharded"])
def test_transformers_checkpoints(tmp_path, shard_size):
    model_dir = tmp_path / "model"
    state = tiny_qwen3(model_dir, shard_size)
    sharded = (model_dir / "model.safetensors.index.json").exists()
    assert sharded == (shard_size == "40KB")
    ok, listing = tool("ck-list", str(model_dir))
    assert ok, listing
    files = json.loads(listing)["files"]
    assert (len(files) > 1) == sharded
    names = [t["name"] for f in files for t in f["tensors"]]
    assert len(names) == len(set(names))
    on_disk = set(names)
    # transformers leaves a tied or duplicated tensor out of the files; every stored one is read.
    assert on_disk <= set(state) and "model.embed_tokens.weight" in on_disk
    for name in sorted(on_disk):
        t = state[name]
        assert read_bf16(tmp_path, model_dir, name, t.numel()) == raw(t), name

    ok, config = tool("config", str(model_dir))
    assert ok, config
    config = json.loads(config)
    assert config["eos_token_ids"] == [5, 7]
    assert (config["hidden_size"], config["num_hidden_layers"], config["head_dim"]) == (64, 2, 16)
    assert (config["num_attention_heads"], config["num_key_value_heads"]) == (4, 2)
    assert (config["intermediate_size"], config["vocab_size"], config["max_position_embeddings"]) == (128, 256, 512)
    assert config["rope_theta"] == 10000.0
    assert np.float32(config["rms_norm_eps"]) == np.float32(1e-6)
    assert config["tie_word_embeddings"] is False


def e4m3_reference(codes):
    """The E4M3 code table computed by numpy from the bit fields."""
    codes = codes.astype(np.int64)
    sign = np.where(codes & 0x80, -1.0, 1.0)
    exponent = (codes >> 3) & 0xF
    mantissa = (codes & 7).astype(np.float64)
    value = np.where(exponent == 0, mantissa / 8 * 2.0 ** -6, (1 + mantissa / 8) * 2.0 ** (exponent - 7))
    return (sign * value).astype(np.float32)


def widen_reference(codes, scales, block):
    rows, cols = codes.shape
    br, bc = block
    full = np.repeat(np.repeat(scales, br, axis=0), bc, axis=1)[:rows, :cols]
    product = e4m3_reference(codes) * full.astype(np.float32)
    bits = product.view(np.uint32).astype(np.uint64)
    return (((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) & 0xFFFF).astype(np.uint16)


def fp8_weight(rows, cols, block, seed):
    g = torch.Generator().manual_seed(seed)
    w = torch.randn(rows, cols, generator=g) * 0.02
    br, bc = block
    sr, sc = math.ceil(rows / br), math.ceil(cols / bc)
    scales = torch.empty(sr, sc)
    codes = torch.empty(rows, cols, dtype=torch.float8_e4m3fn)
    for i in range(sr):
        for j in range(sc):
            part = w[i * br:(i + 1) * br, j * bc:(j + 1) * bc]
            s = part.abs().max().clamp(min=1e-12) / 448.0
            scales[i, j] = s
            codes[i * br:(i + 1) * br, j * bc:(j + 1) * bc] = (part / s).to(torch.float8_e4m3fn)
    return codes, scales


@pytest.mark.parametrize("sharded", [False, True])
def test_fp8_block_widening_matches_numpy(tmp_path, sharded):
    block = (128, 128)
    weights = {"a.weight": fp8_weight(300, 200, block, 1), "b.weight": fp8_weight(128, 384, block, 2),
               "c.weight": fp8_weight(5, 3, block, 3)}
    model_dir = tmp_path / "fp8"
    model_dir.mkdir()
    (model_dir / "config.json").write_text(json.dumps(
        {"architectures": ["X"], "quantization_config": {"quant_method": "fp8", "weight_block_size": list(block)}}))
    tensors = {}
    for name, (codes, scales) in weights.items():
        tensors[name] = codes
        tensors[name + "_scale_inv"] = scales
    if sharded:
        names = sorted(tensors)
        shards = {"model-00001-of-00002.safetensors": names[: len(names) // 2],
                  "model-00002-of-00002.safetensors": names[len(names) // 2:]}
        weight_map = {}
        for shard, members in shards.items():
            save_file({n: tensors[n] for n in members}, str(model_dir / shard))
            weight_map.update({n: shard for n in members})
        (model_dir / "model.safetensors.index.json").write_text(json.dumps({"metadata": {}, "weight_map": weight_map}))
    else:
        save_file(tensors, str(model_dir / "model.safetensors"))
    for name, (codes, scales) in weights.items():
        expected = widen_reference(codes.view(torch.uint8).numpy(), scales.numpy(), block)
        got = np.frombuffer(read_bf16(tmp_path, model_dir, name, codes.numel()), dtype=np.uint16).reshape(codes.shape)
        assert np.array_equal(got, expected), name
        # torch agrees on the finite values it widens itself.
        widened = (codes.float() * torch.repeat_interleave(torch.repeat_interleave(scales, 128, 0), 128, 1)
                   [: codes.shape[0], : codes.shape[1]]).to(torch.bfloat16)
        assert np.array_equal(got, widened.view(torch.int16).numpy().view(np.uint16)), name


def test_fp8_without_block_size_is_refused(tmp_path):
    model_dir = tmp_path / "fp8"
    model_dir.mkdir()
    codes, scales = fp8_weight(4, 4, (128, 128), 5)
    save_file({"w": codes, "w_scale_inv": scales}, str(model_dir / "model.safetensors"))
    ok, message = tool("ck-bf16", str(model_dir), "w", "16", str(tmp_path / "out.bin"))
    assert not ok
    assert message == (f"{model_dir}: w: F8_E4M3, and config.json gives no "
                       "quantization_config.weight_block_size for its scales")
