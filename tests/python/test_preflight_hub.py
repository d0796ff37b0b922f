"""The Hub cache as huggingface_hub lays it out, the files a start downloads, the model's metadata
read from the fake Hub and from real safetensors files, the disk room and the ports."""

import errno
import json
import os
import socket
import subprocess
import sys

import numpy as np
import pytest
from safetensors.numpy import save_file

from pelk_gpu import preflight as pf
from tests.conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402

HUB_VARS = ("HF_HOME", "XDG_CACHE_HOME", "HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE")


HUB_CACHE_CASES = [
    ({"HF_HUB_CACHE": "", "HUGGINGFACE_HUB_CACHE": "/models/hub"}, "/models/hub"),
    ({"HF_HOME": "/data/hf"}, "/data/hf/hub"), ({"XDG_CACHE_HOME": "/x"}, "/x/huggingface/hub"),
    ({"HOME": "/home/u"}, "/home/u/.cache/huggingface/hub"),
    ({"HF_HOME": "/a", "XDG_CACHE_HOME": "/x", "HOME": "/home/u"}, "/a/hub"), ({"HF_HOME": "/data/hf/"}, "/data/hf/hub"),
    # ~ and $VAR, in every variable: the home first, then the folder made of it again
    ({"HF_HUB_CACHE": "~/hub", "HOME": "/home/u"}, "/home/u/hub"),
    ({"HF_HOME": "~/hf", "HOME": "/home/u"}, "/home/u/hf/hub"),
    ({"XDG_CACHE_HOME": "~/xdg", "HOME": "/home/u"}, "/home/u/xdg/huggingface/hub"),
    ({"HUGGINGFACE_HUB_CACHE": "~/legacy", "HOME": "/home/u"}, "/home/u/legacy"),
    ({"HF_HUB_CACHE": "${PELK_T_DATA}/hub", "PELK_T_DATA": "/d"}, "/d/hub"),
    ({"HF_HOME": "$PELK_T_DATA/hf", "PELK_T_DATA": "/d"}, "/d/hf/hub"),
    ({"HF_HOME": "$PELK_T_A", "PELK_T_A": "$PELK_T_B", "PELK_T_B": "/b"}, "/b/hub"),
    ({"HF_HUB_CACHE": "$PELK_T_UNSET/hub"}, "$PELK_T_UNSET/hub"),
    ({"HF_HOME": "~pelk-no-such-user/hf"}, "~pelk-no-such-user/hf/hub"),
]

HUB_CACHE_CHILD = """
import importlib, json, os, sys
import huggingface_hub.constants as constants
from pelk_gpu import preflight
base = {k: v for k, v in os.environ.items() if k not in %r}
for env in json.loads(sys.argv[1]):
    os.environ.clear()
    os.environ.update({**base, **env})
    importlib.reload(constants)  # it reads the environment when it loads
    print(json.dumps([preflight.hub_cache(), constants.HF_HUB_CACHE]))
"""


def test_hub_cache_agrees_with_huggingface_hub():
    """In one child: reloading huggingface_hub's constants here would leave them stale for other tests."""
    out = subprocess.run([sys.executable, "-c", HUB_CACHE_CHILD % (HUB_VARS,),
                          json.dumps([env for env, _ in HUB_CACHE_CASES])], cwd=ROOT, capture_output=True,
                         text=True, check=True).stdout.splitlines()
    for (env, want), line in zip(HUB_CACHE_CASES, out, strict=True):
        ours, theirs = json.loads(line)
        assert ours == want, env
        if "" not in env.values():  # huggingface_hub takes an empty variable as set
            assert theirs == want, env


@pytest.mark.parametrize("env", [{"HF_HOME": "~/hf"}, {"HF_HOME": "$PELK_T_DATA/hf"}, {"XDG_CACHE_HOME": "~/xdg"},
                                 {"HF_TOKEN_PATH": "~/secret/token"}, {"HF_TOKEN_PATH": "${PELK_T_DATA}/token"}])
