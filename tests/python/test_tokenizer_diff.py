"""Our tokenizer (through tokenize_tool) against Python `tokenizers` on tokenizers of each kind
the engine's families use and on every real tokenizer.json an installed package ships."""

import glob
import json
import os
import random
import site
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import test_tokenizer_kinds as tokenizer_kinds  # noqa: E402
from conftest import BUILD, USER_HF_HUB  # noqa: E402
from tokenizers import Tokenizer  # noqa: E402

TOOL = BUILD / "libs" / "tokenizer" / "tokenize_tool"


def run_tool(path, requests):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    lines = "".join(json.dumps(r) + "\n" for r in requests)
    out = subprocess.run([str(TOOL), str(path)], input=lines.encode(), capture_output=True, timeout=300)
    replies = [json.loads(line) for line in out.stdout.decode().split("\n") if line]
    return out.returncode, replies


def real_tokenizer_files():
    """Those installed packages ship, and those of the Hugging Face cache (real downloads)."""
    roots = site.getsitepackages() + [site.getusersitepackages()]
    found = set()
    for root in roots + [USER_HF_HUB]:
        found.update(os.path.realpath(p) for p in glob.glob(f"{root}/**/tokenizer.json", recursive=True))
    return sorted(found)


@pytest.fixture(scope="module")
def corpus():
    return tokenizer_kinds.hostile_corpus()


@pytest.fixture(scope="module")
def long_corpus():
    return tokenizer_kinds.hostile_corpus(count=10000, seed=99)


@pytest.fixture(scope="module", params=sorted(tokenizer_kinds.KINDS))
def trained(request, tmp_path_factory):
    tok = tokenizer_kinds.build(request.param)
    path = tmp_path_factory.mktemp("tok") / f"{request.param}.json"
    tok.save(str(path))
    return request.param, Tokenizer.from_file(str(path)), path


def random_id_lists(tok, count, seed):
    rng = random.Random(seed)
    size = tok.get_vocab_size(with_added_tokens=True)
    return [[rng.randrange(size) for _ in range(rng.randint(1, 8))] for _ in range(count)]


def check_against_reference(name, ref, path, corpus):
    """ids, decode(encode(x)), decode of arbitrary ids and stream decoding, all at once."""
    requests = []
    for text in corpus:
        for add in (False, True):
            requests.append({"encode": text, "add_special": add})
    expected_ids = []
    for add in (False, True):
        expected_ids.append([e.ids for e in ref.encode_batch(corpus, add_special_tokens=add)])
    code, replies = run_tool(path, requests)
    assert code == 0, replies[:1]
    assert len(replies) == len(requests)
    ours = {False: [], True: []}
    for req, reply in zip(requests, replies):
        assert "ids" in reply, (name, req, reply)
        ours[req["add_special"]].append(reply["ids"])
    for flag_index, add in enumerate((False, True)):
        for text, mine, theirs in zip(corpus, ours[add], expected_ids[flag_index]):
            assert mine == theirs, f"{name}: encode({text!r}, add_special={add})"

    id_lists = [ids for ids in expected_ids[1] if ids] + random_id_lists(ref, 600, seed=len(name))
    requests = []
    for ids in id_lists:
        for skip in (False, True):
            requests.append({"decode": ids, "skip_special": skip})
            requests.append({"stream": ids, "skip_special": skip})
    code, replies = run_tool(path, requests)
    assert code == 0
    for req, reply in zip(requests, replies):
        ids = req.get("decode") or req.get("stream")
        skip = req["skip_special"]
        whole = ref.decode(ids, skip_special_tokens=skip)
        if "decode" in req:
            assert reply.get("text") == whole, f"{name}: decode({ids}, skip_special={skip})"
            continue
        assert "pieces_hex" in reply, reply
        streamed = b""
        for piece in reply["pieces_hex"]:
            raw = bytes.fromhex(piece)
            raw.decode("utf-8")  # every piece is whole UTF-8 on its own
            streamed += raw
        streamed += bytes.fromhex(reply["rest_hex"])
        assert streamed.decode("utf-8") == whole, f"{name}: stream({ids}, skip_special={skip})"


def test_trained_tokenizers_match_reference(trained, corpus):
    name, ref, path = trained
    check_against_reference(name, ref, path, corpus)


@pytest.mark.slow
def test_trained_tokenizers_match_reference_on_a_long_corpus(trained, long_corpus):
    name, ref, path = trained
    check_against_reference(name, ref, path, long_corpus)


@pytest.mark.parametrize("path", real_tokenizer_files() or [pytest.param(None, marks=pytest.mark.skip(
    reason="this machine has no real tokenizer.json in its installed packages or Hugging Face cache"))])
def test_shipped_tokenizers_match_reference(path, corpus):
    try:
        ref = Tokenizer.from_file(path)
    except Exception as e:  # noqa: BLE001 - a file the reference cannot read is not ours to check
        pytest.skip(f"the reference does not load {path}: {e}")
    code, replies = run_tool(path, [{"info": True}])
    if code != 0 and "not supported" in replies[0].get("error", ""):
        pytest.skip(f"{path}: {replies[0]['error']}")
    check_against_reference(path, ref, path, corpus)


def test_invalid_utf8_is_refused_with_its_position(trained):
    name, ref, path = trained
    cases = ["ff", "68c3", "6869e28228", "eda080", "f4908080", "c0af"]
    code, replies = run_tool(path, [{"encode_hex": h} for h in cases])
    for h, reply in zip(cases, replies):
        assert reply["error"].startswith("the text is not valid UTF-8 (at byte "), (h, reply)
    # The reference cannot even be given such text: str holds no ill-formed UTF-8,
    # and a lone surrogate is refused.
    with pytest.raises(Exception):
        ref.encode("a\ud800b")


def test_unknown_ids_are_an_error(trained):
    name, ref, path = trained
    size = ref.get_vocab_size(with_added_tokens=True)
    code, replies = run_tool(path, [{"decode": [0, size + 5]}, {"stream": [size + 5]}, {"info": True}])
    assert replies[0] == {"error": f"the token id {size + 5} is not in the vocabulary"}
    assert replies[1] == {"error": f"the token id {size + 5} is not in the vocabulary"}
    assert replies[2]["vocab_size"] == size
    added = {t.content: i for i, t in ref.get_added_tokens_decoder().items()}
    assert {text: i for i, text, _ in replies[2]["added"]} == added
