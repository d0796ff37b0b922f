"""serve on a road that answers one user at a time (a tiny Gemma 4 on a simulated GPU): a request
that waits for the one before it has its stream begun after a second and its waiting comments
meanwhile, so a client's read time limit does not fire; and a request refused because the server
is stopping gets 503 as a server error, not 500 as the client's."""
import http.client
import json
import signal
import threading
import time

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM
from tests.e2e.serving import Served, free_port
from tests.fixtures.tiny_models import make_tiny_model

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")

# 900 tokens take about 20 s on the simulated GPU: the requests after it wait.
LONG = 900
HEADER_WITHIN = 4  # seconds


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    place = tmp_path_factory.mktemp("one-user")
    make_tiny_model("gemma4", place / "gemma-4-tiny", seed=5)
    return place


def serve(place):
    return Served(place, str(place / "gemma-4-tiny"), "--port", str(free_port()), "--ctx", "1024")


@pytest.fixture(scope="module")
def served(place):
    s = serve(place)
    yield s
    s.close()


def streamed(served, max_tokens):
    """A streamed chat request on a connection of its own, with its response (the header read)."""
    host, port = served.base.removeprefix("http://").split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=60)
    body = json.dumps({"model": "x", "messages": [{"role": "user", "content": "hi"}], "max_tokens": max_tokens,
                       "temperature": 0, "ignore_eos": True, "stream": True})
    conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
    response = conn.getresponse()
    assert response.status == 200
    return conn, response


def client(served, **kw):
    return openai.OpenAI(base_url=served.base + "/v1", api_key="unused", max_retries=0, **kw)


def test_a_request_waiting_for_the_one_before_it_is_answered_meanwhile(served):
    first, first_reply = streamed(served, LONG)
    assert first_reply.readline().startswith(b"data: {")  # generating
    asked = time.monotonic()
    waiting, waiting_reply = streamed(served, 3)
    assert time.monotonic() - asked < HEADER_WITHIN
    lines = [waiting_reply.readline() for _ in range(4)]
    assert lines[0].startswith(b'data: {"id":') and b'"role":"assistant"' in lines[0]
    assert lines[2:] == [b": waiting\n", b"\n"]
    waiting_reply.close()
    waiting.close()

    # A client with a read time limit of 3 s waits as long as it takes: the comments keep it reading.
    got = {}
    patient = client(served, timeout=3)

    def ask():
        stream = patient.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}],
                                                 max_tokens=3, temperature=0, stream=True,
                                                 extra_body={"ignore_eos": True})
        got["text"] = "".join(c.choices[0].delta.content or "" for c in stream if c.choices)

    asker = threading.Thread(target=ask)
    asker.start()
    asker.join(5)  # longer than the client's limit, with the first reply still going
    assert asker.is_alive()
    first_reply.close()  # the first reply's client leaves: its reply stops and the next one's turn comes
    first.close()
    asker.join(60)
    assert got.get("text")


def test_a_request_refused_while_stopping_is_a_server_error(place):
    s = serve(place)
    try:
        first, first_reply = streamed(s, LONG)
        assert first_reply.readline().startswith(b"data: {")
        caught = {}

        def ask_openai():
            try:
                client(s).chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}],
                                                  max_tokens=3)
            except openai.APIStatusError as e:
                caught["openai"] = (e.status_code, e.body["type"], e.body["message"])

        def ask_anthropic():
            claude = anthropic.Anthropic(base_url=s.base, api_key="unused", max_retries=0)
            try:
                claude.messages.create(model="x", max_tokens=3, messages=[{"role": "user", "content": "hi"}])
            except anthropic.APIStatusError as e:
                caught["anthropic"] = (e.status_code, e.body["error"]["type"], e.body["error"]["message"])

        askers = [threading.Thread(target=ask) for ask in (ask_openai, ask_anthropic)]
        for asker in askers:
            asker.start()
        time.sleep(0.5)  # their turn is after the first reply's (refused all the same when it comes later)
        s.proc.send_signal(signal.SIGTERM)
        for asker in askers:
            asker.join(30)
        assert caught == {"openai": (503, "server_error", "the server is stopping"),
                          "anthropic": (503, "api_error", "the server is stopping")}
        first_reply.close()
        first.close()
        assert s.proc.wait(timeout=30) == 143
    finally:
        if s.proc.poll() is None:
            s.proc.kill()
        s.log.close()
