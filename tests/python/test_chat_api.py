"""The chat's client of the OpenAI-style API against a server that plays byte transcripts."""

import http.client
import json
import socket

import openai
import pytest

from pelk_gpu import chat
from tests.fixtures.scripted_http import ScriptedServer, answer, chunked, delta, events

CUT, EARLY = "a message arrived cut in two", "the connection closed before the answer was finished"


@pytest.fixture(scope="module")
def server():
    with ScriptedServer() as s:
        yield s


def read(server, *transcripts, think=True, token=None):
    """What Api.stream hands out, and the exception that ended it (or None)."""
    server.play(*transcripts)
    got = []
    try:
        for item in chat.Api(server.url, token=token).stream("m", [{"role": "user", "content": "hi"}], think):
            got.append(item)
    except (chat.StreamError, chat.ApiError) as e:
        return got, (type(e).__name__, str(e), getattr(e, "server", getattr(e, "status", None)))
    return got, None


SSE = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"

STREAMS = [
    ("comments and other fields only",
     SSE + b": ping\n\nevent: message\nid: 3\ndata: [DONE]\n\n", [], None),
    ("DONE without a blank, trailing blanks, no final line feed",
     SSE + b"data:[DONE]", [], None),
    ("DONE with blanks and a carriage return", SSE + b"data:  [DONE] \r\n", [], None),
    ("reasoning falls back to reasoning",
     events({"choices": [{"delta": {"reasoning_content": "", "reasoning": "r", "content": "c"}}]}),
     [("reasoning", "r"), ("content", "c")], None),
    ("reasoning_content wins",
     events({"choices": [{"delta": {"reasoning_content": "x", "reasoning": "y"}}]}), [("reasoning", "x")], None),
    ("a finish with an empty delta ends it, no DONE needed",
     events({"choices": [{"delta": {}, "finish_reason": "length"}]}, done=False), [("finish", "length")], None),
    ("cut before the finish", events(delta("a"), delta("b"), done=False),
     [("content", "a"), ("content", "b")], ("StreamError", EARLY, False)),
    ("no events at all", events(done=False), [], ("StreamError", EARLY, False)),
    ("usage alone", events({"usage": {"total_tokens": 321}, "choices": []}), [("usage", 321)], None),
    ("empty usage", events({"usage": {}, "choices": []}), [], None),
    ("usage without a total", events({"usage": {"prompt_tokens": 4}}), [("usage", 0)], None),
    ("order inside one event",
     events({"usage": {"total_tokens": 9}, "choices": [
         {"delta": {"reasoning": "t", "content": "c"}, "finish_reason": "stop"},
         {"delta": {"content": "d"}}]}),
     [("usage", 9), ("reasoning", "t"), ("content", "c"), ("finish", "stop"), ("content", "d")], None),
    ("an empty payload", events(b"", delta("x")), [], ("StreamError", CUT, False)),
    ("an object over two data lines", SSE + b'data: {"choices":\ndata: []}\n\n', [], ("StreamError", CUT, False)),
    ("bytes that are not UTF-8", events(b'{"x": "\xff"}'), [], ("StreamError", CUT, False)),
    ("UTF-16 is no JSON event here", events('{"a": 1}'.encode("utf-16")), [], ("StreamError", CUT, False)),
    ("a whole JSON answer, no events",
     answer(200, json.dumps({"choices": [{"message": {"content": "x"}}]}) + "\n", length=False), [],
     ("StreamError", EARLY, False)),
    ("error object", events(delta("a"), {"error": {"message": "boom"}}), [("content", "a")],
     ("StreamError", "boom", True)),
    ("error text", events({"error": "boom"}), [], ("StreamError", "boom", True)),
    ("error object without a message", events({"error": {"code": 3}}), [], ("StreamError", '{"code": 3}', True)),
    ("error null is no error", events({"error": None, **delta("x", finish="stop")}),
     [("content", "x"), ("finish", "stop")], None),
    ("content after the finish and a late error",
     events(delta(finish="stop"), {"error": "late"}, done=False), [("finish", "stop")],
     ("StreamError", "late", True)),
    ("an event that is not an object", events("[1, 2]"), [], ("StreamError", chat.SHAPE, False)),
    ("choices of another shape", events({"choices": [3]}), [], ("StreamError", chat.SHAPE, False)),
    ("refused with JSON", answer(400, json.dumps({"error": {"message": "too long: max_model_len"}})), [],
     ("ApiError", "too long: max_model_len", 400)),
    ("refused with plain text", answer(503, "busy\n"), [], ("ApiError", "busy\n", 503)),
    ("chunked and whole", chunked(b"data: " + json.dumps(delta("x", finish="stop")).encode() + b"\n\n"),
     [("content", "x"), ("finish", "stop")], None),
]


@pytest.mark.parametrize("what, transcript, items, error", STREAMS, ids=[s[0] for s in STREAMS])
def test_stream(server, what, transcript, items, error):
    assert read(server, transcript) == (items, error)


def test_broken_transports(server):
    server.play(chunked(b"data: " + json.dumps(delta("x")).encode() + b"\n\n", last=False))
    stream = chat.Api(server.url).stream("m", [])
    assert next(stream) == ("content", "x")
    with pytest.raises(http.client.HTTPException):
        next(stream)
    closed = socket.socket()
    closed.bind(("127.0.0.1", 0))
    port = closed.getsockname()[1]
    closed.close()
    with pytest.raises(OSError):
        list(chat.Api(f"http://127.0.0.1:{port}").stream("m", []))
    with pytest.raises(OSError):
        chat.Api(f"http://127.0.0.1:{port}").status("/health")


