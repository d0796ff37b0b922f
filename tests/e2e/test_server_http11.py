"""The server's HTTP/1.1 framing and its defences against slow clients: chunked request bodies,
unambiguous lengths, Host rules, unchunked streams for HTTP/1.0, a whole-request deadline
answered with 408, slow clients making room for others, and refusals that arrive whole."""
import concurrent.futures
import http.client
import json
import os
import pathlib
import re
import resource
import socket
import sys
import threading
import time

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import Server, make_tiny_model  # noqa: E402

DEADLINE_MS = 1500


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    return make_tiny_model(tmp_path_factory.mktemp("model"))


@pytest.fixture(scope="module")
def server(model_dir):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    s = Server(BUILD, model_dir, env={"PELK_REQUEST_TIMEOUT_MS": str(DEADLINE_MS)})
    yield s
    s.close()


def read_all(s):
    out = b""
    while chunk := s.recv(65536):
        out += chunk
    return out


def sockets_held(pid):
    """How many sockets the process has open."""
    held = 0
    for fd in pathlib.Path(f"/proc/{pid}/fd").iterdir():
        try:
            held += os.readlink(fd).startswith("socket:")
        except FileNotFoundError:  # closed meanwhile
            pass
    return held


def exchange(port, data, half_close=False):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(data)
        if half_close:  # nothing more comes (not for a model request: a job takes it for a client gone)
            s.shutdown(socket.SHUT_WR)
        return read_all(s)


def status_and_body(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), head, body


CHAT = json.dumps({"messages": [{"role": "user", "content": "chunks"}], "max_tokens": 64}).encode()


