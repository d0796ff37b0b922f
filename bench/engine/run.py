"""The dense engine on the simulated device beside transformers on the CPU, on the built-in default
model: prompt and decode tokens per second, and the lossless KV cache's bytes per token against
plain bf16 and zstd (dense_bench.cpp says how each figure is made).

    .venv/bin/python bench/engine/run.py [BUILD_DIR] [--prompt P] [--tokens N] [--repeat K]
        [--model DIR] [--dtype float32|bfloat16]

Build first: ninja -C BUILD_DIR dense_bench. The default model is made once into
BUILD_DIR/bench_data/default_model (scripts/default_model.py, about two minutes of training on the
CPU). The simulated device is a CPU too: its speed is that of the kernels run on fibers, not of a
GPU; SIMGPU_THREADS sets its pool, torch's threads are torch's default.
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def default_model(build):
    out = build / "bench_data" / "default_model"
    if not (out / "model.safetensors").exists():
        subprocess.run([sys.executable, str(ROOT / "scripts" / "default_model.py"), str(out)], check=True)
    return out


def reference(model_dir, prompt_ids, tokens, repeat, dtype):
    """Greedy decoding with transformers: prompt rate over the prefill, decode rate over the rest."""
    import torch
    from transformers import AutoModelForCausalLM

    model = AutoModelForCausalLM.from_pretrained(model_dir, dtype=getattr(torch, dtype))
    model.eval()
    ids = torch.tensor([prompt_ids])
    best_prompt = best_decode = 0.0
    generated = []
    with torch.no_grad():
        for _ in range(max(repeat, 1)):
            start = time.perf_counter()
            out = model(ids, use_cache=True)
            token = int(out.logits[0, -1].argmax())
            prefill = time.perf_counter() - start
            cache, generated = out.cache, [token]
            start = time.perf_counter()
            for _ in range(tokens - 1):
                out = model(torch.tensor([[token]]), cache=cache, use_cache=True)
                cache, token = out.cache, int(out.logits[0, -1].argmax())
                generated.append(token)
            decode = time.perf_counter() - start
            best_prompt = max(best_prompt, len(prompt_ids) / prefill)
            best_decode = max(best_decode, (tokens - 1) / decode)
    return best_prompt, best_decode, generated, torch.get_num_threads()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--model")
    ap.add_argument("--prompt", type=int, default=480)
    ap.add_argument("--tokens", type=int, default=32)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--dtype", default="float32", choices=["float32", "bfloat16"])
    args = ap.parse_args()
    build = pathlib.Path(args.build)
    tool = build / "bench" / "engine" / "dense_bench"
    if not tool.exists():
        sys.exit(f"{tool} is missing: ninja -C {build} dense_bench")
    model = pathlib.Path(args.model) if args.model else default_model(build)

    r = subprocess.run([str(tool), str(model), "--prompt", str(args.prompt), "--tokens", str(args.tokens),
                        "--repeat", str(args.repeat), "--json"], check=True, capture_output=True, text=True)
    ours = json.loads(r.stdout)
    peer_prompt, peer_decode, peer_tokens, threads = reference(model, ours["prompt_ids"], args.tokens, args.repeat,
                                                               args.dtype)
    same = next((i for i, (a, b) in enumerate(zip(ours["generated"], peer_tokens)) if a != b), len(peer_tokens))

    print(f"{model}: {ours['layers']} layers x {ours['kv_heads']} KV heads x 128; a prompt of {ours['prompt']} "
          f"tokens from the calibration corpus, {ours['tokens']} generated greedily")
    print(f"{'tokens per second':<22}{'pelk (simulated)':>18}{'transformers':>16}{'ratio':>9}")
    print(f"  (rows {ours['rows']}, {'decode graph' if ours['graphs'] else 'no graph'}; "
          f"transformers {args.dtype}, {threads} threads)")
    for name, a, b in [("prompt", ours["prompt_tps"], peer_prompt), ("decode", ours["decode_tps"], peer_decode)]:
        print(f"  {name:<20}{a:>18.1f}{b:>16.1f}{a / b:>9.3f}")
    print(f"  greedy tokens alike: the first {same} of {len(peer_tokens)}")

    plain, zstd = ours["plain"], ours["zstd"]
    print(f"{'KV bytes per token':<34}{'bytes':>10}{'x bf16':>9}{'x zstd':>9}")
    rows = [
        ("plain bf16", plain, ""),
        ("cache, flat bases", ours["flat"], f"chunks {ours['flat_chunks']}, lumps {ours['flat_lumps']}"),
        ("cache, fitted bases (measured)", ours["fitted"],
         f"leaf {ours['leaf_bytes']} bytes, chunks {ours['chunks']}, lumps {ours['lumps']}"),
        ("planned (kv_bytes_per_position)", ours["planned"], f"worst {ours['worst']:.0f} chunks a leaf"),
        ("zstd -19, whole buffer", zstd, ""),
    ]
    for name, v, note in rows:
        print(f"  {name:<32}{v:>10.1f}{v / plain:>9.3f}{v / zstd:>9.3f}   {note}")
    print(f"  leaves lost: {ours['lost']}")


if __name__ == "__main__":
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    main()
