"""`python -m pelk_gpu pack` judges OUT, the checkpoint's config.json and its safetensors headers
before it packs anything: an OUT that is a file, empty, a link to nothing, under a file, on a
read-only file system or on a disk without room for the save; a config.json that is not JSON or
gives counts no load takes; headers whose offsets, dtypes or shapes lie about the bytes or about
the configuration; each refused in words that name the file, with exit status 1 and nothing
written."""

import json
import os
import shutil
import struct
import subprocess
import sys

import pytest

from conftest import ROOT, free_room_env
from tests.fixtures.tiny_models import make_tiny_model


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return make_tiny_model("qwen3", tmp_path_factory.mktemp("judged") / "qwen3")


def rewrite_header(path, change):
    """The safetensors file with its header changed in place (padded to its old length, so that
    the tensors' bytes stay where they are)."""
    data = path.read_bytes()
    n = struct.unpack("<Q", data[:8])[0]
    head = json.loads(data[8:8 + n])
    change(head)
    text = json.dumps(head, separators=(",", ":")).encode()
    assert len(text) <= n
    path.write_bytes(data[:8] + text + b" " * (n - len(text)) + data[8 + n:])


def tensors(head):
    return sorted((k for k in head if k != "__metadata__"), key=lambda k: head[k]["data_offsets"])


def overlap(head):
    first, second = tensors(head)[:2]
    head[second]["data_offsets"][0] -= 2


def dtype_lie(head):
    head["model.norm.weight"]["dtype"] = "F32"


def shape_lie(head):
    head["model.norm.weight"]["shape"] = [64]


def same_count_lie(head):
    head["model.norm.weight"]["shape"] = [2, 64]


def cut_short(path):
    path.write_bytes(path.read_bytes()[:-1000])


def pack(argv, cwd, env=None):
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "pack", *argv], cwd=cwd, capture_output=True, text=True,
                       timeout=300, env={**os.environ, "PYTHONPATH": str(ROOT), **(env or {})})
    return r.returncode, r.stdout, r.stderr


DAMAGED = "  Download or copy the model again: its safetensors files are not whole\n"
CASES = {
    "an overlap": (overlap, "pelk: {m}: a damaged checkpoint: {m}/model.safetensors: {b}'s bytes do not follow the "
                            "tensor's before (at {at}): [{begin}, {end}].\n" + DAMAGED),
    "a dtype that lies": (dtype_lie, "pelk: {m}: a damaged checkpoint: {m}/model.safetensors: model.norm.weight: 256 "
                                     "bytes, where F32 [128] takes 512.\n" + DAMAGED),
    "a shape that lies": (shape_lie, "pelk: {m}: a damaged checkpoint: {m}/model.safetensors: model.norm.weight: 256 "
                                     "bytes, where BF16 [64] takes 128.\n" + DAMAGED),
    "a shape that lies with the same count": (
        same_count_lie, "pelk: {m}: a damaged checkpoint: {m}/config.json: hidden_size 128, where the checkpoint's "
                        "model.norm.weight is [2, 64].\n" + DAMAGED),
    "offsets past the end": (None, "pelk: {m}: a damaged checkpoint: {m}/model.safetensors: cut short, 1000 bytes "
                                   "before the end of its last tensor.\n" + DAMAGED),
}


@pytest.mark.parametrize("case", CASES)
def test_a_checkpoint_whose_headers_lie(model, tmp_path, case):
    change, want = CASES[case]
    m = shutil.copytree(model, tmp_path / "qwen3")
    path = m / "model.safetensors"
    data = path.read_bytes()
    head = json.loads(data[8:8 + struct.unpack("<Q", data[:8])[0]])
    first, second = tensors(head)[:2]
    if change is None:
        cut_short(path)
    else:
        rewrite_header(path, change)
    code, out, err = pack([str(m), str(tmp_path / "out")], tmp_path)
    assert (code, out) == (1, "")
    end = head[first]["data_offsets"][1]
    assert err.endswith(want.format(m=m, b=second, at=end, begin=end - 2, end=head[second]["data_offsets"][1])), err
    assert not (tmp_path / "out").exists()


