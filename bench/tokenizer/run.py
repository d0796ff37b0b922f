"""Encode throughput, single-threaded, of our tokenizer beside Python `tokenizers` on the same
texts, for tokenizers of the kinds the engine's families use.

    .venv/bin/python bench/tokenizer/run.py [BUILD_DIR] [--seconds S]
"""

import argparse
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

os.environ.setdefault("RAYON_NUM_THREADS", "1")
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import test_tokenizer_kinds as kinds  # noqa: E402

KINDS = ["large_vocabulary", "qwen3", "llama3", "nemotron", "llama2_sentencepiece", "gemma_sentencepiece",
         "gemma_many_added", "metaspace_first"]


def bench_texts(total_bytes=1_000_000, seed=5):
    """Documents of prose, code and mixed scripts, a few kilobytes each."""
    rng = random.Random(seed)
    lines = kinds.TRAIN_TEXT.splitlines() + [f for f in kinds.FRAGMENTS if len(f) > 3]
    texts, size = [], 0
    while size < total_bytes:
        doc = " ".join(rng.choice(lines) for _ in range(rng.randint(20, 60)))
        texts.append(doc)
        size += len(doc.encode())
    return texts, size


def reference_rate(tok, texts, size, seconds):
    rounds, start = 0, time.perf_counter()
    while True:
        for t in texts:
            tok.encode(t, add_special_tokens=False)
        rounds += 1
        elapsed = time.perf_counter() - start
        if elapsed >= seconds:
            return size * rounds / elapsed / 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.environ.get("PELK_BUILD", str(ROOT / "build")))
    ap.add_argument("--seconds", type=float, default=2.0)
    args = ap.parse_args()
    tool = pathlib.Path(args.build) / "bench" / "tokenizer" / "tokenizer_bench"
    texts, size = bench_texts()
    print(f"encode, one thread, {size / 1e6:.2f} MB of text in {len(texts)} documents")
    print(f"{'tokenizer':24} {'ours MB/s':>10} {'tokenizers MB/s':>16} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as tmp:
        corpus = pathlib.Path(tmp) / "texts.jsonl"
        corpus.write_text("".join(json.dumps(t) + "\n" for t in texts))
        for name in KINDS:
            tok = kinds.build(name)
            path = pathlib.Path(tmp) / f"{name}.json"
            tok.save(str(path))
            out = subprocess.run([str(tool), str(path), str(corpus), str(args.seconds)],
                                 capture_output=True, text=True, check=True)
            ours = json.loads(out.stdout)["mb_per_s"]
            theirs = reference_rate(tok, texts, size, args.seconds)
            print(f"{name:24} {ours:10.2f} {theirs:16.2f} {ours / theirs:7.2f}")


if __name__ == "__main__":
    main()
