"""`python -m pelk_gpu verify` of a save the package packed, its source folder moved away, with one
of its files changed after packing: a config.json whose numbers the packs do not have or that no
load takes, a tokenizer or chat template that parses but does not load, a format label or header
that lies, a pelk.json read two ways, a file gone. Each is FAILED in words naming the file and the
field, exit status 1, before any weight is loaded; the intact save passes."""

import json
import os
import shutil
import struct
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT
from tests.e2e.test_save_damages import edit
from tests.fixtures.tiny_models import make_tiny_model

FIX = "  Make the save again from its model: pelk pack MODEL {d}\n"
NORM = "model.layers.1.input_layernorm.weight"


def package_env():
    return {**os.environ, "LD_LIBRARY_PATH": str(BUILD / "sim"),
            "PELK_GPU_LIB": str(BUILD / "gpulib" / "libpelk_gpu_cuda13.so"), "HF_HUB_OFFLINE": "1",
            "PYTHONPATH": str(ROOT), "PELK_BUILD": str(BUILD)}


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    """The package's save of a tiny Qwen3, whose source folder is then moved away."""
    root = tmp_path_factory.mktemp("judged")
    make_tiny_model("qwen3", root / "qwen3")
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "pack", "qwen3", "save"], cwd=root, capture_output=True,
                       text=True, timeout=600, env=package_env())
    assert r.returncode == 0, r.stderr[-3000:]
    shutil.move(root / "qwen3", root / "moved")
    return root / "save"


def verify(d):
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "verify", str(d)], cwd=ROOT, capture_output=True,
                       text=True, timeout=600, env=package_env())
    lines = r.stderr.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("pelk: ")]
    return r.returncode, r.stdout, "".join(line + "\n" for line in lines[starts[-1]:]) if starts else "", r.stderr


def config(**fields):
    return edit("config.json", lambda c: c.update(fields))


def write(name, text):
    return lambda d: (d / name).write_text(text)


def unknown_merge(t):
    t["model"]["merges"].append(["x", "q"])


def relabel(tensor, dtype=None, shape=None):
    """The safetensors header of model.safetensors with `tensor`'s dtype or shape changed, its bytes
    kept."""
    def damage(d):
        path = d / "model.safetensors"
        data = path.read_bytes()
        n = struct.unpack("<Q", data[:8])[0]
        head = json.loads(data[8:8 + n])
        head[tensor].update({k: v for k, v in (("dtype", dtype), ("shape", shape)) if v is not None})
        text = json.dumps(head, separators=(",", ":")).encode()
        path.write_bytes(data[:8] + text + b" " * (n - len(text)) + data[8 + n:])
    return damage


def reshape(tensor, shape):
    return relabel(tensor, shape=shape)


def duplicate_format(d):
    text = (d / "pelk.json").read_text()
    (d / "pelk.json").write_text(text.replace('"format": "pelk-v4"', '"format": "pelk-v4", "format": "pelk-v5"', 1))


def nested_deep(d):
    text = (d / "pelk.json").read_text().rstrip()
    (d / "pelk.json").write_text(text[:-1] + ', "calibration": ' + "[" * 100000 + "]" * 100000 + "}")


def rename(old, new):
    return lambda d: (d / old).rename(d / new)


