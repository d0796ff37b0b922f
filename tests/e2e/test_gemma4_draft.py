"""Speculative rounds of the Gemma 4 engine with the model's assistant on the simulated device: the
draft changes how fast tokens come, never which tokens a greedy request gets; the accepted counts
stay in their bounds and the position moves by the kept tokens; seeded sampled rounds repeat.

transformers has no class for the assistant, so its tiny checkpoint is seeded by hand; its
proposals are random and seldom kept. A second assistant proposes the last token again and again
(its layers add nothing, its pre-projection passes the token's embedding through and its head is the
main model's embedding), so that rounds where the main model repeats a token keep proposals."""
import json

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import SIM, run_tool
from tests.fixtures.tiny_models import make_gemma4_assistant, make_tiny_model

TOOL = BUILD / "tests" / "engine" / "models" / "gemma4" / "gemma4_engine_tool"

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")

pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the engine's kernels")

CTX = 64
ROPE = dict(sliding_attention=dict(rope_type="default", rope_theta=10000.0),
            full_attention=dict(rope_type="default", rope_theta=1000000.0))


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    root = tmp_path_factory.mktemp("gemma4-draft")
    path = make_tiny_model("gemma4", root / "model", seed=5, rope_parameters=ROPE)
    make_gemma4_assistant(path / "draft", path, seed=9)
    make_repeating_assistant(path / "repeat", path)
    return path


def make_repeating_assistant(place, big):
    from safetensors.torch import load_file, save_file

    text = json.loads((big / "config.json").read_text())["text_config"]
    hidden = text["hidden_size"]
    make_gemma4_assistant(place, big, hidden_size=hidden)
    tensors = load_file(str(place / "model.safetensors"))
    main = load_file(str(big / "model.safetensors"))
    for name in tensors:
        if name.endswith(("o_proj.weight", "down_proj.weight")):
            tensors[name].zero_()
        elif name.endswith(("layernorm.weight", "layer_scalar")) or name == "model.norm.weight":
            tensors[name].fill_(1)
    through = torch.zeros(hidden, 2 * hidden, dtype=torch.bfloat16)
    through[:, :hidden] = torch.eye(hidden)
    tensors["pre_projection.weight"] = through
    tensors["model.embed_tokens.weight"] = main["model.language_model.embed_tokens.weight"].clone()
    save_file(tensors, str(place / "model.safetensors"), metadata={"format": "pt"})


