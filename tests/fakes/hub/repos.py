"""Small repositories for the fake Hub: a tiny bf16 model and variants."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
from safetensors.numpy import save_file


def bf16_bytes(values: np.ndarray) -> np.ndarray:
    """float32 values cut to bf16, as uint16 words."""
    return (values.astype(np.float32).view(np.uint32) >> 16).astype(np.uint16)


def write_model(folder: Path, *, shards: int = 1, weight_bytes: int = 4096, extra: dict | None = None) -> Path:
    """A model folder: config, tokenizer files, README, and bf16 safetensors shards."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "config.json").write_text(json.dumps({
        "architectures": ["LlamaForCausalLM"], "model_type": "llama", "hidden_size": 64,
        "num_hidden_layers": 1, "num_attention_heads": 1, "num_key_value_heads": 1,
        "head_dim": 128, "intermediate_size": 128, "vocab_size": 256, "torch_dtype": "bfloat16"}))
    (folder / "tokenizer_config.json").write_text(json.dumps({"chat_template": "{{ messages }}"}))
    (folder / "tokenizer.json").write_text(json.dumps({"version": "1.0", "model": {"type": "BPE"}}))
    (folder / "README.md").write_text("# a tiny model\n")
    (folder / "docs").mkdir(exist_ok=True)
    (folder / "docs" / "picture.png").write_bytes(b"\x89PNG not really")
    rng = np.random.default_rng(7)
    count = weight_bytes // 2
    for i in range(shards):
        name = "model.safetensors" if shards == 1 else f"model-{i + 1:05d}-of-{shards:05d}.safetensors"
        data = bf16_bytes(rng.standard_normal(count))
        # bf16 is not a numpy dtype: store as uint16 words, then mark the dtype in the header
        path = folder / name
        save_file({f"model.layers.{i}.weight": data}, str(path))
        raw = bytearray(path.read_bytes())
        n = int.from_bytes(raw[:8], "little")
        header = raw[8:8 + n].replace(b'"U16"', b'"BF16"')
        path.write_bytes(len(header).to_bytes(8, "little") + bytes(header) + bytes(raw[8 + n:]))
    for name, text in (extra or {}).items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(text if isinstance(text, bytes) else text.encode())
    return folder


def write_hub(root: Path, settings: dict | None = None) -> Path:
    """The fake Hub's settings file (tokens, gated repositories, parameter counts)."""
    root.mkdir(parents=True, exist_ok=True)
    (root / "_hub.json").write_text(json.dumps(settings or {}))
    return root
