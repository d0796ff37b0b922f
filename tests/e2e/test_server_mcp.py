"""qwenmcp, the MCP tool server, over its standard input and output: it starts a server through
the repository's own tools/serve.sh (the offloaded-pack road over the tiny qwen4x checkpoint and
its offloaded pack, on the simulated device), asks it, and stops only the server it started."""
import json
import os
import subprocess
import threading
import time
import urllib.request

import pytest

from tests.conftest import ROOT
from tests.e2e.machines import ENGINE, SIM, environment
from tests.e2e.serving import free_port

SERVE = ROOT / "tools" / "serve.sh"
OPTIONS = "--ctx 256 --chunk 16 --whole 0"


class Mcp:
    def __init__(self, *args, env=None):
        self.proc = subprocess.Popen([str(ENGINE), "qwenmcp", *map(str, args)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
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


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    """The folder `qwenget` lays out: model/ and pack/, and precise/ (the same pack here)."""
    if not (SIM / "libcuda.so.1").exists() or not ENGINE.exists():
        pytest.skip("needs pelk-engine and the simulated driver")
    from tests.e2e.test_vuzivirir_http import write_model
    root = tmp_path_factory.mktemp("mcp-model")
    write_model(root)
    (root / "precise").symlink_to(root / "pack")
    return root


@pytest.fixture
def setup(tmp_path, model_dir):
    port = free_port()
    env = environment(tmp_path, "ampere", PELK_MODEL_DIR=model_dir, PELK_PORT=port, PELK_ENGINE_PROGRAM=ENGINE,
                      PELK_SERVE_OPTIONS=OPTIONS)
    home = tmp_path / "mcp-home"
    mcp = Mcp("--repo", ROOT, "--home", home, "--url", f"http://127.0.0.1:{port}//", env=env)
    yield mcp, home, port
    mcp.tool("pelk_stop")
    mcp.close()


def status_texts(port, seen, stop):
    """Every /v1/pelk/status body the server gives until `stop` is set."""
    while not stop.is_set():
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/v1/pelk/status", timeout=5) as r:
                seen.append(r.read().decode())
        except OSError:
            pass
        time.sleep(0.05)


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
    running = (f"running at {base} (chat page {base}/, API {base}/v1)", False)
    for mode in ("fast", "precise"):
        seen, stop = [], threading.Event()
        watcher = threading.Thread(target=status_texts, args=(port, seen, stop))
        watcher.start()
        try:
            assert mcp.tool("pelk_start", mode=mode) == running, (home / "server.log").read_text()
        finally:
            stop.set()
            watcher.join()
        # the server says "loading" while the model loads, and answers the start once it no longer does
        assert any('"loading"' in text for text in seen)
        with urllib.request.urlopen(f"{base}/v1/pelk/status", timeout=10) as r:
            doc = json.loads(r.read())
        assert (doc["mode"], doc["ctx"], doc["engine"]["state"]) == (mode, 256, "idle")
        assert mcp.tool("pelk_start") == (f"already running at {base}", False)
        answer, error = mcp.tool("pelk_ask", prompt="hi", max_tokens=3)
        assert not error and isinstance(answer, str)
        with urllib.request.urlopen(f"{base}/v1/pelk/status", timeout=10) as r:
            # at most the 3 asked for: the sampled reply may end on the model's end token sooner
            assert 1 <= json.loads(r.read())["requests"][0]["output"] <= 3
        pid = int((home / "server.pid").read_text())
        assert mcp.tool("pelk_stop") == ("stopped", False)
        # "stopped" comes once the server has ended (and qwenmcp, its parent, has reaped it): its GPU
        # memory and port are free for the next start.
        assert not os.path.exists(f"/proc/{pid}")
        assert not (home / "server.pid").exists()
        assert mcp.tool("pelk_status")[0] == "not running"
    assert mcp.tool("pelk_ask") == ("prompt: required", True)
    assert mcp.tool("pelk_stop") == ("not started by this tool", False)


@pytest.mark.parametrize("args,code,err", [
    (["--precise"], 1, "serve.sh: {d}/precise: no such folder (pelk-engine qwenget REPO {d} --precise makes it)\n"),
    ([], 1, "serve.sh: {d}/pack: no such folder (pelk-engine qwenget REPO {d} makes it)\n"),
    (["--fast"], 2, "serve.sh: --fast: not an option (tools/serve.sh [--precise])\n"),
])
def test_the_serve_script_refuses_a_folder_without_the_pack(tmp_path, args, code, err):
    (tmp_path / "model").mkdir()
    r = subprocess.run(["bash", str(SERVE), *args], env={**os.environ, "PELK_MODEL_DIR": str(tmp_path),
                                                         "PELK_ENGINE_PROGRAM": "/bin/false"},
                       capture_output=True, text=True, timeout=30)
    assert (r.returncode, r.stdout, r.stderr) == (code, "", err.format(d=tmp_path))


def test_the_serve_script_takes_the_engine_path_apart_from_the_package_switch(tmp_path):
    """PELK_ENGINE stays the package's 0/1 switch: the script runs the program PELK_ENGINE_PROGRAM names
    and hands the switch on to it as it was."""
    for folder in ("model", "pack"):
        (tmp_path / folder).mkdir()
    engine = tmp_path / "engine"
    engine.write_text('#!/bin/sh\necho "$PELK_ENGINE $*"\n')
    engine.chmod(0o755)
    r = subprocess.run(["bash", str(SERVE)], capture_output=True, text=True, timeout=30,
                       env={**os.environ, "PELK_MODEL_DIR": str(tmp_path), "PELK_ENGINE": "1",
                            "PELK_ENGINE_PROGRAM": str(engine), "PELK_PORT": "8123", "PELK_SERVE_OPTIONS": ""})
    assert (r.returncode, r.stderr) == (0, "")
    assert r.stdout == f"1 vuzivirir {tmp_path}/model {tmp_path}/pack --port 8123\n"


@pytest.mark.parametrize("content", ["1", "-1", "0", "abc", "12 34", "{self}"])
def test_stop_refuses_a_pid_file_naming_another_process(tmp_path, content):
    if not ENGINE.exists():
        pytest.skip("pelk-engine is not built")
    home = tmp_path / "mcp-home"
    mcp = Mcp("--repo", ROOT, "--home", home, env=environment(tmp_path, "no driver"))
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
        mcp.close()


def answers(lines, env=None):
    """qwenmcp's answer to each of `lines`, read once its input ends."""
    if not ENGINE.exists():
        pytest.skip("pelk-engine is not built")
    out = subprocess.run([str(ENGINE), "qwenmcp", "--repo", str(ROOT), "--url", "http://127.0.0.1:9"],
                         input="".join(line + "\n" for line in lines), capture_output=True, text=True, timeout=30,
                         env=env)
    assert out.returncode == 0, out.stderr
    return [json.loads(line) for line in out.stdout.splitlines()]


def test_every_line_is_answered_as_json_rpc_says(tmp_path):
    lines = ["not json", '{"jsonrpc": "2.0", "id": 1, "method": "pi', '[{"jsonrpc": "2.0", "id": 2, "method": "ping"}]',
             '{"jsonrpc": "2.0", "id": 3}', '{"jsonrpc": "2.0", "id": [4], "method": "ping"}',
             '{"jsonrpc": "2.0", "id": 5, "method": "tools/call", "params": ["pelk_status"]}',
             '{"jsonrpc": "2.0", "method": "notifications/initialized"}',
             '{"jsonrpc": "2.0", "id": 6, "method": "ping"}']
    got = [(a["id"], a.get("error", {}).get("code"), "result" in a) for a in answers(lines, environment(tmp_path, "no driver"))]
    assert got == [(None, -32700, False), (None, -32700, False), (None, -32600, False), (3, -32600, False),
                   (None, -32600, False), (5, -32602, False), (6, None, True)]


@pytest.fixture(scope="module")
def keyed_server(tmp_path_factory):
    """The HTTP server with an API key, in front of the scripted engine."""
    import sys
    from tests.conftest import BUILD
    sys.path.insert(0, str(ROOT / "tests/engine/server"))
    from tiny_model import Server, make_tiny_model
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    s = Server(BUILD, make_tiny_model(tmp_path_factory.mktemp("model")), "--api-key", "sesame")
    yield s
    s.close()


def ask_line(**arguments):
    return json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "pelk_ask", "arguments": {"prompt": "hi", **arguments}}})


