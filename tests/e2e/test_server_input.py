"""Bad input over raw sockets: malformed request lines, huge headers and bodies, slow and
silent clients, bad JSON, wrong types, unknown fields, invalid UTF-8 and more than 64
connections, each with its answer, and the server still serving afterwards."""
import json
import socket
import subprocess
import sys
import threading
import time

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import Server, make_tiny_model  # noqa: E402


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    return make_tiny_model(tmp_path_factory.mktemp("model"))


@pytest.fixture(scope="module")
def server(model_dir):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    s = Server(BUILD, model_dir)
    yield s
    s.close()


def exchange(port, data, read_timeout=10, half_close=False):
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as s:
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)  # nothing more comes
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
    return out


def status_and_body(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), body


def post(port, path, body, extra=b""):
    body = body if isinstance(body, bytes) else body.encode()
    return exchange(port, b"POST " + path.encode() + b" HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
                    + str(len(body)).encode() + b"\r\n" + extra + b"\r\n" + body)


def healthy(port):
    return status_and_body(exchange(port, b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n")) == (200, b'{"status":"ok"}')


@pytest.mark.parametrize(
    "request_bytes,status,message",
    [
        (b"\r\n\r\n", 404, "not found"),
        (b"GARBAGE\r\n\r\n", 404, "not found"),
        (b"GET\r\n\r\n", 404, "not found"),
        (b"\xff\xfe /x HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "not found"),
        (b"DELETE /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n", 405, "method not allowed"),
        (b"GET /v1/messages/count_tokens HTTP/1.1\r\nHost: localhost\r\n\r\n", 404, "not found"),
        (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 16777217\r\n\r\n", 400,
         "the request's body is too large"),
        (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nabc", 400, "failed to fill whole buffer"),
        (b"GET / HTTP/1.1\r\nHost: localhost\r\n" + b"X-A: b\r\n" * 257 + b"\r\n", 431, "the request has more than 256 headers"),
        (b"GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + b"a" * 70000 + b"\r\n\r\n", 431, "the request's header block is over 64 KiB"),
    ],
)
def test_malformed_requests(server, request_bytes, status, message):
    got, body = status_and_body(exchange(server.port, request_bytes, half_close=True))
    assert got == status
    assert json.loads(body)["error"]["message"] == message
    assert healthy(server.port)


def test_header_block_exactly_at_the_budget_is_read(server):
    line = b"GET /health HTTP/1.1\r\nHost: localhost\r\n"
    filler = 65536 - len(line) - len(b"X: \r\n") - 2
    assert status_and_body(exchange(server.port, line + b"X: " + b"a" * filler + b"\r\n\r\n"))[0] == 200


@pytest.mark.parametrize(
    "body,message",
    [
        (b"{not json", "the body is not JSON"),
        (b'{"messages": [{"role": "user", "content": "\xff\xfe"}]}', "the body is not JSON"),
        (b"[1, 2]", "no messages"),
        (b'{"messages": "hi"}', "no messages"),
        (b'{"messages": [{"content": "hi"}]}', "a message with no role"),
        (b'{"messages": [{"role": "user", "content": 5}]}', "a message whose content is not text"),
        (b'{"messages": [{"role": "user", "content": [{"type": "image_url"}]}]}',
         'a message part of type "image_url": this model reads text only'),
        (b'{"messages": [{"role": "user", "content": "hi"}], "temperature": "hot"}', "`temperature` must be a number."),
        (b'{"messages": [{"role": "user", "content": "hi"}], "n": 2.5}', "`n` must be an integer."),
        (b'{"messages": [{"role": "user", "content": "hi"}], "logit_bias": {"x": 1}}',
         'logit_bias contains key(s) that cannot be converted to integer token IDs: ["x"]'),
        (b'{"messages": [{"role": "user", "content": "hi"}], "stop_token_ids": [-1]}',
         "token_id(s) [-1] in stop_token_ids contain out-of-vocab token ids. Vocabulary size: "),
        (b'{"messages": [{"role": "user", "content": "hi"}], "tools": []}', "`tools` must not be an empty array."),
        (b'{"messages": [{"role": "user", "content": "hi"}], "n": 2, "temperature": 0}',
         "n must be 1 when using greedy sampling, got 2."),
    ],
)
def test_bad_chat_bodies(server, body, message):
    got, answer = status_and_body(post(server.port, "/v1/chat/completions", body))
    assert got == 400
    assert json.loads(answer)["error"]["message"].startswith(message)


def test_unknown_fields_warn_once_and_are_ignored(model_dir):
    s = Server(BUILD, model_dir)
    try:
        body = json.dumps({"messages": [{"role": "user", "content": "hi"}], "max_tokens": 5, "frobnicate": 1})
        for _ in range(2):
            assert status_and_body(post(s.port, "/v1/chat/completions", body))[0] == 200
    finally:
        s.proc.kill()
        err = s.proc.communicate()[1]
    assert err.count('a chat request has a field this server does not know, "frobnicate": it has no effect') == 1


def test_anthropic_bad_bodies(server):
    got, body = status_and_body(post(server.port, "/v1/messages", b'{"model": "x"}'))
    assert got == 400
    assert json.loads(body) == {"type": "error", "error": {"type": "invalid_request_error",
                                                            "message": "messages: Field required"}}


def test_silent_client_holds_only_its_own_connection(server):
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.settimeout(40)
        s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n")  # and then nothing more
        # A slow client holds only its own connection: others are served meanwhile.
        assert healthy(server.port)


def test_more_than_64_connections(server):
    held = []
    try:
        for _ in range(64):
            s = socket.create_connection(("127.0.0.1", server.port))
            s.sendall(b"GET /health HTTP/1.1\r\nHost: localhost\r\n")  # mid-request
            held.append(s)
        time.sleep(0.3)
        got, body = status_and_body(exchange(server.port, b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"))
        assert got == 503
        assert json.loads(body) == {"error": {"message": "too many connections", "type": "server_error",
                                              "code": 503}}
        held.pop().close()
        deadline = time.time() + 5
        while not healthy(server.port):
            assert time.time() < deadline
            time.sleep(0.05)
    finally:
        for s in held:
            s.close()


def test_bounded_load(server):
    """200 chat requests from 16 threads on loopback: every one gets a whole, correct answer."""
    body = json.dumps({"messages": [{"role": "user", "content": "load"}], "max_tokens": 64})
    failures = []

    def worker(count):
        for _ in range(count):
            try:
                raw = post(server.port, "/v1/chat/completions", body)
                status, answer = status_and_body(raw)
                if status == 503:
                    continue  # over the connection limit: refused whole, which is allowed
                reply = json.loads(answer)
                if reply["choices"][0]["message"]["content"] != "Hello! You said: load":
                    failures.append(reply)
            except Exception as e:  # noqa: BLE001
                failures.append(repr(e))

    threads = [threading.Thread(target=worker, args=(13,)) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not failures
    assert healthy(server.port)


def test_expect_continue(server):
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        body = json.dumps({"messages": [{"role": "user", "content": "hi"}]}).encode()
        s.sendall(b"POST /v1/messages/count_tokens HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
        assert s.recv(100) == b"HTTP/1.1 100 Continue\r\n\r\n"
        s.sendall(body)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    status, answer = status_and_body(out)
    assert status == 200 and json.loads(answer)["input_tokens"] > 0


def test_api_key(model_dir):
    s = Server(BUILD, model_dir, "--api-key", "sesame")
    try:
        refused = exchange(s.port, b"GET /v1/models HTTP/1.1\r\nHost: localhost\r\n\r\n")
        assert status_and_body(refused)[0] == 401 and b"\r\nWWW-Authenticate: Bearer\r\n" in refused
        ok = exchange(s.port, b"GET /v1/models HTTP/1.1\r\nHost: localhost\r\nAuthorization: bearer sesame\r\n\r\n")
        assert status_and_body(ok)[0] == 200
        two_spaces = exchange(s.port, b"GET /v1/models HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer  sesame\r\n\r\n")
        assert status_and_body(two_spaces)[0] == 401
        assert healthy(s.port)
    finally:
        s.close()


def test_loopback_host_keeps_the_checks(model_dir):
    s = Server(BUILD, model_dir, "--host", "127.0.0.1")
    try:
        assert status_and_body(exchange(s.port, b"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n"))[0] == 421
    finally:
        s.close()


SHAPE = "`prompt` must be a string, a list of strings, a list of token ids or a list of lists of token ids"
VOCAB = "a prompt of token ids with one that is not a token of the vocabulary (size "


@pytest.mark.parametrize(
    "prompt,message",
    [
        ([], "Either prompt or prompt_embeds must be provided and non-empty."),
        ("", "Either prompt or prompt_embeds must be provided and non-empty."),
        (None, "Either prompt or prompt_embeds must be provided and non-empty."),
        ([[1], []], SHAPE),
        ([1, "a"], SHAPE),
        ({"a": 1}, SHAPE),
        ([[1], ["a"]], VOCAB),
        ([1, -2], VOCAB),
        ([10 ** 9], VOCAB),
        (["a", ""], "an empty prompt"),
    ],
)
def test_bad_completions_prompts(server, prompt, message):
    got, answer = status_and_body(post(server.port, "/v1/completions", json.dumps({"prompt": prompt})))
    assert got == 400
    assert json.loads(answer)["error"]["message"].startswith(message)


def test_completions_prompt_shapes(server):
    for prompt, count in [([1, 2, 3], 1), ([[1], [2]], 2), (["a", "b"], 2)]:
        got, answer = status_and_body(post(server.port, "/v1/completions", json.dumps({"prompt": prompt, "max_tokens": 2})))
        assert got == 200, answer
        assert len(json.loads(answer)["choices"]) == count
