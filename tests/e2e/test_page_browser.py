"""The chat page middleware under uvicorn, in front of a small OpenAI-style ASGI app (vLLM's own
needs a GPU): what the wire carries, what headless Chromium renders under the page's policy, and
the page itself, byte for byte the engine's built-in one."""

import json
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import pytest

from pelk_gpu import page
from tests.conftest import ROOT
from tests.e2e.test_server_page import BUILD, Server, browser, make_tiny_model, open_page, page_elsewhere  # noqa: F401

uvicorn = pytest.importorskip("uvicorn")
sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))
import fakeserve  # noqa: E402

MODEL = "test/wrapped"
ANSWER = ["Hello", " from the", " wrapped app."]
TOO_LONG = ("This prompt has 5000 tokens, more than the maximum context length of 4096 tokens (a longer context, "
            "up to 32768 tokens: --context N)")


async def openai_app(scope, receive, send):
    """Lists one model and streams a scripted answer."""
    if scope["type"] == "lifespan":
        return await fakeserve.lifespan(receive, send)
    if scope["type"] == "websocket":
        await receive()
        await send({"type": "websocket.accept"})
        await send({"type": "websocket.close", "code": 1000})
        return
    if scope["path"] == "/v1/models":
        body = json.dumps({"object": "list", "data": [{"id": MODEL, "object": "model", "max_model_len": 4096}]})
        await send({"type": "http.response.start", "status": 200, "headers": [(b"content-type", b"application/json")]})
        await send({"type": "http.response.body", "body": body.encode()})
        return
    if scope["path"] == "/v1/chat/completions" and scope["method"] == "POST":
        if json.loads(await fakeserve.read_body(receive))["messages"][-1]["content"].startswith("LONG"):
            # The refusal of a prompt too long for the window, where a longer one is to be had.
            refusal = {"error": {"message": TOO_LONG, "type": "invalid_request_error", "code": 400}}
            await send({"type": "http.response.start", "status": 400,
                        "headers": [(b"content-type", b"application/json")]})
            await send({"type": "http.response.body", "body": json.dumps(refusal).encode()})
            return
        await send({"type": "http.response.start", "status": 200,
                    "headers": [(b"content-type", b"text/event-stream")]})
        chunks = [{"choices": [{"index": 0, "delta": {"content": t}, "finish_reason": None}]} for t in ANSWER]
        chunks += [{"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
                   {"choices": [], "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}}]
        for c in chunks:
            await send({"type": "http.response.body", "body": b"data: " + json.dumps(c).encode() + b"\n\n",
                        "more_body": True})
        await send({"type": "http.response.body", "body": b"data: [DONE]\n\n"})
        return
    await send({"type": "http.response.start", "status": 404, "headers": []})
    await send({"type": "http.response.body", "body": b"{}"})


class Recorded:
    """Keeps the status of every answer the middleware gives, by path."""

    def __init__(self, app):
        self.app, self.statuses = app, []

    async def __call__(self, scope, receive, send):
        async def sending(event):
            if event["type"] == "http.response.start":
                self.statuses.append((scope["path"], event["status"]))
            await send(event)
        await self.app(scope, receive, sending)


@pytest.fixture(scope="module")
def served():
    mp = pytest.MonkeyPatch()
    mp.setenv("PELK_LOCAL_ONLY", "1")
    app = Recorded(page.ChatPage(openai_app))
    mp.undo()
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=port, ws="websockets-sansio", lifespan="on",
                                           log_level="warning"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    end = time.monotonic() + 20
    while not server.started and time.monotonic() < end:
        time.sleep(0.05)
    assert server.started
    app.port = port
    yield app
    server.should_exit = True
    thread.join(timeout=10)


def curl(*args):
    return subprocess.run(["curl", "-s", "-i", *args], capture_output=True, text=True, timeout=30).stdout


def test_the_wire(served):
    url = f"http://127.0.0.1:{served.port}/"
    head = curl("-I", url)
    assert head.startswith("HTTP/1.1 200")
    for name, value in page.HEADERS + [(b"content-length", str(len(page.HTML)).encode())]:
        assert f"\n{name.decode()}: {value.decode()}\n" in head
    assert curl(url + "?x=1").encode().endswith(page.HTML)

    refused = curl("-H", "Host: evil.example:80", url)
    assert refused.startswith("HTTP/1.1 421")
    why = "this server answers to localhost, 127.0.0.1 and [::1], not to 'evil.example:80' (pelk serve --host sets another address)"
    assert refused.endswith(json.dumps({"error": {"message": why, "type": "Forbidden", "code": 421}}))
    assert curl("-H", "Origin: http://evil.example", url + "v1/models").startswith("HTTP/1.1 403")
    assert curl(url + "v1/models").startswith("HTTP/1.1 200")


@pytest.mark.parametrize("host, status", [("evil.example", b"403"), ("127.0.0.1", b"101")])
def test_websocket_checks(served, host, status):
    # uvicorn answers a close before the handshake with 403; the app accepts what reaches it
    with socket.create_connection(("127.0.0.1", served.port), timeout=10) as s:
        s.sendall(f"GET /ws HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n".encode())
        line = s.recv(4096).split(b"\r\n")[0]
    assert line.startswith(b"HTTP/1.1 " + status)


def test_the_page_chats_in_chromium(served, browser):  # noqa: F811
    open_page(browser, f"http://localhost:{served.port}/")
    assert browser.wait_for("document.title.startsWith('Pelk · ') && document.title") == "Pelk · " + MODEL
    assert "4,096-token window" in browser.eval("document.getElementById('model').textContent")
    browser.eval("document.getElementById('box').value = 'hi'; document.getElementById('send').click(); true")
    browser.wait_for("document.getElementById('status').textContent === 'Answer ready'")
    assert browser.eval("document.querySelector('.model .answer').textContent") == "".join(ANSWER)


def test_a_message_too_long_alone_is_told_with_the_longer_window(served, browser):  # noqa: F811
    """The first message is the whole refused prompt: its count is the refusal's. After a turn, a server
    that cannot count a message alone (no count_tokens route here) gets the advice of a new chat."""
    open_page(browser, f"http://localhost:{served.port}/")
    browser.wait_for("document.title.startsWith('Pelk · ')")
    notice = "document.getElementById('notice-text').textContent"
    for earlier, told in (([], "This message alone does not fit the model's window of 4,096 tokens: it comes to "
                                "5,000, 905 more than fit with room for a reply. Shorten it, or start the model with a "
                                "longer window: --context N."),
                          (["hi"], "This conversation is longer than the model's window (4,096 tokens). Start a new "
                                   "chat.")):
        browser.eval("document.getElementById('new').click(); true")
        for text in earlier:
            browser.eval(f"document.getElementById('box').value = {json.dumps(text)}; "
                         "document.getElementById('send').click(); true")
            browser.wait_for("document.getElementById('status').textContent === 'Answer ready'")
        browser.eval("document.getElementById('box').value = 'LONG text'; document.getElementById('send').click(); true")
        browser.wait_for("document.getElementById('status').textContent === 'The request failed'")
        assert browser.eval(notice) == told


def test_a_page_of_another_port_is_refused(served, browser, tmp_path):  # noqa: F811
    with page_elsewhere(browser, tmp_path):
        served.statuses.clear()
        result = browser.eval(f"fetch('http://127.0.0.1:{served.port}/v1/models').then(r => 'read', e => 'blocked')")
    assert result == "blocked"
    assert served.statuses == [("/v1/models", 403)]


def test_one_page_for_both_halves(tmp_path):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    s = Server(BUILD, make_tiny_model(tmp_path / "model"))
    try:
        with urllib.request.urlopen(s.base + "/") as r:
            assert r.read() == page.HTML
    finally:
        s.close()
