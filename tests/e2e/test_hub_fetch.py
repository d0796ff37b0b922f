"""pelk-engine fetch against the fake Hub: the Hub cache it fills is huggingface_hub's own,
cut downloads resume with ranged requests, and faults give the engine's messages."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from tests.conftest import BUILD, ROOT
from tests.e2e.machines import qwen3_config

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402

ENGINE = BUILD / "engine" / "pelk-engine"
pytestmark = pytest.mark.skipif(not ENGINE.exists(), reason="pelk-engine is not built")

PIECE = 32 << 20


# A model the engine runs as it is; the fake Hub's own tiny model is a Llama, which it does not.
RUNS = {"config.json": json.dumps(qwen3_config())}
# A Qwen 3.5 model runs at a level only: its pre-packed download is fetched without the check.
KESTREL_SAVE = {"config.json": json.dumps({"architectures": ["Qwen3_5ForCausalLM"]}),
                "pelk.json": json.dumps({"format": "pelk-v7", "layout": "i6", "level": "kestrel"})}


@pytest.fixture()
def hub(tmp_path):
    root = repos.write_hub(tmp_path / "hub", {"tokens": {"hf_good": "alice"},
                                              "repos": {"org/tiny": {"parameters": {"BF16": 8192}},
                                                        "org/big": {"parameters": {"BF16": (PIECE + 1000) // 2}},
                                                        "org/gated": {"gated": True}}})
    repos.write_model(root / "org" / "tiny", shards=2, weight_bytes=8192, extra=RUNS)
    repos.write_model(root / "org" / "gated", extra=RUNS)
    repos.write_model(root / "org" / "llama", weight_bytes=8192)
    repos.write_model(root / "pelk" / "tiny-kestrel", weight_bytes=8192, extra=KESTREL_SAVE)
    with fake_hub.FakeHub(root) as server:
        yield server


def add_big(hub):
    """org/big: weights of two pieces, the second 1000 bytes long."""
    big = repos.write_model(hub.state.root / "org" / "big", weight_bytes=2048, extra=RUNS)
    (big / "model.safetensors").write_bytes(os.urandom(PIECE + 1000))
    hub.state.reload()


def engine(hub, tmp_path, *args, env=None, prefix=()):
    e = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "HUGGING", "PELK_"))}
    e.update({"HF_ENDPOINT": hub.url, "HF_HUB_CACHE": str(tmp_path / "cache"), "HOME": str(tmp_path / "home"),
              "PELK_HUB_BACKOFF_MS": "1", "NO_PROXY": "*"})
    e.update(env or {})
    return subprocess.run([*prefix, str(ENGINE), *args], env=e, capture_output=True, text=True, timeout=120)


def hf_offline(tmp_path, code):
    """Runs code with huggingface_hub in offline mode on the same cache; returns its output."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "HUGGING"))}
    env.update({"HF_HUB_CACHE": str(tmp_path / "cache"), "HF_HUB_OFFLINE": "1", "HF_HUB_DISABLE_TELEMETRY": "1"})
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_fetch_fills_a_cache_that_huggingface_hub_reads(hub, tmp_path):
    out = engine(hub, tmp_path, "fetch", "org/tiny")
    assert out.returncode == 0, out.stderr
    assert "Downloaded tiny (0 MB)." in out.stderr
    src = hub.state.root / "org" / "tiny"
    listing = hf_offline(tmp_path, """
import huggingface_hub as hf
path = hf.snapshot_download("org/tiny")
import os
for dirpath, _, files in sorted(os.walk(path)):
    for f in sorted(files):
        p = os.path.join(dirpath, f)
        print(os.path.relpath(p, path), os.path.getsize(p))
info = hf.scan_cache_dir()
repo = next(iter(info.repos))
print("repo", repo.repo_id, len(repo.revisions), repo.refs.get("main") is not None)
print("file", hf.hf_hub_download("org/tiny", "model-00002-of-00002.safetensors"))
""")
    lines = listing.splitlines()
    # the weights, config and tokenizer files; not the README or the docs folder
    names = [line.split()[0] for line in lines if not line.startswith(("repo", "file"))]
    assert names == ["config.json", "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
                     "tokenizer.json", "tokenizer_config.json"]
    assert "repo org/tiny 1 True" in lines
    got = [line for line in lines if line.startswith("file ")][0].split(" ", 1)[1]
    assert open(got, "rb").read() == (src / "model-00002-of-00002.safetensors").read_bytes()

    again = engine(hub, tmp_path, "fetch", "org/tiny")
    assert again.returncode == 0 and "tiny is downloaded already." in again.stderr


