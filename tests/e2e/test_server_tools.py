"""Tool calls in both markups with every tool_choice, through the official clients: a forced
call makes the prompt end inside the call and the reply is read as its continuation. Streamed
or not, over either API, the same request gets the same answer: a call whose arguments the
client's own parser reads, and every other word the model wrote as text, markup that makes no
call included, with a reason."""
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
def model(request, tmp_path_factory):
    """The markup the model's template asks for, and the model's directory."""
    template = {"template": XML_TEMPLATE} if request.param == "xml" else {}
    return request.param, make_tiny_model(tmp_path_factory.mktemp("model"), **template)


@pytest.fixture(scope="module")
def client(model):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    markup, directory = model
    s = Server(BUILD, directory)
    yield markup, openai.OpenAI(base_url=s.base + "/v1", api_key="unused", max_retries=0)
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

# What the scripted model writes for a call in each markup. A forced call's opening ends the
# prompt (the named one reaches into the arguments): the model writes the rest.
CALL = {"json": '<tool_call>\n{"name": "get_weather", "arguments": {"city": "Oslo"}}\n</tool_call>',
        "xml": "<tool_call>\n<function=get_weather>\n<parameter=city>\nOslo\n</parameter>\n</function>\n</tool_call>"}
OPENING = {("json", "named"): '<tool_call>\n{"name": "get_weather", "arguments": ',
           ("xml", "named"): "<tool_call>\n<function=get_weather>\n",
           ("json", "required"): '<tool_call>\n{"name": "', ("xml", "required"): "<tool_call>\n<function="}
NOT_JSON = "<tool_call>{not json}</tool_call>"
CUT = "the call as far as the token limit let the model write it"


def written(model, choice, limit, after=""):
    """The reply's text within the token limit when the model writes the call and then `after`,
    and how many tokens the model writes in all."""
    from tokenizers import Tokenizer

    markup, directory = model
    tok = Tokenizer.from_file(str(directory / "tokenizer.json"))
    opening = OPENING.get((markup, choice), "")
    ids = tok.encode(CALL[markup][len(opening):] + after).ids
    return opening + tok.decode(ids[:limit]), len(ids)


# (what the user says, the tool choice, the token limit) and what both APIs answer: the calls'
# arguments, why the reply ended (OpenAI, Anthropic), and the text.
AGREEMENT = [
    ("CALL_TOOL", "named", 100, [{"city": "Oslo"}], ("stop", "tool_use"), ""),
    # The model ends the forced call without its closing brackets and tags: it is closed for it.
    ("UNCLOSED", "named", 100, [{"city": "Oslo"}], ("stop", "tool_use"), ""),
    # Cut by the token limit inside the call: no call, its text as written, and the limit says why.
    ("CALL_TOOL", "named", 3, [], ("length", "max_tokens"), CUT),
    ("CALL_TOOL", "auto", 12, [], ("length", "max_tokens"), CUT),
    # Markup that makes no call is the model's text, alone, after words, or beside a call.
    ("BAD_TOOL", "auto", 100, [], ("stop", "end_turn"),
     "Checking.<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": 'Oslo'}}\n</tool_call>"),
    ("MALFORMED", "auto", 100, [], ("stop", "end_turn"), NOT_JSON),
    ("QUOTE_TAG", "auto", 100, [], ("stop", "end_turn"), "Wrap each call in <tool_call> tags; this reply makes none."),
    ("GOOD_AND_BAD", "auto", 100, [{"city": "Oslo"}], ("tool_calls", "tool_use"), "\n" + NOT_JSON),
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
def test_streamed_and_whole_answers_agree(model, clients, content, choice, limit, calls, reasons, text):
    markup, oai, claude = clients
    if content == "CALL_TOOL" and markup == "xml":
        content = "XML_TOOL"
    if text is CUT:
        text, all_tokens = written(model, choice, limit)
        assert text.startswith("<tool_call>") and limit < all_tokens
    assert list(openai_answers(oai, content, choice, limit)) == [(calls, reasons[0], text)] * 2
    assert list(anthropic_answers(claude, content, choice, limit)) == [(calls, reasons[1], text)] * 2


@pytest.mark.parametrize("choice,whole_reason,streamed_reason", [
    ("auto", "tool_calls", "tool_calls"),
    # A call the request asked for (or kept from the model) leaves the token limit as the reason;
    # a streamed reply says "tool_calls" once a call went out, the limit too.
    ("required", "length", "tool_calls"),
    ("none", "length", "tool_calls"),
])
def test_a_call_then_the_token_limit(model, client, choice, whole_reason, streamed_reason):
    markup, oai = client
    # The call is whole; the limit cuts the markup after it, which reaches the client as text.
    _, call_tokens = written(model, choice, None)
    text, all_tokens = written(model, choice, call_tokens + 3, "\n" + NOT_JSON)
    assert call_tokens + 3 < all_tokens and text.startswith(CALL[markup])
    after = text[len(CALL[markup]):]
    kw = dict(model="x", messages=[{"role": "user", "content": "GOOD_AND_BAD"}], tools=[TOOL], tool_choice=choice,
              max_tokens=call_tokens + 3)
    whole = oai.chat.completions.create(**kw).choices[0]
    assert [json.loads(t.function.arguments) for t in whole.message.tool_calls] == [{"city": "Oslo"}]
    assert (whole.message.content, whole.finish_reason) == (after, whole_reason)
    text, args, reasons = "", "", []
    for chunk in oai.chat.completions.create(**kw, stream=True):
        d = chunk.choices[0].delta
        text += d.content or ""
        args += "".join(t.function.arguments or "" for t in d.tool_calls or [])
        reasons += [chunk.choices[0].finish_reason] if chunk.choices[0].finish_reason else []
    assert (json.loads(args), text, reasons) == ({"city": "Oslo"}, after, [streamed_reason])


@pytest.mark.parametrize("model", ["xml"], indirect=True)
def test_words_inside_an_xml_wrapper_beside_a_call(model, clients):
    """Words in a wrapper that holds a call, and a function without a name, reach the client as text,
    as markup that makes no call does."""
    markup, oai, claude = clients
    assert markup == "xml"
    text = "\nI will look.\n\n<function=>\n</function>\n"
    assert list(openai_answers(oai, "XML_EXTRA", "auto", 100)) == [([{"city": "Oslo"}], "tool_calls", text)] * 2
    assert list(anthropic_answers(claude, "XML_EXTRA", "auto", 100)) == [([{"city": "Oslo"}], "tool_use", text)] * 2
