"""pelk-engine serve in the background for the end-to-end tests."""

import pathlib
import socket
import subprocess
import time

import pytest

from tests.e2e.machines import ENGINE, environment
from tests.fixtures.kv_tables import write_kv_tables


def prepared_pack(place, model):
    """The engine's lossless pack of a tiny model folder, with KV tables of its two layers."""
    r = subprocess.run([str(ENGINE), "prepare", str(model)], env=environment(place, "ampere"), capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    folder = pathlib.Path(r.stdout.strip())
    write_kv_tables(folder / "kv-tables.safetensors", layers=2, heads=1)
    return folder


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Served:
    """pelk-engine serve in the background, up once its status file says ready."""

    def __init__(self, place, pack, *args):
        self.status = place / f"status-{time.monotonic_ns()}"
        self.log = open(place / f"serve-{time.monotonic_ns()}.log", "w+")
        self.proc = subprocess.Popen([str(ENGINE), "serve", str(pack), "--status-file", str(self.status), *args],
                                     env=environment(place, "ampere"), stdout=subprocess.DEVNULL, stderr=self.log,
                                     text=True)
        end = time.monotonic() + 120
        while time.monotonic() < end and self.proc.poll() is None:
            if self.status.exists() and self.status.read_text() == "ready\n":
                break
            time.sleep(0.1)
        assert self.status.exists() and self.status.read_text() == "ready\n", self.stderr()
        # The address is said just after the ready state is written.
        served = lambda: [l for l in self.stderr().splitlines() if " is served at http://" in l]  # noqa: E731
        while time.monotonic() < end and not served() and self.proc.poll() is None:
            time.sleep(0.05)
        assert served(), self.stderr()
        line = served()[0]
        self.line = line
        self.base = line.split(" is served at ")[1].split(":", 2)
        self.base = "http:" + self.base[1] + ":" + self.base[2].split(":")[0]

    def stderr(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()


def openai_client(served):
    """The openai client on a served engine's API."""
    openai = pytest.importorskip("openai")
    return openai.OpenAI(base_url=served.base + "/v1", api_key="unused", max_retries=0)


def check_greedy_streamed_and_not(client, ask):
    """A greedy reply within its token budget, and the same text streamed; returns the reply."""
    r = client.chat.completions.create(**ask)
    assert r.choices[0].finish_reason in ("length", "stop")
    assert r.usage.completion_tokens <= ask["max_tokens"]
    stream = client.chat.completions.create(**ask, stream=True)
    assert "".join(c.choices[0].delta.content or "" for c in stream if c.choices) == r.choices[0].message.content
    return r
