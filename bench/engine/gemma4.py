"""The Gemma 4 engine on the simulated device beside transformers' Gemma4ForCausalLM on the CPU,
for the same tiny model (tests/fixtures/tiny_models.py): prompt and decode tokens per second, and
how many of the greedy tokens agree; then greedy replies decoded with the model's (tiny, seeded)
assistant as a draft beside those decoded without it, with the tokens a round kept.

    .venv/bin/python bench/engine/gemma4.py [BUILD_DIR] [--prompt P] [--tokens N] [--chunk C]
        [--dtype float32|bfloat16] [--draft-tokens D]

Build first: ninja -C BUILD_DIR gemma4_engine_tool. The simulated device is a CPU: its speed is that
of the kernels run on fibers, not of a GPU.
"""

import argparse
import json
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench" / "engine"))

from tool_speed import print_speeds, run_engine_tool  # noqa: E402


def reference(model_dir, prompt_ids, tokens, dtype):
    import torch

    from tests.fixtures.tiny_models import gemma4_text_model

    model = gemma4_text_model(model_dir, getattr(torch, dtype))
    with torch.no_grad():
        start = time.perf_counter()
        out = model(torch.tensor([prompt_ids]), use_cache=True)
        prefill = time.perf_counter() - start
        cache, token = out.past_key_values, int(out.logits[0, -1].argmax())
        generated = [token]
        start = time.perf_counter()
        for _ in range(tokens - 1):
            out = model(torch.tensor([[token]]), past_key_values=cache, use_cache=True)
            cache, token = out.past_key_values, int(out.logits[0, -1].argmax())
            generated.append(token)
        decode = time.perf_counter() - start
    return len(prompt_ids) / prefill, (tokens - 1) / decode, generated, torch.get_num_threads()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--prompt", type=int, default=100)
    ap.add_argument("--tokens", type=int, default=16)
    ap.add_argument("--chunk", type=int, default=64)
    ap.add_argument("--dtype", default="float32", choices=["float32", "bfloat16"])
    ap.add_argument("--draft-tokens", type=int, default=8)
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    tool = build / "tests" / "engine" / "models" / "gemma4" / "gemma4_engine_tool"
    if not tool.exists():
        sys.exit(f"{tool} is missing: ninja -C {build} gemma4_engine_tool")
    from tests.fixtures.tiny_models import make_gemma4_assistant, make_tiny_model

    with tempfile.TemporaryDirectory() as tmp:
        model = make_tiny_model("gemma4", pathlib.Path(tmp) / "gemma4", seed=1)
        vocab = json.loads((model / "config.json").read_text())["text_config"]["vocab_size"]
        prompt = [(i * 37) % (vocab - 2) + 2 for i in range(args.prompt)]
        ours = run_engine_tool(tool, build, model, prompt, args.chunk, args.tokens)
        peer_prompt, peer_decode, peer_tokens, threads = reference(model, prompt, args.tokens, args.dtype)
        assistant = make_gemma4_assistant(pathlib.Path(tmp) / "assistant", model, seed=1)
        reply = ["--serve", "--temperature", "0", "--max-tokens", str(args.tokens)]
        plain = run_engine_tool(tool, build, model, prompt, args.chunk, args.tokens, *reply)
        drafted = run_engine_tool(tool, build, model, prompt, args.chunk, args.tokens, *reply, "--draft",
                                  str(assistant), "--draft-tokens", str(args.draft_tokens))

    print(f"tiny Gemma 4 (sliding and global layers): a prompt of {args.prompt} tokens, "
          f"{args.tokens} generated greedily")
    print_speeds(ours, peer_prompt, peer_decode, peer_tokens, args.prompt, args.tokens, args.chunk,
                 args.dtype, threads)
    print_drafting(plain, drafted, args.draft_tokens)


def print_drafting(plain, drafted, draft_tokens):
    """Decode speed of the same greedy reply with and without the draft."""
    def speed(r):
        return (len(r["tokens"]) - 1) / r["decode_seconds"]

    kept = (drafted["rounds"] + drafted["accepted"]) / max(drafted["rounds"], 1)
    print(f"decode with drafting ({draft_tokens} proposals a round, {kept:.2f} tokens a round kept, "
          f"{drafted['accepted']} of {drafted['proposed']} proposals accepted; the same tokens: "
          f"{drafted['tokens'] == plain['tokens']})")
    print(f"  {'without the draft':<20}{speed(plain):>18.1f}")
    print(f"  {'with the draft':<20}{speed(drafted):>18.1f}{speed(drafted) / speed(plain):>9.3f}")


if __name__ == "__main__":
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    main()
