"""The server through the official openai and anthropic clients, and curl for the raw SSE
framing, against a scripted engine that answers with real tokens of a tiny tokenizer."""
import json
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import Server, make_tiny_model  # noqa: E402

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")

WEATHER_TOOL = {
    "type": "function",
    "function": {
        "name": "get_weather",
        "description": "Weather of a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"}}},
    },
}


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    model = make_tiny_model(tmp_path_factory.mktemp("model"))
    s = Server(BUILD, model)
    yield s
    s.close()


@pytest.fixture
def oai(server):
    return openai.OpenAI(base_url=server.base + "/v1", api_key="unused", max_retries=0)


@pytest.fixture
def claude(server):
    return anthropic.Anthropic(base_url=server.base, api_key="unused", max_retries=0)


def test_models_list(oai):
    models = oai.models.list()
    assert [m.id for m in models.data] == ["test/tiny-chat"]
    assert models.data[0].owned_by == "pelk"


def test_chat_reply_and_usage(oai):
    r = oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi there"}])
    assert r.choices[0].message.content == "Hello! You said: hi there"
    assert r.choices[0].finish_reason == "stop"
    assert r.object == "chat.completion"
    assert r.usage.completion_tokens > 0
    assert r.usage.total_tokens == r.usage.prompt_tokens + r.usage.completion_tokens


def test_chat_stream_pieces_join_to_the_reply(oai):
    stream = oai.chat.completions.create(
        model="x",
        messages=[{"role": "user", "content": "café 日本語"}],
        stream=True,
        stream_options={"include_usage": True},
    )
    chunks = list(stream)
    text = "".join(c.choices[0].delta.content or "" for c in chunks if c.choices)
    assert text == "Hello! You said: café 日本語"
    assert chunks[0].choices[0].delta.role == "assistant"
    finals = [c.choices[0].finish_reason for c in chunks if c.choices and c.choices[0].finish_reason]
    assert finals == ["stop"]
    assert chunks[-1].choices == [] and chunks[-1].usage.completion_tokens > 0


def test_thinking_is_split_from_the_answer(oai):
    r = oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "THINK please"}])
    msg = r.choices[0].message
    assert msg.content == "Hello after thinking."
    assert msg.model_extra["reasoning_content"] == "plan the answer"


def test_stop_string_and_token_limit(oai):
    r = oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}], stop=["said"])
    assert r.choices[0].message.content == "Hello! You "
    assert r.choices[0].finish_reason == "stop"
    r = oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "LONG"}], max_tokens=3)
    assert r.choices[0].finish_reason == "length"
    assert r.usage.completion_tokens == 3


def test_several_choices(oai):
    r = oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}], n=3)
    assert [c.index for c in r.choices] == [0, 1, 2]
    assert all(c.message.content == "Hello! You said: hi" for c in r.choices)


def test_tool_call_whole_and_streamed(oai):
    msgs = [{"role": "user", "content": "CALL_TOOL for Oslo"}]
    r = oai.chat.completions.create(model="x", messages=msgs, tools=[WEATHER_TOOL])
    call = r.choices[0].message.tool_calls[0]
    assert r.choices[0].finish_reason == "tool_calls"
    assert call.function.name == "get_weather"
    assert json.loads(call.function.arguments) == {"city": "Oslo"}
    assert call.id.startswith("chatcmpl-tool-") and len(call.id) == len("chatcmpl-tool-") + 16

    stream = oai.chat.completions.create(model="x", messages=msgs, tools=[WEATHER_TOOL], stream=True)
    name, args, reasons = None, "", []
    for c in stream:
        for tc in c.choices[0].delta.tool_calls or []:
            name = name or tc.function.name
            args += tc.function.arguments or ""
        if c.choices[0].finish_reason:
            reasons.append(c.choices[0].finish_reason)
    assert name == "get_weather" and json.loads(args) == {"city": "Oslo"}
    assert reasons == ["tool_calls"]


def test_earlier_tool_calls_reach_the_template(oai):
    msgs = [
        {"role": "user", "content": "weather?"},
        {
            "role": "assistant",
            "content": None,
            "tool_calls": [
                {"id": "c1", "type": "function", "function": {"name": "get_weather", "arguments": '{"city":"Oslo"}'}}
            ],
        },
        {"role": "tool", "tool_call_id": "c1", "content": "cold"},
        {"role": "user", "content": "thanks"},
    ]
    r = oai.chat.completions.create(model="x", messages=msgs, tools=[WEATHER_TOOL])
    assert r.choices[0].message.content == "Hello! You said: thanks"


def test_completions_endpoint(oai):
    r = oai.completions.create(model="x", prompt=["user\nab", "user\ncd"], max_tokens=100, echo=True, n=2)
    assert [c.index for c in r.choices] == [0, 1, 2, 3]
    assert r.choices[0].text == "user\nab" + "Hello! You said: ab"
    assert r.choices[2].text.startswith("user\ncd")
    r = oai.completions.create(model="x", prompt="user\nLONG")
    assert r.usage.completion_tokens == 16 and r.choices[0].finish_reason == "length"