def test_fit_finds_the_token_huggingface_hub_keeps(tmp_path, env):
    """fit's own reading of the login, for where huggingface_hub is not installed, finds the file it writes."""
    env = {**{k: v for k, v in os.environ.items() if k not in HUB_VARS + ("HF_TOKEN", "HF_TOKEN_PATH")},
           "HOME": str(tmp_path), "PELK_T_DATA": str(tmp_path / "data"), **env}
    where = subprocess.run([sys.executable, "-c", "import huggingface_hub.constants as c; print(c.HF_TOKEN_PATH)"],
                           env=env, capture_output=True, text=True, check=True).stdout.strip()
    assert where.startswith(str(tmp_path))
    os.makedirs(os.path.dirname(where), exist_ok=True)
    with open(where, "w") as f:
        f.write("hf_kept_by_the_hub\n")
    without_hub = ("import sys; sys.modules['huggingface_hub'] = None; import pelk_gpu.fit; "
                   "print(sys.modules['pelk_gpu.fit']._token())")
    got = subprocess.run([sys.executable, "-c", without_hub], env=env, cwd=ROOT, capture_output=True, text=True,
                         check=True).stdout.strip()
    assert got == "hf_kept_by_the_hub"


def test_snapshots_folder(monkeypatch):
    monkeypatch.setenv("HF_HUB_CACHE", "/c")
    assert pf._snapshots("Qwen/Qwen3-8B") == "/c/models--Qwen--Qwen3-8B/snapshots"
    assert pf._snapshots("x") == "/c/models--x/snapshots"
    assert pf._snapshots("a/b/c") == "/c/models--a--b--c/snapshots"


FILES = [("config.json", 10), ("model-00001-of-00002.safetensors", 100), ("model-00002-of-00002.safetensors", 100),
         ("model.safetensors.index.json", 5), ("tokenizer.json", 7), ("README.md", 3),
         ("extra/consolidated.00.pth", 9), ("chat_template.jinja", 2)]


@pytest.mark.parametrize("files, want", [
    (FILES, [f for f in FILES if f[0] not in ("README.md", "extra/consolidated.00.pth")]),
    ([("consolidated.safetensors", 1), ("model.safetensors", 2)], [("model.safetensors", 2)]),
    ([("consolidated.safetensors", 1)], [("consolidated.safetensors", 1)]),
    ([("tokenizer.model", 1), ("vocab.txt", 1), ("merges.txt", 1), ("special_tokens_map.json", 1),
      ("Config.JSON", 1), ("pytorch_model.bin", 1), ("pelk.json", 1), ("sub/pelk.json", 1)],
     [("tokenizer.model", 1), ("vocab.txt", 1), ("merges.txt", 1), ("special_tokens_map.json", 1), ("pelk.json", 1)]),
])
def test_download_files(files, want):
    assert pf.download_files(files) == want


class Status:
    def __init__(self, status):
        self.status = status

    def __str__(self):
        return f"status {self.status}"


@pytest.mark.parametrize("e, gated", [(Status(401), True), (Status(403), True), (Status(404.0), True),
                                      (Status(500), False), (Status("404"), False), (OSError("no route"), False)])
def test_hub_refusal(e, gated):
    r = pf.hub_refusal("org/m", e)
    if gated:
        assert r.what == "the Hugging Face Hub would not show org/m: the name is wrong, or it is a gated or private model"
        assert r.fix.endswith("accept its licence at https://huggingface.co/org/m, then run: pelk login   (it takes a "
                              "token from https://huggingface.co/settings/tokens)")
    else:
        assert (r.what, r.fix) == (f"cannot read org/m from the Hugging Face Hub ({e})",
                                   "Check the network connection and run this again")


def tensors(folder, name, **arrays):
    folder.mkdir(parents=True, exist_ok=True)
    save_file(arrays, str(folder / name))


