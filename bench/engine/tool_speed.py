"""The part the family benchmarks share: one run of an engine test tool on the simulated device,
and the table of its tokens per second beside transformers'."""

import json
import os
import pathlib
import subprocess


def run_engine_tool(tool, build, model, prompt, chunk, tokens, *options):
    """The tool's JSON for `prompt` in chunks of `chunk`, with its decode graph, `tokens` generated
    (or the tool's further `options` asking otherwise)."""
    build = pathlib.Path(build)
    env = dict(os.environ, PELK_GPU_LIB=str(build / "gpulib" / "libpelk_gpu_cuda13.so"),
               LD_LIBRARY_PATH=str(build / "sim"))
    r = subprocess.run([str(tool), str(model), "--chunk", str(chunk), "--ctx", str(len(prompt) + tokens),
                        "--graphs", "--tokens", str(tokens), *options, *map(str, prompt)],
                       check=True, capture_output=True, text=True, env=env)
    return json.loads(r.stdout)


def print_speeds(ours, peer_prompt, peer_decode, peer_tokens, prompt_len, tokens, chunk, dtype, threads):
    prompt_tps = prompt_len / ours["prompt_seconds"]
    decode_tps = (tokens - 1) / ours["decode_seconds"]
    same = next((i for i, (a, b) in enumerate(zip(ours["tokens"], peer_tokens)) if a != b), len(peer_tokens))
    print(f"{'tokens per second':<22}{'pelk (simulated)':>18}{'transformers':>16}{'ratio':>9}")
    print(f"  (chunk {chunk}, decode graph; transformers {dtype}, {threads} threads)")
    for name, a, b in [("prompt", prompt_tps, peer_prompt), ("decode", decode_tps, peer_decode)]:
        print(f"  {name:<20}{a:>18.1f}{b:>16.1f}{a / b:>9.3f}")
    print(f"  greedy tokens alike: the first {same} of {len(peer_tokens)}")
