"""Tool calls on the built-in default model, through the official clients: its chat template
carries the tools to the model and a scripted engine's tool call back out as tool_calls, and
pelk-engine serve answers a request with tools and the tool's answer sent back. The model is made
with a single training step: the road is under test, not how well it calls tools."""
import json
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT
from tests.e2e.machines import ENGINE, GPU_LIB, SIM, environment
from tests.e2e.serving import Served, free_port
from tests.fixtures.kv_tables import write_kv_tables

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import Server  # noqa: E402

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")

TOOL = {
    "type": "function",
    "function": {"name": "get_weather", "description": "The weather in a city now.",
                 "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}},
}
ANTHROPIC_TOOL = {"name": "get_weather", "description": "The weather in a city now.",
                  "input_schema": TOOL["function"]["parameters"]}
NAMED = {"type": "function", "function": {"name": "get_weather"}}


@pytest.fixture(scope="module")
def place(tmp_path_factory):
    return tmp_path_factory.mktemp("default")


@pytest.fixture(scope="module")
def model(place):
    out = place / "pelk-tiny-qwen3"
    r = subprocess.run([sys.executable, str(ROOT / "scripts" / "default_model.py"), str(out), "--steps", "1"],
                       capture_output=True, text=True, timeout=600)
    assert r.returncode == 0, r.stderr
    return out


@pytest.fixture(scope="module")
def scripted(model):
    """The HTTP server on the default model's tokenizer and template, in front of a scripted engine."""
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    s = Server(BUILD, model)
    yield openai.OpenAI(base_url=s.base + "/v1", api_key="unused", max_retries=0)
    s.close()


@pytest.mark.parametrize("choice,reason", [("auto", "tool_calls"), ("required", "tool_calls"), (NAMED, "stop")])
def test_the_templates_tool_call_is_read_back(scripted, choice, reason):
    r = scripted.chat.completions.create(model="x", messages=[{"role": "user", "content": "CALL_TOOL for Oslo"}],
                                         tools=[TOOL], tool_choice=choice)
    c = r.choices[0]
    assert c.finish_reason == reason
    assert [(t.function.name, json.loads(t.function.arguments)) for t in c.message.tool_calls] == \
        [("get_weather", {"city": "Oslo"})]


def test_the_tools_answer_reaches_the_prompt(scripted):
    # The scripted engine echoes the last user turn: the template puts the tool's answer there.
    r = scripted.chat.completions.create(model="x", tools=[TOOL], messages=[
        {"role": "user", "content": "Weather in Oslo?"},
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": "{\"city\": \"Oslo\"}"}}]},
        {"role": "tool", "tool_call_id": "call_1", "content": "12 C and windy"}])
    assert r.choices[0].message.content == "Hello! You said: <tool_response>\n12 C and windy\n</tool_response>"


@pytest.fixture(scope="module")
def served(place, model):
    if not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists():
        pytest.skip("pelk-engine, the simulated platform or the GPU library is not built")
    r = subprocess.run([str(ENGINE), "prepare", str(model)], env=environment(place, "ampere"), capture_output=True,
                       text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    pack = r.stdout.strip()
    # Tables made by hand in place of the first run's calibration (four layers, one KV head).
    write_kv_tables(f"{pack}/kv-tables.safetensors", layers=4, heads=1)
    s = Served(place, pack, "--port", str(free_port()))
    yield s
    s.close()


def test_serve_answers_an_openai_tool_round_trip(served):
    client = openai.OpenAI(base_url=served.base + "/v1", api_key="unused", max_retries=0)
    messages = [{"role": "user", "content": "What is the weather in Oslo?"}]
    first = client.chat.completions.create(model="x", messages=messages, tools=[TOOL], max_tokens=8, temperature=0)
    assert first.choices[0].finish_reason in ("stop", "length", "tool_calls")
    messages += [
        {"role": "assistant", "content": None, "tool_calls": [
            {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": "{\"city\": \"Oslo\"}"}}]},
        {"role": "tool", "tool_call_id": "call_1", "content": "12 C and windy"},
    ]
    second = client.chat.completions.create(model="x", messages=messages, tools=[TOOL], max_tokens=8, temperature=0)
    assert second.choices[0].finish_reason in ("stop", "length", "tool_calls")
    assert second.usage.prompt_tokens > first.usage.prompt_tokens


def test_serve_answers_an_anthropic_tool_round_trip(served):
    client = anthropic.Anthropic(base_url=served.base, api_key="unused", max_retries=0)
    messages = [{"role": "user", "content": "What is the weather in Oslo?"}]
    first = client.messages.create(model="x", max_tokens=8, tools=[ANTHROPIC_TOOL], messages=messages)
    assert first.stop_reason in ("end_turn", "max_tokens", "tool_use")
    messages += [
        {"role": "assistant", "content": [{"type": "tool_use", "id": "toolu_1", "name": "get_weather",
                                           "input": {"city": "Oslo"}}]},
        {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "toolu_1", "content": "12 C and windy"}]},
    ]
    second = client.messages.create(model="x", max_tokens=8, tools=[ANTHROPIC_TOOL], messages=messages)
    assert second.stop_reason in ("end_turn", "max_tokens", "tool_use")
    assert second.usage.input_tokens > first.usage.input_tokens


