"""run.download through the real snapshot_download against the fake Hub: the cache it leaves, its
refusals, the interrupt, and the progress bar off a terminal."""

import errno
import io
import os
import sys

import pytest

from pelk_gpu import preflight as pf
from pelk_gpu import run
from tests.conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402


@pytest.fixture
def hub(tmp_path, monkeypatch):
    root = repos.write_hub(tmp_path / "hub", {"repos": {"org/gated": {"gated": True}}})
    repos.write_model(root / "org" / "tiny", shards=2, weight_bytes=300_000,
                      extra={"odd[1]*?.json": "{}"})
    repos.write_model(root / "org" / "gated")
    with fake_hub.FakeHub(root) as server:
        fake_hub.reach_from_tests(server, monkeypatch, tmp_path / "cache")
        monkeypatch.setenv("HF_HOME", str(tmp_path / "hf"))
        import huggingface_hub.constants as constants
        monkeypatch.setattr(constants, "HF_HUB_CACHE", str(tmp_path / "cache"))
        # this process may have loaded huggingface_hub under another test's Hub: point it at this one
        monkeypatch.setattr(constants, "ENDPOINT", server.url)
        monkeypatch.setattr(constants, "HUGGINGFACE_CO_URL_TEMPLATE",
                            server.url + "/{repo_id}/resolve/{revision}/{filename}")
        yield server


def test_download_fills_the_cache_with_exactly_the_start_files(hub):
    import huggingface_hub
    m = pf.load_model("org/tiny")
    f = io.StringIO()
    run.download(m, run.Ui(f))
    lines = f.getvalue().splitlines()
    assert lines[-1] == f"Downloaded tiny ({pf.gb(sum(s for _, s in m.files))})."
    assert lines[-2].startswith("Downloading tiny: 100% (")
    tenths = [int(line.split(": ")[1].split("%")[0]) for line in lines[:-1]]
    assert tenths == sorted(tenths) and len(set(tenths)) == len(tenths)
    info = huggingface_hub.scan_cache_dir(os.environ["HF_HUB_CACHE"])
    cached = {str(f.file_path.relative_to(rev.snapshot_path)) for r in info.repos for rev in r.revisions
              for f in rev.files}
    assert cached == {p for p, _ in m.files}
    assert "odd[1]*?.json" in cached
    # once there, nothing is fetched and huggingface_hub is not asked
    f = io.StringIO()
    run.download(m, run.Ui(f))
    assert f.getvalue() == "tiny is downloaded already.\n"


@pytest.mark.parametrize("error, what", [
    (OSError(errno.ENOSPC, "No space left on device"), "the disk holding "),
    (RuntimeError("502 from model-00401-of-00500.safetensors"),
     "the download of org/tiny stopped (RuntimeError: 502 from model-00401-of-00500.safetensors)"),
])
def test_download_refusals(hub, monkeypatch, error, what):
    import huggingface_hub
    m = pf.load_model("org/tiny")

    def fail(*a, **k):
        raise error
    monkeypatch.setattr(huggingface_hub, "snapshot_download", fail)
    with pytest.raises(pf.Refusal) as e:
        run.download(m, run.Ui(io.StringIO()))
    assert e.value.what.startswith(what)


def test_download_of_a_gated_repository(hub):
    m = pf.model_of("org/gated", {}, files=[("config.json", 10), ("model.safetensors", 100)])
    with pytest.raises(pf.Refusal) as e:
        run.download(m, run.Ui(io.StringIO()))
    assert e.value.what.startswith("the Hugging Face Hub would not show org/gated")


def test_interrupt_says_download(hub, monkeypatch):
    import huggingface_hub
    import threading
    m = pf.load_model("org/tiny")
    gate = threading.Event()
    monkeypatch.setattr(huggingface_hub, "snapshot_download", lambda *a, **k: gate.wait(10))
    calls = []

    def interrupting(self, done, final=False):
        calls.append(done)
        raise KeyboardInterrupt
    monkeypatch.setattr(run.Bar, "update", interrupting)
    with pytest.raises(KeyboardInterrupt, match="^download$") as e:
        run.download(m, run.Ui(io.StringIO()))
    assert e.value.__cause__ is None
    gate.set()


def test_bar_off_a_terminal_writes_a_line_per_tenth():
    f = io.StringIO()
    bar = run.Bar(run.Ui(f), "Downloading NAME", 16_400_000_000)
    for done in range(0, 16_400_000_001, 410_000_000):
        bar.update(done)
    bar.update(5)  # never backwards
    assert f.getvalue().splitlines() == [f"Downloading NAME: {t * 10}% ({pf.gb(t * 1_640_000_000)} of 16.4 GB)"
                                         for t in range(1, 11)]


def test_pattern_matches_the_name_itself():
    import fnmatch
    for name in ("odd[1]*?.json", "a*b", "plain.json"):
        assert fnmatch.fnmatchcase(name, run._pattern(name))
    assert not fnmatch.fnmatchcase("oddX.json", run._pattern("odd?.json"))
