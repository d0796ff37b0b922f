"""The run module's records, its terminal output on a pipe and on a pty, and `main`'s outcomes:
refusals, Ctrl-C, a closed pipe, signals and unexpected errors, the last ones in child processes."""

import io
import os
import pty
import signal
import subprocess
import sys
import textwrap

import pytest

from pelk_gpu import preflight as pf
from pelk_gpu import run
from tests.conftest import ROOT


@pytest.mark.parametrize("host, port, want", [
    ("0.0.0.0", 8000, "http://127.0.0.1:8000"), ("::", 8000, "http://127.0.0.1:8000"), ("", 8000, "http://127.0.0.1:8000"),
    ("::1", 8000, "http://[::1]:8000"), ("[::1]", 8000, "http://[::1]:8000"), ("localhost", 8123, "http://localhost:8123"),
    ("10.1.2.3", 80, "http://10.1.2.3:80")])
def test_base_url(host, port, want):
    assert run.base_url(host, port) == want


def test_records():
    s = run.Server("http://127.0.0.1:8000")
    assert (s.url, s.log, s.model, s.token, s.proc, s.log_start, s.ready) == ("http://localhost:8000", "", "", "",
                                                                             None, 0, False)
    assert run.Server("http://[::1]:8000").url == "http://[::1]:8000"
    f = run.Failure("oom", "out of memory")
    assert (f.fix, f.value) == ("", None)
    assert (run.STOP_WAIT, run.READY_WAIT, run.LOOPBACK) == ((5, 5, 10), 1800, ("127.0.0.1", "localhost", "::1"))


def test_ui_on_a_pipe(monkeypatch):
    f = io.StringIO()
    ui = run.Ui(f)
    ui.status("working")
    assert (ui.tty, ui.live, f.getvalue()) == (False, False, "")
    ui.line("done\x1b[31m\r\tok")
    ui.note("n")
    assert f.getvalue() == "done[31m\tok\nNote: n\n"


class Closed(io.StringIO):
    def write(self, text):
        raise ValueError("closed")


def test_ui_swallows_a_closed_stream():
    run.Ui(Closed()).line("lost")


def on_pty(code, **env):
    """Run `code` with standard error on a pty; what the terminal received."""
    leader, follower = pty.openpty()
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], cwd=ROOT, stderr=follower,
                             stdout=subprocess.DEVNULL, env={**os.environ, **env})
    os.close(follower)
    out = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    child.wait()
    os.close(leader)
    return out.decode()


UI_SCRIPT = """
    from pelk_gpu.run import Ui
    ui = Ui()
    ui.status("first")
    ui.status("x" * 100)
    ui.line("after")
    ui.line()
"""


def test_ui_on_a_pty():
    out = on_pty(UI_SCRIPT, COLUMNS="40", TERM="xterm")
    assert out.replace("\r\n", "\n") == "\r\x1b[Kfirst\r\x1b[K" + "x" * 39 + "\r\x1b[Kafter\n\n"
    assert on_pty(UI_SCRIPT, COLUMNS="40", TERM="dumb").replace("\r\n", "\n") == "after\n\n"


@pytest.mark.parametrize("s, want", [(0, "0s"), (59.9, "59s"), (60, "1m00s"), (3599, "59m59s"), (7265, "121m05s"),
                                     (-5, "-5s"), (3600, "60m00s")])
def test_fmt_time(s, want):
    assert run.fmt_time(s) == want


def test_say_refusal_and_notes():
    f = io.StringIO()
    run.say_refusal(pf.Refusal("the prompt is empty", "one\ntwo\n"), run.Ui(f))
    run.say_refusal(pf.Refusal("bare"), run.Ui(f))
    assert f.getvalue() == "pelk: the prompt is empty.\n  one\n  two\npelk: bare.\n"
    keyed, open_ = run.open_note("10.0.0.5", "k"), run.open_note("10.0.0.5", "")
    assert keyed.count("10.0.0.5") == open_.count("10.0.0.5") == 1
    assert " The API key guards /v1 only. " in keyed and "VLLM_API_KEY=KEY pelk serve ..." in open_
    assert keyed.endswith("The chat page, /health, /metrics, /version, /tokenize, /detokenize and the API's /docs "
                          "stay open without a key.")