# The openings a forced call puts at the end of the prompt; the model writes the rest.
REQUIRED_OPENING = '<tool_call>\n{"name": "'
NAMED_OPENING = '<tool_call>\n{"name": "get_weather", "arguments": '


def openai_whole_and_streamed(client, **kw):
    """(content, tool calls, finish reason) of one request asked whole, then streamed."""
    whole = client.chat.completions.create(**kw).choices[0]
    yield whole.message.content, whole.message.tool_calls or [], whole.finish_reason
    content, calls, reasons = "", [], []
    for chunk in client.chat.completions.create(**kw, stream=True):
        if chunk.choices:
            content += chunk.choices[0].delta.content or ""
            calls += chunk.choices[0].delta.tool_calls or []
            reasons += [chunk.choices[0].finish_reason] if chunk.choices[0].finish_reason else []
    assert len(reasons) == 1
    yield content, calls, reasons[0]


@pytest.mark.parametrize("choice,limit,held_back,opening,written,reason", [
    # "x" three times, then the end id: a name that never closes is no call.
    ("required", 8, 3, REQUIRED_OPENING, "xxx", "stop"),
    # The token limit cuts the arguments of the named call.
    (NAMED, 2, 0, NAMED_OPENING, "xx", "length"),
])
def test_serve_sends_a_call_that_is_none_as_text(served, model, choice, limit, held_back, opening, written, reason):
    from tokenizers import Tokenizer

    tok = Tokenizer.from_file(str(model / "tokenizer.json"))
    x, end = tok.token_to_id("x"), tok.token_to_id("<|im_end|>")
    client = openai.OpenAI(base_url=served.base + "/v1", api_key="unused", max_retries=0)
    # Only "x" may come, and the end id once min_tokens have come; it then wins.
    allowed = [x, end] if held_back else [x]
    answers = openai_whole_and_streamed(
        client, model="x", messages=[{"role": "user", "content": "What is the weather in Oslo?"}], tools=[TOOL],
        tool_choice=choice, max_tokens=limit, temperature=0, logit_bias={str(end): 100},
        extra_body={"allowed_token_ids": allowed, "min_tokens": held_back})
    assert list(answers) == [(opening + written, [], reason)] * 2


def test_serve_sends_an_anthropic_call_cut_short_as_text(served):
    client = anthropic.Anthropic(base_url=served.base, api_key="unused", max_retries=0)
    kw = dict(model="x", max_tokens=1, tools=[ANTHROPIC_TOOL], tool_choice={"type": "tool", "name": "get_weather"},
              messages=[{"role": "user", "content": "What is the weather in Oslo?"}], extra_body={"temperature": 0})
    whole = client.messages.create(**kw)
    with client.messages.stream(**kw) as s:
        streamed = s.get_final_message()
    answers = [(m.stop_reason, [b.type for b in m.content], "".join(b.text for b in m.content if b.type == "text"))
               for m in (whole, streamed)]
    assert answers[0] == answers[1]
    reason, blocks, text = answers[0]
    # One token after the forced opening: the call cannot be whole, so it is text.
    assert blocks == ["text"] and text.startswith(NAMED_OPENING)
    assert reason == ("max_tokens" if len(text) > len(NAMED_OPENING) else "end_turn")
