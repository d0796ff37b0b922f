"""The environment read as its owners read it: HF_HUB_OFFLINE as huggingface_hub reads it, and then the
fake Hub asked nothing; a Hub cache that cannot take a download named with its path, its remedy naming
the variable that chose it; a PELK_ number that is no number named with its variable."""

import errno
import io
import json
import os
import subprocess
import sys

import pytest

from conftest import ROOT
from pelk_gpu import _console, _env
from pelk_gpu import preflight as pf
from pelk_gpu import run

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402

OFFLINE = "pelk: org/tiny is not in the Hugging Face cache, and HF_HUB_OFFLINE is set.\n"


@pytest.mark.parametrize("value", ["1", "ON", "on", "Yes", "TRUE", "true", "0", "off", "no", "", " 1", "2", "y"])
def test_hf_hub_offline_is_read_as_huggingface_hub_reads_it(value):
    from huggingface_hub.constants import _is_true
    assert _env.offline({"HF_HUB_OFFLINE": value}) is _is_true(value)
    assert _env.offline({}) is False


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    root = repos.write_hub(tmp_path_factory.mktemp("hub"), {})
    repos.write_model(root / "org" / "tiny")
    with fake_hub.FakeHub(root) as server:
        yield server


@pytest.fixture
def online(hub, tmp_path, monkeypatch):
    fake_hub.reach_from_tests(hub, monkeypatch, tmp_path / "cache")
    monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
    return hub


def asked(hub, before):
    """The requests the Hub got since `before` was taken."""
    return hub.requests()[len(before):]


@pytest.mark.parametrize("value, refused", [("ON", True), ("yes", True), ("1", True), ("0", False), ("off", False)])
def test_fit_asks_the_hub_nothing_offline(online, monkeypatch, capsys, value, refused):
    monkeypatch.setenv("HF_HUB_OFFLINE", value)
    before = online.requests()
    code = _console.main(["fit", "org/tiny"])
    out, err = capsys.readouterr()
    if refused:
        assert (code, err.splitlines(True)[0]) == (1, OFFLINE) and asked(online, before) == []
    else:
        assert code == 0 and out.startswith("tiny on a 48 GB GPU: ") and asked(online, before), err


def test_the_program_offline_on(online, tmp_path):
    env = dict(os.environ, PYTHONPATH=str(ROOT), HF_HUB_OFFLINE="ON")
    env.pop("PELK_DEBUG", None)
    before = online.requests()
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "fit", "org/tiny"], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stderr.splitlines(True)[0]) == (1, OFFLINE) and asked(online, before) == []


def test_the_model_details_offline_come_from_the_cache_or_a_refusal(online, monkeypatch):
    monkeypatch.setenv("HF_HUB_OFFLINE", "True")
    before = online.requests()
    with pytest.raises(pf.Refusal) as e:
        pf.load_model("org/tiny")
    assert (e.value.what, e.value.fix) == ("org/tiny is not downloaded, and HF_HUB_OFFLINE is set",
                                           "Unset HF_HUB_OFFLINE to download it")
    assert asked(online, before) == []


FILES = [("config.json", 10), ("model.safetensors", 100)]


