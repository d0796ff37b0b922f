"""Makes the built-in default model of the demo: a tiny Qwen3-family chat model.

No model ships with the packages this project installs, so the demo makes its own: a byte-level BPE
tokenizer and a four-layer Qwen3 (head size 128) trained for a few minutes on the CPU on the short
texts below, so that its replies are words rather than noise. It is written once, in bf16, as a
Hugging Face model directory (config.json, generation_config.json, model.safetensors, tokenizer.json,
tokenizer_config.json with a chat template).

    python scripts/default_model.py OUT_DIR [--steps N]
"""

import argparse
import json
import pathlib
import random
import sys
import time

NAME = "pelk-tiny-qwen3"

# ChatML turns; with tools, the Qwen3 family's form: the tools' signatures in the system turn, each
# call an assistant writes in a <tool_call> block of JSON, and the answers of a run of tool
# messages in <tool_response> blocks of one user turn.
CHAT_TEMPLATE = """\
{%- if tools %}
{{- '<|im_start|>system\\n' }}
{%- if messages and messages[0].role == 'system' %}{{- messages[0].content + '\\n\\n' }}{% endif %}
{{- '# Tools\\n\\nYou may call one or more functions to assist with the user query.\\n\\n' }}
{{- 'You are provided with function signatures within <tools></tools> XML tags:\\n<tools>' }}
{%- for tool in tools %}{{- '\\n' + (tool | tojson) }}{% endfor %}
{{- '\\n</tools>\\n\\nFor each function call, return a json object with function name and arguments within ' }}
{{- '<tool_call></tool_call> XML tags:\\n<tool_call>\\n{"name": <function-name>, "arguments": <args-json-object>}' }}
{{- '\\n</tool_call><|im_end|>\\n' }}
{%- elif messages and messages[0].role == 'system' %}
{{- '<|im_start|>system\\n' + messages[0].content + '<|im_end|>\\n' }}
{%- endif %}
{%- for m in messages %}
{%- if m.role == 'user' or (m.role == 'system' and not loop.first) %}
{{- '<|im_start|>' + m.role + '\\n' + m.content + '<|im_end|>\\n' }}
{%- elif m.role == 'assistant' %}
{{- '<|im_start|>assistant\\n' + (m.content or '') }}
{%- for call in m.tool_calls or [] %}
{%- if m.content or not loop.first %}{{- '\\n' }}{% endif %}
{%- set call = call.function or call %}
{{- '<tool_call>\\n{"name": "' + call.name + '", "arguments": ' }}
{%- if call.arguments is string %}{{- call.arguments }}{% else %}{{- call.arguments | tojson }}{% endif %}
{{- '}\\n</tool_call>' }}
{%- endfor %}
{{- '<|im_end|>\\n' }}
{%- elif m.role == 'tool' %}
{%- if loop.first or messages[loop.index0 - 1].role != 'tool' %}{{- '<|im_start|>user' }}{% endif %}
{{- '\\n<tool_response>\\n' + m.content + '\\n</tool_response>' }}
{%- if loop.last or messages[loop.index0 + 1].role != 'tool' %}{{- '<|im_end|>\\n' }}{% endif %}
{%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}{% endif %}"""

# Text of our own, in a few kinds: plain facts, small stories, and short exchanges.
FACTS = [
    "Water boils at one hundred degrees on the Celsius scale at sea level.",
    "A week has seven days and a year has twelve months.",
    "The sun rises in the east and sets in the west.",
    "Plants need light, water and air to grow.",
    "A computer keeps numbers in memory and works on them with its processor.",
    "A graphics card does many small sums at the same time.",
    "Lossless compression makes a file smaller and gives back every byte when it is unpacked.",
    "A model reads a prompt one token at a time and writes its answer the same way.",
    "Bread is made of flour, water, salt and yeast.",
    "Cats sleep for much of the day and hunt at dusk.",
    "Rain falls when the drops in a cloud grow too heavy to float.",
    "A bicycle has two wheels, a frame, pedals and a chain.",
    "Music is sound arranged in time, with rhythm and melody.",
    "A library lends books to anyone who asks for them.",
    "The moon has no light of its own; it shines with the light of the sun.",
]
STORIES = [
    "Mira walked to the market in the morning. She bought apples and bread, and on the way home "
    "she met her friend Tom, who was carrying a box of old books.",
    "The little boat left the harbour before dawn. The sea was calm, the wind was light, and by noon "
    "the fishers had filled their nets.",
    "On a cold evening the family sat by the fire. Grandfather told the story of the long winter, "
    "when the snow was so deep that the village stayed indoors for a month.",
    "A young engineer wanted her program to run faster. She measured it, found the slow loop, and "
    "rewrote it so that it did the same work in half the time.",
    "The garden was quiet after the storm. Leaves covered the path, but the roses still stood, and a "
    "blackbird sang from the top of the fence.",
]
EXCHANGES = [
    ("Hello!", "Hello! How can I help you today?"),
    ("What is your name?", "I am a small model that runs on this computer."),
    ("How are you?", "I am well, thank you. What would you like to talk about?"),
    ("Tell me a fact.", "Water boils at one hundred degrees on the Celsius scale at sea level."),
    ("What does lossless mean?", "Lossless means that nothing is lost: every byte comes back exactly."),
    ("Write a short story.", "Mira walked to the market in the morning and bought apples and bread."),
    ("What is a graphics card?", "A graphics card does many small sums at the same time."),
    ("Thank you.", "You are welcome. Ask me anything else."),
    ("Goodbye.", "Goodbye! Have a good day."),
    ("What do plants need?", "Plants need light, water and air to grow."),
]


