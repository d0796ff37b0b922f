"""The fit estimate's arithmetic: GPU sizes, layer kinds, KV bytes, checkpoint files, the verdict."""

import inspect
import json
import struct
import sys

import pytest

import pelk_gpu

from pelk_gpu import measured

pelk_gpu._bound("fit", "fit")  # imports the module and gives the package its own fit() back
fm = sys.modules["pelk_gpu.fit"]


def test_namespace_is_the_documented_one():
    imported = {"dataclasses", "json", "os", "urllib", "MANIFEST", "judge_config", "need_count", "read_config",
                "tensor_places", "text_config", "RATIOS", "TOTALS"}
    own = [n for n in vars(fm) if not n.startswith("__") and n not in imported]
    assert own == ["RATIO", "MEASURED", "WHOLE", "RUNTIME", "GPUS", "Fit", "mixers",
                   "attention_heads", "kv_parts", "kv_bytes", "ConfigError", "_shape", "checkpoint", "HubError", "_token", "_SameHostAuth", "_get", "_hub", "_local", "fit"]
    for name in own:
        value = getattr(fm, name)
        if inspect.isclass(value) or inspect.isfunction(value):
            assert value.__doc__ is None, name
            methods = [m for m in vars(value).values() if inspect.isfunction(m)] if inspect.isclass(value) else []
            assert all(m.__doc__ is None for m in methods), name
    assert [n for n in vars(measured) if not n.startswith("__")] == ["RATIOS", "TOTALS"]


def test_tables():
    assert len(measured.RATIOS) == 18 and len(measured.TOTALS) == 3
    assert not set(measured.RATIOS) & set(measured.TOTALS)
    assert fm.MEASURED["meta-llama/llama-3.1-8b-instruct"] == 0.672
    assert fm.WHOLE["qwen/qwen3-8b"] == (16.38, 11.15)
    assert fm.RUNTIME == 1.5 * 2 ** 30 and isinstance(fm.RUNTIME, float)
    assert list(fm.GPUS) == ["16GB", "24GB", "32GB", "48GB", "80GB", "96GB", "141GB"]
    assert [m * 1048576 for m in fm.GPUS.values()] == [
        17171480576, 25757220864, 34190917632, 51527024640, 85520809984, 102641958912, 150754820096]
    assert [f.name for f in fm.dataclasses.fields(fm.Fit)] == [
        "model", "gpu", "gpu_bytes", "context", "format", "measured", "bf16_weights", "pelk_weights",
        "kv_cache", "runtime", "bf16_needs", "pelk_needs", "bf16_fits", "pelk_fits"]


LLAMA = {"num_hidden_layers": 32, "hidden_size": 4096, "num_attention_heads": 32, "num_key_value_heads": 8}
SLIDING = {"num_hidden_layers": 12, "sliding_window_pattern": 6, "head_dim": 256, "num_key_value_heads": 4,
           "sliding_window": 1024}

MIXERS = [
    ({}, []),
    ({"num_hidden_layers": 4, "hybrid_override_pattern": "M*M-"}, ["mamba", "full", "mamba", ""]),
    ({"num_hidden_layers": 5, "hybrid_override_pattern": "M*M-"}, ["full"] * 5),
    ({"num_hidden_layers": 7, "layer_types": ["sliding_attention", "full_attention", "x_chunked_x",
                                              "linear_attention", "conv", "mamba", "sliding_mamba"]},
     ["sliding", "full", "sliding", "linear", "conv", "mamba", "sliding"]),
    ({"num_hidden_layers": 3, "layer_types": [None, True, 3]}, ["full"] * 3),
    ({"num_hidden_layers": 3, "layers_block_type": ["mamba", "attention", "moe"]}, ["mamba", "full", ""]),
    ({"num_hidden_layers": 16, "attn_layer_period": 8, "attn_layer_offset": 4},
     ["full" if i in (4, 12) else "mamba" for i in range(16)]),
    ({"num_hidden_layers": 8, "full_attention_interval": 4}, ["full" if i in (3, 7) else "linear" for i in range(8)]),
    ({"num_hidden_layers": 8, "layer_group_size": 4}, ["full" if i in (3, 7) else "linear" for i in range(8)]),
    ({"num_hidden_layers": 12, "sliding_window_pattern": 6},
     ["full" if i in (5, 11) else "sliding" for i in range(12)]),
    ({"num_hidden_layers": 6, "sliding_window_pattern": "LLG"},
     ["full" if i in (2, 5) else "sliding" for i in range(6)]),
    ({"num_hidden_layers": 3, "sliding_window_pattern": 0}, ["full"] * 3),
    ({"num_hidden_layers": 3, "sliding_window_pattern": -2}, ["full"] * 3),
    ({"num_hidden_layers": 3, "sliding_window_pattern": 2.5}, ["full"] * 3),
    ({"num_hidden_layers": 3, "sliding_window_pattern": ""}, ["full"] * 3),
    # the first rule that applies decides
    ({"num_hidden_layers": 2, "hybrid_override_pattern": "M*", "layer_types": ["conv", "conv"]}, ["mamba", "full"]),
]