@pytest.mark.parametrize("variables, cache, variable", [
    ({"HF_HUB_CACHE": "{f}"}, "{f}", "HF_HUB_CACHE"),
    ({"HF_HUB_CACHE": "{f}/hub", "HF_HOME": "{d}"}, "{f}/hub", "HF_HUB_CACHE"),
    ({"HF_HOME": "{f}"}, "{f}/hub", "HF_HOME"),
])
def test_a_cache_where_a_file_is_is_named_with_its_path(tmp_path, monkeypatch, variables, cache, variable):
    (tmp_path / "file").write_text("x")
    (tmp_path / "dir").mkdir()
    for name in ("HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in variables.items():
        monkeypatch.setenv(name, value.format(f=tmp_path / "file", d=tmp_path / "dir"))
    cache = cache.format(f=tmp_path / "file")
    with pytest.raises(pf.Refusal) as e:
        pf.check_disk(pf.model_of("o/m", {}, files=FILES), free=10 * pf.GiB)
    if cache == str(tmp_path / "file"):
        assert e.value.what == f"the Hugging Face cache {cache} is a file, not a folder"
    else:
        assert e.value.what == f"{tmp_path / 'file'}, where the Hugging Face cache {cache} goes, is a file, not a folder"
    assert e.value.fix == f"Keep the models in a folder: {variable}=/path/to/a/folder pelk run o/m"


@pytest.mark.parametrize("error, what", [
    (OSError(errno.EROFS, "Read-only file system"), "is on a read-only file system"),
    (PermissionError(errno.EACCES, "Permission denied"), "cannot be written by this user"),
    (OSError(errno.ENOSPC, "No space left on device"), None),
])
def test_a_download_the_cache_cannot_take_names_the_variable_that_chose_it(tmp_path, monkeypatch, error, what):
    import huggingface_hub
    monkeypatch.setenv("HF_HOME", str(tmp_path / "home"))
    monkeypatch.setenv("HF_HUB_CACHE", str(tmp_path / "cache"))
    (tmp_path / "cache").mkdir()

    def fail(*a, **k):
        raise error
    monkeypatch.setattr(huggingface_hub, "snapshot_download", fail)
    with pytest.raises(pf.Refusal) as e:
        run.download(pf.model_of("o/m", {}, files=FILES), run.Ui(io.StringIO()))
    if what:
        assert e.value.what == f"the Hugging Face cache {tmp_path / 'cache'} {what}"
    assert e.value.fix.endswith("drive: HF_HUB_CACHE=/path/on/that/drive pelk run o/m")


def test_a_pelk_number_that_is_no_number_is_named(tmp_path):
    """PELK_COMPILE_MAX, read as the packer loads: its name and what it takes, not the interpreter's words."""
    model = tmp_path / "model"
    model.mkdir()
    (model / "config.json").write_text(json.dumps({"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3"}))
    env = {k: v for k, v in os.environ.items() if not k.startswith("PELK_")}
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "pack", str(model), str(tmp_path / "out")], cwd=tmp_path,
                       env=dict(env, PYTHONPATH=str(ROOT), PELK_COMPILE_MAX="abc"), capture_output=True, text=True,
                       timeout=120)
    assert (r.returncode, r.stderr) == (1, "pelk: PELK_COMPILE_MAX='abc': not a whole number.\n  PELK_COMPILE_MAX "
                                           "takes a number of tokens (0: no limit): set it to one, or unset it\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model"]


@pytest.mark.parametrize("value, want", [(None, 7), ("", 7), (" 12 ", 12), ("+3", 3), ("0", 0)])
def test_whole(value, want):
    assert _env.whole("PELK_X", 7, least=0, environ={} if value is None else {"PELK_X": value}) == want


@pytest.mark.parametrize("value, why", [("abc", "not a whole number"), ("1.5", "not a whole number"),
                                        ("1_000", "not a whole number"), ("-1", "below 0")])
def test_whole_refused(value, why):
    with pytest.raises(_env.Unreadable) as e:
        _env.whole("PELK_X", least=0, meaning="tokens", environ={"PELK_X": value})
    assert (e.value.what, e.value.fix) == (f"PELK_X={value!r}: {why}", "PELK_X takes tokens: set it to one, or unset it")


def test_pack_judges_the_cache_before_it_downloads(tmp_path):
    """HF_HUB_CACHE naming a file: the program says so with its path, not "Not a directory"."""
    (tmp_path / "file").write_text("x")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PELK_", "HF_"))}
    env.update(PYTHONPATH=str(ROOT), HF_HUB_CACHE=str(tmp_path / "file"), HF_ENDPOINT="http://127.0.0.1:9")
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "pack", "org/tiny", str(tmp_path / "out")], cwd=tmp_path,
                       env=env, capture_output=True, text=True, timeout=120)
    assert (r.returncode, r.stderr) == (1, f"pelk: the Hugging Face cache {tmp_path / 'file'} is a file, not a folder.\n"
                                           f"  Keep the models in a folder: HF_HUB_CACHE=/path/to/a/folder pelk pack "
                                           f"org/tiny {tmp_path / 'out'}\n")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]