@pytest.mark.parametrize("named", [{"HF_HOME": "~/hf"}, {"HF_HUB_CACHE": "${PELK_TEST_MODELS}/hub"}])
def test_a_cache_named_with_home_or_a_variable_is_the_one_huggingface_hub_reads(hub, tmp_path, named):
    """~ and $VAR in the Hub's folders are expanded as huggingface_hub expands them: the engine fills,
    and finds again, the very cache that huggingface_hub reads offline."""
    names = {**named, "HOME": str(tmp_path / "home"), "PELK_TEST_MODELS": str(tmp_path / "models")}
    e = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "HUGGING", "PELK_", "XDG_CACHE"))}
    e.update({"HF_ENDPOINT": hub.url, "PELK_HUB_BACKOFF_MS": "1", "NO_PROXY": "*", **names})

    def fetch():  # in tmp_path: a folder named literally would be made there
        return subprocess.run([str(ENGINE), "fetch", "org/tiny"], env=e, cwd=tmp_path, capture_output=True,
                              text=True, timeout=120)
    out = fetch()
    assert out.returncode == 0, out.stderr
    again = fetch()
    assert again.returncode == 0 and "tiny is downloaded already." in again.stderr
    assert not list(tmp_path.glob("~*")) and not list(tmp_path.glob("$*")), "a folder named literally"
    offline = {k: v for k, v in e.items() if k != "HF_ENDPOINT"}
    offline.update({"HF_HUB_OFFLINE": "1", "HF_HUB_DISABLE_TELEMETRY": "1"})
    code = "import huggingface_hub as hf; print(hf.snapshot_download('org/tiny'))"
    read = subprocess.run([sys.executable, "-c", code], env=offline, cwd=tmp_path, capture_output=True, text=True,
                          timeout=120)
    assert read.returncode == 0, read.stderr
    assert read.stdout.startswith(str(tmp_path / ("home/hf" if "HF_HOME" in named else "models")) + "/hub/")


def test_cut_download_resumes_with_a_range(hub, tmp_path):
    add_big(hub)
    # the second piece of the weights is cut on every attempt: the fetch stops ...
    hub.add_faults({"path": "^/cdn/", "range": f"^bytes={PIECE}-", "cut_after": 100, "times": -1})
    out = engine(hub, tmp_path, "fetch", "org/big")
    assert out.returncode == 1
    assert ("pelk: the download of org/big stopped (model.safetensors: the connection ended 900 bytes short)."
            in out.stderr)
    assert "it resumes where it stopped" in out.stderr
    blobs = tmp_path / "cache" / "models--org--big" / "blobs"
    assert [p.name for p in blobs.iterdir() if p.name.endswith(".incomplete")]
    assert not [p for p in blobs.iterdir() if len(p.name) == 64], "no blob under its final name"
    # ... and the next run asks only for the missing piece
    hub.clear()
    out = engine(hub, tmp_path, "fetch", "org/big")
    assert out.returncode == 0, out.stderr
    ranges = [r["range"] for r in hub.requests() if r["path"].startswith("/cdn/")]
    assert ranges == [f"bytes={PIECE}-{PIECE + 999}"]
    snap = next((tmp_path / "cache" / "models--org--big" / "snapshots").iterdir())
    assert (snap / "model.safetensors").read_bytes() == (hub.state.root / "org/big/model.safetensors").read_bytes()


@pytest.mark.parametrize("fault,args,want", [
    ({"path": "^/api/models/", "status": 503, "times": -1}, ["org/tiny"],
     "pelk: cannot read org/tiny from the Hugging Face Hub ("),
    (None, ["org/missing"],
     "pelk: the Hugging Face Hub would not show org/missing: the name is wrong, or it is a gated or private model."),
    (None, ["org/gated"], "pelk: the Hugging Face Hub would not show org/gated"),
    ({"path": "^/cdn/", "corrupt": True, "times": -1}, ["org/tiny"],
     "the download does not match the Hub's checksum (SHA-256 "),
    ({"path": "^/cdn/", "status": 500, "times": -1}, ["org/tiny"],
     "pelk: the download of org/tiny stopped (model-00001-of-00002.safetensors: 500)."),
    (None, [], "pelk: missing MODEL (pelk-engine --help)."),
    (None, ["org/tiny:fast"], "pelk: :fast is not a level."),
])
def test_faults_give_the_messages(hub, tmp_path, fault, args, want):
    if fault:
        hub.add_faults(fault)
    out = engine(hub, tmp_path, "fetch", *args)
    assert out.returncode != 0
    assert want in out.stderr, out.stderr
    blobs = tmp_path / "cache" / "models--org--tiny" / "blobs"
    if blobs.exists():
        assert not [p for p in blobs.iterdir() if len(p.name) == 64 and p.stat().st_size > 1000]


