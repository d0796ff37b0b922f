"""pelk-engine's command line as a user meets it: help, version, usage errors, exit codes."""
import os
import subprocess

import pytest

from conftest import BUILD

ENGINE = (BUILD / "engine" / "pelk-engine").absolute()

USAGE = (
    "usage: pelk-engine run MODEL[:LEVEL] [--prompt TEXT] [--host-memory GIB] | serve MODEL [--port N] "
    "[--host-memory GIB] | doctor | login | supports MODEL | preflight [MODEL[:LEVEL]] | fetch MODEL | "
    "prepare MODEL | verify MODEL | --version\n"
    "  LEVEL: zuzuviv (lossless, the default), kestrel (about 6.5 bits per weight; --lossy is the same), "
    "swift (about 5.5) or zurezuzizud (Nemotron 3 Super's experts at about 3)"
)
VERSION = "pelk-engine 0.31.1\n"
TOKEN_WARNING = ("pelk-engine: the Hugging Face token is on this program's command line, which ps shows: "
                 "next time set HF_TOKEN=TOKEN in the environment, or run pelk login.\n")


EMPTY_PROMPT = "pelk: the prompt is empty.\n  Give one: --prompt \"Say hello\"\n"
NOT_A_LEVEL = "pelk: :frob is not a level.\n  The levels available now: zuzuviv, kestrel, swift, zurezuzizud\n"


def engine(*args, **kw):
    if not ENGINE.exists():
        pytest.skip(f"{ENGINE} is not built")
    env = dict(os.environ)
    env.pop("HF_TOKEN", None)
    return subprocess.run([str(ENGINE), *args], capture_output=True, timeout=30, env=env, **kw)


CASES = [
    # (arguments, exit code, standard output, standard error)
    ([], 1, "", "pelk-engine: " + USAGE + "\n"),
    (["frobnicate"], 1, "", "pelk-engine: " + USAGE + "\n"),
    (["Run", "m"], 1, "", "pelk-engine: " + USAGE + "\n"),
    (["-x"], 1, "", "pelk-engine: " + USAGE + "\n"),
    (["--port", "run"], 1, "", "pelk-engine: " + USAGE + "\n"),  # run is the port's value
    (["--version"], 0, VERSION, ""),
    (["run", "--version"], 0, VERSION, ""),
    (["--version", "run"], 0, VERSION, ""),
    (["--help", "--version"], 0, VERSION, ""),
    (["-v"], 0, VERSION, ""),
    (["-V"], 0, VERSION, ""),
    (["version"], 0, VERSION, ""),
    (["frobnicate", "--version=no"], 0, VERSION, ""),
    (["--help"], 0, USAGE + "\n", ""),
    (["-h"], 0, USAGE + "\n", ""),
    (["help", "extra"], 0, USAGE + "\n", ""),
    (["--hf-token", "  ", "--version"], 0, VERSION, TOKEN_WARNING),
    (["--hf-token", "hf_abc", "--help"], 0, USAGE + "\n", TOKEN_WARNING),
    (["--hf-token=", "--version"], 0, VERSION, ""),
    (["--hf-token"], 1, "", "pelk-engine: " + USAGE + "\n"),
    (["fetch", "org/m", "--hf-token"], 1, "", "pelk: --hf-token has no value after it.\n"
     "  Set HF_TOKEN=TOKEN in the environment, which ps does not show, or run pelk login\n"),
    # Only positional 0 asks for the version; a one-dash word after it is refused.
    (["run", "-v", "-p", " "], 1, "", "pelk: -v: run takes no such option.\n"
     "  Options take two dashes: did you mean --version?\n"),
    (["serve", "m", "-h"], 1, "", "pelk: -h: serve takes no such option.\n  Options take two dashes: did you mean --help?\n"),
    (["run", "Qwen/Qwen3-8B:frob", "-p", "hi"], 1, "", NOT_A_LEVEL),
    (["serve", "m:frob", "--port", "8000"], 1, "", NOT_A_LEVEL),
]


COMMANDS = ["run", "serve", "doctor", "login", "supports", "preflight", "fetch", "prepare", "verify"]


