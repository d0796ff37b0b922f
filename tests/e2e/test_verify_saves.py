"""pelk-engine verify on saves packed from tiny transformers checkpoints: the summary and the
verdict of a good save, a table of damaged saves with their exact FAILED lines and exit 1,
manifests of newer and older writers, and MODEL named as a Hub model in the local cache."""

import json
import re
import shutil
import subprocess

import pytest
import torch
from safetensors.torch import load_file, save_file

from conftest import BUILD
from tests.fixtures.tiny_models import make_tiny_model

ENGINE = BUILD / "engine" / "pelk-engine"
TOOL = BUILD / "tests" / "engine" / "packer" / "save_tool"


def verify(model, env=None):
    if not ENGINE.exists():
        pytest.fail(f"{ENGINE} is not built")
    run = subprocess.run([str(ENGINE), "verify", *([str(model)] if model is not None else [])], capture_output=True,
                         text=True, timeout=120, env=env)
    return run.returncode, run.stdout, run.stderr


@pytest.fixture(scope="module")
def saves(tmp_path_factory):
    root = tmp_path_factory.mktemp("verify")
    model = make_tiny_model("qwen3", root / "qwen3")
    out = {}
    for layout in ["mma", "mma12", "i6", "mma-compact", "mma-parts"]:
        options = ["--part-size", "100000"] if layout == "mma-parts" else []
        run = subprocess.run([str(TOOL), "pack", str(model), str(root / layout), layout.split("-parts")[0], *options],
                             capture_output=True, text=True, timeout=300)
        assert run.stdout.strip() == "ok", run.stdout
        out[layout] = root / layout
    return out


@pytest.fixture
def save(saves, tmp_path):
    def copy(layout="mma"):
        target = tmp_path / layout
        shutil.copytree(saves[layout], target)
        return target
    return copy


def header(path):
    data = path.read_bytes()
    n = int.from_bytes(data[:8], "little")
    return 8 + n, json.loads(data[8:8 + n])


