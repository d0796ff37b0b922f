"""First-set-up calibration of tiny Qwen3 models made by transformers, on the simulated device: the KV
tables file it writes is read with Python's safetensors, its bases and counts are checked against the
model's own keys and values computed by transformers on the CPU, the dense engine builds its lossless
KV cache from the file and answers through it; a model whose held-out rates are too high is refused
once and remembered."""
import json
import re
import subprocess

import numpy as np
import pytest

from tests.conftest import BUILD, ROOT
from tests.e2e.machines import GPU_LIB, SIM, environment
from tests.fixtures.tiny_models import make_tiny_model

PROBE = BUILD / "tests" / "engine" / "calib" / "kv_tables_probe"

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")
safetensors = pytest.importorskip("safetensors")

pytestmark = pytest.mark.skipif(not PROBE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="the KV tables probe, the simulated platform or the GPU library is not built")

VOCAB, LAYERS, CHANNELS = 384, 2, 128  # one KV head of 128 channels


REFUSAL = "this model's values do not suit the engine's cache, so the engine does not run it"


def probe(tmp_path, folder, positions, code=0):
    r = subprocess.run([str(PROBE), str(folder), str(positions)], env=environment(tmp_path, "ampere"),
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == code, r.stderr
    return json.loads(r.stdout), r.stderr


@pytest.fixture(scope="module")
def calibrated(tmp_path_factory):
    # A position limit of 2048: sequences of 2047 tokens, long enough to hold every kind of text.
    tmp = tmp_path_factory.mktemp("calib")
    folder = make_tiny_model("qwen3", tmp / "Qwen3-tiny", seed=3, vocab_size=VOCAB, max_position_embeddings=2048)
    out, err = probe(tmp, folder, 3000)
    return folder, tmp, out, err


def classes(t):
    """The exponent class of each bf16 value: bits 14..8."""
    bits = t.contiguous().view(torch.int16).numpy().astype(np.int64) & 0xFFFF
    return (bits >> 8) & 127


def best_base(hist):
    """The first bin of the 8-bin window with the most counts, the lowest on a tie (last axis)."""
    c = np.concatenate([np.zeros(hist.shape[:-1] + (1,), np.int64), np.cumsum(hist, axis=-1)], axis=-1)
    return np.argmax(c[..., 8:] - c[..., :-8], axis=-1)


def outside(cls, bases):
    b = np.minimum(bases.astype(np.int64), 120)
    return (cls < b) | (cls >= b + 8)


def load_model(folder):
    model = transformers.AutoModelForCausalLM.from_pretrained(str(folder), dtype=torch.bfloat16)
    model.eval()
    return model


def kv_classes(model, ids):
    """The classes of every layer's keys (after rotation) and values: [layer, batch, position, channel]."""
    with torch.no_grad():
        result = model(input_ids=ids, use_cache=True)
    cache = getattr(result, "cache", None) or result.past_key_values
    keys = [classes(cache.layers[i].keys.transpose(1, 2).flatten(2)) for i in range(LAYERS)]
    values = [classes(cache.layers[i].values.transpose(1, 2).flatten(2)) for i in range(LAYERS)]
    return np.stack(keys), np.stack(values)


def kind_histograms(model, out):
    """Per-kind class histograms of the calibration positions: [kind, side, layer, channel, class]."""
    kinds = sorted({kind for s in out["sequences"] for kind, _, _ in s["spans"]})
    hist = np.zeros((len(kinds), 2, LAYERS, CHANNELS, 128), np.int64)
    for s in out["sequences"]:
        keys, values = kv_classes(model, torch.tensor([s["ids"]]))
        for kind, first, end in s["spans"]:
            for side, cls in enumerate((keys, values)):
                part = cls[:, 0, first:end, :]  # [layer, position, channel]
                for c in range(128):
                    hist[kinds.index(kind), side, :, :, c] += (part == c).sum(1)
    return kinds, hist


def held_out_rates(kinds, hist):
    """Each kind's rate of values outside the windows chosen without that kind: {kind: (k, v)}."""
    total, bins, rates = hist.sum(0), np.arange(128), {}
    for k, kind in enumerate(kinds):
        held_out = best_base(total - hist[k])  # [side, layer, channel]
        values = hist[k, 0].sum()
        rates[kind] = tuple((hist[k, side] * outside(bins, held_out[side][..., None])).sum() / max(values, 1)
                            for side in range(2))
    return rates


@pytest.fixture(scope="module")
def reference(calibrated):
    folder, _, out, _ = calibrated
    model = load_model(folder)
    kinds, hist = kind_histograms(model, out)
    return model, kinds, hist, kv_classes(model, torch.arange(VOCAB).reshape(VOCAB, 1))


def read_tables(path):
    from safetensors import safe_open
    with safe_open(path, framework="numpy") as f:
        return f.metadata(), {name: f.get_tensor(name) for name in f.keys()}


def test_the_tables_file_is_written_in_its_format(calibrated):
    folder, _, out, err = calibrated
    assert out["tables"] == str(folder / "kv-tables-4096.safetensors")
    assert "Making the lossless KV cache's tables for Qwen3-tiny (4096 positions), once: a few minutes at most." in err
    assert re.search(r"Tables made in .+\.", err)
    metadata, tensors = read_tables(out["tables"])
    assert metadata["format"] == "pelk-kv-tables-v0"
    assert json.loads(metadata["layers"]) == [f"model.layers.{i}.self_attn.attn" for i in range(LAYERS)]
    assert (tensors["k"].dtype, tensors["k"].shape) == (np.uint8, (LAYERS, 1, CHANNELS))
    assert (tensors["v"].dtype, tensors["v"].shape) == (np.uint8, (LAYERS, 1, CHANNELS))
    assert (tensors["exc"].dtype, tensors["exc"].shape) == (np.int16, (VOCAB, LAYERS))
    assert tensors["k"].max() <= 120 and tensors["v"].max() <= 120

    meta = json.loads(metadata["meta"])
    assert list(meta) == sorted(meta) and len(meta) == 17
    tokens = sum(len(s["ids"]) for s in out["sequences"])
    assert [len(s["ids"]) for s in out["sequences"]] == [2047, 2047]
    assert {k: meta[k] for k in ("positions", "layers", "heads", "channels", "model", "tokens", "version", "engine",
                                 "refused")} == dict(positions=4096, layers=LAYERS, heads=1, channels=128,
                                                     model="Qwen3-tiny", tokens=tokens, version=8, engine="0.31.1",
                                                     refused=False)
    text = (ROOT / "engine" / "calib" / "corpus.txt").read_bytes()
    h = 0xcbf29ce484222325
    for byte in text:
        h = ((h ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    assert meta["corpus"] == f"{h:016x}"

    store = meta["store"]
    assert list(store) == sorted(store) and len(store) == 15
    # One KV head: leaf bytes 6272, so the bay is (6272 - 6160) / 4 - 17 words.
    assert (store["swept"], store["bay"], store["capacity"]) == (VOCAB, 11, 1035)
    assert store["hard"] == store["hard_text"] + store["hard_ids"]

    # Every position of both sequences was measured once per layer, kind by kind.
    kinds = sorted({kind for s in out["sequences"] for kind, _, _ in s["spans"]})
    assert list(meta["per_kind"]) == kinds
    for kind in kinds:
        positions = sum(end - first for s in out["sequences"] for k, first, end in s["spans"] if k == kind)
        assert meta["per_kind"][kind]["values"] == positions * CHANNELS * LAYERS
    # Layer blocks: the whole 16-position blocks inside each span (one step holds a sequence).
    blocks = sum(max(0, end // 16 - -(-first // 16)) for s in out["sequences"] for _, first, end in s["spans"])
    assert meta["leaves"]["n"] == LAYERS * blocks
    assert [w["from"] for w in meta["by_depth"]] == [0]
    assert meta["by_depth"][0]["leaves"] == LAYERS * blocks

    bars = [t for t in out["status"] if t.startswith("KV tables [")]
    words = [t for t in out["status"] if not t.startswith("KV tables [")]
    assert words[0] == f"setting up for this model: {LAYERS} layers"
    assert [re.fullmatch(r"setting up: \d+ s", t) is not None for t in words[1:4]] == [True] * 3
    assert re.fullmatch(r"setup finished \(\d+ s\)", words[4]) and len(words) == 5
    # The bar of the three passes: twenty places, rising to 100% once.
    percents = [int(re.fullmatch(r"KV tables \[(#*)(-*)\] (\d+)%", t)[3]) for t in bars]
    assert all(len(re.match(r"KV tables \[([#-]*)\]", t)[1]) == 20 for t in bars)
    assert percents == sorted(set(percents)) and percents[-1] == 100


def test_bases_and_counts_agree_with_transformers(calibrated, reference):
    _, _, out, _ = calibrated
    _, kinds, hist, (sweep_keys, sweep_values) = reference
    metadata, tensors = read_tables(out["tables"])
    meta = json.loads(metadata["meta"])
    assert list(meta["per_kind"]) == kinds == ["chat", "code", "docs", "prose", "table"]

    total = hist.sum(0)
    want = best_base(total)  # [side, layer, channel]
    got = np.stack([tensors["k"][:, 0, :], tensors["v"][:, 0, :]])
    # The engine's bf16 arithmetic differs from torch's in rounding only: nearly every base agrees,
    # and the windows hold nearly all of the reference values.
    assert (got == want).mean() >= 0.95, np.argwhere(got != want)[:10]
    assert (total * outside(np.arange(128), got[..., None])).sum() <= 0.001 * total.sum()

    rates = held_out_rates(kinds, hist)
    for kind in kinds:
        for side, name in enumerate("kv"):
            assert abs(meta["per_kind"][kind][name] - rates[kind][side]) <= 2e-4, (kind, name)
    for side, name in enumerate("kv"):
        assert meta["held_out_rate"][name] == max(meta["per_kind"][k][name] for k in kinds)
        assert max(r[side] for r in rates.values()) < 0.0015

    # The sweep's counts: each token alone at position 0, its values outside the final windows.
    exc = np.zeros((VOCAB, LAYERS), np.int64)
    for layer in range(LAYERS):
        exc[:, layer] = (outside(sweep_keys[layer, :, 0, :], tensors["k"][layer, 0][None, :]).sum(1)
                         + outside(sweep_values[layer, :, 0, :], tensors["v"][layer, 0][None, :]).sum(1))
    # Exceptions are mostly values near zero, whose exponent the last rounding decides: counts
    # may differ by one here and there, not in sum.
    got_exc = tensors["exc"].astype(np.int64)
    assert (got_exc == exc).mean() >= 0.9
    assert np.abs(got_exc - exc).max() <= 3
    assert abs(got_exc.sum() - exc.sum()) <= 0.15 * exc.sum()


def test_the_engine_builds_its_lossless_cache_from_the_tables(calibrated, reference):
    folder, tmp, out, _ = calibrated
    cache = out["cache"]
    assert cache["leaf_bytes"] == 6272 and cache["bay"] == 11 and cache["table_positions"] == 4096
    assert cache["slots"] == 4 and cache["context_limit"] == 64  # the probe asks for 64 positions
    assert cache["store_chunks"] >= 1024 and cache["second_lumps"] >= 256

    # The greedy reply through the cache: every token is transformers' best, or within rounding
    # of it, after the same tokens.
    model, prompt, reply = reference[0], out["prompt"], out["reply"]
    assert len(reply) == 8
    with torch.no_grad():
        logits = model(input_ids=torch.tensor([prompt + reply])).logits[0].float()
    for i, token in enumerate(reply):
        row = logits[len(prompt) - 1 + i]
        assert row[token] >= row.max() - 0.05, (i, token, int(row.argmax()))

    # A second start finds the tables: no calibration runs.
    again, err = probe(tmp, folder, 4000)
    assert again["tables"] == out["tables"] and again["status"] == []
    assert "Making the lossless KV cache's tables" not in err


def test_a_model_with_high_held_out_rates_is_refused_once(tmp_path):
    # A position limit of 512: each sequence holds only its first kind (chat, then table), so each
    # kind's values are judged by the windows of the other's alone.
    folder = make_tiny_model("qwen3", tmp_path / "Qwen3-tiny", seed=3, vocab_size=VOCAB)
    out, err = probe(tmp_path, folder, 3000, code=3)
    assert out["error"] == REFUSAL
    # the calibration ran to its end: its five lines, and the bar at 100%
    assert len([t for t in out["status"] if not t.startswith("KV tables [")]) == 5
    assert [t for t in out["status"] if t.startswith("KV tables [")][-1].endswith("] 100%")
    assert (folder / "kv-refused-4096").read_text() == "8\n" + REFUSAL + "\n"
    assert not list(folder.glob("kv-tables-*")) and not list(folder.glob(".tables-*"))

    kinds, hist = kind_histograms(load_model(folder), out)
    assert kinds == ["chat", "table"]
    assert max(max(r) for r in held_out_rates(kinds, hist).values()) > 0.0015

    # The verdict is remembered: no second calibration.
    again, err = probe(tmp_path, folder, 3000, code=3)
    assert again["error"] == REFUSAL and again["status"] == []
    assert "Making the lossless KV cache's tables" not in err