def test_gated_model_with_a_token(hub, tmp_path):
    out = engine(hub, tmp_path, "fetch", "org/gated", env={"HF_TOKEN": "hf_good"})
    assert out.returncode == 0, out.stderr
    assert "Downloaded gated (0 MB)." in out.stderr
    sent = {r["authorization"] for r in hub.requests() if r["host"].startswith("127.0.0.1")}
    assert sent == {"Bearer hf_good"}
    assert {r["authorization"] for r in hub.requests() if r["host"].startswith("localhost")} == {None}


@pytest.mark.skipif(shutil.which("unshare") is None, reason="no unshare")
def test_full_disk_is_refused_before_the_download(hub, tmp_path):
    cache = tmp_path / "cache"
    cache.mkdir()
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("this machine allows no private mounts")
    script = f'mount -t tmpfs -o size=1m tmpfs "{cache}" && exec "$@"'
    out = engine(hub, tmp_path, "fetch", "org/tiny", prefix=("unshare", "-m", "sh", "-c", script, "sh"))
    assert out.returncode == 1
    assert f"pelk: the disk holding {cache} has 1 MB left, and 0 MB are to be downloaded (and 1.1 GB kept free " \
           "beside them)." in out.stderr
    assert "HF_HUB_CACHE=/path/on/that/drive pelk run org/tiny" in out.stderr  # the variable that chose it


@pytest.mark.skipif(shutil.which("unshare") is None, reason="no unshare")
@pytest.mark.parametrize("inside", [False, True], ids=["the cache folder", "the folder it would be made in"])
def test_a_read_only_cache_is_named_as_such(hub, tmp_path, inside):
    holder = tmp_path / "ro"
    holder.mkdir()
    cache = holder / "cache" if inside else holder
    probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("this machine allows no private mounts")
    script = f'mount -t tmpfs -o ro,size=1m tmpfs "{holder}" && exec "$@"'
    out = engine(hub, tmp_path, "fetch", "org/tiny", env={"HF_HUB_CACHE": str(cache)},
                 prefix=("unshare", "-m", "sh", "-c", script, "sh"))
    where = f"{holder}, where {cache} goes," if inside else f"{holder}"
    assert (out.returncode, out.stderr.splitlines()[-2:]) == (1, [
        f"pelk: the Hugging Face cache {where} is on a read-only file system.",
        "  Make it writable, or keep the models on another drive: HF_HUB_CACHE=/path/on/that/drive pelk run org/tiny"])


def test_two_processes_fetch_one_file_once(hub, tmp_path):
    add_big(hub)
    # a slow first piece keeps the first process inside the download while the second starts
    hub.add_faults({"path": "^/cdn/", "range": "^bytes=0-", "delay": 1, "times": 1})
    e = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "HUGGING", "PELK_"))}
    e.update({"HF_ENDPOINT": hub.url, "HF_HUB_CACHE": str(tmp_path / "cache"), "HOME": str(tmp_path / "home"),
              "NO_PROXY": "*"})
    procs = [subprocess.Popen([str(ENGINE), "fetch", "org/big"], env=e, stderr=subprocess.PIPE, text=True)
             for _ in range(2)]
    outs = [p.communicate(timeout=120)[1] for p in procs]
    assert [p.returncode for p in procs] == [0, 0], outs
    pieces = sorted(r["range"] for r in hub.requests() if r["path"].startswith("/cdn/"))
    assert pieces == sorted([f"bytes={PIECE}-{PIECE + 999}", f"bytes=0-{PIECE - 1}"])
    snap = next((tmp_path / "cache" / "models--org--big" / "snapshots").iterdir())
    assert (snap / "model.safetensors").read_bytes() == (hub.state.root / "org/big/model.safetensors").read_bytes()



def test_a_cache_filled_by_huggingface_hub_is_taken_as_is(hub, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "HUGGING"))}
    env.update({"HF_ENDPOINT": hub.url, "HF_HUB_CACHE": str(tmp_path / "cache"), "HF_HUB_DISABLE_TELEMETRY": "1",
                "HF_HUB_DISABLE_XET": "1"})
    code = "import huggingface_hub as hf; hf.snapshot_download('org/tiny')"
    got = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert got.returncode == 0, got.stderr
    hub.clear()
    out = engine(hub, tmp_path, "fetch", "org/tiny")
    assert out.returncode == 0, out.stderr
    assert "tiny is downloaded already." in out.stderr
    # only the config check of the fetch command; no file is fetched again
    fetched = [r["path"] for r in hub.requests() if "/resolve/" in r["path"] or r["path"].startswith("/cdn/")]
    assert fetched == ["/org/tiny/resolve/main/config.json"]