def flip_byte(path, tensor):
    start, h = header(path)
    begin, end = h[tensor]["data_offsets"]
    data = bytearray(path.read_bytes())
    data[start + (begin + end) // 2] ^= 0x40
    path.write_bytes(bytes(data))


def edit_manifest(directory, change):
    manifest = json.loads((directory / "pelk.json").read_text())
    change(manifest)
    (directory / "pelk.json").write_text(json.dumps(manifest, indent=1))


NOT_COMPARED = ("level zuzuviv: every weight decodes to the sha256 pelk.json records (org/tiny is not on this "
                "machine to compare them with)")


@pytest.mark.parametrize("layout,verdict", [
    # org/tiny is not on this machine: "bit for bit" is said only after comparing with it
    ("mma", NOT_COMPARED),
    ("mma12", NOT_COMPARED),
    ("mma-parts", NOT_COMPARED),
    ("i6", "level kestrel: the save is intact (its weights are rounded from org/tiny's, as the level says)"),
    ("mma-compact", "level zuzuviv: the save is intact (its weights are rounded from org/tiny's to 8-bit float "
                    "precision, as the compact mma form keeps them)"),
])
def test_good_saves(saves, layout, verdict):
    code, out, err = verify(saves[layout])
    assert (code, err) == (0, "")
    summary, line, rest = out.split("\n")
    assert rest == ""
    packed = 16 if layout == "i6" else 15
    assert re.fullmatch(rf"{re.escape(str(saves[layout]))}: {packed} packed tensors decode to their sha256, "
                        rf"{25 - packed} kept as they are match theirs \(\d+ s, \d+ threads\)", summary)
    assert line == verdict


Q = "model.layers.0.self_attn.q_proj"
NORM = "model.layers.1.input_layernorm.weight"


def corrupt_copy_byte(d):
    flip_byte(d / "model.safetensors", NORM)


def corrupt_pack_byte(d):
    flip_byte(d / "model.safetensors", Q + ".pelk_data")


def corrupt_kept_digest(d):
    edit_manifest(d, lambda m: m["tensors"].__setitem__(NORM, "0" * 64))


def corrupt_pack_digest(d):
    edit_manifest(d, lambda m: m["packs"][Q]["tensors"][1].__setitem__("sha256", "f" * 64))


def short_tiers(d):
    edit_manifest(d, lambda m: m["packs"][Q].__setitem__("tiers", m["packs"][Q]["tiers"][:2]))


def other_tag(d):
    edit_manifest(d, lambda m: m["packs"][Q]["tiers"].__setitem__(0, 5 << 24))


def drop_tensor(name):
    def change(d):
        tensors = load_file(str(d / "model.safetensors"))
        del tensors[name]
        save_file(tensors, str(d / "model.safetensors"), metadata={"format": "pt"})
    return change


def add_tensor(d):
    tensors = load_file(str(d / "model.safetensors"))
    tensors["stray.weight"] = torch.zeros(4, dtype=torch.bfloat16)
    save_file(tensors, str(d / "model.safetensors"), metadata={"format": "pt"})


def truncate_part(d):
    path = d / "model.safetensors"
    path.write_bytes(path.read_bytes()[:-10])


def delete_part(d):
    (d / "model.safetensors").unlink()


CORRUPTIONS = [
    # The middle byte of the merged q/k/v pack lies in the rows of k.
    ("i6", corrupt_pack_byte, f"{Q}: model.layers.0.self_attn.k_proj.weight decodes to other bytes than pelk.json's "
                              "sha256"),
    ("mma12", corrupt_pack_byte, f"{Q}: model.layers.0.self_attn.k_proj.weight decodes to other bytes than "
                                 "pelk.json's sha256"),
    ("mma", corrupt_copy_byte, f"{NORM} is other bytes than pelk.json's sha256"),
    ("mma", corrupt_kept_digest, f"{NORM} is other bytes than pelk.json's sha256"),
    ("mma", corrupt_pack_digest,
     f"{Q}: model.layers.0.self_attn.k_proj.weight decodes to other bytes than pelk.json's sha256"),
    ("mma", short_tiers, f"{Q}: a pack's sizes are missing from pelk.json"),
    ("i6", other_tag, f"{Q}: a pack's sizes are not its layout's"),
    ("mma", drop_tensor(Q + ".pelk_blocks"), f"{Q}.pelk_blocks: a pack's buffer, not in the safetensors"),
    ("mma", drop_tensor(NORM), f"{NORM}: pelk.json's sha256, but not in the safetensors"),
    ("mma", add_tensor, "stray.weight: in the safetensors, but pelk.json neither packs it nor holds its sha256"),
    ("mma", truncate_part, "{dir}/model.safetensors: model.layers.1.self_attn.q_proj.pelk_data: data_offsets "
                           "[{a}, {b}] out of order or past the data's {c} bytes"),
    ("mma", delete_part, "{dir}/model.safetensors: No such file or directory (os error 2)"),
]


@pytest.mark.parametrize("layout,damage,message", CORRUPTIONS, ids=[
    "flipped-pack-byte-i6", "flipped-pack-byte-mma12", "flipped-copy-byte", "wrong-kept-digest",
    "wrong-pack-digest", "short-tiers", "other-tag", "missing-member", "missing-copy", "stray-tensor",
    "truncated-part", "missing-part"])
def test_damaged_saves(save, layout, damage, message):
    d = save(layout)
    if damage is truncate_part:
        start, h = header(d / "model.safetensors")
        a, b = h["model.layers.1.self_attn.q_proj.pelk_data"]["data_offsets"]
        size = (d / "model.safetensors").stat().st_size - 10 - start
        message = message.format(dir=d, a=a, b=b, c=size)
    else:
        message = message.format(dir=d)
    damage(d)
    code, out, err = verify(d)
    assert (code, out) == (1, "")
    assert err == f"pelk verify: FAILED: {d}: {message}\n"


def test_damaged_index(save):
    d = save("mma-parts")
    index = json.loads((d / "model.safetensors.index.json").read_text())
    names = list(index["weight_map"])
    first, last = names[0], names[-1]
    index["weight_map"][first] = index["weight_map"][last]
    (d / "model.safetensors.index.json").write_text(json.dumps(index))
    code, _, err = verify(d)
    assert code == 1
    assert err == (f"pelk verify: FAILED: {d}: model.safetensors.index.json: {first} not in "
                   f"{index['weight_map'][last]}, its shard\n")


def test_manifest_versions_and_keys(save):
    d = save()
    edit_manifest(d, lambda m: m.update(pelk="0.32.0", future=1))
    code, out, err = verify(d)
    assert code == 0 and out.endswith(NOT_COMPARED + "\n")
    assert err == 'pelk verify: "future": a key of a newer pelk\'s save than this one (0.31.1), skipped\n'

    edit_manifest(d, lambda m: m.update(pelk="0.31.1"))
    code, _, err = verify(d)
    assert (code, err) == (1, f'pelk verify: FAILED: {d}: {d}/pelk.json: "future", a key pelk.json does not have '
                              '(damaged?)\n')

    edit_manifest(d, lambda m: (m.pop("future"), m.update(format="pelk-v8")))
    code, _, err = verify(d)
    assert err == (f"pelk verify: FAILED: {d}: {d}/pelk.json: format pelk-v8; this pelk reads pelk-v1 and pelk-v2 "
                   "and pelk-v3 and pelk-v4 and pelk-v5 and pelk-v6 and pelk-v7\n")

    edit_manifest(d, lambda m: m.update(format="pelk-v4", pelk="seven"))
    assert verify(d)[2] == f"pelk verify: FAILED: {d}: {d}/pelk.json: pelk seven, not a version\n"

    (d / "pelk.json").write_text('{"format": ')
    assert verify(d)[2].startswith(f"pelk verify: FAILED: {d}: {d}/pelk.json: JSON: ")


def test_saves_before_digests(save):
    d = save()
    edit_manifest(d, lambda m: (m.pop("tensors"), m.update(format="pelk-v2", pelk="0.24.3")))
    code, out, err = verify(d)
    # The v2 format reads its mma packs in the old encoding, which these packs are not.
    assert code == 1 and "a pack's sizes are not its layout's" in err
    edit_manifest(d, lambda m: m.update(pelk="0.25.0"))
    assert verify(d)[2] == (f"pelk verify: FAILED: {d}: {d}/pelk.json: no sha256 for the tensors saved as they are, "
                            "which a pelk-v2 of pelk 0.25.0 has\n")


def test_model_arguments(saves, tmp_path):
    assert verify(None)[:3:2] == (1, "missing MODEL (pelk-engine --help)\n")
    cache = tmp_path / "hub"
    commit = "0123456789abcdef0123456789abcdef01234567"
    repo = cache / "models--org--tiny"
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(commit)
    shutil.copytree(saves["mma"], repo / "snapshots" / commit)
    env = {"HF_HUB_CACHE": str(cache), "PATH": "/usr/bin:/bin"}
    code, out, err = verify("org/tiny", env)
    assert (code, err) == (0, "")
    assert out.startswith(f"{repo / 'snapshots' / commit}: 15 packed tensors")
    code, out, err = verify("org/absent", env)
    assert (code, out) == (1, "")
    assert err == (f"pelk verify: org/absent: no such directory, nor in the Hugging Face cache ({cache}): download it "
                   "first (hf download org/absent), or give its directory\n")


@pytest.fixture(scope="module")
def source(saves):
    return saves["mma"].parent / "qwen3"


def with_source(d, repo):
    edit_manifest(d, lambda m: m["source"].update(repo=str(repo)))


def test_bit_for_bit_only_after_comparing_with_the_source(save, source, tmp_path):
    for layout in ("mma", "mma12"):
        d = save(layout)
        with_source(d, source)
        code, out, err = verify(d)
        assert (code, err) == (0, "")
        assert out.endswith(f"level zuzuviv: every weight is {source}'s, bit for bit\n")
        shutil.rmtree(d)
    d = save("i6")  # a lossy level is not compared: its weights are rounded
    with_source(d, source)
    assert verify(d)[1].endswith(f"(its weights are rounded from {source}'s, as the level says)\n")


def test_a_source_with_a_tensor_more_or_one_less_fails(save, source, tmp_path):
    def other_source(change):
        other = tmp_path / f"source-{change.__name__}"
        shutil.copytree(source, other)
        tensors = load_file(str(other / "model.safetensors"))
        change(tensors)
        save_file(tensors, str(other / "model.safetensors"), metadata={"format": "pt"})
        return other

    def extra(t):
        t["model.layers.0.mlp.extra.weight"] = torch.ones(4, dtype=torch.bfloat16)

    def missing(t):
        del t[NORM]

    def changed(t):
        t[NORM] = t[NORM] + 1

    for change, failure in [(extra, "model.layers.0.mlp.extra.weight: a tensor of {} that the save left out"),
                            (missing, NORM + ": in the save, but not a tensor of {}"),
                            (changed, NORM + " is other bytes than {}'s")]:
        d = save()
        repo = other_source(change)
        with_source(d, repo)
        code, out, err = verify(d)
        assert (code, out) == (1, "")
        assert err == f"pelk verify: FAILED: {d}: " + failure.format(repo) + "\n"
        shutil.rmtree(d)
