"""The offloaded runner's mode (engine hints stripped): refusals lose their "PELK_ENGINE=0"
remarks, a JSON reply is asked of the model in its prompt, and a required call of the only tool
becomes a named one."""
import json
import sys

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import Server, make_tiny_model  # noqa: E402

openai = pytest.importorskip("openai")

TOOL = {"type": "function", "function": {"name": "get_weather", "parameters": {"type": "object"}}}


@pytest.fixture(scope="module")
def oai(tmp_path_factory):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    s = Server(BUILD, make_tiny_model(tmp_path_factory.mktemp("model")), "--strip-hints")
    yield openai.OpenAI(base_url=s.base + "/v1", api_key="unused", max_retries=0)
    s.close()


def chat(oai, **kw):
    return oai.chat.completions.create(model="x", messages=[{"role": "user", "content": "hi"}], **kw)


def test_refusals_lose_the_engine_remark(oai):
    with pytest.raises(openai.BadRequestError) as caught:
        chat(oai, extra_body={"guided_json": {}})
    assert caught.value.body["message"] == "guided_json (constrained decoding) is not supported by this engine yet"


def test_json_reply_is_asked_in_the_prompt(oai):
    r = chat(oai, response_format={"type": "json_object"})
    assert json.loads(r.choices[0].message.content) == {"answer": 42}
    with pytest.raises(openai.BadRequestError) as caught:
        chat(oai, response_format={"type": "json_object"}, tools=[TOOL])
    assert caught.value.body["message"] == "response_format with tools is not supported yet: send one or the other"


def test_required_call_of_the_only_tool(oai):
    r = chat(oai, tools=[TOOL], tool_choice="required")
    call = r.choices[0].message.tool_calls[0]
    assert call.function.name == "get_weather" and json.loads(call.function.arguments) == {"city": "Oslo"}
