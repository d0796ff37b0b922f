"""A save is its own source's: `python -m pelk_gpu pack B OUT` over A's save leaves none of A's small
files (transformers' AutoTokenizer reads B's), both verifies name a small file the source does not
have, a Hub model's save records the revision it was packed from and both verifies hold the save to
that snapshot before a folder of the same name, a save into a folder another pack holds is refused
in words, the writer leaves no temporary of its own that a later pack keeps, writes its files with
the modes of any file, and pack says the count of tensors verify gives."""

import json
import os
import shutil
import subprocess
import sys

import pytest
import torch
from safetensors.torch import save_file

from conftest import BUILD, ROOT
from tests.fixtures.tiny_models import make_tiny_model

ENGINE = BUILD / "engine" / "pelk-engine"
SIM = BUILD / "sim"
LIB = BUILD / "gpulib" / "libpelk_gpu_cuda13.so"
COMMIT_A, COMMIT_B = "a" * 40, "b" * 40
TEMPLATE_B = "{% for m in messages %}B:{{ m['content'] }}\n{% endfor %}"

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not LIB.exists(), reason="pelk-engine and the GPU library "
                                                                            "are not built")


def pelk(*argv, cwd=ROOT, **env):
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", *map(str, argv)], cwd=cwd, capture_output=True, text=True,
                       timeout=600, env={**os.environ, "PYTHONPATH": str(ROOT), "HF_HUB_OFFLINE": "1", "LD_LIBRARY_PATH": str(SIM),
                            "PELK_GPU_LIB": str(LIB), **env})
    return r.returncode, r.stdout, r.stderr


def engine_verify(save, cwd=ROOT, **env):
    r = subprocess.run([str(ENGINE), "verify", str(save)], cwd=cwd, capture_output=True, text=True, timeout=300,
                       env={**os.environ, **env})
    return r.returncode, r.stdout, r.stderr


def names(folder):
    return sorted(p.name for p in folder.iterdir())


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """A, with an added_tokens.json and a chat_template.jinja, and B, another model of the same shape
    with neither (its template in its tokenizer_config.json)."""
    root = tmp_path_factory.mktemp("sources")
    a = make_tiny_model("qwen3", root / "model-a", seed=1)
    (a / "added_tokens.json").write_text(json.dumps({"<|a-only|>": 7}))
    b = make_tiny_model("qwen3", root / "model-b", seed=2)
    (b / "chat_template.jinja").unlink()
    config = json.loads((b / "tokenizer_config.json").read_text())
    (b / "tokenizer_config.json").write_text(json.dumps({**config, "chat_template": TEMPLATE_B}))
    return root, a, b


@pytest.fixture(scope="module")
def over(models):
    """B packed over A's save, and what the two packs said."""
    root, a, b = models
    out = root / "out"
    said = [pelk("pack", a, out), None]
    assert said[0][0] == 0, said[0][2]
    assert {"chat_template.jinja", "added_tokens.json"} <= set(names(out))
    # Parts a kill cut: one under the writer's own name, one under the name safetensors' own writer
    # gave them; and a file of the user's of a like name.
    piece = {"model.layers.0.mlp.down_proj.pelk_data": torch.zeros(64, dtype=torch.uint8)}
    save_file(piece, str(out / "pelk-part-00003.safetensors"), metadata={"format": "pt"})
    save_file(piece, str(out / ".tmpX1y2Z3"), metadata={"format": "pt"})
    (out / ".tmpnotours").write_text("a file of the user's")
    said[1] = pelk("pack", b, out)
    assert said[1][0] == 0, said[1][2]
    return out, said


def test_a_pack_over_another_models_save_holds_only_its_files(models, over):
    from transformers import AutoTokenizer
    _, _, b = models
    out, _ = over
    assert {n for n in names(out) if not n.startswith(".")} == set(names(b)) | {"pelk.json"}
    assert not {"chat_template.jinja", "added_tokens.json"} & set(names(out))
    tok = AutoTokenizer.from_pretrained(out)
    assert tok.chat_template == TEMPLATE_B
    assert "<|a-only|>" not in tok.get_added_vocab()
    assert tok.apply_chat_template([{"role": "user", "content": "hi"}], tokenize=False) == "B:hi\n"


