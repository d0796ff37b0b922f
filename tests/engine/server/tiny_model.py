"""A tiny chat model directory for the HTTP server tests: a byte-level BPE tokenizer trained by
`tokenizers` on a small corpus, and a ChatML chat template that knows tools and thinking."""
import json
import os
import pathlib
import select
import subprocess

CHAT_TEMPLATE = """{%- if tools %}<|im_start|>system
You may call these tools:
{%- for tool in tools %}
{{ tool | tojson }}
{%- endfor %}
Answer a call as <tool_call>{"name": ..., "arguments": ...}</tool_call><|im_end|>
{% endif %}
{%- for m in messages %}<|im_start|>{{ m.role }}
{{ m.content }}
{%- if m.tool_calls %}{% for c in m.tool_calls %}<tool_call>{{ c.function | tojson }}</tool_call>{% endfor %}{% endif %}<|im_end|>
{% endfor %}
{%- if add_generation_prompt %}<|im_start|>assistant
{% if enable_thinking is defined and not enable_thinking %}<think>

</think>

{% endif %}{% endif %}"""

CORPUS = [
    "Hello! You said: hi there, how are you today?",
    "The weather in Oslo is cold. Call a tool to get_weather for a city.",
    "<tool_call> {\"name\": \"get_weather\", \"arguments\": {\"city\": \"Oslo\"}} </tool_call>",
    "plan the answer, then answer. Hello after thinking. word0 word1 word2 word3",
    "Explain lossless compression in two sentences. Write a Python function. Give me three ideas.",
    "système café naïve – “quotes” 日本語 😀",
]


XML_TEMPLATE = CHAT_TEMPLATE.replace(
    'Answer a call as <tool_call>{"name": ..., "arguments": ...}</tool_call>',
    "Answer a call as <tool_call>\n<function=NAME>\n<parameter=P>\nVALUE\n</parameter>\n</function>\n</tool_call>",
)


def make_tiny_model(directory, template=CHAT_TEMPLATE):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers

    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(
        vocab_size=600,
        special_tokens=["<|endoftext|>", "<|im_start|>", "<|im_end|>"],
        initial_alphabet=pre_tokenizers.ByteLevel.alphabet(),
    )
    tok.train_from_iterator(CORPUS * 20, trainer)
    tok.save(str(d / "tokenizer.json"))
    (d / "tokenizer_config.json").write_text(
        json.dumps({"chat_template": template, "eos_token": "<|im_end|>", "bos_token": None})
    )
    return d


# What pelk run and pelk serve tell the engine they start; a test gives them to a server itself.
ENGINE_CHOICE = ("PELK_ENGINE", "PELK_ENGINE_ASKED")


class Server:
    """server_test_engine running on a free loopback port; stopped by close()."""

    def __init__(self, build, model_dir, *args, env=None, preexec_fn=None):
        exe = pathlib.Path(build) / "tests/engine/server/server_test_engine"
        self.proc = subprocess.Popen(
            [str(exe), "--model", str(model_dir), *map(str, args)],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env={**{k: v for k, v in os.environ.items() if k not in ENGINE_CHOICE}, **(env or {})},
            preexec_fn=preexec_fn,
        )
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("listening on "):
            self.proc.kill()
            raise RuntimeError("server did not start: " + line + self.proc.stderr.read())
        self.port = int(line.split()[-1])
        self.base = f"http://127.0.0.1:{self.port}"

    def close(self):
        self.proc.kill()
        self.proc.wait()
