"""Writes the fuzz targets' fixed inputs and seed corpora from the test fixtures.

    .venv/bin/python tests/fuzz/make_corpus.py

The three fixed tokenizers (tokenizers/*.json) are made with the `tokenizers` package, the
kv-tables seed with the test fixture that writes those files, the configuration seeds are the
family configurations of the engine tests, the codec seeds hold packs written by the engine's own
codec (the test driver cross_tool, built first: ninja -C build cross_tool). The outputs are kept
in git; run again after changing a fixture.
"""

import json
import os
import pathlib
import random
import shutil
import struct
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
CROSS_TOOL = pathlib.Path(os.environ.get("PELK_BUILD", ROOT / "build")) / "tests" / "engine" / "packer" / "cross_tool"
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


# ---- codec seeds: a mode byte (0 raw pack, 1 pack then damage, 2 codebook rows, 3 one block) and
# its fields, in the order codec_fuzz.cpp reads them ------------------------------------------

def bf16(x):
    """The bf16 bits of a float, rounded to nearest even."""
    bits = struct.unpack("<I", struct.pack("<f", x))[0]
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16) & 0xFFFF


def trained(n, seed, spread=0.02):
    rng = random.Random(seed)
    return [bf16(rng.gauss(0, spread)) for _ in range(n)]


def wide(n, seed):
    """Weights over some sixty exponents: escapes of every class and patched exponents."""
    rng = random.Random(seed)
    return [bf16(rng.gauss(0, 1) * 2.0 ** rng.randint(-30, 30)) for _ in range(n)]