@pytest.fixture
def hub(tmp_path, monkeypatch):
    root = repos.write_hub(tmp_path / "hub", {"tokens": {"hf_good": "alice"},
                                              "repos": {"org/gated": {"gated": True},
                                                        "org/tiny": {"parameters": {"BF16": 300_000}}}})
    index = {"weight_map": {f"model.layers.{i}.weight": f"model-0000{i + 1}-of-00002.safetensors" for i in (0, 1)}}
    repos.write_model(root / "org" / "tiny", shards=2, weight_bytes=300_000,
                      extra={"model.safetensors.index.json": json.dumps(index)})
    repos.write_model(root / "org" / "gated")
    repos.write_model(root / "org" / "plain", shards=2)
    with fake_hub.FakeHub(root) as server:
        fake_hub.reach_from_tests(server, monkeypatch, tmp_path / "cache")
        monkeypatch.setenv("HF_HOME", str(tmp_path / "hf-home"))
        server.root = root
        yield server


def test_load_model_from_the_fake_hub(hub):
    m = pf.load_model("org/tiny")
    assert (m.repo, m.name, m.saved, m.local, m.dtype, m.bf16) == ("org/tiny", "tiny", False, False, "bf16", 600_000)
    assert {p for p, _ in m.files} == {"config.json", "tokenizer_config.json", "tokenizer.json",
                                    "model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors",
                                    "model.safetensors.index.json"}
    assert m.config["model_type"] == "llama"
    for repo in ("org/gated", "org/missing"):
        with pytest.raises(pf.Refusal) as e:
            pf.load_model(repo)
        assert e.value.what.startswith(f"the Hugging Face Hub would not show {repo}")
        assert isinstance(e.value.__cause__, pf.HubError)


@pytest.mark.parametrize("name, what", [("./missing-folder", "./missing-folder: no such folder"),
                                        ("/no/such/org/m", "/no/such/org/m: no such folder")])
def test_a_path_is_never_asked_of_the_hub(hub, name, what):
    asked = len(hub.requests())
    with pytest.raises(pf.Refusal) as e:
        pf.load_model(name)
    assert (e.value.what, e.value.fix) == (what, "Check the path, or give a Hub name such as Qwen/Qwen3-0.6B")
    assert len(hub.requests()) == asked


def test_hub_closed_reads_only_a_complete_snapshot(hub, monkeypatch):
    import huggingface_hub
    folder = huggingface_hub.snapshot_download("org/tiny", endpoint=hub.url, cache_dir=os.environ["HF_HUB_CACHE"])
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    m = pf.load_model("org/tiny")
    assert (m.local, m.files, pf.cached_snapshot("org/tiny")) == (True, [], folder)
    # a shard whose blob is gone: the snapshot is half there, and the start is refused before any launch
    shard = os.path.join(folder, "model-00002-of-00002.safetensors")
    os.remove(os.path.realpath(shard))
    assert pf.cached_snapshot("org/tiny") is None
    # without an index every top-level shard must be whole
    plain = huggingface_hub.snapshot_download("org/plain", endpoint=hub.url, cache_dir=os.environ["HF_HUB_CACHE"])
    assert pf.cached_snapshot("org/plain") == plain
    os.remove(os.path.realpath(os.path.join(plain, "model-00001-of-00002.safetensors")))
    assert pf.cached_snapshot("org/plain") is None
    with pytest.raises(pf.Refusal, match=r"^cannot read org/tiny from the Hugging Face Hub \("):
        pf.load_model("org/tiny")