@pytest.mark.parametrize("config, kinds", MIXERS)
def test_mixers(config, kinds):
    assert fm.mixers(config) == kinds


def test_text_config_picks_the_nested_object():
    inner = {"num_hidden_layers": 1}
    assert fm.text_config({"text_config": inner}) is inner
    assert fm.text_config({"text_config": {}, "llm_config": inner}) is inner
    outer = {"text_config": {}, "llm_config": None}
    assert fm.text_config(outer) is outer


KV = [
    (LLAMA, 8192, (131072, 0, 0), 1073741824),
    (SLIDING, 8192, (8192, 40960, 1024), 109051904),
    (SLIDING, 512, (8192, 40960, 1024), 25165824),
    ({**SLIDING, "sliding_window": 32768}, 10, (49152, 0, 0), 491520),
    ({**SLIDING, "sliding_window": 0}, 10, (49152, 0, 0), 491520),
    ({"num_hidden_layers": 61, "kv_lora_rank": 512, "qk_rope_head_dim": 64, "head_dim": 128,
      "num_key_value_heads": 128}, 1, (61 * 1152, 0, 0), 61 * 1152),
    ({}, 8192, (0, 0, 0), 0),
    # layers 4 and 5 reuse earlier caches
    ({"num_hidden_layers": 6, "layer_types": ["sliding"] * 5 + ["full"], "num_kv_shared_layers": 2, "head_dim": 1,
      "num_key_value_heads": 1, "sliding_window": 100}, 1000, (0, 16, 100), 1600),
    ({"text_config": {"num_hidden_layers": 2, "layer_types": ["sliding", "full"], "head_dim": 64,
                      "num_key_value_heads": 2, "global_head_dim": 512, "attention_k_eq_v": True,
                      "num_global_key_value_heads": 1, "sliding_window": 512}},
     1, (2 * 512 * 1 * 2, 2 * 64 * 2 * 2, 512), 2048 + 512),
    ({"num_hidden_layers": 2, "layer_types": ["sliding", "full"], "head_dim": 64, "num_key_value_heads": 2,
      "global_head_dim": 512, "num_global_key_value_heads": 1, "sliding_window": 512},
     1, (2 * 512 * 2 * 2, 512, 512), 4096 + 512),
    # Mamba and linear layers keep no KV cache here
    ({"num_hidden_layers": 4, "hybrid_override_pattern": "M*M-", "head_dim": 2, "num_key_value_heads": 1},
     3, (8, 0, 0), 24),
]


@pytest.mark.parametrize("config, context, parts, total", KV)
def test_kv(config, context, parts, total):
    assert fm.kv_parts(config) == parts
    assert fm.kv_bytes(config, context) == total


def test_shape_failures():
    assert fm.attention_heads({"hidden_size": 4096, "num_attention_heads": 32}, "sliding") == (128, 32)
    with pytest.raises(KeyError):
        fm.kv_bytes({"num_hidden_layers": 1}, 1)
    with pytest.raises(ZeroDivisionError):
        fm.kv_bytes({"num_hidden_layers": 1, "hidden_size": 8, "num_attention_heads": 0}, 1)
    with pytest.raises(TypeError):
        fm.mixers({"num_hidden_layers": "4"})
    with pytest.raises(AttributeError):
        fm.kv_parts({"text_config": [1]})
    with pytest.raises(TypeError):
        fm.kv_bytes({})


CHECKPOINTS = [
    ([], []),
    ([("README.md", 5), ("config.json", 9)], []),
    ([("model-00001-of-00002.safetensors", 10), ("consolidated.safetensors", 30), ("README.md", 1),
      ("model-00002-of-00002.safetensors", 20), ("extra/a.safetensors", 5)],
     [("model-00001-of-00002.safetensors", 10), ("model-00002-of-00002.safetensors", 20)]),
    ([("consolidated.safetensors", 30), ("params.json", 1)], [("consolidated.safetensors", 30)]),
    ([("model.SAFETENSORS", 3)], []),
    ([("consolidated.safetensors", 30), ("sub/model.safetensors", 5)], [("consolidated.safetensors", 30)]),
]