def test_logprobs(oai):
    r = oai.chat.completions.create(
        model="x", messages=[{"role": "user", "content": "hi"}], logprobs=True, top_logprobs=2
    )
    content = r.choices[0].logprobs.content
    assert content and all(e.logprob == -0.25 and len(e.top_logprobs) == 2 for e in content)
    # The end token's entry comes last: the engine reports it before it ends the request.
    assert "".join(e.token for e in content) == r.choices[0].message.content + "<|im_end|>"
    assert bytes(content[0].bytes).decode() == content[0].token


@pytest.mark.parametrize(
    "extra,message",
    [
        ({"n": 9}, "n must be at most 8, got 9."),
        ({"temperature": 3}, "temperature must be in [0, 2], got 3."),
        ({"guided_json": {}}, "guided_json (constrained decoding) is not supported"),
        ({"priority": 1}, "priority is not supported"),
        ({"tool_choice": "auto"}, "When using `tool_choice`, `tools` must be set."),
        ({"stop": [""]}, "stop cannot contain an empty string."),
        ({"max_tokens": "ten"}, "`max_tokens` must be an integer."),
    ],
)
def test_refusals_reach_the_client_as_400(oai, extra, message):
    with pytest.raises(openai.BadRequestError) as caught:
        oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}], extra_body=extra)
    assert caught.value.status_code == 400
    assert message in caught.value.message


def test_engine_failure_is_a_server_error(oai):
    with pytest.raises(openai.InternalServerError) as caught:
        oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "FAIL"}])
    assert "the model failed" in caught.value.message


def test_engine_failure_inside_a_stream(oai):
    stream = oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "SLOW FAIL"}], stream=True)
    with pytest.raises(openai.APIError) as caught:
        list(stream)
    assert "the model failed" in str(caught.value)


def test_anthropic_message(claude):
    m = claude.messages.create(model="x", max_tokens=100, messages=[{"role": "user", "content": "hi"}])
    assert m.content[0].text == "Hello! You said: hi"
    assert m.stop_reason == "end_turn" and m.stop_sequence is None
    assert m.id.startswith("msg_") and m.usage.output_tokens > 0


@pytest.mark.parametrize("stream", [False, True])
def test_anthropic_stop_sequence(claude, stream):
    kw = dict(model="x", max_tokens=100, messages=[{"role": "user", "content": "hi"}],
              stop_sequences=["never", "said"])
    if stream:
        with claude.messages.stream(**kw) as s:
            text = "".join(s.text_stream)
            m = s.get_final_message()
    else:
        m = claude.messages.create(**kw)
        text = m.content[0].text
    assert text == "Hello! You " and m.content[0].text == text
    assert m.stop_reason == "stop_sequence" and m.stop_sequence == "said"


def test_anthropic_stream_and_thinking_hidden(claude):
    with claude.messages.stream(
        model="x", max_tokens=100, messages=[{"role": "user", "content": "THINK"}], system="be brief"
    ) as s:
        text = "".join(s.text_stream)
        final = s.get_final_message()
    assert text == "Hello after thinking."
    assert final.stop_reason == "end_turn"


def test_anthropic_tool_use(claude):
    tools = [{"name": "get_weather", "description": "Weather", "input_schema": {"type": "object"}}]
    msgs = [{"role": "user", "content": "CALL_TOOL"}]
    m = claude.messages.create(model="x", max_tokens=100, tools=tools, messages=msgs)
    assert m.stop_reason == "tool_use"
    assert m.content[-1].type == "tool_use" and m.content[-1].input == {"city": "Oslo"}
    with claude.messages.stream(model="x", max_tokens=100, tools=tools, messages=msgs) as s:
        final = s.get_final_message()
    assert final.stop_reason == "tool_use"
    assert final.content[-1].name == "get_weather" and final.content[-1].input == {"city": "Oslo"}


def test_anthropic_count_tokens_and_errors(claude):
    n = claude.messages.count_tokens(model="x", messages=[{"role": "user", "content": "hi"}])
    assert n.input_tokens > 0
    with pytest.raises(anthropic.BadRequestError) as caught:
        claude.messages.create(model="x", max_tokens=10, messages=[{"role": "user", "content": 5}])
    assert "a user message whose content is neither text nor a list of blocks" in str(caught.value)
    with pytest.raises(anthropic.InternalServerError):
        claude.messages.create(model="x", max_tokens=10, messages=[{"role": "user", "content": "FAIL"}])


def test_anthropic_max_tokens(claude):
    m = claude.messages.create(model="x", max_tokens=2, messages=[{"role": "user", "content": "LONG"}])
    assert m.stop_reason == "max_tokens" and m.usage.output_tokens == 2


def curl(server, *args):
    out = subprocess.run(["curl", "-sS", "-N", "-i", *args], capture_output=True, timeout=30)
    return out.stdout.decode()


