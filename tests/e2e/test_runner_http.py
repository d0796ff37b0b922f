"""The offloaded runner's HTTP mode: the server, relay and one-at-a-time loop over the scripted
engine (the openai client, the live status with its statistics and history, failures, the
loopback checks), then vuzivirir itself over the qwen4x engine on the tiny offloaded pack."""
import http.client
import json
import select
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import make_tiny_model  # noqa: E402

openai = pytest.importorskip("openai")

TOOL = BUILD / "tests/engine/runner/prompt_run_tool"
FAILURE = "é" * 150 + "x" * 150  # 300 characters, 450 bytes
STATS_KEYS = ["prompt_tokens", "made", "prompt_ms", "ms_a_token", "guesses_right", "guesses", "tokens_a_pass",
              "cache_hits"]
DONE_KEYS = ["t", "status", "prompt", "reused", "output", "tok_s", "prompt_s", "seconds", "guesses"]
ERROR_KEYS = ["t", "status", "prompt", "error"]


class ToolServer:
    """prompt_run_tool on a free loopback port; stopped by close()."""

    def __init__(self, model_dir, *args):
        self.proc = subprocess.Popen([str(TOOL), "--model", str(model_dir), *args], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("listening on "):
            self.proc.kill()
            raise RuntimeError("the tool did not start: " + line + self.proc.stderr.read())
        self.port = int(line.split()[-1])
        self.base = f"http://127.0.0.1:{self.port}"
        self.client = openai.OpenAI(base_url=self.base + "/v1", api_key="unused", max_retries=0)

    def close(self):
        self.proc.kill()
        self.proc.wait()


def get(port, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    return r.status, r.read().decode()


def status_document(port):
    code, body = get(port, "/v1/pelk/status")
    assert code == 200, body
    return json.loads(body)


def ask(text, **more):
    return dict(model="x", messages=[{"role": "user", "content": text}], max_tokens=16, temperature=0, **more)


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    if not TOOL.exists():
        pytest.skip("prompt_run_tool is not built")
    return make_tiny_model(tmp_path_factory.mktemp("model"))


@pytest.fixture(scope="module")
def failing(model_dir):
    s = ToolServer(model_dir, "--fail-at", "32", FAILURE)
    yield s
    s.close()


def test_replies_streamed_and_not_and_the_history(failing):
    r = failing.client.chat.completions.create(**ask("hi"))
    assert r.choices[0].message.content == "Hello there"
    assert r.choices[0].finish_reason == "stop"
    stream = failing.client.chat.completions.create(**ask("hi"), stream=True)
    assert "".join(c.choices[0].delta.content or "" for c in stream if c.choices) == "Hello there"

    doc = status_document(failing.port)
    assert list(doc["stats"].keys()) == STATS_KEYS
    assert doc["engine"]["state"] == "idle"
    entry = doc["requests"][0]
    assert list(entry.keys()) == DONE_KEYS
    assert entry["status"] == "done" and entry["prompt"] == r.usage.prompt_tokens

    # Requests 3 to 31 with growing prompts, then the 32nd fails.
    prompts = [r.usage.prompt_tokens, r.usage.prompt_tokens]
    for n in range(3, 32):
        prompts.append(failing.client.chat.completions.create(**ask("hi " * n)).usage.prompt_tokens)
    with pytest.raises(openai.APIError) as failed:
        failing.client.chat.completions.create(**ask("hi " * 40))
    assert "xxx" in str(failed.value)
    doc = status_document(failing.port)
    assert doc["engine"]["state"] == "idle"
    requests = doc["requests"]
    assert len(requests) == 30
    assert list(requests[0].keys()) == ERROR_KEYS
    assert requests[0]["status"] == "error"
    assert requests[0]["error"] == FAILURE[:200]
    assert [e["prompt"] for e in requests[1:]] == prompts[30:1:-1]  # newest first, the two oldest gone


def test_min_tokens_asks_for_a_sampler_and_still_ends(failing):
    r = failing.client.chat.completions.create(**ask("hi", extra_body={"min_tokens": 2}))
    assert r.choices[0].message.content == "Hello there"


def test_no_mtp_head_is_an_error_event(model_dir):
    s = ToolServer(model_dir, "--no-mtp")
    try:
        with pytest.raises(openai.APIError) as failed:
            s.client.chat.completions.create(**ask("hi"))
        assert "the pack has no MTP head" in str(failed.value)
        doc = status_document(s.port)
        assert doc["requests"][0]["error"] == "the pack has no MTP head"
        assert doc["engine"]["state"] == "idle"
    finally:
        s.close()


@pytest.mark.parametrize("headers,code", [({"Host": "evil.example"}, 421),
                                          ({"Origin": "http://evil.example"}, 403)])
def test_loopback_host_keeps_the_checks(model_dir, headers, code):
    s = ToolServer(model_dir, "--host", "127.0.0.1")
    try:
        assert get(s.port, "/v1/models", headers)[0] == code
        assert get(s.port, "/v1/models")[0] == 200
    finally:
        s.close()