@pytest.mark.parametrize("files, kept", CHECKPOINTS)
def test_checkpoint(files, kept):
    assert fm.checkpoint(iter(files)) == kept


def test_checkpoint_refusals():
    with pytest.raises(ValueError):
        fm.checkpoint([("a.safetensors", 1, 2)])
    with pytest.raises(AttributeError):
        fm.checkpoint([(3, 1)])


def described(monkeypatch, config, params, files):
    """fit() over a made-up Hub answer; the repository ids of the tables reach the table lookups."""
    monkeypatch.setattr(fm, "_hub", lambda repo: (config, params, files))


ONE_GB = [("model.safetensors", 10 ** 9)]
ONE = {"num_hidden_layers": 1, "head_dim": 1, "num_key_value_heads": 1}  # the least shape the estimate takes
HALF_BF16 = {"BF16": 25 * 10 ** 7}

FITS = [
    # name, gpu, context, config, params, files -> fields
    ("QWEN/qwen3-8b", "48GB", 8192, ONE, {}, ONE_GB,
     dict(model="qwen3-8b", measured=True, bf16_weights=16.38e9, pelk_weights=11.15e9)),
    ("microsoft/phi-4", "48GB", 8192, ONE, HALF_BF16, ONE_GB,
     dict(measured=True, bf16_weights=10 ** 9, pelk_weights=5e8 * 0.671 + 5e8, format="4-bit")),
    ("Qwen/Qwen3-4B", "48GB", 8192, ONE, {"BF16": 5 * 10 ** 8}, ONE_GB,
     dict(measured=False, pelk_weights=10 ** 9 * 0.673, format="bf16")),
    # other bytes of exactly 5% are not bf16
    ("a/b", "48GB", 8192, ONE, {"BF16": 475 * 10 ** 6}, ONE_GB, dict(format="4-bit")),
    ("a/b", "48GB", 8192, ONE, {"BF16": 476 * 10 ** 6}, ONE_GB, dict(format="bf16")),
    ("a/b", "48GB", 8192, ONE, {"F8_E4M3": 9, "I8": 9, "U8": 2}, ONE_GB, dict(format="4-bit")),
    ("a/b", "48GB", 8192, ONE, {"F8_E4M3": 10, "I8": 9, "U8": 2}, ONE_GB, dict(format="fp8")),
    ("a/b", "48GB", 8192, ONE, {}, ONE_GB, dict(format="4-bit", pelk_weights=10 ** 9, bf16_weights=10 ** 9)),
    ("a/b", "48GB", 8192, ONE, {"F8_E4M3": 1}, [("README.md", 9)], dict(format="fp8", bf16_weights=0)),
    ("a/b", " 48 gb ", 8192, ONE, {}, ONE_GB, dict(gpu="48 GB", gpu_bytes=51527024640)),
    ("a/b", "141GB", 8192, ONE, {}, ONE_GB, dict(gpu="141 GB", gpu_bytes=150754820096)),
    ("a/b", 24 * 10 ** 9, 8192, ONE, {}, ONE_GB, dict(gpu="24.0 GB", gpu_bytes=24 * 10 ** 9)),
    # a need equal to the memory fits
    ("a/b", 10 ** 9 + 131072 * 10 + int(fm.RUNTIME), 10, LLAMA, {"BF16": 5 * 10 ** 8}, ONE_GB,
     dict(kv_cache=1310720, bf16_fits=True, pelk_fits=True)),
    ("a/b", 10 ** 9 + 131072 * 10 + int(fm.RUNTIME) - 1, 10, LLAMA, {"BF16": 5 * 10 ** 8}, ONE_GB,
     dict(bf16_fits=False, pelk_fits=True)),
    # only a manifest at the top makes a packed save
    ("a/b", "48GB", 8192, ONE, {}, ONE_GB + [("old/pelk.json", 9)], dict(format="4-bit")),
]


@pytest.mark.parametrize("name, gpu, context, config, params, files, fields", FITS)
def test_fit_table(monkeypatch, name, gpu, context, config, params, files, fields):
    described(monkeypatch, config, params, files)
    got = fm.fit(name, gpu, context)
    for field, value in fields.items():
        assert getattr(got, field) == pytest.approx(value) if isinstance(value, float) else getattr(got, field) == value
    assert got.bf16_needs == got.bf16_weights + got.kv_cache + fm.RUNTIME
    assert got.pelk_needs == got.pelk_weights + got.kv_cache + fm.RUNTIME
    assert got.context == context and got.runtime == fm.RUNTIME


