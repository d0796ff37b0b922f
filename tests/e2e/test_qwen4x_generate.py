"""The qwen4x engine's requests on the simulated device: prompt logits and greedy tokens against
transformers' `Qwen4ExpForConditionalGeneration`, the rules of a request (its limit, refusals,
reuse of the held prefix, the n-gram history after each call, the tokens its listener sees), and
the engine behind `Engine` (finish reasons, end and stop ids, ignore_eos, max_tokens, a continued
conversation).

The reference holds what the engine holds: the checkpoint's bf16 weights, the pack's experts as they
decode and the shared expert as its int8 rows decode (as test_qwen4x_layer_step.py makes them). The
tolerance is that of test_dense_forward.py: twice transformers' own distance between its bf16 and
float32 forwards plus 2^-9 of the largest logit. Greedy tokens are held to `generate()` wherever the
top two logits of the step differ by more than that.

Three engines, each one tool run doing all its cases in one process: chunks of 16 rows with the MTP
head (whole requests), chunks of 32 rows without one (the Engine face; its model directory adds a
generation configuration whose end ids hold a token of a greedy reply), and one chunk of 100 rows
with the head, for a prompt of 100 tokens that the first engine takes in seven chunks. Past 64 new
tokens the layer-by-layer road is chosen only when every layer's experts take a whole pass, which
these engines' do not: the long prompt goes in chunks. The reference's logits come from as few
forwards as the checks allow: every prompt checked is a prefix of one of them.
"""
import json
import os
import subprocess

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM, convolve_bf16_in_float32, tolerance

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")

from tests.e2e.test_qwen4x_layer_step import hold_as_engine, write_sane_pack  # noqa: E402
from tests.fixtures.qwen4x_model import VOCAB, make_model, write_qwen4x  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "models" / "qwen4x" / "qwen4x_generate_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the qwen4x generate tool")

EOS, LIMIT, MADE = 1023, 256, 4


