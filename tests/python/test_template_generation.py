"""The {% generation %} block of chat templates written for training masks, against transformers'
own renderer: its body renders as it stands (names set inside stay inside), and the block takes
no arguments and must be closed."""
import json

import pytest

from test_template_chat_record import ours as chat_render
from test_template_differential import engine_render

render_jinja_template = pytest.importorskip("transformers.utils.chat_template_utils").render_jinja_template

# In the manner of current families' templates: the assistant's turn, and only its text, marked.
MARKED = """{%- set ns = namespace(turns=0) -%}
{%- for message in messages -%}
  {%- if message.role == "assistant" -%}
    {{- "<|im_start|>assistant\\n" -}}
    {%- generation -%}
      {%- set ns.turns = ns.turns + 1 -%}
      {%- set shown = message.content | trim -%}
      {{- shown ~ " (turn " ~ ns.turns ~ ", message " ~ loop.index ~ ")" -}}
      {%- if message.tool_calls is defined -%}
        {%- for call in message.tool_calls -%}
          {{- "\\n<tool_call>" ~ (call.function | tojson) ~ "</tool_call>" -}}
        {%- endfor -%}
      {%- endif -%}
      {{- "<|im_end|>" -}}
    {%- endgeneration -%}
    {{- "\\n" -}}
  {%- else -%}
    {{- "<|im_start|>" ~ message.role ~ "\\n" ~ message.content ~ "<|im_end|>\\n" -}}
  {%- endif -%}
{%- endfor -%}
{{- "shown: " ~ (shown is defined) ~ ", turns: " ~ ns.turns ~ "\\n" -}}
{%- if add_generation_prompt -%}{{- "<|im_start|>assistant\\n" -}}{%- endif -%}"""

SPACED = "{% for m in messages %}[{% generation %}\n  {{ m.content }}  \n{% endgeneration %}]\n{% endfor %}"

CONVERSATIONS = [
    [{"role": "user", "content": "Hello"}],
    [{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Hi"},
     {"role": "assistant", "content": "  Hello there.  "}, {"role": "user", "content": "Weather?"},
     {"role": "assistant", "content": "",
      "tool_calls": [{"type": "function", "function": {"name": "get_weather", "arguments": {"city": "Oslo"}}}]},
     {"role": "tool", "content": "12 C"}, {"role": "assistant", "content": "It is 12 C in Oslo."}],
]


def context(conversation, add_generation_prompt):
    return {"messages": conversation, "tools": None, "documents": None, "add_generation_prompt": add_generation_prompt}


def transformers_render(template, conversation, add_generation_prompt):
    try:
        texts, _ = render_jinja_template([conversation], chat_template=template,
                                         add_generation_prompt=add_generation_prompt,
                                         return_assistant_tokens_mask=True)
        return True, texts[0]
    except Exception as e:
        return False, f"{type(e).__name__}: {e}"


@pytest.mark.parametrize("template", [MARKED, SPACED], ids=["marked", "spaced"])
def test_generation_block_renders_as_transformers_does(template):
    cases = [(c, agp) for c in CONVERSATIONS for agp in (False, True)]
    ours = engine_render([(template, context(c, agp)) for c, agp in cases])
    for (conversation, agp), got in zip(cases, ours):
        want = transformers_render(template, conversation, agp)
        assert want[0], want[1]
        assert got == want


def test_a_model_whose_template_marks_generations_loads_and_renders(tmp_path):
    (tmp_path / "tokenizer_config.json").write_text(json.dumps({"chat_template": MARKED}))
    conversation = CONVERSATIONS[1]
    got = chat_render(tmp_path, conversation, add_generation_prompt=True)
    assert got == {"ok": True, "text": transformers_render(MARKED, conversation, True)[1]}


@pytest.mark.parametrize("template", [
    "{% generation x %}a{% endgeneration %}",
    "{% generation %}a",
    "{% generation %}a{% endfor %}",
    "a{% endgeneration %}",
], ids=["argument", "unclosed", "wrong end", "stray end"])
def test_malformed_generation_blocks_are_refused_by_both(template):
    conversation = CONVERSATIONS[0]
    assert not transformers_render(template, conversation, False)[0]
    [(ok, error)] = engine_render([(template, context(conversation, False))])
    assert not ok and error