@pytest.mark.parametrize("gpu", ["48", "H100", "51527024640", "48 G B B"])
def test_gpu_refused_before_any_read(monkeypatch, gpu):
    monkeypatch.setattr(fm, "_hub", lambda repo: pytest.fail("read the Hub"))
    with pytest.raises(ValueError) as e:
        fm.fit("a/b", gpu=gpu)
    assert str(e.value) == "gpu: one of 16GB, 24GB, 32GB, 48GB, 80GB, 96GB, 141GB, or its memory in bytes"


@pytest.mark.parametrize("gpu, context, said", [
    (0, 8192, "gpu: one of 16GB, 24GB, 32GB, 48GB, 80GB, 96GB, 141GB, or its memory in bytes"),
    (-5, 8192, "gpu: one of 16GB, 24GB, 32GB, 48GB, 80GB, 96GB, 141GB, or its memory in bytes"),
    (2.5e10, 8192, "gpu: one of 16GB, 24GB, 32GB, 48GB, 80GB, 96GB, 141GB, or its memory in bytes"),
    ("48GB", 0, "context: the tokens of the KV cache, 1 or more"),
    ("48GB", -1, "context: the tokens of the KV cache, 1 or more"),
    ("48GB", "8192", "context: the tokens of the KV cache, 1 or more"),
])
def test_sizes_refused_before_any_read(monkeypatch, gpu, context, said):
    monkeypatch.setattr(fm, "_hub", lambda repo: pytest.fail("read the Hub"))
    with pytest.raises(ValueError) as e:
        fm.fit("a/b", gpu=gpu, context=context)
    assert str(e.value) == said


SHAPES = [
    ([1, 2], "a/b: its config.json is not a JSON object (it holds a list)"),
    ("text", "a/b: its config.json is not a JSON object (it holds a str)"),
    ({"text_config": [1]}, "a/b: its config.json's text_config is not a JSON object"),
    ({}, "a/b: its config.json has no num_hidden_layers"),
    ({"hidden_size": 4096, "num_attention_heads": 32}, "a/b: its config.json has no num_hidden_layers"),
    ({"num_hidden_layers": 10 ** 12, "head_dim": 128},
     "a/b: its config.json's num_hidden_layers is 1000000000000, more than the 100,000 layers any model has"),
    ({"num_hidden_layers": -3, "head_dim": 128},
     "a/b: its config.json's num_hidden_layers is -3, not a whole number of 1 or more"),
    ({"num_hidden_layers": "32", "head_dim": 128},
     'a/b: its config.json\'s num_hidden_layers is "32", not a whole number of 1 or more'),
    ({"num_hidden_layers": True, "head_dim": 128},
     "a/b: its config.json's num_hidden_layers is true, not a whole number of 1 or more"),
    ({"num_hidden_layers": 32}, "a/b: its config.json has no hidden_size"),
    ({"num_hidden_layers": 32, "hidden_size": 4096}, "a/b: its config.json has no num_attention_heads"),
    ({"num_hidden_layers": 32, "hidden_size": "4096", "num_attention_heads": 32},
     'a/b: its config.json\'s hidden_size is "4096", not a whole number of 1 or more'),
    ({"num_hidden_layers": 32, "hidden_size": 4096, "num_attention_heads": 0},
     "a/b: its config.json's num_attention_heads is 0, not a whole number of 1 or more"),
    ({**LLAMA, "num_key_value_heads": -8}, "a/b: its config.json's num_key_value_heads is -8, not a whole number "
                                           "of 1 or more"),
    ({**LLAMA, "head_dim": 12.5}, "a/b: its config.json's head_dim is 12.5, not a whole number of 1 or more"),
    ({**LLAMA, "sliding_window": "4k"}, 'a/b: its config.json\'s sliding_window is "4k", not a whole number of 0 or '
                                        'more'),
    ({"text_config": {"num_hidden_layers": 2, "head_dim": -1}},
     "a/b: its config.json's head_dim is -1, not a whole number of 1 or more"),
]


@pytest.mark.parametrize("config, what", SHAPES)
def test_a_broken_config_is_refused_naming_the_field(monkeypatch, config, what):
    """Not "fits", nor a MemoryError or AttributeError: the field that is wrong, and where to look."""
    described(monkeypatch, config, {}, ONE_GB)
    with pytest.raises(fm.ConfigError) as e:
        fm.fit("a/b")
    assert (e.value.what, e.value.fix) == (what, "Check the model's config.json: the estimate reads the model's "
                                                 "shape from it")