@pytest.fixture
def recorders(monkeypatch):
    """Stand-ins for the engine's hand-off (declining) and the four commands, recording how `main` calls them."""
    seen = []
    monkeypatch.setattr(run.engine, "handoff", lambda cmd, argv: seen.append(("handoff", cmd, list(argv))),
                        raising=False)
    monkeypatch.setattr(run.engine, "level_of", lambda argv: seen.append(("level_of", list(argv))) or
                        ([a.split(":")[0] if i == 0 else a for i, a in enumerate(argv)], None), raising=False)
    for name in ("cmd_run", "cmd_serve", "cmd_doctor", "cmd_login"):
        monkeypatch.setattr(run, name, lambda argv, name=name: seen.append((name, list(argv))) or 0, raising=False)
    return seen


def test_main_offers_run_and_serve_to_the_engine(recorders):
    assert run.main("run", ["ORG/M:kestrel", "--", "--x", "a:b"]) == 0
    assert recorders == [("handoff", "run", ["ORG/M:kestrel", "--", "--x", "a:b"]),
                         ("level_of", ["ORG/M:kestrel", "--", "--x", "a:b"]), ("cmd_run", ["ORG/M", "--", "--x", "a:b"])]
    recorders.clear()
    assert run.main("doctor", ["x"]) == 0 and run.main("login", []) == 0
    assert recorders == [("cmd_doctor", ["x"]), ("cmd_login", [])]


def test_handoff_zero_skips_the_level(monkeypatch):
    seen = []
    monkeypatch.setattr(run.engine, "handoff", lambda cmd, argv: 0, raising=False)
    monkeypatch.setattr(run.engine, "level_of", lambda argv: seen.append(argv), raising=False)
    assert run.main("serve", ["M"]) == 0 and seen == []


def command_raising(monkeypatch, error):
    def cmd(argv):
        raise error
    monkeypatch.setattr(run, "cmd_doctor", cmd, raising=False)


@pytest.mark.parametrize("error, status, err", [
    (pf.Refusal("no room", "a\nb"), 1, "pelk: no room.\n  a\n  b\n"),
    (KeyboardInterrupt("download"), 130, "\nStopped. The download resumes where it stopped, next time.\n"),
    (KeyboardInterrupt(), 130, "\nStopped.\n"),
    (SystemExit(143), 143, ""), (SystemExit(129), 129, ""),
    (RuntimeError("boom"), 1, "pelk: unexpected error: RuntimeError: boom\n  Set PELK_DEBUG=1 for the traceback, and "
                              f"report it at {run.ISSUES}\n"),
])
def test_main_outcomes(monkeypatch, capsys, error, status, err):
    monkeypatch.delenv("PELK_DEBUG", raising=False)
    command_raising(monkeypatch, error)
    assert run.main("doctor", []) == status
    assert capsys.readouterr().err == err


@pytest.mark.parametrize("code", [0, 2])
def test_main_passes_other_exits_and_debug(monkeypatch, code):
    command_raising(monkeypatch, SystemExit(code))
    with pytest.raises(SystemExit) as e:
        run.main("doctor", [])
    assert e.value.code == code
    monkeypatch.setenv("PELK_DEBUG", "0")
    command_raising(monkeypatch, RuntimeError("boom"))
    with pytest.raises(RuntimeError):
        run.main("doctor", [])


CHILD = """
import os, signal, sys, time
from pelk_gpu import run, _console
def doctor(argv):
    {body}
run.cmd_doctor = doctor
sys.exit(_console.main(["doctor"]))
"""


def child(body, **kw):
    return subprocess.run([sys.executable, "-c", CHILD.format(body=body)], cwd=ROOT, capture_output=True, text=True,
                          timeout=60, **kw)


@pytest.mark.parametrize("body, status", [
    ("os.kill(os.getpid(), signal.SIGTERM); time.sleep(5)", 143),
    ("os.kill(os.getpid(), signal.SIGHUP); time.sleep(5)", 129)])
def test_signals_end_with_their_status(body, status):
    assert child(body).returncode == status


def test_sighup_ignored_at_start_stays_ignored():
    out = child("os.kill(os.getpid(), signal.SIGHUP); time.sleep(0.2); return 7",
                preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    assert out.returncode == 7


def test_closed_pipe_ends_quietly():
    body = "print('x' * 65536 * 8, flush=True); return 3"
    p = subprocess.Popen([sys.executable, "-c", CHILD.format(body=body)], cwd=ROOT, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdout.read(1)
    p.stdout.close()
    assert p.wait(timeout=60) == 0 and p.stderr.read() == b""
