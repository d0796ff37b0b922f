"""The run module's pieces around the vLLM child: options, state folder, logs and markers, the log's
head line, the compiler wrapper, the loading stage, the diagnosis of a failed start, the refusal made
of it, and the stop of a real process group."""

import io
import json
import os
import shlex
import signal
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import pytest

from pelk_gpu import preflight as pf
from pelk_gpu import run
from tests.conftest import ROOT


@pytest.fixture
def state(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "st"))
    return tmp_path / "st" / "pelk"


# ---- options ------------------------------------------------------------------------------------

@pytest.mark.parametrize("argv, own, extra", [
    (["M", "--port", "9000", "--", "--max-model-len", "4096"], ["M", "--port", "9000"], ["--max-model-len", "4096"]),
    (["M", "--", "--", "x"], ["M"], ["--", "x"]),
    (["M"], ["M"], []),
    (["M", "--"], ["M"], []),
])
def test_pass_args(argv, own, extra):
    assert run.pass_args(argv) == (own, extra)


def test_parse_defaults_and_ports():
    a = run.parse("run", ["M"])
    assert (a.model, a.host, a.prompt, a.no_think, a.lossy, a.context, a.port) == ("M", None, None, False, False,
                                                                                   None, None)
    assert run.parse("serve", ["M", "--port", "8000", "--host", "::1"]).port == 8000


@pytest.mark.parametrize("cmd, argv, error", [
    ("serve", ["M", "--prompt", "hi"], "pelk serve: error: --prompt: pelk serve takes no such option. Its options: "
                                       "--context, --port, --host"),
    ("run", ["M", "--pro", "hi"], "pelk run: error: --pro: pelk run takes no such option. Did you mean --port?"),
    ("run", ["M", "--temperature", "1"], "pelk run: error: --temperature: pelk run takes no such option. Its options: "
                                         "--context, --port, -p/--prompt, --no-think, --lossy"),
    ("run", ["M", "--promt", "hi"], "pelk run: error: --promt: pelk run takes no such option. Did you mean --prompt?"),
    ("run", [], "pelk run: error: the following arguments are required: model"),
    ("run", ["M", "--context", "4k"], "pelk run: error: argument --context: '4k' is not a context length. It is a "
                                      "number of tokens, 1 or more (without --context: the most that fits the GPU)"),
    ("run", ["M", "--context", "0"], "pelk run: error: argument --context: '0' is not a context length."),
    ("serve", ["M", "--context=-5"], "pelk serve: error: argument --context: '-5' is not a context length."),
    ("run", ["M", "--port", "0"], "pelk run: error: argument --port: '0' is not a port number. A port is a whole "
                                  "number from 1 to 65535: --port 8000"),
    ("serve", ["M", "--port", "65536"], "pelk serve: error: argument --port: '65536' is not a port number."),
    ("run", ["M", "--port", "80.5"], "'80.5' is not a port number."),
    ("run", ["M", "--port", "abc"], "'abc' is not a port number."),
])
def test_parse_refuses_with_status_2(capsys, cmd, argv, error):
    with pytest.raises(SystemExit) as e:
        run.parse(cmd, argv)
    err = capsys.readouterr().err
    assert e.value.code == 2 and error in err, err


def test_a_usage_error_ends_the_command_with_2():
    env = dict(os.environ, PELK_ENGINE="0")
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "serve", "M", "--prompt", "hi"], cwd=ROOT, env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 2 and r.stderr.startswith("usage: pelk serve ")
    assert r.stderr.endswith("pelk serve: error: --prompt: pelk serve takes no such option. Its options: --context, "
                             "--port, --host\n")


def test_help_is_written_as_given(capsys):
    with pytest.raises(SystemExit) as e:
        run.parse("run", ["--help"])
    out = capsys.readouterr().out
    assert e.value.code == 0
    assert "pelk run MODEL -- --max-model-len 4096\npelk run uses Pelk's own engine" in out
    assert "about 27% less GPU memory" in " ".join(out.split())
    # what runs the model where vLLM is absent, for run and serve alike
    assert "Without vLLM in this Python environment, Pelk's own engine runs the model for pelk run and pelk serve " \
           "alike" in " ".join(out.split())
    assert out.rstrip().endswith("after a first start that makes the model's tables (minutes).")


