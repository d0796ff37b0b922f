"""pelk's user errors: each case of the table runs the real command line and gets one line that names
what was wrong and a remedy under it, a nonzero status and no traceback; --debug and PELK_DEBUG show
the traceback."""

import json
import os
import socket
import subprocess
import sys

import pytest
import torch

from conftest import ROOT
from pelk_gpu import _console, format as fmt, kernels


def closed_port():
    """A loopback address nobody listens on: a Hub there cannot be reached."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    root = tmp_path_factory.mktemp("errors")
    (root / "empty").mkdir()
    model = root / "model"
    model.mkdir()
    (model / "config.json").write_text(json.dumps({"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3",
                                                   "num_hidden_layers": 2, "hidden_size": 128, "vocab_size": 256}))
    (root / "file.txt").write_text("x")
    (root / "not-json").mkdir()
    (root / "not-json" / "config.json").write_text('{"num_hidden_layers": 2,\n "hidden_size": 128,,}')
    cut = root / "cut"
    cut.mkdir()
    (cut / "config.json").write_text((model / "config.json").read_text())
    head = json.dumps({"w": {"dtype": "BF16", "shape": [64, 64], "data_offsets": [0, 8192]}}).encode()
    (cut / "model.safetensors").write_bytes(len(head).to_bytes(8, "little") + head + bytes(100))
    return root


def pelk(folders, *argv, **env):
    full = {k: v for k, v in os.environ.items() if not k.startswith(("PELK_", "HF_"))}
    full.update({"PYTHONPATH": str(ROOT), "HF_HOME": str(folders / "hf"), "HF_ENDPOINT": closed_port(),
                 "PELK_CACHE": str(folders / "cache")}, **env)
    return subprocess.run([sys.executable, "-m", "pelk_gpu", *argv], cwd=folders, env=full, capture_output=True,
                          text=True, timeout=300)


HUB = "Check the network connection and run this again, or give the folder of a downloaded model"
NO_MODEL = ("Give the folder of a Hugging Face model (config.json and its .safetensors), or a Hub name such as "
            "Qwen/Qwen3-0.6B")

# (arguments, the error's first line (a prefix where the rest is the machine's), its remedy)
CASES = [
    (["fit", "Qwen/Qwen3-8B"], "pelk: Qwen/Qwen3-8B: the Hugging Face Hub cannot be reached (", HUB),
    (["fit", "model", "--gpu", "7GB"], "pelk: --gpu 7GB: not a GPU size this estimate knows.",
     "Give one of 16GB, 24GB, 32GB, 48GB, 80GB, 96GB, 141GB, or its memory in bytes: --gpu 24GB"),
    (["fit", "empty"], "pelk: empty: not a model folder: it has no config.json.", NO_MODEL),
    (["fit", "./absent"], "pelk: ./absent: no such folder.", "Check the path, or give a Hub name such as Qwen/Qwen3-0.6B"),
    (["pack", "empty", "out"], "pelk: empty: not a model folder: it has no config.json.", NO_MODEL),
    (["pack", "file.txt", "out"], "pelk: file.txt: a file, not a model folder.",
     "Give the folder that holds it, or a Hub name such as Qwen/Qwen3-0.6B"),
    (["pack", "Qwen/Qwen3-0.6B", "out", "HF_HUB_OFFLINE=1"],
     "pelk: Qwen/Qwen3-0.6B is not in the Hugging Face cache, and HF_HUB_OFFLINE is set.",
     "Unset HF_HUB_OFFLINE to download it, or give the folder of a downloaded model"),
    (["fit", "not-json"], "pelk: not-json/config.json: not JSON (Expecting property name enclosed in double quotes: "
                          "line 2 column 21 (char 45)): cut short or damaged.",
     "Download or copy the model again, or mend its config.json"),
    (["fit", "cut"], "pelk: cut: a damaged checkpoint: cut/model.safetensors: cut short, 8092 bytes before the end of "
                     "its last tensor.", "Download or copy the model again: its safetensors files are not whole"),
    (["fit", "model"], "pelk: model: no weights: the folder has no .safetensors file.",
     "Give the folder of a downloaded model (its config.json and .safetensors files), or its Hub name"),
    (["verify", "model"], "pelk: model: a model folder, not a packed save (it has no pelk.json).",
     "Pack it first, then check the save: pelk pack model OUT && pelk verify OUT"),
    (["verify", "empty"], "pelk: empty: not a packed save (it has no pelk.json).", "Give the folder that pelk pack wrote"),
    (["verify", "/no/such/save"], "pelk: /no/such/save: no such folder.",
     "Check the path, or give a Hub name such as Qwen/Qwen3-0.6B"),
]


@pytest.mark.parametrize("argv, line, fix", CASES, ids=[" ".join(c[0]) for c in CASES])
def test_a_user_error_is_one_line_and_its_remedy(folders, argv, line, fix):
    env = dict(a.split("=", 1) for a in argv if "=" in a and a[0].isupper())
    r = pelk(folders, *[a for a in argv if not ("=" in a and a[0].isupper())], **env)
    assert r.returncode == 1, r.stderr
    assert "Traceback" not in r.stderr
    # The Hub client may warn of its retries first; pelk's answer is the end.
    first, second = r.stderr.splitlines()[-2:]
    assert first.startswith(line) and first.endswith("."), r.stderr
    assert second == f"  {fix}"


def test_debug_shows_the_traceback(folders):
    for r in (pelk(folders, "fit", "empty", "--debug"), pelk(folders, "fit", "empty", PELK_DEBUG="1")):
        assert r.returncode == 1 and "Traceback" in r.stderr and "not a model folder" in r.stderr


def in_process(monkeypatch, capsys, argv, load):
    """The console's answer to an exception that loading raises, the loader faked."""
    import pelk_gpu
    monkeypatch.delenv("PELK_DEBUG", raising=False)
    monkeypatch.setattr(pelk_gpu, "from_pretrained", load)
    code = _console.main(argv)
    err = capsys.readouterr().err
    assert code == 1 and "Traceback" not in err
    return err.splitlines()


