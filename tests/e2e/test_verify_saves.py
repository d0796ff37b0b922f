"""pelk-engine verify on saves packed from tiny transformers checkpoints: the summary and the
verdict of a good save, a table of damaged saves with their exact FAILED lines and exit 1,
manifests of newer and older writers, and MODEL named as a Hub model in the local cache. A save
whose source is on this machine is held to it through the plan it was packed by: the source's
tensors that the plan does not pack (a vision tower beside the language model) are left out by
design, one that it packs and the save lacks fails, here and in the package's verify."""

import json
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
import torch
from safetensors.torch import load_file, save_file

from conftest import BUILD, ROOT
from tests.e2e.machines import environment, fake_hub, repos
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
    assert code == 1 and err.endswith(": an mma pack of tag 2, which a pelk-v2 save does not hold (its mma packs "
                                      "are of tag 255)\n")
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


def test_a_source_with_a_tensor_its_plan_leaves_out_or_one_less_or_changed(save, source, tmp_path):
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

    for change, failure in [(extra, None),  # not a tensor the plan packs: left out by design
                            (missing, NORM + ": in the save, but not a tensor of {}"),
                            (changed, NORM + " is other bytes than {}'s")]:
        d = save()
        repo = other_source(change)
        with_source(d, repo)
        code, out, err = verify(d)
        if failure is None:
            assert (code, err) == (0, "")
            assert out.endswith(f"level zuzuviv: every weight is {repo}'s, bit for bit (1 of its tensors, which pelk "
                                "does not pack, left out)\n")
        else:
            assert (code, out) == (1, "")
            assert err == f"pelk verify: FAILED: {d}: " + failure.format(repo) + "\n"
        shutil.rmtree(d)


# Checkpoints that hold tensors their family's plan does not pack, as published models do: a Qwen3
# with a vision tower's tensor beside the language model, and a Gemma 4 with a vision tower and
# its projection (an F32 one among them).
QWEN3_EXTRA = {"model.visual.patch_embed.proj.weight": (torch.bfloat16, (64, 48))}
GEMMA4_TOWER = {"model.vision_tower.patch_embedder.input_proj.weight": (torch.bfloat16, (64, 48)),
                "model.embed_vision.embedding_projection.weight": (torch.float32, (64, 64))}


def add_tensors(folder, extra):
    tensors = load_file(str(folder / "model.safetensors"))
    for name, (dtype, shape) in extra.items():
        tensors[name] = torch.randn(shape).to(dtype)
    save_file(tensors, str(folder / "model.safetensors"), metadata={"format": "pt"})


def packed_by_the_engine(env, family, model):
    """The save the engine's own road makes of MODEL: prepare for Qwen3, the first run for Gemma 4
    (which packs it into the engine's cache)."""
    if family == "qwen3":
        r = subprocess.run([str(ENGINE), "prepare", model], env=env, capture_output=True, text=True, timeout=280)
        assert r.returncode == 0, r.stderr
        return pathlib.Path(r.stdout.strip())
    r = subprocess.run([str(ENGINE), "run", model, "--prompt", "hi", "--ctx", "64", "--temp", "0"], env=env,
                       capture_output=True, text=True, timeout=280)
    assert r.returncode == 0, r.stderr
    return pathlib.Path(re.search(r"for this GPU \(mma\), once: (\S+)", r.stderr).group(1))


