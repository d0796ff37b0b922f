"""One qwen4x layer of each kind on the simulated device beside transformers' decoder layer module on
the CPU, for the same weights (the fixture of tests/fixtures/qwen4x_model.py: hidden 2560, four
hyper-connection streams, 4 experts of 640 with 2 a token, its pack with small codebooks; the
reference holding the pack's decoded experts and the shared expert's int8 rows, as the end-to-end
layer check does): rows per second of the linear-attention layer and of the indexed layer over R
rows at positions 0..R-1 in one step, and the ratios. Then, in the same run, the skinny products
(bench/kernels/skinny.py): packed bytes read per second beside torch's matmul of the decoded weights.

    PELK_BUILD=build .venv/bin/python bench/engine/qwen4x_layer.py [--rows 1,16,64] [--repeat K]
        [--dtype float32,bfloat16] [--skinny-repeat K]

Build first: ninja -C build qwen4x_step_tool pelk_sim pelk_kernel_image_fatbin pelk_kernel_image_sim
cross_tool. The engine's seconds are those of the layer step and the experts step alone
(`step_seconds` of qwen4x_step_tool: the stream synchronised before and after, no copies of the
rows, no construction); transformers' are those of the decoder layer's forward alone (hooks on the
module), main layout mma on our side. The simulated device is a CPU: its speed is that of the
kernels run on fibers (SIMGPU_THREADS sets its pool), not of a GPU; torch runs on its own CPU
threads. The bfloat16 reference convolves in float32 and rounds to bf16 (CPU torch's bf16
depthwise convolution takes seconds a call), as the layer check does. "largest distance" is how
far the engine's output streams lie from transformers' float32 ones, beside the layer check's
tolerance (twice transformers' own bf16-to-float32 distance plus 2^-9 of the largest value), over
the rows that are no near-tie of the router or the block selection ("ties": the rows left out, as
the layer check leaves them out; both need the bfloat16 reference).
"""

import argparse
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT), str(ROOT / "bench" / "kernels")]

import pytest  # noqa: E402  (the layer check's monkeypatching of the reference)
import torch  # noqa: E402

from tests.e2e.test_qwen4x_layer_step import (  # noqa: E402
    MMA, STREAMS, TOOL, bf16_of_bits, layer_reference, near_ties, run_tool, write_model)
from tests.fixtures.forward_oracle import SIM, convolve_bf16_in_float32  # noqa: E402
from tests.fixtures.qwen4x_model import HIDDEN  # noqa: E402

KINDS = {0: "linear attention", 1: "indexed attention"}


def layer_seconds(model, layer, hidden, repeat):
    """Transformers' decoder layer `layer` over `hidden` ([n x S.H], positions 0..n-1): the best of
    `repeat` forwards of the module alone, and what layer_reference gives (output, router's
    probabilities, block scores)."""
    target = model.model.language_model.layers[layer]
    times = []
    hooks = [target.register_forward_pre_hook(lambda *_: times.append(time.perf_counter())),
             target.register_forward_hook(lambda *_: times.append(time.perf_counter()))]
    try:
        best = float("inf")
        for _ in range(repeat):
            times.clear()
            out = layer_reference(model, layer, hidden)
            best = min(best, times[1] - times[0])
    finally:
        for h in hooks:
            h.remove()
    return best, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", default="1,16,64", help="rows a step, comma-separated")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--dtype", default="float32,bfloat16")
    ap.add_argument("--skinny-repeat", type=int, default=3)
    args = ap.parse_args()
    rows = [int(r) for r in args.rows.split(",") if r]
    dtypes = [d for d in args.dtype.split(",") if d]
    if not TOOL.exists() or not (SIM / "libcuda.so.1").exists():
        sys.exit(f"{TOOL} or the simulated driver is missing: ninja -C build qwen4x_step_tool pelk_sim")
    chunk = max(rows)
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        model = write_model(root, "4 heads")
        g = torch.Generator().manual_seed(9)
        hidden = torch.randn(chunk, STREAMS * HIDDEN, generator=g).to(torch.bfloat16)
        (root / "hidden.bin").write_bytes(hidden.view(torch.int16).numpy().tobytes())
        ours, theirs, streams_of, want, distance, tolerance = {}, {}, {}, {}, {}, {}
        for layer in KINDS:
            for n in rows:
                got = [run_tool(root, layer, [n], chunk, layout=MMA) for _ in range(args.repeat)]
                ours[layer, n] = min(r["step_seconds"] for r in got)
                streams = bf16_of_bits(got[0]["streams"]).reshape(n, STREAMS * HIDDEN)
                seconds, want[layer, n] = layer_seconds(model, layer, hidden[:n].float(), args.repeat)
                theirs[layer, n, "float32"] = seconds
                streams_of[layer, n] = streams
        if "bfloat16" in dtypes:
            model.to(torch.bfloat16)
            with pytest.MonkeyPatch.context() as mp:
                convolve_bf16_in_float32(mp)
                for layer in KINDS:
                    for n in rows:
                        seconds, twin = layer_seconds(model, layer, hidden[:n].float(), args.repeat)
                        theirs[layer, n, "bfloat16"] = seconds
                        ties = near_ties(want[layer, n], twin, model.config.text_config)
                        keep = [t for t in range(n) if t not in ties]
                        exact, twin = want[layer, n][0][keep], twin[0][keep]
                        tolerance[layer, n] = (2 * (twin - exact).abs().max().item() + exact.abs().max().item() / 512
                                               if keep else float("nan"))
                        distance[layer, n] = ((streams_of[layer, n][keep] - exact).abs().max().item()
                                              if keep else float("nan"), len(ties))

    print(f"one qwen4x layer (hidden {HIDDEN}, {STREAMS} streams, 4 experts of 640, 2 a token), one step of R rows "
          f"from position 0 (chunk {chunk}, layout mma), best of {args.repeat}; "
          f"transformers on {torch.get_num_threads()} threads")
    head = f"{'layer':<19}{'R':>4}{'pelk rows/s':>13}"
    for d in dtypes:
        head += f"{'tf ' + d + ' rows/s':>22}{'ratio':>8}"
    print(head + f"{'largest distance':>18}{'tolerance':>11}{'ties':>6}")
    for layer, name in KINDS.items():
        for n in rows:
            mine = n / ours[layer, n]
            line = f"{name:<19}{n:>4}{mine:>13.1f}"
            for d in dtypes:
                peer = n / theirs[layer, n, d]
                line += f"{peer:>22.1f}{mine / peer:>8.3f}"
            if (layer, n) in tolerance:
                far, ties = distance[layer, n]
                line += f"{far:>18.2e}{tolerance[layer, n]:>11.2e}{ties:>6}"
            else:
                line += f"{(streams_of[layer, n] - want[layer, n][0]).abs().max().item():>18.2e}{'-':>11}{'-':>6}"
            print(line)
    print()
    from skinny import measure  # imports its drivers (and torch) on the way

    measure(repeat=args.skinny_repeat)


if __name__ == "__main__":
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    main()
