"""Every field's kind is judged, on every route, through the official openai and anthropic clients:
a member of the wrong kind is refused in words that name it, never read as something else or
dropped; a completion's max_completion_tokens is its length; and a messages request's unknown
fields are noted as the OpenAI-style routes note theirs."""
import sys

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import Server  # noqa: E402

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")
# The scripted engine's server and the two clients on it.
from tests.e2e.test_server_messages import claude, model_dir, oai, server  # noqa: E402,F401

WEATHER = {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object"}}}
CLAUDE_WEATHER = {"name": "get_weather", "input_schema": {"type": "object"}}
FORMAT = "`response_format` must be an object whose `type` is text, json_object or json_schema."
STOP = "`stop` must be a string or a list of strings."


def refused(call):
    with pytest.raises((openai.BadRequestError, anthropic.BadRequestError)) as caught:
        call()
    assert caught.value.status_code == 400
    error = caught.value.body["error"] if "error" in caught.value.body else caught.value.body
    return error["message"]


@pytest.mark.parametrize("extra,message", [
    ({"stream": "true"}, "`stream` must be true or false."),
    ({"stream": 1}, "`stream` must be true or false."),
    ({"stream": True, "stream_options": "usage"}, "`stream_options` must be an object."),
    ({"stream": True, "stream_options": {"include_usage": "yes"}},
     "`stream_options.include_usage` must be true or false."),
    ({"response_format": "json"}, FORMAT),
    ({"response_format": {"type": "yaml"}}, FORMAT),
    ({"response_format": {}}, FORMAT),
    ({"tools": [WEATHER], "parallel_tool_calls": "no"}, "`parallel_tool_calls` must be true or false."),
    ({"parallel_tool_calls": 0}, "`parallel_tool_calls` must be true or false."),
    ({"stop": [5]}, STOP),
    ({"stop": ["end", None]}, STOP),
    ({"ignore_eos": "false"}, "`ignore_eos` must be true or false."),
    ({"chat_template_kwargs": "thinking"}, "`chat_template_kwargs` must be an object."),
    ({"chat_template_kwargs": {"enable_thinking": "false"}},
     "`chat_template_kwargs.enable_thinking` must be true or false."),
])
def test_chat_fields_of_the_wrong_kind(oai, extra, message):
    assert refused(lambda: oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}],
                                                       extra_body=extra)) == message


@pytest.mark.parametrize("extra,message", [
    ({"stream": "true"}, "`stream` must be true or false."),
    ({"echo": 1}, "`echo` must be true or false."),
    ({"stop": [5]}, STOP),
])
def test_completion_fields_of_the_wrong_kind(oai, extra, message):
    assert refused(lambda: oai.completions.create(model="x", prompt="hi", extra_body=extra)) == message


@pytest.mark.parametrize("limit", ["max_completion_tokens", "max_tokens"])
def test_a_completion_is_as_long_as_either_limit_says(oai, limit):
    r = oai.completions.create(model="x", prompt="LONG", extra_body={limit: 30})
    assert (r.usage.completion_tokens, r.choices[0].finish_reason) == (30, "length")
    assert oai.completions.create(model="x", prompt="LONG").usage.completion_tokens == 16  # none asked


@pytest.mark.parametrize("fields,message", [
    ({"system": 5}, "`system` must be a string or a list of text blocks."),
    ({"system": {"type": "text", "text": "be brief"}}, "`system` must be a string or a list of text blocks."),
    ({"tools": CLAUDE_WEATHER}, "`tools` must be a list."),
    ({"tools": [CLAUDE_WEATHER], "tool_choice": {"type": "tool"}},
     'a `tool_choice` of type tool names its tool: {"type": "tool", "name": "my_tool"}'),
    ({"tools": [CLAUDE_WEATHER], "tool_choice": {"type": "sometimes"}},
     '`tool_choice` of type "sometimes": its type is one of auto, any, tool and none'),
    ({"tools": [CLAUDE_WEATHER], "tool_choice": "auto"}, "`tool_choice` must be an object."),
    ({"tools": [CLAUDE_WEATHER], "tool_choice": {"type": "auto", "disable_parallel_tool_use": "yes"}},
     "`tool_choice.disable_parallel_tool_use` must be true or false."),
    ({"thinking": "enabled"}, "`thinking` must be an object."),
    ({"stop_sequences": "END"}, "`stop_sequences` must be a list of strings."),
    ({"stop_sequences": [5]}, "`stop_sequences` must be a list of strings."),
    ({"extra_body": {"stream": "true"}}, "`stream` must be true or false."),
])
def test_messages_fields_of_the_wrong_kind(claude, fields, message):
    assert refused(lambda: claude.messages.create(model="x", max_tokens=20,
                                                  messages=[{"role": "user", "content": "hi"}], **fields)) == message


def test_the_fields_of_their_kind_are_read(oai, claude):
    r = oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}], stop=["said"],
                                    response_format={"type": "text"}, stream_options=None)
    assert r.choices[0].message.content == "Hello! You "
    m = claude.messages.create(model="x", max_tokens=20, messages=[{"role": "user", "content": "hi"}],
                               system=[{"type": "text", "text": "be brief"}], stop_sequences=["said"],
                               tool_choice={"type": "auto"}, thinking={"type": "disabled"})
    assert (m.content[0].text, m.stop_sequence) == ("Hello! You ", "said")


def test_unknown_messages_fields_are_noted_once(model_dir):
    s = Server(BUILD, model_dir)
    try:
        claude = anthropic.Anthropic(base_url=s.base, api_key="unused", max_retries=0)
        for _ in range(2):
            m = claude.messages.create(model="x", max_tokens=20, messages=[{"role": "user", "content": "hi"}],
                                       metadata={"user_id": "u1"}, extra_body={"frobnicate": 1, "n": 2})
            assert m.content[0].text == "Hello! You said: hi"
    finally:
        s.proc.kill()
        err = s.proc.communicate()[1]
    for key in ("frobnicate", "n"):
        assert err.count(f'a messages request has a field this server does not know, "{key}": it has no effect') == 1
    assert "metadata" not in err