def test_a_cache_named_with_home_or_a_variable_holds_what_was_downloaded(hub, monkeypatch, tmp_path):
    """HF_HUB_CACHE=~/... (or $VAR/...) names the cache huggingface_hub fills: the disk check counts what
    is there, and a start without the Hub reads the snapshot."""
    import huggingface_hub
    folder = huggingface_hub.snapshot_download("org/tiny", endpoint=hub.url, cache_dir=os.environ["HF_HUB_CACHE"])
    m = pf.load_model("org/tiny")
    cache = os.path.relpath(os.environ["HF_HUB_CACHE"], tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("PELK_T_HERE", str(tmp_path))
    for named in ("~/" + cache, "$PELK_T_HERE/" + cache):
        monkeypatch.setenv("HF_HUB_CACHE", named)
        assert pf.cached_bytes(m.repo, m.files) == sum(size for _, size in m.files), named
        pf.check_disk(m, free=0)  # nothing left to fetch
        with monkeypatch.context() as closed:
            closed.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
            offline = pf.load_model("org/tiny")
        assert (offline.local, pf.cached_snapshot("org/tiny")) == (True, folder), named


def test_cached_snapshot_prefers_refs_then_the_newest(tmp_path, monkeypatch):
    monkeypatch.setenv("HF_HUB_CACHE", str(tmp_path))
    snaps = tmp_path / "models--o--m" / "snapshots"
    for rev, when in (("old", 1000), ("new", 2000), ("[x]", 500)):
        (snaps / rev).mkdir(parents=True)
        (snaps / rev / "config.json").write_text("{}")
        (snaps / rev / "model.safetensors").write_text("w")
        os.utime(snaps / rev / "config.json", (when, when))
    (snaps / "bare").mkdir()
    assert pf.cached_snapshot("o/m") == str(snaps / "new")
    (tmp_path / "models--o--m" / "refs").mkdir()
    (tmp_path / "models--o--m" / "refs" / "main").write_text("old\n")
    assert pf.cached_snapshot("o/m") == str(snaps / "old")
    (tmp_path / "models--o--m" / "refs" / "main").write_text("bare")
    assert pf.cached_snapshot("o/m") is None
    assert pf.cached_snapshot("o/none") is None


def dtypes(**arrays):
    return arrays


@pytest.mark.parametrize("arrays, refusal", [
    ({}, None),
    (dtypes(w=np.zeros(1000, np.float32)), "is stored in 32-bit floats"),
    (dtypes(w=np.zeros(4000, np.int8), s=np.zeros(10, np.uint16)), "is already quantized (4-bit)"),
    (dtypes(w=np.zeros(4000, np.uint8)), "is already quantized (4-bit)"),
])
def test_load_model_of_real_safetensors(tmp_path, arrays, refusal):
    folder = tmp_path / "m"
    repos.write_model(folder)
    if arrays:
        (folder / "model.safetensors").unlink()
        tensors(folder, "model.safetensors", **arrays)
    if refusal is None:
        m = pf.load_model(str(folder))
        assert m.local and m.files == []
        return
    with pytest.raises(pf.Refusal) as e:
        pf.load_model(str(folder))
    assert refusal in e.value.what


def test_load_model_fp8_and_f16_counts(tmp_path):
    def reader(params, files=(("model.safetensors", 1000),)):
        return lambda name: ({"model_type": "llama"}, params, list(files))
    with pytest.raises(pf.Refusal, match=r"already quantized \(FP8\)"):
        pf.load_model("o/m", hub=reader({"F8_E4M3": 900, "U8": 10, "BF16": 40}))
    assert pf.load_model("o/m", hub=reader({"F16": 500})).dtype == "f16"
    assert pf.load_model("o/m", hub=reader({"F16": 250, "BF16": 250})).dtype == "bf16"
    # exactly 5 % of the bytes not 16-bit: refused; 4.9 %: passes
    with pytest.raises(pf.Refusal):
        pf.load_model("o/m", hub=reader({"BF16": 475}))
    assert pf.load_model("o/m", hub=reader({"BF16": 476})).bf16 == 952
    saved = pf.load_model("o/m", hub=reader({"I8": 1000}, [("model.safetensors", 1000), ("pelk.json", 5)]))
    assert (saved.saved, saved.dtype, saved.bf16) == (True, "bf16", 1000)
    assert pf.load_model("o/m", hub=reader({})).bf16 == 1000
    with pytest.raises(pf.Refusal, match="^o/m has no safetensors weights$"):
        pf.load_model("o/m", hub=reader({}, [("model.bin", 5)]))
    with pytest.raises(pf.Refusal) as e:  # a folder without config.json, said as every command says it
        pf.load_model(str(tmp_path))
    assert e.value.what == f"{tmp_path}: not a model folder: it has no config.json"


def test_cached_bytes_and_check_disk(tmp_path, monkeypatch):
    monkeypatch.setenv("HF_HUB_CACHE", str(tmp_path / "cache"))
    snaps = tmp_path / "cache" / "models--o--m" / "snapshots"
    for rev in ("a", "b"):
        (snaps / rev).mkdir(parents=True)
        (snaps / rev / "w[1].safetensors").write_bytes(b"x" * 10)
    (snaps / "a" / "other.json").write_bytes(b"x" * 3)
    os.symlink(tmp_path / "gone", snaps / "a" / "gone.json")
    files = [("w[1].safetensors", 10), ("other.json", 4), ("gone.json", 1), ("new.json", 2 * pf.GiB)]
    assert pf.cached_bytes("o/m", files) == 10
    m = pf.model_of("o/m", {}, files=files)
    need = sum(size for _, size in files) - 10
    pf.check_disk(m, free=need + pf.GiB)
    with pytest.raises(pf.Refusal) as e:
        pf.check_disk(m, free=need + pf.GiB - 1)
    assert e.value.what == f"m needs {pf.gb(need)} of disk to download, and {tmp_path / 'cache'} has " \
                           f"{pf.gb(need + pf.GiB - 1)} free"
    # the remedy moves the cache with the variable that chose it: HF_HUB_CACHE wins over HF_HOME
    assert e.value.fix.endswith("HF_HUB_CACHE=/path/on/that/drive pelk run o/m")
    pf.check_disk(pf.model_of("o/m", {}), free=0)
    pf.check_disk(pf.model_of("o/m", {}, files=files[:1]), free=0)


def test_disk_free(tmp_path):
    missing = tmp_path / "a" / "b"
    st = os.statvfs(tmp_path)
    assert abs(pf.disk_free(str(missing)) - st.f_bavail * st.f_frsize) < 64 << 20
    df = subprocess.run(["df", "-B1", "--output=avail", str(tmp_path)], capture_output=True, text=True)
    if df.returncode == 0:
        assert abs(int(df.stdout.split()[-1]) - pf.disk_free(str(tmp_path))) < 64 << 20
    here = os.statvfs(".")
    for path in ("", "no-such-dir/x"):  # other programs write meanwhile: the same disk, within a margin
        assert abs(pf.disk_free(path) - here.f_bavail * here.f_frsize) < 64 << 20


@pytest.mark.parametrize("v, want", [("8000", 8000), (" 8000 ", 8000), ("8000.0", 8000), ("8k", 8000), ("1K", 1024),
                                     (65535, 65535), ("1", 1), ("0", None), ("65536", None), ("80.5", None),
                                     ("-1", None), ("abc", None), ("", None)])
def test_parse_port(v, want):
    if want is not None:
        assert pf.parse_port(v) == want
        return
    with pytest.raises(pf.Refusal) as e:
        pf.parse_port(v)
    assert (e.value.what, e.value.fix) == (f"{v!r} is not a port number", "A port is a whole number from 1 to 65535: --port 8000")


def listener(address):
    s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET)
    s.bind((address, 0))
    s.listen()
    return s