def test_a_damaged_save(folders, tmp_path, monkeypatch, capsys):
    """What the save checker says of a damaged manifest, under the save's name, with a local remedy."""
    save = tmp_path / "save"
    save.mkdir()
    (save / "pelk.json").write_text(json.dumps({"format": "pelk-v4", "pelk": "0.31.0", "tensors": {}, "bogus": 1}))

    def load(path, **kw):
        fmt.check_files(path, fmt.read_manifest(path))
    lines = in_process(monkeypatch, capsys, ["verify", str(save), "--device", "cpu"], load)
    assert lines == [f"pelk: {save} does not check out: pelk.json: 'bogus', a key pelk.json does not have "
                     "(damaged?).", f"  Make the save again from its model: pelk pack MODEL {save}"]


def test_a_matrix_the_packer_does_not_take(folders, monkeypatch, capsys):
    def load(path, **kw):
        kernels.pack_mma(torch.zeros(100, 48, dtype=torch.bfloat16))
    lines = in_process(monkeypatch, capsys, ["pack", str(folders / "model"), "out"], load)
    assert lines[0] == (f"pelk: {folders / 'model'}: a matrix of 100 x 48 (bfloat16): bf16 with rows divisible by "
                        "64 and columns divisible by 16 is wanted.")
    assert lines[1].startswith("  Pelk does not pack this model's matrices")


def test_an_unexpected_error_names_itself_and_the_debug_switch(folders, monkeypatch, capsys):
    def load(path, **kw):
        raise KeyError("x")
    lines = in_process(monkeypatch, capsys, ["pack", str(folders / "model"), "out"], load)
    assert lines[0] == "pelk: unexpected error: KeyError: 'x'."
    assert lines[1].startswith("  Run it again with --debug (or PELK_DEBUG=1) for the traceback, and report it at ")


@pytest.mark.parametrize("w, why", [
    (torch.zeros(96, 16, dtype=torch.bfloat16), "a matrix of 96 x 16 (bfloat16): bf16 with rows divisible by 64"),
    (torch.zeros(64, 16), "a matrix of 64 x 16 (float32): bf16 with rows divisible by 64"),
    (torch.zeros(64, dtype=torch.bfloat16), "a matrix of 64 (bfloat16): bf16 with rows divisible by 64"),
])
def test_packer_refusals_say_what_shape_is_wanted(w, why):
    for packer in (kernels.pack_mma, kernels.pack_mma12):
        with pytest.raises(AssertionError, match=r"^" + why.replace("(", r"\(").replace(")", r"\)")):
            packer(w)