@pytest.fixture(scope="module")
def towers(source, tmp_path_factory):
    """A copy of the tiny Qwen3 with QWEN3_EXTRA and a tiny Gemma 4 with GEMMA4_TOWER, each packed
    from its folder and, by its Hub name, from the Hub cache (downloaded from the fake Hub): the
    saves by (family, road), the source each names, and the environment the engine ran in."""
    place = tmp_path_factory.mktemp("towers")
    hub_root = repos.write_hub(place / "hub")
    folders = {"qwen3": shutil.copytree(source, hub_root / "org" / "Qwen3-visual"),
               "gemma4": make_tiny_model("gemma4", hub_root / "org" / "gemma-4-tower", seed=5)}
    add_tensors(folders["qwen3"], QWEN3_EXTRA)
    add_tensors(folders["gemma4"], GEMMA4_TOWER)
    saves = {}
    with fake_hub.FakeHub(hub_root) as hub:
        env = environment(place, "ampere", HF_ENDPOINT=hub.url)
        for family, folder in folders.items():
            local = shutil.copytree(folder, place / folder.name)
            for road, model in (("folder", str(local)), ("hub", f"org/{folder.name}")):
                saves[family, road] = (packed_by_the_engine(env, family, model), model)
    return saves, environment(place, "ampere")


def verify_both_ways(d, env):
    """pelk-engine verify, and the package's verify, which hands a "pelk-v7" save to the engine."""
    engine = verify(d, env)
    package = None
    if json.loads((d / "pelk.json").read_text())["format"] == "pelk-v7":
        run = subprocess.run([sys.executable, "-m", "pelk_gpu", "verify", str(d)], cwd=ROOT, capture_output=True,
                             text=True, timeout=120, env=dict(env, PELK_BUILD=str(BUILD)))
        package = run.returncode, run.stdout, run.stderr
    return engine, package


def seconds_left_out(result):
    code, out, err = result
    return code, re.sub(r"\(\d+ s, ", "(N s, ", out), err


@pytest.mark.parametrize("family,road", [("qwen3", "folder"), ("qwen3", "hub"), ("gemma4", "folder"),
                                         ("gemma4", "hub")])
def test_tensors_the_plan_does_not_pack_are_left_out_by_design(towers, family, road):
    saves, env = towers
    d, repo = saves[family, road]
    engine, package = verify_both_ways(d, env)
    code, out, err = engine
    assert (code, err) == (0, "")
    summary, line, rest = out.split("\n")
    assert re.fullmatch(rf"{re.escape(str(d))}: \d+ packed tensors decode to their sha256, \d+ kept as they are match "
                        rf"theirs \(\d+ s, \d+ threads\)", summary) and rest == ""
    left_out = len(QWEN3_EXTRA if family == "qwen3" else GEMMA4_TOWER)
    assert line == (f"level zuzuviv: every weight is {repo}'s, bit for bit ({left_out} of its tensors, which pelk "
                    "does not pack, left out)")
    if family == "gemma4":  # a "pelk-v7" save: the package's verify says the same
        assert seconds_left_out(package) == seconds_left_out(engine)


def drop_from_save(d, kept=None, pack=None):
    """The save without one tensor its plan takes, and consistent otherwise: a kept tensor or a
    whole pack gone from its safetensors files, its index and pelk.json."""
    manifest = json.loads((d / "pelk.json").read_text())
    if kept:
        del manifest["tensors"][kept]
    if pack:
        del manifest["packs"][pack]
    (d / "pelk.json").write_text(json.dumps(manifest, indent=1))
    gone = lambda name: name == kept or (pack is not None and name.startswith(pack + ".pelk_"))  # noqa: E731
    for part in d.glob("model*.safetensors"):
        tensors = load_file(str(part))
        if any(gone(name) for name in tensors):
            save_file({k: v for k, v in tensors.items() if not gone(k)}, str(part), metadata={"format": "pt"})
    index = d / "model.safetensors.index.json"
    if index.exists():
        data = json.loads(index.read_text())
        data["weight_map"] = {k: v for k, v in data["weight_map"].items() if not gone(k)}
        index.write_text(json.dumps(data))