def test_chunked_request_body_is_read(server):
    """http.client sends the body in chunks of its own framing, extensions and trailers aside."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
    conn.request("POST", "/v1/chat/completions", body=iter([CHAT[:7], CHAT[7:20], CHAT[20:]]),
                 headers={"Content-Type": "application/json"}, encode_chunked=True)
    reply = conn.getresponse()
    assert reply.status == 200
    assert json.loads(reply.read())["choices"][0]["message"]["content"] == "Hello! You said: chunks"
    # by hand: a chunk extension, upper-case hex and a trailer line
    half = len(CHAT) // 2
    raw = (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
           + b"%X;name=value\r\n" % half + CHAT[:half] + b"\r\n"
           + b"%X\r\n" % (len(CHAT) - half) + CHAT[half:] + b"\r\n0\r\nX-Trailer: t\r\n\r\n")
    status, _, body = status_and_body(exchange(server.port, raw))
    assert status == 200, body
    assert json.loads(body)["choices"][0]["message"]["content"] == "Hello! You said: chunks"


@pytest.mark.parametrize("request_bytes,status,message", [
    (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
     400, "the request has two Content-Length headers that differ"),
    (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n"
     b"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
     400, "the request has both Content-Length and Transfer-Encoding"),
    (b"GET /health HTTP/1.1\r\n\r\n", 400, "an HTTP/1.1 request without a Host header"),
    (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n",
     501, "Transfer-Encoding 'gzip': this server reads chunked bodies alone"),
    (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     400, "the request's chunked body is malformed"),
    (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}XX0\r\n\r\n",
     400, "the request's chunked body is malformed"),
    (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1000001\r\n",
     400, "the request's body is too large"),
    (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
     400, "failed to fill whole buffer"),
])
def test_ambiguous_or_broken_framing_is_refused(server, request_bytes, status, message):
    got, _, body = status_and_body(exchange(server.port, request_bytes, half_close=True))
    assert got == status
    assert json.loads(body)["error"]["message"] == message


@pytest.mark.parametrize("request_bytes,status", [
    (b"GET /health HTTP/1.1\r\nHost: LOCALHOST:8000\r\n\r\n", 200),
    (b"GET /health HTTP/1.1\r\nHost: LocalHost\r\n\r\n", 200),
    (b"GET /health HTTP/1.1\r\nHost: example.org\r\n\r\n", 421),
    (b"GET /health HTTP/1.0\r\n\r\n", 200),  # HTTP/1.0 has no Host rule
    (b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
     400),  # the same length twice is one length: the body reaches the handler
])
def test_host_rules_and_repeated_lengths(server, request_bytes, status):
    got, _, body = status_and_body(exchange(server.port, request_bytes))
    assert got == status, body
    if request_bytes.startswith(b"POST"):
        assert json.loads(body)["error"]["message"] == "no messages"


@pytest.mark.parametrize("path,body", [
    ("/v1/chat/completions", {"messages": [{"role": "user", "content": "old"}], "stream": True}),
    ("/v1/messages", {"model": "x", "max_tokens": 50, "messages": [{"role": "user", "content": "old"}],
                      "stream": True}),
])
def test_http10_streams_are_not_chunked(server, path, body):
    data = json.dumps(body).encode()
    raw = exchange(server.port, b"POST " + path.encode() + b" HTTP/1.0\r\nContent-Type: application/json\r\n"
                   b"Content-Length: " + str(len(data)).encode() + b"\r\n\r\n" + data)
    status, head, stream = status_and_body(raw)
    assert status == 200
    assert b"transfer-encoding" not in head.lower() and b"Connection: close" in head
    events = [e for e in stream.decode().split("\n\n") if e]
    texts = []
    for e in events:  # each event is plain text/event-stream, with no chunk sizes between them
        data_line = [line for line in e.split("\n") if line.startswith("data: ")][0][6:]
        if data_line == "[DONE]":
            continue
        event = json.loads(data_line)
        if "choices" in event and event["choices"]:
            texts.append(event["choices"][0]["delta"].get("content", ""))
        elif event.get("type") == "content_block_delta":
            texts.append(event["delta"]["text"])
    assert "".join(texts) == "Hello! You said: old"


def dechunk(body):
    """The chunks of a chunked body, read strictly: every byte is a size line, chunk data or CRLF."""
    chunks = []
    while True:
        size, sep, body = body.partition(b"\r\n")
        assert sep and re.fullmatch(rb"[0-9a-f]+", size), size
        if int(size, 16) == 0:
            assert body == b"\r\n"
            return chunks
        chunks.append(body[:int(size, 16)])
        assert body[int(size, 16):int(size, 16) + 2] == b"\r\n"
        body = body[int(size, 16) + 2:]


def test_waiting_comments_are_framed_as_the_stream_is(server):
    """A reply that waits for the engine (its first token after 2.5 s) says ": waiting" each second
    once its stream has started: plain bytes to an HTTP/1.0 client, one chunk to an HTTP/1.1 one."""
    data = json.dumps({"messages": [{"role": "user", "content": "SLOW old"}], "stream": True}).encode()

    def ask(version):
        return exchange(server.port, b"POST /v1/chat/completions HTTP/" + version + b"\r\nHost: localhost\r\n"
                        b"Content-Type: application/json\r\nContent-Length: " + str(len(data)).encode() +
                        b"\r\n\r\n" + data)

    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        answers = list(pool.map(ask, [b"1.0", b"1.1"]))
    for raw, chunked in zip(answers, [False, True]):
        status, head, stream = status_and_body(raw)
        assert status == 200
        assert (b"Transfer-Encoding: chunked" in head) == chunked
        if chunked:
            pieces = dechunk(stream)
            assert b": waiting\n\n" in pieces and all(p.endswith(b"\n\n") for p in pieces)  # an event a chunk
            stream = b"".join(pieces)
        events = stream.decode().split("\n\n")
        assert events.pop() == ""
        assert ": waiting" in events and events[-1] == "data: [DONE]"
        assert all(e == ": waiting" or e.startswith("data: ") for e in events), events
        chunks = [json.loads(e[6:]) for e in events[:-1] if e.startswith("data: ")]
        assert "".join(c["choices"][0]["delta"].get("content", "") for c in chunks) == "Hello! You said: SLOW old"


def test_request_deadline_answers_408(server):
    start = time.monotonic()
    with socket.create_connection(("127.0.0.1", server.port), timeout=10) as s:
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{")
        for _ in range(4):  # still sending, but too slowly
            time.sleep(0.5)
            try:
                s.sendall(b" ")
            except OSError:
                break
        status, _, body = status_and_body(read_all(s))
    assert status == 408
    assert json.loads(body)["error"]["message"] == f"the request did not arrive whole within {DEADLINE_MS} ms"
    assert DEADLINE_MS / 1000 - 0.1 < time.monotonic() - start < DEADLINE_MS / 1000 + 2


def test_slow_clients_do_not_hold_the_server(model_dir):
    """64 clients sending a byte every half second: a normal client is still served within a second."""
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    s = Server(BUILD, model_dir)  # the default deadline, far longer than this test
    stop = threading.Event()
    slow = []
    try:
        before = sockets_held(s.proc.pid)
        for _ in range(64):
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            c.sendall(b"G")
            slow.append(c)
        # The grace counts from the server's accept, which a busy machine can hold back.
        until = time.monotonic() + 30
        while sockets_held(s.proc.pid) < before + 64 and time.monotonic() < until:
            time.sleep(0.05)

        def dribble():
            while not stop.wait(0.5):
                for c in slow:
                    try:
                        c.sendall(b"E")
                    except OSError:
                        pass

        t = threading.Thread(target=dribble)
        t.start()
        time.sleep(1.2)  # past the server's grace for a pending request
        for _ in range(3):
            start = time.monotonic()
            status, _, body = status_and_body(exchange(s.port, b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"))
            assert (status, body) == (200, b'{"status":"ok"}')
            assert time.monotonic() - start < 1
        evicted = 0
        for c in slow:  # those that made room were told why
            c.settimeout(0.2)
            try:
                raw = c.recv(65536)
            except (socket.timeout, OSError):
                continue
            if raw:
                c.settimeout(2)  # the rest of the answer, up to the close: it may come in several reads
                status, _, body = status_and_body(raw + read_all(c))
                assert status == 408
                assert json.loads(body)["error"]["message"] == "the request came too slowly while other clients waited"
                evicted += 1
        assert evicted >= 1
    finally:
        stop.set()
        for c in slow:
            c.close()
        s.close()


def test_a_server_out_of_threads_goes_on(model_dir):
    """A connection that gets no thread is closed; the next, once there is room again, is served."""
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")

    def big_stacks():  # each new thread then asks for 1 GiB of address space
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, 1 << 30))

    s = Server(BUILD, model_dir, preexec_fn=big_stacks)
    try:
        status = pathlib.Path(f"/proc/{s.proc.pid}/status").read_text()
        size = int(re.search(r"VmSize:\s+(\d+) kB", status).group(1)) * 1024
        resource.prlimit(s.proc.pid, resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
        for _ in range(3):
            try:
                assert exchange(s.port, b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n") == b""
            except ConnectionResetError:
                pass
        assert s.proc.poll() is None
        resource.prlimit(s.proc.pid, resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        status, _, body = status_and_body(exchange(s.port, b"GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"))
        assert (status, body) == (200, b'{"status":"ok"}')
    finally:
        s.close()


def test_refusal_of_a_full_server_arrives_whole(server):
    held = []
    try:
        for _ in range(64):
            c = socket.create_connection(("127.0.0.1", server.port))
            c.sendall(b"GET /health HTTP/1.1\r\n")  # mid-request
            held.append(c)
        time.sleep(0.1)
        # All at once, well within the second after which held connections make room.
        probes = [socket.create_connection(("127.0.0.1", server.port), timeout=10) for _ in range(3)]
        for c in probes:
            c.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Length: 20000\r\n\r\n"
                      + b" " * 20000)
        held += probes
        time.sleep(0.2)  # the server has answered meanwhile, with the requests unread
        for c in probes:
            status, _, body = status_and_body(read_all(c))  # whole, with no reset
            assert status == 503
            assert json.loads(body)["error"]["message"] == "too many connections"
    finally:
        for c in held:
            c.close()