def exact_int4(rows, cols, seed):
    """Groups of 32 that are codes -8..7 times a power of two, bit for bit: what i4x takes."""
    rng = random.Random(seed)
    return [bf16(rng.randint(-8, 7) * 2.0 ** -(6 + (i // 32) % 3)) for i in range(rows * cols)]


def engine_pack(form, weights, rows, cols):
    """(data, second, third, [h0, h1, h2]) of the engine codec's pack of a bf16 matrix."""
    if not CROSS_TOOL.exists():
        sys.exit(f"make_corpus: {CROSS_TOOL} is not built (ninja -C build cross_tool)")
    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp)
        (out / "w.bin").write_bytes(struct.pack(f"<{len(weights)}H", *weights))
        subprocess.run([CROSS_TOOL, "encode", form, out / "w.bin", str(rows), str(cols), out], check=True,
                       stdout=subprocess.DEVNULL)
        words = [int(x) for x in (out / "words.txt").read_text().split()[:3]]
        return [(out / f).read_bytes() for f in ("data.bin", "second.bin", "third.bin")] + [words]


def raw_seed(rows, cols, data, second, third, words, mma12=False):
    return (bytes([0, rows, cols // 16, int(mma12)]) + struct.pack("<IIIHH", *words, len(data), len(second))
            + data + second + third)


def old_save_pack():
    """One block of an old save (every word tagged 0xFF): positions 0..15 escape, of classes 0..3
    in turn, the class-3 ones by second-level codes 0..3, the last a literal exponent byte."""
    block = bytearray(1280)
    block[0:4] = b"\xff\xff\xff\xff"
    classes = sum((e % 4) << (2 * e) for e in range(16))
    stream = bytes([0b11100100, 77]) + struct.pack("<I", classes)
    second = bytes(128) + stream + bytes(256)
    third = struct.pack("<II", 128, 128 + len(stream))
    words = [10 | 11 << 8 | 12 << 16 | 0xFF << 24, 20 | 21 << 8 | 22 << 16 | 0xFF << 24,
             30 | 31 << 8 | 32 << 16 | 0xFF << 24]
    return bytes(block), second, third, words


def row_pack(form, bits, rows, cols, seed):
    """A row-layout pack: any code bytes decode, so they are drawn, with one bf16 scale a group."""
    rng = random.Random(seed)
    stride = (4 * bits * (cols // 32) + 15) & ~15
    data = bytes(rng.randrange(256) for _ in range(rows * stride))
    second = b"".join(struct.pack("<H", bf16(rng.uniform(0.001, 0.01))) for _ in range(rows * cols // 32))
    return data, second, b"", [form << 24, 0, 0]


def damaged_seed(kind, shape, seed, extra=b"", damage=()):
    """A pack of `kind` (0 mma, 1 mma12, 2 compact, 3..6 i6..i3, 7 rows, 8 i4x) of the fuzzed weights,
    then each (what, at, xor) of `damage`: 0-1 data, 2-3 second, 4 third, 5 words, 6-7 cut."""
    return (bytes([1, kind, *shape]) + seed + extra
            + b"".join(struct.pack("<BHB", what, at, x) for what, at, x in damage))


def codebook_seed(bits, rows, cols, codes, scales, table, kind):
    return (bytes([2, bits, rows, cols // 16]) + struct.pack("<H", len(codes)) + codes
            + struct.pack("<H", len(scales)) + scales + struct.pack("<H", len(table)) + table + bytes([kind]))


def bf16_bytes(values):
    return b"".join(struct.pack("<H", bf16(v)) for v in values)


def drawn(n, seed, top=256):
    rng = random.Random(seed)
    return bytes(rng.randrange(top) for _ in range(n))


def codec_seeds():
    w64x16, w64x32 = trained(64 * 16, 1), trained(64 * 32, 2)
    mma = engine_pack("mma", w64x16, 64, 16)
    packs = [
        raw_seed(64, 16, *mma),
        raw_seed(64, 16, *engine_pack("mma", wide(64 * 16, 3), 64, 16)),
        raw_seed(64, 16, *engine_pack("compact", [v & 0xFFF0 for v in w64x16], 64, 16)),
        raw_seed(64, 16, *engine_pack("mma12", w64x16, 64, 16), mma12=True),
        *(raw_seed(64, 32, *engine_pack(form, w64x32, 64, 32)) for form in ("i6", "i5", "i4", "i3")),
        raw_seed(64, 32, *engine_pack("i4x", exact_int4(64, 32, 5), 64, 32)),
        *(raw_seed(2, 32, *row_pack(form, bits, 2, 32, form)) for form, bits in ((8, 6), (9, 5), (10, 4))),
        raw_seed(64, 16, *old_save_pack()),
    ]
    data, second, third, words = mma
    i4 = engine_pack("i4", w64x32, 64, 32)
    refused = [
        # an mma block table that points past the exception stream
        raw_seed(64, 16, data, second, third[:4] + struct.pack("<I", len(second) + 1), words),
        # mma12 words that are no window, and an i4 pack one byte short
        raw_seed(64, 16, *engine_pack("mma12", w64x16, 64, 16)[:3], [0x3C3C3C3C, 1, 0], mma12=True),
        raw_seed(64, 32, i4[0][:-1], *i4[1:]),
    ]
    # The 64 bytes the fuzzed weights are drawn from: finite weights of many exponents, a third negative.
    seed = bytes(0x30 + (7 * k) % 16 | (0x80 if k % 3 == 0 else 0) for k in range(64))
    made = [damaged_seed(kind, (0, 0), seed) for kind in range(7)]
    made += [damaged_seed(7, (1, 1), seed, bytes([b])) for b in range(3)]  # 4-, 5- and 6-bit rows
    made.append(damaged_seed(8, (0, 0), b""))  # zero weights: the only i4x matrix a short seed makes
    made += [
        damaged_seed(0, (1, 1), seed, damage=[(0, 300, 0x55), (2, 130, 0xFF), (4, 1, 0x80)]),
        damaged_seed(0, (0, 0), seed, damage=[(5, 2, 0x01), (6, 200, 0)]),
        damaged_seed(1, (0, 1), seed, damage=[(3, 5, 0x7F), (7, 1000, 0)]),
        damaged_seed(2, (0, 0), seed, damage=[(1, 700, 0x1E)]),
        damaged_seed(4, (0, 0), seed, damage=[(2, 3, 0x80), (6, 64, 0)]),
    ]
    levels = [-1.5, -0.5, 0.5, 1.5, -3.0, -2.0, 2.0, 3.0]
    books = [
        codebook_seed(2, 2, 32, drawn(16, 6), bf16_bytes([0.01, 0.02]), bf16_bytes(levels[:4] * 2), 0),
        codebook_seed(3, 1, 64, drawn(24, 7), bf16_bytes([0.01, 0.03]), bf16_bytes(levels), 0),
        # host codebook rows of 256 columns, one type each; a ternary byte of 243 or more is out of range
        codebook_seed(0, 1, 16, drawn(51, 8, 243) + b"\xf5", b"", bf16_bytes(levels[:3]), 0),
        *(codebook_seed(0, 1, 16, drawn(256 * (kind + 1) // 8, 9 + kind), b"", bf16_bytes((levels * 2)[:k]), kind)
          for kind, k in ((1, 4), (2, 8), (3, 16))),
    ]
    # The first block of the mma pack with its ten exponents (the low bytes of the words) and stream.
    lo, hi = (struct.unpack_from("<I", third, 4 * i)[0] & 0x7FFFFFFF for i in (0, 1))
    exps = words[0].to_bytes(4, "little")[:3] + words[1].to_bytes(4, "little")[:3] + words[2].to_bytes(4, "little")
    block = bytes([3]) + data[:1280] + exps + second[lo:hi]
    return packs + refused + made + books + [block]


# ---- reply text seeds: a byte of piece size (1 + byte % 9) and flags (0x10: the prompt opened
# the thinking block), the stop strings split by NUL, 0x01, then the reply ------------------------

def reply_seed(flags, stops, text):
    return bytes([flags]) + b"\0".join(s.encode() for s in stops) + b"\x01" + text.encode()


def reply_text_seeds():
    call = '<tool_call>\n{"name": "get_weather", "arguments": {"city": "Oslo"}}\n</tool_call>'
    return [
        reply_seed(0x00, ["</s>"], "<think>\nLet me add them.\n</think>\n\nThe answer is 4.</s> and more"),
        reply_seed(0x13, [], "  The user greets me.\n\n</think>\n\nHello ☃!"),
        reply_seed(0x08, ["User:", "\n\n\n"], "Answer: yes.\nUse it well.\nUser"),  # a held tail, flushed
        reply_seed(0x01, ["日本語", "🎉🎉"], "日本 and 🎉 then 日本語 here"),  # held tails cut inside characters
        reply_seed(0x02, ["</think>"], "<think>reasoning</think>answer"),
        reply_seed(0x05, ["<|im_end|>"], "<think>The weather tool.</think>\n" + call + "<|im_end|>"),
        reply_seed(0x03, [], "\u3000\u00a0 <think>x\u2003</think>\u2003\n answer"),  # Unicode spaces trimmed
        reply_seed(0x00, [], "<thinking is no tag"),
        reply_seed(0x14, [], "\n\n</think>\n\n"),  # an empty thinking block, nothing after it
        reply_seed(0x06, ["Z"], "<think>still thinking about it \t\n</thi"),  # cut off while thinking
        reply_seed(0x07, ["world", "lo", ""], "Hello world"),  # the earliest stop wins
        reply_seed(0x00, ["Hi"], "Hi there"),
        reply_seed(0x09, [], " \n\t "),  # white space only
        # refused: a stop string cut inside a character, a reply cut inside one, no 0x01
        bytes([0x00]) + "日本".encode()[:4] + b"\x01text",
        bytes([0x00, 0x01]) + "text 日".encode()[:-1],
        b"\x00<think>no separator",
    ]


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
    seeds("codec", codec_seeds())
    seeds("reply_text", reply_text_seeds())


if __name__ == "__main__":
    main()
