"""Packed saves of transformers checkpoints, checked with Python safetensors and hashlib: the
bytes do not depend on the number of workers or their timing, every part file opens, the
manifest's digests are those of the source tensors, parts are cut and indexed, and the target
directory is looked after (a foreign checkpoint refused, leftovers removed, a current save kept)."""

import hashlib
import json
import os
import subprocess

import pytest
import torch
from safetensors import safe_open

from conftest import BUILD
from tests.fixtures.tiny_models import FAMILIES, make_tiny_model

TOOL = BUILD / "tests" / "engine" / "packer" / "save_tool"


def pack(model, out, layout="mma", *options):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    run = subprocess.run([str(TOOL), "pack", str(model), str(out), layout, *map(str, options)], capture_output=True,
                         timeout=300, text=True)
    return run.returncode, run.stdout.strip()


def packed(model, out, layout="mma", *options):
    code, text = pack(model, out, layout, *options)
    assert (code, text) == (0, "ok")
    return out


def tree(directory):
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())}


def raw(t):
    return t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()


# Names a save gives to GraniteMoe tensors, by their checkpoint names.
RENAMED = {"block_sparse_moe.router.layer.weight": "block_sparse_moe.router.weight",
           "block_sparse_moe.input_linear.weight": "block_sparse_moe.experts.gate_up_proj",
           "block_sparse_moe.output_linear.weight": "block_sparse_moe.experts.down_proj"}


def saved_name(name):
    for old, new in RENAMED.items():
        if name.endswith(old):
            return name[: -len(old)] + new
    return name


def source_tensors(model):
    """The checkpoint's tensors under the names the save gives them."""
    with safe_open(str(model / "model.safetensors"), "pt") as f:
        return {saved_name(k): f.get_tensor(k) for k in f.keys()}


def saved_tensors(save):
    out = {}
    for part in sorted(save.glob("model*.safetensors")):
        with safe_open(str(part), "pt") as f:
            for k in f.keys():
                assert k not in out
                out[k] = f.get_tensor(k)
    return out


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("tiny")
    return {f: make_tiny_model(f, root / f) for f in FAMILIES}


@pytest.mark.parametrize("family", FAMILIES)
def test_bytes_do_not_depend_on_workers_or_timing(models, tmp_path, family):
    model = models[family]
    one = tree(packed(model, tmp_path / "one", "mma", "--workers", 1))
    many = tree(packed(model, tmp_path / "many", "mma", "--workers", 16))
    slowed = tree(packed(model, tmp_path / "slowed", "mma", "--workers", 16, "--delay-us", 3000, "--part-size", 20000))
    assert one == many
    one_parts = tree(packed(model, tmp_path / "one-parts", "mma", "--workers", 1, "--part-size", 20000))
    assert one_parts == slowed
    assert sorted(one) == sorted(set(one) | {"engine.safetensors", "pelk.json", "model.safetensors"})


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("layout", ["mma", "mma12"])
def test_lossless_manifest_digests_are_the_sources(models, tmp_path, family, layout):
    model = models[family]
    save = packed(model, tmp_path / "save", layout)
    manifest = json.loads((save / "pelk.json").read_text())
    source = source_tensors(model)
    saved = saved_tensors(save)
    assert manifest["format"] == {"mma": "pelk-v4", "mma12": "pelk-v3"}[layout]
    assert "level" not in manifest
    assert manifest["source"] == {"repo": "org/tiny", "revision": None}
    # Copies: stored as they are, with the digest of their bytes.
    for name, digest in manifest["tensors"].items():
        assert raw(saved[name]) == raw(source[name]), name
        assert hashlib.sha256(raw(source[name])).hexdigest() == digest
    # Packs: every source matrix is accounted for with its own digest.
    covered = set(manifest["tensors"])
    for pack_name, entry in manifest["packs"].items():
        for record in entry["tensors"]:
            covered.add(record["name"])
            assert record["shape"] == list(source[record["name"]].shape)
            assert hashlib.sha256(raw(source[record["name"]])).hexdigest() == record["sha256"]
        members = [k for k in saved if k.startswith(pack_name.rsplit(".", 1)[0]) and ".pelk_" in k]
        assert members, pack_name
    assert covered == set(source)
    # engine.safetensors: the packed embedding with its description.
    with safe_open(str(save / "engine.safetensors"), "pt") as f:
        meta = f.metadata()
        assert set(meta) == {"format", "embed"}
        assert meta["format"] == "pelk-engine-v1"
        embed = json.loads(meta["embed"])
        assert embed["shape"] == [256, 128]
        members = {"mma": ["embed.pelk_block_base", "embed.pelk_blocks", "embed.pelk_data"],
                   "mma12": ["embed.pelk_data", "embed.pelk_exc", "embed.pelk_exc_base"]}[embed["layout"]]
        assert sorted(f.keys()) == members
        assert embed["layout"] == layout or layout == "mma"


