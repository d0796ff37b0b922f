"""pelk-engine login against the fake Hub's whoami: the token is checked, then stored for
the owner only where huggingface_hub finds it."""

import os
import pty
import select
import stat
import subprocess
import sys
import time

import pytest

from tests.conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402

ENGINE = BUILD / "engine" / "pelk-engine"
pytestmark = pytest.mark.skipif(not ENGINE.exists(), reason="pelk-engine is not built")


@pytest.fixture()
def hub(tmp_path):
    root = repos.write_hub(tmp_path / "hub", {"tokens": {"hf_good": "alice", "hf_anon": None}})
    with fake_hub.FakeHub(root) as server:
        yield server


def env_for(hub, tmp_path, **extra):
    e = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "HUGGING", "PELK_"))}
    e.update({"HF_ENDPOINT": hub.url + "/", "HF_HOME": str(tmp_path / "hf"), "HOME": str(tmp_path / "home"),
              "NO_PROXY": "*"})
    e.update(extra)
    return e


def login(hub, tmp_path, stdin, **extra):
    return subprocess.run([str(ENGINE), "login"], input=stdin, env=env_for(hub, tmp_path, **extra),
                          capture_output=True, text=True, timeout=60)


def test_a_good_token_is_stored_for_the_owner_only(hub, tmp_path):
    out = login(hub, tmp_path, "  hf_good  \nignored\n")
    token_file = tmp_path / "hf" / "token"
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"Logged in as alice; the token is saved in {token_file}.\n"
    assert out.stderr == ""  # no prompt without a terminal
    assert token_file.read_text() == "hf_good"
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    whoami = [r for r in hub.requests() if r["path"] == "/api/whoami-v2"]
    assert [r["authorization"] for r in whoami] == ["Bearer hf_good"]
    # huggingface_hub takes the stored token as its own
    env = env_for(hub, tmp_path)
    code = "import huggingface_hub as hf; print(hf.get_token())"
    got = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert got.stdout.strip() == "hf_good", got.stderr


@pytest.mark.parametrize("named", ["HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE"])
def test_a_cache_named_apart_keeps_the_token_where_it_is_read(hub, tmp_path, named):
    extra = {named: str(tmp_path / "models" / "hub")}
    out = login(hub, tmp_path, "hf_good\n", **extra)
    assert out.returncode == 0, out.stderr
    code = "import huggingface_hub as hf; print(hf.get_token()); print(hf.constants.HF_TOKEN_PATH)"
    got = subprocess.run([sys.executable, "-c", code], env=env_for(hub, tmp_path, **extra), capture_output=True,
                         text=True, timeout=60)
    assert got.stdout.split() == ["hf_good", str(tmp_path / "hf" / "token")], got.stderr
    assert out.stdout.endswith(f"the token is saved in {tmp_path / 'hf' / 'token'}.\n")


def test_an_existing_file_is_replaced_and_made_private(hub, tmp_path):
    token_file = tmp_path / "elsewhere" / "tok"
    token_file.parent.mkdir()
    token_file.write_text("old token that is longer")
    token_file.chmod(0o644)
    out = login(hub, tmp_path, "hf_good\n", HF_TOKEN_PATH=str(token_file))
    assert out.returncode == 0, out.stderr
    assert out.stdout.endswith(f"the token is saved in {token_file}.\n")
    assert token_file.read_text() == "hf_good"
    assert stat.S_IMODE(token_file.stat().st_mode) == 0o600
    assert sorted(p.name for p in token_file.parent.iterdir()) == ["tok"]


def test_failures(hub, tmp_path):
    token_file = tmp_path / "hf" / "token"
    token_file.parent.mkdir(parents=True)
    token_file.write_text("kept")
    cases = [
        ("hf_bad\n", {}, "pelk: the Hub did not accept that token.\n"
         "  Make a new one at https://huggingface.co/settings/tokens and run pelk login again\n"),
        (" \t \n", {}, "pelk: no token was given.\n  Run pelk login again and paste one\n"),
        ("", {}, "pelk: no token was given.\n"),
        ("hf_good\n", {"HF_ENDPOINT": "http://127.0.0.1:1"}, "pelk: cannot reach the Hugging Face Hub ("),
    ]
    for stdin, extra, want in cases:
        out = login(hub, tmp_path, stdin, **extra)
        assert out.returncode == 1, (stdin, out.stderr)
        assert out.stderr.startswith(want), out.stderr
        assert "hf_bad" not in out.stderr and "hf_good" not in out.stderr
        assert token_file.read_text() == "kept"
    # a place where no file can be made: the token stays unsaved, with the remedy
    out = login(hub, tmp_path, "hf_good\n", HF_TOKEN_PATH=str(tmp_path / "hf"))
    assert out.returncode == 1
    assert out.stderr.startswith("pelk: cannot save the token: ")
    assert "Set HF_TOKEN=TOKEN in the environment instead" in out.stderr


def test_a_document_without_a_name(hub, tmp_path):
    out = login(hub, tmp_path, "hf_anon\n")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("Logged in; the token is saved in ")


def read_until(fd, want, timeout=10):
    got = b""
    end = time.time() + timeout
    while want not in got and time.time() < end:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            got += chunk
    return got


def test_on_a_terminal_the_token_is_not_shown(hub, tmp_path):
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(str(ENGINE), [str(ENGINE), "login"], env_for(hub, tmp_path))
    prompt = read_until(fd, b"It is not shown.")
    assert b"Paste a Hugging Face token (a read token from https://huggingface.co/settings/tokens)" in prompt
    time.sleep(0.2)
    os.write(fd, b"hf_good\r")
    rest = read_until(fd, b"Logged in")
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 0
    assert b"hf_good" not in prompt + rest
    assert b"Logged in as alice" in rest


def test_an_interrupt_restores_the_terminal(hub, tmp_path):
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(str(ENGINE), [str(ENGINE), "login"], env_for(hub, tmp_path))
    read_until(fd, b"It is not shown.")
    time.sleep(0.2)
    import termios
    assert not termios.tcgetattr(fd)[3] & termios.ECHO  # echo off while the token is typed
    os.write(fd, b"\x03")
    read_until(fd, b"\n", timeout=2)
    _, status = os.waitpid(pid, 0)
    assert os.WEXITSTATUS(status) == 130