def prompt(length, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(2, 1000, (length,), generator=g).tolist()


TWENTY, SHORT, HUNDRED = prompt(20, 2), prompt(5, 3), prompt(100, 4)
ONE = TWENTY[:1]


def start_tool(root, model, cases, *options):
    """The tool's run of the cases, started; `answers` waits for it."""
    script = root / f"script-{abs(hash(json.dumps(cases))) % 10**8}.json"
    script.write_text(json.dumps(cases))
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    args = [TOOL, "run", model, root / "pack", "--script", script, "--context", LIMIT, *options]
    return subprocess.Popen(list(map(str, args)), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)


def answers(run):
    stdout, stderr = run.communicate(timeout=1800)
    assert run.returncode == 0, stderr
    out = json.loads(stdout.splitlines()[-1])
    assert "error" not in out, out
    return out


class Reference:
    """The float32 and bf16 models; the logits of a prompt's last position, from the forward of a
    longer sequence it begins when one was run (the model is causal)."""

    def __init__(self, model):
        import copy
        self.exact = model
        self.bf16 = copy.deepcopy(model).to(torch.bfloat16)
        self.runs = []

    def run(self, ids):
        with torch.no_grad(), pytest.MonkeyPatch.context() as mp:
            convolve_bf16_in_float32(mp)
            exact = self.exact(input_ids=torch.tensor([ids])).logits[0].float()
            bf16 = self.bf16(input_ids=torch.tensor([ids])).logits[0].float()
        self.runs.append((list(ids), exact, bf16))

    def last(self, ids):
        """(float32 logits, bf16 logits) of the last position of ids."""
        for seq, exact, bf16 in self.runs:
            if seq[:len(ids)] == list(ids):
                return exact[len(ids) - 1], bf16[len(ids) - 1]
        self.run(ids)
        return self.last(ids)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """The model written with its pack, the reference, and both tool runs' answers."""
    root = tmp_path_factory.mktemp("qwen4x-generate")
    model = make_model(layers=2, seed=5)
    write_qwen4x(root / "model", model, mtp=True)
    hold_as_engine(model, write_sane_pack(root / "pack"))
    # The engine runs while transformers makes the reference.
    first = start_tool(root, root / "model", mtp_cases(), "--chunk", 16, "--mtp")
    with torch.no_grad():
        greedy = model.generate(torch.tensor([TWENTY]), max_new_tokens=MADE, do_sample=False,
                                attention_mask=torch.ones(1, len(TWENTY), dtype=torch.long))[0, len(TWENTY):].tolist()
        long = model.generate(torch.tensor([HUNDRED]), max_new_tokens=2, do_sample=False,
                              attention_mask=torch.ones(1, len(HUNDRED), dtype=torch.long))[0, len(HUNDRED):].tolist()
    reference = Reference(model)
    reference.run(TWENTY + greedy[:-1])
    reference.run(HUNDRED + long[:-1])
    world = {"root": root, "reference": reference, "greedy": greedy, "long": long}
    world["mtp"] = answers(first)
    short = [r["token"] for r in world["mtp"]["cases"][20]["records"]]
    # The table below reads each of the short reply's first three tokens as one event: they differ.
    assert len(set(short[:3])) == 3, short
    # A model directory whose end ids hold the short reply's third token.
    ends = root / "ends"
    ends.mkdir()
    for f in (root / "model").iterdir():
        (ends / f.name).symlink_to(f)
    (ends / "generation_config.json").write_text(json.dumps({"eos_token_id": [EOS, short[2]]}))
    world["short"] = short
    world["serve"] = answers(start_tool(root, ends, serve_cases(short), "--chunk", 32))
    return world


# ---- whole requests, with the MTP head, in chunks of 16 ----

REUSED = SHORT + ["c20.0", "c20.1", "c20.2", 7, 8]


def mtp_cases():
    return [
        {"op": "prefill", "ids": ONE, "logits": True},                                      # 0
        {"op": "reset"},                                                                     # 1
        {"op": "prefill", "ids": TWENTY, "logits": True},                                    # 2
        {"op": "decode", "token": "c2.0"},                                                   # 3
        {"op": "decode", "token": "c3.0"},                                                   # 4
        {"op": "generate", "prompt": TWENTY, "max_new": MADE, "mtp": 0},                     # 5
        # refusals, each leaving the position and history as they were
        {"op": "prefill", "ids": []},                                                        # 6
        {"op": "prefill", "ids": [1, VOCAB, 2]},                                             # 7
        {"op": "decode", "token": VOCAB},                                                    # 8
        {"op": "generate", "prompt": [3, VOCAB], "max_new": 2},                              # 9
        {"op": "generate", "prompt": [], "max_new": 3},                                      # 10
        # the limit n + max_new + 2: one short fails, exactly it passes
        {"op": "limit", "positions": 3 + 2 + 1},                                             # 11
        {"op": "generate", "prompt": SHORT[:3], "max_new": 2},                               # 12
        {"op": "limit", "positions": 3 + 2 + 2},                                             # 13
        {"op": "generate", "prompt": SHORT[:3], "max_new": 2, "mtp": 9},                     # 14: at 4
        {"op": "prefill", "ids": [4, 5, 6]},                                                 # 15: 4 + 3 + 1 > 7
        {"op": "prefill", "ids": [4, 5]},                                                    # 16: to 6
        {"op": "decode", "token": 6},                                                        # 17: to 7
        {"op": "decode", "token": 6},                                                        # 18: 7 + 1 > 7
        {"op": "limit", "positions": LIMIT},                                                 # 19
        # reuse: the held prefix skipped when it is the position and shorter than the prompt
        {"op": "generate", "prompt": SHORT, "max_new": MADE},                                # 20: holds 8
        {"op": "generate", "prompt": REUSED, "max_new": 1, "reuse": 8},                      # 21
        {"op": "generate", "prompt": REUSED, "max_new": 1, "reuse": 10},                     # 22: the whole
        {"op": "generate", "prompt": REUSED, "max_new": 1, "reuse": 3},                      # 23: not the position
        # a stop id ends the reply with it
        {"op": "generate", "prompt": SHORT, "max_new": MADE, "stop": ["c20.1"]},             # 24
        # a prompt of 100 tokens: seven chunks, past 64 new tokens (the layer road is closed: the
        # experts take no whole pass here), then a step from it, and the whole request
        {"op": "reset"},                                                                     # 25
        {"op": "prefill", "ids": HUNDRED, "logits": True},                                   # 26
        {"op": "decode", "token": "c26.0", "logits": True},                                  # 27
        {"op": "generate", "prompt": HUNDRED, "max_new": 2, "mtp": 0},                       # 28
        # behind Engine, a request is one whole generation with a listener (last: a callback that
        # says stop leaves the stop flag raised, which only the next request behind Engine clears)
        {"op": "serve", "prompt": SHORT, "max_tokens": 3},                                   # 29
        {"op": "serve", "prompt": SHORT, "max_tokens": 10, "stop": ["c20.1"]},               # 30
        {"op": "serve", "prompt": SHORT, "max_tokens": 10, "stop_after": 1},                 # 31
    ]


@pytest.fixture(scope="module")
def mtp(world):
    return world["mtp"]["cases"]


def assert_last_logits(reference, case, ids):
    """The case's logits row lies within the tolerance of transformers' at the last of ids, and its
    record is the row's argmax."""
    exact, bf16 = reference.last(ids)
    got = torch.tensor(case["logits"])
    assert (got - exact).abs().max().item() <= tolerance(exact, bf16), len(ids)
    assert case["record"]["token"] == int(torch.argmax(got)), len(ids)
    assert case["record"]["logit"] == got.max().item(), len(ids)


def assert_greedy(reference, made, prompt, want):
    """made follows generate()'s want up to the first step whose choice is not clear."""
    for step, (mine, theirs) in enumerate(zip(made, want)):
        row, twin = reference.last(prompt + want[:step])
        top = torch.topk(row, 2).values
        if (top[0] - top[1]).item() <= tolerance(row, twin):
            break
        assert mine == theirs, f"step {step}: {mine} where generate() chose {theirs}"


def test_prompt_logits_match_transformers(world, mtp):
    reference = world["reference"]
    # 1, 20 and 100 tokens in chunks of 16 (100: seven of them); 20 in one chunk
    for case, ids in ((mtp[0], ONE), (mtp[2], TWENTY), (mtp[26], HUNDRED), (world["serve"]["cases"][0], TWENTY)):
        assert_last_logits(reference, case, ids)
    assert (mtp[26]["history"], mtp[26]["position"]) == (HUNDRED[-2:], 100)


def test_a_long_prompt_in_chunks_steps_and_requests_as_transformers(world, mtp):
    reference, long = world["reference"], world["long"]
    first = mtp[26]["record"]["token"]
    # the step after the prompt's seven chunks
    assert_last_logits(reference, mtp[27], HUNDRED + [first])
    assert mtp[27]["position"] == 101
    assert_greedy(reference, [first, mtp[27]["record"]["token"]], HUNDRED, long)
    # the whole request: its chunks, each with the MTP head's pass, give the prompt's token
    made = [r["token"] for r in mtp[28]["records"]]
    assert len(made) == 2 and made[0] == first
    exact, bf16 = reference.last(HUNDRED)
    assert abs(mtp[28]["records"][0]["logit"] - exact.max().item()) <= tolerance(exact, bf16)
    assert_greedy(reference, made, HUNDRED, long)
    assert (mtp[28]["history"], mtp[28]["position"]) == ([HUNDRED[-1], made[0]], 101)


def test_greedy_tokens_follow_generate(world, mtp):
    made, want = [r["token"] for r in mtp[5]["records"]], world["greedy"]
    assert len(made) == MADE
    # Up to the first step whose choice is not clear, the contexts are the same.
    assert_greedy(world["reference"], made, TWENTY, want)
    # a prompt and decode steps make the same tokens; the listener saw every record
    assert [mtp[i]["record"]["token"] for i in (2, 3, 4)] == made[:3]
    assert mtp[5]["seen"] == made
    # depth 1 (mtp 0): one draft a round, the rest of the reply in rounds
    assert mtp[5]["rounds"] >= 1 and mtp[5]["drafted"] == mtp[5]["rounds"]
    assert mtp[5]["accepted"] <= mtp[5]["drafted"]
    assert all(r["kind"] == 0 for r in mtp[5]["records"])


def test_history_and_position_after_each_call(mtp):
    made = [r["token"] for r in mtp[5]["records"]]
    assert (mtp[0]["history"], mtp[0]["position"]) == ([EOS, ONE[0]], 1)
    assert (mtp[1]["history"], mtp[1]["position"]) == ([EOS, EOS], 0)
    assert (mtp[2]["history"], mtp[2]["position"]) == (TWENTY[-2:], 20)
    assert (mtp[3]["history"], mtp[3]["position"]) == ([TWENTY[-1], made[0]], 21)
    assert (mtp[4]["history"], mtp[4]["position"]) == ([made[0], made[1]], 22)
    # a whole request feeds the prompt and all but its last token
    assert (mtp[5]["history"], mtp[5]["position"]) == (made[-3:-1], 20 + MADE - 1)
    first = mtp[14]["records"][0]["token"]
    assert (mtp[14]["history"], mtp[14]["position"]) == ([SHORT[2], first], 4)
    assert [(mtp[i]["history"], mtp[i]["position"]) for i in (16, 17)] == [([4, 5], 6), ([5, 6], 7)]


def test_refusals_leave_the_sequence_as_it_was(mtp):
    bad = f"token {VOCAB}: the vocabulary has {VOCAB}"
    want = {6: "an empty prompt", 7: bad, 8: bad, 9: bad,
            10: f"0 prompt tokens and 3 to make, where a sequence may reach {LIMIT}",
            12: "3 prompt tokens and 2 to make, where a sequence may reach 6",
            15: "4 tokens and 3 more, where a sequence may reach 7",
            18: "a sequence may reach 7 positions"}
    for i, text in want.items():
        assert mtp[i].get("error") == text, i
    for i in (6, 7, 8, 9):
        assert (mtp[i]["history"], mtp[i]["position"]) == (mtp[5]["history"], mtp[5]["position"]), i
    assert (mtp[15]["history"], mtp[15]["position"]) == (mtp[14]["history"], 4)
    assert (mtp[18]["history"], mtp[18]["position"]) == (mtp[17]["history"], 7)
    assert mtp[9]["seen"] == []
    # exactly n + max_new + 2 positions take the request
    assert "error" not in mtp[14] and len(mtp[14]["records"]) == 2


def test_reuse_skips_only_the_held_prefix(world, mtp):
    short = world["short"]
    assert mtp[20]["position"] == 5 + MADE - 1
    ids = SHORT + short[:3] + [7, 8]
    exact, bf16 = world["reference"].last(ids)
    top = torch.topk(exact, 2).values
    clear = (top[0] - top[1]).item() > tolerance(exact, bf16)
    for i in (21, 22, 23):
        # the held 8 skipped, or (the whole prompt, another position) the sequence started over
        assert mtp[i]["reuse_after"] == 0
        assert (mtp[i]["position"], mtp[i]["history"]) == (10, [7, 8]), i
        # the logits row holds the MTP head's after a whole request: the first record tells
        record = mtp[i]["records"][0]
        assert abs(record["logit"] - exact.max().item()) <= tolerance(exact, bf16), i
        if clear:
            assert record["token"] == int(torch.argmax(exact)), i
        assert mtp[i]["rounds"] == 0  # max_new 1


def test_a_stop_id_ends_the_reply_with_it(world, mtp):
    short = world["short"]
    assert [r["token"] for r in mtp[24]["records"]] == short[:2]
    assert mtp[24]["seen"] == short[:2]


def test_engine_face_with_the_mtp_head(world, mtp):
    short = world["short"]
    got = [(mtp[i]["tokens"], mtp[i]["reason"], mtp[i]["seen"]) for i in (29, 30, 31)]
    assert got == [(short[:3], 1, short[:3]), (short[:1], 0, short[:1]), (short[:1], 2, short[:1])]
    assert mtp[29]["held"] == SHORT + short[:2]


# ---- behind Engine, without the MTP head, in chunks of 32 ----

def serve_cases(short):
    S = SHORT
    return [
        {"op": "prefill", "ids": TWENTY, "logits": True},                                              # 0
        {"op": "generate", "prompt": S, "max_new": 2},                                                 # 1
        {"op": "serve", "prompt": S, "max_tokens": 2},                                                 # 2
        {"op": "serve", "prompt": S, "max_tokens": 0},                                                 # 3
        {"op": "serve", "prompt": S, "max_tokens": 10},                                                # 4: an end id
        {"op": "serve", "prompt": S, "max_tokens": 3, "ignore_eos": True},                             # 5
        {"op": "serve", "prompt": S, "max_tokens": 10, "ignore_eos": True, "stop": [short[1]]},        # 6
        {"op": "serve", "prompt": S, "max_tokens": 10, "stop_after": 2},                               # 7
        {"op": "serve", "prompt": []},                                                                 # 8
        # the context: max_new is what the limit leaves
        {"op": "limit", "positions": 5 + 2 + 2},                                                       # 9
        {"op": "serve", "prompt": S, "max_tokens": 10, "ignore_eos": True},                            # 10
        {"op": "limit", "positions": 5 + 2},                                                           # 11
        {"op": "serve", "prompt": S, "max_tokens": 10},                                                # 12
        {"op": "limit", "positions": LIMIT},                                                           # 13
        # a conversation continued on the held tokens, and the same prompt fresh
        {"op": "serve", "prompt": S, "max_tokens": 2},                                                 # 14
        {"op": "serve", "prompt": S + short[:2] + [9, 10], "max_tokens": 2},                           # 15
        {"op": "reset"},                                                                               # 16
        {"op": "serve", "prompt": S + short[:2] + [9, 10], "max_tokens": 2},                           # 17
        # a sampled reply, twice with the same seed
        {"op": "serve", "prompt": S, "max_tokens": 2, "ignore_eos": True, "temperature": 0.8, "top_k": 5,
         "seed": 7},                                                                                   # 18
        {"op": "serve", "prompt": S, "max_tokens": 2, "ignore_eos": True, "temperature": 0.8, "top_k": 5,
         "seed": 7},                                                                                   # 19
    ]


@pytest.fixture(scope="module")
def serve(world):
    return world["serve"]["cases"]


def test_engine_face_table(world, serve):
    short = world["short"]
    assert world["serve"]["context_limit"] == LIMIT - 2
    assert serve[1]["error"] == "the engine has no MTP head (OptsQx::mtp)"
    got = {i: (serve[i].get("tokens"), serve[i].get("reason"), serve[i].get("seen")) for i in range(2, 8)}
    assert got == {
        2: (short[:2], 1, short[:2]),            # max_tokens
        3: (short[:1], 1, short[:1]),            # 0 counts as 1
        4: (short[:2], 0, short[:2]),            # the end id short[2] ends it, not given
        5: (short[:3], 1, short[:3]),            # ignore_eos passes the end id
        6: (short[:1], 0, short[:1]),            # a stop id ends it all the same
        7: (short[:2], 2, short[:2]),            # the callback said stop
    }
    assert serve[8]["error"] == "an empty prompt"
    assert (serve[10]["tokens"], serve[10]["reason"]) == (short[:2], 1)  # the context's end
    assert serve[12]["error"] == "5 prompt tokens and 1 to make, where a sequence may reach 7"


def test_engine_face_reuses_the_held_tokens(world, serve):
    short = world["short"]
    assert serve[14]["held"] == SHORT + short[:1]
    # the continued conversation fed only its new tokens and answers as a fresh run does
    assert serve[15]["held"] == SHORT + short[:2] + [9, 10] + serve[15]["tokens"][:1]
    assert serve[15]["tokens"] == serve[17]["tokens"]
    assert serve[15]["history"] == serve[17]["history"]


def test_engine_face_samples_by_the_seed(serve):
    assert serve[18]["tokens"] == serve[19]["tokens"] and len(serve[18]["tokens"]) == 2
    assert serve[18]["reason"] == 1


# ---- a prompt of 100 tokens in one chunk, with the MTP head ----

@pytest.fixture(scope="module")
def one_chunk(world):
    cases = [
        {"op": "prefill", "ids": HUNDRED, "logits": True},                                   # 0
        {"op": "generate", "prompt": HUNDRED, "max_new": 2, "mtp": 0},                       # 1
    ]
    root = world["root"]
    return answers(start_tool(root, root / "model", cases, "--chunk", len(HUNDRED), "--mtp"))["cases"]


def test_a_long_prompt_in_one_chunk_matches_transformers(world, mtp, one_chunk):
    reference = world["reference"]
    assert_last_logits(reference, one_chunk[0], HUNDRED)
    assert (one_chunk[0]["history"], one_chunk[0]["position"]) == (HUNDRED[-2:], 100)
    # the row of seven chunks and the row of one differ by the prompt logits' tolerance at most
    exact, bf16 = reference.last(HUNDRED)
    chunks, whole = torch.tensor(mtp[26]["logits"]), torch.tensor(one_chunk[0]["logits"])
    assert (chunks - whole).abs().max().item() <= tolerance(exact, bf16)
    made = [r["token"] for r in one_chunk[1]["records"]]
    assert len(made) == 2 and made[0] == one_chunk[0]["record"]["token"]
    assert abs(one_chunk[1]["records"][0]["logit"] - exact.max().item()) <= tolerance(exact, bf16)
    assert_greedy(reference, made, HUNDRED, world["long"])
