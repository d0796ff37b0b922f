"""Tables in the engine's store format (a safetensors file of "k", "v", "exc" and the "meta" and
"layers" texts), read with safetensors and saved by `kvplan.save`, mean the same to the package:
`Tables` by layer name, the block predictor over the engine's "exc" [rows, layers], and the cache
method's bases per layer after `use_tables`."""

import json
import types

import numpy as np
import pytest
import torch
from safetensors import safe_open
from safetensors.numpy import load_file

from tests.fixtures.kv_tables import write_kv_tables
from tests.python.vllm_standins import fresh  # noqa: F401 (autouse)
from vllm.v1.attention.backend import AttentionType

from pelk_gpu import kvplan, vllm_cache, vllm_gate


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


def test_engine_tables_serve_the_package_by_layer_name(tmp_path, monkeypatch):
    src = write_kv_tables(tmp_path / "kv-tables.safetensors", layers=3, heads=2, base=57)
    names, arrays, meta = from_engine(src, tmp_path / "t.npz")
    t = kvplan.Tables(str(tmp_path / "t.npz"))
    assert t.layers == names == [f"model.layers.{i}.self_attn.attn" for i in range(3)]
    assert t.meta["version"] == 8 and t.meta["store"]["bay"] == 15
    for i, n in enumerate(names):
        k, v = t.layer(n)
        assert np.array_equal(k, arrays["k"][i]) and np.array_equal(v, arrays["v"][i])
    assert t.exc.dtype == np.int16 and t.exc.shape == (1, 3)
    # the engine's counts are per row and layer, as the predictor reads them; all zero: nothing to hold back
    p = kvplan.Predictor(t.exc, 2, vllm_gate.bay(2) + vllm_cache.ND * vllm_cache.CH)
    assert (p.rows, p.layers, p.active) == (1, 3, False)
    for name, value in list(vars(vllm_cache._STATE).items()):
        monkeypatch.setattr(vllm_cache._STATE, name, value)
    monkeypatch.setattr(vllm_cache, "monitor", lambda where: None)
    monkeypatch.setattr(vllm_cache, "make_extra", lambda where, h: None)
    vllm_cache._STATE.layers = 0
    vllm_cache.use_tables(str(tmp_path / "t.npz"))
    method = vllm_cache.PelkKVCacheMethod(None)
    for i in (2, 0):
        layer = torch.nn.Module()
        layer.layer_name, layer.num_heads, layer.num_kv_heads = names[i], 4, 2
        layer.head_size = layer.head_size_v = 128
        layer.sliding_window, layer.attn_type = None, AttentionType.DECODER
        layer._k_scale = torch.ones(())
        method.create_weights(layer)
        method.process_weights_after_loading(layer)
        assert torch.equal(layer.pelk_kbase, torch.from_numpy(arrays["k"][i]))
    other = types.SimpleNamespace(layer_name="model.layers.9.self_attn.attn", pelk_kbase=None)
    with pytest.raises(ValueError, match="have no layer model.layers.9.self_attn.attn"):
        method.process_weights_after_loading(other)
