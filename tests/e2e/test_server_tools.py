"""Tool calls in both markups with every tool_choice, through the official clients: a forced
call makes the prompt end inside the call and the reply is read as its continuation."""
import json
import sys

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import XML_TEMPLATE, Server, make_tiny_model  # noqa: E402

openai = pytest.importorskip("openai")

TOOL = {
    "type": "function",
    "function": {"name": "get_weather", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}},
}
NAMED = {"type": "function", "function": {"name": "get_weather"}}


@pytest.fixture(scope="module", params=["json", "xml"])
def client(request, tmp_path_factory):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    template = XML_TEMPLATE if request.param == "xml" else None
    model = make_tiny_model(tmp_path_factory.mktemp("model"), **({"template": template} if template else {}))
    s = Server(BUILD, model)
    yield request.param, openai.OpenAI(base_url=s.base + "/v1", api_key="unused", max_retries=0)
    s.close()


def ask(oai, content, **kw):
    return oai.chat.completions.create(model="x", messages=[{"role": "user", "content": content}], tools=[TOOL], **kw)


@pytest.mark.parametrize("choice,reason", [("auto", "tool_calls"), ("required", "tool_calls"), (NAMED, "stop")])
def test_whole_reply(client, choice, reason):
    markup, oai = client
    r = ask(oai, "XML_TOOL" if markup == "xml" else "CALL_TOOL", tool_choice=choice)
    c = r.choices[0]
    assert c.finish_reason == reason
    assert [t.function.name for t in c.message.tool_calls] == ["get_weather"]
    assert json.loads(c.message.tool_calls[0].function.arguments) == {"city": "Oslo"}
    assert c.message.content in (None, "")


@pytest.mark.parametrize("choice,reason", [("auto", "tool_calls"), ("required", "tool_calls"), (NAMED, "stop")])
def test_streamed(client, choice, reason):
    markup, oai = client
    stream = ask(oai, "XML_TOOL" if markup == "xml" else "CALL_TOOL", tool_choice=choice, stream=True)
    names, args, reasons, text = [], "", [], ""
    for chunk in stream:
        d = chunk.choices[0].delta
        text += d.content or ""
        for tc in d.tool_calls or []:
            if tc.function.name:
                names.append(tc.function.name)
            args += tc.function.arguments or ""
        if chunk.choices[0].finish_reason:
            reasons.append(chunk.choices[0].finish_reason)
    assert names == ["get_weather"]
    assert json.loads(args) == {"city": "Oslo"}
    assert reasons == [reason]
    assert text == ""


def test_tool_choice_none_answers_in_text(client):
    _, oai = client
    r = ask(oai, "hello", tool_choice="none")
    assert r.choices[0].message.content == "Hello! You said: hello"
    assert not r.choices[0].message.tool_calls
