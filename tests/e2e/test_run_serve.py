"""run and serve on the dense road, on a simulated GPU: a tiny Qwen3 checkpoint (head size 128)
packed by prepare, its KV tables written by hand beside the pack, then one prompt answered, and
the model served to the official openai and anthropic clients, whose greedy replies must be the
ones transformers computes on the CPU for the same checkpoint."""

import json
import os
import socket
import subprocess

import pytest

from tests.e2e.machines import ENGINE, GPU_LIB, SIM, environment
from tests.e2e.serving import Served, free_port, prepared_pack
from tests.fixtures.low_ports import LOW_PORT, without_low_ports
from tests.fixtures.tiny_models import make_tiny_model

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")

VOCAB = 320  # the packed layouts take the embedding in rows of 64: the tokenizer is filled up to it


def tiny_chat_model(path, **overrides):
    """The tiny Qwen3 with a tokenizer of exactly VOCAB ids, so that every id the model can write decodes."""
    make_tiny_model("qwen3", path, vocab_size=VOCAB, **overrides)
    tok = json.loads((path / "tokenizer.json").read_text())
    for i in range(len(tok["model"]["vocab"]), VOCAB):
        tok["added_tokens"].append({"id": i, "content": f"<w{i}>", "single_word": False, "lstrip": False,
                                    "rstrip": False, "normalized": False, "special": False})
    (path / "tokenizer.json").write_text(json.dumps(tok))
    return path


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    return tmp_path_factory.mktemp("run")


@pytest.fixture(scope="module")
def pack(place):
    """The prepared pack of the tiny model, with its KV tables."""
    model = tiny_chat_model(place / "Qwen3-tiny")
    return prepared_pack(place, model)


def engine(place, *args, stdin=None, **extra):
    return subprocess.run([str(ENGINE), *args], env=environment(place, "ampere", **extra), capture_output=True,
                          text=True, timeout=280, stdin=stdin)


def test_run_answers_one_prompt_and_says_ready(place, pack):
    status = place / "status"
    # Greedy: a sampled reply may end at once on the end token. A short context bounds it, as a random
    # tiny model runs on to the context's end.
    r = engine(place, "run", str(pack), "--prompt", "  Say hello  ", "--no-think", "--status-file", str(status),
               "--ctx", "64", "--temp", "0")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith("\n") and r.stdout.strip()
    assert status.read_text() == "ready\n"
    assert "Ready in " in r.stderr and f": {pack.name} on the NVIDIA GeForce RTX 3090, " in r.stderr
    assert " tokens of context." in r.stderr and "users at once" not in r.stderr


def test_run_reads_a_piped_prompt(place, pack):
    # Greedy and in a short context, as above.
    r = subprocess.run([str(ENGINE), "run", str(pack), "--ctx", "64", "--temp", "0"], input="Hello there\n",
                       env=environment(place, "ampere"), capture_output=True, text=True, timeout=280)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip()


@pytest.mark.parametrize("args, stdin, message", [
    (["--prompt", "   "], None, "pelk: the prompt is empty.\n  Give one: --prompt \"Say hello\"\n"),
    (["-p"], None, "pelk: --prompt has no value after it.\n  Give one: --prompt \"Say hello\"\n"),
    ([], "devnull", "pelk: no prompt: standard input is empty.\n"
                    "  Give one with --prompt TEXT, or run pelk in a terminal to chat\n"),
    ([], "empty file", "pelk: no prompt: standard input is empty.\n"
                       "  Give one with --prompt TEXT, or run pelk in a terminal to chat\n"),
])
def test_run_refuses_an_empty_prompt_before_loading(place, tmp_path, args, stdin, message):
    # The model does not even exist: the prompt is judged first.
    (tmp_path / "empty").write_text("")
    with open(tmp_path / "empty" if stdin == "empty file" else os.devnull) as f:
        r = engine(place, "run", str(tmp_path / "no-such-model"), *args, stdin=f)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", message)


