"""How replies and processes end, on a simulated GPU with a tiny Qwen3 whose chat template opens the
model's thinking (as the usual thinking templates do, "<think>" and a line feed, or the bare tag):
run --prompt, the terminal chat and serve read what follows as thinking alike; a run stopped by
Ctrl-C, SIGTERM or SIGHUP keeps what it wrote, and stops soon even in the first pass over a long
prompt; serve stopped by SIGTERM or Ctrl-C says so in its status file and ends the streams in
flight with an error and their end."""

import http.client
import json
import shutil
import signal
import socket
import subprocess
import threading
import time

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, environment
from tests.e2e.serving import Served, free_port, prepared_pack
from tests.e2e.test_cli_terminal import Pane
from tests.e2e.test_run_chat import chat_command, wait_until
from tests.e2e.test_run_serve import tiny_chat_model

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")

# The generation prompt opens the thinking block, with a line feed after the tag unless the message
# asks for the bare tag; --no-think (enable_thinking false) leaves it closed.
TEMPLATE = (
    "{% for m in messages %}<|{{ m['role'] }}|>{{ m['content'] }}\n{% endfor %}"
    "{% if add_generation_prompt %}<|assistant|>"
    "{% if enable_thinking is defined and not enable_thinking %}"
    "{% elif 'bare' in messages[-1]['content'] %}<think>{% else %}<think>\n{% endif %}{% endif %}"
)
CONTEXT = "64"  # a random model writes to the context's end: its whole reply is thinking
STILL_THINKING = "The model was still thinking when it ran out of room: ask again with --no-think"
PROMPTS = ["a question", "a bare question"]


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    return tmp_path_factory.mktemp("endings")


@pytest.fixture(scope="module")
def pack(place):
    # Positions for a whole reply of 2048 tokens, which a Ctrl-C is sure to come in the middle of.
    model = tiny_chat_model(place / "Qwen3-thinking", max_position_embeddings=4096)
    config = json.loads((model / "tokenizer_config.json").read_text())
    (model / "tokenizer_config.json").write_text(json.dumps(dict(config, chat_template=TEMPLATE)))
    (model / "chat_template.jinja").write_text(TEMPLATE)
    return prepared_pack(place, model)


def run(place, pack, *args, **kw):
    return subprocess.run([str(ENGINE), "run", str(pack), "--temp", "0", *args], env=environment(place, "ampere"),
                          capture_output=True, text=True, timeout=280, **kw)


def thinking_of(stderr):
    """The thinking run printed on standard error: after the ready line, up to the advice."""
    after = stderr.split(" tokens of context.\n", 1)[1]
    assert STILL_THINKING in after, stderr
    return after.split(STILL_THINKING)[0]


@pytest.fixture(scope="module")
def served(place, pack):
    s = Served(place, pack, "--port", str(free_port()), "--ctx", CONTEXT)
    yield s
    s.close()


@pytest.mark.parametrize("prompt", PROMPTS)
def test_run_and_serve_read_a_prompt_that_opens_thinking_alike(place, pack, served, prompt):
    r = run(place, pack, "--prompt", prompt, "--ctx", CONTEXT)
    assert (r.returncode, r.stdout) == (1, "\n"), r.stderr
    thinking = thinking_of(r.stderr)
    assert thinking.strip()
    openai = pytest.importorskip("openai")
    client = openai.OpenAI(base_url=served.base + "/v1", api_key="unused", max_retries=0)
    reply = client.chat.completions.create(model="x", messages=[{"role": "user", "content": prompt}], max_tokens=6,
                                           temperature=0)
    message = reply.choices[0].message
    assert not message.content
    reasoning = message.model_extra["reasoning_content"]
    assert reasoning and thinking.startswith(reasoning), (thinking, reasoning)


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_the_terminal_chat_reads_it_as_thinking_and_tells_what_it_cannot_send(place, pack):
    port = free_port()
    p = Pane(chat_command(place, str(pack), "--port", str(port), "--temp", "0", "--ctx", CONTEXT), width=200,
             height=60)
    still = "The model was still thinking when it ran out of room: turn thinking off with /think"
    try:
        p.wait_for(f"Chat here, or open http://127.0.0.1:{port} in a browser.", timeout=120)
        for n, prompt in enumerate(PROMPTS, 1):
            p.keys_at_prompt(">", prompt, "Enter")
            screen = wait_until(p, lambda screen: sum(line.count(still) for line in screen) == n, "the advice")
            assert not any("done thinking" in line for line in screen)
        # A message that alone outgrows the window, and one that is not UTF-8 (a first byte 0xff).
        p.keys_at_prompt(">", "x" * 90, "Enter")
        p.wait_for("This message alone does not fit the model's window of 64 tokens: it comes to ")
        p.keys_at_prompt(">")
        p.tmux("send-keys", "-t", "t", "-H", "ff", "20", "68", "69")
        p.keys("Enter")
        p.wait_for("This message is not valid UTF-8 (at byte 0 of what was typed): it was not sent.")
        p.keys_at_prompt(">", "/bye", "Enter")
        assert "EXIT=0" in p.wait_for("EXIT=", timeout=60)
    finally:
        p.close()


