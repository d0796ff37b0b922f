"""Writes the fuzz targets' fixed inputs and seed corpora from the test fixtures.

    .venv/bin/python tests/fuzz/make_corpus.py

The three fixed tokenizers (tokenizers/*.json) are made with the `tokenizers` package, the
kv-tables seed with the test fixture that writes those files, the configuration seeds are the
family configurations of the engine tests. The outputs are kept in git; run again after changing
a fixture.
"""

import json
import pathlib
import shutil
import sys

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT))

from tests.fixtures.kv_tables import write_kv_tables  # noqa: E402
from tests.fixtures.tiny_models import CHAT_TEMPLATE  # noqa: E402

TEXTS = ["a tiny corpus for a tiny model", "packed weights, lossless by default", "Héllo wörld ☃ 🎉 日本語",
         "  leading spaces\tand tabs\nnew lines  ", "<|im_end|> <s> </s> <unk>", "12345 67.89 x=y+z;"]


def tokenizers_made():
    from tokenizers import Tokenizer, decoders, models, normalizers, pre_tokenizers, trainers

    out = HERE / "tokenizers"
    out.mkdir(exist_ok=True)
    byte_level = Tokenizer(models.BPE())
    byte_level.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    byte_level.decoder = decoders.ByteLevel()
    byte_level.train_from_iterator(TEXTS * 4, trainers.BpeTrainer(
        vocab_size=320, special_tokens=["<|endoftext|>", "<|im_end|>"],
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False))
    byte_level.save(str(out / "byte_level.json"))

    sentencepiece = Tokenizer(models.BPE(unk_token="<unk>", byte_fallback=True, fuse_unk=True))
    sentencepiece.normalizer = normalizers.Sequence([normalizers.Prepend("▁"), normalizers.Replace(" ", "▁")])
    sentencepiece.decoder = decoders.Sequence([decoders.Replace("▁", " "), decoders.ByteFallback(),
                                               decoders.Fuse(), decoders.Strip(" ", 1, 0)])
    sentencepiece.train_from_iterator(TEXTS * 4, trainers.BpeTrainer(
        vocab_size=400, special_tokens=["<unk>", "<s>", "</s>"] + [f"<0x{b:02X}>" for b in range(256)],
        show_progress=False))
    sentencepiece.save(str(out / "sentencepiece.json"))

    metaspace = Tokenizer(models.BPE(unk_token="<unk>"))
    metaspace.pre_tokenizer = pre_tokenizers.Metaspace(replacement="▁", prepend_scheme="always")
    metaspace.decoder = decoders.Metaspace(replacement="▁", prepend_scheme="always")
    metaspace.train_from_iterator(TEXTS * 4, trainers.BpeTrainer(vocab_size=200, special_tokens=["<unk>", "</s>"],
                                                                 show_progress=False))
    metaspace.save(str(out / "metaspace.json"))
    return sorted(out.glob("*.json"))


def seeds(name, items):
    folder = HERE / "corpus" / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for i, item in enumerate(items):
        data = item if isinstance(item, bytes) else item.encode()
        (folder / f"seed{i:02d}").write_bytes(data)


TOOLS = [{"type": "function", "function": {"name": "get_weather", "description": "The weather of a city.",
                                           "parameters": {"type": "object", "properties": {
                                               "city": {"type": "string"}, "days": {"type": "integer"}},
                                               "required": ["city"]}}}]
MESSAGES = [
    {"role": "system", "content": "You are brief."},
    {"role": "user", "content": "Weather in Oslo?"},
    {"role": "assistant", "content": "", "reasoning_content": "Call the tool.",
     "tool_calls": [{"id": "c1", "type": "function",
                     "function": {"name": "get_weather", "arguments": {"city": "Oslo", "days": 2}}}]},
    {"role": "tool", "tool_call_id": "c1", "content": "{\"temp\": -3}"},
    {"role": "assistant", "content": "It is -3 °C."},
    {"role": "user", "content": [{"type": "text", "text": "And tomorrow?"}]},
]
# A template in the manner of the common families: system prompt with tools, tool calls as
# JSON in <tool_call> wrappers, tool answers, thinking, and the generation prompt.
TEMPLATE = r"""{%- if tools %}<|im_start|>system
{%- if messages[0].role == 'system' %}
{{ messages[0].content }}
{%- endif %}
# Tools
<tools>
{%- for tool in tools %}
{{ tool | tojson }}
{%- endfor %}
</tools><|im_end|>
{% elif messages[0].role == 'system' %}<|im_start|>system
{{ messages[0].content }}<|im_end|>
{% endif %}
{%- set ns = namespace(last_user=0) %}
{%- for message in messages %}{% if message.role == 'user' %}{% set ns.last_user = loop.index0 %}{% endif %}{% endfor %}
{%- for message in messages %}
{%- if message.content is string %}{% set content = message.content %}
{%- elif message.content is iterable %}{% set content = message.content | map(attribute='text') | join('') %}
{%- else %}{% set content = '' %}{% endif %}
{%- if message.role == 'user' or (message.role == 'system' and not loop.first) %}<|im_start|>{{ message.role }}
{{ content }}<|im_end|>
{% elif message.role == 'assistant' %}<|im_start|>assistant
{%- if message.reasoning_content and loop.index0 > ns.last_user %}
<think>
{{ message.reasoning_content | trim }}
</think>
{%- endif %}
{{ content }}
{%- for call in message.tool_calls or [] %}
{%- set fn = call.function if call.function is defined else call %}
<tool_call>
{"name": "{{ fn.name }}", "arguments": {{ fn.arguments if fn.arguments is string else fn.arguments | tojson }}}
</tool_call>
{%- endfor %}<|im_end|>
{% elif message.role == 'tool' %}
{%- if loop.first or messages[loop.index0 - 1].role != 'tool' %}<|im_start|>user{% endif %}
<tool_response>
{{ content }}
</tool_response>
{%- if loop.last or messages[loop.index0 + 1].role != 'tool' %}<|im_end|>
{% endif %}
{%- else %}{{ raise_exception('unknown role: ' ~ message.role) }}
{%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}<|im_start|>assistant
{% if enable_thinking is defined and not enable_thinking %}<think>

</think>

{% endif %}{% endif %}"""


