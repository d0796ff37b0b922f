"""python -m pelk_gpu: dispatch, its own three commands, and the engine road of verify."""

import contextlib
import json
import subprocess
import sys
import types

import pytest

import pelk_gpu
from pelk_gpu import _console
from conftest import ROOT


@pytest.fixture
def calls(monkeypatch):
    """Fake run/kvplan/fit/tfquant/format/engine modules that record how they were called."""
    class Calls(list):
        pass
    seen = Calls()

    def module(name, **attrs):
        m = types.ModuleType(f"pelk_gpu.{name}")
        m.__dict__.update(attrs)
        monkeypatch.setitem(sys.modules, f"pelk_gpu.{name}", m)

    q = types.SimpleNamespace(verified=7, hashed=2, unhashed=0)
    model = types.SimpleNamespace(config=types.SimpleNamespace(quantization_config=q))
    module("run", main=lambda cmd, rest: seen.append(("run", cmd, rest)) or 0, cmd_run=None)
    module("kvplan", main=lambda rest: seen.append(("kvplan", rest)) or 4)
    module("fit", fit=lambda m, gpu, context: seen.append(("fit", m, gpu, context)) or "fits")
    module("tfquant", from_pretrained=lambda m, **kw: seen.append(("load", m, kw)) or model)
    # The save's own checks are the format module's (tested with real saves there): here they pass.
    module("format", save_pretrained=lambda m, out, **kw: seen.append(("save", out, kw)),
           judge_pack=lambda *a: None, check_save=lambda path: {}, check_engine_file=lambda *a: None,
           check_source_files=lambda *a: None, saving_into=lambda out: contextlib.nullcontext(),
           read_manifest=lambda out: {}, packed_count=lambda m: q.verified)
    module("engine", find=lambda: None)
    seen.quant = q
    return seen


@pytest.mark.parametrize("argv,want,code", [
    (["run", "ORG/M", "--help"], [("run", "run", ["ORG/M", "--help"])], 0),
    (["doctor"], [("run", "doctor", [])], 0),
    (["kvplan", "M", "--positions", "9"], [("kvplan", ["M", "--positions", "9"])], 4),
    (["fit", "ORG/M", "--gpu", "80000000000"], [("fit", "ORG/M", 80000000000, 8192)], 0),
    (["fit", "ORG/M", "--gpu", "80GB", "--context", "4096"], [("fit", "ORG/M", "80GB", 4096)], 0),
    (["pack", "M", "OUT", "--no-merge"],
     [("load", "M", {"device": "cuda:0", "layout": "mma", "merge": False, "verify": True}),
      ("save", "OUT", {"layout": "mma", "tables": False})], 0),
    (["pack", "M", "OUT", "--layout", "mma12", "--tables", "--device", "cuda:1"],
     [("load", "M", {"device": "cuda:1", "layout": "mma12", "merge": True, "verify": True}),
      ("save", "OUT", {"layout": "mma12", "tables": True})], 0),
])
def test_dispatch(calls, argv, want, code, capsys):
    assert _console.main(argv) == code
    assert list(calls) == want


def test_pack_and_verify_run_on_one_framework_thread_without_a_gpu(calls, monkeypatch, tmp_path):
    """Without a GPU the library's host codec has the cores; the caller's thread count comes back."""
    import torch
    from pelk_gpu import _device
    monkeypatch.setattr(_device, "simulated", lambda: True)
    seen = []
    load = sys.modules["pelk_gpu.tfquant"].from_pretrained
    monkeypatch.setattr(sys.modules["pelk_gpu.tfquant"], "from_pretrained",
                        lambda m, **kw: seen.append(torch.get_num_threads()) or load(m, **kw))
    (tmp_path / "pelk.json").write_text('{"format": "pelk-v4"}')
    before = torch.get_num_threads()
    torch.set_num_threads(2)
    try:
        assert _console.main(["pack", "M", "OUT"]) == 0 and _console.main(["verify", str(tmp_path)]) == 0
        assert seen == [1, 1] and torch.get_num_threads() == 2
    finally:
        torch.set_num_threads(before)


def test_pack_and_fit_lines(calls, capsys):
    _console.main(["pack", "M", "OUT"])
    _console.main(["fit", "M"])
    assert capsys.readouterr().out == "M: 7 tensors packed and checked, saved in OUT\nfits\n"


@pytest.mark.parametrize("argv,code,said", [
    ([], 2, "error: the following arguments are required: COMMAND"),
    (["--help", "run"], 0, None),
    (["pack", "M"], 2, "pack: error: the following arguments are required: out"),
    (["pack", "M", "O", "--layout", "i4"], 2, "pack: error: argument --layout: invalid choice: 'i4'"),
    (["fit", "M", "--context", "many"], 2, "fit: error: argument --context: invalid int value: 'many'"),
    (["frob"], 2, "error: argument COMMAND: invalid choice: 'frob'"),
])
def test_refused_command_lines(calls, argv, code, said, capsys):
    with pytest.raises(SystemExit) as e:
        _console.main(argv)
    assert e.value.code == code
    out, err = capsys.readouterr()
    if said is None:
        assert out.startswith("usage: python -m pelk_gpu") and not err
    else:
        assert said in err.splitlines()[-1] and not out
    assert not calls