def started_run(place, pack, prompt, **kw):
    """run --prompt writing to pipes, once it says it is ready; the lines of its standard error so far."""
    proc = subprocess.Popen([str(ENGINE), "run", str(pack), "--prompt", prompt, "--no-think", "--ctx", "4096",
                             "--temp", "0"], env=environment(place, "ampere"), stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kw)
    err = []
    threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True).start()
    end = time.monotonic() + 120
    while time.monotonic() < end and proc.poll() is None and not any("Ready in " in line for line in err):
        time.sleep(0.02)
    return proc, err


@pytest.mark.parametrize("sign, code", [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129)])
def test_a_stopped_run_keeps_what_it_wrote_to_a_pipe(place, pack, sign, code):
    # The same greedy reply, whole in a shorter context.
    whole = run(place, pack, "--prompt", "hello", "--no-think", "--ctx", "256")
    assert whole.returncode == 0 and whole.stdout.strip(), whole.stderr
    proc, err = started_run(place, pack, "hello")
    time.sleep(1)  # into the reply of 2048 tokens
    proc.send_signal(sign)
    out = proc.stdout.read()
    assert proc.wait(timeout=60) == code, "".join(err)
    written, shorter = out[:-1], whole.stdout[:-1]
    assert out.endswith("\n") and written.strip() and (shorter.startswith(written) or written.startswith(shorter))


def test_a_run_started_with_hang_ups_ignored_keeps_ignoring_them(place, pack):
    proc, err = started_run(place, pack, "hello", preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    proc.send_signal(signal.SIGHUP)
    time.sleep(0.5)
    assert proc.poll() is None
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(timeout=60) == 143, "".join(err)


# Long enough that the first pass over it takes the simulated device some seconds.
LONG_PROMPT = "count the words " * 250


@pytest.mark.parametrize("presses, bound", [(1, 3.0), (2, 0.8)])
def test_ctrl_c_in_the_first_pass_over_a_long_prompt_ends_the_run_soon(place, pack, presses, bound):
    """One Ctrl-C ends the run within a second even before the reply's first piece; a second one
    ends it at once."""
    proc, err = started_run(place, pack, LONG_PROMPT)
    time.sleep(0.3)  # into the first pass
    for press in range(presses):
        if press:
            time.sleep(0.05)  # two signals sent at once would arrive as one
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
    code = proc.wait(timeout=60)
    took = time.monotonic() - sent
    assert code == 130, "".join(err)
    assert took < bound, took


def stream_request(base, prompt):
    """A streamed chat request on a connection of its own, its first event read."""
    host, port = base.removeprefix("http://").split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=60)
    body = json.dumps({"model": "x", "messages": [{"role": "user", "content": prompt}], "max_tokens": 400,
                       "temperature": 0, "stream": True})
    conn.request("POST", "/v1/chat/completions", body, {"Content-Type": "application/json"})
    response = conn.getresponse()
    assert response.status == 200
    first = response.readline()
    assert first.startswith(b"data: {"), first
    return conn, response


class ChatServed:
    """run's terminal chat on a pipe, with the HTTP API beside it, once its status file says ready."""

    def __init__(self, place, pack, *args):
        self.status = place / f"status-{time.monotonic_ns()}"
        self.log = open(place / f"chat-{time.monotonic_ns()}.log", "w+")
        self.proc = subprocess.Popen([str(ENGINE), "run", str(pack), "--chat", "--status-file", str(self.status),
                                      *args], env=environment(place, "ampere"), stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=self.log, text=True)
        end = time.monotonic() + 120
        while time.monotonic() < end and self.proc.poll() is None and " in a browser." not in self.stderr():
            time.sleep(0.1)
        line = next(line for line in self.stderr().splitlines() if " in a browser." in line)
        self.base = "http://" + line.split("open http://")[1].split(" ")[0]

    def stderr(self):
        self.log.flush()
        self.log.seek(0)
        return self.log.read()


@pytest.mark.parametrize("command, sign, code", [(Served, signal.SIGTERM, 143), (Served, signal.SIGINT, 130),
                                                 (ChatServed, signal.SIGTERM, 143), (ChatServed, signal.SIGHUP, 129)])
def test_serve_stopped_says_so_and_ends_its_streams(place, pack, command, sign, code):
    """serve, and run's chat with the API beside it, end in order on a stop signal; a launcher reading
    the status file all the while sees each state whole and in order."""
    s = command(place, pack, "--port", str(free_port()), "--ctx", "512")
    seen, done = [], threading.Event()

    def watch():
        while not done.is_set():
            text = s.status.read_text()
            if not seen or seen[-1] != text:
                seen.append(text)
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        conn, response = stream_request(s.base, "hello")
        host, port = s.base.removeprefix("http://").split(":")
        idle = socket.create_connection((host, int(port)))  # a client that sends nothing keeps it stopping
        s.proc.send_signal(sign)
        rest = response.read().decode()  # to the end of the chunked body: the connection is not cut
        events = [e for e in rest.split("\n\n") if e.strip()]
        assert events[-2:] == ['data: {"error":{"message":"the server is stopping","type":"server_error"}}',
                               "data: [DONE]"], rest[-300:]
        conn.close()
        assert s.status.read_text() == "stopping\n"
        idle.close()
        assert s.proc.wait(timeout=60) == code
        assert s.status.read_text() == "stopped\n"
        done.set()
        watcher.join()
        assert seen == ["ready\n", "stopping\n", "stopped\n"]
    finally:
        done.set()
        if s.proc.poll() is None:
            s.proc.kill()
        s.log.close()
