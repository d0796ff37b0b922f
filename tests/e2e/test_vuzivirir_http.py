"""pelk-engine vuzivirir: its command-line refusals, the server form's loopback checks and its live
status's CPU count (under taskset) while the model loads, and the HTTP API over the qwen4x engine
on the simulated device (the tiny checkpoint over its offloaded pack, a tokenizer of the model's
1024 ids in the pack): the openai client streamed and not, min_tokens, the live status, and the
page's assets under /web/ as curl gets them."""
import http.client
import json
import os
import select
import subprocess
import sys
import time

import pytest

from tests.conftest import BUILD, ROOT
from tests.e2e.machines import ENGINE, SIM, environment
from tests.e2e.serving import free_port

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import make_tiny_model  # noqa: E402

EOS = 1023
STATS_KEYS = ["prompt_tokens", "made", "prompt_ms", "ms_a_token", "guesses_right", "guesses", "tokens_a_pass",
              "cache_hits"]
DONE_KEYS = ["t", "status", "prompt", "reused", "output", "tok_s", "prompt_s", "seconds", "guesses"]
START = ["--ctx", "256", "--chunk", "16", "--whole", "0"]


def write_model(root):
    """The checkpoint, its pack, and in the pack a tokenizer whose ids are the model's 1024 (the
    end id the last)."""
    pytest.importorskip("torch")
    pytest.importorskip("transformers")
    from tokenizers import Tokenizer

    from tests.e2e.test_qwen4x_layer_step import write_sane_pack
    from tests.fixtures.qwen4x_model import VOCAB, make_model, write_qwen4x
    write_qwen4x(root / "model", make_model(layers=2, seed=5), mtp=True)
    write_sane_pack(root / "pack")
    make_tiny_model(root / "pack")
    tok = Tokenizer.from_file(str(root / "pack" / "tokenizer.json"))
    tok.add_tokens([f"<pad{i}>" for i in range(VOCAB - tok.get_vocab_size())])
    assert tok.get_vocab_size() == VOCAB
    tok.save(str(root / "pack" / "tokenizer.json"))


def start(root, *args, cpus=None, **env):
    """The server form; with `cpus` (a taskset list) kept to those CPUs."""
    log = root / f"log-{time.monotonic_ns()}"
    kept = ["taskset", "-c", cpus] if cpus else []
    proc = subprocess.Popen([*kept, str(ENGINE), "vuzivirir", str(root / "model"), str(root / "pack"), *START, *args],
                            env=environment(root, "ampere", **env), stdout=subprocess.PIPE, stderr=open(log, "w"),
                            text=True)
    proc.log = log
    return proc