@pytest.mark.parametrize("feed, closed, got", [
    (b"", True, ""), (b"  hello\n", True, "  hello\n"), (b"", False, None)])
def test_stdin_now(monkeypatch, feed, closed, got):
    r, w = os.pipe()
    os.write(w, feed)
    if closed:
        os.close(w)
    with os.fdopen(r) as stdin:
        monkeypatch.setattr(sys, "stdin", stdin)
        assert run.stdin_now() == got
    if not closed:  # a writer that has not written yet: not ready, nothing taken
        os.close(w)
    monkeypatch.setattr(sys, "stdin", None)
    assert run.stdin_now() is None


# ---- state folder, logs, markers ------------------------------------------------------------------

def test_state_folder(monkeypatch, tmp_path):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("XDG_STATE_HOME", "")
    assert run.state_dir() == str(tmp_path / ".local" / "state" / "pelk")
    monkeypatch.setenv("XDG_STATE_HOME", "/srv/st/")
    assert run.state_dir() == "/srv/st/pelk" and run.marker_path(8000) == "/srv/st/pelk/serving/8000.json"


def test_new_log_keeps_nine(state):
    logs = state / "logs"
    logs.mkdir(parents=True, mode=0o755)
    for i in range(12):
        f = logs / f"{'run' if i % 2 else 'serve'}-{i:02d}.log"
        f.write_text("x")
        os.utime(f, (1000 + i, 1000 + i))
    (logs / "notes.txt").write_text("kept")
    path = run.new_log("serve")
    kept = sorted(p.name for p in logs.iterdir())
    assert kept == sorted([f"{'run' if i % 2 else 'serve'}-{i:02d}.log" for i in range(3, 12)] + ["notes.txt"])
    assert os.path.basename(path).startswith("serve-") and not os.path.exists(path)
    assert time.strftime("%Y%m%d-", time.localtime()) in path
    assert oct(logs.stat().st_mode & 0o777) == "0o700"


@pytest.mark.parametrize("blocked, write", [
    ("logs", lambda: run.new_log("serve")),  # a file where the logs' folder goes
    ("serving", lambda: run.write_marker(8000, "ORG/M", "http://127.0.0.1:8000")),
    ("zigcc", run.zig_cc),  # a folder, not empty, where the wrapper goes
])
def test_state_that_cannot_be_written_is_refused_in_words(state, blocked, write):
    """The user's folders, not a fault of pelk's: no FileExistsError or IsADirectoryError to report."""
    if blocked == "zigcc":
        (state / blocked).mkdir(parents=True)
        (state / blocked / "x").write_text("")
    else:
        state.mkdir(parents=True)
        (state / blocked).write_text("")
    with pytest.raises(run.pf.Refusal) as e:
        write()
    assert e.value.what.startswith(f"cannot write {state / blocked}: ")
    assert e.value.fix == (f"pelk keeps its server logs and serve markers in {state}: make that a folder you can "
                           "write to, or set XDG_STATE_HOME to one")


def test_log_tail(tmp_path):
    log = tmp_path / "a.log"
    log.write_bytes(bytes(range(100)))
    assert run.log_tail(str(log), start=40).encode("latin-1") == bytes(range(40, 100))
    assert run.log_tail(str(log), start=150) == "" and run.log_tail(str(tmp_path / "none")) == ""
    big = tmp_path / "big.log"
    big.write_bytes(b"a" * 70000 + "é".encode() + b"b" * 59999)
    assert run.log_tail(str(big)) == "\ufffd" + "b" * 59999


@pytest.mark.parametrize("content, alive", [
    (None, True), ('{"pid": 999999999, "model": "m"}', False), ("[1, 2]", False), ('{"model": "m"}', False),
    ("", False), ('{"pid": "abc"}', False), ('{"pid": "%d", "model": "m", "extra": 1}', True),
])
def test_markers(state, content, alive):
    if content is None:
        run.write_marker(8000, "ORG/M", "http://127.0.0.1:8000")
        want = {"pid": os.getpid(), "model": "ORG/M", "base": "http://127.0.0.1:8000"}
    else:
        (state / "serving").mkdir(parents=True)
        text = content.replace("%d", str(os.getpid()))
        (state / "serving" / "8000.json").write_text(text)
        want = json.loads(text) if alive else None
    assert run.read_marker(8000) == want
    assert os.path.exists(run.marker_path(8000))
    run.drop_marker(8000)
    run.drop_marker(8000)
    assert not os.path.exists(run.marker_path(8000))


