"""pelk-engine qwenbench: against the engine's own serve on the simulated device it writes the whole
report; against a scripted stream server its timings and counts follow the stream, a trailing "/"
is dropped from the base, and a refusing server or a bad --lengths ends it with a clear error."""

import http.server
import json
import re
import subprocess
import threading

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, environment
from tests.e2e.serving import Served, free_port
from tests.e2e.test_run_serve import pack, place  # noqa: F401 (fixtures)

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")

HEAD = "| Test | Prompt tokens | Reading the prompt (s) | Writing (tokens/s) | Tokens written |\n|---|--:|--:|--:|--:|\n"


def bench(place, *args):
    return subprocess.run([str(ENGINE), "qwenbench", *args], env=environment(place, "ampere"), capture_output=True,
                          text=True, timeout=280, cwd=place)


@pytest.fixture(scope="module")
def served(place, pack):  # noqa: F811
    s = Served(place, pack, "--port", str(free_port()), "--context", "192")
    yield s
    s.close()


def test_report_against_the_engines_own_server(place, served, tmp_path):
    out = tmp_path / "report.md"
    r = bench(place, "--url", served.base + "/", "--out", str(out), "--lengths", "10,20")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert re.fullmatch(r"chat: \d+\.\d tokens/s", lines[0]), lines
    assert re.fullmatch(r"0K: read in \d+\.\d s, then \d+\.\d tokens/s", lines[1]), lines
    assert re.fullmatch(r"0K: read in \d+\.\d s, then \d+\.\d tokens/s", lines[2]), lines
    assert lines[3:] == [f"report: {out}"]
    text = out.read_text()
    head, table = text.split(HEAD)
    # the simulated machine's nvidia-smi answers for the GPU line
    assert re.fullmatch(r"# Zeza3\.8-Dovoz-Arad on Pelk: speed\n\n- GPU: NVIDIA GeForce RTX 3090, .+\n"
                        r"- CPU: .+\n- RAM: \d+ GiB\n- When: \d{4}-\d\d-\d\d \d\d:\d\d\n\n", head), head
    rows = [row.split(" | ") for row in table.splitlines()]
    assert [row[0] for row in rows] == ["| Chat (short prompt)", "| 0K prompt", "| 0K prompt"]
    prompts = [int(row[1]) for row in rows]
    written = [int(row[4].rstrip(" |")) for row in rows]
    assert all(p > 0 for p in prompts) and prompts[1] < prompts[2], prompts
    assert all(w <= limit for w, limit in zip(written, (512, 256, 256))), written
    assert all(re.fullmatch(r"\d+\.\d", row[k]) for row in rows for k in (2, 3))