def chat_made():
    out = HERE / "chat"
    out.mkdir(exist_ok=True)
    (out / "tools.json").write_text(json.dumps(TOOLS, ensure_ascii=False, indent=1) + "\n")
    (out / "messages.json").write_text(json.dumps(MESSAGES, ensure_ascii=False, indent=1) + "\n")
    (out / "template.jinja").write_text(TEMPLATE)


def main():
    tokenizers_made()  # also the tokenizer_json target's seeds (scripts/fuzz copies them)
    chat_made()
    seeds("tokenizer_text", [bytes([mode]) + t.encode() for mode in (0, 1, 2, 0x10, 0x11) for t in TEXTS[:3]])
    seeds("template", [TEMPLATE, CHAT_TEMPLATE, "{{ messages | tojson }}",
                       "{% for m in messages %}{{ m.role }}: {{ m.content }}\n{% endfor %}",
                       "{% macro f(x) %}{{ x * 2 }}{% endmacro %}{{ f(21) }} {{ strftime_now('%Y-%m-%d') }}",
                       "{{ '%s-%d' % ('a', 3) }} {{ 'x'.upper() }} {{ range(3) | list }} {{ {'a': 1} | items | list }}",
                       # loop controls and tojson's options, then forms the engine refuses
                       "{% for m in messages[::-1] %}{% if m.role == 'user' %}{{ m.content }}{% break %}{% endif %}"
                       "{% endfor %}{% for t in tools %}{% if not loop.first %}{% continue %}{% endif %}"
                       "{{ t | tojson(ensure_ascii=False, indent=2, separators=(',', ': '), sort_keys=true) }}{% endfor %}"
                       "{{ {'a': {}} | tojson(true, none, [',', ':']) }}",
                       "{% break %}{% for x in messages %}{% macro m() %}{% continue %}{% endmacro %}{% endfor %}",
                       "{{ tools | tojson(separators=',', indent=1.5, width=2) }}"])
    seeds("template_messages", [json.dumps(MESSAGES), json.dumps(MESSAGES[:2]), '[{"role": "user", "content": null}]',
                                '[{"role": "assistant", "tool_calls": [{"function": {"name": "f", "arguments": "{}"}}]}]'])
    seeds("tool_call", [
        b"\0Sure.<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}}\n</tool_call>",
        b"\x06<tool_call>{\"name\": \"get_weather\", \"arguments\": {}}</tool_call><tool_call>{\"name\"",
        b"\x01<tool_call>\n<function=get_weather>\n<parameter=city>\nOslo\n</parameter>\n"
        b"<parameter=days>\n2\n</parameter>\n</function>\n</tool_call>",
        b"\x03text only, no call", b"\x05<tool_call>\n<function=nope>\n<parameter=x>1",
        # Replies cut off (a token limit, a stop string) inside a call.
        b"\x20<tool_call>{\"name\": \"get_weather\", \"arguments\": {\"ci",
        b"\x25<tool_call>\n<function=get_weather>\n<parameter=city>\nOs"])
    seeds("mcp_line", [
        '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}}',
        '{"jsonrpc":"2.0","id":"a","method":"tools/list"}', '{"jsonrpc":"2.0","method":"notifications/initialized"}',
        '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"pelk_status","arguments":{}}}',
        '{"jsonrpc":"2.0","id":3,"method":"ping"}', '{"jsonrpc":"2.0","id":4,"method":"nope"}'])
    seeds("hub_info", [
        json.dumps({"id": "org/tiny", "sha": "0" * 40, "siblings": [
            {"rfilename": "config.json", "size": 700, "blobId": "a" * 40},
            {"rfilename": "model.safetensors", "size": 9000, "blobId": "b" * 40,
             "lfs": {"sha256": "c" * 64, "size": 9000, "pointerSize": 134}},
            {"rfilename": "sub/dir/tokenizer.json", "blobId": "d" * 40}],
            "safetensors": {"parameters": {"BF16": 4500}, "total": 4500}}),
        json.dumps({"sha": "1" * 40, "siblings": []})])
    configs = sorted((ROOT / "tests/engine/weights/configs").glob("*.json"))
    seeds("config", [p.read_bytes() for p in configs]
          + [configs[0].read_bytes() + b"\0" + json.dumps({"eos_token_id": [1, 2], "temperature": 0.6}).encode()])
    manifest = {"format": "pelk-v7", "layout": "i6", "level": "kestrel", "tier": 7,
                "tensors": {"model.layers.0.mlp.up_proj.weight": {"rows": 64, "cols": 32, "bits": 6}}}
    index = {"metadata": {"total_size": 1024},
             "weight_map": {"model.embed_tokens.weight": "model-00001-of-00002.safetensors",
                            "lm_head.weight": "model-00002-of-00002.safetensors"}}
    seeds("manifest", [b"\0" + json.dumps(manifest).encode(), b"\0" + json.dumps({**manifest, "layout": "mma"}).encode(),
                       b"\1" + json.dumps(index).encode()])
    tables = HERE / "corpus" / "kv-tables.tmp"
    write_kv_tables(tables, layers=2, heads=1)
    seeds("kv_tables", [tables.read_bytes()])
    tables.unlink()


if __name__ == "__main__":
    main()