def test_a_marker_is_never_read_half_written(state):
    run.write_marker(8000, "ORG/M", "http://127.0.0.1:8000")
    stop, bad = threading.Event(), []

    def write():
        i = 0
        while not stop.is_set():
            run.write_marker(8000, "ORG/" + "M" * (i % 5000), "http://127.0.0.1:8000")
            i += 1
    writer = threading.Thread(target=write)
    writer.start()
    try:
        for _ in range(3000):
            doc = run.read_marker(8000)
            if doc is None:
                bad.append("absent")
    finally:
        stop.set()
        writer.join()
    assert bad == [] and os.listdir(state / "serving") == ["8000.json"]


# ---- the log's head line and the compiler wrapper ----------------------------------------------

def test_the_log_head_line_is_the_shell_s_quoting():
    env = {"HF_TOKEN": "hf_secret", "CC": "/home/a b/zigcc", "PELK_LAYOUT": "mma", "X": "it's"}
    cmd = ["/usr/bin/python3", "-m", "vllm.entrypoints.cli.main", "serve", "ORG/M", "--port", "8000",
           "--allowed-origins", json.dumps(["http://localhost:8000"]), ""]
    line = run.log_head(env, cmd).decode()
    want = " ".join(f"{k}={'***' if k == 'HF_TOKEN' else shlex.quote(v)}" for k, v in env.items())
    assert line == "$ " + want + " " + " ".join(shlex.quote(c) for c in cmd) + "\n"
    assert "CC='/home/a b/zigcc'" in line and "--port 8000" in line and "hf_secret" not in line
    shown = line[len("$ " + want + " "):-1]
    back = subprocess.run(["sh", "-c", 'printf "%s\\n" ' + shown], capture_output=True, text=True)
    assert back.stdout.split("\n")[:-1] == cmd
    assert run.log_head({}, ["a"]) == b"$  a\n"


def test_zig_cc_rewrites_library_names(state, tmp_path):
    fake = tmp_path / "mods" / "ziglang"
    fake.mkdir(parents=True)
    (fake / "__main__.py").write_text("import json, sys; print(json.dumps(sys.argv[1:]))\n")
    (fake / "__init__.py").write_text("")
    (tmp_path / "opt").mkdir()
    (tmp_path / "opt" / "libfoo.so.1").write_text("")
    path = run.zig_cc()
    assert path == str(state / "zigcc") and os.stat(path).st_mode & 0o777 == 0o755
    assert len(run.ZIGCC) == 321 and [p.name for p in state.iterdir()] == ["zigcc"]
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "mods"))
    for lib, want in (("libfoo.so.1", str(tmp_path / "opt" / "libfoo.so.1")), ("libbar.so", "-l:libbar.so")):
        out = subprocess.run([path, f"-L{tmp_path / 'opt'}", f"-l:{lib}", "-o", "out.so"], env=env,
                             capture_output=True, text=True, timeout=60)
        assert json.loads(out.stdout) == ["cc", "-w", f"-L{tmp_path / 'opt'}", want, "-o", "out.so"], out.stderr


# ---- the loading stage ----------------------------------------------------------------------

SHARD = "Loading safetensors checkpoint shards:  {}% Completed | {}/4\n"


@pytest.mark.parametrize("text, want", [
    (None, ""), ("", ""), ("x" * 9000, ""),
    ("Starting vLLM\nResolved architecture: Q\n", "reading the model's details"),
    ("Starting vLLM\nResolved architecture: Q\nStarting vLLM\n", "starting"),
    ("Loading weights took 1 s\n", "loading the weights"),
    (SHARD.format(25, 1) + SHARD.format(50, 2), "loading the weights, 2 of 4 parts"),
    (SHARD.format(25, 1) + "Capturing CUDA graph shapes\n", "capturing CUDA graphs"),
    ("Capturing CUDA graph\n" + "x" * 8190, ""),
    ("pelk: the lossless KV cache takes tables of 3 MB\n", "making the KV cache's tables for this model "
                                                          "(first start only)"),
])
def test_stage(tmp_path, text, want):
    log = tmp_path / "a.log"
    if text is not None:
        log.write_text(text)
    assert run.stage(str(log)) == want


