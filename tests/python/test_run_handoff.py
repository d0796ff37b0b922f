"""The hand-off of run and serve to the engine program, against a recording pelk-engine on PATH: which
commands it takes, its preflight as the only test, the status it ends with, and the lossy asks that
never turn silently lossless."""

import os

import sys

import pytest

from pelk_gpu import engine
from pelk_gpu import preflight as pf

SHIM = """#!/bin/sh
echo "$* | asked=$PELK_ENGINE_ASKED" >> "{log}"
if [ "$1" = preflight ]; then
  [ -n "$PREFLIGHT_SAYS" ] && echo "$PREFLIGHT_SAYS" >&2
  exit ${{PREFLIGHT_EXIT:-0}}
fi
[ -n "$RUN_SIGNAL" ] && kill -$RUN_SIGNAL $$
exit ${{RUN_EXIT:-0}}
"""


@pytest.fixture
def shim(tmp_path, monkeypatch):
    folder = tmp_path / "bin"
    folder.mkdir()
    log = tmp_path / "ran.log"
    (folder / "pelk-engine").write_text(SHIM.format(log=log))
    (folder / "pelk-engine").chmod(0o755)
    monkeypatch.setenv("PATH", f"{folder}:/usr/bin:/bin")
    monkeypatch.setenv("PELK_BUILD", str(tmp_path / "no-build"))
    monkeypatch.setattr(engine, "vllm_installed", lambda: True)
    for name in ("PELK_ENGINE", "PELK_ENGINE_ASKED", "PREFLIGHT_EXIT", "PREFLIGHT_SAYS", "RUN_EXIT", "RUN_SIGNAL"):
        monkeypatch.delenv(name, raising=False)

    def ran():
        return log.read_text().splitlines() if log.exists() else []
    ran.folder = folder
    return ran


@pytest.mark.parametrize("argv, cut, level", [
    (["Qwen/Qwen3-8B:kestrel", "-p", "hi"], ["Qwen/Qwen3-8B", "-p", "hi"], "kestrel"),
    (["--port", "9", "M:Swift"], ["--port", "9", "M"], "Swift"),
    (["-p", "a:b", "M"], ["-p", "a:b", "M"], ""),
    (["M:", "--", "x:y"], ["M:", "--", "x:y"], ""),
    (["M:k2"], ["M:k2"], ""),
    (["/models/a:b/c"], ["/models/a:b/c"], ""),
    (["M", "--", "--served-model-name", "n:abc"], ["M", "--", "--served-model-name", "n:abc"], ""),
    ([], [], ""),
])
def test_level_of(argv, cut, level):
    assert engine.level_of(argv) == (cut, level)