def downloads(hub):
    """The files the Hub served: those read by name and the weights."""
    return [r["path"] for r in hub.requests() if "/resolve/" in r["path"] or r["path"].startswith("/cdn/")]


def test_a_model_the_engine_does_not_run_is_refused_before_any_download(hub, tmp_path):
    out = engine(hub, tmp_path, "fetch", "org/llama")
    assert out.returncode == 3
    assert out.stderr.startswith("pelk: llama is a LlamaForCausalLM model, and this engine runs Qwen3 and Gemma 4 "
                                 "models, and Qwen 3.5 and Nemotron-H models at a lossy level so far.\n")
    # Only its config.json was read; nothing is in the cache.
    assert downloads(hub) == ["/org/llama/resolve/main/config.json"]
    assert not [p for p in tmp_path.rglob("*") if p.is_file() and "models--org--llama" in str(p)]


@pytest.mark.parametrize("model", ["org/tiny:kestrel", "org/tiny:KESTREL", "pelk/tiny-kestrel"])
def test_a_level_fetches_the_pre_packed_download(hub, tmp_path, model):
    """Its Qwen 3.5 model runs at a level only: a pre-packed save is fetched without the check."""
    out = engine(hub, tmp_path, "fetch", model)
    assert out.returncode == 0, out.stderr
    assert "Downloaded tiny-kestrel (0 MB)." in out.stderr
    assert not [r for r in hub.requests() if "org/tiny" in r["path"]]
    assert any(p.startswith("/cdn/") for p in downloads(hub))
    snap = next((tmp_path / "cache" / "models--pelk--tiny-kestrel" / "snapshots").iterdir())
    assert json.loads((snap / "pelk.json").read_text())["level"] == "kestrel"
    assert not (tmp_path / "cache" / "models--org--tiny").exists()


def test_a_level_without_its_pre_packed_download_fetches_nothing(hub, tmp_path):
    out = engine(hub, tmp_path, "fetch", "org/tiny:swift")
    assert out.returncode == 1
    assert out.stderr.startswith("pelk: the Hugging Face Hub would not show pelk/tiny-swift: the name is wrong, or it "
                                 "is a gated or private model.\n")
    assert downloads(hub) == []


@pytest.mark.parametrize("value", ["1", "ON", "on", "YES", "True"])
def test_hf_hub_offline_is_read_as_the_hugging_face_libraries_read_it(hub, tmp_path, value):
    """HF_HUB_OFFLINE=ON once downloaded all the same."""
    hub.clear()
    out = engine(hub, tmp_path, "fetch", "org/tiny", env={"HF_HUB_OFFLINE": value})
    assert (out.returncode, out.stderr) == (1, "pelk: org/tiny is not downloaded, and HF_HUB_OFFLINE is set.\n"
                                               "  Unset HF_HUB_OFFLINE to download it\n")
    assert hub.requests() == []
    assert not (tmp_path / "cache").exists()


@pytest.mark.parametrize("under", [False, True], ids=["the cache", "a folder above it"])
def test_a_cache_that_is_a_file_is_named_with_its_path(hub, tmp_path, under):
    """Once "Not a directory (os error 20)", with no word of which folder."""
    taken = tmp_path / "afile"
    taken.write_text("not a folder")
    cache = taken / "hub" if under else taken
    out = engine(hub, tmp_path, "fetch", "org/tiny", env={"HF_HUB_CACHE": str(cache)})
    where = f"{cache} is under {taken}, a file" if under else f"{cache} is a file"
    assert (out.returncode, out.stderr.splitlines()[-2:]) == (1, [
        f"pelk: the Hugging Face cache {where}, not a folder.",
        "  Set HF_HUB_CACHE to a folder: HF_HUB_CACHE=/path/to/a/folder"])
    assert taken.read_text() == "not a folder"


@pytest.mark.parametrize("variable, value, said", [
    # Passed over in silence, and the Hub asked with the default.
    ("PELK_HUB_TIMEOUT_MS", "abc", "PELK_HUB_TIMEOUT_MS=abc: not a whole number.\n  Give a whole number of "
     "milliseconds (PELK_HUB_TIMEOUT_MS=30000), or unset PELK_HUB_TIMEOUT_MS"),
    # Read as off in silence.
    ("PELK_IPV4", "on", "PELK_IPV4=on: neither on (1) nor off (0).\n  PELK_IPV4=1 reaches the Hub over IPv4 alone; "
     "unset it for the default"),
])
def test_a_program_variable_with_a_bad_value_is_named(hub, tmp_path, variable, value, said):
    hub.clear()
    out = engine(hub, tmp_path, "fetch", "org/tiny", env={variable: value})
    assert (out.returncode, out.stderr) == (1, f"pelk: {said}\n")
    assert hub.requests() == []
