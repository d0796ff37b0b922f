"""The Qwen 3.5 engine on the simulated device beside transformers' Qwen3_5ForCausalLM on the CPU,
for the same tiny model (tests/fixtures/tiny_models.py): prompt and decode tokens per second, and
the bytes a sequence keeps: the full-attention cache a token (K and V at 512 bytes a position per
KV head: F x G x 1024) with the fixed recurrent and convolution state, beside transformers' cache
after the same prompt.

    .venv/bin/python bench/engine/qwen35.py [BUILD_DIR] [--prompt P] [--tokens N] [--chunk C]
        [--dtype float32|bfloat16]

Build first: ninja -C BUILD_DIR qwen35_tool. The simulated device is a CPU: its speed is that of
the kernels run on fibers, not of a GPU.
"""

import argparse
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "bench" / "engine"))

from tool_speed import print_speeds, run_engine_tool  # noqa: E402


def tensor_bytes(value, seen=None):
    """Bytes of every tensor a cache object holds, however it nests them."""
    import torch

    seen = set() if seen is None else seen
    if id(value) in seen:
        return 0
    seen.add(id(value))
    if isinstance(value, torch.Tensor):
        return value.numel() * value.element_size()
    if isinstance(value, (list, tuple)):
        return sum(tensor_bytes(v, seen) for v in value)
    if isinstance(value, dict):
        return sum(tensor_bytes(v, seen) for v in value.values())
    if hasattr(value, "__dict__"):
        return sum(tensor_bytes(v, seen) for v in vars(value).values())
    return 0


def reference(model_dir, prompt_ids, tokens, dtype):
    import torch
    from transformers import AutoModelForCausalLM

    model = AutoModelForCausalLM.from_pretrained(model_dir, dtype=getattr(torch, dtype)).eval()
    ids = torch.tensor([prompt_ids])
    with torch.no_grad():
        start = time.perf_counter()
        out = model(ids, use_cache=True)
        prefill = time.perf_counter() - start
        cache, token = out.cache, int(out.logits[0, -1].argmax())
        cache_bytes = tensor_bytes(cache)
        generated = [token]
        start = time.perf_counter()
        for _ in range(tokens - 1):
            out = model(torch.tensor([[token]]), cache=cache, use_cache=True)
            cache, token = out.cache, int(out.logits[0, -1].argmax())
            generated.append(token)
        decode = time.perf_counter() - start
    return len(prompt_ids) / prefill, (tokens - 1) / decode, generated, cache_bytes, torch.get_num_threads()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--prompt", type=int, default=100)
    ap.add_argument("--tokens", type=int, default=16)
    ap.add_argument("--chunk", type=int, default=128)
    ap.add_argument("--dtype", default="float32", choices=["float32", "bfloat16"])
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    tool = build / "tests" / "engine" / "models" / "qwen35" / "qwen35_tool"
    if not tool.exists():
        sys.exit(f"{tool} is missing: ninja -C {build} qwen35_tool")
    from tests.fixtures.tiny_models import make_tiny_model

    with tempfile.TemporaryDirectory() as tmp:
        model = make_tiny_model("qwen35", pathlib.Path(tmp) / "qwen35", seed=1)
        prompt = [(i * 37) % 500 + 2 for i in range(args.prompt)]
        ours = run_engine_tool(tool, build, model, prompt, args.chunk, args.tokens)
        peer_prompt, peer_decode, peer_tokens, peer_cache, threads = reference(model, prompt, args.tokens, args.dtype)

    print(f"tiny Qwen 3.5 (3 linear-attention layers, 1 full): a prompt of {args.prompt} tokens, "
          f"{args.tokens} generated greedily")
    print_speeds(ours, peer_prompt, peer_decode, peer_tokens, args.prompt, args.tokens, args.chunk,
                 args.dtype, threads)
    mine = ours["cache_bytes_per_token"] * args.prompt + ours["state_bytes"]
    print(f"{'sequence bytes':<40}{'pelk':>12}{'transformers':>14}{'ratio':>9}")
    print(f"  KV cache a token (F x G x 1024)       {ours['cache_bytes_per_token']:>12}")
    print(f"  recurrent and convolution state       {ours['state_bytes']:>12}")
    print(f"  after the prompt                      {mine:>12}{peer_cache:>14}{mine / peer_cache:>9.3f}")


if __name__ == "__main__":
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    main()
