"""The chat page middleware called directly through ASGI: the page, the local-only checks and
what reaches the wrapped application."""

import asyncio
import json

import pytest

from pelk_gpu import page


def call(scope, local=True, monkeypatch=None):
    """(events sent, scopes the wrapped app saw) for one call."""
    sent, seen = [], []

    async def app(s, receive, send):
        seen.append(s)
        await send({"type": "app"})

    async def receive():
        raise AssertionError("the middleware read the request")

    async def send(event):
        sent.append(event)

    middleware = page.ChatPage(app)
    middleware.local_only = local
    asyncio.run(middleware(scope, receive, send))
    return sent, seen


def http(path="/", method="GET", **headers):
    return {"type": "http", "method": method, "path": path, "query_string": b"",
            "headers": [(k.replace("_", "-").encode(), v if isinstance(v, bytes) else v.encode())
                        for k, v in headers.items()]}


HOST_HINT = " (pelk serve --host sets another address)"
ORIGIN_HINT = (" (to let a web app of your own in: pelk serve MODEL --host 127.0.0.1 -- --allowed-origins "
               "'[\"http://localhost:5173\"]', which leaves the origins to vLLM)")

CHECKS = [
    # host, origin -> status or None (accepted)
    ("localhost:8000", None, None),
    ("localhost:8000", "http://localhost:8000", None),
    ("[::1]:8000", "http://[::1]:8000", None),
    ("LOCALHOST:8000", "http://localhost:8000", None),
    (" 127.0.0.1 ", None, None),
    (None, None, None),
    ("", "", None),
    (None, "http://", None),
    ("localhost:8000", "http://127.0.0.1:8000", 403),
    ("localhost:8000", "https://localhost:8000", 403),
    ("localhost:8000", "null", 403),
    (None, "http://localhost:8000", 403),
    ("10.0.0.2:8000", None, 421),
    ("127.0.0.2", None, 421),
    ("localhost.", None, 421),
    ("[0:0:0:0:0:0:0:1]:8000", None, 421),
    ("::1", None, 421),
    ("[::1", None, 421),
    ("10.0.0.2", "http://10.0.0.2", 421),
]


@pytest.mark.parametrize("host, origin, status", CHECKS)
def test_refusal(host, origin, status):
    headers = {k: v.encode("latin-1") for k, v in (("host", host), ("origin", origin)) if v is not None}
    got = page.refusal({k.encode(): v for k, v in headers.items()})
    assert (got and got[0]) == status
    if status == 421:
        assert got[1] == ("this server answers to localhost, 127.0.0.1 and [::1], not to " + repr(host[:80])
                          + HOST_HINT)
    if status == 403:
        assert got[1] == "this server answers to its own page, not to a script from " + repr(origin) + ORIGIN_HINT


def test_the_421_answer_on_the_wire():
    sent, seen = call(http(host="10.0.0.2:8000"))
    assert seen == []
    why = "this server answers to localhost, 127.0.0.1 and [::1], not to '10.0.0.2:8000'" + HOST_HINT
    body = json.dumps({"error": {"message": why, "type": "Forbidden", "code": 421}}).encode()
    assert sent == [{"type": "http.response.start", "status": 421,
                     "headers": [(b"content-type", b"application/json"), (b"content-length", str(len(body)).encode())]},
                    {"type": "http.response.body", "body": body}]


@pytest.mark.parametrize("value, quoted, in_json", [
    (b"\xe9.example", "'\u00e9.example'", "'\\u00e9.example'"),
    (b"a\x85b", "'a\\x85b'", "'a\\\\x85b'"),
    (b"it's", '"it\'s"', '\\"it\'s\\"'),
    (b"a\tb\\", "'a\\tb\\\\'", "'a\\\\tb\\\\\\\\'"),
    (b"x" * 100, repr("x" * 80), repr("x" * 80)),
])
def test_quoted_forms(value, quoted, in_json):
    sent, _ = call(http(host=value))
    message = json.loads(sent[1]["body"])["error"]["message"]
    assert message == "this server answers to localhost, 127.0.0.1 and [::1], not to " + quoted + HOST_HINT
    assert in_json in sent[1]["body"].decode("ascii")


def test_the_last_host_header_wins():
    scope = http()
    scope["headers"] = [(b"host", b"localhost:1"), (b"host", b"evil:1")]
    assert call(scope)[0][0]["status"] == 421
    scope["headers"] = [(b"host", b"evil:1"), (b"host", b"localhost:1")]
    assert call(scope)[0][0]["status"] == 200


@pytest.mark.parametrize("method, path, headers, gets", [
    ("GET", "/", {"host": "localhost:8000"}, "page"),
    ("HEAD", "/", {"host": "localhost:8000"}, "head"),
    ("GET", "/", {"host": "evil:8000"}, 421),
    ("GET", "/index.html", {"host": "localhost:8000"}, "app"),
    ("POST", "/", {}, "app"),
    ("OPTIONS", "/", {}, "app"),
    ("GET", "/v1/models", {"host": "localhost:8000", "origin": "http://evil"}, 403),
])
def test_what_each_request_gets(method, path, headers, gets):
    sent, seen = call(http(path, method, **headers))
    if gets == "app":
        assert sent == [{"type": "app"}] and len(seen) == 1
        return
    assert seen == []
    if isinstance(gets, int):
        assert sent[0]["status"] == gets
        return
    assert sent[0] == {"type": "http.response.start", "status": 200,
                       "headers": page.HEADERS + [(b"content-length", str(len(page.HTML)).encode())]}
    assert sent[1] == {"type": "http.response.body", "body": page.HTML if gets == "page" else b""}
    assert len(page.HEADERS) == 5


def test_a_query_string_is_not_the_path():
    scope = http()
    scope["query_string"] = b"x=1"
    assert call(scope)[0][1]["body"] == page.HTML


def test_websockets_and_lifespan():
    ws = {"type": "websocket", "path": "/ws", "headers": [(b"host", b"evil:1")]}
    assert call(ws) == ([{"type": "websocket.close", "code": 1008}], [])
    ws["headers"] = [(b"host", b"127.0.0.1:1")]
    sent, seen = call(ws)
    assert sent == [{"type": "app"}] and seen == [ws]
    life = {"type": "lifespan"}
    assert call(life) == ([{"type": "app"}], [life])
    assert call(life, local=False) == ([{"type": "app"}], [life])


@pytest.mark.parametrize("value, local", [(None, False), ("0", False), ("true", False), ("1 ", False), ("1", True)])
def test_local_only_is_exactly_1(monkeypatch, value, local):
    if value is None:
        monkeypatch.delenv("PELK_LOCAL_ONLY", raising=False)
    else:
        monkeypatch.setenv("PELK_LOCAL_ONLY", value)
    middleware = page.ChatPage(None)
    assert middleware.local_only is local
    if not local:
        sent, _ = call(http(host="evil.example", origin="http://evil.example"), local=False)
        assert sent[0]["status"] == 200


@pytest.mark.parametrize("port", [8000, "8000"])
def test_own_origins(port):
    assert page.own_origins(port) == ["http://localhost:8000", "http://127.0.0.1:8000", "http://[::1]:8000"]


@pytest.mark.parametrize("host, name", [("LocalHost:8000", "localhost"), ("[::1]:8000", "[::1]"),
                                        (" 127.0.0.1 ", "127.0.0.1"), ("::1", ""), ("[::1", "[")])
def test_hostname(host, name):
    assert page._hostname(host) == name
