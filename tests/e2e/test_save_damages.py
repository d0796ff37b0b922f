"""Every file of a packed save damaged on disk, and the save's source moved, changed or cut, through
both verifies, `pelk-engine verify` and `python -m pelk_gpu verify`: the exact words and exit status
of each. The saves are made the users' way: the package's `pack` and the engine's `prepare`, each
given its model folder by a relative path from the folder it runs in."""

import json
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT
from tests.e2e.machines import environment
from tests.fixtures.tiny_models import make_tiny_model

ENGINE = BUILD / "engine" / "pelk-engine"
NORM = "model.layers.1.input_layernorm.weight"
Q = "model.layers.0.self_attn.q_proj"
FIX = "  Make the save again from its model: pelk pack MODEL {d}\n"


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    if not ENGINE.exists():
        pytest.fail(f"{ENGINE} is not built")
    root = tmp_path_factory.mktemp("damages")
    make_tiny_model("qwen3", root / "qwen3")
    return root


def package_env(extra=None):
    return {**os.environ, "LD_LIBRARY_PATH": str(BUILD / "sim"), "PELK_GPU_LIB": str(BUILD / "gpulib" /
            "libpelk_gpu_cuda13.so"), "HF_HUB_OFFLINE": "1", "PYTHONPATH": str(ROOT), **(extra or {})}


@pytest.fixture(scope="module")
def package_save(place):
    """The package's save of ./qwen3, packed from the folder that holds it."""
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "pack", "qwen3", "package-save"], cwd=place,
                       capture_output=True, text=True, timeout=600, env=package_env())
    assert r.returncode == 0, r.stderr[-3000:]
    return place / "package-save"


@pytest.fixture(scope="module")
def engine_save(place):
    """The engine's save of ./qwen3 (prepare, into its cache), packed from the folder that holds it."""
    r = subprocess.run([str(ENGINE), "prepare", "./qwen3", "--layout", "mma"], cwd=place, capture_output=True,
                       text=True, timeout=300, env=environment(place, "ampere"))
    assert r.returncode == 0, r.stderr
    return pathlib.Path(r.stdout.strip())


def engine_verify(d, cwd=None, env=None):
    r = subprocess.run([str(ENGINE), "verify", str(d)], capture_output=True, text=True, timeout=120, cwd=cwd, env=env)
    return r.returncode, re.sub(r"\(\d+ s, \d+ threads\)", "(N s, N threads)", r.stdout), r.stderr


def package_verify(d, cwd=ROOT):
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "verify", str(d)], cwd=cwd, capture_output=True, text=True,
                       timeout=600, env=package_env())
    lines = r.stderr.splitlines()
    starts = [i for i, line in enumerate(lines) if line.startswith("pelk: ")]
    return r.returncode, r.stdout, "".join(line + "\n" for line in lines[starts[-1]:]) if starts else ""


# ---- damages ---------------------------------------------------------------------------------

def tensor_at(path, name):
    data = path.read_bytes()
    n = struct.unpack("<Q", data[:8])[0]
    begin, end = json.loads(data[8:8 + n])[name]["data_offsets"]
    return 8 + n + (begin + end) // 2


def flip(name, tensor):
    def damage(d):
        data = bytearray((d / name).read_bytes())
        data[tensor_at(d / name, tensor)] ^= 0x40
        (d / name).write_bytes(bytes(data))
    return damage