C = "{d}/config.json"
# name: (the damage, the failure after "{d} does not check out: ")
DAMAGES = {
    "config.json {}": (write("config.json", "{}"), C + " has no num_hidden_layers"),
    "another intermediate size": (config(intermediate_size=512),
                                  C + ": intermediate_size 512, where the save's model.layers.0.mlp.down_proj.weight "
                                      "is [128, 256]"),
    "other heads": (config(num_attention_heads=4),
                    C + ": num_attention_heads 4 of 128 values, where the save's "
                        "model.layers.0.self_attn.q_proj.weight is [256, 128]"),
    "other KV heads": (config(num_key_value_heads=2),
                       C + ": num_key_value_heads 2 of 128 values, where the save's "
                           "model.layers.0.self_attn.k_proj.weight is [128, 128]"),
    "another architecture": (config(architectures=["LlamaForCausalLM"]),
                             C + ": architectures LlamaForCausalLM, a llama model, where its model_type is 'qwen3'"),
    "layers as text": (config(num_hidden_layers="4"), C + "'s num_hidden_layers is \"4\", not a whole number of 1 or "
                                                          "more"),
    "no layers": (config(num_hidden_layers=0), C + "'s num_hidden_layers is 0, not a whole number of 1 or more"),
    "no vocabulary": (config(vocab_size=0), C + "'s vocab_size is 0, not a whole number of 1 or more"),
    "8 positions": (config(max_position_embeddings=8),
                    C + "'s max_position_embeddings is 8, not a whole number of 16 or more"),
    "no KV heads": (config(num_key_value_heads=0), C + "'s num_key_value_heads is 0, not a whole number of 1 or more"),
    "more KV heads than heads": (config(num_key_value_heads=4),
                                 C + "'s num_key_value_heads is 4, more KV heads than its 2 attention heads"),
    "3 heads to 2 KV heads": (config(num_attention_heads=3, num_key_value_heads=2),
                              C + " gives 3 attention heads to 2 KV heads, which do not share them alike"),
    "a field of another type": (config(rms_norm_eps="small"),
                                C + ": Validation error for field 'rms_norm_eps': TypeError: Field 'rms_norm_eps' "
                                    "expected float, got str (value: 'small')"),
    "tokenizer.json {}": (write("tokenizer.json", "{}"),
                          "{d}/tokenizer.json: not a tokenizer that loads (Model missing. at line 1 column 2)"),
    "a merge of a token not in the vocabulary": (edit("tokenizer.json", unknown_merge),
                                                 "{d}/tokenizer.json: not a tokenizer that loads (Token `xq` out of "
                                                 "vocabulary at line …)"),
    "a cut chat template": (write("chat_template.jinja", "{% for m in messages %}<|{{ m['role'] }}|>"),
                            "{d}/chat_template.jinja: a chat template that does not parse (line 1: Unexpected end of "
                            "template. Jinja was looking for the following tags: 'endfor' or 'else'. The innermost "
                            "block that needs to be closed is 'for')"),
    "relabelled pelk-v6": (edit("pelk.json", lambda m: m.update(format="pelk-v6")),
                           "pelk.json: format pelk-v6, but no pack is of the compact mma form (tag 3), which a "
                           "pelk-v6 save holds"),
    "a head norm's shape": (reshape("model.layers.0.self_attn.q_norm.weight", [2, 64]),
                            C + ": head_dim 128, where the save's model.layers.0.self_attn.q_norm.weight is [2, 64]"),
    "a layer norm's shape": (reshape(NORM, [2, 64]), C + f": hidden_size 128, where the save's {NORM} is [2, 64]"),
    "BF16 relabelled F16": (relabel(NORM, "F16"),
                            NORM + ": F16 in the safetensors header, where the model's tensors are BF16 (config.json's "
                                   "dtype bfloat16)"),
    "a key given twice": (duplicate_format, "{d}/pelk.json: the key 'format' given twice in one object"),
    "pelk.json nested too deep": (nested_deep, "{d}/pelk.json: nested deeper than any file of a model is: damaged"),
    "the weight file removed": (lambda d: (d / "model.safetensors").unlink(),
                                "{d}/model.safetensors: not there, and it holds the weights (removed or renamed?)"),
    "the weight file renamed": (rename("model.safetensors", "model-00001-of-00001.safetensors"),
                                "{d}/model.safetensors: not there, and it holds the weights (removed or renamed?)"),
    "an index naming a missing shard": (
        write("model.safetensors.index.json", json.dumps({"metadata": {}, "weight_map": {
            NORM: "model-00002-of-00002.safetensors"}})),
        "{d}/model.safetensors.index.json: names the weight file model-00002-of-00002.safetensors, which {d} does not "
        "hold"),
    "generation_config.json not an object": (write("generation_config.json", "[1, 2]"),
                                             "{d}/generation_config.json: not a JSON object"),
}


@pytest.mark.parametrize("name", DAMAGES)
def test_a_save_changed_after_packing_is_failed_in_words(packed, tmp_path, name):
    damage, text = DAMAGES[name]
    d = shutil.copytree(packed, tmp_path / "save")
    damage(d)
    code, out, err, everything = verify(d)
    assert (code, out) == (1, ""), everything
    said = text.format(d=d)
    head, _, tail = said.partition("…")
    want = f"pelk: {d} does not check out: {head}"
    assert err.startswith(want) and err.endswith(f"{tail}.\n" + FIX.format(d=d)), everything
    assert "Loading weights" not in everything  # judged before the load


def test_the_intact_save_passes(packed):
    code, out, err, everything = verify(packed)
    assert (code, out) == (0, f"{packed}: 15 tensors decode to pelk.json's sha256, 10 saved as they are match "
                              "theirs\n"), everything


def test_a_kept_tensor_is_held_to_the_source_on_this_machine(packed, tmp_path):
    """A configuration that gives no dtype: the element type in the header is held to the source's,
    where the save's source folder is on this machine."""
    d = shutil.copytree(packed, tmp_path / "save")
    source = shutil.copytree(packed.parent / "moved", tmp_path / "source")
    edit("pelk.json", lambda m: m["source"].update(repo=str(source)))(d)
    for folder in (d, source):
        edit("config.json", lambda c: c.pop("dtype", None))(folder)
    assert verify(d)[:2] == (0, f"{d}: 15 tensors decode to pelk.json's sha256, 10 saved as they are match theirs\n")
    relabel(NORM, "F16")(d)
    code, out, err, everything = verify(d)
    assert (code, out) == (1, "")
    assert err == (f"pelk: {d} does not check out: {NORM}: F16 [128] in the safetensors header, where {source}'s is "
                   f"BF16 [128].\n" + FIX.format(d=d)), everything


def test_a_save_of_an_f16_model_passes(tmp_path):
    """An f16 checkpoint's save holds bf16 (the loader rounds its weights), which its config.json's
    dtype float16 does not make a fault."""
    from safetensors.torch import load_file, save_file
    model = make_tiny_model("qwen3", tmp_path / "f16")
    tensors = load_file(str(model / "model.safetensors"))
    save_file({k: v.half() for k, v in tensors.items()}, str(model / "model.safetensors"), metadata={"format": "pt"})
    edit("config.json", lambda c: c.update(dtype="float16"))(model)
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "pack", "f16", "save"], cwd=tmp_path, capture_output=True,
                       text=True, timeout=600, env=package_env())
    assert r.returncode == 0, r.stderr[-3000:]
    code, out, _, everything = verify(tmp_path / "save")
    assert (code, out) == (0, f"{tmp_path / 'save'}: 15 tensors decode to pelk.json's sha256, 10 saved as they are "
                              "match theirs\n"), everything