def test_nothing_goes_out_before_the_first_item(server):
    server.play(events(delta("x", finish="stop")))
    stream = chat.Api(server.url).stream("m", [])
    assert server.requests == []
    assert list(stream) == [("content", "x"), ("finish", "stop")]


@pytest.mark.parametrize("think, token", [(True, None), (False, ""), (True, "sk-1")])
def test_request_body_and_headers(server, think, token):
    messages = [{"role": "user", "content": "naïve 🙂"}, {"role": "assistant", "content": "ok"}]
    server.play(events(delta(finish="stop")))
    list(chat.Api(server.url + "/ignored/path", token=token).stream("tiny", messages, think))
    sent = server.requests[0]
    assert sent["line"] == "POST /v1/chat/completions HTTP/1.1"
    assert sent["body"] == json.dumps({"model": "tiny", "messages": messages, "stream": True,
                                       "stream_options": {"include_usage": True},
                                       "chat_template_kwargs": {"enable_thinking": think}}).encode()
    assert sent["headers"]["Content-Type"] == "application/json"
    assert sent["headers"].get("Authorization") == (f"Bearer {token}" if token else None)


def test_openai_client_reads_the_same_streams(server):
    well_formed = [s for s in STREAMS if s[3] is None and any(k in ("content", "reasoning", "finish")
                                                              for k, _ in s[2])]
    assert len(well_formed) >= 4
    for what, transcript, items, _ in well_formed:
        server.play(transcript)
        client = openai.OpenAI(base_url=server.url + "/v1", api_key="k", max_retries=0)
        content, reasoning, finish = "", "", []
        for event in client.chat.completions.create(model="m", messages=[], stream=True):
            for c in event.choices:
                extra = c.delta.model_extra or {}
                content += c.delta.content or ""
                reasoning += extra.get("reasoning_content") or extra.get("reasoning") or ""
                finish += [c.finish_reason] if c.finish_reason else []
        assert content == "".join(v for k, v in items if k == "content"), what
        assert reasoning == "".join(v for k, v in items if k == "reasoning"), what
        assert finish == [v for k, v in items if k == "finish"], what


def test_single_requests(server):
    api = chat.Api(server.url, token="sk")
    server.play(answer(503, "starting"))
    assert api.status("/health") == 503
    assert server.requests[0]["line"] == "GET /health HTTP/1.1"
    assert server.requests[0]["headers"]["Authorization"] == "Bearer sk"
    listing = {"data": [{"id": "a", "max_model_len": 8192}, {"id": "b"}]}
    server.play(answer(200, json.dumps(listing)), answer(200, json.dumps({"data": [{"id": "a", "max_model_len": None}]})),
                answer(200, json.dumps({"data": [{"id": "a"}]})), answer(401, json.dumps({"message": "key"})),
                answer(200, "not json"))
    assert api.model() == ("a", 8192)
    assert api.model() == ("a", 0)
    assert api.model() == ("a", 0)
    with pytest.raises(chat.ApiError) as e:
        api.model()
    assert (e.value.status, e.value.message) == (401, "key")
    with pytest.raises(ValueError):
        api.get("/v1/models")


@pytest.mark.parametrize("base, host, port", [
    ("http://127.0.0.1:8000", "127.0.0.1", 8000),
    ("http://LocalHost", "localhost", 80),
    ("http://[::1]:9/v1", "::1", 9),
    ("http://h:0", "h", 80),
])
def test_base_address(base, host, port):
    api = chat.Api(base)
    assert (api.host, api.port, api.timeout, api.token) == (host, port, 3600, None)
    assert api._conn().timeout == 3600 and api._conn(7).timeout == 7


@pytest.mark.parametrize("base, words", [("https://h:8000", "https"), ("ftp://h", "ftp"), ("h:80", "h"),
                                         ("http://h:70000", "out of range")])
def test_refused_base_addresses(base, words):
    with pytest.raises(ValueError, match=words):
        chat.Api(base)


def test_headers():
    assert chat.Api("http://h", token="t")._headers({"Authorization": "x", "A": "b"}) == {
        "Authorization": "Bearer t", "A": "b"}
    assert chat.Api("http://h", token="")._headers() == {}


@pytest.mark.parametrize("body, text", [
    (b'{"error": {"message": "m"}}', "m"),
    (b'{"message": "m"}', "m"),
    (b'{"error": {}, "message": "m"}', "m"),
    (b'{"error": "e"}', '{"error": "e"}'),
    (b"not json", "not json"),
    (b"x" * 400, "x" * 300),
    (b'"quoted"', '"quoted"'),
    (b"\xff bad", "\ufffd bad"),
    (b'{"detail": 1}', '{"detail": 1}'),
])
def test_message(body, text):
    assert chat._message(body) == text


@pytest.mark.parametrize("message, full", [
    ("This model's maximum context length is 8192 tokens", True),
    ("prompt longer than MAX_MODEL_LEN", True),
    ("context window exceeded", True),
    ("Context Length too big", True),
    ("context  length", False),
    ("bad request", False),
])
def test_context_full(message, full):
    assert chat.ApiError(400, message).context_full is full


def test_full_message():
    assert chat.full_message(32768) == ("This conversation is longer than the model's window (32,768 tokens). "
                                        "Start a new chat with /clear.")
    assert chat.full_message(0, chat=False) == ("This prompt is longer than the model's window. "
                                                "Shorten it, or start pelk with a larger --context.")
    assert chat.full_message(None, False).startswith("This prompt is longer than the model's window.")