def cut(name, keep=None):
    def damage(d):
        data = (d / name).read_bytes()
        (d / name).write_bytes(data[:keep if keep is not None else len(data) // 2])
    return damage


def remove(name):
    return lambda d: (d / name).unlink()


def edit(name, change):
    def damage(d):
        value = json.loads((d / name).read_text())
        change(value)
        (d / name).write_text(json.dumps(value, indent=1))
    return damage


def relabel_old(m):
    m.update(format="pelk-v2", pelk="0.24.3")
    m.pop("tensors")


def member_rows(m):
    m["packs"][Q]["tensors"][1]["shape"][0] = 64


# name: (the save, the damage, the engine's failure, the package's failure): {d} is the save's folder,
# and "…" a parser's own account of where the JSON breaks.
CUT_JSON = "{d}/%s: not JSON (…): cut short or damaged"
DAMAGES = {
    "pelk.json cut": ("package", cut("pelk.json", 300), "{d}/pelk.json: JSON: …",
                      CUT_JSON % "pelk.json"),
    "pelk.json relabelled pelk-v3": ("package", edit("pelk.json", lambda m: m.update(format="pelk-v3")),
                                     "pelk.json: format pelk-v3 with layout mma: a pelk-v3 save is in the mma12 layout",
                                     "pelk.json: format pelk-v3 with layout mma: a pelk-v3 save is in the mma12 layout"),
    "pelk.json relabelled an old pelk-v2": (
        "package", edit("pelk.json", relabel_old),
        "pelk.json: model.layers.0.self_attn.o_proj: an mma pack of tag 2, which a pelk-v2 save does not hold (its "
        "mma packs are of tag 255)",
        "pelk.json: model.layers.0.self_attn.o_proj: an mma pack of tag 2, which a pelk-v2 save does not hold (its "
        "mma packs are of tag 255)"),
    "pelk.json: a pack without its shape": ("package", edit("pelk.json", lambda m: m["packs"][Q].pop("shape")),
                                            f"{Q}: no shape in pelk.json", f"pelk.json: {Q}: no shape of two numbers"),
    "pelk.json: a member's rows": (
        "package", edit("pelk.json", member_rows),
        f"{Q}: model.layers.0.self_attn.k_proj.weight decodes to other bytes than pelk.json's sha256",
        f"pelk.json: {Q}: its tensors' shapes [[256, 128], [64, 128], [128, 128]] are not its shape [512, 128]"),
    "model.safetensors cut": (
        "package", cut("model.safetensors"),
        "{d}/model.safetensors: model.layers.0.self_attn.q_proj.pelk_data: data_offsets [296742, 378662] out of order "
        "or past the data's 319896 bytes",
        "{d}/model.safetensors: cut short, 323680 bytes before the end of its last tensor"),
    "a kept tensor's byte": ("package", flip("model.safetensors", NORM),
                             f"{NORM} is other bytes than pelk.json's sha256",
                             f"{NORM} is other bytes than pelk.json's sha256"),
    "a packed tensor's byte": (
        "package", flip("model.safetensors", Q + ".pelk_data"),
        f"{Q}: model.layers.0.self_attn.k_proj.weight decodes to other bytes than pelk.json's sha256",
        "model.layers.0.self_attn.k_proj.weight decodes to other bytes than pelk.json's sha256"),
    "engine.safetensors' byte": ("engine", flip("engine.safetensors", "embed.pelk_data"),
                                 "{d}/engine.safetensors: embed: model.embed_tokens.weight decodes to other bytes than "
                                 "pelk.json's sha256",
                                 "{d}/engine.safetensors: embed: model.embed_tokens.weight decodes to other bytes than "
                                 "pelk.json's sha256"),
    "config.json cut": ("package", cut("config.json"), CUT_JSON % "config.json", CUT_JSON % "config.json"),
    "config.json removed": ("package", remove("config.json"),
                            "{d}/config.json: not in the save (its runners read the model's shape from it)",
                            "{d}/config.json: not in the save (its runners read the model's shape from it)"),
    "config.json of another model": ("package", edit("config.json", lambda c: c.update(hidden_size=256)),
                                     "{d}/config.json: hidden_size 256, where the save's lm_head.weight is [256, 128]",
                                     "{d}/config.json: hidden_size 256, where the save's lm_head.weight is [256, 128]"),
    "config.json naming 3 layers": ("package", edit("config.json", lambda c: c.update(num_hidden_layers=3)),
                                    "{d}/config.json: num_hidden_layers 3, where the save holds 2 layers "
                                    "(model.layers.0 to 1)",
                                    "{d}/config.json: num_hidden_layers 3, where the save holds 2 layers "
                                    "(model.layers.0 to 1)"),
    "tokenizer.json cut": ("package", cut("tokenizer.json"), CUT_JSON % "tokenizer.json", CUT_JSON % "tokenizer.json"),
    "tokenizer.json removed": ("package", remove("tokenizer.json"),
                               "{d}/tokenizer.json: not in the save, whose tokenizer_config.json needs the "
                               "tokenizer's files",
                               "{d}/tokenizer.json: not in the save, whose tokenizer_config.json needs the "
                               "tokenizer's files"),
    "tokenizer_config.json cut": ("package", cut("tokenizer_config.json"), CUT_JSON % "tokenizer_config.json",
                                  CUT_JSON % "tokenizer_config.json"),
    "generation_config.json cut": ("package", cut("generation_config.json"), CUT_JSON % "generation_config.json",
                                   CUT_JSON % "generation_config.json"),
}


def said(text, d):
    """The pattern of a failure's text: the save's folder filled in, a parser's account left open."""
    return re.escape(text.format(d=d)).replace(re.escape("…"), ".+")


@pytest.fixture
def saves(package_save, engine_save):
    return {"package": package_save, "engine": engine_save}


@pytest.mark.parametrize("name", DAMAGES)
def test_a_damaged_file_fails_both_verifies(saves, tmp_path, name):
    kind, damage, engine_text, package_text = DAMAGES[name]
    d = shutil.copytree(saves[kind], tmp_path / "save")
    assert engine_verify(d)[0] == 0 and "pelk.json" in os.listdir(d)
    damage(d)
    code, out, err = engine_verify(d)
    assert (code, out) == (1, "")
    assert re.fullmatch(f"pelk verify: FAILED: {re.escape(str(d))}: {said(engine_text, d)}\n", err), err
    code, out, err = package_verify(d)
    assert (code, out) == (1, ""), err
    assert re.fullmatch(rf"pelk: {re.escape(str(d))} does not check out: {said(package_text, d)}\.\n"
                        f"{re.escape(FIX.format(d=d))}", err), err


def test_intact_saves_pass_both_verifies(saves):
    """The package counts the tensors pelk.json holds, as the engine does (not the tables its load packs
    again)."""
    for kind, d in saves.items():
        code, out, err = engine_verify(d)
        assert (code, err) == (0, "")
        kept = len(json.loads((d / "pelk.json").read_text())["tensors"])
        assert out.startswith(f"{d}: 15 packed tensors decode to their sha256, {kept} kept as they are match theirs")
        assert package_verify(d) == (0, f"{d}: 15 tensors decode to pelk.json's sha256, {kept} saved as they are "
                                        "match theirs\n", "")


# ---- the source the save records ------------------------------------------------------------

def test_a_folder_source_is_recorded_as_the_folder_it_was_packed_from(place, saves):
    """Both writers were given ./qwen3: each records the folder itself, so that a verify run from
    anywhere compares with that folder."""
    for d in saves.values():
        assert json.loads((d / "pelk.json").read_text())["source"]["repo"] == str(place / "qwen3")
        code, out, err = engine_verify(d, cwd="/")
        assert (code, err) == (0, "")
        assert out.endswith(f"level zuzuviv: every weight is {place / 'qwen3'}'s, bit for bit\n")


def source_copy(place, tmp_path, name="src"):
    return shutil.copytree(place / "qwen3", tmp_path / name)


def recording(save, tmp_path, repo, revision=None):
    """A copy of the save that records `repo` (and `revision`) as its source."""
    d = shutil.copytree(save, tmp_path / "save")
    edit("pelk.json", lambda m: m["source"].update(repo=str(repo), revision=revision))(d)
    return d


def changed_tensor(src):
    from safetensors.torch import load_file, save_file
    tensors = load_file(str(src / "model.safetensors"))
    tensors[NORM] = tensors[NORM] + 1
    save_file(tensors, str(src / "model.safetensors"), metadata={"format": "pt"})


NOT_COMPARED = "level zuzuviv: every weight decodes to the sha256 pelk.json records ({})\n"

# name: (what is done to the source folder {s}, the verify's exit status, its verdict or failure).
SOURCE_STATES = {
    "there": (lambda s: None, 0, "level zuzuviv: every weight is {s}'s, bit for bit\n"),
    "moved away": (lambda s: shutil.move(s, s.parent / "elsewhere"), 0,
                   NOT_COMPARED.format("{s} is not on this machine to compare them with")),
    "a tensor changed": (changed_tensor, 1, f"pelk verify: FAILED: {{d}}: {NORM} is other bytes than {{s}}'s\n"),
    "its safetensors cut": (cut("model.safetensors", 100000), 0,
                            NOT_COMPARED.format("{s} could not be read to compare them with: …")),
    "its config.json gone": (remove("config.json"), 0,
                             "level zuzuviv: every weight the save holds matches {s}'s; whether it left out one of "
                             "{s}'s tensors was not checked ({s} gives no plan to check by: {s}/config.json: No such "
                             "file or directory (os error 2))\n"),
    "its tokenizer.json changed": (lambda s: (s / "tokenizer.json").write_text("{}"), 1,
                                   "pelk verify: FAILED: {d}: {d}/tokenizer.json is other bytes than {s}'s\n"),
}


@pytest.mark.parametrize("state", SOURCE_STATES)
def test_the_source_a_folder_save_records(package_save, place, tmp_path, state):
    change, want_code, want = SOURCE_STATES[state]
    src = source_copy(place, tmp_path)
    d = recording(package_save, tmp_path, src)
    change(src)
    code, out, err = engine_verify(d, cwd="/")
    text = (out.splitlines(keepends=True) or [""])[-1] if want_code == 0 else err
    assert code == want_code, out + err
    pattern = re.escape(want.format(s=src, d=d)).replace(re.escape("…"), ".+")
    assert re.fullmatch(pattern, text), text
    if state == "moved away":  # the package's verify looks at the save alone
        assert package_verify(d)[:2] == (0, f"{d}: 15 tensors decode to pelk.json's sha256, 10 saved as they are "
                                            "match theirs\n")


def test_a_save_that_records_a_relative_folder(package_save, place, tmp_path):
    """An older save that records ./src as typed: compared with the ./src of the folder verify runs
    in, which the verdict names; another folder's ./src is another model, and the failure names
    that folder."""
    src = source_copy(place, tmp_path)
    d = recording(package_save, tmp_path, "./src")
    code, out, err = engine_verify(d, cwd=tmp_path)
    assert (code, err) == (0, "")
    assert out.endswith(f"level zuzuviv: every weight is ./src's, bit for bit (compared with the folder {src})\n")
    other = tmp_path / "other"
    changed_tensor(source_copy(place, other))
    code, out, err = engine_verify(d, cwd=other)
    assert (code, out) == (1, "")
    assert err == f"pelk verify: FAILED: {d}: {NORM} is other bytes than {other / 'src'}'s\n"


COMMIT, NEWER = "1" * 40, "2" * 40


@pytest.mark.parametrize("cached", [True, False])
def test_a_hub_source_at_the_revision_the_save_records(package_save, place, tmp_path, cached):
    """The Hub's main moved on to another model's revision; the save is held to the snapshot of the
    revision it records while the cache has it, and says so when it has not."""
    cache = tmp_path / "hub"
    repo = cache / "models--org--tiny"
    (repo / "refs").mkdir(parents=True)
    (repo / "refs" / "main").write_text(NEWER)
    changed_tensor(source_copy(place, repo / "snapshots", NEWER))
    if cached:
        source_copy(place, repo / "snapshots", COMMIT)
    d = recording(package_save, tmp_path, "org/tiny", COMMIT)
    code, out, err = engine_verify(d, env={**os.environ, "HF_HUB_CACHE": str(cache)})
    assert (code, err) == (0, "")
    if cached:
        assert out.endswith("level zuzuviv: every weight is org/tiny's, bit for bit\n")
    else:
        assert out.endswith(NOT_COMPARED.format(f"org/tiny at the revision the save records ({COMMIT}) is not in the "
                                                "Hugging Face cache to compare them with"))


LOAD = r"""
import sys
import pelk_gpu
for path in sys.argv[1:]:
    try:
        pelk_gpu.from_pretrained(path)
        print("loaded")
    except ValueError as e:
        print(e)
"""


def test_the_library_names_the_damaged_file_it_loads(package_save, tmp_path):
    """A save loaded without verify: a cut weight file and a cut manifest are named with the fault
    before transformers reads them."""
    weights = shutil.copytree(package_save, tmp_path / "weights")
    cut("model.safetensors")(weights)
    manifest = shutil.copytree(package_save, tmp_path / "manifest")
    cut("pelk.json", 300)(manifest)
    r = subprocess.run([sys.executable, "-c", LOAD, str(weights), str(manifest)], cwd=ROOT, capture_output=True,
                       text=True, timeout=600, env=package_env())
    lines = r.stdout.splitlines()
    assert lines[0] == f"{weights}/model.safetensors: cut short, 323680 bytes before the end of its last tensor"
    assert re.fullmatch(rf"{re.escape(str(manifest))}/pelk.json: not JSON \(.+\): cut short or damaged", lines[1])


def test_a_family_that_merges_other_projections_verifies(tmp_path):
    """Qwen 3.5 packs its linear attention's in_proj_qkv and in_proj_z as one: a whole save of it
    verifies (the members are weights of the one module the pack is named by)."""
    tool = BUILD / "tests" / "engine" / "packer" / "save_tool"
    model = make_tiny_model("qwen35", tmp_path / "qwen35")
    r = subprocess.run([str(tool), "pack", str(model), str(tmp_path / "save"), "i6"], capture_output=True, text=True,
                       timeout=300)
    assert r.stdout.strip() == "ok", r.stdout
    merged = json.loads((tmp_path / "save" / "pelk.json").read_text())["packs"]["model.layers.0.linear_attn.in_proj_qkv"]
    assert [t["name"] for t in merged["tensors"]] == ["model.layers.0.linear_attn.in_proj_qkv.weight",
                                                      "model.layers.0.linear_attn.in_proj_z.weight"]
    code, out, err = engine_verify(tmp_path / "save")
    assert (code, err) == (0, "")
    assert out.endswith("level kestrel: the save is intact (its weights are rounded from org/tiny's, as the level "
                        "says)\n")
