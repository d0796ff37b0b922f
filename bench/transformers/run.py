"""Logits per second of a tiny Qwen3 packed in place by `compress`, on the simulated device, beside
the same unpacked transformers model on the CPU, measured in the same run; and the packs' bits per
weight beside bf16's 16.

    .venv/bin/python bench/transformers/run.py [BUILD_DIR] [--repeat K]

Build first: ninja -C BUILD_DIR pelk_gpu_cuda13 pelk_sim_cuda. Two roads are timed: exact (every
product on the decoded weight) and the default (merged projections, the library's own choice of
product). A figure is prompt tokens through the whole forward per second, the median of K runs, for
prompts of 16 and 512 tokens; the ratio is packed over unpacked. The simulated device runs the GPU
kernels on the CPU, so the ratios say what the host path and the decodes cost here, not a GPU's speed.
"""

import argparse
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]


def tokens_per_second(model, ids, repeat):
    import torch
    runs = []
    with torch.no_grad():
        model(ids)  # the first call warms the caches
        for _ in range(repeat):
            start = time.perf_counter()
            model(ids)
            runs.append(time.perf_counter() - start)
    return ids.numel() / statistics.median(runs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    sys.path[:0] = [str(ROOT), str(ROOT / "tests")]
    import os
    os.environ["PELK_BUILD"] = args.build
    import torch
    from tests.fixtures import packed_models as F
    from pelk_gpu import model as pm
    if not F.have_gpu_library():
        sys.exit(f"the GPU library and the simulator are not built under {args.build}")
    F.gpu_library()
    plain = F.tiny_model("qwen3")
    roads = {"exact": pm.compress(F.tiny_model("qwen3"), exact=True),
             "default": pm.compress(F.tiny_model("qwen3"), compile=False)}
    print(f"{'road':8} {'prompt':>6} {'packed tok/s':>13} {'transformers tok/s':>19} {'ratio':>6}")
    for tokens in (16, 512):
        ids = torch.randint(0, 256, (1, tokens), generator=torch.Generator().manual_seed(tokens))
        base = tokens_per_second(plain, ids, args.repeat)
        for name, model in roads.items():
            packed = tokens_per_second(model, ids, args.repeat)
            print(f"{name:8} {tokens:6} {packed:13.1f} {base:19.1f} {packed / base:6.3f}")
    for name, model in roads.items():
        packs = {id(m.p): m.p for m in model.modules() if isinstance(m, (pm.GLinear, pm.GEmbedding))}
        weights = sum(p.n for p in packs.values())
        bits = sum(p.nbytes() * 8 for p in packs.values())
        print(f"{name:8} packed weights: {bits / weights:.2f} bits per weight (bf16: 16)")


if __name__ == "__main__":
    main()