@pytest.mark.parametrize("extra,key,answer,refused", [
    ([], "sesame", "Hello! You said: hi", None),
    (["--api-key", "sesame"], None, "Hello! You said: hi", None),
    ([], None, None, "this server needs an API key: send it as Authorization: Bearer KEY"),
    ([], "wrong", None, "the API key sent is not the key this server was started with"),
])
def test_ask_sends_the_api_key(tmp_path, keyed_server, extra, key, answer, refused):
    """The key is read where the server reads it (--api-key, PELK_API_KEY) and sent; the server's
    refusal of a missing or wrong one is the tool's error."""
    env = {k: v for k, v in environment(tmp_path, "no driver").items() if k not in ("PELK_API_KEY", "VLLM_API_KEY")}
    if key:
        env["PELK_API_KEY"] = key
    out = subprocess.run([str(ENGINE), "qwenmcp", "--repo", str(ROOT), "--home", str(tmp_path / "home"), "--url",
                          keyed_server.base, *extra], input=ask_line() + "\n", capture_output=True, text=True,
                         timeout=30, env=env)
    result = json.loads(out.stdout)["result"]
    text, error = result["content"][0]["text"], result.get("isError", False)
    if refused:
        assert error and json.loads(text)["error"]["message"] == refused
    else:
        assert (text, error) == (answer, False)


@pytest.mark.parametrize("value", [0, -3, 2.5, "ten", True])
def test_ask_refuses_a_token_count_that_is_not_one(tmp_path, keyed_server, value):
    result = answers([ask_line(max_tokens=value)], environment(tmp_path, "no driver"))[0]["result"]
    assert result == {"content": [{"type": "text", "text": "max_tokens: a whole number of tokens above 0, not "
                                   + json.dumps(value)}], "isError": True}


def test_ask_of_a_server_that_never_answers_ends_at_its_time_limit(tmp_path):
    """A server that takes the question and never answers holds pelk_ask only up to its limit: the
    answer is an error in words, and the lines after it are answered."""
    if not ENGINE.exists():
        pytest.skip("pelk-engine is not built")
    import socket
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(4)  # connections are taken and never read
        port = silent.getsockname()[1]
        env = environment(tmp_path, "no driver", PELK_ASK_TIMEOUT_MS=1500)
        out = subprocess.run([str(ENGINE), "qwenmcp", "--repo", str(ROOT), "--home", str(tmp_path / "home"), "--url",
                              f"http://127.0.0.1:{port}"], input=ask_line() + "\n" + json.dumps(
                                  {"jsonrpc": "2.0", "id": 2, "method": "ping"}) + "\n",
                             capture_output=True, text=True, timeout=30, env=env)
    asked, pinged = [json.loads(line) for line in out.stdout.splitlines()]
    assert asked["result"] == {"content": [{"type": "text", "text": f"http://127.0.0.1:{port}/v1/chat/completions: "
                                            "no answer within 1500 ms"}], "isError": True}
    assert pinged == {"jsonrpc": "2.0", "id": 2, "result": {}}
