"""The table maker's maths held to a NumPy recount: histograms and the choice of bases (ties, zeros,
the last window start), the sweep's needs, counts and statistics, the store block, quantiles; and the
calibration hook of each pass on keys and values given by position or by keyword."""

import numpy as np
import pytest
import torch

from pelk_gpu import kvplan
from tests.python.vllm_standins import fresh  # noqa: F401 (autouse)
from vllm.model_executor.layers.attention import Attention
from vllm.v1.attention.backend import AttentionType


def classes(x):
    return (np.asarray(x).astype(np.int32) >> 8) & 127


def brute_hist(x):
    T, H, D = x.shape
    out = np.zeros((H, D, 128), np.int64)
    e = classes(x)
    for t in range(T):
        for h in range(H):
            for d in range(D):
                out[h, d, e[t, h, d]] += 1
    return out


def brute_base(hist):
    flat = hist.reshape(-1, 128)
    out = []
    for row in flat:
        sums = [int(row[b:b + 8].sum()) for b in range(121)]
        out.append(sums.index(max(sums)))
    return np.array(out, np.uint8).reshape(hist.shape[:-1])


def bits(values):
    return torch.tensor(values, dtype=torch.bfloat16).view(torch.int16)


def test_histogram_and_best_base_equal_a_recount():
    g = np.random.default_rng(3)
    for T, H, D in ((0, 2, 4), (1, 1, 1), (37, 3, 8), (64, 2, 128)):
        # classes clustered around a channel's own centre, as keys and values are
        centre = g.integers(0, 128, (1, H, D))
        e = np.clip(centre + g.integers(-6, 7, (T, H, D)), 0, 127)
        x = ((e << 8) | g.integers(0, 256, (T, H, D)) | (g.integers(0, 2, (T, H, D)) << 15)).astype(np.uint16)
        x = x.view(np.int16)
        h = kvplan.histogram(torch.from_numpy(x))
        assert h.dtype == torch.int64 and h.shape == (H, D, 128)
        assert np.array_equal(h.numpy(), brute_hist(x))
        b = kvplan.best_base(h)
        assert b.dtype == torch.uint8 and np.array_equal(b.numpy(), brute_base(h.numpy()))


def one_channel(counts):
    h = torch.zeros(1, 1, 128, dtype=torch.int64)
    for c, n in counts.items():
        h[0, 0, c] = n
    return h


@pytest.mark.parametrize("counts, base", [({}, 0), ({124: 3, 127: 9}, 120), ({60: 5, 70: 5}, 53),
                                          ({10: 10, 17: 10}, 10), ({0: 1}, 0), ({127: 1}, 120),
                                          ({5: 2, 100: 2}, 0)])
def test_best_base_edges(counts, base):
    assert int(kvplan.best_base(one_channel(counts))) == base
    assert int(kvplan.best_base(one_channel(counts).to(torch.int32))) == base


def test_histogram_of_special_values():
    x = bits([1.0, -1.0, 0.0, -0.0, float("inf"), float("-inf"), float("nan")]).view(7, 1, 1)
    h = kvplan.histogram(x)[0, 0]
    assert h[63] == 2 and h[0] == 2 and h[127] == 3 and h.sum() == 7
    with pytest.raises(ValueError):
        kvplan.histogram(x.view(7, 1))