def header_pairs(path):
    data = path.read_bytes()
    n = int.from_bytes(data[:8], "little")
    return json.loads(data[8:8 + n], object_pairs_hook=list)


def test_engine_file_metadata_order(models, tmp_path):
    save = packed(models["qwen3"], tmp_path / "save")
    pairs = dict(header_pairs(save / "engine.safetensors"))
    assert [k for k, _ in pairs["__metadata__"]] == ["format", "embed"]
    assert " " not in dict(pairs["__metadata__"])["embed"]


def test_lossy_layouts_and_companions(models, tmp_path):
    model = models["qwen3"]
    for layout, level in [("i6", "kestrel"), ("i3", None)]:
        save = packed(model, tmp_path / layout, layout)
        manifest = json.loads((save / "pelk.json").read_text())
        assert manifest["format"] == "pelk-v7"
        assert manifest.get("level") == level
        assert not (save / "engine.safetensors").exists()
        assert manifest["packs"]["model.embed_tokens"]["layout"] == layout
        saved_tensors(save)  # every part opens
    for name in ["config.json", "generation_config.json", "tokenizer.json", "tokenizer_config.json",
                 "chat_template.jinja"]:
        assert (tmp_path / "i6" / name).read_bytes() == (model / name).read_bytes()
    code, text = pack(model, tmp_path / "hb", "hb")
    assert code == 1 and text.startswith("a Zurezuzizud save is made from an export of codes")
    code, text = pack(model, tmp_path / "rows", "i6r")
    assert code == 1 and text.startswith("a save in the i6r layout: a row layout is a pack's own")


def test_parts_and_index(models, tmp_path):
    model = models["llama"]
    save = packed(model, tmp_path / "save", "mma", "--part-size", 100000)
    parts = sorted(save.glob("model-*.safetensors"))
    n = len(parts)
    assert n >= 3
    assert [p.name for p in parts] == [f"model-{i:05d}-of-{n:05d}.safetensors" for i in range(1, n + 1)]
    index_text = (save / "model.safetensors.index.json").read_text()
    index = json.loads(index_text)
    assert list(index) == ["metadata", "weight_map"]
    assert index_text.startswith('{\n  "metadata": {\n    "total_size": ')
    total = 0
    for part in parts:
        with safe_open(str(part), "pt") as f:
            for k in f.keys():
                assert index["weight_map"][k] == part.name
                total += raw(f.get_tensor(k)).__len__()
    assert index["metadata"]["total_size"] == total
    assert len(index["weight_map"]) == len(saved_tensors(save))
    # Part order follows the plan: the first tensors in the map are those of the first put.
    assert next(iter(index["weight_map"])) == "model.embed_tokens.weight"
    text = (save / "pelk.json").read_text()
    assert text.startswith('{\n "format": "pelk-v4",\n "pelk": "0.31.1",\n "source": {\n  "repo": ')
    assert not text.endswith("\n")


