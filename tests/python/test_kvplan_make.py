"""The table maker on the fake offline vLLM: the file it writes loads as `Tables` and its histograms,
bases, held-out rates, leaf statistics and sweep counts equal a recount of the keys and values the
fake's toy model produced; the engine keywords of each band; a stepped run's forwards; refusals of a
sliding-window layer and of values that compress poorly."""

import json
import re

import numpy as np
import pytest
import torch

from tests.fixtures.tiny_models import _tokenizer
from tests.python.vllm_standins import fresh  # noqa: F401 (autouse)
from vllm import _toy

from pelk_gpu import kvplan, vllm_cache


def folder(path, **toy):
    path.mkdir()
    _tokenizer(path)
    (path / "config.json").write_text(json.dumps({"model_type": "llama", "max_position_embeddings": 40960,
                                                  "hidden_size": 16, "num_attention_heads": 2,
                                                  "num_hidden_layers": 2, "vocab_size": 320, "toy": toy}))
    return path


def fresh_state():
    return {k: (type(v)() if isinstance(v, (list, dict)) else v) for k, v in kvplan._STATE.items()}


@pytest.fixture
def state(monkeypatch):
    s = fresh_state()
    monkeypatch.setattr(kvplan, "_STATE", s)
    monkeypatch.setenv("VLLM_ENABLE_V1_MULTIPROCESSING", "0")
    # short calibration sequences keep the CPU run small; the layout is the same
    lengths = kvplan.lengths
    monkeypatch.setattr(kvplan, "lengths", lambda positions, window=None: (lengths(positions, window)[0], SHORT))
    return s


SHORT = 700


def run(tmp_path, positions=4096, engine=None, **toy):
    model = folder(tmp_path / "m", **toy)
    lines = []
    out = str(tmp_path / "t.npz")
    meta = kvplan.make_tables(str(model), engine or {}, out, positions, log=lines.append)
    return model, out, meta, lines


