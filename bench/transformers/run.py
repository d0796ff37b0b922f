"""Logits per second of a tiny Qwen3 packed in place by `compress`, on the simulated device, beside
the same unpacked transformers model on the CPU, measured in the same run; and the packs' bits per
weight beside bf16's 16.

Then, for models loaded through the quantizer (`tfquant.from_pretrained`): bytes on disk of the
packed save beside transformers' own bf16 `save_pretrained` of the same model (a dense Qwen3 and a
Qwen3-MoE, tiny and small with hidden size 1024); the peak resident memory a load adds, each load
in a fresh process, beside a plain transformers load of the same directory; and prompt tokens per
second of the quantizer-loaded model beside the unpacked one.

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
import subprocess
import sys
import tempfile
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
    quantizer_lines(args.build, args.repeat)


SIZES = {"tiny": {}, "small": {"hidden_size": 1024, "intermediate_size": 2048, "moe_intermediate_size": 512,
                               "num_attention_heads": 8, "num_key_value_heads": 2}}

# One load in a fresh process: the peak resident memory it adds, in bytes.
# Linux's peak resident size is reset after the imports (clear_refs 5), so the figure is the load's.
PEAK = """
import sys
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests"]
import torch, transformers
from tests.fixtures import packed_models as F
F.gpu_library()
from pelk_gpu import tfquant

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
if sys.argv[3] == "pelk":
    tfquant.from_pretrained(sys.argv[2], layout="mma", compile=False)
else:
    transformers.AutoModelForCausalLM.from_pretrained(sys.argv[2], dtype=torch.bfloat16)
print(status("VmHWM") - before)
"""


def folder_bytes(path):
    return sum(f.stat().st_size for f in pathlib.Path(path).rglob("*") if f.is_file() and f.suffix == ".safetensors")


def peak(build, path, road):
    import os
    run = subprocess.run([sys.executable, "-c", PEAK, str(ROOT), str(path), road], capture_output=True, text=True,
                         env=dict(os.environ, PELK_BUILD=build, HF_HUB_OFFLINE="1"), check=True)
    return int(run.stdout.split()[-1])


def quantizer_lines(build, repeat):
    import torch
    import transformers as tf
    from tests.fixtures import packed_models as F
    from pelk_gpu import format as fm
    from pelk_gpu import tfquant
    ids = torch.randint(0, 256, (1, 64), generator=torch.Generator().manual_seed(64))
    print(f"\n{'model':16} {'bf16 save MB':>12} {'packed MB':>10} {'ratio':>6} {'bf16 load MB':>12} "
          f"{'pelk load MB':>12} {'ratio':>6} {'bf16 tok/s':>10} {'pelk tok/s':>10} {'ratio':>6}")
    with tempfile.TemporaryDirectory() as tmp:
        for family in ("qwen3", "qwen3_moe"):
            for size, overrides in SIZES.items():
                if family == "qwen3":
                    overrides = {k: v for k, v in overrides.items() if k != "moe_intermediate_size"}
                src = pathlib.Path(tmp) / f"{family}-{size}"
                F.tiny_model(family, **overrides).save_pretrained(src)
                model = tfquant.from_pretrained(str(src), layout="mma", compile=False)
                saved = fm.save_pretrained(model, pathlib.Path(tmp) / f"{family}-{size}-packed")
                plain = tf.AutoModelForCausalLM.from_pretrained(src, dtype=torch.bfloat16)
                disk = (folder_bytes(src), folder_bytes(saved))
                memory = (peak(build, src, "plain"), peak(build, src, "pelk"))
                speed = (tokens_per_second(plain, ids, repeat), tokens_per_second(model, ids, repeat))
                print(f"{family + ' ' + size:16} {disk[0] / 1e6:12.2f} {disk[1] / 1e6:10.2f} {disk[1] / disk[0]:6.3f} "
                      f"{memory[0] / 1e6:12.1f} {memory[1] / 1e6:12.1f} {memory[1] / max(memory[0], 1):6.3f} "
                      f"{speed[0]:10.1f} {speed[1]:10.1f} {speed[1] / speed[0]:6.3f}")


if __name__ == "__main__":
    main()
