"""Every word of pelk's command lines judged at the start, through the real program: a word the command
does not take, an option written with a dash look-alike, an option given twice with two values, each
refused with the parser's usage, its error line and status 2, before any hand-off, download or file; and
a value handed to the engine stays a value, whatever it begins with."""

import os
import subprocess
import sys

import pytest

from conftest import ROOT

SHIM = """#!/bin/sh
echo "$*" >> "{log}"
exit 0
"""

RUN = "--context, --port, -p/--prompt, --no-think, --lossy"
M = "Qwen/Qwen3-0.6B"


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    root = tmp_path_factory.mktemp("words")
    (root / "bin").mkdir()
    (root / "bin" / "pelk-engine").write_text(SHIM.format(log=root / "engine.log"))
    (root / "bin" / "pelk-engine").chmod(0o755)
    return root


def environment(place):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PELK_", "HF_", "VLLM_"))}
    env.update(PYTHONPATH=str(ROOT), PATH=f"{place / 'bin'}:/usr/bin:/bin", PELK_ENGINE="1",
               PELK_BUILD=str(place / "no-build"), HF_HOME=str(place / "hf"), HF_ENDPOINT="http://127.0.0.1:9",
               XDG_STATE_HOME=str(place / "state"), PELK_CACHE=str(place / "cache"))
    return env


def pelk(place, *argv):
    return subprocess.run([sys.executable, "-m", "pelk_gpu", *argv], cwd=place, env=environment(place),
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def in_process(place, monkeypatch, capsys):
    """The program's main in this process (the real program costs seconds of start-up a case): its status,
    standard output and standard error."""
    import signal
    monkeypatch.chdir(place)
    for name in [k for k in os.environ if k.startswith(("PELK_", "HF_", "VLLM_"))]:
        monkeypatch.delenv(name)
    for name, value in environment(place).items():
        monkeypatch.setenv(name, value)
    kept = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGHUP)}

    def main(*argv):
        from pelk_gpu import _console
        try:
            code = _console.main(list(argv))
        except SystemExit as e:
            code = e.code
        finally:
            for s, h in kept.items():
                signal.signal(s, h)
        out, err = capsys.readouterr()
        return code, out, err
    return main


def handed(place):
    log = place / "engine.log"
    said = log.read_text().splitlines() if log.exists() else []
    log.unlink(missing_ok=True)
    return said