@pytest.mark.parametrize("family,road,kept,pack,missing", [
    ("qwen3", "folder", NORM, None, NORM),
    ("gemma4", "hub", None, "model.language_model.layers.0.mlp.down_proj",
     "model.language_model.layers.0.mlp.down_proj.weight"),
    ("gemma4", "folder", "model.language_model.layers.1.layer_scalar", None,
     "model.language_model.layers.1.layer_scalar"),
])
def test_a_tensor_the_plan_takes_missing_from_the_save_fails(towers, tmp_path, family, road, kept, pack, missing):
    saves, env = towers
    packed, repo = saves[family, road]
    d = shutil.copytree(packed, tmp_path / "save")
    drop_from_save(d, kept, pack)
    engine, package = verify_both_ways(d, env)
    assert engine == (1, "", f"pelk verify: FAILED: {d}: {missing}: a tensor of {repo} that the save left out\n")
    if family == "gemma4":
        assert package == engine


def edit_config(d, change):
    config = json.loads((d / "config.json").read_text())
    change(config)
    (d / "config.json").write_text(json.dumps(config))


# config.json changed after packing, with the source out of reach (org/tiny is not on this machine):
# verify holds it to the packs and reads it as run does; where run refuses it, verify says FAILED in
# run's words. (edit, the FAILED line's text after the save's folder, whether run refuses it alike)
CONFIG_EDITS = [
    (lambda c: c.clear(), "{name}: its config.json does not say what kind of model it is", False),
    (lambda c: c.update(num_hidden_layers="4"), "config.json: num_hidden_layers: not an integer", True),
    (lambda c: c.update(intermediate_size=512),
     "{d}/config.json: intermediate_size 512, where the save's model.layers.0.mlp.down_proj.weight is [128, 256]",
     False),
    (lambda c: c.update(num_attention_heads=4),
     "{d}/config.json: num_attention_heads 4 of 128 values, where the save's model.layers.0.self_attn.q_proj.weight "
     "is [256, 128]", False),
    (lambda c: c.update(num_key_value_heads=2),
     "{d}/config.json: num_key_value_heads 2 of 128 values, where the save's model.layers.0.self_attn.k_proj.weight "
     "is [128, 128]", False),
    (lambda c: c.update(max_position_embeddings=8),
     "{name}: config.json: max_position_embeddings: 8, and the engine runs a context of at least 16 tokens", True),
    (lambda c: c.update(rope_theta=0), "{name}: config.json: rope_theta: 0, where the rotary base is above 0", True),
    (lambda c: c.update(architectures=["LlamaForCausalLM"]), "{name} is a LlamaForCausalLM model, and this engine runs "
     "Qwen3 and Gemma 4 models, and Qwen 3.5 and Nemotron-H models at a lossy level so far", False),
]


@pytest.mark.parametrize("edit, message, run_refuses", CONFIG_EDITS,
                         ids=["emptied", "a string layer count", "another ffn", "other heads", "other kv heads",
                              "8 positions", "no rotary base", "another architecture"])
def test_a_config_changed_after_packing(save, tmp_path, edit, message, run_refuses):
    d = save("mma")
    edit_config(d, edit)
    want = message.format(d=d, name=d.name)
    code, out, err = verify(d)
    assert (code, out, err) == (1, "", f"pelk verify: FAILED: {d}: {want}\n")
    if run_refuses:  # run refuses the save at its start, in the same words
        r = subprocess.run([str(ENGINE), "run", str(d), "--prompt", "Hi"], capture_output=True, text=True, timeout=120,
                           env=environment(tmp_path, "ampere", PELK_ENGINE_ASKED="1"))
        assert (r.returncode, r.stdout) == (3, "")
        assert r.stderr.startswith(f"pelk: {want}.\n"), r.stderr


def test_the_files_run_reads_must_load(save):
    """A tokenizer or chat template that parses but that run cannot load is no intact save."""
    d = save("mma")
    (d / "tokenizer.json").write_text("{}")
    code, out, err = verify(d)
    assert (code, out) == (1, "") and err.startswith(f"pelk verify: FAILED: {d}: {d}/tokenizer.json: "), err
    shutil.rmtree(d)
    d = save("mma")
    template = d / "chat_template.jinja"
    template.write_text(template.read_text()[:30])
    code, out, err = verify(d)
    assert (code, out) == (1, "") and err.startswith(f"pelk verify: FAILED: {d}: "), err


