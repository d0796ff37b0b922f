"""Tool calls in both markups with every tool_choice, through the official clients: a forced
call makes the prompt end inside the call and the reply is read as its continuation. Streamed
or not, over either API, the same request gets the same answer: a call whose arguments the
client's own parser reads, or plain text with a reason, never tool-call markup."""
import json
import sys

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import XML_TEMPLATE, Server, make_tiny_model  # noqa: E402

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")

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


@pytest.fixture(scope="module")
def clients(client):
    markup, oai = client
    return markup, oai, anthropic.Anthropic(base_url=str(oai.base_url).removesuffix("/v1/"), api_key="unused",
                                            max_retries=0)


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


CLAUDE_TOOL = {"name": "get_weather", "description": "Weather of a city",
               "input_schema": {"type": "object", "properties": {"city": {"type": "string"}}}}

# (what the user says, the tool choice, the token limit) and what both APIs answer: the calls'
# arguments, why the reply ended (OpenAI, Anthropic), and the text.
AGREEMENT = [
    ("CALL_TOOL", "named", 100, [{"city": "Oslo"}], ("stop", "tool_use"), ""),
    # The model ends the forced call without its closing brackets and tags: it is closed for it.
    ("UNCLOSED", "named", 100, [{"city": "Oslo"}], ("stop", "tool_use"), ""),
    # Cut by the token limit inside the forced call: no call, and the limit says why.
    ("CALL_TOOL", "named", 3, [], ("length", "max_tokens"), ""),
    # A call whose JSON does not parse is no call, and its markup is not shown as text.
    ("BAD_TOOL", "auto", 100, [], ("stop", "end_turn"), "Checking."),
]


def openai_answers(oai, content, choice, limit):
    kw = dict(model="x", messages=[{"role": "user", "content": content}], tools=[TOOL], max_tokens=limit,
              tool_choice=NAMED if choice == "named" else choice)
    whole = oai.chat.completions.create(**kw).choices[0]
    try:
        with oai.chat.completions.stream(**kw) as s:
            streamed = s.get_final_completion().choices[0]
    except openai.LengthFinishReasonError as cut:  # the client's stream reader still gives what came
        streamed = cut.completion.choices[0]
    for c in (whole, streamed):
        calls = [json.loads(t.function.arguments) for t in c.message.tool_calls or []]
        assert all(t.function.name == "get_weather" for t in c.message.tool_calls or [])
        yield calls, c.finish_reason, c.message.content or ""


def anthropic_answers(claude, content, choice, limit):
    kw = dict(model="x", max_tokens=limit, messages=[{"role": "user", "content": content}], tools=[CLAUDE_TOOL],
              tool_choice={"type": "tool", "name": "get_weather"} if choice == "named" else {"type": choice})
    whole = claude.messages.create(**kw)
    # The client's stream reader parses every input_json_delta and raises on text that is not JSON.
    with claude.messages.stream(**kw) as s:
        streamed = s.get_final_message()
    for m in (whole, streamed):
        calls = [b.input for b in m.content if b.type == "tool_use"]
        assert all(b.name == "get_weather" for b in m.content if b.type == "tool_use")
        yield calls, m.stop_reason, "".join(b.text for b in m.content if b.type == "text")


@pytest.mark.parametrize("content,choice,limit,calls,reasons,text", AGREEMENT)
def test_streamed_and_whole_answers_agree(clients, content, choice, limit, calls, reasons, text):
    _, oai, claude = clients
    assert list(openai_answers(oai, content, choice, limit)) == [(calls, reasons[0], text)] * 2
    assert list(anthropic_answers(claude, content, choice, limit)) == [(calls, reasons[1], text)] * 2
