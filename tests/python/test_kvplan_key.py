"""The calibration corpus, the table key and the cache folder: the packaged corpus is the engine's
calibration text under zlib, documents split at their markers, and the key changes with what names a
model's tables and with nothing else."""

import hashlib
import importlib.metadata
import os
import zlib

import pytest

from pelk_gpu import kvplan
from tests.conftest import ROOT


def test_the_packaged_corpus_is_the_engine_s_calibration_text():
    text = (ROOT / "engine" / "calib" / "corpus.txt").read_bytes()
    assert kvplan.corpus_text() == text
    assert kvplan.corpus_digest() == hashlib.sha256(text).hexdigest()[:16]
    docs = kvplan.corpus()
    assert len(docs) == text.count(b"@@@ ") and docs[0][:2] == ("prose", "the-lighthouse-keeper")
    assert {d[0] for d in docs} == {"prose", "docs", "code", "table", "chat"}
    import json
    for kind, name, body in docs:
        assert name and body == body.strip()
        if kind == "chat":
            assert all({"role", "content"} <= set(m) for m in json.loads(body))


@pytest.mark.parametrize("text, docs", [
    ("no marker at all", []),
    ("before\n@@@ prose a name with spaces\n  body one \n", [("prose", "a name with spaces", "body one")]),
    ("@@@ kind \nbody", [("kind", "", "body")]),
    ("@@@  name\nbody", [("", "name", "body")]),
    ("@@@ kind name", [("kind", "name", "")]),
    ("@@@ kind name\r\n\r\nbody\r\n@@@ b c\nx@@@ d e\ny", [("kind", "name\r", "body"), ("b", "c", "x"), ("d", "e", "y")]),
])
def test_documents_split_at_their_markers(tmp_path, monkeypatch, text, docs):
    path = tmp_path / "kvcorpus.bin"
    path.write_bytes(zlib.compress(text.encode(), 1))
    monkeypatch.setattr(kvplan, "corpus_path", lambda: str(path))
    assert kvplan.corpus() == docs
    digest = kvplan.corpus_digest()
    path.write_bytes(zlib.compress(text.encode(), 9) if text else zlib.compress(b"", 0))
    assert kvplan.corpus_digest() == digest  # the digest is of the text, not of its compressed form


def test_a_header_without_a_space_and_a_broken_file_fail(tmp_path, monkeypatch):
    path = tmp_path / "kvcorpus.bin"
    monkeypatch.setattr(kvplan, "corpus_path", lambda: str(path))
    path.write_bytes(zlib.compress(b"@@@ fine doc\nx\n@@@ nospace\nbody"))
    with pytest.raises(ValueError):
        kvplan.corpus()
    path.write_bytes(b"not zlib")
    with pytest.raises(zlib.error):
        kvplan.corpus_digest()
    path.write_bytes(zlib.compress(b"@@@ a b\n\xff"))
    with pytest.raises(UnicodeDecodeError):
        kvplan.corpus()
    path.unlink()
    with pytest.raises(FileNotFoundError):
        kvplan.key("m", None, None)


@pytest.mark.parametrize("env, want", [
    ({"PELK_CACHE": "/c", "XDG_CACHE_HOME": "/x", "HOME": "/h"}, "/c/kv"),
    ({"PELK_CACHE": "", "XDG_CACHE_HOME": "/x", "HOME": "/h"}, "/x/pelk/kv"),
    ({"XDG_CACHE_HOME": "", "HOME": "/h"}, "/h/.cache/pelk/kv"),
    ({"HOME": "/h"}, "/h/.cache/pelk/kv"),
])
def test_cache_dir(monkeypatch, env, want):
    for k in ("PELK_CACHE", "XDG_CACHE_HOME", "HOME"):
        monkeypatch.delenv(k, raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert kvplan.cache_dir() == want


def test_weights_fingerprint_takes_names_and_sizes_of_weight_and_json_files(tmp_path):
    for name, size in (("model.safetensors", 10), ("b.bin", 3), ("c.pt", 1), ("config.json", 5),
                       ("tokenizer.json", 7), ("README.md", 2), ("tokenizer.model", 4), ("x.SAFETENSORS", 1)):
        (tmp_path / name).write_bytes(b"\0" * size)
    (tmp_path / "sub.safetensors").mkdir()
    (tmp_path / "sub.safetensors" / "inner.bin").write_bytes(b"12")
    os.symlink(tmp_path / "b.bin", tmp_path / "link.bin")
    assert kvplan.weights_fingerprint(str(tmp_path)) == [
        ("b.bin", 3), ("c.pt", 1), ("config.json", 5), ("link.bin", 3), ("model.safetensors", 10), ("tokenizer.json", 7)]
    assert kvplan.weights_fingerprint("org/model") == []


class Config:
    def __init__(self, **d):
        self.d = d

    def to_dict(self):
        return dict(self.d)


def test_the_key_changes_with_what_names_the_tables(tmp_path, monkeypatch):
    import torch
    (tmp_path / "config.json").write_text("{}")
    base = dict(model="org/m", revision=None, config=Config(hidden_size=8, torch_dtype=torch.bfloat16))
    k0 = kvplan.key(**base)
    assert len(k0) == 16 and all(c in "0123456789abcdef" for c in k0)
    same = [dict(base, config=Config(hidden_size=8, torch_dtype=torch.bfloat16, _name_or_path="x",
                                     transformers_version="5")),
            dict(base, config={"hidden_size": 8, "torch_dtype": "torch.bfloat16"})]
    for kw in same:
        assert kvplan.key(**kw) == k0
    assert kvplan.key(**base, tp=1, pp=1, positions=8192, extra=None) == k0
    other = [dict(base, model=str(tmp_path)), dict(base, revision="main"), dict(base, config=None),
             dict(base, tp=2), dict(base, pp=2), dict(base, positions=4096), dict(base, extra="fp8"),
             dict(base, config=Config(hidden_size=9, torch_dtype=torch.bfloat16))]
    keys = {kvplan.key(**kw) for kw in other}
    assert len(keys) == len(other) and k0 not in keys
    assert kvplan.key("org/m", None, None) == kvplan.key("org/m", None, {})
    monkeypatch.setattr(kvplan, "VERSION", 9)
    assert kvplan.key(**base) != k0


def test_the_key_without_vllm_installed(monkeypatch):
    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", lambda name: "0.30.0")
    with_vllm = kvplan.key("m", None, None)
    monkeypatch.setattr(importlib.metadata, "version", missing)
    assert kvplan._vllm_version() == "?"
    without = kvplan.key("m", None, None)
    assert len(without) == 16 and without != with_vllm
