"""The request loop command over the qwen4x engine on the simulated device (the tiny checkpoint over
its expert-offloaded pack with small codebooks, tests/engine/qx_serve/qx_serve_tool): the plain and
draft roads make the same greedy tokens, the top candidates name the first, a prompt that extends
the last one reuses the caches and makes what a fresh start makes, scoring the greedy tokens misses
none, the census lists the kernels of the steps, an id past the vocabulary is refused, and the end
of input ends the command with 0. Each run starts with a "set" of the copy mode (below)."""
import json
import os
import re
import subprocess

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM

pytest.importorskip("torch")
pytest.importorskip("transformers")

from tests.e2e.test_qwen4x_layer_step import write_sane_pack  # noqa: E402
from tests.fixtures.qwen4x_model import make_model, write_qwen4x  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "qx_serve" / "qx_serve_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the request loop command's tool")

GIB = 1 << 30
PROMPT = [5, 6, 7, 8, 9, 10]
# Every expert through the GPU's places: the first request's experts computed on the host agree
# only to rounding, which can flip a near tie of this tiny model's greedy tokens.
COPY = '{"set":{"mode":"copy"}}'


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    root = tmp_path_factory.mktemp("qx-serve")
    write_qwen4x(root / "model", make_model(layers=2, seed=5))
    write_sane_pack(root / "pack")
    return root


def serve(root, lines):
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    env["SIMGPU_MEMORY"] = env["SIMGPU_FREE_MEMORY"] = str(24 * GIB)
    r = subprocess.run([str(TOOL), str(root / "model"), str(root / "pack"), "--ctx=256", "--chunk=16"],
                       input="".join(x + "\n" for x in [COPY, *lines]), capture_output=True, text=True, env=env,
                       cwd=root, timeout=900)
    log = [re.sub(r"^\[ *\d+\.\d s\] ", "", x) for x in r.stderr.splitlines()]
    replies = [json.loads(x) for x in r.stdout.splitlines()]
    assert replies[0]["mode"] == "copy"
    return replies[1:], log, r.returncode


def ask(ids, **keys):
    return json.dumps({"ids": ids, "ignore_eos": True, **keys})


def test_requests_over_the_qwen4x_engine(root):
    lines = [ask(PROMPT, max_new=4, mtp=0, top=3), ask(PROMPT, max_new=4, mtp=2), "{}", '{"ids":[5,1024]}']
    replies, log, code = serve(root, lines)
    assert code == 0, "\n".join(log)
    plain, draft = replies[0], replies[1]
    made = plain["ids"]
    assert len(made) == 4 and all(i < 1024 for i in made)
    assert plain["reused"] == 0 and len(plain["token_ms"]) == 3
    assert plain["top"][0][0] == made[0]
    assert [p for _, p in plain["top"]] == sorted((p for _, p in plain["top"]), reverse=True)
    assert draft["ids"] == made and draft["drafted"] >= draft["accepted"]
    assert replies[2:] == [{"error": "a request with no ids"}, {"error": "token 1024: the vocabulary has 1024"}]
    assert "the GPU's free memory after the load: " in "\n".join(log)

    longer = PROMPT + made[:3] + [11]
    lines = [ask(PROMPT, max_new=4, mtp=0), ask(longer, max_new=3, mtp=0), ask(longer, max_new=3, mtp=0, reuse=False),
             ask(PROMPT + made, score_from=len(PROMPT)), '{"set":{"kprof":true}}', ask(PROMPT, max_new=3, mtp=0)]
    replies, log, code = serve(root, lines)
    assert code == 0, "\n".join(log)
    assert replies[0]["ids"] == made
    reused, restarted, scored = replies[1:4]
    assert reused["reused"] == len(PROMPT) + 3 and restarted["reused"] == 0
    assert reused["ids"] == restarted["ids"]
    assert scored["n"] == 4 and scored["miss"] == 0 and None not in scored["lps"]
    census = [x for x in log if x.startswith("kernel census: 2 steps, ")]
    assert len(census) == 1
    kernels = log[log.index(census[0]) + 1:]
    assert kernels and kernels[0].startswith("  pk_")
