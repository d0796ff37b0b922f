"""The Gemma 4 engine on the simulated device beside transformers' Gemma4ForCausalLM on the CPU,
for the same tiny model (tests/fixtures/tiny_models.py): prompt and decode tokens per second, and
how many of the greedy tokens agree.

    .venv/bin/python bench/engine/gemma4.py [BUILD_DIR] [--prompt P] [--tokens N] [--chunk C]
        [--dtype float32|bfloat16]

Build first: ninja -C BUILD_DIR gemma4_engine_tool. The simulated device is a CPU: its speed is that
of the kernels run on fibers, not of a GPU.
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
sys.path.insert(0, str(ROOT))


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
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    tool = build / "tests" / "engine" / "models" / "gemma4" / "gemma4_engine_tool"
    if not tool.exists():
        sys.exit(f"{tool} is missing: ninja -C {build} gemma4_engine_tool")
    from tests.fixtures.tiny_models import make_tiny_model

    with tempfile.TemporaryDirectory() as tmp:
        model = make_tiny_model("gemma4", pathlib.Path(tmp) / "gemma4", seed=1)
        vocab = json.loads((model / "config.json").read_text())["text_config"]["vocab_size"]
        prompt = [(i * 37) % (vocab - 2) + 2 for i in range(args.prompt)]
        env = dict(os.environ, PELK_GPU_LIB=str(build / "gpulib" / "libpelk_gpu_cuda13.so"),
                   LD_LIBRARY_PATH=str(build / "sim"))
        r = subprocess.run([str(tool), str(model), "--chunk", str(args.chunk), "--ctx", str(args.prompt + args.tokens),
                            "--graphs", "--tokens", str(args.tokens), *map(str, prompt)],
                           check=True, capture_output=True, text=True, env=env)
        ours = json.loads(r.stdout)
        peer_prompt, peer_decode, peer_tokens, threads = reference(model, prompt, args.tokens, args.dtype)

    prompt_tps = args.prompt / ours["prompt_seconds"]
    decode_tps = (args.tokens - 1) / ours["decode_seconds"]
    same = next((i for i, (a, b) in enumerate(zip(ours["tokens"], peer_tokens)) if a != b), len(peer_tokens))
    print(f"tiny Gemma 4 (sliding and global layers): a prompt of {args.prompt} tokens, "
          f"{args.tokens} generated greedily")
    print(f"{'tokens per second':<22}{'pelk (simulated)':>18}{'transformers':>16}{'ratio':>9}")
    print(f"  (chunk {args.chunk}, decode graph; transformers {args.dtype}, {threads} threads)")
    for name, a, b in [("prompt", prompt_tps, peer_prompt), ("decode", decode_tps, peer_decode)]:
        print(f"  {name:<20}{a:>18.1f}{b:>16.1f}{a / b:>9.3f}")
    print(f"  greedy tokens alike: the first {same} of {len(peer_tokens)}")


if __name__ == "__main__":
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    main()