@pytest.mark.parametrize("config", [
    LLAMA, SLIDING, {"num_hidden_layers": 4, "hybrid_override_pattern": "MMMM"},  # no attention: no heads needed
    {"num_hidden_layers": 61, "kv_lora_rank": 512, "qk_rope_head_dim": 64, "num_key_value_heads": 128},
    {**LLAMA, "sliding_window": None, "head_dim": None},
])
def test_whole_configs_are_taken(monkeypatch, config):
    described(monkeypatch, config, {}, ONE_GB)
    assert fm.fit("a/b").kv_cache == fm.kv_bytes(config, 8192)


def test_packed_save_refused(monkeypatch):
    described(monkeypatch, {}, {}, ONE_GB + [("pelk.json", 9)])
    with pytest.raises(ValueError) as e:
        fm.fit("org/packed")
    assert str(e.value) == "org/packed is a packed save (its source is named in pelk.json): fit the source"


def test_text_form():
    record = fm.Fit("Qwen3-8B", "48 GB", 51527024640, 8192, "bf16", True, 16.38e9, 11.15e9, 1.2e9,
                    fm.RUNTIME, 19199040000.0, 13969040000.0, True, True)
    assert str(record) == "Qwen3-8B on a 48 GB GPU: bf16 needs 19.2 GB, fits; Pelk 14.0 GB, fits"
    other = fm.dataclasses.replace(record, pelk_fits=False, bf16_fits=False, model="m")
    assert str(other) == "m on a 48 GB GPU: bf16 needs 19.2 GB, no; Pelk 14.0 GB, no"
    assert other != record and fm.dataclasses.replace(other, model="Qwen3-8B", bf16_fits=True,
                                                      pelk_fits=True) == record


def safetensors_file(path, tensors, data_bytes=None):
    """A file with the given header entries; the data is cut to `data_bytes` when given."""
    head, offset = {"__metadata__": {"format": "pt"}}, 0
    for name, (dtype, shape, size) in tensors.items():
        head[name] = {"dtype": dtype, "shape": shape, "data_offsets": [offset, offset + size]}
        offset += size
    raw = json.dumps(head).encode()
    path.write_bytes(struct.pack("<Q", len(raw)) + raw + b"\0" * (offset if data_bytes is None else data_bytes))


def test_local_reads_only_headers(tmp_path):
    model = tmp_path / "models" / "llama"
    (model / "extra").mkdir(parents=True)
    (model / "config.json").write_text(json.dumps(LLAMA))
    safetensors_file(model / "model-00001-of-00002.safetensors",
                     {"a": ("BF16", [4, 8], 64), "s": ("F32", [], 4), "z": ("I8", [0, 3], 0)})
    safetensors_file(model / "model-00002-of-00002.safetensors", {"b": ("BF16", [16], 32)})
    safetensors_file(model / "consolidated.safetensors", {"c": ("BF16", [1000], 2000)})
    safetensors_file(model / "extra" / "more.safetensors", {"d": ("BF16", [1000], 2000)})
    (model / "link.json").symlink_to(model / "config.json")
    config, params, files = fm._local(str(model))
    assert config == LLAMA
    assert params == {"BF16": 48, "F32": 1, "I8": 0}
    names = [n for n, _ in files]
    assert sorted(names) == ["config.json", "consolidated.safetensors", "link.json",
                             "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"]
    assert dict(files)["link.json"] == (model / "config.json").stat().st_size

    got = fm.fit(str(model) + "/", "48GB", 8192)
    assert (got.model, got.measured) == ("llama", False)
    assert got.kv_cache == 1073741824


def test_local_failures(tmp_path):
    with pytest.raises(OSError):
        fm._local(str(tmp_path))
    (tmp_path / "config.json").write_text("{}")
    with pytest.raises(fm.ConfigError) as e:
        fm._local(str(tmp_path))
    assert (e.value.what, e.value.fix) == (
        f"{tmp_path}: no weights: the folder has no .safetensors file",
        "Give the folder of a downloaded model (its config.json and .safetensors files), or its Hub name")
    big = tmp_path / "model.safetensors"
    big.write_bytes(struct.pack("<Q", 10 ** 12) + b"{}")
    with pytest.raises(fm.ConfigError) as e:
        fm._local(str(tmp_path))
    assert (e.value.what, e.value.fix) == (
        f"{tmp_path}: a damaged checkpoint: {big}: a header of {10 ** 12} bytes, past the file's 10 (or 100 MB)",
        "Download or copy the model again: its safetensors files are not whole")