"""qwenmcp, the MCP tool server, over its standard input and output: it starts a server through
the repository's tools/serve.sh (here one that runs the scripted test engine), asks it, and
stops only the server it started."""
import json
import os
import socket
import subprocess
import sys
import time

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import make_tiny_model  # noqa: E402

ENGINE = (BUILD / "engine" / "pelk-engine").absolute()
TEST_ENGINE = (BUILD / "tests/engine/server/server_test_engine").absolute()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Mcp:
    def __init__(self, *args):
        self.proc = subprocess.Popen([str(ENGINE), "qwenmcp", *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.proc.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method, "params": params}) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def tool(self, name, **arguments):
        result = self.call("tools/call", name=name, arguments=arguments)["result"]
        return result["content"][0]["text"], result.get("isError", False)

    def close(self):
        self.proc.stdin.close()
        return self.proc.wait(10)


@pytest.fixture
def setup(tmp_path):
    if not ENGINE.exists() or not TEST_ENGINE.exists():
        pytest.skip("pelk-engine or server_test_engine is not built")
    model = make_tiny_model(tmp_path / "model")
    repo = tmp_path / "repo"
    (repo / "tools").mkdir(parents=True)
    port = free_port()
    (repo / "tools/serve.sh").write_text(f'#!/bin/bash\nexec "{TEST_ENGINE}" --model "{model}" --port {port}\n')
    home = tmp_path / "home"
    mcp = Mcp("--repo", repo, "--home", home, "--url", f"http://127.0.0.1:{port}//")
    yield mcp, home, port
    text, _ = mcp.tool("pelk_stop")
    mcp.close()


def test_without_repo_it_ends_at_once():
    if not ENGINE.exists():
        pytest.skip("pelk-engine is not built")
    out = subprocess.run([str(ENGINE), "qwenmcp"], input="", capture_output=True, text=True, timeout=10)
    assert out.returncode != 0
    assert "qwenmcp: --repo DIR (this repository) is needed" in out.stderr


def test_start_ask_stop(setup):
    mcp, home, port = setup
    base = f"http://127.0.0.1:{port}"
    assert mcp.call("ping") == {"jsonrpc": "2.0", "id": 1, "result": {}}
    assert [t["name"] for t in mcp.call("tools/list")["result"]["tools"]] == [
        "pelk_status", "pelk_start", "pelk_stop", "pelk_ask"]
    assert mcp.tool("pelk_status") == ("not running", False)
    assert mcp.tool("pelk_start") == (f"running at {base} (chat page {base}/, API {base}/v1)", False)
    assert mcp.tool("pelk_start") == (f"already running at {base}", False)
    assert mcp.tool("pelk_ask", prompt="hi", max_tokens="many") == ("Hello! You said: hi", False)
    assert mcp.tool("pelk_ask") == ("prompt: required", True)
    pid = int((home / "server.pid").read_text())
    assert mcp.tool("pelk_stop") == ("stopped", False)
    assert not (home / "server.pid").exists()
    deadline = time.time() + 10
    while mcp.tool("pelk_status")[0] != "not running":
        assert time.time() < deadline
        time.sleep(0.2)
    assert mcp.tool("pelk_stop") == ("not started by this tool", False)
    # The server ended (a zombie until qwenmcp, its parent, ends).
    status = f"/proc/{pid}/status"
    assert not os.path.exists(status) or "State:\tZ" in open(status).read()


@pytest.mark.parametrize("content", ["1", "-1", "0", "abc", "12 34", "{self}"])
def test_stop_refuses_a_pid_file_naming_another_process(setup, content):
    mcp, home, _ = setup
    bystander = subprocess.Popen(["sleep", "30"], start_new_session=True)
    try:
        home.mkdir(exist_ok=True)
        (home / "server.pid").write_text(content.replace("{self}", str(bystander.pid)))
        text, error = mcp.tool("pelk_stop")
        assert error and "nothing was stopped" in text
        assert bystander.poll() is None
    finally:
        bystander.kill()
        bystander.wait()