class TestVerify:
    def save(self, tmp_path, fmt):
        (tmp_path / "pelk.json").write_text(json.dumps({"format": fmt, "tensors": {}}, indent=1))
        return str(tmp_path)

    @pytest.mark.parametrize("unhashed,tail", [
        (0, "2 saved as they are match theirs"),
        (3, "3 saved as they are not checked (saved before pelk 0.25: no sha256 for them)"),
    ])
    def test_package_save_is_verified_here(self, calls, tmp_path, capsys, unhashed, tail):
        calls.quant.unhashed = unhashed
        path = self.save(tmp_path, "pelk-v4")
        assert _console.main(["verify", path]) == 0
        assert calls[0] == ("load", path, {"device": "cuda:0", "verify": True})
        assert capsys.readouterr().out == f"{path}: 7 tensors decode to pelk.json's sha256, {tail}\n"

    def test_engine_save_goes_to_the_engine(self, calls, tmp_path, monkeypatch):
        fake = tmp_path / "fake-engine"
        fake.write_text("#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/args\"\nexit 5\n")
        fake.chmod(0o755)
        sys.modules["pelk_gpu.engine"].find = lambda: str(fake)
        save = tmp_path / "save"
        save.mkdir()
        path = self.save(save, "pelk-v7")
        assert _console.main(["verify", path]) == 5
        assert (tmp_path / "args").read_text() == f"verify {path}\n"
        assert not calls

    def test_engine_save_without_engine_is_verified_here(self, calls, tmp_path, capsys):
        path = self.save(tmp_path, "pelk-v7")
        assert _console.main(["verify", path]) == 0
        assert calls[0][0] == "load"

    def test_hub_name_goes_to_the_engine(self, calls, tmp_path):
        sys.modules["pelk_gpu.engine"].find = lambda: "/bin/true"
        assert _console.main(["verify", "ORG/NAME"]) == 0 and not calls


def test_interrupted_run_leaves_at_once():
    script = ("import sys, types\n"
              "m = types.ModuleType('pelk_gpu.run'); m.main = lambda c, r: 130; m.cmd_run = None\n"
              "sys.modules['pelk_gpu.run'] = m\n"
              "import atexit; atexit.register(lambda: print('shutdown ran'))\n"
              "from pelk_gpu._console import main\nprint('before', flush=False)\nsys.exit(main(['run', 'M']))\n")
    out = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True)
    assert out.returncode == 130 and out.stdout == "before\n"


def test_missing_module_is_said_plainly(monkeypatch, capsys):
    monkeypatch.delitem(sys.modules, "pelk_gpu.run", raising=False)
    monkeypatch.setattr(sys, "path", [p for p in sys.path])
    real = _console.importlib.import_module

    def no_run(name, *a):
        if name == "pelk_gpu.run":
            raise ModuleNotFoundError(name=name)
        return real(name, *a)
    monkeypatch.setattr(_console.importlib, "import_module", no_run)
    assert _console.main(["run", "M"]) == 1
    assert capsys.readouterr().err == "pelk: the module run is not part of this build yet\n"


def test_package_entry_answers_help_and_version():
    out = subprocess.run([sys.executable, "-m", "pelk_gpu", "--help"], cwd=ROOT, capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.startswith("usage: python -m pelk_gpu")
    assert pelk_gpu.__version__ == "0.31.1"


def test_the_package_fit_stays_a_function_after_its_module_loads(monkeypatch):
    fake = types.ModuleType("pelk_gpu.fit")
    fake.fit = lambda m, gpu, context: (m, gpu, context)
    monkeypatch.setitem(sys.modules, "pelk_gpu.fit", fake)
    monkeypatch.setattr(pelk_gpu, "fit", fake)  # what importing the submodule does to the package
    pelk_gpu._bound("fit", "fit")
    assert pelk_gpu.fit("a") == ("a", "48GB", 8192)
    assert pelk_gpu.fit("b", context=1) == ("b", "48GB", 1)  # and a second time


def test_help_lists_every_command_and_each_answers_its_own():
    def pelk(*argv):
        r = subprocess.run([sys.executable, "-m", "pelk_gpu", *argv], cwd=ROOT, capture_output=True, text=True)
        assert r.returncode == 0 and r.stderr == "", r.stderr
        return r.stdout
    listing = pelk("--help").split("\ncommands:\n")[1]
    for name, line in _console.COMMANDS:
        assert f"    {name} " in listing
    assert pelk("--version") == f"pelk {pelk_gpu.__version__}\n"
    own = {name: pelk(name, "--help") for name in ("fit", "pack", "verify")}
    for name, text in own.items():
        assert text.startswith(f"usage: python -m pelk_gpu {name}") and _console._OWN_HELP[name][1:20] in text
    assert len(set(own.values())) == 3
