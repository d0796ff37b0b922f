"""python -m pelk_gpu run and serve handed to the built pelk-engine on the simulated device: the same
answer as the engine run by hand, no vLLM child and no server log; the served API and the chat in a
terminal give the greedy tokens transformers computes; without vLLM in the environment the model goes
to the engine; a lossy level reaches the engine's own refusal, or the --lossy refusal."""

import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time

import pytest

from tests.conftest import ROOT
from tests.e2e.machines import environment, vllm_in_a_fresh_python
from tests.e2e.serving import free_port
from tests.e2e.test_run_serve import ENGINE, engine, pack, place, reference, token_ids  # noqa: F401 (fixtures)


def pelk_env(place, **extra):  # noqa: F811
    return environment(place, "ampere", XDG_STATE_HOME=str(place / "state"), **extra)


def until_answered(run):
    """run() again while the sampled reply ends at once: the random model's first token was its end token
    (1 in 320), and run says "The model sent no answer"."""
    for _ in range(3):
        r = run()
        if not r.stderr.endswith("\nThe model sent no answer\n"):
            break
    return r


def pelk(place, *args, stdin=None, **extra):  # noqa: F811
    env = pelk_env(place, **extra)
    return until_answered(lambda: subprocess.run([sys.executable, "-m", "pelk_gpu", "run", *args], cwd=ROOT, env=env,
                                                 capture_output=True, text=True, timeout=900, input=stdin))


def engine_by_hand(place, *args, **extra):  # noqa: F811
    return until_answered(lambda: subprocess.run([str(ENGINE), *args], env=environment(place, "ampere", **extra),
                                                 capture_output=True, text=True, timeout=900))


@pytest.mark.slow  # three whole answers on the simulated device
def test_the_engine_answers_for_pelk(place, pack):  # noqa: F811
    by_hand = engine_by_hand(place, "run", str(pack), "--prompt", "Say hello", "--no-think", PELK_ENGINE_ASKED="1")
    handed = pelk(place, str(pack), "--prompt", "Say hello", "--no-think", PELK_ENGINE="1")
    assert by_hand.returncode == handed.returncode == 0, handed.stderr
    # The engine samples with a fresh seed each run: the answers differ, their frame does not.
    assert handed.stdout.strip() and by_hand.stdout.strip()
    assert re.sub(r"Ready in \S+", "", handed.stderr) == re.sub(r"Ready in \S+", "", by_hand.stderr)
    assert "Settings: " not in handed.stderr and not (place / "state" / "pelk" / "logs").exists()
    piped = pelk(place, str(pack), "--no-think", stdin="Say hello\n", PELK_ENGINE="1")
    assert piped.returncode == 0 and piped.stdout.strip(), piped.stderr


def test_without_vllm_the_model_goes_to_the_engine(place, pack):  # noqa: F811
    """This environment has no vLLM: pelk run hands the model to the engine without PELK_ENGINE; with
    PELK_ENGINE=0 it is refused with the command that installs vLLM."""
    from pelk_gpu import preflight as pf
    if vllm_in_a_fresh_python():
        pytest.skip("vLLM is installed in this environment")
    # --context is the engine's option too: handed on, not a reason to look for vLLM; a prompt written with =
    # stays the prompt, though it reads like an option
    r = pelk(place, str(pack), "--context", "512", "--prompt=--context", "--no-think")
    assert r.returncode == 0 and r.stdout.strip(), r.stderr
    assert "Ready in " in r.stderr and not (place / "state" / "pelk" / "logs").exists()
    # a context the engine cannot give this model: the engine's own refusal, as pelk-engine run says it
    own = engine_by_hand(place, "run", str(pack), "--prompt", "hi", "--context", "1024", PELK_ENGINE_ASKED="1")
    r = pelk(place, str(pack), "--prompt", "hi", "--context", "1024")
    assert own.returncode != 0 and (r.returncode, r.stderr) == (own.returncode, own.stderr)
    assert "vLLM" not in r.stderr
    r = pelk(place, str(pack), "--prompt", "hi", PELK_ENGINE="0")
    assert r.returncode == 1
    assert r.stderr.startswith("pelk: vLLM is not installed in this Python environment.\n"), r.stderr
    assert pf.VLLM_INSTALLER in r.stderr


def test_lossy_levels(place, tmp_path):  # noqa: F811
    model = tmp_path / "Qwen3.5-tiny"
    model.mkdir()
    (model / "config.json").write_text(json.dumps({"architectures": ["Qwen3_5ForConditionalGeneration"],
                                                   "model_type": "qwen3_5"}))
    own = engine(place, "run", f"{model}:kestrel", "--prompt", "hi", PELK_ENGINE_ASKED="0")
    handed = pelk(place, f"{model}:kestrel", "--prompt", "hi")
    assert handed.returncode == own.returncode != 0 and handed.stderr == own.stderr
    off = pelk(place, f"{model}:kestrel", "--prompt", "hi", PELK_ENGINE="0")
    assert (off.returncode, off.stderr) == (1, ("pelk: :kestrel runs on Pelk's own engine, which did not start here "
                                                "(PELK_ENGINE=0).\n  Run it again without PELK_ENGINE=0, or leave out "
                                                ":kestrel\n"))


