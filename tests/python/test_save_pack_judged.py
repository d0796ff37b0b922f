"""`python -m pelk_gpu pack` judges OUT and the checkpoint's safetensors headers before it packs
anything: an OUT that is a file, empty, or on a disk without room for the save, and headers whose
offsets, dtypes or shapes lie about the bytes, each refused in words that name the file, with exit
status 1 and nothing written."""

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
    assert err.endswith(f"pelk: the disk has 1 MB left, and the save of {model} writes 1 MB.\n  Free some space, or "
                        "save on another drive\n"), err
    assert not (tmp_path / "out").exists()
