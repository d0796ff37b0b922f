"""pelk login in a real terminal (a tmux pane) against the fake Hub: huggingface_hub's own menu and
hidden prompt, typed as a user types them; then pelk-engine and huggingface_hub each read the token
the other wrote under the same HF_HOME."""

import os
import shlex
import shutil
import subprocess
import sys

import pytest

from tests.conftest import BUILD, ROOT
from tests.e2e.test_cli_terminal import Pane
from tests.python.test_run_login import kept_for_the_owner

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402

ENGINE = BUILD / "engine" / "pelk-engine"
TOKEN, OTHER = "hf_goodtoken123", "hf_othertoken456"
pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    root = repos.write_hub(tmp_path_factory.mktemp("hub"), {"tokens": {TOKEN: "alice", OTHER: "bob"}})
    with fake_hub.FakeHub(root) as server:
        yield server


def environ(hub, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "HUGGING", "PELK_", "TMUX"))}
    env.update(HF_HOME=str(tmp_path / "hf"), HF_ENDPOINT=hub.url, HOME=str(tmp_path), HF_HUB_DISABLE_TELEMETRY="1",
               NO_PROXY="*")
    return env


def whoami(env):
    code = "import huggingface_hub; print(huggingface_hub.whoami()['name'])"
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)


def test_login_in_a_terminal_and_the_engine_beside_it(hub, tmp_path):
    env = environ(hub, tmp_path)
    home = tmp_path / "hf"
    home.mkdir()
    (home / "token").write_text("hf_old")
    (home / "token").chmod(0o644)
    exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
    p = Pane(f"cd {shlex.quote(str(ROOT))} && env -i {exports} {shlex.quote(sys.executable)} -m pelk_gpu login",
             width=150, height=40)
    try:
        p.wait_for("How would you like to log in?", timeout=180)
        p.keys("Down")
        p.keys("Enter")
        p.wait_for("Enter your token (input will not be visible)", timeout=30)
        p.keys(TOKEN, "Enter")
        screen = p.wait_for("EXIT=", timeout=120)
    finally:
        p.close()
    text = "\n".join(screen)
    assert "Logged in to Hugging Face as alice." in text and "EXIT=0" in text
    assert TOKEN not in text
    kept_for_the_owner(hub, home, tmp_path, TOKEN)

    if not ENGINE.exists():
        pytest.skip("pelk-engine is not built")
    engine_env = dict(env, HF_ENDPOINT=hub.url + "/")
    doctor = subprocess.run([str(ENGINE), "doctor"], env=engine_env, capture_output=True, text=True, timeout=120)
    assert any("Hub token" in line and "found" in line for line in doctor.stdout.splitlines()), doctor.stdout
    login = subprocess.run([str(ENGINE), "login"], input=OTHER + "\n", env=engine_env, capture_output=True,
                           text=True, timeout=120)
    assert login.returncode == 0, login.stderr
    assert whoami(env).stdout.strip() == "bob"
