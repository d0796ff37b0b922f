"""Chat templates of published model families (tests/fixtures/chat_templates) through the chat
record (Chat::load and Chat::render, by pelk-chat-render) and through transformers' own renderer:
conversations with system prompts, tool calls whose content is null, tool answers, content given
as a list of parts and null members give the same prompt byte for byte, or a refusal from both."""
import concurrent.futures
import datetime
import json
import subprocess

import pytest
import transformers.utils.chat_template_utils as chat_template_utils
from transformers.utils.chat_template_utils import render_jinja_template

from conftest import BUILD, ROOT

TOOL = (BUILD / "tests" / "engine" / "chat" / "pelk-chat-render").absolute()
TEMPLATES = {p.stem: p.read_text(encoding="utf-8") for p in sorted((ROOT / "tests/fixtures/chat_templates").glob("*.jinja"))}
SPECIAL = {"bos_token": "<bos>", "eos_token": "<eos>"}
# The tool's --fixed-clock reading, 2026-03-05 00:07:09 UTC; transformers reads datetime.now().
FIXED_NOW = datetime.datetime(2026, 3, 5, 0, 7, 9)

TOOLS = [
    {"type": "function", "function": {
        "name": "get_weather", "description": "Température et ciel d'une ville <now>",
        "parameters": {"type": "object", "required": ["city"], "properties": {
            "city": {"type": "string", "description": "Nom, e.g. \"Zürich\""},
            "unit": {"type": "string", "enum": ["c", "f"], "default": None},
            "days": {"type": "integer", "minimum": 1}}}}},
    {"type": "function", "function": {"name": "now", "description": "The time", "parameters": {"type": "object", "properties": {}}}},
]


def call(call_id, name, arguments):
    return {"id": call_id, "type": "function", "function": {"name": name, "arguments": arguments}}


# The assistant's tool-call turn as the OpenAI SDK sends it: content null beside tool_calls.
TOOL_TURN = [
    {"role": "system", "content": "You are terse. Réponds en français."},
    {"role": "user", "content": "Weather in Zürich for 2 days?"},
    {"role": "assistant", "content": None, "tool_calls": [call("call00001", "get_weather",
                                                               {"city": "Zürich", "days": 2, "unit": None})]},
    {"role": "tool", "tool_call_id": "call00001", "name": "get_weather", "content": "{\"temp\": 21.5, \"sky\": \"clair\"}"},
    {"role": "assistant", "content": "21.5 °C, ciel clair."},
    {"role": "user", "content": "Merci!"},
]
CONVERSATIONS = {
    "system_turns": [
        {"role": "system", "content": "  You are helpful.\n"},
        {"role": "user", "content": "What's 2+2?"},
        {"role": "assistant", "content": "4"},
        {"role": "user", "content": "And <b>&amp;</b> — ça va?"},
    ],
    "no_system": [{"role": "user", "content": "Hello there"}],
    "tool_turn": TOOL_TURN,
    "tool_turn_last": TOOL_TURN[1:4],
    "arguments_as_text": [
        {"role": "user", "content": "What time is it?"},
        {"role": "assistant", "content": "Let me look.", "tool_calls": [call("call00002", "now", "{}")]},
        {"role": "tool", "tool_call_id": "call00002", "content": "00:07"},
    ],
    "two_calls": [
        {"role": "user", "content": "Weather in Oslo and the time?"},
        {"role": "assistant", "content": None, "tool_calls": [
            call("call00003", "get_weather", {"city": "Oslo"}), call("call00004", "now", {})]},
        {"role": "tool", "tool_call_id": "call00003", "content": "-3"},
        {"role": "tool", "tool_call_id": "call00004", "content": "noon"},
    ],
    "list_content": [
        {"role": "system", "content": [{"type": "text", "text": "Be brief."}]},
        {"role": "user", "content": [{"type": "text", "text": "Describe "}, {"type": "text", "text": "this."}]},
        {"role": "assistant", "content": [{"type": "text", "text": "A cat."}]},
        {"role": "user", "content": [{"type": "image"}, {"type": "text", "text": "And this?"}]},
    ],
    "null_members": [
        {"role": "user", "content": None},
        {"role": "assistant", "content": "Hi.", "tool_calls": None, "name": None},
        {"role": "user", "content": "Again", "tools": None},
    ],
    "reasoning": [
        {"role": "user", "content": "Think first."},
        {"role": "assistant", "content": "<think>\nplan\n</think>\n\nDone.", "reasoning_content": None},
        {"role": "user", "content": "Once more."},
        {"role": "assistant", "content": "Again done.", "reasoning_content": "second plan"},
    ],
}
EXTRAS = [{}, {"enable_thinking": False}, {"enable_thinking": True, "skip_think": False}]
# Templates whose models take tools: the tool-call turn with null content must render there.
TAKES_TOOLS = {"qwen2_5", "qwen3", "llama3_1", "llama3_2", "mistral_v3_tools", "glm4_5", "exaone4", "kimi_k2"}


