"""The vocabulary of packed saves: shard names, buffer keys, safetensors headers read with the
file format's own writer, pack entries, the manifest's format tag, version texts, and the reading
and refusals of manifests."""

import json

import pytest
import torch
from safetensors.torch import save_file

from pelk_gpu import format as fm


def test_shard_names():
    assert fm.shard_names(0) == []
    assert fm.shard_names(1) == ["model.safetensors"]
    assert fm.shard_names(2) == ["model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"]
    assert fm.shard_names(123456)[-1] == "model-123456-of-123456.safetensors"


@pytest.mark.parametrize("args, name", [
    (("model.layers.0.mlp.down_proj", "data"), "model.layers.0.mlp.down_proj.pelk_data"),
    (("model.layers.0.mlp.experts", "exc", "down_proj"), "model.layers.0.mlp.experts.pelk_down_proj_exc"),
    (("m", "blocks", ""), "m.pelk_blocks"),
    ((7, 3), "7.pelk_3"),
])
def test_key(args, name):
    assert fm.key(*args) == name


def test_constants_agree():
    assert fm.FORMATS == tuple(f"pelk-v{i}" for i in range(1, 8))
    assert set(fm.LAYOUTS) == set(fm.DTYPES) == set(fm.WORDS)
    assert all(len(fm.LAYOUTS[k]) == len(fm.DTYPES[k]) for k in fm.LAYOUTS)
    assert fm.KEYS[:5] == ("format", "pelk", "source", "layout", "packs")


def test_header_and_stored(tmp_path):
    plain, packed = tmp_path / "a.safetensors", tmp_path / "b.safetensors"
    save_file({"norm.weight": torch.ones(4, dtype=torch.bfloat16)}, str(plain), metadata={"format": "pt"})
    save_file({"x.pelk_data": torch.zeros(1280, dtype=torch.uint8), "x.pelk_block_base": torch.zeros(2, dtype=torch.int32),
               "y.weight": torch.zeros(2)}, str(packed))
    assert fm.header(plain)["__metadata__"] == {"format": "pt"}
    assert fm.header(plain)["norm.weight"]["dtype"] == "BF16"
    assert fm.stored([plain]) == {}
    assert fm.stored([plain, packed]) == {"x.pelk_data": ([1280], "U8"), "x.pelk_block_base": ([2], "I32")}
    short = tmp_path / "short.safetensors"
    short.write_bytes(b"\x10\x00\x00")
    with pytest.raises(ValueError):
        fm.header(short)
    with pytest.raises(FileNotFoundError):
        fm.header(tmp_path / "none.safetensors")


def test_entry():
    e = fm.entry([128, 64], [33554432, 5], [("a.weight", (128, 64), "d" * 64)])
    assert list(e) == ["layout", "shape", "tiers", "tensors"]
    assert e["tiers"] == [33554432, 5] and e["tensors"] == [{"name": "a.weight", "shape": [128, 64], "sha256": "d" * 64}]
    e = fm.entry((64, 16), 7, [], experts=0, layout="mma12", table=True)
    assert e == {"layout": "mma12", "shape": [64, 16], "hb": 7, "tensors": [], "table": True, "experts": 0,
                 "transposed": False}
    assert list(e)[-2:] == ["experts", "transposed"]
    with pytest.raises(KeyError):
        fm.entry([1, 1], [1], [], layout="i9")
    with pytest.raises(ValueError):
        fm.entry([1, 1], [1], [("a", [1])])


def pack(layout="mma", first=2 << 24, table=False):
    e = {"layout": layout, "tiers": [first, 0, 0]} if layout != "mma12" else {"layout": "mma12", "hb": 3 << 24}
    return {**e, **({"table": True} if table else {})}


@pytest.mark.parametrize("layout, packs, tables, tag", [
    ("mma", [pack()], False, "pelk-v4"),
    ("mma12", [pack("mma12")], False, "pelk-v3"),
    ("mma12", [pack("mma12")], True, "pelk-v5"),
    ("mma", [pack(first=50331648)], True, "pelk-v6"),
    ("mma", [pack("mma12"), {"layout": "mma"}], False, "pelk-v4"),  # hb and a missing tiers are not compact
    ("i6", [pack(first=50331648)], False, "pelk-v7"),
])
def test_manifest_tags(layout, packs, tables, tag):
    m = fm.manifest({"repo": None, "revision": None}, {f"p{i}": e for i, e in enumerate(packs)}, "1.0", layout,
                    tables=tables)
    assert m["format"] == tag
    assert "tensors" not in m
    assert m.get("level") == fm.LEVELS.get(layout)


def test_manifest_key_order():
    m = fm.manifest({}, {}, "0.31", "i5", tensors={})
    assert list(m) == ["format", "pelk", "source", "layout", "packs", "level", "tensors"]
    assert m["tensors"] == {} and m["level"] == "swift"
    with pytest.raises(IndexError):
        fm.manifest({}, {"p": {"layout": "mma", "tiers": []}}, "0.31")


