"""The package's terminal chat against pelk-engine serve of the tiny model on a simulated GPU:
in a tmux pane, with a piped prompt, and with the server killed in the middle of an answer."""

import shlex
import shutil
import subprocess
import sys
import time

import pytest

from tests.conftest import ROOT
from tests.e2e.machines import ENGINE, GPU_LIB, SIM
from tests.e2e.test_cli_terminal import Pane
from tests.e2e.test_run_chat import replying_after, wait_until
from tests.e2e.test_run_serve import Served, free_port, pack, place  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed"),
    pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                       reason="pelk-engine, the simulated platform or the GPU library is not built"),
]


def driver(url, *args):
    return [sys.executable, "-m", "tests.fixtures.chat_driver", url, *args]


@pytest.fixture(scope="module")
def served(place, pack):  # noqa: F811
    s = Served(place, pack, "--port", str(free_port()))
    yield s
    s.close()


def test_a_piped_prompt_gets_the_answer_alone(served):
    r = subprocess.run(driver(served.base, "--once", "-"), input="hi\n", cwd=ROOT, capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() and r.stdout.endswith("\n") and not r.stdout.endswith("\n\n")
    assert "\x1b" not in r.stdout + r.stderr


def test_the_server_killed_during_an_answer(place, pack):  # noqa: F811
    s = Served(place, pack, "--port", str(free_port()))
    try:
        talk = subprocess.Popen(driver(s.base, "--once", "tell a story", "--log", s.log.name), cwd=ROOT,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        assert talk.stdout.read(1)  # the answer has begun
        s.proc.kill()
        out, err = talk.communicate(timeout=120)
    finally:
        s.close()
    assert talk.returncode == 1
    assert err.decode().startswith("\nThe server stopped answering")
    assert err.decode().rstrip("\n").split(" See its log: ")[1].startswith(s.log.name)


# Last: the answers it stops keep the server busy for a while.
def test_a_chat_in_a_terminal(served, pack):  # noqa: F811
    command = "cd " + shlex.quote(str(ROOT)) + " && " + " ".join(shlex.quote(a) for a in driver(served.base))
    p = Pane(command, width=200, height=60)
    try:
        p.wait_for(f"Chatting with {pack.name}. /bye to leave, /clear for a new chat, /? for more.", timeout=60)
        p.keys("/think", "Enter")
        p.wait_for("Thinking off.")
        p.keys("/think", "Enter")
        p.wait_for("Thinking on.")
        p.keys("/nope", "Enter")
        p.wait_for("Unknown command /nope. /? lists them.")

        p.keys_at_prompt(">>>", "hi", "Enter")
        wait_until(p, replying_after(">>> hi"), "the reply")
        # a whole reply of the random tiny model on the simulated device: minutes on a busy machine
        wait_until(p, lambda screen: screen[-1] == ">>>" or screen[-1] == ">>> ", "the next prompt", timeout=400)

        p.keys("/clear", "Enter")
        p.wait_for("Started a new chat.")
        p.keys_at_prompt(">>>", '"""', "Enter", "line one", "Enter", 'line two"""', "Enter")
        screen = wait_until(p, replying_after('... line two"""'), "the reply to the block")
        assert sum(line.startswith("... ") for line in screen) == 2
        p.keys("C-c")
        screen = p.wait_for("(stopped)", timeout=60)

        # the same short exchange again: the stopped one left no trace in the conversation
        p.keys("hi", "Enter")
        wait_until(p, replying_after("(stopped)"), "the reply after the stop")
        # the server still spends its time on the stopped answer: stop this one too rather than wait
        p.keys("C-c")
        wait_until(p, lambda screen: sum("(stopped)" in line for line in screen) == 2, "the second stop")
        p.keys("/bye", "Enter")
        assert "EXIT=0" in p.wait_for("EXIT=", timeout=30)
    finally:
        p.close()
