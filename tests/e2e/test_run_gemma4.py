"""run and serve of a tiny Gemma 4 checkpoint at the lossless default level on a simulated GPU: the
family road packs it into the engine cache once, the Gemma 4 engine answers the prompt, and the
model is served to the openai client, streamed and not. The model's assistant sits beside it: run
drafts with it unless --no-draft says otherwise, and the answer is the same either way."""
import re
import subprocess

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, environment
from tests.e2e.serving import Served, check_greedy_streamed_and_not, free_port, openai_client
from tests.fixtures.tiny_models import make_gemma4_assistant, make_tiny_model

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")

CONTEXT = "64"  # short replies: a reply ends at the context on a random model


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    place = tmp_path_factory.mktemp("gemma4-run")
    model = make_tiny_model("gemma4", place / "gemma-4-tiny", seed=5)
    make_gemma4_assistant(model / "draft", model, seed=9)
    return place


def run(place, *options):
    command = [str(ENGINE), "run", str(place / "gemma-4-tiny"), "--prompt", "a tiny model", "--ctx", CONTEXT,
               "--temp", "0", *options]
    return subprocess.run(command, env=environment(place, "ampere"), capture_output=True, text=True, timeout=280)


@pytest.fixture(scope="module")
def undrafted(place):
    return run(place, "--no-draft")


def test_run_answers_a_prompt(undrafted):
    r = undrafted
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip()
    assert "Packing gemma-4-tiny for this GPU (mma), once: " in r.stderr
    assert "Ready in " in r.stderr and f" of weights, {CONTEXT} tokens of context, one user at a time." in r.stderr
    assert "Drafting with" not in r.stderr


def test_the_ready_line_says_the_same_weights_at_every_context(place, undrafted):
    def weights(stderr):
        return re.search(r"Ready in .*, ([0-9.]+ [MG]iB) of weights, ", stderr).group(1)

    longer = subprocess.run([str(ENGINE), "run", str(place / "gemma-4-tiny"), "--prompt", "a tiny model", "--ctx",
                             "1024", "--temp", "0", "--no-draft"], env=environment(place, "ampere"),
                            capture_output=True, text=True, timeout=280)
    assert longer.returncode == 0, longer.stderr
    assert " of weights, 1024 tokens of context" in longer.stderr
    assert weights(longer.stderr) == weights(undrafted.stderr)


def test_run_drafts_with_the_assistant_beside_the_model_and_answers_the_same(place, undrafted):
    r = run(place, "--draft-tokens", "4")
    assert r.returncode == 0, r.stderr
    draft = place / "gemma-4-tiny" / "draft"
    assert f"Drafting with {draft} (4 tokens a round; --no-draft runs without it)." in r.stderr
    assert r.stdout == undrafted.stdout


@pytest.fixture(scope="module")
def served(place):
    s = Served(place, str(place / "gemma-4-tiny"), "--port", str(free_port()), "--ctx", CONTEXT)
    yield s
    s.close()


def test_serve_answers_the_openai_client_streamed_and_not(served):
    client = openai_client(served)
    ask = dict(model="x", messages=[{"role": "user", "content": "a tiny model"}], max_tokens=4, temperature=0)
    r = check_greedy_streamed_and_not(client, ask)
    assert client.chat.completions.create(**ask).choices[0].message.content == r.choices[0].message.content
    # Seeded sampling repeats itself.
    sampled = dict(ask, temperature=1.0, seed=7, max_tokens=5)
    first = client.chat.completions.create(**sampled).choices[0].message.content
    assert client.chat.completions.create(**sampled).choices[0].message.content == first


def test_prepare_packs_what_the_first_run_would(place, tmp_path):
    """prepare of a Gemma 4 folder once refused it as a model the engine does not run; it packs it for
    the family road, and the run that follows finds it packed."""
    env = environment(tmp_path, "ampere")
    model = str(place / "gemma-4-tiny")
    r = subprocess.run([str(ENGINE), "prepare", model], env=env, capture_output=True, text=True, timeout=280)
    assert r.returncode == 0, r.stderr
    packed = r.stdout.strip()
    assert packed.startswith(str(tmp_path / "engine-cache" / "engine")) and packed.endswith("-mma"), packed
    assert "Packing gemma-4-tiny for this GPU (mma), once: " in r.stderr
    ran = subprocess.run([str(ENGINE), "run", model, "--prompt", "a tiny model", "--ctx", CONTEXT, "--temp", "0",
                          "--no-draft"], env=env, capture_output=True, text=True, timeout=280)
    assert ran.returncode == 0, ran.stderr
    assert "Packing" not in ran.stderr and "Ready in " in ran.stderr


@pytest.mark.parametrize("context, told", [
    ("64", "Shorten it, or start the model with a longer window: --context N.\n"),
    ("1024", "Shorten it.\n"),  # the model's own positions: no longer window to offer
])
def test_the_chat_offers_a_longer_window_only_below_the_models_own(place, context, told):
    r = subprocess.run([str(ENGINE), "run", str(place / "gemma-4-tiny"), "--chat", "--ctx", context, "--no-draft"],
                       env=environment(place, "ampere"), input="a tiny model " * 400 + "\n", capture_output=True,
                       text=True, timeout=280)
    assert r.returncode == 0, r.stderr
    assert f"This message alone does not fit the model's window of {context} tokens: it comes to " in r.stderr
    assert r.stderr.endswith(told + "> "), r.stderr[-300:]


def test_the_chat_ends_on_sigterm_with_143(place):
    """The family road's chat, which serves no API: SIGTERM at the prompt ends it with 143 at once."""
    import signal
    import time
    proc = subprocess.Popen([str(ENGINE), "run", str(place / "gemma-4-tiny"), "--chat", "--ctx", CONTEXT,
                             "--no-draft"], env=environment(place, "ampere"), stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    said = ""
    while "Chat here." not in said and proc.poll() is None:
        said += proc.stderr.readline()
    proc.send_signal(signal.SIGTERM)
    sent = time.monotonic()
    assert proc.wait(timeout=30) == 143, said + proc.stderr.read()
    assert time.monotonic() - sent < 5
