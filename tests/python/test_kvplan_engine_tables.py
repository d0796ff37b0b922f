"""Tables in the engine's store format (a safetensors file of "k", "v", "exc" and the "meta" and
"layers" texts), read with safetensors and saved by `kvplan.save`, mean the same to the package:
`Tables` by layer name, the block predictor over the engine's "exc" [rows, layers], and the cache
method's bases per layer after `use_tables`. The tables come from tests/fixtures/kv_tables.py, and
(marked slow) from the engine's own first-set-up calibration of a tiny model on the simulated device."""

import json
import subprocess
import types

import numpy as np
import pytest
import torch
from safetensors import safe_open
from safetensors.numpy import load_file

from tests.conftest import BUILD
from tests.fixtures.kv_tables import write_kv_tables
from tests.python.vllm_standins import fresh  # noqa: F401 (autouse)
from vllm.v1.attention.backend import AttentionType

from pelk_gpu import kvplan, vllm_cache, vllm_gate

CALIBRATION_PROBE = BUILD / "tests" / "engine" / "calib" / "kv_tables_probe"


def from_engine(src, out):
    arrays = load_file(str(src))
    with safe_open(str(src), "np") as f:
        md = f.metadata()
    names = json.loads(md["layers"])
    meta = json.loads(md["meta"])
    # the hand-written fixture's store block lacks what the engine's store writes and the cache sizes from
    meta["store"].setdefault("worst_chunks_per_layer_leaf", 0.0)
    meta.setdefault("heads", int(arrays["k"].shape[1]))
    meta.setdefault("layers", len(names))
    kvplan.save(str(out), names, arrays["k"], arrays["v"], meta, arrays["exc"])
    return names, arrays, meta


def serve_by_layer_name(src, tmp_path, monkeypatch, num_heads):
    """Converts the engine's tables at `src` and serves them by layer name; returns what was read."""
    names, arrays, meta = from_engine(src, tmp_path / "t.npz")
    t = kvplan.Tables(str(tmp_path / "t.npz"))
    layers, heads = arrays["k"].shape[:2]
    assert t.layers == names == [f"model.layers.{i}.self_attn.attn" for i in range(layers)]
    assert t.meta == meta and t.meta["version"] == 8
    for i, n in enumerate(names):
        k, v = t.layer(n)
        assert np.array_equal(k, arrays["k"][i]) and np.array_equal(v, arrays["v"][i])
    assert t.exc.dtype == np.int16 and np.array_equal(t.exc, arrays["exc"])
    p = kvplan.Predictor(t.exc, heads, vllm_gate.bay(heads) + vllm_cache.ND * vllm_cache.CH)
    assert (p.rows, p.layers) == arrays["exc"].shape
    for name, value in list(vars(vllm_cache._STATE).items()):
        monkeypatch.setattr(vllm_cache._STATE, name, value)
    monkeypatch.setattr(vllm_cache, "monitor", lambda where: None)
    monkeypatch.setattr(vllm_cache, "make_extra", lambda where, h: None)
    vllm_cache._STATE.layers = 0
    vllm_cache.use_tables(str(tmp_path / "t.npz"))
    method = vllm_cache.PelkKVCacheMethod(None)
    for i in reversed(range(layers)):
        layer = torch.nn.Module()
        layer.layer_name, layer.num_heads, layer.num_kv_heads = names[i], num_heads, heads
        layer.head_size = layer.head_size_v = 128
        layer.sliding_window, layer.attn_type = None, AttentionType.DECODER
        layer._k_scale = torch.ones(())
        method.create_weights(layer)
        method.process_weights_after_loading(layer)
        assert torch.equal(layer.pelk_kbase, torch.from_numpy(arrays["k"][i]))
    other = types.SimpleNamespace(layer_name=f"model.layers.{layers + 7}.self_attn.attn", pelk_kbase=None)
    with pytest.raises(ValueError, match=f"have no layer model.layers.{layers + 7}.self_attn.attn"):
        method.process_weights_after_loading(other)
    return t, p, arrays


def test_engine_tables_serve_the_package_by_layer_name(tmp_path, monkeypatch):
    src = write_kv_tables(tmp_path / "kv-tables.safetensors", layers=3, heads=2, base=57)
    t, p, _ = serve_by_layer_name(src, tmp_path, monkeypatch, num_heads=4)
    assert t.meta["store"]["bay"] == 15 and t.exc.shape == (1, 3)
    # the engine's counts are per row and layer, as the predictor reads them; all zero: nothing to hold back
    assert p.active is False


@pytest.mark.slow
@pytest.mark.skipif(not CALIBRATION_PROBE.exists(), reason="needs the KV tables probe built")
def test_tables_of_the_engines_calibration_serve_the_package(tmp_path, monkeypatch):
    """The engine calibrates a tiny Qwen3 model on the simulated device at its first set-up (the model
    and position limit of tests/e2e/test_calib_tables.py, whose values suit the cache) and writes its
    tables file; the package serves that file by layer name and predicts from its real counts."""
    from tests.e2e.machines import GPU_LIB, SIM, environment
    from tests.fixtures.tiny_models import make_tiny_model
    if not ((SIM / "libcuda.so.1").exists() and GPU_LIB.exists()):
        pytest.skip("needs the simulated platform and the GPU library built")
    folder = make_tiny_model("qwen3", tmp_path / "Qwen3-tiny", seed=3, vocab_size=384, max_position_embeddings=2048)
    r = subprocess.run([str(CALIBRATION_PROBE), str(folder), "3000"], env=environment(tmp_path, "ampere"),
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    src = json.loads(r.stdout)["tables"]
    assert src == str(folder / "kv-tables-4096.safetensors")
    with safe_open(src, "np") as f:
        assert "worst_chunks_per_layer_leaf" in json.loads(f.metadata()["meta"])["store"]
    t, p, arrays = serve_by_layer_name(src, tmp_path, monkeypatch, num_heads=4)
    assert t.exc.shape == (384, 2) and t.meta["refused"] is False and t.meta["store"]["bay"] == vllm_gate.bay(1)

    # the predictor over the engine's counts against a plain recount: a block needs a lump in each layer
    # whose counts over its 16 tokens pass the threshold. The tiny model's counts stay far below a leaf's
    # room, so the served predictor holds nothing back; with the room of the inline words alone they decide.
    exc = arrays["exc"].astype(np.int64)
    hard = np.argsort(-exc.max(axis=1), kind="stable")
    ids = np.concatenate([np.repeat(hard[:3], 16), np.arange(384), hard[:5]])
    for q in (p, kvplan.Predictor(t.exc, 1, 0)):
        want = [int((exc[ids[i:i + 16]].sum(axis=0) > q.thr).sum()) for i in range(0, len(ids), 16)]
        assert q.blocks(ids).tolist() == want
    assert not p.active and q.active and sum(want) > 0
