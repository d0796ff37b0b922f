"""The KV tables file: written under a temporary name and renamed in one step, read back by NumPy with
pickles refused, meta keys sorted; and the module loads nothing heavy at import."""

import json
import os
import subprocess
import sys
import zipfile

import numpy as np
import pytest

from pelk_gpu import kvplan
from tests.conftest import ROOT


def tables(L=3, H=2, seed=0):
    g = np.random.default_rng(seed)
    k = g.integers(0, 121, (L, H, 128), dtype=np.uint8)
    v = g.integers(0, 121, (L, H, 128), dtype=np.uint8)
    names = [f"model.layers.{i}.self_attn.attn" for i in range(L)]
    meta = {"version": 8, "heads": H, "layers": L, "store": {"hard": 3, "worst_chunks_per_layer_leaf": 2},
            "model": "tiny", "by_depth": [{"z": 1, "a": 2}]}
    return names, k, v, meta


def test_save_and_tables_round_trip(tmp_path):
    names, k, v, meta = tables()
    path = str(tmp_path / "t.npz")
    exc = np.arange(12, dtype=np.int64).reshape(4, 3) * 1000  # wider ints are stored as int16
    kvplan.save(path, names, k, v, meta, exc)
    t = kvplan.Tables(path)
    assert t.path == path and t.layers == names and t.meta == meta
    assert np.array_equal(t.k, k) and np.array_equal(t.v, v)
    assert t.exc.dtype == np.int16 and np.array_equal(t.exc, exc.astype(np.int16))
    assert t.index == {n: i for i, n in enumerate(names)}
    kr, vr = t.layer(names[1])
    assert kr.shape == (2, 128) and np.shares_memory(kr, t.k) and np.array_equal(vr, v[1])
    with pytest.raises(KeyError):
        t.layer("model.layers.9.self_attn.attn")
    # NumPy reads every member with pickles refused, and the meta text has its keys sorted everywhere
    with np.load(path, allow_pickle=False) as z:
        assert sorted(z.files) == ["counts", "k", "layers", "meta", "v"]
        text = str(z["meta"])
    assert text == json.dumps(meta, sort_keys=True)
    assert text.index('"a"') < text.index('"z"') and list(json.loads(text)) == sorted(meta)


def test_without_counts_and_with_a_name_twice(tmp_path):
    names, k, v, meta = tables()
    path = str(tmp_path / "t.npz")
    kvplan.save(path, [names[0], names[1], names[0]], k, v, meta)
    t = kvplan.Tables(path)
    assert t.exc is None and t.index[names[0]] == 2


def test_a_member_that_needs_unpickling_is_refused(tmp_path):
    names, k, v, meta = tables()
    path = tmp_path / "bad.npz"
    np.savez(path, layers=np.array(names), k=k, v=v, meta=np.array(json.dumps(meta)),
             counts=np.array([{"a": 1}], dtype=object))
    with pytest.raises(ValueError, match="allow_pickle"):
        kvplan.Tables(str(path))


def test_replace_is_whole_and_a_failed_write_leaves_its_temporary_name(tmp_path, monkeypatch):
    names, k, v, meta = tables()
    path = str(tmp_path / "t.npz")
    kvplan.save(path, names, k, v, meta)
    kvplan.save(path, names, k, v, {**meta, "model": "second"})
    assert kvplan.Tables(path).meta["model"] == "second"
    assert os.listdir(tmp_path) == ["t.npz"]
    before = open(path, "rb").read()
    with pytest.raises(TypeError):
        kvplan.save(path, names, k, v, {**meta, "bad": object()})
    tmp = f"{path}.{os.getpid()}.tmp.npz"
    assert open(path, "rb").read() == before
    # a failure inside the archive writer leaves the partial temporary file beside the target
    real = np.savez_compressed

    def dies(file, **members):
        real(file, **members)
        raise OSError("no space left on device")

    monkeypatch.setattr(np, "savez_compressed", dies)
    with pytest.raises(OSError):
        kvplan.save(path, names, k, v, meta)
    assert os.path.exists(tmp) and zipfile.is_zipfile(tmp) and open(path, "rb").read() == before


def test_import_loads_no_numpy_torch_or_vllm():
    code = ("import sys; import pelk_gpu.kvplan; "
            "print([m for m in ('numpy', 'torch', 'vllm') if m in sys.modules])")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=ROOT, check=True)
    assert out.stdout.strip() == "[]"


def test_constants_and_calibration_state():
    assert (kvplan.VERSION, kvplan.BANDS, kvplan.WINDOW, kvplan.CH, kvplan.REFUSED) == (
        8, (4096, 8192, 16384, 32768, 40960), 8, 64, 0.0015)
    assert list(kvplan._STATE) == ["mode", "segs", "off", "hist", "loo", "ex", "ex_layer", "leaves", "layers",
                                   "base", "bay", "sweep"]
