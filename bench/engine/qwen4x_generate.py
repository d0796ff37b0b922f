"""Whole qwen4x requests on the simulated device beside transformers' Qwen4Exp on the CPU, for the
same tiny model (tests/fixtures/qwen4x_model.py: two layers, linear then indexed attention, hidden
2560, four hyper-connection streams, 4 experts of 640 with 2 a token, its pack with small codebooks,
a seeded MTP head): prompt tokens per second, decode tokens per second with MTP drafts (greedy
`qx_generate` at the depth asked) and with plain `qx_decode` steps, and the ratios to transformers'
`generate(do_sample=False)`. Then the drafts' acceptance rate (accepted / drafted) and tokens per
round, and what the sequence holds: KV and indexer bytes a token, (F + 1) x (4 x KVh x 256 + 320)
with F full-attention layers and the MTP layer's, and the fixed state (recurrent and convolution
states, n-gram window).

    PELK_BUILD=build .venv/bin/python bench/engine/qwen4x_generate.py [--prompt 20] [--tokens 16]
        [--depth 3] [--chunk 16] [--threads N]

Build first: ninja -C build qwen4x_generate_tool pelk_sim pelk_kernel_image_fatbin pelk_kernel_image_sim.
The fixture's MTP head is seeded at random, not trained: its drafts are almost never the model's
tokens, so the acceptance rate and tokens per round here are the machinery's floor (every round
pays a verification pass and a roll-back for about one token), not what a trained head gives. The
simulated device is a CPU running the kernels on fibers (SIMGPU_THREADS sets its pool): its speeds
are not a GPU's. The engine's times are the tool's own (the prompt time `qx_generate` reports, the
wall time of each call); transformers' are those of its forward and generate calls alone.
"""

import argparse
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT)]

import torch  # noqa: E402

from tests.e2e.test_qwen4x_generate import TOOL, answers, prompt, start_tool  # noqa: E402
from tests.e2e.test_qwen4x_layer_step import hold_as_engine, write_sane_pack  # noqa: E402
from tests.fixtures.forward_oracle import SIM  # noqa: E402
from tests.fixtures.qwen4x_model import HIDDEN, make_model, write_qwen4x  # noqa: E402


def transformers_speeds(model, ids, tokens):
    """(prompt tokens/s, decode tokens/s, tokens) of transformers' greedy generate on the CPU."""
    x = torch.tensor([ids])
    with torch.no_grad():
        start = time.perf_counter()
        model(input_ids=x)
        prompt_s = time.perf_counter() - start
        start = time.perf_counter()
        out = model.generate(x, max_new_tokens=tokens, do_sample=False, attention_mask=torch.ones_like(x))
        total = time.perf_counter() - start
    return len(ids) / prompt_s, (tokens - 1) / max(total - prompt_s, 1e-9), out[0, len(ids):].tolist()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--prompt", type=int, default=20)
    ap.add_argument("--tokens", type=int, default=16)
    ap.add_argument("--depth", type=int, default=3)
    ap.add_argument("--chunk", type=int, default=16)
    ap.add_argument("--threads", type=int, default=0, help="transformers' CPU threads (0: torch's own)")
    args = ap.parse_args()
    if not TOOL.exists() or not (SIM / "libcuda.so.1").exists():
        sys.exit(f"{TOOL} or the simulated driver is missing: ninja -C build qwen4x_generate_tool pelk_sim")
    if args.threads:
        torch.set_num_threads(args.threads)
    ids, n = prompt(args.prompt, 2), args.tokens
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        model = make_model(layers=2, seed=5)
        write_qwen4x(root / "model", model, mtp=True)
        hold_as_engine(model, write_sane_pack(root / "pack"))
        cases = [{"op": "generate", "prompt": ids, "max_new": n, "mtp": args.depth},
                 {"op": "reset"}, {"op": "prefill", "ids": ids}]
        cases += [{"op": "decode", "token": f"c{i + 2}.0"} for i in range(n - 1)]
        run = start_tool(root, root / "model", cases, "--chunk", args.chunk, "--mtp")
        peer_prompt, peer_decode, peer_tokens = transformers_speeds(model, ids, n)
        got = answers(run)["cases"]
    made = got[0]
    assert "error" not in made, made
    prompt_s = made["prompt_ms"] / 1000
    mtp_decode = (n - 1) / max(made["seconds"] - prompt_s, 1e-9)
    plain_prompt = len(ids) / got[2]["seconds"]
    plain_decode = (n - 1) / sum(c["seconds"] for c in got[3:])
    tokens = [r["token"] for r in made["records"]]
    plain_tokens = [c["record"]["token"] for c in got[2:]]
    same = next((i for i, (a, b) in enumerate(zip(tokens, peer_tokens)) if a != b), len(peer_tokens))

    c = model.config.text_config
    full = sum(1 for k in c.layer_types if k != "linear_attention")  # the indexed layers
    linear = len(c.layer_types) - full
    per_token = (full + 1) * (4 * c.num_key_value_heads * 256 + 320)
    recurrent = linear * c.linear_num_value_heads * 128 * 128 * 4
    conv = linear * (256 * c.linear_num_key_heads + 128 * c.linear_num_value_heads) * 6
    window = 4 * HIDDEN * 18

    print(f"qwen4x, 2 layers (hidden {HIDDEN}, 4 streams, 4 experts of 640, 2 a token), a prompt of {len(ids)} "
          f"and {n} tokens made, chunk {args.chunk}, MTP depth {args.depth}; transformers float32 on "
          f"{torch.get_num_threads()} threads")
    print(f"{'tokens per second':<30}{'pelk (simulated)':>18}{'transformers':>14}{'ratio':>8}")
    for name, a, b in [("prompt (qx_generate)", len(ids) / max(prompt_s, 1e-9), peer_prompt),
                       ("prompt (qx_prefill)", plain_prompt, peer_prompt),
                       ("decode, MTP drafts", mtp_decode, peer_decode),
                       ("decode, plain qx_decode", plain_decode, peer_decode)]:
        print(f"  {name:<28}{a:>18.2f}{b:>14.2f}{a / b:>8.3f}")
    rate = made["accepted"] / made["drafted"] if made["drafted"] else float("nan")
    per_round = (len(tokens) - 1) / made["rounds"] if made["rounds"] else float("nan")
    print(f"  drafts: {made['rounds']} rounds, {made['drafted']} drafted, {made['accepted']} accepted: "
          f"acceptance {rate:.3f}, {per_round:.2f} tokens a round (a random MTP head: the machinery's floor)")
    print(f"  greedy tokens alike: with transformers the first {same} of {n}; MTP and plain roads "
          f"{'the same' if tokens == plain_tokens else 'differ'}")
    print(f"  KV and indexer bytes a token: (F + 1) x (4 x KVh x 256 + 320) = {per_token} (F = {full}, "
          f"KVh = {c.num_key_value_heads}); fixed state {recurrent + conv + window} bytes (recurrent {recurrent}, "
          f"convolution {conv}, n-gram window {window})")


if __name__ == "__main__":
    main()