@pytest.mark.parametrize("env, cmd, argv, result, ran", [
    ({"PELK_ENGINE": "0"}, "run", ["M"], None, []),
    ({}, "run", ["M", "-p", "hi", "--no-think"], 0,
     ["preflight M | asked=0", "run M --prompt=hi --no-think | asked=0"]),
    ({"RUN_EXIT": "7"}, "run", ["M", "--port", "9"], 7, ["preflight M | asked=0", "run M --port=9 | asked=0"]),
    ({"RUN_SIGNAL": "TERM"}, "run", ["M"], 143, ["preflight M | asked=0", "run M | asked=0"]),
    ({"PREFLIGHT_EXIT": "3"}, "run", ["M"], None, ["preflight M | asked=0"]),
    ({}, "run", ["M", "--context", "4096"], 0, ["preflight M --context=4096 | asked=0",
                                               "run M --context=4096 | asked=0"]),
    ({}, "run", ["M", "--context=4096", "-p=hi", "--port=9"], 0,
     ["preflight M --context=4096 | asked=0", "run M --context=4096 --prompt=hi --port=9 | asked=0"]),
    # a value is handed over in the option's own word: the engine never reads it as an option
    ({}, "run", ["M", "--prompt=--context", "--context", "64"], 0,
     ["preflight M --context=64 | asked=0", "run M --prompt=--context --context=64 | asked=0"]),
    ({}, "run", ["M", "-p", "--no-think"], 0, ["preflight M | asked=0", "run M --prompt=--no-think | asked=0"]),
    ({}, "run", ["-phi", "M"], 0, ["preflight M | asked=0", "run --prompt=hi M | asked=0"]),
    ({}, "run", ["M", "--", "--enforce-eager"], None, []),
    ({}, "run", ["M", "--help"], None, []),
    ({}, "serve", ["M"], None, []),
    ({"PELK_ENGINE": "1"}, "serve", ["M", "--port", "9", "--host", "::1"], 0, ["serve M --port=9 --host=::1 | asked=1"]),
    ({"PELK_ENGINE": "1"}, "serve", ["M", "--context", "2048"], 0, ["serve M --context=2048 | asked=1"]),
    ({"PELK_ENGINE": "1"}, "run", ["M:zuzuviv"], 0, ["preflight M:zuzuviv | asked=1", "run M:zuzuviv | asked=1"]),
    ({}, "run", ["M:kestrel"], 0, ["run M:kestrel | asked=0"]),
    ({}, "run", ["M", "--lossy"], 0, ["run M --lossy | asked=0"]),
    ({"RUN_EXIT": "1"}, "run", ["M:zurezuzizud"], 1, ["run M:zurezuzizud | asked=0"]),
])
def test_the_decision_table(shim, monkeypatch, env, cmd, argv, result, ran):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert engine.handoff(cmd, argv) == result
    assert shim() == ran


def test_an_asked_engine_that_refuses_says_why(shim, monkeypatch, capfd):
    monkeypatch.setenv("PELK_ENGINE", "1")
    monkeypatch.setenv("PREFLIGHT_EXIT", "3")
    monkeypatch.setenv("PREFLIGHT_SAYS", "pelk: the model is \x1b[31mtoo large here.")
    assert engine.handoff("run", ["M"]) is None
    assert capfd.readouterr().err == "Note: Pelk's engine does not run M here (the model is too large here): " \
                                     "vLLM runs it.\n"