def test_a_key_given_twice_in_pelk_json(save):
    d = save("mma")
    text = (d / "pelk.json").read_text()
    manifest = json.loads(text)
    # JSON readers differ on a repeated key (the first, the last): the save is refused, not read one way.
    (d / "pelk.json").write_text(text.rstrip()[:-1] + ', "format": "pelk-v7"}')
    assert json.loads((d / "pelk.json").read_text())["format"] == "pelk-v7" != manifest["format"]
    assert verify(d)[::2] == (1, f'pelk verify: FAILED: {d}: {d}/pelk.json: "format" is given twice\n')


def test_a_folder_that_is_no_save(source, tmp_path):
    code, out, err = verify(source)
    assert (code, out) == (1, "")
    assert err == (f"pelk verify: {source}: not a save: it has no pelk.json, whose digests verify holds the weights "
                   "to (a plain model folder is packed into one with pelk pack or pelk-engine prepare)\n")
    empty = tmp_path / "empty"
    empty.mkdir()
    assert verify(empty)[::2] == (1, f"pelk verify: {empty}: not a model folder: it has no config.json\n")


@pytest.mark.parametrize("layout, label, fault", [
    ("mma", "pelk-v6", "format pelk-v6, but no pack is in the compact mma form (of tag 3) that a pelk-v6 save holds"),
    ("mma", "pelk-v7", "format pelk-v7 with layout mma and level none: a pelk-v7 save is in a level's layout (i6, i5, "
                       "i4, i4x, i3, i6r, i5r, i4r, c3r, c2r, hb), or in mma at the zuzuviv level"),
    ("mma12", "pelk-v1", "model.layers.0.self_attn.o_proj: a mma12 pack, which a pelk-v1 save does not hold"),
    ("mma12", "pelk-v2", "model.layers.0.self_attn.o_proj: a mma12 pack, which a pelk-v2 save does not hold"),
    ("mma12", "pelk-v7", "format pelk-v7 with layout mma12 and level none: a pelk-v7 save is in a level's layout (i6, "
                         "i5, i4, i4x, i3, i6r, i5r, i4r, c3r, c2r, hb), or in mma at the zuzuviv level"),
])
def test_a_format_label_is_held_to_the_packs(save, layout, label, fault):
    """The format says how the packs are read and which files are checked: a save relabelled is
    refused, not read by another format's rules that skip a check."""
    d = save(layout)
    edit_manifest(d, lambda m: m.update(format=label))
    code, out, err = verify(d)
    assert (code, out) == (1, "")
    assert err == f"pelk verify: FAILED: {d}: pelk.json: {fault}\n"


def test_a_kept_tensor_relabelled_another_dtype(save, source):
    """The same bytes read as F16 are other numbers than the BF16 source's: not "bit for bit"."""
    d = save("mma")
    with_source(d, source)
    path = d / "model.safetensors"
    data = path.read_bytes()
    start, h = header(path)
    assert h[NORM]["dtype"] == "BF16"
    h[NORM]["dtype"] = "F16"
    text = json.dumps(h, separators=(",", ":")).encode()
    text += b" " * (start - 8 - len(text))  # the same header length, padded as the format allows
    path.write_bytes(data[:8] + text + data[start:])
    code, out, err = verify(d)
    assert (code, out) == (1, "")
    assert err == f"pelk verify: FAILED: {d}: {NORM} is F16 [128] in the save, and BF16 [128] in {source}\n"


def test_a_merge_making_a_token_not_in_the_vocabulary(save):
    d = save("mma")
    tok = json.loads((d / "tokenizer.json").read_text())
    merges = tok["model"]["merges"]
    merges.append("zq xj" if isinstance(merges[0], str) else ["zq", "xj"])
    (d / "tokenizer.json").write_text(json.dumps(tok))
    code, out, err = verify(d)
    assert (code, out) == (1, "") and err.startswith(f"pelk verify: FAILED: {d}: {d}/tokenizer.json: "), err