# (the command line, the parser's error line)
REFUSED = [
    (["run", M, "-t", "0.5", "-p", "hi"], f"pelk run: error: -t: pelk run takes no such option. Its options: {RUN}"),
    (["serve", M, "-P", "8001", "--port", "8002"],
     "pelk serve: error: -P: pelk serve takes no such option. Did you mean --port?"),
    (["run", M, "-context", "64"], "pelk run: error: -context: pelk run takes no such option. Did you mean --context?"),
    (["run", M, "extra", "words", "-p", "hi"],
     'pelk run: error: extra: pelk run takes MODEL, and this is one word more (a prompt goes after -p, in quotes: '
     '-p "...")'),
    (["run", M, "--lossy", "yes"], "pelk run: error: yes: --lossy takes no value (give --lossy alone, or leave it out)"),
    (["run", M, "\u2013temp", "1.5"],
     f"pelk run: error: \u2013temp: its dash is not a hyphen, and pelk run takes no option --temp. Its options: {RUN}"),
    (["run", M, "\u2014ctx", "64"],
     f"pelk run: error: \u2014ctx: its dash is not a hyphen, and pelk run takes no option --ctx. Its options: {RUN}"),
    (["run", M, "\u2212\u2212context", "64"],
     "pelk run: error: \u2212\u2212context: its dash is not a hyphen. Write --context with plain hyphens"),
    (["serve", "\u2013port", "9000", M],
     "pelk serve: error: \u2013port: its dash is not a hyphen. Write --port with plain hyphens"),
    (["run", "\u2013p", "hi", M], "pelk run: error: \u2013p: its dash is not a hyphen. Write -p with plain hyphens"),
    (["run", M, "-p", "a", "--prompt", "b"], "pelk run: error: --prompt is given twice: a, then b. Give it once"),
    (["serve", M, "--context", "64", "--context=128"],
     "pelk serve: error: --context is given twice: 64, then 128. Give it once"),
    (["pack", M, "out", "--layout", "mma", "--layout", "mma12"],
     "python -m pelk_gpu pack: error: --layout is given twice: mma, then mma12. Give it once"),
    (["fit", M, "--gpu", "24GB", "--gpu=48GB"],
     "python -m pelk_gpu fit: error: --gpu is given twice: 24GB, then 48GB. Give it once"),
    (["fit", M, "--gpuu", "24GB"],
     "python -m pelk_gpu fit: error: --gpuu: python -m pelk_gpu fit takes no such option. Did you mean --gpu?"),
    (["pack", M, "out", "--lay", "mma12"],
     "python -m pelk_gpu pack: error: --lay: python -m pelk_gpu pack takes no such option. Its options: --no-merge, "
     "--layout, --tables, --device"),
    (["pack", M, "out", "more"],
     "python -m pelk_gpu pack: error: more: python -m pelk_gpu pack takes MODEL and OUT, and this is one word more"),
    (["verify", "save", "--prot", "1"],
     "python -m pelk_gpu verify: error: --prot: python -m pelk_gpu verify takes no such option. Its options: --device"),
    (["kvplan", M, "--positons", "4096"], "python -m pelk_gpu kvplan: error: --positons: python -m pelk_gpu kvplan "
                                          "takes no such option. Did you mean --positions?"),
    (["\u2014version"], "python -m pelk_gpu: error: \u2014version: its dash is not a hyphen. Write --version with "
                        "plain hyphens"),
    (["doctor", "--bogus"], "pelk doctor: error: --bogus: pelk doctor takes no options"),
    (["login", "--token", "abc"], "pelk login: error: --token: pelk login takes no options"),
]


def nothing_done(place):
    assert handed(place) == []
    assert sorted(p.name for p in place.iterdir()) == ["bin"]  # nothing downloaded, packed or written


@pytest.mark.parametrize("argv, error", REFUSED, ids=[" ".join(a) for a, _ in REFUSED])
def test_a_word_the_command_does_not_take_is_refused_first(place, in_process, argv, error):
    code, out, err = in_process(*argv)
    assert (code, out) == (2, ""), err
    assert err.startswith("usage: ") and err.splitlines()[-1] == error, err
    nothing_done(place)


@pytest.mark.parametrize("case", [0, 3, 5, 12])
def test_the_program_refuses_them_as_its_main_does(place, case):
    argv, error = REFUSED[case]
    r = pelk(place, *argv)
    assert (r.returncode, r.stdout, r.stderr.splitlines()[-1]) == (2, "", error), r.stderr
    nothing_done(place)


@pytest.mark.parametrize("argv, engine", [
    (["run", M, "--prompt=--context"], ["preflight " + M, f"run {M} --prompt=--context"]),
    (["run", M, "-p", "\u2014hi", "--context", "64"],
     [f"preflight {M} --context=64", f"run {M} --prompt=\u2014hi --context=64"]),
    (["run", M, "-p", "same", "--prompt=same"], ["preflight " + M, f"run {M} --prompt=same --prompt=same"]),
    (["serve", M, "--host=::1", "--port", "8001"], [f"serve {M} --host=::1 --port=8001"]),
])
def test_a_value_reaches_the_engine_as_a_value(place, in_process, argv, engine):
    code, _, err = in_process(*argv)
    assert code == 0, err
    assert handed(place) == engine


def test_the_program_hands_a_value_over_as_a_value(place):
    r = pelk(place, "run", M, "--prompt=--context")
    assert r.returncode == 0, r.stderr
    assert handed(place) == ["preflight " + M, f"run {M} --prompt=--context"]