@pytest.mark.parametrize("env, cmd, argv, result, ran", [
    ({}, "run", ["M", "-p", "hi"], 0, ["preflight M | asked=1", "run M --prompt=hi | asked=1"]),
    ({}, "serve", ["M", "--port", "9"], 0, ["serve M --port=9 | asked=1"]),
    ({"PELK_ENGINE": "0"}, "run", ["M"], None, []),
    ({}, "run", ["M", "--context", "4096"], 0, ["preflight M --context=4096 | asked=1", "run M --context=4096 | asked=1"]),
    ({}, "serve", ["M", "--context", "4096", "--host", "::1"], 0, ["serve M --context=4096 --host=::1 | asked=1"]),
])
def test_without_vllm_the_engine_is_the_road(shim, monkeypatch, env, cmd, argv, result, ran):
    monkeypatch.setattr(engine, "vllm_installed", lambda: False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert engine.handoff(cmd, argv) == result
    assert shim() == ran


def test_without_vllm_the_engines_refusal_is_the_answer(shim, monkeypatch, capfd):
    """Nothing else would run the model: the engine's own lines, its status line's redraws taken out."""
    monkeypatch.setattr(engine, "vllm_installed", lambda: False)
    monkeypatch.setenv("PREFLIGHT_EXIT", "3")
    monkeypatch.setenv("PREFLIGHT_SAYS", "\rreading\r\x1b[Kpelk: M is a Llama model, and this engine runs Qwen3 models."
                                         "\n  Other models run with the vLLM-based pelk")
    assert engine.handoff("run", ["M"]) == 3
    assert capfd.readouterr().err == ("pelk: M is a Llama model, and this engine runs Qwen3 models.\n"
                                      "  Other models run with the vLLM-based pelk\n")
    assert shim() == ["preflight M | asked=1"]


@pytest.mark.parametrize("env, argv, why", [
    ({"PELK_ENGINE": "0"}, ["M:kestrel"], ":kestrel runs on Pelk's own engine, which did not start here "
                                         "(PELK_ENGINE=0)"),
    ({"PELK_ENGINE": "0"}, ["M", "--lossy"], "--lossy runs on Pelk's own engine, which did not start here "
                                            "(PELK_ENGINE=0)"),
    ({"PATH": "/usr/bin:/bin"}, ["M:swift"], ":swift runs on Pelk's own engine, which did not start here "
                                            "(it is not in this install)"),
    ({}, ["M:kestrel", "--", "--enforce-eager"], ":kestrel runs on Pelk's own engine, which did not start here "
                                                 "(it takes none of the vLLM flags after --)"),
])
def test_a_declined_lossy_ask_is_refused(shim, monkeypatch, tmp_path, env, argv, why):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    if "PATH" in env:  # nor beside this Python, where setup links it
        monkeypatch.setattr(sys, "executable", str(tmp_path / "python"))
    with pytest.raises(pf.Refusal) as r:
        engine.handoff("run", argv)
    assert r.value.what == why and shim() == []


@pytest.fixture
def handlers():
    import signal
    kept = {s: signal.getsignal(s) for s in (signal.SIGTERM, signal.SIGHUP)}
    yield
    for s, h in kept.items():
        signal.signal(s, h)


def test_every_option_of_pelk_is_handed_on():
    """The engine takes each option of pelk run and pelk serve: none of them sends a model to vLLM."""
    from pelk_gpu import run
    for cmd in ("run", "serve"):
        own = {o for action in run.parser(cmd)._actions for o in action.option_strings} - {"-h", "--help"}
        assert own == set(engine._TAKES[cmd]), cmd


def test_a_context_below_one_is_refused_before_the_hand_off(shim, monkeypatch, capsys, handlers):
    from pelk_gpu import run
    monkeypatch.setattr(engine, "vllm_installed", lambda: False)
    for context in ("0", "-5"):
        with pytest.raises(SystemExit) as e:
            run.main("run", ["M", "--context", context, "-p", "hi"])
        assert e.value.code == 2
        assert f"argument --context: '{context}' is not a context length." in capsys.readouterr().err
    assert shim() == []


def test_main_with_the_real_hand_off(shim, monkeypatch, capsys, handlers):
    from pelk_gpu import run
    assert run.main("run", ["M", "-p", "hi"]) == 0 and shim() == ["preflight M | asked=0", "run M --prompt=hi | asked=0"]
    monkeypatch.setenv("PELK_ENGINE", "0")
    capsys.readouterr()
    assert run.main("run", ["M:kestrel"]) == 1
    assert capsys.readouterr().err == ("pelk: :kestrel runs on Pelk's own engine, which did not start here "
                                       "(PELK_ENGINE=0).\n  Run it again without PELK_ENGINE=0, or leave out :kestrel\n")
    for argv, code in ((["M", "--help"], 0), (["M", "--bogus"], 2), (["M:", "--pro", "x"], 2)):
        with pytest.raises(SystemExit) as e:
            run.main("run", argv)
        assert e.value.code == code
    assert len(shim()) == 2


def test_the_engine_is_found_beside_this_python_without_path(tmp_path, monkeypatch):
    """setup links pelk-engine into the environment's bin: found there though that folder is not on PATH;
    a link that leads nowhere (the build not made yet) is passed over."""
    import sys
    bin_dir = tmp_path / "venv" / "bin"
    bin_dir.mkdir(parents=True)
    python = bin_dir / "python"
    python.symlink_to(sys.executable)
    monkeypatch.setattr(sys, "executable", str(python))
    monkeypatch.setenv("PATH", "/usr/bin:/bin")
    monkeypatch.setenv("PELK_BUILD", str(tmp_path / "no-build"))
    link = bin_dir / "pelk-engine"
    link.symlink_to(tmp_path / "build" / "engine" / "pelk-engine")
    assert engine.find() is None
    (tmp_path / "build" / "engine").mkdir(parents=True)
    (tmp_path / "build" / "engine" / "pelk-engine").write_text("#!/bin/sh\n")
    (tmp_path / "build" / "engine" / "pelk-engine").chmod(0o755)
    assert engine.find() == str(link)