def chat_text(question, answer):
    return (f"<|im_start|>user\n{question}<|im_end|>\n<|im_start|>assistant\n{answer}<|im_end|>\n")


def corpus():
    return FACTS + STORIES + [chat_text(q, a) for q, a in EXCHANGES]


def make_tokenizer(out):
    from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers

    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    trainer = trainers.BpeTrainer(vocab_size=1024, special_tokens=["<|endoftext|>", "<|im_start|>", "<|im_end|>"],
                                  initial_alphabet=pre_tokenizers.ByteLevel.alphabet(), show_progress=False)
    tok.train_from_iterator(corpus() * 4, trainer)
    # The embedding has whole bands of 64 rows (as the packed layouts take it): every row the model
    # can write gets a token, reserved and special, so that any id it samples decodes.
    count = tok.get_vocab_size()
    tok.add_special_tokens([f"<|reserved_{i}|>" for i in range(count, (count + 63) // 64 * 64)])
    tok.save(str(out / "tokenizer.json"))
    config = {"tokenizer_class": "PreTrainedTokenizerFast", "bos_token": None, "eos_token": "<|im_end|>",
              "pad_token": "<|endoftext|>", "chat_template": CHAT_TEMPLATE, "model_max_length": 2048}
    (out / "tokenizer_config.json").write_text(json.dumps(config, indent=2))
    return tok


def train(model, ids, steps, seq, log):
    import torch

    opt = torch.optim.AdamW(model.parameters(), lr=3e-3, weight_decay=0.01)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, T_max=steps)
    rng = random.Random(0)
    data = torch.tensor(ids, dtype=torch.long)
    start = time.time()
    for step in range(steps):
        starts = [rng.randrange(0, len(ids) - seq) for _ in range(8)]
        batch = torch.stack([data[s:s + seq] for s in starts])
        loss = model(input_ids=batch, labels=batch).loss  # the labels are shifted inside
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
        opt.step()
        sched.step()
        if step % 50 == 0 or step == steps - 1:
            log(f"step {step + 1}/{steps}: loss {loss.item():.3f} ({time.time() - start:.0f} s)")


def make(out, steps=300):
    import os

    import torch

    # A model this small gains little from threads, and on a busy machine threads that wait for one
    # another make a step many times slower: take only the cores that are free now.
    free = (os.cpu_count() or 1) - int(os.getloadavg()[0] + 0.5)
    torch.set_num_threads(max(1, min(4, free)))
    from transformers import GenerationConfig, Qwen3Config, Qwen3ForCausalLM

    out = pathlib.Path(out)
    tmp = out.with_name(out.name + ".partial")
    tmp.mkdir(parents=True, exist_ok=True)
    tok = make_tokenizer(tmp)
    eos = tok.token_to_id("<|im_end|>")
    config = Qwen3Config(vocab_size=tok.get_vocab_size(), hidden_size=256, intermediate_size=768, num_hidden_layers=4,
                         num_attention_heads=2, num_key_value_heads=1, head_dim=128, max_position_embeddings=2048,
                         rms_norm_eps=1e-6, rope_theta=1000000.0, tie_word_embeddings=False, eos_token_id=eos,
                         bos_token_id=None, pad_token_id=tok.token_to_id("<|endoftext|>"))
    torch.manual_seed(0)
    model = Qwen3ForCausalLM(config)
    text = "".join(t + "\n" for t in corpus() * 20)
    ids = tok.encode(text).ids
    train(model, ids, steps, 64, lambda line: print(f"default model: {line}", file=sys.stderr))
    model = model.to(torch.bfloat16)
    model.save_pretrained(str(tmp))
    written = json.loads((tmp / "config.json").read_text())
    rope = written.get("rope_parameters") or {}
    if "rope_theta" not in written and "rope_theta" in rope:
        written["rope_theta"] = rope["rope_theta"]
    (tmp / "config.json").write_text(json.dumps(written, indent=2))
    GenerationConfig(eos_token_id=eos, temperature=0.7, top_p=0.9, do_sample=True).save_pretrained(str(tmp))
    tmp.rename(out)
    return out


def main():
    ap = argparse.ArgumentParser(description="make the demo's built-in default model")
    ap.add_argument("out")
    ap.add_argument("--steps", type=int, default=300)
    args = ap.parse_args()
    out = pathlib.Path(args.out)
    if (out / "model.safetensors").exists():
        # A model made by an earlier version gets the current chat template; its weights stay.
        config_path = out / "tokenizer_config.json"
        config = json.loads(config_path.read_text())
        if config.get("chat_template") != CHAT_TEMPLATE:
            config["chat_template"] = CHAT_TEMPLATE
            config_path.write_text(json.dumps(config, indent=2))
        print(out)
        return 0
    print(make(out, args.steps))
    return 0


if __name__ == "__main__":
    sys.exit(main())
