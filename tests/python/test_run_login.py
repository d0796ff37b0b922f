"""pelk login against the fake Hub through huggingface_hub's own login: the account's name, the token
files kept for the owner, no git credentials, the token in no output."""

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


def login(hub, tmp_path, token, before=None):
    home = tmp_path / "hf"
    env = {k: v for k, v in os.environ.items() if not k.startswith(("HF_", "HUGGING"))}
    env.update(HF_HOME=str(home), HF_ENDPOINT=hub.url, HOME=str(tmp_path), HF_HUB_DISABLE_TELEMETRY="1")
    if before is not None:
        home.mkdir(exist_ok=True)
        (home / "token").write_text(before)
        (home / "token").chmod(0o644)
    # Without a terminal huggingface_hub offers only its browser flow: the child answers its menu with
    # "paste a token" and its hidden prompt from standard input; the rest is the library's own.
    code = ("import sys, huggingface_hub._login as l; l._prompt_login_method = lambda: 'token';"
            "l.getpass = lambda prompt='': sys.stdin.readline().strip();"
            "from pelk_gpu import _console; sys.exit(_console.main(['login']))")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, env=env, input=token + "\n", capture_output=True,
                         text=True, timeout=120)
    return out, home


def test_login_keeps_the_token_for_the_owner(hub, tmp_path):
    out, home = login(hub, tmp_path, TOKEN, before="hf_old")
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("Hugging Face's own login follows. A token with read access comes from "
                                 "https://huggingface.co/settings/tokens (nothing shows as you paste it).\n")
    assert out.stdout.rstrip().endswith("Logged in to Hugging Face as alice.")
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
