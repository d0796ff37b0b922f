"""Memory stays flat while one pelk-engine serve answers many chats: the tiny Qwen3 on a simulated
GPU, four clients at once sending chats of the OpenAI and Anthropic kinds, streamed and not, each
with a prompt of its own (so the prefix cache and the KV slots keep turning over). After the warm-up
(which touches the KV cache, the step buffers and the allocator's arenas once), the server's
resident set may grow by no more than a few KB a chat."""

import json
import pathlib
import socket
import threading

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM
from tests.e2e.serving import Served, free_port
from tests.e2e.test_run_serve import pack, place  # noqa: F401 (fixtures)

pytestmark = [pytest.mark.slow,
              pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                 reason="pelk-engine, the simulated platform or the GPU library is not built")]

WARM_UP = 100
MEASURED = 200
CLIENTS = 4
# 5 KB a chat: a per-chat record kept for ever (a history, a cache entry, a thread's leftovers)
# of even a few KB shows well above the allocator's own ups and downs.
GROWTH_BOUND_KB = 5 * MEASURED


@pytest.fixture(scope="module")
def served(place, pack):  # noqa: F811
    s = Served(place, pack, "--port", str(free_port()))
    yield s
    s.close()


def resident_kb(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS line")


# Each chat on a connection of its own, as a browser or a script without keep-alive sends it.
KINDS = [
    ("/v1/chat/completions", lambda i: {"messages": [{"role": "user", "content": f"chat {i} " * (1 + i % 5)}],
                                        "max_tokens": 2}),
    ("/v1/chat/completions", lambda i: {"messages": [{"role": "user", "content": f"stream {i}"}],
                                        "max_tokens": 2, "stream": True}),
    ("/v1/messages", lambda i: {"model": "x", "max_tokens": 2, "stream": i % 2 == 0,
                                "messages": [{"role": "user", "content": f"message {i}"}]}),
]


def chat(port, i):
    path, make = KINDS[i % len(KINDS)]
    body = json.dumps(make(i)).encode()
    with socket.create_connection(("127.0.0.1", port), timeout=120) as c:
        c.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                  b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        reply = b""
        while chunk := c.recv(65536):
            reply += chunk
    assert reply.startswith(b"HTTP/1.1 200"), reply[:300]


def chats(port, first, count):
    failures = []

    def client(k):
        try:
            for i in range(first + k, first + count, CLIENTS):
                chat(port, i)
        except Exception as e:  # noqa: BLE001 - carried to the test's thread
            failures.append(e)

    threads = [threading.Thread(target=client, args=(k,)) for k in range(CLIENTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures[0]


@pytest.mark.timeout(3600)
def test_resident_set_stays_flat_over_many_chats(served):
    port = int(served.base.rsplit(":", 1)[1])
    ready = resident_kb(served.proc.pid)
    chats(port, 0, WARM_UP)
    before = resident_kb(served.proc.pid)
    figures = [before]
    for step in range(4):
        chats(port, WARM_UP + step * MEASURED // 4, MEASURED // 4)
        figures.append(resident_kb(served.proc.pid))
    growth = figures[-1] - before
    print(f"resident set when ready: {ready} KB; after {WARM_UP} chats and each {MEASURED // 4} more (KB): {figures}")
    assert growth < GROWTH_BOUND_KB, f"{growth} KB more over {MEASURED} chats: {figures}"
    assert served.proc.poll() is None, served.stderr()
