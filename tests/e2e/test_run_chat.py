"""run's terminal chat under a real terminal (a tmux pane) on a simulated GPU, with the HTTP API
serving the same model beside it: /think, /clear, blocks of several lines, Ctrl-C during a reply,
the API's answer, and /bye."""

import shlex
import shutil
import time

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, environment
from tests.e2e.test_cli_terminal import Pane
from tests.e2e.test_run_serve import free_port, pack, place  # noqa: F401 (fixtures)

pytestmark = [
    pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed"),
    pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                       reason="pelk-engine, the simulated platform or the GPU library is not built"),
]


def chat_command(place, *args):
    env = environment(place, "ampere")
    exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items() if k not in ("TMUX", "TMUX_PANE"))
    return f"env -i {exports} {shlex.quote(str(ENGINE))} run " + " ".join(shlex.quote(a) for a in args)


def count(screen, text):
    return sum(line.count(text) for line in screen)


def wait_until(p, test, what, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        screen = p.lines()
        if test(screen):
            return screen
        time.sleep(0.05)
    raise AssertionError(f"{what} never came; the screen:\n" + "\n".join(p.lines()))


def replying_after(marker):
    """Some reply text on a line below the last line that shows `marker`."""
    def test(screen):
        rows = [i for i, line in enumerate(screen) if marker in line]
        return bool(rows) and any(line.strip() for line in screen[rows[-1] + 1:])
    return test


def test_a_chat_in_the_terminal_beside_the_api(place, pack):  # noqa: F811
    openai = pytest.importorskip("openai")
    port = free_port()
    # Greedy: the replies stopped by Ctrl-C must still be running when it comes, and a sampled one of
    # this random model may end on its end token within a few tokens (Ctrl-C at the prompt leaves).
    p = Pane(chat_command(place, str(pack), "--no-think", "--port", str(port), "--temp", "0"), width=160, height=50)
    try:
        p.wait_for(f"Chat here, or open http://127.0.0.1:{port} in a browser. /bye leaves", timeout=120)

        client = openai.OpenAI(base_url=f"http://127.0.0.1:{port}/v1", api_key="unused", max_retries=0)
        r = client.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}], max_tokens=3,
                                           temperature=0)
        assert r.usage.completion_tokens == 3 and r.choices[0].finish_reason == "length"

        p.keys("/think", "Enter")
        p.wait_for("thinking on")
        p.keys("/think", "Enter")
        p.wait_for("thinking off")

        # A reply stopped by Ctrl-C: the statistics line says so.
        p.keys_at_prompt(">", "hello there", "Enter")
        wait_until(p, replying_after("> hello there"), "the reply")
        p.keys("C-c")
        screen = p.wait_for(", stopped)", timeout=120)
        assert count(screen, ", stopped)") == 1

        p.keys("/clear", "Enter")
        p.wait_for("(a new chat)")

        # A block of several lines is one message.
        p.keys_at_prompt(">", '"""', "Enter", "line one", "Enter", "line two", "Enter", '"""', "Enter")
        wait_until(p, replying_after('"""'), "the reply to the block")
        p.keys("C-c")
        wait_until(p, lambda screen: count(screen, ", stopped)") == 2, "the second stop")

        p.keys("/bye", "Enter")
        screen = p.wait_for("EXIT=", timeout=60)
        assert "EXIT=0" in screen
    finally:
        p.close()
