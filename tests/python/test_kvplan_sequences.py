"""Bands, the calibration run's lengths, documents as token ids (with and without a chat template,
through the tiny models' tokenizer) and the two calibration sequences laid out from them; the
refusal text, the hard-token summary and the time estimate."""

import json

import pytest

from pelk_gpu import kvplan
from tests.fixtures.tiny_models import _tokenizer


@pytest.mark.parametrize("n, want", [(1, 4096), (4096, 4096), (4097, 8192), (8192, 8192), (40960, 40960),
                                     (40961, None)])
def test_band(n, want):
    assert kvplan.band(n) == want and kvplan.bands() == (4096, 8192, 16384, 32768, 40960)


@pytest.mark.parametrize("positions, window, want", [
    (8192, None, (8256, 8192)), (8192, 8256, (8256, 8192)), (8192, 8255, (8255, 8192)), (8192, 4096, (4096, 4095)),
    (8192, 0, (8256, 8192)), (4096, 40960, (4160, 4096)), (40960, 40960, (40960, 40959))])
def test_lengths(positions, window, want):
    assert kvplan.lengths(positions, window) == want


def check_layout(seq, segs, streams, length):
    """Segments follow each other from 0, one kind each, at most CHUNK long, and hold that kind's tokens."""
    at = 0
    for kind, a, b in segs:
        assert a == at and 0 < b - a <= kvplan.CHUNK and kind in streams
        at = b
    assert at == len(seq) <= length


def test_sequences_of_the_worked_example():
    k1, k2 = list(range(1000)), list(range(10000, 10300))
    (s1, g1), (s2, g2) = kvplan.sequences([("K2", "b", k2[:100]), ("K1", "a", k1), ("K2", "c", k2[100:])], 5000)
    assert g1[:3] == [("K1", 0, 512), ("K2", 512, 812), ("K1", 812, 1300)]
    assert s1[:1300] == k1[:512] + k2 + k1[512:]
    # lap 1 starts at 211 in both streams
    assert g1[3] == ("K1", 1300, 1812) and s1[1300:1812] == k1[211:723] and g1[4] == ("K2", 1812, 1812 + 89)
    assert s1[1812:1901] == k2[211:]
    assert g2[:2] == [("K2", 0, 44), ("K1", 44, 556)] and s2[:44] == k2[256:] and s2[44:556] == k1[256:768]
    for s, g in ((s1, g1), (s2, g2)):
        assert len(s) == 5000 and g[-1][2] == 5000
        check_layout(s, g, {"K1", "K2"}, 5000)
        for kind, a, b in g:  # every segment is a run of its own kind's stream
            stream = k1 if kind == "K1" else k2
            i = stream.index(s[a])
            assert s[a:b] == stream[i:i + b - a]


def test_sequences_edge_cases():
    assert kvplan.sequences([], 100) == [([], []), ([], [])]
    (s1, g1), (s2, g2) = kvplan.sequences([("a", "x", list(range(256))), ("b", "y", [7] * 10)], 1000)
    assert len(s1) == 1000 and (s2, g2) == ([], [])
    check_layout(s1, g1, {"a", "b"}, 1000)
    (s1, g1), _ = kvplan.sequences([("a", "x", list(range(600)))], 700)
    assert g1 == [("a", 0, 512), ("a", 512, 600), ("a", 600, 700)] and s1[600:] == list(range(211, 311))
    with pytest.raises(ValueError):
        kvplan.sequences([("a", [1])], 10)


CHAT = json.dumps([{"role": "user", "content": "a tiny model"}, {"role": "assistant", "content": "packed weights"}])


def test_tokens_with_and_without_a_chat_template(tmp_path):
    from transformers import AutoTokenizer
    _tokenizer(tmp_path)
    tok = AutoTokenizer.from_pretrained(str(tmp_path))
    msgs = json.loads(CHAT)
    want = tok.apply_chat_template(msgs, tokenize=True, add_generation_prompt=False)
    want = list(want["input_ids"] if hasattr(want, "keys") else want)
    assert kvplan.tokens(tok, "chat", CHAT) == want and want
    assert kvplan.tokens(tok, "prose", "a tiny corpus") == tok.encode("a tiny corpus")
    tok.chat_template = None
    assert kvplan.tokens(tok, "chat", CHAT) == tok.encode("user: a tiny model\nassistant: packed weights")
    with pytest.raises(KeyError):
        kvplan.tokens(tok, "chat", json.dumps([{"role": "user"}]))
    with pytest.raises(json.JSONDecodeError):
        kvplan.tokens(tok, "chat", "not json")


def test_the_corpus_lays_out_into_two_full_sequences(tmp_path):
    from transformers import AutoTokenizer
    _tokenizer(tmp_path)
    tok = AutoTokenizer.from_pretrained(str(tmp_path))
    docs = [(k, n, kvplan.tokens(tok, k, b)) for k, n, b in kvplan.corpus()]
    for seq, segs in kvplan.sequences(docs, 4096):
        assert len(seq) == 4096
        check_layout(seq, segs, {d[0] for d in docs}, 4096)


def test_refusal_heavy_and_minutes():
    assert kvplan.refusal({"held_out_rate": {"k": 0.0021, "v": 0.0004}}) == (
        "the model's values compress too poorly (worst kind of text left out: K 0.210%, V 0.040%, the limit 0.15%)")
    with pytest.raises(KeyError):
        kvplan.refusal({"held_out_rate": {"k": 0.1}})
    empty = {"text": [], "ids": [], "count": None, "worst": 1}
    assert kvplan.heavy(None) == kvplan.heavy({}) == kvplan.heavy({"store": {}}) == kvplan.heavy({"store": None}) == empty
    store = {"hard_text_ids": [5], "hard_ids_sample": [9, 10], "hard_ids": 3, "worst_token": 77}
    assert list(kvplan.heavy({"store": store}).items()) == [("text", [5]), ("ids", [9, 10]), ("count", 3),
                                                           ("worst", 77)]
    assert [kvplan.minutes(p) for p in (1, 4096, 4097, 8192, 8193, 40960)] == ["1-2", "1-2", "2-3", "2-3", "3-4",
                                                                               "3-4"]