def test_run_of_a_lossy_level_refuses_in_one_line(place, tmp_path):
    model = tmp_path / "Qwen3.5-tiny"
    model.mkdir()
    (model / "config.json").write_text(json.dumps({"architectures": ["Qwen3_5ForConditionalGeneration"],
                                                   "model_type": "qwen3_5"}))
    r = engine(place, "run", f"{model}:kestrel", "--prompt", "hi", PELK_ENGINE_ASKED="1")
    assert r.returncode != 0 and r.stdout == ""
    assert r.stderr.startswith("pelk: ") and r.stderr.count("\n") <= 2, r.stderr


@pytest.fixture(scope="module")
def served(place, pack):
    s = Served(place, pack, "--port", str(free_port()))
    yield s
    s.close()


@pytest.fixture(scope="module")
def reference(place):
    """Greedy continuations by transformers on the CPU, for the same checkpoint and chat template."""
    torch = pytest.importorskip("torch")
    transformers = pytest.importorskip("transformers")
    model_dir = place / "Qwen3-tiny"
    tok = transformers.AutoTokenizer.from_pretrained(str(model_dir))
    model = transformers.AutoModelForCausalLM.from_pretrained(str(model_dir), dtype=torch.bfloat16).float()

    def continue_greedy(text, n):
        ids = tok.apply_chat_template([{"role": "user", "content": text}], add_generation_prompt=True,
                                      tokenize=True, return_dict=False)
        out = model.generate(torch.tensor([ids]), max_new_tokens=n, do_sample=False, eos_token_id=[1])
        return [int(t) for t in out[0][len(ids):]]

    return continue_greedy


def test_serve_says_ready_and_names_the_model_as_typed(served, pack):
    assert served.line.startswith(f"{pack} is served at http://127.0.0.1:")
    assert served.line.endswith(": the chat page at /, the API at /v1 (OpenAI-compatible). Ctrl-C stops it.")
    assert ", 4 users at once." in served.stderr()


def token_ids(reply):
    return [int(e.token.split(":")[1]) for e in reply.choices[0].logprobs.content]


# The prompt "Say hello" is 29 tokens: 3 more stay within the KV cache's first two blocks of 16.
def test_serve_answers_the_openai_client_with_the_models_tokens(served, pack, reference):
    openai = pytest.importorskip("openai")
    client = openai.OpenAI(base_url=served.base + "/v1", api_key="unused", max_retries=0)
    # a folder of this machine is named by its own name, never by its full path
    assert [m.id for m in client.models.list().data] == [pack.name]
    r = client.chat.completions.create(model="x", messages=[{"role": "user", "content": "Say hello"}],
                                       max_tokens=3, temperature=0, logprobs=True,
                                       extra_body={"return_tokens_as_token_ids": True})
    assert token_ids(r) == reference("Say hello", 3)
    assert r.usage.completion_tokens == 3 and r.choices[0].finish_reason == "length"
    assert r.model == pack.name
    stream = client.chat.completions.create(model="x", messages=[{"role": "user", "content": "Say hello"}],
                                            max_tokens=3, temperature=0, stream=True)
    assert "".join(c.choices[0].delta.content or "" for c in stream if c.choices) == r.choices[0].message.content


def test_serve_greedy_tokens_past_two_kv_blocks(served, reference):
    openai = pytest.importorskip("openai")
    client = openai.OpenAI(base_url=served.base + "/v1", api_key="unused", max_retries=0)
    r = client.chat.completions.create(model="x", messages=[{"role": "user", "content": "Say hello"}],
                                       max_tokens=8, temperature=0, logprobs=True,
                                       extra_body={"return_tokens_as_token_ids": True})
    assert token_ids(r) == reference("Say hello", 8)


def test_serve_answers_the_anthropic_client(served, pack, reference):
    anthropic = pytest.importorskip("anthropic")
    from tokenizers import Tokenizer
    client = anthropic.Anthropic(base_url=served.base, api_key="unused", max_retries=0)
    m = client.messages.create(model="x", max_tokens=3, extra_body={"temperature": 0},
                               messages=[{"role": "user", "content": "Say hello"}])
    expected = Tokenizer.from_file(str(pack / "tokenizer.json")).decode(reference("Say hello", 3))
    assert m.content[0].text == expected
    assert m.stop_reason == "max_tokens" and m.usage.output_tokens == 3


