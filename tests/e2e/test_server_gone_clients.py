"""A whole (not streamed) reply whose client has gone is stopped while its tokens come, and its place
in the engine freed, on a simulated GPU: the official openai and anthropic clients give up on a long
reply after their time limit (the openai client after its retries too), and the server's slots are
free again within a bound, long before the replies would have ended."""
import json
import time
import urllib.request

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM
from tests.e2e.serving import Served, free_port, prepared_pack
from tests.e2e.test_run_serve import tiny_chat_model

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")

# A reply of 4000 tokens takes more than a minute on the simulated GPU: a client that waits 3 s
# leaves it in the middle.
LONG = 4000
FREED_WITHIN = 5  # seconds after the client gave up


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    place = tmp_path_factory.mktemp("gone")
    model = tiny_chat_model(place / "Qwen3-tiny", max_position_embeddings=4096)
    s = Served(place, prepared_pack(place, model), "--port", str(free_port()), "--ctx", "4096", "--users", "4")
    yield s
    s.close()


def stats(served):
    with urllib.request.urlopen(served.base + "/stats", timeout=10) as r:
        return json.loads(r.read())


def ask_chat(served, retries):
    client = openai.OpenAI(base_url=served.base + "/v1", api_key="unused", timeout=3, max_retries=retries)
    client.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}], max_tokens=LONG,
                                   temperature=0, extra_body={"ignore_eos": True})


def ask_completion(served, retries):
    client = openai.OpenAI(base_url=served.base + "/v1", api_key="unused", timeout=3, max_retries=retries)
    client.completions.create(model="x", prompt="hi", max_tokens=LONG, temperature=0, extra_body={"ignore_eos": True})


def ask_message(served, retries):
    client = anthropic.Anthropic(base_url=served.base, api_key="unused", timeout=3, max_retries=retries)
    client.messages.create(model="x", max_tokens=LONG, messages=[{"role": "user", "content": "hi"}],
                           extra_body={"temperature": 0})


@pytest.mark.parametrize("ask,retries", [
    pytest.param(ask_chat, 2, id="chat, the openai client's two retries"),
    pytest.param(ask_completion, 0, id="completion"),
    pytest.param(ask_message, 0, id="messages, the anthropic client"),
])
def test_a_whole_reply_nobody_waits_for_frees_its_slot(served, ask, retries):
    with pytest.raises((openai.APITimeoutError, anthropic.APITimeoutError)):
        ask(served, retries)
    gave_up = time.monotonic()
    while stats(served)["running"] or stats(served)["waiting"]:
        assert time.monotonic() - gave_up < FREED_WITHIN, stats(served)
        time.sleep(0.05)
    # The slots serve the next client at once.
    client = openai.OpenAI(base_url=served.base + "/v1", api_key="unused", max_retries=0)
    r = client.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}], max_tokens=3,
                                       temperature=0, extra_body={"ignore_eos": True})
    assert r.usage.completion_tokens == 3