def children(pid):
    try:
        return [int(c) for c in pathlib.Path(f"/proc/{pid}/task/{pid}/children").read_text().split()]
    except OSError:
        return []


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def greedy_reply(port, reference):  # noqa: F811
    openai = pytest.importorskip("openai")
    client = openai.OpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key="unused", max_retries=0)
    r = client.chat.completions.create(model="x", messages=[{"role": "user", "content": "Say hello"}],
                                       max_tokens=3, temperature=0, logprobs=True,
                                       extra_body={"return_tokens_as_token_ids": True})
    assert token_ids(r) == reference("Say hello", 3)


def test_serve_handed_to_the_engine_until_sigterm(place, pack, reference, tmp_path):  # noqa: F811
    port = free_port()
    log = open(tmp_path / "serve.err", "w+")
    p = subprocess.Popen([sys.executable, "-m", "pelk_gpu", "serve", str(pack), "--port", str(port)], cwd=ROOT,
                         env=pelk_env(place, PELK_ENGINE="1"), stdout=subprocess.DEVNULL, stderr=log)
    try:
        said = tmp_path / "serve.err"
        end = time.monotonic() + 240
        while time.monotonic() < end and p.poll() is None and " is served at " not in said.read_text():
            time.sleep(0.1)
        text = said.read_text()
        assert f"{pack} is served at http://127.0.0.1:{port}: " in text, text
        (served_by,) = children(p.pid)
        assert pathlib.Path(f"/proc/{served_by}/exe").resolve() == ENGINE.resolve()
        greedy_reply(port, reference)
    finally:
        p.send_signal(signal.SIGTERM)
        code = p.wait(timeout=60)
        log.close()
    assert code == 143, (tmp_path / "serve.err").read_text()
    assert not pathlib.Path(f"/proc/{served_by}").exists() and not listening(port)
    assert not (place / "state" / "pelk" / "logs").exists()


def gone(pid, seconds):
    """Whether process `pid` has ended (a zombie counts) within `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if pathlib.Path(f"/proc/{pid}/stat").read_text().split(") ", 1)[1].startswith("Z"):
                return True
        except (OSError, IndexError):
            return True
        time.sleep(0.05)
    return False


def test_the_engine_ends_with_pelk_however_pelk_is_ended(place, pack, tmp_path):  # noqa: F811
    """A SIGINT sent to pelk alone (not to its group, as a terminal's Ctrl-C is) ends pelk and the
    engine it serves with; a pelk killed outright takes its engine with it."""
    env = pelk_env(place, PELK_ENGINE="1")
    started = []
    for n in range(2):
        said = tmp_path / f"serve-{n}.err"
        with open(said, "w") as log:
            started.append((subprocess.Popen([sys.executable, "-m", "pelk_gpu", "serve", str(pack), "--port",
                                              str(free_port())], cwd=ROOT, env=env, stdout=subprocess.DEVNULL,
                                             stderr=log, start_new_session=True), said))
    try:
        engines = []
        for p, said in started:
            end = time.monotonic() + 240
            while time.monotonic() < end and p.poll() is None and " is served at " not in said.read_text():
                time.sleep(0.1)
            assert " is served at " in said.read_text(), said.read_text()
            (served_by,) = children(p.pid)
            engines.append(served_by)
        (interrupted, _), (killed, _) = started
        interrupted.send_signal(signal.SIGINT)
        assert interrupted.wait(timeout=30) == 130
        assert gone(engines[0], 5)
        killed.kill()
        killed.wait(timeout=30)
        assert gone(engines[1], 15)
    finally:
        for p, _ in started:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_run_handed_to_the_engine_chats_and_serves(place, pack, reference):  # noqa: F811
    from tests.e2e.test_cli_terminal import Pane
    from tests.e2e.test_run_chat import count, replying_after, wait_until
    port = free_port()
    env = pelk_env(place, PELK_ENGINE="1")
    exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items() if k not in ("TMUX", "TMUX_PANE"))
    p = Pane(f"cd {shlex.quote(str(ROOT))} && env -i {exports} {shlex.quote(sys.executable)} -m pelk_gpu run "
             f"{shlex.quote(str(pack))} --no-think --port {port}", width=160, height=50)
    try:
        p.wait_for(f"Chat here, or open http://127.0.0.1:{port} in a browser. /bye leaves", timeout=240)
        greedy_reply(port, reference)

        # Ctrl-C in the pane reaches the engine (pelk ignores it): the reply stops, the chat goes on.
        p.keys_at_prompt(">", "hello there", "Enter")
        wait_until(p, replying_after("> hello there"), "the reply")
        if not count(p.lines(), " tokens/s"):
            p.keys("C-c")
        wait_until(p, lambda screen: count(screen, " tokens/s"), "the reply's end")

        p.keys("/bye", "Enter")
        screen = p.wait_for("EXIT=", timeout=60)
        # A reply that ended by itself just before the Ctrl-C came meets it at the prompt, which leaves.
        assert "EXIT=0" in screen or ("EXIT=130" in screen and not count(screen, ", stopped)")), "\n".join(screen)
        assert not listening(port)
    finally:
        p.close()