def test_serve_refuses_a_prompt_that_fills_the_context_truly(served):
    """The tiny model's context is all it has (512 positions): a prompt of 512 tokens leaves no room to
    answer, and no longer context is offered."""
    openai = pytest.importorskip("openai")
    client = openai.OpenAI(base_url=served.base + "/v1", api_key="unused", max_retries=0)
    with pytest.raises(openai.BadRequestError) as caught:
        client.completions.create(model="x", prompt=[5] * 512)
    assert caught.value.body["message"] == ("This prompt has 512 tokens, as many as the maximum context length of "
                                            "512 tokens: no room is left to answer")


def test_serve_offers_the_longer_context_the_model_has(place, pack):
    anthropic = pytest.importorskip("anthropic")
    s = Served(place, pack, "--port", str(free_port()), "--context", "256")
    try:
        client = anthropic.Anthropic(base_url=s.base, api_key="unused", max_retries=0)
        messages = [{"role": "user", "content": "Say hello " * 100}]
        n = client.messages.count_tokens(model="x", messages=messages).input_tokens
        assert n > 256
        with pytest.raises(anthropic.BadRequestError) as caught:
            client.messages.create(model="x", max_tokens=3, messages=messages)
        assert caught.value.body["error"]["message"] == (
            f"prompt is too long: {n} tokens > 255 maximum (the context of 256 tokens holds the answer too; a longer "
            "context, up to 512 tokens: --context N)")
    finally:
        s.close()


@pytest.mark.xdist_group("port 8000")  # the default port: one test at a time holds it
def test_serve_takes_the_next_port_when_8000_is_taken(place, pack):
    holder = socket.socket()
    try:
        holder.bind(("127.0.0.1", 8000))
        holder.listen(1)
        held = True
    except OSError:
        held = False  # another program has it: the server must pass it over all the same
    try:
        s = Served(place, pack)
        try:
            port = int(s.base.rsplit(":", 1)[1])
            assert 8001 <= port <= 8020 if held else 8000 <= port <= 8020
            assert s.line.startswith(f"{pack} is served at http://127.0.0.1:{port}: ")
        finally:
            s.close()
    finally:
        holder.close()


def test_serve_reports_a_failure_in_the_status_file(place, tmp_path):
    status = tmp_path / "status"
    r = engine(place, "serve", str(tmp_path / "missing-model"), "--status-file", str(status))
    assert r.returncode == 1 and r.stderr == ""
    assert status.read_text().startswith(f"{tmp_path / 'missing-model'}: no such folder\n")


def test_serve_finds_a_taken_port_before_it_looks_at_the_model(place, tmp_path):
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        # The model does not even exist: the port is checked first, with the remedy, in the status file too.
        r = engine(place, "serve", str(tmp_path / "missing-model"), "--port", str(port))
        assert r.returncode == 1
        assert r.stderr == f"pelk: port {port} is in use by another program.\n  Choose another: --port {port + 1}\n"
        status = tmp_path / "status"
        r = engine(place, "serve", str(tmp_path / "missing-model"), "--port", str(port), "--status-file", str(status))
        assert r.returncode == 1 and r.stderr == ""
        assert status.read_text() == f"port {port} is in use by another program\nChoose another: --port {port + 1}\n"


@pytest.mark.parametrize("args, low, line", [
    (["--port", str(LOW_PORT)], True,
     f"port {LOW_PORT} is below 1024, where only the administrator may listen.\n  Choose one from 1024 up: --port 8000"),
    (["--host", "nohost.invalid"], False,
     "the host nohost.invalid does not resolve to any address.\n  Check its spelling, or give an address of this "
     "computer: --host 127.0.0.1"),
], ids=["port kept from this user", "host that does not resolve"])
def test_serve_tells_why_a_port_cannot_be_had(place, tmp_path, args, low, line):
    """A port below 1024 without the right to it, and a host name that does not resolve, are not a port
    that another program holds: each has its own reason and remedy, before the model is looked at."""
    prefix = without_low_ports() if low else []
    r = subprocess.run([*prefix, str(ENGINE), "serve", str(tmp_path / "missing-model"), *args],
                       env=environment(place, "ampere"), capture_output=True, text=True, timeout=280)
    assert (r.returncode, r.stderr) == (1, f"pelk: {line}\n")
