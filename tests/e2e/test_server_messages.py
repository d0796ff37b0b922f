"""What the official clients send is read, or refused in words, never dropped: blocks and parts the
model cannot read, roles a route does not take, a prefill to go on from, a prompt that leaves no
room to answer; and advice to run vLLM only where pelk started the engine and vLLM is there."""
import http.client
import json
import sys

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import Server, make_tiny_model  # noqa: E402

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")

IMAGE = {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "iVBORw0KGgo="}}
DOCUMENT = {"type": "document", "source": {"type": "text", "media_type": "text/plain", "data": "a letter"}}
CONTEXT = 96


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    return make_tiny_model(tmp_path_factory.mktemp("model"))


@pytest.fixture(scope="module")
def server(model_dir):
    s = Server(BUILD, model_dir, "--context", CONTEXT)
    yield s
    s.close()


@pytest.fixture
def claude(server):
    return anthropic.Anthropic(base_url=server.base, api_key="unused", max_retries=0)


@pytest.fixture
def oai(server):
    return openai.OpenAI(base_url=server.base + "/v1", api_key="unused", max_retries=0)


def refusal(call):
    with pytest.raises((anthropic.BadRequestError, openai.BadRequestError)) as caught:
        call()
    assert caught.value.status_code == 400
    return caught.value.body


def user(*blocks):
    return [{"role": "user", "content": list(blocks)}]