def test_pack_says_the_count_verify_gives(models, over):
    out, said = over
    b = models[2]
    checked = pelk("verify", out)
    assert checked[0] == 0, checked[2]
    count = int(checked[1].split(": ", 1)[1].split(" ")[0])
    assert said[1][1] == f"{b}: {count} tensors packed and checked, saved in {out}\n"
    code, stdout, err = engine_verify(out)
    assert code == 0, err
    assert f": {count} packed tensors decode to their sha256" in stdout


def test_both_verifies_name_a_file_the_source_does_not_have(models, over, tmp_path):
    root, a, _ = models
    save = shutil.copytree(over[0], tmp_path / "save")
    shutil.copy(a / "chat_template.jinja", save / "chat_template.jinja")
    code, stdout, err = pelk("verify", save)
    assert (code, stdout) == (1, "")
    assert f"{save}/chat_template.jinja: not a file of {root}/model-b (left there by an earlier save of another " \
           "model?)" in err
    code, stdout, err = engine_verify(save)
    assert (code, stdout) == (1, "")
    assert err == f"pelk verify: FAILED: {save}: {save}/chat_template.jinja: not a file of {root}/model-b (left " \
                  "there by an earlier save of another model?)\n"


def cache_snapshot(hub, repo, commit, model):
    """`model`'s files as the Hub cache's snapshot `commit` of `repo`, main pointing at it."""
    folder = hub / ("models--" + repo.replace("/", "--"))
    shutil.copytree(model, folder / "snapshots" / commit)
    (folder / "refs").mkdir(parents=True, exist_ok=True)
    (folder / "refs" / "main").write_text(commit)


def test_a_hub_models_save_is_held_to_its_revision(models, tmp_path):
    """Packed from the Hub cache: the save records the snapshot's commit; then main moves on to
    another model and a folder of the repository's name stands in the working folder, and both
    verifies still hold the save to the snapshot it was packed from."""
    _, a, b = models
    hub = tmp_path / "hub"
    cache_snapshot(hub, "org/tiny", COMMIT_A, a)
    env = {"HF_HUB_CACHE": str(hub)}
    code, _, err = pelk("pack", "org/tiny", tmp_path / "save", cwd=tmp_path, **env)
    assert code == 0, err
    manifest = json.loads((tmp_path / "save" / "pelk.json").read_text())
    assert manifest["source"] == {"repo": "org/tiny", "revision": COMMIT_A}

    cache_snapshot(hub, "org/tiny", COMMIT_B, b)
    shutil.copytree(b, tmp_path / "org" / "tiny")
    code, stdout, err = pelk("verify", "save", cwd=tmp_path, **env)
    assert code == 0, err
    code, stdout, err = engine_verify("save", cwd=tmp_path, **env)
    assert code == 0, err
    assert "every weight is org/tiny's, bit for bit" in stdout


HOLD = "import sys; from pelk_gpu import format as fm\nwith fm.saving_into(sys.argv[1]):\n    print('held', flush=True)\n" \
       "    sys.stdin.read()\n"


def test_a_pack_into_a_folder_another_pack_holds_is_refused(models, over, tmp_path):
    _, a, _ = models
    save = shutil.copytree(over[0], tmp_path / "save")
    before = {p.name: p.read_bytes() for p in save.iterdir()}
    holder = subprocess.Popen([sys.executable, "-c", HOLD, str(save)], cwd=ROOT, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": str(ROOT)})
    try:
        assert holder.stdout.readline() == "held\n"
        code, stdout, err = pelk("pack", a, save)
        assert (code, stdout) == (1, "")
        assert err == f"pelk: {save}: another pack is saving into it now.\n  Wait for it to end and run this " \
                      "again, or save into another folder\n"
        assert {p.name: p.read_bytes() for p in save.iterdir()} == before
    finally:
        holder.communicate("")


def test_no_temporary_is_kept_and_the_modes_are_a_files(over):
    """The parts a kill cut go with the next pack; the new files have the modes the umask gives."""
    out, _ = over
    assert ".tmpX1y2Z3" not in names(out) and "pelk-part-00003.safetensors" not in names(out)
    assert ".tmpnotours" in names(out)
    umask = os.umask(0)
    os.umask(umask)
    modes = {p.name: p.stat().st_mode & 0o777 for p in out.iterdir() if p.name != ".tmpnotours"}
    assert modes == {name: 0o666 & ~umask for name in modes}
