"""run and serve of a tiny Qwen 3.5 checkpoint at a lossy level on a simulated GPU, as a new user
would: the plain checkpoint is packed into the engine cache at the level asked (:swift), then one
prompt is answered, a chat runs in the terminal (a tmux pane), and the model is served to the
openai client, streamed and not, with greedy and seeded replies that repeat themselves."""

import shutil

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, environment
from tests.e2e.serving import Served, check_greedy_streamed_and_not, free_port, openai_client
from tests.fixtures.tiny_models import make_tiny_model

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")

CONTEXT = "64"  # short replies: a reply ends at the context on a random model


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    place = tmp_path_factory.mktemp("qwen35-run")
    make_tiny_model("qwen35", place / "Qwen3.5-tiny", seed=5)
    return place


def test_run_answers_a_prompt_at_a_lossy_level(place):
    import subprocess

    model = place / "Qwen3.5-tiny"
    # greedy: a sampled reply may end at once on the random model's end token
    r = subprocess.run([str(ENGINE), "run", f"{model}:swift", "--prompt", "a tiny model", "--ctx", CONTEXT,
                        "--temp", "0"],
                       env=environment(place, "ampere"), capture_output=True, text=True, timeout=280)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip()
    assert "Packing Qwen3.5-tiny for this GPU (i5), once: " in r.stderr
    assert "Ready in " in r.stderr and ": Qwen3.5-tiny on the NVIDIA GeForce RTX 3090, " in r.stderr
    assert f" of weights, {CONTEXT} tokens of context, one user at a time." in r.stderr


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_run_chats_in_the_terminal(place):
    from tests.e2e.test_cli_terminal import Pane
    from tests.e2e.test_run_chat import chat_command, replying_after, wait_until

    p = Pane(chat_command(place, f"{place / 'Qwen3.5-tiny'}:swift", "--ctx", CONTEXT), width=160, height=50)
    try:
        p.wait_for("Chat here. /bye leaves", timeout=280)
        p.keys_at_prompt(">", "a tiny model", "Enter")
        wait_until(p, replying_after("> a tiny model"), "the reply")
        p.wait_for(" tokens/s)", timeout=280)
        # A reply on a random model runs to the context's end: /clear starts again for the next.
        p.keys("/clear", "Enter")
        p.wait_for("(a new chat)")
        p.keys("packed weights", "Enter")
        wait_until(p, lambda screen: sum(" tokens/s)" in line for line in screen) == 2, "the second reply", 280)
        p.keys("/bye", "Enter")
        assert "EXIT=0" in p.wait_for("EXIT=", timeout=60)
    finally:
        p.close()


@pytest.fixture(scope="module")
def served(place):
    s = Served(place, f"{place / 'Qwen3.5-tiny'}:swift", "--port", str(free_port()), "--ctx", CONTEXT)
    yield s
    s.close()


def test_serve_answers_the_openai_client_streamed_and_not(served):
    client = openai_client(served)
    ask = dict(model="x", messages=[{"role": "user", "content": "a tiny model"}], max_tokens=4, temperature=0)
    check_greedy_streamed_and_not(client, ask)


def test_serve_seeded_sampling_repeats_itself(served):
    client = openai_client(served)
    # top_k 20 samples from the GPU's candidates; top_k 100 and min_p from the whole row.
    for extra in ({"top_k": 20}, {"top_k": 100}, {"min_p": 0.05}):
        ask = dict(model="x", messages=[{"role": "user", "content": "packed weights"}], max_tokens=5,
                   temperature=1.0, seed=7, extra_body=extra)
        first = client.chat.completions.create(**ask).choices[0].message.content
        assert client.chat.completions.create(**ask).choices[0].message.content == first, extra


def test_serve_keeps_end_and_stop_ids_back_until_min_tokens(served):
    client = openai_client(served)
    # Half the vocabulary stops a reply; none of it may come before the fourth token.
    stops = list(range(256))
    for seed in range(3):
        r = client.chat.completions.create(model="x", messages=[{"role": "user", "content": "packed weights"}],
                                           max_tokens=8, temperature=1.0, seed=seed,
                                           extra_body={"min_tokens": 4, "stop_token_ids": stops})
        assert r.usage.completion_tokens >= 4, r


def test_serve_max_tokens_of_one_gives_one_token(served):
    client = openai_client(served)
    r = client.chat.completions.create(model="x", messages=[{"role": "user", "content": "a tiny model"}],
                                       max_tokens=1, temperature=0)
    assert (r.usage.completion_tokens, r.choices[0].finish_reason) in ((1, "length"), (0, "stop"))