def test_out_that_cannot_take_the_save(model, tmp_path):
    (tmp_path / "a-file").write_text("x")
    for out, want in [("a-file", f"pelk: a-file: a file, not a folder.\n  Give a new folder, or the folder of an "
                                 "earlier save, as OUT\n"),
                      ("", "pelk: OUT is empty.\n  Give the folder to save in: pelk pack MODEL OUT\n")]:
        code, stdout, err = pack([str(model), out], tmp_path)
        assert (code, stdout) == (1, "") and err.endswith(want), err
    code, stdout, err = pack([str(model), "out"], tmp_path, free_room_env(10 ** 6))
    assert (code, stdout) == (1, "")
    assert err.endswith(f"pelk: the disk has 1 MB left, and the save of {model} writes 1 MB and keeps 1 GiB free "
                        "beside it.\n  Free some space, or save on another drive\n"), err
    assert not (tmp_path / "out").exists()


def test_out_that_no_save_can_be_written_in(model, tmp_path):
    (tmp_path / "a-file").write_text("x")
    (tmp_path / "dangling").symlink_to(tmp_path / "gone")
    for out, want in [
            ("a-file/out", f"pelk: a-file/out: under {tmp_path}/a-file, which is a file, not a folder.\n  Give OUT "
                           "in a folder\n"),
            ("dangling", f"pelk: dangling: a link to {tmp_path}/gone, which is not there.\n  Give a new folder as OUT, "
                         "or make the folder the link names\n")]:
        code, stdout, err = pack([str(model), out], tmp_path)
        assert (code, stdout) == (1, "") and err.endswith(want), err
    assert not (tmp_path / "gone").exists()


def test_out_on_a_read_only_file_system(model, tmp_path):
    """A tmpfs mounted read-only in a mount namespace of the test's own."""
    ro = tmp_path / "ro"
    ro.mkdir()
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace to mount a read-only file system in")
    script = (f"mount -t tmpfs -o ro none {ro} && exec {sys.executable} -m pelk_gpu pack {model} {ro}/out")
    r = subprocess.run(["unshare", "--mount", "sh", "-c", script], cwd=tmp_path, capture_output=True, text=True,
                       timeout=300, env={**os.environ, "PYTHONPATH": str(ROOT)})
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.endswith(f"pelk: {ro}/out: cannot be written: {ro} is on a read-only file system.\n  Give OUT in a "
                             "folder this user can write, on a disk that takes writes\n"), r.stderr


MEND = "  Download or copy the model again, or mend its config.json: every load reads the model's shape from it\n"


@pytest.mark.parametrize("text, said", [
    ('{"num_hidden_layers": 2,\n "hidden_size": }', "not JSON (Expecting value: line 2 column 17 (char 41)): cut short "
                                                    "or damaged"),
    ('{"num_hidden_layers": 0, "hidden_size": 128, "vocab_size": 256}', "'s num_hidden_layers is 0, not a whole "
                                                                         "number of 1 or more"),
    ('{"num_hidden_layers": 2, "hidden_size": 128}', " has no vocab_size"),
    ('{"num_hidden_layers": 2, "hidden_size": 128, "vocab_size": 256, "num_attention_heads": 3, '
     '"num_key_value_heads": 2}', " gives 3 attention heads to 2 KV heads, which do not share them alike"),
])
def test_a_config_no_load_takes(model, tmp_path, text, said):
    m = shutil.copytree(model, tmp_path / "qwen3")
    (m / "config.json").write_text(text)
    code, out, err = pack([str(m), str(tmp_path / "out")], tmp_path)
    assert (code, out) == (1, "")
    joint = ": " if said.startswith("not JSON") else ""
    assert err.endswith(f"pelk: {m}/config.json{joint}{said}.\n" + MEND), err
    assert not (tmp_path / "out").exists()