def test_members():
    e = {"tensors": [{"name": "model.layers.3.self_attn.q_proj.weight", "shape": [4096, 4096]},
                     {"name": "model.layers.3.self_attn.k_proj.weight", "shape": [1024, 4096]},
                     {"name": "model.layers.3.self_attn.v_proj.weight", "shape": [1024, 4096]}]}
    assert fm.members(e) == (["model.layers.3.self_attn.q_proj", "model.layers.3.self_attn.k_proj",
                              "model.layers.3.self_attn.v_proj"], [4096, 1024, 1024])


@pytest.mark.parametrize("text, triple", [
    ("1.4.2", (1, 4, 2)), ("0.25", (0, 25, 0)), ("1.4.2rc2", (1, 4, 2)), ("v1.4", None), ("", None),
    ("dev", None), (1.4, None), (None, None),
])
def test_version(text, triple):
    assert fm.version(text) == triple


def test_read_manifest(tmp_path):
    assert fm.read_manifest(tmp_path) is None
    (tmp_path / "pelk.json").write_text(json.dumps({"format": "pelk-v2", "pelk": "0.2"}))
    assert fm.read_manifest(tmp_path) == {"format": "pelk-v2", "pelk": "0.2"}
    (tmp_path / "pelk.json").write_text(json.dumps({"format": "pelk-v8"}))
    with pytest.raises(ValueError) as e:
        fm.read_manifest(tmp_path)
    assert str(e.value) == (f"{tmp_path / 'pelk.json'}: format 'pelk-v8'; this pelk reads pelk-v1 and pelk-v2 and "
                            "pelk-v3 and pelk-v4 and pelk-v5 and pelk-v6 and pelk-v7")
    (tmp_path / "pelk.json").write_text("{")
    with pytest.raises(ValueError):
        fm.read_manifest(tmp_path)


def test_refuse_int():
    assert fm.refuse_int({"format": "pelk-v4"}, "vLLM") is None
    with pytest.raises(ValueError) as e:
        fm.refuse_int({"format": "pelk-v7", "layout": "i6", "level": "kestrel"}, "vLLM")
    assert str(e.value) == ("pelk: a pelk-v7 save (the kestrel level, layout i6) does not load in vLLM yet: it runs on "
                            "the Pelk engine (pelk run)")
    with pytest.raises(ValueError, match=r"\(the lossy level, layout i5\) does not load in transformers yet"):
        fm.refuse_int({"format": "pelk-v7", "layout": "i5"}, "transformers")


def test_source_files(tmp_path):
    src, out = tmp_path / "src", tmp_path / "out"
    src.mkdir()
    out.mkdir()
    for name in ["config.json", "tokenizer.json", "tokenizer_config.json", "tokenizer.model", "model.safetensors",
                 ".hidden.model", "chat_template.jinja"]:
        (src / name).write_text(name)
    (src / "processor").mkdir()
    (src / "processor" / "tokenizer.json").write_text("inner")
    (out / "tokenizer.json").write_text("old")
    fm.copy_source_files(src, out)
    assert sorted(p.name for p in out.iterdir()) == ["chat_template.jinja", "config.json", "tokenizer.json",
                                                     "tokenizer.model", "tokenizer_config.json"]
    assert (out / "tokenizer.json").read_text() == "tokenizer.json"


def test_source_dir(tmp_path, monkeypatch):
    import huggingface_hub
    calls = []

    def fetch(repo, **kwargs):
        calls.append((repo, kwargs))
        raise kind("no such repository")

    monkeypatch.setattr(huggingface_hub, "snapshot_download", fetch)
    assert fm.source_dir("") is None and fm.source_dir(None) is None
    assert fm.source_dir(str(tmp_path)) == str(tmp_path)
    assert calls == []
    for kind in (OSError, ValueError):
        with pytest.warns(UserWarning, match=r"^pelk: the config and tokenizer files of org/name were not fetched from "
                                             r"the Hub \(no such repository\); the save is written without them$"):
            assert fm.source_dir("org/name", "abc") is None
    assert calls[0] == ("org/name", {"revision": "abc", "allow_patterns": list(fm.FILES)})
    kind = KeyError
    with pytest.raises(KeyError):
        fm.source_dir("org/name")


def test_fetch_manifest(tmp_path, monkeypatch):
    import huggingface_hub
    calls = []

    def fetch(repo, filename, **kwargs):
        calls.append((repo, filename, kwargs))
        raise OSError("offline")

    monkeypatch.setattr(huggingface_hub, "hf_hub_download", fetch)
    assert fm.fetch_manifest(str(tmp_path)) is None
    assert calls == []
    assert fm.fetch_manifest("org/name", revision="r", token=None) is None
    assert calls == [("org/name", "pelk.json", {"revision": "r", "token": None})]
