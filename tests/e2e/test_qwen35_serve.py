"""The Qwen 3.5 engine's request loop on the simulated device, each case one request served by the
same engine (the test tool's --serve): the prompt and cache limits, the token limit, end and stop
ids with and without ignore_eos, a sink that says stop, a token outside the vocabulary, seeded
sampling from the GPU's candidates and from the whole row, and min_tokens keeping end and stop ids
back."""
import json

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM
from tests.fixtures.tiny_models import make_tiny_model

TOOL = BUILD / "tests" / "engine" / "models" / "qwen35" / "qwen35_tool"

pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="needs the simulated driver, the GPU library and the engine's kernels")

PROMPT = [5, 77, 300, 12, 9, 480, 3, 64, 65, 200]
END = 1  # the tiny model's end id


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    return make_tiny_model("qwen35", tmp_path_factory.mktemp("qwen35-serve") / "tiny", seed=12)


def serve(model, requests, *options):
    import os
    import subprocess

    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB), LD_LIBRARY_PATH=f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}")
    r = subprocess.run([str(TOOL), str(model), *options, "--serve", json.dumps(requests), *map(str, PROMPT)],
                       capture_output=True, text=True, env=env, timeout=600)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_limits_ends_stops_and_the_sink(model):
    # ctx 20: the cache holds 32 positions.
    long = [7 + i for i in range(31)]
    greedy = dict(max_tokens=6, ignore_eos=True)
    asked = [
        greedy,
        dict(prompt=[]),
        dict(prompt=long + [3]),
        dict(prompt=long, max_tokens=10, ignore_eos=True),
        dict(max_tokens=0, ignore_eos=True),
        dict(max_tokens=1, ignore_eos=True),
        dict(greedy, sink_takes=2),
        dict(prompt=[5, 512]),
        greedy,  # the state of the requests before is reset: the same reply
    ]
    got = serve(model, asked, "--ctx", "20", "--chunk", "16", "--graphs")
    assert (got["capacity"], got["chunk"]) == (32, 16)
    first, empty, full, nearly_full, none, one, sunk, outside, again = got["replies"]
    tokens = first["tokens"]
    assert (len(tokens), first["reason"]) == (6, 1)
    assert empty == {"error": "an empty prompt"}
    assert full == {"error": "32 tokens, where the context holds 32"}
    # 31 tokens: the first made token's decode step fills the cache, the second ends the reply.
    assert len(nearly_full["tokens"]) == 2 and nearly_full["reason"] == 1
    assert none == one == {"tokens": tokens[:1], "reason": 1}
    assert sunk == {"tokens": tokens[:2], "reason": 2}
    assert outside == {"error": "token 512: the vocabulary has 512"}
    assert again == first

    # A stop id (and the end id) ends the reply before it, unless ignore_eos keeps it.
    stop = tokens[2]
    ended = next(i for i, t in enumerate(tokens + [stop]) if t in (stop, END))
    got = serve(model, [dict(max_tokens=6, stop=[stop]), dict(max_tokens=6, stop=[stop], ignore_eos=True)])
    stopped, kept = got["replies"]
    assert stopped == {"tokens": tokens[:ended], "reason": 0}
    assert kept == first


def test_a_context_of_1000_holds_1008_and_chunk_0_runs_one_row_a_step(model):
    got = serve(model, [dict(max_tokens=3, ignore_eos=True)], "--ctx", "1000", "--chunk", "0")
    assert (got["capacity"], got["chunk"]) == (1008, 1)
    assert len(got["replies"][0]["tokens"]) == 3


SAMPLED = [
    pytest.param(dict(top_k=20), id="top_k 20: the GPU's candidates"),
    pytest.param(dict(top_p=0.5), id="top_p 0.5: candidates and the normaliser"),
    pytest.param(dict(top_p=0.999), id="top_p 0.999: beyond the candidates' mass, the whole row"),
    pytest.param(dict(top_k=100), id="top_k 100: the whole row"),
    pytest.param(dict(min_p=0.05), id="min_p: the whole row"),
]


@pytest.mark.parametrize("settings", SAMPLED)
def test_seeded_sampling_repeats_itself(model, settings):
    ask = dict(settings, temperature=1.0, max_tokens=6, ignore_eos=True)
    got = serve(model, [dict(ask, seed=7), dict(ask, seed=7), dict(ask, seed=8)])["replies"]
    assert got[0] == got[1] and len(got[0]["tokens"]) == 6
    assert all(0 <= t < 512 for r in got for t in r["tokens"])


def test_no_end_or_stop_id_comes_before_min_tokens(model):
    # All ids but ten stop a reply: the first three tokens, held back from stopping, are of those ten.
    free = set(range(100, 110))
    stops = [i for i in range(512) if i not in free]
    asked = [dict(temperature=t, seed=3, max_tokens=8, min_tokens=3, stop=stops) for t in (0.0, 1.0)]
    for reply in serve(model, asked)["replies"]:
        assert len(reply["tokens"]) >= 3 and set(reply["tokens"]) <= free, reply
        assert reply["reason"] == (1 if len(reply["tokens"]) == 8 else 0), reply
