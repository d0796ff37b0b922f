"""2,000 chats on one server (half of them streamed, four clients at once): its resident memory after
the first 100 grows by less than 5 MB."""
import json
import socket
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import Server, make_tiny_model  # noqa: E402

CHATS = 2000
WARM = 100


def resident_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmRSS:"))


def chat(port, i, stream):
    body = json.dumps({"messages": [{"role": "user", "content": f"soak {i}"}], "max_tokens": 16,
                       "stream": stream}).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(b"POST /v1/chat/completions HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        out = b""
        while chunk := s.recv(65536):
            out += chunk
    assert out.startswith(b"HTTP/1.1 200 "), out[:200]
    assert b"data: [DONE]" in out if stream else f"You said: soak {i}".encode() in out


def test_resident_memory_stays_flat(tmp_path_factory):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    s = Server(BUILD, make_tiny_model(tmp_path_factory.mktemp("model")))
    try:
        def run(first, last):  # four clients at once, every other chat streamed
            with ThreadPoolExecutor(4) as pool:
                list(pool.map(lambda i: chat(s.port, i, i % 2 == 0), range(first, last)))

        run(0, WARM)
        after_warm = resident_kib(s.proc.pid)
        run(WARM, CHATS)
        grown = resident_kib(s.proc.pid) - after_warm
        print(f"resident set after {WARM} chats: {after_warm} KiB; after {CHATS}: grown by {grown} KiB")
        assert grown < 5 * 1024
    finally:
        s.close()