def test_target_directory_housekeeping(models, tmp_path):
    model = models["qwen3"]
    foreign = tmp_path / "foreign"
    foreign.mkdir()
    (foreign / "model.safetensors.index.json").write_text("{}")
    code, text = pack(model, foreign)
    assert (code, text) == (1, f"{foreign} holds another checkpoint; save into a directory of its own")

    # The same index beside the marker of a packing cut short is this system's own.
    (foreign / "pelk.packing").write_bytes(b"")
    packed(model, foreign)
    assert not (foreign / "pelk.packing").exists()

    leftover = tmp_path / "leftover"
    leftover.mkdir()
    (leftover / "pelk-part-00003.safetensors").write_bytes(b"cut short")
    packed(model, leftover)
    assert not (leftover / "pelk-part-00003.safetensors").exists()
    reference = tree(leftover)

    # A save whose parts were moved but whose manifest was never written is packed again.
    (leftover / "pelk.json").unlink()
    packed(model, leftover)
    assert tree(leftover) == reference

    # A current save is kept; its engine.safetensors is written anew.
    stamp = os.stat(leftover / "pelk.json").st_mtime_ns
    (leftover / "engine.safetensors").unlink()
    packed(model, leftover)
    assert os.stat(leftover / "pelk.json").st_mtime_ns == stamp
    assert tree(leftover) == reference

    # A save of the old layout is cleared and packed again.
    manifest = json.loads((leftover / "pelk.json").read_text())
    first = next(iter(manifest["packs"].values()))
    first["tiers"][0] = 0xFF000000
    (leftover / "pelk.json").write_text(json.dumps(manifest))
    packed(model, leftover)
    assert tree(leftover) == reference


def test_a_packing_over_one_cut_short_keeps_none_of_its_small_files(models, tmp_path):
    """A packing of another model cut after it copied its small files (its marker still there): the
    new one leaves only the files its own source has."""
    import shutil
    model = shutil.copytree(models["qwen3"], tmp_path / "model")
    (model / "chat_template.jinja").unlink()
    out = tmp_path / "out"
    out.mkdir()
    (out / "pelk.packing").write_bytes(b"")
    (out / "chat_template.jinja").write_text("{{ 'another model' }}")
    (out / "added_tokens.json").write_text('{"<|other|>": 3}')
    packed(model, out)
    assert not {"chat_template.jinja", "added_tokens.json"} & set(tree(out))
    assert {n for n in tree(out) if n != "model.safetensors"} >= {n for n in tree(model) if n != "model.safetensors"}


def test_revision_and_non_ascii_repo(models, tmp_path):
    save = packed(models["qwen3"], tmp_path / "save", "mma", "--repo", "örg/tiny", "--revision", "abc123")
    text = (save / "pelk.json").read_text()
    assert '"repo": "\\u00f6rg/tiny"' in text
    assert json.loads(text)["source"] == {"repo": "örg/tiny", "revision": "abc123"}


def test_cache_task_finds_the_hub_snapshot(models, tmp_path):
    commit = "89abcdef0123456789abcdef0123456789abcdef"
    repo = tmp_path / "hub" / "models--org--tiny"
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(commit)
    import shutil
    shutil.copytree(models["qwen3"], repo / "snapshots" / commit)
    env = {"HF_HUB_CACHE": str(tmp_path / "hub"), "PATH": "/usr/bin:/bin"}
    run = subprocess.run([str(TOOL), "task", "org/tiny", str(tmp_path / "out"), "mma"], capture_output=True,
                         text=True, env=env, timeout=300)
    assert run.stdout == "ok\n"
    assert json.loads((tmp_path / "out" / "pelk.json").read_text())["source"] == {"repo": "org/tiny",
                                                                                 "revision": commit}
    run = subprocess.run([str(TOOL), "task", "org/absent", str(tmp_path / "none"), "mma"], capture_output=True,
                         text=True, env=env, timeout=300)
    assert run.returncode == 1 and run.stdout.startswith("org/absent: no such directory, nor in the Hugging Face cache")
    assert not (tmp_path / "none").exists()


def test_embedding_shapes(tmp_path):
    model = make_tiny_model("llama", tmp_path / "odd", vocab_size=250)
    code, text = pack(model, tmp_path / "mma", "mma")
    assert (code, text) == (1, "the embedding is 250 x 128: this layout does not take that shape")
    assert not (tmp_path / "mma" / "pelk.json").exists()
    # The block layouts copy an embedding whose rows are not whole tiles, and need no engine file.
    packed(model, tmp_path / "i6", "i6")
    manifest = json.loads((tmp_path / "i6" / "pelk.json").read_text())
    assert "model.embed_tokens.weight" in manifest["tensors"]


def test_compact_form_rounds_experts_too(models, tmp_path):
    # Experts are rounded to 8-bit float precision like linear layers before the compact form packs them.
    save = packed(models["granitemoe"], tmp_path / "save", "mma-compact")
    manifest = json.loads((save / "pelk.json").read_text())
    assert manifest["format"] == "pelk-v6"
    assert any(p.get("experts") for p in manifest["packs"].values())