def ours(model_dir, messages, tools, add_generation_prompt, extra):
    request = {"messages": messages, "tools": tools, "add_generation_prompt": add_generation_prompt, "extra": extra}
    proc = subprocess.run([str(TOOL), str(model_dir), "--fixed-clock"], input=json.dumps(request),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def theirs(template, messages, tools, add_generation_prompt, extra):
    try:
        rendered, _ = render_jinja_template([messages], tools=tools, chat_template=template,
                                            add_generation_prompt=add_generation_prompt, **SPECIAL, **extra)
        return {"ok": True, "text": rendered[0]}
    except Exception as e:  # a refusal of any kind
        return {"ok": False, "error": f"{type(e).__name__}: {e}"}


class _FixedClock(datetime.datetime):
    @classmethod
    def now(cls, tz=None):
        return FIXED_NOW


@pytest.fixture(scope="module")
def model_dirs(tmp_path_factory):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built: build the target pelk-chat-render first")
    root = tmp_path_factory.mktemp("published")
    dirs = {}
    for name, template in TEMPLATES.items():
        model = root / name
        model.mkdir()
        (model / "tokenizer_config.json").write_text(json.dumps({"chat_template": template, **SPECIAL}, ensure_ascii=False))
        dirs[name] = model
    return dirs


def test_the_fixture_set_covers_the_families():
    assert set(TEMPLATES) >= TAKES_TOOLS | {"gemma2", "gemma3", "deepseek_r1", "phi3", "phi4_mini"}
    uses = "".join(TEMPLATES.values())
    for form in ("{%- break %}", "{%- continue %}", "{% continue %}", "tojson(ensure_ascii=False)",
                 "tojson(indent=4)", "tojson(separators=(',', ':'))", "sort_keys=true", "is not none"):
        assert form in uses, form


@pytest.mark.parametrize("name", sorted(TEMPLATES))
def test_published_templates_render_as_transformers_does(name, model_dirs, monkeypatch):
    monkeypatch.setattr(chat_template_utils, "datetime", _FixedClock)
    template = TEMPLATES[name]
    cases = [(conv, tools, gen, extra) for conv in CONVERSATIONS for tools in (None, TOOLS)
             for gen in (False, True) for extra in EXTRAS]
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        ours_all = list(pool.map(lambda c: ours(model_dirs[name], CONVERSATIONS[c[0]], c[1], c[2], c[3]), cases))
    failures, rendered = [], set()
    for (conv, tools, gen, extra), a in zip(cases, ours_all):
        b = theirs(template, CONVERSATIONS[conv], tools, gen, extra)
        label = f"{name} [{conv} tools={tools is not None} gen={gen} {extra}]"
        if a["ok"] != b["ok"] or (a["ok"] and a["text"] != b["text"]):
            failures.append(f"{label}:\n  transformers: {b}\n  ours:         {a}")
        if a["ok"]:
            rendered.add((conv, tools is not None))
        else:
            assert a["error"].startswith("the chat template: "), a["error"]
    assert not failures, f"{len(failures)} of {len(cases)} differ:\n" + "\n".join(failures[:6])
    assert ("no_system", False) in rendered
    if name in TAKES_TOOLS:
        assert ("tool_turn", True) in rendered