# ---- the diagnosis --------------------------------------------------------------------------

@pytest.mark.parametrize("text, rc, kind, what, value", [
    ("estimated maximum model length is 12288\nCUDA out of memory", 1, "context",
     "the conversation cache did not fit the context chosen", 12288),
    ("Free memory on device cuda:0 (7.5/79.19 GiB) on startup is less than desired (0.9)", 1, "free",
     "another program holds GPU memory (only 8.1 GB was free when the server started)", (7.5, 79.19)),
    ("usage: vllm serve\nvllm serve: error: unrecognized arguments: --bogus 1\n", 2, "args",
     "vLLM did not accept the flags: unrecognized arguments: --bogus 1", None),
    ("User-specified max_model_len (65536) is greater than the derived max_model_len "
     "(max_position_embeddings=40960 or model_max_length=None in model's config.json).", 1, "window",
     "the context asked for (65,536 tokens) is longer than the model's own window (40,960)", None),
    ("Model architectures ['FooForCausalLM'] are not supported for now.", 1, "arch",
     "vLLM cannot run this model's architecture (FooForCausalLM)", None),
    ("ValueError: No available memory for the cache blocks.", 1, "kv",
     "no GPU memory was left for the conversation cache after the model's weights", None),
    ("torch.OutOfMemoryError: CUDA out of memory.", 1, "oom", "the GPU ran out of memory while loading the model",
     None),
    ("OSError: [Errno 98] Address Already In Use", 1, "port", "the port is taken by another program", None),
    ("RuntimeError: Failed to find C compiler. Please specify via CC", 1, "compiler",
     "vLLM needs a C compiler, and this machine has none", None),
    ("fatal error: Python.h: No such file", 1, "headers", "this Python has no C headers (Python.h)", None),
    ("OSError: CUDA_HOME environment variable is not set", 1, "nvcc",
     "a CUDA compiler was asked for and is not installed", None),
    ("RuntimeError: The NVIDIA driver on your system is too old (found version 12040)", 1, "driver",
     "the NVIDIA driver is older than this PyTorch needs", None),
    ("INFO loading\n", -9, "killed", "the system killed the server (exit status -9), which usually means this "
                                     "computer ran out of memory (RAM, not the GPU's)", None),
    ("MemoryError: out of memory\n", -9, "other", "MemoryError: out of memory", None),
    ("ValueError: bad value\n(Worker pid=42) RuntimeError: start failed\n", 1, "other", "RuntimeError: start failed",
     None),
    ("", 1, "other", "it exited without saying why", None),
    ("progress\rKeyError: 'x'\rmore", 1, "other", "KeyError: 'x'", None),
])
def test_diagnose(text, rc, kind, what, value):
    f = run.diagnose(text, rc)
    assert (f.kind, f.what, f.value) == (kind, what, value)


def test_diagnose_fixes():
    assert run.diagnose("Python.h").fix == pf.headers_hint()
    assert run.diagnose("driver version is insufficient").fix == ("Update the driver to 580 or newer (Ubuntu: sudo apt "
                                                                  "install nvidia-driver-580, then reboot; other "
                                                                  f"systems: {pf.DRIVER_PAGE})")
    assert run.diagnose("User-specified max_model_len (65536) is greater than the derived max_model_len (x=40960)"
                        ).fix == "Use --context 40,960 or less"
    assert run.diagnose("").fix == f"If it persists, report it with the log at {run.ISSUES}"
    assert run.diagnose("a" * 300 + "Error: " + "b" * 300).what == ("a" * 300 + "Error: " + "b" * 300)[:240]


# ---- the readiness wait over a real child -------------------------------------------------------