class Script(http.server.BaseHTTPRequestHandler):
    """Answers every POST with the stream in `lines` (or `status` with an error body); records paths and bodies."""

    lines: list = []
    status = 200
    seen: list = []

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        type(self).seen.append((self.path, json.loads(body)))
        if self.status != 200:
            data = b'{"error":{"message":"no such model"}}'
            self.send_response(self.status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.end_headers()
        for line in self.lines:
            self.wfile.write(line.encode() + b"\n\n")
            self.wfile.flush()


@pytest.fixture()
def script():
    handler = type("Handler", (Script,), {"lines": [], "status": 200, "seen": []})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield handler, f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


def chunk(content=None, usage=None):
    doc = {"choices": [] if content is None else [{"delta": {"content": content}}]}
    if usage:
        doc["usage"] = usage
    return "data: " + json.dumps(doc)


@pytest.mark.parametrize("lines, row", [
    # usage counts: prompt tokens and tokens written as the server reports them
    ([chunk(""), chunk("Hi"), chunk(" there"), chunk(usage={"prompt_tokens": 7, "completion_tokens": 5}),
      "data: [DONE]"], ("7", "5")),
    # no usage object: both counts 0 and the writing speed 0
    ([chunk("Hi"), chunk(" there"), "data: [DONE]"], ("0", "0")),
    # no answer text at all; a count that is no plain number is 0
    (["event: ping", chunk(usage={"prompt_tokens": "7", "completion_tokens": 3}), "data:[DONE]"], ("0", "3")),
])
def test_rows_follow_the_stream(place, script, tmp_path, lines, row):
    handler, base = script
    handler.lines = lines
    out = tmp_path / "r.md"
    r = bench(place, "--url", base + "///", "--out", str(out), "--lengths", "2000, ,x,8000,999")
    assert r.returncode == 0, r.stderr
    table = out.read_text().split(HEAD)[1].splitlines()
    assert [t.split(" | ")[0] for t in table] == ["| Chat (short prompt)", "| 2K prompt", "| 8K prompt", "| 0K prompt"]
    for t in table:
        cells = t.strip("| ").split(" | ")
        assert (cells[1], cells[4]) == row
        if row[1] == "0":
            assert cells[3] == "0.0"
    # the trailing "/" are gone; the bodies are the streamed chat completions of the warm-up, chat and lengths
    paths = [p for p, _ in handler.seen]
    assert paths == ["/v1/chat/completions"] * 5
    bodies = [b for _, b in handler.seen]
    assert [b["max_tokens"] for b in bodies] == [16, 512, 256, 256, 256]
    assert bodies[0] == {"messages": [{"role": "user", "content": "Say hello."}], "max_tokens": 16, "stream": True,
                         "stream_options": {"include_usage": True}, "chat_template_kwargs": {"enable_thinking": False}}
    long = bodies[2]["messages"][0]["content"]
    assert long.endswith("\n\nSummarise the text above in three sentences.")
    assert len(long) == 8000 + len("\n\nSummarise the text above in three sentences.")
    assert long.startswith("The history of the printing press is a story of many hands. ")
    assert len(bodies[4]["messages"][0]["content"].split("\n\n")[0]) == 3996


def test_an_empty_lengths_list_gives_the_chat_row_alone(place, script, tmp_path):
    handler, base = script
    handler.lines = [chunk("a"), "data: [DONE]"]
    r = bench(place, "--url", base, "--out", str(tmp_path / "r.md"), "--lengths", "")
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"chat: 0.0 tokens/s\nreport: {tmp_path / 'r.md'}\n"
    assert len((tmp_path / "r.md").read_text().split(HEAD)[1].splitlines()) == 1


def test_failures(place, script, tmp_path):
    handler, base = script
    closed = f"http://127.0.0.1:{free_port()}"
    handler.lines = [chunk("a"), "data: {not json", "data: [DONE]"]
    cases = [
        (["--url", closed], f"pelk-engine: {closed}/v1/chat/completions: Couldn't connect to server\n"),
        (["--url", base, "--lengths", "10,99999999999"],
         "pelk-engine: --lengths 99999999999: a prompt of at most 10000000 tokens can be made\n"),
    ]
    for args, want in cases:
        r = bench(place, *args, "--out", str(tmp_path / "r.md"))
        assert (r.returncode, r.stdout, r.stderr) == (1, "", want), args
    # a stream that is not JSON ends the request with the parser's words, before any report
    r = bench(place, "--url", base, "--out", str(tmp_path / "r.md"))
    assert r.returncode == 1 and r.stdout == "" and r.stderr.startswith("pelk-engine: ") and "\n" == r.stderr[-1]
    handler.status = 404
    r = bench(place, "--url", base, "--out", str(tmp_path / "r.md"))
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == (f"pelk-engine: {base}/v1/chat/completions: the server answered 404: "
                        '{"error":{"message":"no such model"}}\n')
    handler.status = 200
    handler.lines = [chunk("a"), "data: [DONE]"]
    r = bench(place, "--url", base, "--out", str(tmp_path / "no-such-dir" / "r.md"), "--lengths", "")
    assert (r.returncode, r.stdout) == (1, "chat: 0.0 tokens/s\n")
    assert r.stderr == f"pelk-engine: {tmp_path / 'no-such-dir' / 'r.md'}: No such file or directory (os error 2)\n"
    assert not (tmp_path / "r.md").exists()