def test_port_free_on_both_loopbacks():
    with listener("127.0.0.1") as s:
        port = s.getsockname()[1]
        assert not pf.port_free("127.0.0.1", port) and not pf.port_free("localhost", port)
    assert pf.port_free("localhost", port)
    try:
        six = listener("::1")
    except OSError:
        pytest.skip("this machine has no ::1 loopback")
    with six:
        port = six.getsockname()[1]
        for host in ("127.0.0.1", "localhost", "::1"):
            assert not pf.port_free(host, port)
    assert pf.port_free("192.0.2.1", port)  # not this machine's address: skipped


IN_USE = OSError(errno.EADDRINUSE, "Address already in use")
DENIED = OSError(errno.EACCES, "Permission denied")
UNKNOWN = socket.gaierror(socket.EAI_NONAME, "Name or service not known")


def test_pick_port(monkeypatch):
    taken = set(range(8000, 8020))
    asked = []

    def error(host, port):
        asked.append(port)
        return IN_USE if port in taken else None
    monkeypatch.setattr(pf, "port_error", error)
    with pytest.raises(pf.Refusal) as e:
        pf.pick_port("127.0.0.1", 8000, False)
    assert (e.value.what, e.value.fix) == ("port 8000 is in use by another program", "Choose another: --port 8001")
    assert asked == list(range(8000, 8020))
    taken = {8000}
    assert pf.pick_port("127.0.0.1", 8000, False) == 8001
    asked.clear()
    with pytest.raises(pf.Refusal):
        pf.pick_port("127.0.0.1", 8000, True)
    assert asked == [8000]
    assert pf.pick_port("127.0.0.1", 8005, True) == 8005
    asked.clear()
    with pytest.raises(pf.Refusal):
        pf.pick_port("127.0.0.1", 8000, False, tries=1)
    assert asked == [8000]
    # the search stops at the last port: it never asks for one that is no port
    taken = set(range(65530, 65536))
    asked.clear()
    with pytest.raises(pf.Refusal) as e:
        pf.pick_port("127.0.0.1", 65530, False)
    assert asked == list(range(65530, 65536)) and e.value.fix == "Choose another: --port 65531"