def recount(model, positions):
    """What the tables must hold, from the toy's keys and values of the calibration sequences."""
    from transformers import AutoTokenizer
    tok = AutoTokenizer.from_pretrained(str(model))
    toy = _toy.describe(model)
    docs = kvplan.corpus()
    _, length = kvplan.lengths(positions, 40960)
    seqs = kvplan.sequences([(k, n, kvplan.tokens(tok, k, b)) for k, n, b in docs], length)
    kinds = sorted({d[0] for d in docs})
    L = len(toy["layers"])
    views = {}
    for li, (h, s) in enumerate(toy["layers"]):
        for si, (ids, segs) in enumerate(seqs):
            K, V = _toy.kv(toy, li, torch.tensor(ids), torch.arange(len(ids)))
            hp, d = kvplan.leaf_shape(h, s)
            views[li, si] = [x.reshape(-1, hp, d).view(torch.int16).numpy() for x in (K, V)]

    def classes(x):
        return (x.astype(np.int32) >> 8) & 127

    def hist(x):
        T, H, D = x.shape
        i = (np.arange(H * D).reshape(1, H, D) * 128 + classes(x)).ravel()
        return np.bincount(i, minlength=H * D * 128).reshape(H, D, 128)

    def base_of(h):
        c = np.concatenate([np.zeros(h.shape[:-1] + (1,), np.int64), h.cumsum(-1)], -1)
        return (c[..., 8:] - c[..., :121]).argmax(-1).astype(np.uint8)  # NumPy: the first maximum

    H = {}
    for li in range(L):
        for si, (ids, segs) in enumerate(seqs):
            for kind, a, b in segs:
                for wi, w in enumerate("kv"):
                    part = hist(views[li, si][wi][a:b])
                    H[kind, w, li] = H.get((kind, w, li), 0) + part
    tot = {(w, li): sum(H[kd, w, li] for kd in kinds if (kd, w, li) in H) for w in "kv" for li in range(L)}
    base = {w: np.stack([base_of(tot[w, li]) for li in range(L)]) for w in "kv"}
    ex, leaves = {}, []
    for li in range(L):
        for si, (ids, segs) in enumerate(seqs):
            for kind, a, b in segs:
                marks = []
                for wi, w in enumerate("kv"):
                    loo = base_of(tot[w, li] - H.get((kind, w, li), 0)).astype(np.int32)[None]
                    e = classes(views[li, si][wi][a:b])
                    marks.append((e < loo) | (e >= loo + 8))
                acc = ex.setdefault(kind, [0, 0, 0])
                acc[0] += int(marks[0].sum())
                acc[1] += int(marks[1].sum())
                acc[2] += marks[0].size
                for j in range(-(-a // 16), b // 16):
                    hp = (marks[0][16 * j - a:16 * j - a + 16].sum((0, 2)) + marks[1][16 * j - a:16 * j - a + 16].sum(
                        (0, 2)))
                    leaves.append((16 * j, int(hp.sum()), int(np.maximum(hp - 3, 0).sum())))
    rows = toy["rows"] + (-toy["rows"]) % 64
    counts = np.zeros((rows, L), np.int16)
    for li, (h, s) in enumerate(toy["layers"]):
        K, V = _toy.kv(toy, li, torch.arange(rows), torch.zeros(rows, dtype=torch.int64))
        hp, d = kvplan.leaf_shape(h, s)
        for wi, x in enumerate((K, V)):
            e = classes(x.reshape(-1, hp, d).view(torch.int16).numpy())
            b = base[("k", "v")[wi]][li].astype(np.int32)[None]
            counts[:, li] += ((e < b) | (e >= b + 8)).sum((1, 2)).astype(np.int16)
    return seqs, H, base, ex, leaves, counts, tok


@pytest.fixture
def made(tmp_path, state):
    return run(tmp_path, layers=[[1, 256], [1, 256]])


def test_the_tables_equal_a_recount(made):
    model, out, meta, lines = made
    seqs, H, base, ex, leaves, counts, tok = recount(model, 4096)
    t = kvplan.Tables(out)
    assert t.layers == ["model.layers.0.self_attn.attn", "model.layers.1.self_attn.attn"]
    assert np.array_equal(t.k, base["k"]) and np.array_equal(t.v, base["v"]) and t.k.dtype == np.uint8
    assert t.exc.dtype == np.int16 and np.array_equal(t.exc, counts)
    per_kind = {k: {"k": a / n, "v": b / n, "values": n} for k, (a, b, n) in sorted(ex.items())}
    assert t.meta["per_kind"] == per_kind
    assert t.meta["held_out_rate"] == {"k": max(p["k"] for p in per_kind.values()),
                                       "v": max(p["v"] for p in per_kind.values())}
    pt = np.array([x[1] for x in leaves])
    pn = np.array([x[2] for x in leaves])
    lv = t.meta["leaves"]
    assert lv["n"] == len(leaves) and lv["total_max"] == pt.max() and lv["bay_need_max"] == pn.max()
    assert lv["total_mean"] == pytest.approx(pt.mean())
    assert lv["bay_need_p99"] == int(np.quantile(pn.astype(np.float32), 0.99))
    assert [d["from"] for d in t.meta["by_depth"]] == [0] and t.meta["by_depth"][0]["leaves"] == len(leaves)
    assert t.meta["tokens"] == sum(len(s[0]) for s in seqs) == 2 * SHORT
    bay = vllm_cache.free_bay(2)
    assert t.meta["store"]["bay"] == bay and t.meta["store"]["capacity"] == bay + 16 * 64
    assert t.meta["store"]["swept"] == 320 and t.meta["heads"] == 2 and t.meta["channels"] == 128
    assert (t.meta["version"], t.meta["layers"], t.meta["corpus"], t.meta["vllm"]) == (8, 2, kvplan.corpus_digest(),
                                                                                     "0.30.0")
    assert not t.meta["refused"] and meta == t.meta
    keys = ["positions", "held_out_rate", "per_kind", "leaves", "by_depth", "per_tensor", "store", "refused",
            "model", "layers", "heads", "channels", "tokens", "corpus", "version", "seconds", "vllm"]
    assert list(meta) == keys
    assert re.fullmatch(r"pelk kvplan: \d+ documents, sequences of 4,096 tokens, 2 layers \(\d+ s to load\)",
                        lines[0]) and lines[0].startswith(f"pelk kvplan: {len(kvplan.corpus())} documents")
    assert re.fullmatch(r"pelk kvplan: pass [12] of 3 \(\d+ s\)", lines[1]) and len(lines) == 4
    h = meta["held_out_rate"]
    pl = meta["store"]
    want = (f"pelk kvplan: {out}: 4,096 positions; values that compress poorly, worst kind left out: "
            f"K {100 * h['k']:.4f}%, V {100 * h['v']:.4f}%; 320 tokens checked ({pl['seconds']:.0f} s): "
            f"{pl['hard']} need the lossless cache's second extra memory ({pl['hard_text']} made from text) (")
    assert "REFUSED" not in lines[3] and lines[3].startswith(want) and re.fullmatch(r"\d+ s\)", lines[3][len(want):])


def test_the_predictor_reads_the_tables_by_layer_name(made):
    _, out, meta, _ = made
    t = kvplan.Tables(out)
    k, v = t.layer("model.layers.1.self_attn.attn")
    assert k.shape == (2, 128)  # a 256-wide head: two leaf heads
    p = kvplan.Predictor(t.exc, meta["heads"], meta["store"]["capacity"])
    assert p.rows == 320 and p.layers == 2


@pytest.mark.parametrize("positions, engine, want", [
    (4096, {}, dict(gpu_memory_utilization=0.85, max_model_len=4160, max_num_batched_tokens=4160, max_num_seqs=1024,
                    enable_chunked_prefill=False)),
    (8192, {"max_model_len": 1000, "max_num_seqs": 64, "gpu_memory_utilization": 0.5},
     dict(gpu_memory_utilization=0.5, max_model_len=8256, max_num_batched_tokens=8256, max_num_seqs=64)),
    (16384, {}, dict(gpu_memory_utilization=0.92, max_model_len=16448, max_num_batched_tokens=16448,
                     enable_chunked_prefill=False)),
    (32768, {"max_num_seqs": 64, "enable_chunked_prefill": False},
     dict(max_model_len=32832, max_num_batched_tokens=4096, max_num_seqs=256, enable_chunked_prefill=True)),
    (40960, {"revision": "r"}, dict(max_model_len=41024, max_num_batched_tokens=4096, max_num_seqs=256,
                                    revision="r", dtype="bfloat16", enforce_eager=True, enable_prefix_caching=False,
                                    seed=0)),
])
def test_engine_keywords_of_each_band(positions, engine, want):
    mml, _ = kvplan.lengths(positions, None)
    kw = kvplan.engine_kwargs(positions, mml, engine)
    assert {k: kw[k] for k in want} == want


def test_a_stepped_run_forwards_at_most_a_step(tmp_path, state, monkeypatch):
    # sequences longer than a step: 32,768 positions prefill in chunks of 4,096 and sweep 256 rows a call
    monkeypatch.setattr(kvplan, "lengths", lambda positions, window=None: (positions + 64, 5000))
    seen = []
    step = _toy.ToyModel.step
    monkeypatch.setattr(_toy.ToyModel, "step", lambda self, ids, pos: (seen.append(len(ids)), step(self, ids, pos))[1])
    model, out, meta, _ = run(tmp_path, positions=32768, keywords=True)
    assert seen == [4096, 904, 4096, 904, 4096, 904, 4096, 904, 256, 64]  # two passes of two sequences, the sweep
    seqs, H, base, ex, leaves, counts, tok = recount(model, 32768)
    t = kvplan.Tables(out)
    assert np.array_equal(t.exc, counts) and t.meta["leaves"]["n"] == len(leaves)
    assert [d["from"] for d in t.meta["by_depth"]] == [0, 4096]
    assert t.layers == ["model.layers.0.self_attn.attn", "model.layers.1.self_attn.attn"] and t.k.shape == (2, 1, 128)


def test_a_sliding_window_layer_is_refused(tmp_path, state):
    with pytest.raises(ValueError, match="pelk kv: model.layers.1.self_attn.attn is a sliding window layer"):
        run(tmp_path, window=1)


def test_values_that_compress_poorly_are_refused(tmp_path, state):
    model, out, meta, lines = run(tmp_path, layers=[[1, 128]], spread=6.0)
    assert meta["refused"] is True and kvplan.Tables(out).meta["refused"] is True
    assert re.search(re.escape(" made from text); REFUSED: " + kvplan.refusal(meta)) + r" \(\d+ s\)$", lines[-1])


def test_no_keys_seen_is_a_clear_error(tmp_path, state, monkeypatch):
    monkeypatch.setattr(kvplan, "_install", lambda model: ["x"])
    with pytest.raises(RuntimeError) as e:
        run(tmp_path)
    assert str(e.value) == kvplan.NO_KEYS
