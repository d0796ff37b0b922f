"""The fake Hub against the real huggingface_hub client: if the client takes the fake's
answers as the Hub's, the engine's tests against the fake test the Hub's protocol."""

import os
import sys

import pytest

from tests.conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402


@pytest.fixture()
def hub(tmp_path, monkeypatch):
    root = repos.write_hub(tmp_path / "hub", {"tokens": {"hf_good": "alice"},
                                              "repos": {"org/gated": {"gated": True},
                                                        "org/tiny": {"parameters": {"BF16": 2048}}}})
    repos.write_model(root / "org" / "tiny", shards=2, weight_bytes=300_000)
    repos.write_model(root / "org" / "gated")
    with fake_hub.FakeHub(root) as server:
        fake_hub.reach_from_tests(server, monkeypatch, tmp_path / "cache")
        yield server


def client():
    # imported late: huggingface_hub reads HF_ENDPOINT when it is imported
    for name in list(sys.modules):
        if name.startswith("huggingface_hub"):
            del sys.modules[name]
    import huggingface_hub
    return huggingface_hub


def test_model_info_and_downloads(hub, tmp_path):
    hf = client()
    info = hf.model_info("org/tiny", revision="main", files_metadata=True)
    names = sorted(s.rfilename for s in info.siblings)
    assert "model-00001-of-00002.safetensors" in names and "docs/picture.png" in names
    lfs = [s for s in info.siblings if s.rfilename.endswith(".safetensors")]
    assert all(s.lfs is not None and len(s.lfs.sha256) == 64 for s in lfs)
    assert info.safetensors.parameters == {"BF16": 2048}

    path = hf.snapshot_download("org/tiny")
    assert os.path.islink(os.path.join(path, "model-00001-of-00002.safetensors"))
    weights = open(os.path.join(path, "model-00002-of-00002.safetensors"), "rb").read()
    assert weights == (hub.state.root / "org/tiny/model-00002-of-00002.safetensors").read_bytes()
    assert open(os.path.join(path, "docs/picture.png"), "rb").read().startswith(b"\x89PNG")
    # large files went through the other host, without the token
    cdn = [r for r in hub.requests() if r["path"].startswith("/cdn/")]
    assert cdn and all(r["host"].startswith("localhost") for r in cdn)


def test_token_checks_and_refusals(hub):
    hf = client()
    assert hf.whoami(token="hf_good")["name"] == "alice"
    with pytest.raises(Exception) as bad:
        hf.whoami(token="hf_bad")
    assert "401" in str(bad.value) or "Invalid" in str(bad.value)
    with pytest.raises(hf.errors.RepositoryNotFoundError):
        hf.model_info("org/missing")
    with pytest.raises(hf.errors.GatedRepoError):
        hf.hf_hub_download("org/gated", "config.json")
    assert hf.hf_hub_download("org/gated", "config.json", token="hf_good").endswith("config.json")


def test_cut_transfer_and_ranges(hub):
    hf = client()
    # a cut transfer is an error the client notices and repairs with the right bytes
    hub.add_faults({"path": "^/cdn/", "cut_after": 1000, "times": 1})
    try:
        path = hf.hf_hub_download("org/tiny", "model-00001-of-00002.safetensors")
    except Exception:
        path = hf.hf_hub_download("org/tiny", "model-00001-of-00002.safetensors")
    want = (hub.state.root / "org/tiny/model-00001-of-00002.safetensors").read_bytes()
    assert open(path, "rb").read() == want
    # byte ranges as the Hub serves them: 206 with Content-Range, 416 past the end
    import urllib.request
    cdn = [r for r in hub.requests() if r["path"].startswith("/cdn/")][0]["path"]
    req = urllib.request.Request(hub.url + cdn, headers={"Range": "bytes=10-19"})
    with urllib.request.urlopen(req) as answer:
        assert answer.status == 206 and answer.read() == want[10:20]
        assert answer.headers["Content-Range"] == f"bytes 10-19/{len(want)}"
    req = urllib.request.Request(hub.url + cdn, headers={"Range": f"bytes={len(want)}-{len(want) + 5}"})
    with pytest.raises(urllib.error.HTTPError) as past:
        urllib.request.urlopen(req)
    assert past.value.code == 416


def test_tree_lists_one_folder_unless_recursive(hub):
    hf = client()
    top = {(e.path, type(e).__name__) for e in hf.list_repo_tree("org/tiny")}
    assert ("docs", "RepoFolder") in top and ("README.md", "RepoFile") in top
    assert not any(p.startswith("docs/") for p, _ in top)
    below = {e.path for e in hf.list_repo_tree("org/tiny", recursive=True)}
    assert {"docs", "docs/picture.png", "README.md"} <= below
    assert {e.path for e in hf.list_repo_tree("org/tiny", path_in_repo="docs")} == {"docs/picture.png"}
