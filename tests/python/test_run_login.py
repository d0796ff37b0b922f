"""pelk login against the fake Hub, the token piped in as pelk-engine login takes it (a terminal gets
huggingface_hub's own login: test_login_pane.py): the account's name, the token files kept for the owner,
no git credentials, the token in no output; a token that cannot be kept says so."""

import os
import stat
import subprocess
import sys

import pytest

from tests.conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402

TOKEN = "hf_goodtoken123"


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    root = repos.write_hub(tmp_path_factory.mktemp("hub"), {"tokens": {TOKEN: "alice", "hf_\x1b[31mbad": "x"}})
    with fake_hub.FakeHub(root) as server:
        yield server


def login(hub, tmp_path, token, before=None, token_path=None):
    home = tmp_path / "hf"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "HUGGING"))}
    env.update(HF_HOME=str(home), HF_ENDPOINT=hub.url, HOME=str(tmp_path), HF_HUB_DISABLE_TELEMETRY="1")
    if token_path is not None:
        env["HF_TOKEN_PATH"] = str(token_path)
    if before is not None:
        home.mkdir(exist_ok=True)
        (home / "token").write_text(before)
        (home / "token").chmod(0o644)
    out = subprocess.run([sys.executable, "-m", "pelk_gpu", "login"], cwd=ROOT, env=env, input=token + "\n",
                         capture_output=True, text=True, timeout=120)
    return out, home


def test_login_keeps_the_token_for_the_owner(hub, tmp_path):
    out, home = login(hub, tmp_path, TOKEN, before="hf_old")
    assert out.returncode == 0, out.stderr
    assert out.stdout == "Logged in to Hugging Face as alice.\n"
    assert TOKEN not in out.stdout + out.stderr
    kept_for_the_owner(hub, home, tmp_path, TOKEN)


def kept_for_the_owner(hub, home, tmp_path, token):
    """The token stored where huggingface_hub reads it, owner-only, never in git's credentials, and sent to
    the Hub alone."""
    assert (home / "token").read_text().strip() == token
    for name in ("token", "stored_tokens"):
        if (home / name).exists():
            assert stat.S_IMODE((home / name).stat().st_mode) == 0o600
    assert not (tmp_path / ".git-credentials").exists()
    sent = [r for r in hub.requests() if r["authorization"]]
    assert sent and all(r["host"] == f"127.0.0.1:{hub.port}" for r in sent)


def test_a_refused_token(hub, tmp_path):
    out, _ = login(hub, tmp_path, "hf_wrong")
    assert out.returncode == 1
    assert "pelk: Hugging Face did not accept that token (" in out.stderr
    assert "Make a new one at https://huggingface.co/settings/tokens with read access, and run: pelk login" in out.stderr
    assert "hf_wrong" not in out.stdout + out.stderr


@pytest.mark.parametrize("token, what, fix", [
    ("", "no token was given", "Run pelk login again and paste one"),
    ("   ", "no token was given", "Run pelk login again and paste one"),
])
def test_no_token_on_standard_input(hub, tmp_path, token, what, fix):
    asked = len(hub.requests())
    out, home = login(hub, tmp_path, token)
    assert (out.returncode, out.stderr) == (1, f"pelk: {what}.\n  {fix}\n")
    assert len(hub.requests()) == asked and not (home / "token").exists()


def test_a_token_that_cannot_be_saved(hub, tmp_path):
    """The Hub takes the token, and its file cannot be written (here a folder stands in its place, which
    the tests' root user cannot write over either): the engine's remedy, not a new token."""
    blocked = tmp_path / "hf" / "token"
    blocked.mkdir(parents=True)
    out, _ = login(hub, tmp_path, TOKEN, token_path=blocked)
    assert out.returncode == 1
    assert out.stderr.startswith(f"pelk: cannot save the token in {blocked}: Is a directory.\n"), out.stderr
    assert out.stderr.endswith("\n  Set HF_TOKEN=TOKEN in the environment instead\n")
    assert TOKEN not in out.stdout + out.stderr and "did not accept" not in out.stderr
