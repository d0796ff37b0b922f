"""Render time per request of chat templates, ours beside Python Jinja, on the same templates,
conversation and tools (both compile once and render many times on one thread).

    .venv/bin/python bench/jinja/run.py [BUILD_DIR] [--seconds S] [--turns N]
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "python"))
import test_template_differential as corpus  # noqa: E402


def conversation(turns, tools=True):
    """A system prompt, then user and assistant turns of a few hundred characters, with one
    tool call and its answer in the middle."""
    words = ("the packed model answers each request from its lossless cache while the scheduler keeps "
             "the batch full and streams tokens back to every client as soon as they are sampled").split()
    messages = [{"role": "system", "content": "You are a careful assistant. " * 8}]
    for i in range(turns):
        text = " ".join(words[(i + k) % len(words)] for k in range(60))
        messages.append({"role": "user", "content": f"Question {i}: {text}?"})
        if tools and i == turns // 2:
            messages.append({"role": "assistant", "content": "", "tool_calls": [
                {"id": "call_1", "type": "function",
                 "function": {"name": "get_weather", "arguments": {"city": "Paris", "unit": "c"}}}]})
            messages.append({"role": "tool", "tool_call_id": "call_1", "content": "{\"temp\": 21.5}"})
        messages.append({"role": "assistant", "content": f"Answer {i}: {text}."})
    return messages


def python_us(template, context, seconds):
    compiled = corpus._PY_ENV.from_string(template)
    rounds, start = 0, time.perf_counter()
    while True:
        compiled.render(**context)
        rounds += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return elapsed * 1e6 / rounds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.environ.get("PELK_BUILD", str(ROOT / "build")))
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--turns", type=int, default=10)
    args = ap.parse_args()
    tool = pathlib.Path(args.build) / "bench" / "jinja" / "jinja_bench"
    messages = conversation(args.turns)
    base = {"messages": messages, "tools": corpus.TOOLS, "add_generation_prompt": True,
               "bos_token": "<s>", "eos_token": "</s>", "documents": None}
    templates = dict(corpus.FAMILY_TEMPLATES)
    templates["own_chat"] = corpus.OWN_CHAT
    print(f"render per request, one thread, {len(messages)} messages with tools")
    print(f"{'template':22} {'ours us':>10} {'jinja2 us':>10} {'speed-up':>9} {'bytes':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        for name, template in templates.items():
            context = base
            ok, text = corpus.python_render(template, context)
            if not ok:  # templates that refuse tool turns get the conversation without them
                context = dict(context, messages=conversation(args.turns, tools=False))
                ok, text = corpus.python_render(template, context)
            if not ok:
                print(f"{name:22} skipped: {text}")
                continue
            case = pathlib.Path(tmp) / f"{name}.json"
            case.write_text(json.dumps({"template": template, "context": context}))
            out = subprocess.run([str(tool), str(case), str(args.seconds)], capture_output=True, text=True, check=True)
            ours = json.loads(out.stdout)
            theirs = python_us(template, context, args.seconds)
            print(f"{name:22} {ours['us_per_render']:10.1f} {theirs:10.1f} {theirs / ours['us_per_render']:8.1f}x "
                  f"{ours['bytes']:7d}")


if __name__ == "__main__":
    main()