def test_each_command_answers_help_with_its_own():
    """COMMAND --help: that command's usage line and what it does, different for each; the usage text names
    every one of them."""
    helps = {}
    for command in COMMANDS:
        r = engine(command, "--help")
        assert r.returncode == 0 and r.stderr == b""
        text = r.stdout.decode()
        assert text.startswith(f"usage: pelk-engine {command}") and text.count("\n") >= 2, text
        assert f" {command}" in USAGE
        helps[command] = text
    assert len(set(helps.values())) == len(COMMANDS)
    assert USAGE.split("\n")[1] + "\noptions:\n" in helps["run"]


# Commands that are built answer for themselves: their own first line, never the "not built" one.
BUILT = [
    (["login"], 1, "pelk: "),
    (["fetch", "org/name"], 1, "pelk: cannot read org/name from the Hugging Face Hub"),
    (["verify", "/some/save"], 1, "pelk verify: /some/save: no such directory"),
    (["qwenmcp"], 1, "pelk-engine: qwenmcp: "),
    (["qwenget", "x"], 1, "pelk-engine: missing DIR (pelk-engine --help)"),
    (["qwenbench", "--url", "http://127.0.0.1:9/"], 1, "pelk-engine: http://127.0.0.1:9/v1/chat/completions: "),
    (["vuzivirir", "a", "b"], 1, "["),  # the runner's log lines come first
    (["doctor"], 1, ""),  # its checklist is on standard output; the closed Hub counts
    (["supports", "m"], 1, "pelk: m: no such directory, and not a model on the Hugging Face Hub"),
    (["preflight"], 3, "pelk: "),  # no driver, or a GPU the engine was not asked for
]


@pytest.mark.parametrize("args,code,start", BUILT, ids=[" ".join(c[0]) for c in BUILT])
def test_built_commands_are_dispatched(tmp_path, monkeypatch, args, code, start):
    # Nothing may leave this machine: the Hub is a closed port on loopback.
    monkeypatch.setenv("HF_ENDPOINT", "http://127.0.0.1:9")
    monkeypatch.setenv("HF_HOME", str(tmp_path))
    r = engine(*args, stdin=subprocess.DEVNULL)
    err = r.stderr.decode()
    assert r.returncode == code and err.startswith(start) and "not built" not in err, err


@pytest.mark.parametrize("args,code,out,err", CASES, ids=[" ".join(c[0]) or "(none)" for c in CASES])
def test_command_line(args, code, out, err):
    r = engine(*args)
    assert (r.returncode, r.stdout.decode(), r.stderr.decode()) == (code, out, err)


def test_arguments_that_are_not_utf8_stop_the_program():
    r = engine("run", b"caf\xe9")
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"pelk-engine: argument 2 is not valid UTF-8 text\n")


def test_a_failure_goes_to_the_status_file_while_one_is_set(tmp_path):
    status = tmp_path / "status"
    status.write_text("")
    r = engine("run", "m", "-p", " ", "--status-file", str(status), "--status-file", str(tmp_path / "second"))
    assert (r.returncode, r.stdout, r.stderr) == (1, b"", b"")
    assert status.read_text() == "the prompt is empty\nGive one: --prompt \"Say hello\"\n"
    assert not (tmp_path / "second").exists()


def test_an_unwritable_status_file_sends_the_failure_to_the_terminal(tmp_path):
    r = engine("serve", "m:frob", f"--status-file={tmp_path}/missing/status")
    assert (r.returncode, r.stderr.decode()) == (1, NOT_A_LEVEL)
    assert not (tmp_path / "missing").exists()


def test_an_empty_status_file_option_means_none(tmp_path):
    r = engine("run", "m", "-p", "", "--status-file=", cwd=tmp_path)
    assert (r.returncode, r.stderr.decode()) == (1, EMPTY_PROMPT)
    assert list(tmp_path.iterdir()) == []


def test_output_to_files_holds_no_control_sequences():
    r = engine("run", "m:frob")
    assert r.returncode == 1 and r.stderr
    assert b"\x1b" not in r.stderr and b"\r" not in r.stderr