def prompt(length, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(2, 320, (length,), generator=g).tolist()


def serve(path, ids, *options, chunk=16, draft_tokens=None, draft="draft"):
    drafting = ["--draft", str(path / draft), "--draft-tokens", str(draft_tokens)] if draft_tokens else []
    return run_tool(TOOL, path, ids, "--chunk", str(chunk), "--ctx", str(CTX), *drafting, "--serve", *options,
                    tokens=1)


def check_rounds(r, prompt_length, draft_tokens):
    # Each round proposes at most its share, keeps at most what it proposed, and moves the position
    # by the kept proposals and the main model's own token; a reply of more than one token took
    # a round.
    assert (r["rounds"] > 0) == (len(r["tokens"]) > 1)
    assert 0 <= r["accepted"] <= r["proposed"] <= r["rounds"] * draft_tokens
    assert r["position"] == prompt_length + r["rounds"] + r["accepted"] <= r["capacity"]


GREEDY = ["--temperature", "0"]


# (what, prompt length, draft tokens, chunk, further options); the plain reply is the same request
# without the draft.
@pytest.mark.parametrize("what,length,draft_tokens,chunk,options", [
    ("rounds of 8 to the cache's end", 12, 8, 16, ["--max-tokens", "64"]),
    ("one token a round", 12, 1, 16, ["--max-tokens", "64"]),
    ("127 tokens a round (the chunk's most), cut to the room left", 12, 127, 128, ["--max-tokens", "64"]),
    ("rounds cut to 3 by the room left", 60, 4, 16, ["--max-tokens", "64"]),
    ("a first round at capacity - 1: t alone", 63, 8, 16, ["--max-tokens", "64"]),
    ("max_tokens reached inside a round", 12, 8, 16, ["--max-tokens", "3"]),
    ("max_tokens 1", 12, 8, 16, ["--max-tokens", "1"]),
])
def test_greedy_tokens_with_the_draft_are_those_without_it(model, what, length, draft_tokens, chunk, options):
    ids = prompt(length, length)
    plain = serve(model, ids, *GREEDY, *options, chunk=chunk)
    drafted = serve(model, ids, *GREEDY, *options, chunk=chunk, draft_tokens=draft_tokens)
    assert (drafted["tokens"], drafted["finish"]) == (plain["tokens"], plain["finish"]), what
    assert drafted["sent"] == len(drafted["tokens"])
    check_rounds(drafted, length, draft_tokens)


def test_proposals_the_main_model_agrees_with_are_kept(model):
    ids = prompt(12, 12)
    plain = serve(model, ids, *GREEDY, "--max-tokens", "40")
    assert any(a == b for a, b in zip(plain["tokens"], plain["tokens"][1:])), "the reply repeats no token"
    drafted = serve(model, ids, *GREEDY, "--max-tokens", "40", draft_tokens=4, draft="repeat")
    assert drafted["tokens"] == plain["tokens"]
    assert (drafted["rounds"], drafted["accepted"]) == repeating_rounds(plain["tokens"], len(ids), 4, 40)
    assert drafted["accepted"] > 0
    check_rounds(drafted, len(ids), 4)


def repeating_rounds(tokens, prompt_length, per_round, max_tokens):
    """Rounds and accepted proposals of a draft that proposes the round's last token again, over
    the reply `tokens`: a round at reply index k keeps the tokens after k equal to tokens[k], at
    most its proposals, and the next round starts at the main model's token after them."""
    rounds = accepted = k = 0
    while k + 1 < max_tokens:
        room = min(per_round, CTX - (prompt_length + k) - 1)
        kept = 0
        while kept < room and k + 1 + kept < len(tokens) and tokens[k + 1 + kept] == tokens[k]:
            kept += 1
        rounds, accepted, k = rounds + 1, accepted + kept, k + kept + 1
    return rounds, accepted


def test_stop_and_end_ids_inside_a_round_end_the_reply_there(model):
    ids = prompt(12, 12)
    whole = serve(model, ids, *GREEDY, "--max-tokens", "40")["tokens"]
    # Stop at a later token's first appearance: the round that produced it ends the reply with it
    # unsent, with or without ignore_eos.
    stop = whole[5]
    cut = whole[:whole.index(stop)]
    for extra in ([], ["--ignore-eos"]):
        r = serve(model, ids, *GREEDY, "--max-tokens", "40", "--stop", str(stop), *extra, draft_tokens=8)
        assert (r["tokens"], r["finish"], r["sent"]) == (cut, 0, len(cut)), extra


def test_seeded_sampled_rounds_repeat_and_hold_back_the_stop_ids(model):
    ids = prompt(12, 7)
    first = serve(model, ids, *GREEDY, "--max-tokens", "1")["tokens"][0]
    sampled = ["--temperature", "0.8", "--seed", "3", "--max-tokens", "24", "--min-tokens", "5", "--stop", str(first)]
    a, b = (serve(model, ids, *sampled, draft_tokens=4) for _ in range(2))
    assert {k: v for k, v in a.items() if not k.endswith("_seconds")} == \
        {k: v for k, v in b.items() if not k.endswith("_seconds")}
    assert len(a["tokens"]) >= 5 and not {1, first} & set(a["tokens"][:5])
    check_rounds(a, len(ids), 4)


def test_the_builder_and_the_round_refuse_what_they_cannot_run(model):
    ids = prompt(12, 1)
    assert serve(model, ids, *GREEDY, chunk=8, draft_tokens=8)["error"] == \
        "8 draft tokens a round: the chunk (8) must hold them and the last token"
    assert "error" not in serve(model, ids, *GREEDY, "--max-tokens", "2", chunk=9, draft_tokens=8)
    before = run_tool(TOOL, model, ids, "--draft", str(model / "draft"), "--round-first", tokens=1)
    assert before["error"] == "spec_round before a prompt"
