"""run.download through the real snapshot_download against the fake Hub: the cache it leaves, its
refusals, the interrupt, the progress sampler, and the progress bar on a terminal and off one."""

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


# The bar on a real terminal: a child process whose standard error is a pty, its wall clock scripted.
BAR_CHILD = r"""
import os, sys
from pelk_gpu import run
clock = iter([0.0, 10.0, 14.0, 15.0, 16.0, 0.0, 1.0, 0.0, 0.0, 1.0, 2.0, 3.0])
run.time.time = lambda: next(clock)
ui = run.Ui(sys.stderr)
bar = run.Bar(ui, "Downloading NAME", 16_400_000_000)
for done in (0, 8_100_000_000, 8_200_000_000, 16_400_000_005):
    bar.update(done)
bar.update(16_400_000_000, final=True)
ui.line("Downloaded NAME (16.4 GB).")
edge = run.Bar(ui, "E", 1_000_000)
edge.update(0)
edge.update(100_000)  # exactly 0.1 MB/s: neither speed nor time left
run.Bar(ui, "Z", 0).update(0)
ui.line("-")
os.environ["TERM"] = "dumb"
dumb = run.Bar(run.Ui(sys.stderr), "L", 1000)
for done in (50, 350, 360, 1000):
    dumb.update(done, final=done == 1000)
"""


def test_bar_on_a_terminal_rewrites_one_status_line():
    import pty
    import subprocess
    master, slave = pty.openpty()
    env = {**os.environ, "TERM": "xterm", "COLUMNS": "200", "PYTHONPATH": str(ROOT)}
    child = subprocess.Popen([sys.executable, "-c", BAR_CHILD], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=slave, env=env, cwd=ROOT)
    os.close(slave)
    out = b""
    while True:
        try:
            piece = os.read(master, 65536)
        except OSError:  # the child closed its end
            break
        if not piece:
            break
        out += piece
    os.close(master)
    assert child.wait(60) == 0
    erase = "\r\x1b[K"
    statuses = ["Downloading NAME  [                        ]   0%  0.0 GB of 16.4 GB",
                "Downloading NAME  [###########             ]  49%  8.1 GB of 16.4 GB",
                "Downloading NAME  [############            ]  50%  8.2 GB of 16.4 GB  25 MB/s, 5m28s left",
                "Downloading NAME  [########################] 100%  16.4 GB of 16.4 GB  finishing...",
                "Downloading NAME  [########################] 100%  16.4 GB of 16.4 GB  1383 MB/s"]
    edges = ["E  [                        ]   0%  0.0 GB of 0.0 GB", "E  [##                      ]  10%  0.0 GB of 0.0 GB",
             "Z  [                        ]   0%  0.0 GB of 0.0 GB"]
    want = "".join(erase + s for s in statuses) + erase + "Downloaded NAME (16.4 GB).\r\n" + \
        "".join(erase + s for s in edges) + erase + "-\r\n" + \
        "L: 30% (0.0 GB of 0.0 GB)\r\nL: 100% (0.0 GB of 0.0 GB)\r\n"
    assert out.decode() == want


def test_the_progress_sampler(hub, monkeypatch, tmp_path):
    """The bytes shown: the folder scan while no byte counter has counted, then the largest byte
    counter that is not a transfer's (transfers only when there is no other) over what was cached."""
    import threading

    import huggingface_hub
    m = pf.model_of("org/odd", {}, files=[("model.safetensors", 10_000_000)])
    monkeypatch.setattr(pf, "cached_bytes", lambda repo, files: 1000)
    blobs = tmp_path / "cache" / "models--org--odd" / "blobs"
    blobs.mkdir(parents=True)
    (blobs / "whole").write_bytes(b"x" * 1234)
    with open(blobs / "ahead.incomplete", "wb") as f:  # its size set ahead of its contents
        f.write(b"y" * 4096)
        f.truncate(8_000_000)
    ahead = os.stat(blobs / "ahead.incomplete")
    scanned = 1234 + min(ahead.st_blocks * 512, ahead.st_size)
    assert run.progress_bytes("org/odd") == scanned < 8_000_000
    shown, moved = [], threading.Condition()

    def recording(self, done, final=False):
        with moved:
            shown.append((done, final))
            moved.notify_all()
    monkeypatch.setattr(run.Bar, "update", recording)

    def fetch(repo, allow_patterns, tqdm_class):
        assert (repo, allow_patterns) == ("org/odd", ["model.safetensors"])

        def step(*counters):
            with moved:
                seen = len(shown)
                for c, n in counters:
                    c.n = n
                moved.wait_for(lambda: len(shown) > seen + 1, 10)
        files = tqdm_class(total=3, unit="it", name="huggingface_hub.snapshot_download")
        transfer = tqdm_class(total=10_000_000, unit="B", name="huggingface_hub.xet_transfer")
        step((files, 1))  # no byte counter has counted: the folder scan
        step((transfer, 700))
        first = tqdm_class(total=6_000_000, unit="B", name="model.safetensors")
        second = tqdm_class(total=4_000_000, unit="B")
        step((second, 500), (first, 300), (transfer, 900))  # each step between shows 1500
    monkeypatch.setattr(huggingface_hub, "snapshot_download", fetch)
    run.download(m, run.Ui(io.StringIO()))
    values = [v for i, v in enumerate(shown) if i == 0 or v != shown[i - 1]]
    assert values == [(scanned, False), (1700, False), (1500, False), (10_000_000, True)]
