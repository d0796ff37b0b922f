"""The status line and the interrupt handlers under a real terminal (a tmux pane)."""
import os
import shlex
import shutil
import subprocess
import time
import uuid

import pytest

from conftest import BUILD

DRIVER = (BUILD / "tests" / "engine" / "ui" / "ui_driver").absolute()

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")


class Pane:
    """A detached tmux server of our own with one pane of the given size."""

    def __init__(self, command, width=100, height=20):
        if not DRIVER.exists():
            pytest.skip(f"{DRIVER} is not built")
        self.socket = "pelk-test-" + uuid.uuid4().hex[:12]
        self.tmux("-f", "/dev/null", "new-session", "-d", "-s", "t", "-x", str(width), "-y", str(height),
                  "sh -c " + shlex.quote("trap : INT; " + command + "; echo EXIT=$?; sleep 60"))

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True, timeout=10,
                              check=True).stdout

    def lines(self):
        return self.tmux("capture-pane", "-p", "-t", "t").rstrip("\n").split("\n")

    def wait_for(self, text, timeout=10):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            screen = self.lines()
            if any(text in line for line in screen):
                return screen
            time.sleep(0.05)
        raise AssertionError(f"{text!r} never appeared; the screen:\n" + "\n".join(self.lines()))

    def keys(self, *keys):
        self.tmux("send-keys", "-t", "t", *keys)

    def keys_at_prompt(self, prompt, *keys, timeout=120):
        """Types once `prompt` waits on the last line: keys typed before it are echoed by the terminal
        above the prompt, and the reply then starts on the prompt's line."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            shown = [line for line in self.lines() if line.strip()]
            if shown and shown[-1].rstrip() == prompt.rstrip():
                return self.keys(*keys)
            time.sleep(0.05)
        raise AssertionError(f"the prompt {prompt!r} never came; the screen:\n" + "\n".join(self.lines()))

    def close(self):
        subprocess.run(["tmux", "-L", self.socket, "kill-server"], capture_output=True, timeout=10)


@pytest.fixture
def pane():
    made = []

    def make(command, **kw):
        p = Pane(command, **kw)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def driver(*steps, env=""):
    return f"{env} {shlex.quote(str(DRIVER))} " + " ".join(shlex.quote(s) for s in steps)


def visible(screen):
    return [line for line in screen if line.strip()]


def test_transient_texts_are_rewritten_in_place_and_erased(pane):
    p = pane(driver("show:a first and rather long transient text", "show:B", "println:C",
                    "error:the model is too big.|Use --context 4096"))
    screen = p.wait_for("EXIT=")
    assert visible(screen) == ["C", "pelk: the model is too big.", "  Use --context 4096", "EXIT=0"]


def test_a_transient_text_is_cut_to_the_width_less_one(pane):
    text = "x" * 150 + "\u00e9" * 150
    p = pane(driver("show:" + text, "wait"), width=100)
    screen = p.wait_for("xxx")
    assert screen[0] == "x" * 99
    p.keys("Enter")
    p.wait_for("EXIT=0")


def test_a_dumb_terminal_gets_permanent_lines_only(pane):
    p = pane(driver("show:hidden transient", "println:kept", "progress:model:1000:500", env="TERM=dumb"))
    screen = p.wait_for("EXIT=")
    assert visible(screen) == ["kept", "model: 50% (0 MB of 0 MB)", "EXIT=0"]


def test_progress_shows_as_a_bar(pane):
    p = pane(driver("progress:Qwen3-8B:16000000000:8000000000", "wait"))
    screen = p.wait_for("Qwen3-8B")
    assert screen[0] == "Qwen3-8B [########        ]  50% 8.0/16.0 GB"
    p.keys("Enter")
    p.wait_for("EXIT=0")


def test_control_characters_do_not_reach_the_terminal(pane):
    p = pane(driver("println:\x1b[31mred\x07 and \x1b[2Jclear"))
    screen = p.wait_for("EXIT=")
    assert visible(screen) == ["[31mred and [2Jclear", "EXIT=0"]


def test_ctrl_c_at_the_prompt_ends_with_130(pane):
    p = pane(driver("interrupt"))
    p.wait_for("waiting")
    p.keys("C-c")
    screen = p.wait_for("EXIT=")
    assert "EXIT=130" in screen


def test_ctrl_c_during_a_reply_stops_the_reply_only(pane):
    p = pane(driver("reply"))
    p.wait_for("waiting")
    p.keys("C-c")
    screen = p.wait_for("EXIT=")
    last = visible(screen)[-2:]
    assert last[0].endswith("stopped") and last[1] == "EXIT=0"  # the terminal itself echoes ^C


def test_ctrl_c_with_echo_off_gives_the_terminal_back(pane):
    p = pane(driver("echo-off") + "; c=$?; stty -a | tr ' ' '\\n' | grep -x -e echo -e -echo | sed 's/^/MODE /'; (exit $c)")
    p.wait_for("Token:")
    p.keys("C-c")
    screen = p.wait_for("EXIT=")
    last = visible(screen)[-2:]
    assert last[0].endswith("MODE echo") and last[1] == "EXIT=130"