@pytest.mark.parametrize("messages,system,kind", [
    (user({"type": "text", "text": "hi"}, IMAGE), None, "image"),
    (user(IMAGE), None, "image"),
    (user(DOCUMENT, {"type": "text", "text": "sum it up"}), None, "document"),
    ([{"role": "user", "content": "weather?"},
      {"role": "assistant", "content": [{"type": "tool_use", "id": "t1", "name": "get_weather", "input": {}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": [IMAGE]}]}],
     None, "image"),
    (user({"type": "text", "text": "hi"}), [{"type": "text", "text": "be brief"}, IMAGE], "image"),
    (user({"type": "search_result", "source": "s", "title": "t", "content": []}), None, "search_result"),
])
def test_blocks_the_model_cannot_read_are_refused(claude, messages, system, kind):
    kw = dict(model="x", messages=messages, **({"system": system} if system else {}))
    expected = {"type": "error", "error": {"type": "invalid_request_error",
                                           "message": f'a message part of type "{kind}": this model reads text only'}}
    assert refusal(lambda: claude.messages.create(max_tokens=10, **kw)) == expected
    assert refusal(lambda: claude.messages.count_tokens(**kw)) == expected


def test_thinking_sent_back_is_still_skipped(claude):
    thought = [{"type": "thinking", "thinking": "plan", "signature": "s"},
               {"type": "redacted_thinking", "data": "x"}]
    plain = [{"role": "user", "content": "hi"}]
    again = plain + [{"role": "assistant", "content": thought + [{"type": "text", "text": "Hello."}]},
                     {"role": "user", "content": "hi"}]
    said = plain + [{"role": "assistant", "content": "Hello."}, {"role": "user", "content": "hi"}]
    count = lambda m: claude.messages.count_tokens(model="x", messages=m).input_tokens  # noqa: E731
    assert count(again) == count(said)
    assert claude.messages.create(model="x", max_tokens=50, messages=again).content[0].text == "Hello! You said: hi"


@pytest.mark.parametrize("stream", [False, True])
def test_a_last_assistant_message_is_continued(claude, stream):
    kw = dict(model="x", max_tokens=50,
              messages=[{"role": "user", "content": "PROMPT_TAIL"}, {"role": "assistant", "content": "The answer is"}])
    if stream:
        with claude.messages.stream(**kw) as s:
            text = "".join(s.text_stream)
    else:
        text = claude.messages.create(**kw).content[0].text
    # the reply's turn is the prefill's: its opening, then the prefill, and nothing after it
    assert text == "tail: <think>\n\n</think>\n\nThe answer is"
    block = [{"role": "user", "content": "PROMPT_TAIL"},
             {"role": "assistant", "content": [{"type": "text", "text": "The answer "}, {"type": "text", "text": "is"}]}]
    assert claude.messages.create(model="x", max_tokens=50, messages=block).content[0].text == text


@pytest.mark.parametrize("role,message", [
    ("system", 'a message of role "system": the roles are user and assistant (a system prompt goes in `system`)'),
    ("wizard", 'a message of role "wizard": the roles are user and assistant (a system prompt goes in `system`)'),
    ("tool", 'a message of role "tool": the roles are user and assistant (a system prompt goes in `system`)'),
])
def test_anthropic_roles(claude, role, message):
    messages = [{"role": role, "content": "be brief"}, {"role": "user", "content": "hi"}]
    assert refusal(lambda: claude.messages.create(model="x", max_tokens=10, messages=messages))["error"] == {
        "type": "invalid_request_error", "message": message}


@pytest.mark.parametrize("role", ["wizard", "developer", "User"])
def test_openai_roles(oai, role):
    messages = [{"role": role, "content": "be brief"}, {"role": "user", "content": "hi"}]
    assert refusal(lambda: oai.chat.completions.create(model="x", messages=messages))["message"] == (
        f'a message of role "{role}": the roles are system, user, assistant and tool')


@pytest.mark.parametrize("tokens,message", [
    (CONTEXT, f"This prompt has {CONTEXT} tokens, as many as the maximum context length of {CONTEXT} tokens: no room "
              "is left to answer"),
    (CONTEXT + 6, f"This prompt has {CONTEXT + 6} tokens, more than the maximum context length of {CONTEXT} tokens"),
])
def test_a_prompt_that_leaves_no_room_to_answer(oai, tokens, message):
    assert refusal(lambda: oai.completions.create(model="x", prompt=[5] * tokens))["message"] == message
    r = oai.completions.create(model="x", prompt=[5] * (CONTEXT - 1), max_tokens=5)
    assert r.usage.completion_tokens == 1


def test_a_longer_context_is_offered_where_the_model_has_one(model_dir):
    s = Server(BUILD, model_dir, "--context", CONTEXT, "--longest", 4 * CONTEXT)
    try:
        oai = openai.OpenAI(base_url=s.base + "/v1", api_key="unused", max_retries=0)
        assert refusal(lambda: oai.completions.create(model="x", prompt=[5] * CONTEXT))["message"] == (
            f"This prompt has {CONTEXT} tokens, as many as the maximum context length of {CONTEXT} tokens: no room is "
            f"left to answer (a longer context, up to {4 * CONTEXT} tokens: --context N)")
        claude = anthropic.Anthropic(base_url=s.base, api_key="unused", max_retries=0)
        messages = [{"role": "user", "content": "word " * CONTEXT}]
        n = claude.messages.count_tokens(model="x", messages=messages).input_tokens
        assert n > CONTEXT
        assert refusal(lambda: claude.messages.create(model="x", max_tokens=5, messages=messages))["error"] == {
            "type": "invalid_request_error",
            "message": f"prompt is too long: {n} tokens > {CONTEXT - 1} maximum (the context of {CONTEXT} tokens holds "
                       f"the answer too; a longer context, up to {4 * CONTEXT} tokens: --context N)"}
    finally:
        s.close()


def test_the_anthropic_refusal_without_a_longer_context(claude):
    messages = [{"role": "user", "content": "word " * CONTEXT}]
    n = claude.messages.count_tokens(model="x", messages=messages).input_tokens
    assert refusal(lambda: claude.messages.create(model="x", max_tokens=5, messages=messages))["error"]["message"] == (
        f"prompt is too long: {n} tokens > {CONTEXT - 1} maximum (the context of {CONTEXT} tokens holds the answer too)")


HINT = " (PELK_ENGINE=0 runs vLLM, which has it)"
ORIGINS = ("; PELK_ENGINE=0 pelk serve MODEL --host 127.0.0.1 -- --allowed-origins '[\"http://localhost:5173\"]' keeps "
           "vLLM's limit to the origin named")


@pytest.mark.parametrize("env,hinted", [
    ({}, False),  # started by hand, not by pelk run or pelk serve
    ({"PELK_ENGINE_ASKED": "0"}, True),  # pelk run, with vLLM there
    ({"PELK_ENGINE_ASKED": "1", "PELK_ENGINE": "1"}, True),  # asked for by PELK_ENGINE=1
    ({"PELK_ENGINE_ASKED": "1"}, False),  # pelk found no vLLM: the engine was the only road
])
def test_vllm_is_named_only_where_pelk_started_the_engine_beside_it(model_dir, env, hinted):
    s = Server(BUILD, model_dir, env=env)
    try:
        oai = openai.OpenAI(base_url=s.base + "/v1", api_key="unused", max_retries=0)
        said = refusal(lambda: oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}],
                                                            extra_body={"priority": 1}))["message"]
        assert said == "priority is not supported by this engine yet" + (HINT if hinted else "")
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
        conn.request("GET", "/v1/models", headers={"Origin": "http://example.org"})
        said = json.loads(conn.getresponse().read())["error"]["message"]
        assert said.endswith("and lets other computers in" + ORIGINS * hinted + ")")
    finally:
        s.close()
