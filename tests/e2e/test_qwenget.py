"""pelk-engine qwenget against the fake Hub: the model's two folders land in the Hub cache and are
linked from the working directory; a rerun replaces the links and nothing else; a missing folder,
too little room and a missing DIR are refused in the command's words."""

import json
import os
import subprocess
import sys
import urllib.request

import pytest

from tests.conftest import BUILD, ROOT, free_room_env

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402

ENGINE = BUILD / "engine" / "pelk-engine"
pytestmark = pytest.mark.skipif(not ENGINE.exists(), reason="pelk-engine is not built")

FILES = {"model/config.json": "{}", "model/model.safetensors": b"m" * 3000, "pack/meta.json": '{"format":"pelk-x/1"}',
         "pack/layer-0.bin": b"p" * 5000, "precise/layer-0.bin": b"q" * 700, "README.md": "# offloaded\n"}


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    root = repos.write_hub(tmp_path_factory.mktemp("hub"), {"repos": {"org/qx": {}, "org/half": {}}})
    for repo, names in (("org/qx", FILES), ("org/half", ["model/config.json", "README.md"])):
        folder = root / repo
        for name in names:
            (folder / name).parent.mkdir(parents=True, exist_ok=True)
            data = FILES[name]
            (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())
    with fake_hub.FakeHub(root) as server:
        yield server


SPARE = 2 * 2**30  # what the command keeps free beyond a download


def qwenget(hub, tmp_path, *args, free=100 * 10**9):
    """The command with {free} bytes free on every disk, whatever the machine's own disk holds."""
    e = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "HUGGING", "PELK_"))}
    e.update({"HF_ENDPOINT": hub.url, "HF_HUB_CACHE": str(tmp_path / "cache"), "HOME": str(tmp_path / "home"),
              "PELK_HUB_BACKOFF_MS": "1", "NO_PROXY": "*", **free_room_env(free)})
    return subprocess.run([str(ENGINE), "qwenget", *args], env=e, capture_output=True, text=True, timeout=120)


def snapshot(tmp_path, repo="org/qx"):
    snaps = tmp_path / "cache" / ("models--" + repo.replace("/", "--")) / "snapshots"
    return next(snaps.iterdir())


@pytest.mark.parametrize("flag, folders", [([], ("model", "pack")), (["--precise"], ("model", "precise"))])
def test_links_made_and_replaced_on_a_rerun(hub, tmp_path, flag, folders):
    work = tmp_path / "work" / "q"
    out = qwenget(hub, tmp_path, "org/qx", str(work), *flag)
    assert out.returncode == 0, out.stderr
    size = sum(len(v) for k, v in FILES.items() if k.startswith(tuple(f + "/" for f in folders)))
    lines = out.stdout.split("\n")
    assert lines[0] == f"org/qx: 0.0 GB, 0.0 GB of it to download, into {tmp_path / 'cache'}"
    assert lines[-2] == f"the model is in {work} ({folders[0]}, {folders[1]})" and lines[-1] == ""
    snap = snapshot(tmp_path)
    for folder in folders:
        assert os.readlink(work / folder) == str(snap / folder)
    files = sorted(p.relative_to(snap).as_posix() for p in snap.rglob("*") if p.is_file())
    assert files == sorted(k for k in FILES if k.startswith(tuple(f + "/" for f in folders)))
    assert sum((snap / f).stat().st_size for f in files) == size
    assert (work / "pack" / "meta.json").exists() or (work / "precise" / "layer-0.bin").exists()

    # a rerun: links (even broken ones) and files in their place are replaced; the rest stays
    (work / folders[0]).unlink()
    os.symlink(tmp_path / "nowhere", work / folders[0])
    (work / folders[1]).unlink()
    (work / folders[1]).write_text("in the way")
    (work / "notes.txt").write_text("mine")
    again = qwenget(hub, tmp_path, "org/qx", str(work), *flag)
    assert again.returncode == 0, again.stderr
    assert again.stdout.split("\n")[0] == f"org/qx: 0.0 GB, 0.0 GB of it to download, into {tmp_path / 'cache'}"
    for folder in folders:
        assert os.readlink(work / folder) == str(snap / folder)
    assert sorted(p.name for p in work.iterdir()) == sorted([*folders, "notes.txt"])
    assert (work / "notes.txt").read_text() == "mine"


def test_a_directory_in_the_way_is_left_whole(hub, tmp_path):
    work = tmp_path / "work"
    (work / "pack").mkdir(parents=True)
    (work / "pack" / "mine.bin").write_text("keep")
    out = qwenget(hub, tmp_path, "org/qx", str(work))
    assert out.returncode == 1
    assert out.stderr == f"pelk-engine: {work / 'pack'}: File exists (os error 17)\n"
    assert (work / "pack" / "mine.bin").read_text() == "keep"


def test_refusals(hub, tmp_path):
    cases = [
        (["org/qx"], "pelk-engine: missing DIR (pelk-engine --help)\n"),
        ([], "pelk-engine: missing REPO (pelk-engine --help)\n"),
        (["org/half", str(tmp_path / "w")], "pelk-engine: org/half has no pack/ folder\n"),
        (["org/half", str(tmp_path / "w"), "--precise"], "pelk-engine: org/half has no precise/ folder\n"),
        (["org/none", str(tmp_path / "w")],
         "pelk-engine: org/none: the Hub answered 404 (no such repository, or a private one: set HF_TOKEN)\n"),
    ]
    for args, want in cases:
        out = qwenget(hub, tmp_path, *args)
        assert (out.returncode, out.stdout, out.stderr) == (1, "", want), args
    assert not (tmp_path / "w").exists()


def no_blobs(tmp_path):
    blobs = tmp_path / "cache" / "models--org--qx" / "blobs"
    return not blobs.exists() or not any(blobs.iterdir())


def test_too_little_room_is_refused_before_the_download(hub, tmp_path):
    body = json.dumps({"size_override": {"org/qx": {"pack/layer-0.bin": 7 * 10**18}}}).encode()
    urllib.request.urlopen(urllib.request.Request(hub.url + "/_control", data=body, method="POST")).read()
    try:
        (tmp_path / "cache").mkdir()
        out = qwenget(hub, tmp_path, "org/qx", str(tmp_path / "w"), free=5 * 10**9)
    finally:
        hub.clear()
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == (f"pelk-engine: 7000000000 GB more to download and 5 GB free in {tmp_path / 'cache'}: "
                          "free some space (or set HF_HUB_CACHE to a disk with room)\n")
    assert no_blobs(tmp_path)


def test_the_room_kept_beyond_the_download(hub, tmp_path):
    """The download needs its own size and 2 GiB more free, counted from the nearest folder there."""
    need = sum(len(v) for k, v in FILES.items() if k.startswith(("model/", "pack/"))) + SPARE
    out = qwenget(hub, tmp_path, "org/qx", str(tmp_path / "w"), free=need - 1)
    assert (out.returncode, out.stdout) == (1, "")
    assert out.stderr == (f"pelk-engine: 0 GB more to download and 2 GB free in {tmp_path}: "
                          "free some space (or set HF_HUB_CACHE to a disk with room)\n")
    assert no_blobs(tmp_path)
    out = qwenget(hub, tmp_path, "org/qx", str(tmp_path / "w"), free=need)
    assert out.returncode == 0, out.stderr
    assert os.readlink(tmp_path / "w" / "pack") == str(snapshot(tmp_path) / "pack")
