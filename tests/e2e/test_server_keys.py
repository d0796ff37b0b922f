"""A server started with an API key, through the official openai and anthropic clients: the key
goes as the clients send it (Bearer, or x-api-key on the Anthropic routes), and a missing or wrong
key is refused with 401, WWW-Authenticate and an error the client reads as its own."""
import json
import sys
import urllib.error
import urllib.request

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import Server, make_tiny_model  # noqa: E402

openai = pytest.importorskip("openai")
anthropic = pytest.importorskip("anthropic")

KEY = "sk-pelk-test-4c1f"
HI = [{"role": "user", "content": "hi"}]


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    s = Server(BUILD, make_tiny_model(tmp_path_factory.mktemp("model")), "--api-key", KEY)
    yield s
    s.close()


def test_the_right_key_as_each_client_sends_it(server):
    oai = openai.OpenAI(base_url=server.base + "/v1", api_key=KEY, max_retries=0)
    assert oai.chat.completions.create(model="x", messages=HI).choices[0].message.content == "Hello! You said: hi"
    # The Anthropic client sends x-api-key; with auth_token it sends a Bearer header instead.
    for claude in (anthropic.Anthropic(base_url=server.base, api_key=KEY, max_retries=0),
                   anthropic.Anthropic(base_url=server.base, api_key=None, auth_token=KEY, max_retries=0)):
        m = claude.messages.create(model="x", max_tokens=50, messages=HI)
        assert m.content[0].text == "Hello! You said: hi"
        assert claude.messages.count_tokens(model="x", messages=HI).input_tokens > 0


def test_a_wrong_key_in_the_shape_of_each_api(server):
    oai = openai.OpenAI(base_url=server.base + "/v1", api_key="wrong", max_retries=0)
    with pytest.raises(openai.AuthenticationError) as caught:
        oai.chat.completions.create(model="x", messages=HI)
    error = caught.value
    assert error.status_code == 401 and error.code == "invalid_api_key" and error.type == "invalid_request_error"
    assert error.response.headers["www-authenticate"] == "Bearer"
    assert error.body["message"] == "the API key sent is not the key this server was started with"

    claude = anthropic.Anthropic(base_url=server.base, api_key="wrong", max_retries=0)
    for call in (lambda: claude.messages.create(model="x", max_tokens=50, messages=HI),
                 lambda: claude.messages.count_tokens(model="x", messages=HI)):
        with pytest.raises(anthropic.AuthenticationError) as caught:
            call()
        error = caught.value
        assert error.status_code == 401 and error.response.headers["www-authenticate"] == "Bearer"
        assert error.body["type"] == "error" and error.body["error"]["type"] == "authentication_error"
        assert error.body["error"]["message"] == "the API key sent is not the key this server was started with"


def test_x_api_key_opens_only_the_anthropic_routes(server):
    def status(path, headers):
        req = urllib.request.Request(server.base + path, headers=headers)
        try:
            with urllib.request.urlopen(req) as r:
                return r.status, json.loads(r.read())
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read())

    code, body = status("/v1/models", {"x-api-key": KEY})
    assert code == 401 and body["error"]["message"] == "this server needs an API key: send it as Authorization: Bearer KEY"
    assert status("/v1/models", {"Authorization": "Bearer " + KEY})[0] == 200
    code, body = status("/v1/messages", {})
    assert code == 401 and body["error"]["message"] == (
        "this server needs an API key: send it as x-api-key: KEY or Authorization: Bearer KEY")
    assert status("/v1/messages", {"x-api-key": KEY})[0] == 405
    assert status("/health", {})[0] == 200