def test_curl_shows_the_sse_framing(server):
    body = json.dumps({"messages": [{"role": "user", "content": "SLOW hi"}], "stream": True})
    raw = curl(server, "--raw", "-H", "content-type: application/json", "-d", body,
               server.base + "/v1/chat/completions")
    head, _, chunks = raw.partition("\r\n\r\n")
    assert "Transfer-Encoding: chunked" in head and "text/event-stream" in head
    assert "b\r\n: waiting\n\n\r\n" in chunks
    assert chunks.rstrip("\r\n").endswith("data: [DONE]\n\n\r\n0")
    events = [line[6:] for line in chunks.split("\n") if line.startswith("data: ")]
    assert json.loads(events[0])["choices"][0]["delta"] == {"role": "assistant", "content": ""}
    assert events[-1] == "[DONE]"


def test_curl_anthropic_events(server):
    body = json.dumps({"model": "x", "max_tokens": 50, "stream": True, "messages": [{"role": "user", "content": "SLOW"}]})
    raw = curl(server, "-H", "content-type: application/json", "-d", body, server.base + "/v1/messages")
    names = [line[7:] for line in raw.split("\n") if line.startswith("event: ")]
    assert names[0] == "message_start" and "ping" in names
    assert names[-3:] == ["content_block_stop", "message_delta", "message_stop"]


def test_anthropic_text_block_closes_before_the_tool_block(server, claude):
    tools = [{"name": "get_weather", "description": "Weather", "input_schema": {"type": "object"}}]
    body = json.dumps({"model": "x", "max_tokens": 100, "stream": True, "tools": tools,
                       "messages": [{"role": "user", "content": "TEXT_THEN_TOOL"}]})
    raw = curl(server, "-H", "content-type: application/json", "-d", body, server.base + "/v1/messages")
    events = [json.loads(line[6:]) for line in raw.split("\n") if line.startswith("data: ")]
    kinds = [(e["type"], e.get("index")) for e in events if e["type"] != "ping"]
    assert kinds[1] == ("content_block_start", 0)
    assert kinds.index(("content_block_stop", 0)) < kinds.index(("content_block_start", 1))
    start = next(e for e in events if e["type"] == "content_block_start" and e["index"] == 1)
    assert start["content_block"]["type"] == "tool_use" and start["content_block"]["input"] == {}
    args = "".join(e["delta"]["partial_json"] for e in events
                   if e["type"] == "content_block_delta" and e["delta"]["type"] == "input_json_delta")
    assert json.loads(args) == {"city": "Bergen"}
    assert events[-2]["delta"]["stop_reason"] == "tool_use"
    with claude.messages.stream(model="x", max_tokens=100, tools=tools,
                                messages=[{"role": "user", "content": "TEXT_THEN_TOOL"}]) as s:
        final = s.get_final_message()
    assert [b.type for b in final.content] == ["text", "tool_use"]
    assert final.content[0].text == "Let me check." and final.content[1].input == {"city": "Bergen"}


def test_openai_text_then_tool_call(oai):
    r = oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "TEXT_THEN_TOOL"}],
                                    tools=[WEATHER_TOOL])
    msg = r.choices[0].message
    assert msg.content == "Let me check."
    assert json.loads(msg.tool_calls[0].function.arguments) == {"city": "Bergen"}
    stream = oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "TEXT_THEN_TOOL"}],
                                         tools=[WEATHER_TOOL], stream=True)
    text = "".join(c.choices[0].delta.content or "" for c in stream)
    assert text == "Let me check."


def test_anthropic_engine_failure_inside_a_stream(claude):
    with pytest.raises(anthropic.APIError) as caught:
        with claude.messages.stream(model="x", max_tokens=10, messages=[{"role": "user", "content": "SLOW FAIL"}]) as s:
            list(s.text_stream)
    assert "the model failed" in str(caught.value)


def test_a_model_without_a_chat_template_reads_role_lines(tmp_path):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    model = make_tiny_model(tmp_path / "model")
    config = json.loads((model / "tokenizer_config.json").read_text())
    del config["chat_template"]
    (model / "tokenizer_config.json").write_text(json.dumps(config))
    s = Server(BUILD, model)
    try:
        oai = openai.OpenAI(base_url=s.base + "/v1", api_key="unused", max_retries=0)
        # the scripted engine answers a prompt without the template's turns with the whole prompt
        r = oai.chat.completions.create(model="x", messages=[
            {"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"},
            {"role": "assistant", "content": None}, {"role": "user", "content": [{"type": "text", "text": "a"}, "b"]}])
        assert r.choices[0].message.content == ("Hello! You said: system: be brief\nuser: hi\nassistant: \n"
                                                "user: a\nb\nassistant:")
        with pytest.raises(openai.BadRequestError) as refused:
            oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}], tools=[WEATHER_TOOL])
        assert refused.value.body["message"] == "this model has no chat template, so it has no way to be told of tools"
    finally:
        s.close()