def test_sweep_needs_counts_and_stats():
    g = np.random.default_rng(4)
    ek, ev = g.random((50, 4, 16)) < 0.05, g.random((50, 4, 16)) < 0.03
    need = kvplan.sweep_needs(torch.from_numpy(ek), torch.from_numpy(ev))
    hp = (ek.sum(2) + ev.sum(2)) * 16
    assert need.dtype == torch.int32 and need.tolist() == np.maximum(hp - 3, 0).sum(1).tolist()
    exc = kvplan.sweep_exc(torch.from_numpy(ek), torch.from_numpy(ev))
    assert exc.dtype == torch.int16 and exc.tolist() == (ek.sum((1, 2)) + ev.sum((1, 2))).tolist()
    one = torch.zeros(3, 4, 8, dtype=torch.bool)
    one[0, 2, 5] = True
    both = one.clone()
    both[1] = False
    both[2, :, 0] = True
    assert kvplan.sweep_needs(one, torch.zeros_like(one)).tolist() == [13, 0, 0]
    assert kvplan.sweep_needs(both, both).tolist()[2] == 4 * (32 - 3) and kvplan.sweep_exc(both, both).tolist()[2] == 8
    full = torch.ones(1, 200, 128, dtype=torch.bool)  # 51,200 exceptions: the 16-bit count saturates
    assert kvplan.sweep_exc(full, full).tolist() == [32767]
    bay, cap = 100, 100 + 16 * 64
    n = torch.tensor([[100, 101, 164, 165, 1124, 1125]], dtype=torch.int32)
    chunks, over, mx = kvplan.sweep_stats(n, bay, cap)
    assert chunks.dtype == torch.float32 and over.dtype == torch.int64 and mx.dtype == torch.int32
    assert over.tolist() == [1] and mx.tolist() == [1125]
    assert chunks.tolist() == [pytest.approx((0 + 1 + 1 + 2 + 16 + 0) / 6)]
    mixed = torch.tensor([[2000] * 3 + [bay + 65] * 7], dtype=torch.int32)
    chunks, over, mx = kvplan.sweep_stats(mixed, bay, cap)
    assert chunks.tolist() == [pytest.approx(1.4)] and over.tolist() == [3] and mx.tolist() == [2000]
    need = torch.from_numpy(g.integers(0, 1500, (30, 5)).astype(np.int32))
    chunks, over, mx = kvplan.sweep_stats(need, bay, cap)
    a = need.numpy()
    want = np.where(a > cap, 0, (np.maximum(a - bay, 0) + 63) // 64).mean(1)
    assert np.allclose(chunks.numpy(), want) and over.tolist() == (a > cap).sum(1).tolist()


def test_store_meta_equals_a_recount():
    g = np.random.default_rng(5)
    R = 300
    chunks = torch.from_numpy(np.round(g.random(R) * 4, 1).astype(np.float32))
    over = torch.from_numpy(np.where(g.random(R) < 0.15, g.integers(1, 4, R), 0))
    maxneed = torch.from_numpy(g.integers(0, 3000, R).astype(np.int32))
    text_ids = set(range(0, R, 3))
    m = kvplan.store_meta(chunks, over, maxneed, 90, 1114, R, lambda i: i in text_ids, lambda i: f"<{i}>")["store"]
    c, o = chunks.numpy(), over.numpy()
    hard = [i for i in range(R) if o[i] > 0]
    text = [i for i in hard if i in text_ids]
    ids = [i for i in hard if i not in text_ids]
    order = sorted(range(R), key=lambda i: (-c[i], i))[:8]
    assert m == {
        "swept": R, "bay": 90, "capacity": 1114,
        "worst_chunks_per_layer_leaf": round(float(c.max()), 4), "worst_token": int(np.argmax(c)),
        "median_chunks_per_layer_leaf": round(float(np.sort(c)[(R - 1) // 2]), 4),
        "top": [[i, round(float(c[i]), 4)] for i in order],
        "hard": len(hard), "hard_text": len(text), "hard_ids": len(ids), "hard_text_ids": text[:32],
        "hard_text_tokens": [f"<{i}>" for i in text[:8]], "hard_ids_sample": ids[:64],
        "hard_worst_leaf_need": int(maxneed.numpy()[hard].max()), "second_layers": int(o.max())}
    assert list(m) == ["swept", "bay", "capacity", "worst_chunks_per_layer_leaf", "worst_token",
                       "median_chunks_per_layer_leaf", "top", "hard", "hard_text", "hard_ids", "hard_text_ids",
                       "hard_text_tokens", "hard_ids_sample", "hard_worst_leaf_need", "second_layers"]


def test_store_meta_edges():
    few = kvplan.store_meta(torch.tensor([1.0, 3.0, 3.0, 2.0]), torch.zeros(4, dtype=torch.int64),
                            torch.tensor([5, 6, 7, 8]), 1, 2, 4)["store"]
    assert few["top"] == [[1, 3.0], [2, 3.0], [3, 2.0], [0, 1.0]] and few["worst_token"] == 1
    assert few["median_chunks_per_layer_leaf"] == 2.0  # the lower middle of 1, 2, 3, 3
    assert (few["hard"], few["hard_text"], few["hard_ids"], few["hard_text_ids"], few["hard_text_tokens"],
            few["hard_ids_sample"], few["hard_worst_leaf_need"], few["second_layers"]) == (0, 0, 0, [], [], [], 0, 0)
    over = torch.zeros(100, dtype=torch.int64)
    over[:40] = 1
    text = set(range(35))
    m = kvplan.store_meta(torch.zeros(100), over, torch.arange(100), 1, 2, 100, lambda i: i in text)["store"]
    assert m["hard_text_ids"] == list(range(32)) and m["hard_text_tokens"] == [str(i) for i in range(8)]
    assert m["hard_ids_sample"] == list(range(35, 40)) and m["hard_worst_leaf_need"] == 39
    d = kvplan.store_meta(torch.zeros(3), torch.ones(3, dtype=torch.int64), torch.arange(3), 1, 2, 3)["store"]
    assert d["hard_ids"] == 0 and d["hard_ids_sample"] == [] and d["hard_text_tokens"] == ["0", "1", "2"]
    with pytest.raises(RuntimeError):
        kvplan.store_meta(torch.zeros(0), torch.zeros(0, dtype=torch.int64), torch.zeros(0), 1, 2, 0)


def test_reach_and_decode():
    class Tok:
        all_special_ids = [0, None]
        calls = []

        def get_added_vocab(self):
            return {"<x>": 9}

        def decode(self, ids):
            self.calls.append(ids)
            return {5: "ab", 6: "a"}.get(ids[0], "z")

        def encode(self, text, add_special_tokens=True):
            assert add_special_tokens is False
            return {"ab": [6, 7], "a": [6]}.get(text, [99])

    tok = Tok()
    skip = kvplan._skip(tok)
    assert skip == {0, 9}
    r = kvplan.reach(tok, skip)
    assert (r(0), r(9), tok.calls) == (False, False, [])
    assert (r(5), r(6)) == (False, True) and kvplan.decode(tok)(6) == "a"


@pytest.mark.parametrize("values, p, want", [([], 0.5, 0), ([1, 2, 3, 4], 0.5, 2), ([7], 0.99, 7),
                                             (list(range(1000)), 0.999, 998)])
def test_q(values, p, want):
    assert kvplan.q(torch.tensor(values, dtype=torch.int64), p) == want


# ---- the calibration hook ----------------------------------------------------------------------

class Layer(Attention):
    def __init__(self, name, heads=2, size=128, kind=AttentionType.DECODER, window=None):
        super().__init__()
        self.layer_name, self.num_kv_heads, self.head_size = name, heads, size
        self.attn_type, self.sliding_window = kind, window

    def forward(self, query, key=None, value=None):
        return query


@pytest.fixture
def state(monkeypatch):
    fresh = {k: (type(v)() if isinstance(v, (list, dict)) else v) for k, v in kvplan._STATE.items()}
    monkeypatch.setattr(kvplan, "_STATE", fresh)
    return fresh


def kv(T, H=2, D=128, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(T, H * D, generator=g) * 3).to(torch.bfloat16), (torch.randn(T, H * D, generator=g)).to(
        torch.bfloat16)


def test_install_hooks_decoder_layers_and_refuses_sliding_windows(state):
    model = torch.nn.ModuleList([Layer("a"), Layer("enc", kind=AttentionType.ENCODER, window=4), Layer("b")])
    assert kvplan._install(model) == ["a", "b"] and state["layers"] == ["a", "b"] and state["off"] == [0, 0]
    with pytest.raises(ValueError) as e:
        kvplan._install(torch.nn.ModuleList([Layer("x"), Layer("model.layers.1.self_attn.attn", window=0)]))
    assert str(e.value) == ("pelk kv: model.layers.1.self_attn.attn is a sliding window layer: the lossless KV cache "
                            "does not hold those yet")


def test_hist_mode_over_calls_and_segments(state):
    layer = Layer("a", heads=1, size=256)
    kvplan._install(torch.nn.ModuleList([layer]))
    K, V = kv(40, H=1, D=256)
    state["mode"], state["segs"] = "hist", [("p", 0, 10), ("c", 10, 30), ("p", 30, 40)]
    q = torch.zeros(1)
    layer(q, K[:25], V[:25])  # by position
    layer(q, key=K[25:], value=V[25:])  # by keyword
    assert state["off"] == [40]
    k16 = K.view(-1, 2, 128).view(torch.int16)
    v16 = V.view(-1, 2, 128).view(torch.int16)
    want_k = brute_hist(torch.cat([k16[:10], k16[30:]]).numpy())
    assert np.array_equal(state["hist"][("p", "k", 0)].numpy(), want_k)
    assert np.array_equal(state["hist"][("c", "v", 0)].numpy(), brute_hist(v16[10:30].numpy()))
    layer(q, K[:3], value=None)  # no value: nothing recorded, no positions
    state["mode"] = None
    layer(q, K, V)
    assert state["off"] == [40] and len(state["hist"]) == 4


def test_eval_mode_counts_outside_and_whole_leaves(state):
    layer = Layer("a")
    kvplan._install(torch.nn.ModuleList([Layer("z"), layer]))
    K, V = kv(80, seed=2)
    g = np.random.default_rng(6)
    loo = {(kind, w, 1): torch.from_numpy(g.integers(118, 121, (2, 128)).astype(np.uint8))
           for kind in ("p", "c") for w in "kv"}
    state.update(mode="eval", segs=[("p", 0, 20), ("c", 20, 50), ("p", 50, 80)], loo=loo)
    q = torch.zeros(1)
    layer(q, K[:45], V[:45])
    layer(q, K[45:], V[45:])
    k16, v16 = (x.view(-1, 2, 128).view(torch.int16).numpy() for x in (K, V))

    def marks(a, kind, w, s, e):
        b = loo[(kind, w, 1)].numpy().astype(np.int32)[None]
        c = classes(a[s:e])
        return (c < b) | (c >= b + 8)

    parts = [("p", 0, 20), ("c", 20, 45), ("c", 45, 50), ("p", 50, 80)]
    ex = {}
    for kind, s, e in parts:
        acc = ex.setdefault(kind, [0, 0, 0])
        acc[0] += int(marks(k16, kind, "k", s, e).sum())
        acc[1] += int(marks(v16, kind, "v", s, e).sum())
        acc[2] += (e - s) * 256
    assert state["ex"] == ex and state["ex_layer"] == {(k, 1): v for k, v in ex.items()}
    # whole leaves: 0 in [0, 20); 64 in [50, 80); 32 to 47 is cut by the end of the first call: in neither
    assert [(k, p.tolist()) for k, p, _, _ in state["leaves"]] == [("p", [0]), ("p", [64])]
    for kind, pos, tot, need in state["leaves"]:
        p0 = int(pos[0])
        hk = marks(k16, kind, "k", p0, p0 + 16).sum((0, 2)) + marks(v16, kind, "v", p0, p0 + 16).sum((0, 2))
        assert tot.tolist() == [int(hk.sum())] and need.tolist() == [int(np.maximum(hk - 3, 0).sum())]


def test_sweep_mode_fills_its_layer_column(state):
    layers = [Layer("a"), Layer("b")]
    kvplan._install(torch.nn.ModuleList(layers))
    g = np.random.default_rng(7)
    base = {w: torch.from_numpy(g.integers(118, 121, (2, 2, 128)).astype(np.uint8)) for w in "kv"}
    state.update(mode="sweep", base=base, sweep={"need": torch.zeros(10, 2, dtype=torch.int32),
                                                 "counts": torch.zeros(10, 2, dtype=torch.int16), "rows": [0, 0]})
    K, V = kv(10, seed=3)
    before = (K.clone(), V.clone())
    layers[1](torch.zeros(1), K[:6], V[:6])
    layers[1](torch.zeros(1), K[6:], V[6:])
    layers[0](torch.zeros(1), K[:4], V[:4])
    sw = state["sweep"]
    assert sw["rows"] == [4, 10] and torch.equal(K, before[0]) and torch.equal(V, before[1])
    ek = kvplan.outside(K.view(-1, 2, 128).view(torch.int16), base["k"][1])
    ev = kvplan.outside(V.view(-1, 2, 128).view(torch.int16), base["v"][1])
    assert torch.equal(sw["need"][:, 1], kvplan.sweep_needs(ek, ev)) and torch.equal(sw["counts"][:, 1],
                                                                                      kvplan.sweep_exc(ek, ev))
    assert not sw["need"][4:, 0].any() and state["off"] == [0, 0]
    with pytest.raises(RuntimeError):
        layers[1](torch.zeros(1), K[:3], V[:3])  # more tokens than rows


def test_norms_of_plain_and_packed_tables():
    from vllm.model_executor.layers.vocab_parallel_embedding import VocabParallelEmbedding
    m = torch.nn.ModuleList([torch.nn.Linear(2, 2), VocabParallelEmbedding(200, 8), VocabParallelEmbedding(64, 8)])
    assert kvplan._embed_norms(m).shape == (256,)  # the rows the partition holds (padded to 64)
    e = VocabParallelEmbedding(128, 8)
    e.pelk_words = None
    assert kvplan._norms_of(e).shape == (128,)
    e.pelk_words = torch.zeros(1)
    e.num_embeddings_per_partition = 100
    assert kvplan._norms_of(e).shape == (100,) and kvplan._embed_norms(torch.nn.Linear(2, 2)) is None