def wait_line(proc, text, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        ready, _, _ = select.select([proc.stdout], [], [], 1)
        if ready:
            line = proc.stdout.readline()
            if not line:
                break
            if text in line:
                return line
    raise AssertionError(f"no line with {text!r}")


def get(port, path, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    return r.status, r.read().decode()


@pytest.mark.parametrize("args,env,err", [
    ([], {}, "pelk-engine: missing CKPT (pelk-engine --help)\n"),
    (["a"], {}, "pelk-engine: missing PACK (pelk-engine --help)\n"),
    (["--port", "8"], {"CKPT": "a"}, "pelk-engine: missing PACK (pelk-engine --help)\n"),
    (["--port", "8", "--ctx", "x"], {"CKPT": "a", "PACK": "b"}, "pelk: --ctx x: not a number.\n"),
    (["a", "b", "--host", "127.0.0.1"], {}, "pelk-engine: b/tokenizer.json: No such file or directory (os error 2)\n"),
])
def test_refusals_before_anything_loads(tmp_path, args, env, err):
    r = subprocess.run([str(ENGINE), "vuzivirir", *args], env=environment(tmp_path, "no driver", **env),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", err)


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    if not (SIM / "libcuda.so.1").exists():
        pytest.skip("needs the simulated driver")
    root = tmp_path_factory.mktemp("vuzivirir")
    write_model(root)
    return root


def test_the_status_counts_the_cpus_the_engine_may_use(root):
    port = free_port()
    proc = start(root, "--port", str(port), cpus=str(min(os.sched_getaffinity(0))))
    try:
        wait_line(proc, "Loading the model...", 60)
        end = time.monotonic() + 60
        while "cores" not in (machine := json.loads(get(port, "/v1/pelk/status")[1])["machine"]):
            assert time.monotonic() < end and proc.poll() is None, proc.log.read_text()
            time.sleep(0.2)
        assert machine["cores"] == 1
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("host,kept", [("127.0.0.1", True), ("0.0.0.0", False)])
def test_loopback_host_keeps_the_checks(root, host, kept):
    port = free_port()
    page = root / f"page-{port}"
    page.mkdir()
    (page / "chat.html").write_text("<p>a page of my own</p>")
    proc = start(root, "--host", host, "--port", str(port), "--page", str(page), "--name", "mine", PELK_API_KEY="k")
    try:
        line = wait_line(proc, "Loading the model...", 60)
        assert line == (f"Zeza3.8-Dovoz-Arad on Pelk: the chat at http://{host}:{port}/, the API at "
                        f"http://{host}:{port}/v1 (OpenAI and Anthropic). Loading the model...\n")
        key = {"Authorization": "Bearer k"}
        host_code = get(port, "/v1/models", {"Host": "evil.example", **key})[0]
        origin_code = get(port, "/v1/models", {"Origin": "http://evil.example", **key})[0]
        assert (host_code == 421, origin_code == 403) == (kept, kept)
        assert get(port, "/v1/models")[0] == 401
        code, models = get(port, "/v1/models", key)
        assert code == 200 and [m["id"] for m in json.loads(models)["data"]] == ["mine"]
        assert get(port, "/") == (200, "<p>a page of my own</p>")
        notes = proc.log.read_text()
        assert ("listening on 0.0.0.0: anyone who can reach" in notes) == (not kept)
        assert "The API key guards /v1 only." in notes or kept
    finally:
        proc.kill()
        proc.wait()


ASSETS = [("chat.css", "text/css; charset=utf-8"), ("app.js", "text/javascript; charset=utf-8"),
          ("logo.svg", "image/svg+xml"), ("face.woff2", "font/woff2"), ("data.bin", "application/octet-stream"),
          ("README", "application/octet-stream"), ("upper.CSS", "application/octet-stream"),
          ("a-b_c.1.js", "text/javascript; charset=utf-8")]
REFUSED = ["/web/", "/web/../chat.html", "/web/..%2Fchat.html", "/web/.hidden", "/web/inner/x.css",
           "/web/missing.css", "/web/sp%20ace.css"]


def curl(url):
    """(status, content type, body) as curl gets them, the path sent as it stands."""
    r = subprocess.run(["curl", "-s", "--path-as-is", "-o", "-", "-w", "\n%{http_code} %{content_type}", url],
                       capture_output=True, timeout=30)
    body, _, tail = r.stdout.rpartition(b"\n")
    code, _, kind = tail.decode().partition(" ")
    return int(code), kind, body


def test_the_page_s_assets(root):
    port = free_port()
    page = root / f"page-{port}"
    (page / "web" / "inner").mkdir(parents=True)
    (page / "chat.html").write_text("<p>page</p>")
    for name, _ in ASSETS:
        (page / "web" / name).write_bytes(name.encode() + bytes(range(256)))
    (page / "web" / ".hidden").write_text("secret")
    (page / "web" / "inner" / "x.css").write_text("p{}")
    (page / "web" / "sp ace.css").write_text("p{}")
    proc = start(root, "--port", str(port), "--page", str(page))
    try:
        wait_line(proc, "Loading the model...", 60)
        base = f"http://127.0.0.1:{port}"
        for name, kind in ASSETS:
            assert curl(f"{base}/web/{name}") == (200, kind, name.encode() + bytes(range(256))), name
        for path in REFUSED:
            assert curl(base + path) == (404, "application/json",
                                         b'{"error":{"message":"not found","type":"invalid_request_error","code":404}}'), \
                path
    finally:
        proc.kill()
        proc.wait()


@pytest.fixture(scope="module")
def served(root):
    port = free_port()
    proc = start(root, "--port", str(port))
    try:
        wait_line(proc, "Ready.", 900)
        openai = pytest.importorskip("openai")
        yield port, openai.OpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key="unused", max_retries=0)
    finally:
        proc.kill()
        proc.wait()


def ask(**more):
    return {"model": "x", "messages": [{"role": "user", "content": "hi there"}], "max_tokens": 3, "temperature": 0,
            **more}


@pytest.mark.slow
def test_the_qwen4x_engine_served(served):
    port, client = served
    # The random model's near ties follow the expert cache as it fills, so the texts are not compared.
    r = client.chat.completions.create(**ask())
    assert (r.choices[0].finish_reason, r.usage.completion_tokens) == ("length", 3)
    chunks = [c for c in client.chat.completions.create(**ask(), stream=True) if c.choices]
    assert chunks[-1].choices[0].finish_reason == "length"
    assert "".join(c.choices[0].delta.content or "" for c in chunks)

    assert get(port, "/health")[0] == 200
    doc = json.loads(get(port, "/v1/pelk/status")[1])
    assert doc["mode"] == "fast" and doc["ctx"] == 256
    assert doc["engine"]["state"] == "idle"
    assert list(doc["stats"].keys()) == STATS_KEYS
    assert len(doc["requests"]) == 2
    assert all(list(e.keys()) == DONE_KEYS and e["status"] == "done" for e in doc["requests"])
    assert doc["requests"][0]["prompt"] == r.usage.prompt_tokens

    # The end id pushed to the top: at once without min_tokens, only after them with it (the usage
    # counts the end id).
    bias = {str(EOS): 100}
    at_once = client.chat.completions.create(**ask(logit_bias=bias, temperature=0.5))
    assert (at_once.choices[0].finish_reason, at_once.usage.completion_tokens) == ("stop", 1)
    held = client.chat.completions.create(**ask(logit_bias=bias, temperature=0.5, max_tokens=8,
                                                extra_body={"min_tokens": 3}))
    assert held.choices[0].finish_reason == "stop"
    assert held.usage.completion_tokens == 4


@pytest.mark.slow
def test_without_the_mtp_head_every_request_fails(root):
    openai = pytest.importorskip("openai")
    port = free_port()
    # A flag before another option: --no-mtp once took --port for its value, and the server never came.
    proc = start(root, "--no-mtp", "--port", str(port))
    try:
        wait_line(proc, "Ready.", 900)
        client = openai.OpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key="unused", max_retries=0)
        with pytest.raises(openai.APIError) as failed:
            client.chat.completions.create(**ask())
        assert "the pack has no MTP head" in str(failed.value)
        doc = json.loads(get(port, "/v1/pelk/status")[1])
        assert doc["engine"]["state"] == "idle"
        assert doc["requests"][0]["status"] == "error"
        assert doc["requests"][0]["error"] == "the pack has no MTP head"
    finally:
        proc.kill()
        proc.wait()