class Health:
    """A loopback server whose /health answers `status`."""

    def __init__(self, status):
        import http.server

        class Answer(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(status if self.path == "/health" else 404)
                self.send_header("content-length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass
        self.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
        self.base = f"http://127.0.0.1:{self.http.server_address[1]}"
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def close(self):
        self.http.shutdown()
        self.http.server_close()


def child_server(tmp_path, code, base="http://127.0.0.1:9"):
    log = tmp_path / "serve.log"
    log.write_text("an earlier attempt: MemoryError: not this one\n")
    start = log.stat().st_size
    with open(log, "a") as out:
        p = subprocess.Popen([sys.executable, "-c", code], stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)
    return run.Server(base, str(log), p, start)


@pytest.mark.parametrize("status, code, timeout, kind, what", [
    # the child ends first, though a server answers on its address: its own log of this attempt tells why
    (200, "print('ValueError: bad value'); print('(Worker pid=42) RuntimeError: start failed'); exit(1)", None,
     "other", "RuntimeError: start failed"),
    (None, "import sys; sys.exit(3)", None, "other", "it exited without saying why"),
    # no answer within the time: the server is stopped
    (503, "import time; time.sleep(60)", 0, "other", "the server did not come up in 0s"),
    (None, "import time; time.sleep(60)", 1, "other", "the server did not come up in 1s"),
    (200, "import time; time.sleep(60)", 0, None, None),
])
def test_wait_ready(tmp_path, status, code, timeout, kind, what):
    health = Health(status) if status else None
    server = child_server(tmp_path, code, health.base if health else "http://127.0.0.1:9")
    if code.startswith("import time"):
        time.sleep(0.5)  # started, so that only the health answer decides
    else:
        server.proc.wait(30)
    out = io.StringIO()
    try:
        f = run.wait_ready(server, run.Ui(out), "tiny", "1.0 GB instead of 2.0 GB", timeout)
    finally:
        if health:
            health.close()
        running = server.proc.poll() is None
        server.stop()
    assert out.getvalue() == "Loading tiny with Pelk: 1.0 GB instead of 2.0 GB...\n"
    if kind is None:
        assert f is None and running
        return
    assert (f.kind, f.what) == (kind, what)
    if timeout is not None:
        assert f.fix == "See the log" and not running


# ---- the refusal of a failed start ----------------------------------------------------------

def test_stopped(monkeypatch):
    monkeypatch.setattr(pf, "other_users", lambda run=None: [("python3", 5 * 2 ** 30)])
    monkeypatch.setattr(pf, "memory_fixes", lambda m, gpu, mode, users: [f"fix for {mode} with {users[0][0]}"])
    m, gpu = SimpleNamespace(), SimpleNamespace()
    r = run.stopped(run.Failure("port", "the port is taken", "Choose another with --port"), m, gpu, "run",
                    "/s/serve-1.log")
    assert (r.what, r.fix) == ("the server stopped while starting: the port is taken",
                               "Choose another with --port\nThe server's log: /s/serve-1.log")
    r = run.stopped(run.Failure("oom", "ran out"), m, gpu, "serve", "/l")
    assert r.fix == ("Close programs that use the GPU (nvidia-smi lists them), or run a smaller model\n"
                     "fix for serve with python3\nThe server's log: /l")
    assert run.stopped(run.Failure("other", "x"), m, gpu, "run", "/l").fix == "The server's log: /l"


# ---- the stop of a real process group ------------------------------------------------------------

CHILD = {
    "exits at TERM": "import time; print('up', flush=True); time.sleep(60)",
    "ignores TERM": "import signal, time; signal.signal(signal.SIGTERM, signal.SIG_IGN); print('up', flush=True); "
                    "time.sleep(60)",
    "leaves a worker": "import os, signal, time\nif os.fork() == 0:\n    signal.signal(signal.SIGTERM, signal.SIG_IGN)"
                       "\n    time.sleep(60)\nelse:\n    time.sleep(0.2); print('up', flush=True); time.sleep(60)",
}


def group_alive(pgid):
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False


@pytest.mark.parametrize("kind", CHILD)
def test_stop_ends_the_group(monkeypatch, kind):
    monkeypatch.setattr(run, "STOP_LOADING_WAIT", 0.5)
    monkeypatch.setattr(run, "STOP_WAIT", (0.3, 0.5, 5))
    p = subprocess.Popen([sys.executable, "-c", CHILD[kind]], stdout=subprocess.PIPE, start_new_session=True)
    assert p.stdout.readline() == b"up\n"
    server = run.Server("http://127.0.0.1:1", proc=p)
    # Ctrl-C in the middle of a stop that lasts (a process that outlives TERM) changes nothing.
    killer = threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    if kind != "exits at TERM":
        killer.start()
    lines = []
    server.stop(SimpleNamespace(line=lines.append))
    killer.cancel()
    assert lines == ["Stopping the server (it is still loading: up to half a minute)..."]
    assert p.returncode is not None and not group_alive(p.pid)
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    server.stop(SimpleNamespace(line=lines.append))
    assert len(lines) == 1 and run.Server("x").stop() is None


# ---- the restart rule of the start ------------------------------------------------------------

@pytest.fixture
def start_of(monkeypatch, tmp_path, state):
    """`start` on a machine and a model that always pass their checks, whose launches fail as told."""
    gpu = pf.Gpu(0, "NVIDIA GeForce RTX 3090", 24 * pf.GiB, 20 * pf.GiB, (8, 6), "580.95.05", (13, 0))
    m = pf.ladder_model("Qwen/Qwen3.5-4B")
    for name, value in (("probe_gpus", lambda: [gpu]), ("setup_checks", lambda gpus: (gpu, [])),
                        ("load_model", lambda name: m), ("check_disk", lambda m: None),
                        ("have_cc", lambda env: True), ("have_nvcc", lambda env: True),
                        ("pick_port", lambda host, port, explicit: port), ("port_error", lambda host, port: None),
                        ("other_users", lambda run=None: [])):
        monkeypatch.setattr(pf, name, value)
    monkeypatch.setattr(run, "download", lambda m, ui: None)
    monkeypatch.setattr(run, "RESTART_PAUSE", 0)
    launched = []

    def play(failures, context=None, extra=()):
        def launch(m, s, host, port, extra, log, environ=None):
            launched.append(s)
            return run.Server("http://127.0.0.1:1", log, None, 0, m.repo)
        monkeypatch.setattr(run, "launch", launch)
        monkeypatch.setattr(run, "wait_ready", lambda server, ui, name, detail: failures[len(launched) - 1])
        lines = []
        ui = SimpleNamespace(line=lines.append, note=lines.append, status=lambda text: None, tty=False)
        a = SimpleNamespace(model=m.repo, host=None, port=None, context=context)
        try:
            run.start(a, list(extra), "run", ui, environ={})
            return lines, [s.context for s in launched], None
        except pf.Refusal as r:
            return lines, [s.context for s in launched], r
        finally:
            launched.clear()
    return play


@pytest.mark.parametrize("failure, context, extra, contexts", [
    (run.Failure("context", "x", "", 5000), None, (), [None, 4096]),
    (run.Failure("context", "x", "", 4095), None, (), [None]),
    (run.Failure("context", "x", "", 20000), 19456, (), [19456]),
    (run.Failure("context", "x", "", 20000), 32768, ("--max-model-len", "32768"), [32768]),
    (run.Failure("free", "x", "", (10.5, 24.0)), None, ("--gpu-memory-utilization", "0.9"), [None]),
    (run.Failure("oom", "x"), None, (), [None]),
])
def test_one_restart_at_most(start_of, failure, context, extra, contexts):
    lines, launched, refusal = start_of([failure, failure], context, extra)
    assert refusal is not None and refusal.what == "the server stopped while starting: x"
    assert len(launched) == len(contexts)
    for got, want in zip(launched, contexts):
        assert want is None or got == want


def test_a_restart_then_ready(start_of):
    lines, launched, refusal = start_of([run.Failure("free", "x", "", (10.5, 24.0)), None])
    assert refusal is None and len(launched) == 2
    assert any(line.startswith("Only 11.3 GB of GPU memory was free when the server started: starting again with "
                               "less (") for line in lines)
    assert any(line.startswith("Ready in ") for line in lines)