@pytest.mark.parametrize("port, error, flag, what, fix", [
    (8000, IN_USE, "--port", "port 8000 is in use by another program", "Choose another: --port 8001"),
    (9000, IN_USE, "-- --port", "port 9000 is in use by another program", "Choose another: -- --port 9001"),
    # the last port: the remedy offers one that is a port
    (65535, IN_USE, "--port", "port 65535 is in use by another program", "Choose another: --port 65534"),
    (80, DENIED, "--port", "port 80 is below 1024, where only the administrator may listen",
     "Choose one from 1024 up: --port 8000"),
    (1023, DENIED, "-- --port", "port 1023 is below 1024, where only the administrator may listen",
     "Choose one from 1024 up: -- --port 8000"),
    # a rule of the system's own above 1024: no word of 1024 then
    (5000, DENIED, "--port", "this user may not listen on port 5000", "Choose another: --port 5001"),
    (8000, UNKNOWN, "--port", "the host x.invalid does not resolve to any address",
     "Check its spelling, or give an address of this computer, such as 127.0.0.1"),
])
def test_port_refusals_tell_the_reason(monkeypatch, port, error, flag, what, fix):
    r = pf.port_refusal("x.invalid", port, error, flag)
    assert (r.what, r.fix) == (what, fix)
    # Only a port that another program holds sends pick_port on to the next one.
    asked = []
    monkeypatch.setattr(pf, "port_error", lambda host, p: asked.append(p) or (error if p == port else None))
    if error is IN_USE and port < 65535:
        assert pf.pick_port("x.invalid", port, False) == port + 1
        return
    with pytest.raises(pf.Refusal) as e:
        pf.pick_port("x.invalid", port, False)
    assert (e.value.what, e.value.fix, asked) == (what, fix.replace("-- --port", "--port"), [port])


def test_a_host_that_does_not_resolve():
    error = pf.port_error("nohost.invalid", 8000)
    assert isinstance(error, socket.gaierror) and not pf.port_free("nohost.invalid", 8000)
    with pytest.raises(pf.Refusal, match=r"^the host nohost\.invalid does not resolve to any address$"):
        pf.pick_port("nohost.invalid", 8000, False)
