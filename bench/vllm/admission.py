"""The admission check of prompts by KV room, per prompt, beside tokenizing the same prompt.

`vllm_gate.check` on prompts of 1,024 and 32,768 tokens (the tables' predictor over the prompt's
ids, the sum, the comparison with the room), in microseconds a prompt, beside the encode of the
same text by a byte-level BPE of `tokenizers` trained here, measured in the same run: the check's
share of what the server does with every prompt anyway. The KV tables are made here (per-token
counts of a 32,000-token vocabulary); where the package has no KV-tables module yet, the tests'
stand-ins serve.

    .venv/bin/python bench/vllm/admission.py [repeat]
"""
import importlib.util
import json
import os
import pathlib
import random
import sys
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT), str(ROOT / "tests" / "fakes" / "vllm")]

import fakevllm  # noqa: E402

fakevllm.install()

import pelk_gpu  # noqa: E402

if importlib.util.find_spec("pelk_gpu.kvplan") is None:
    from tests.python import kv_standins
    kvplan = kv_standins._kvplan({})
    sys.modules["pelk_gpu.kvplan"] = pelk_gpu.kvplan = kvplan
    sys.modules["pelk_gpu.vllm_cache"] = pelk_gpu.vllm_cache = kv_standins._vllm_cache(kvplan)

from tokenizers import Tokenizer, decoders, models, pre_tokenizers, trainers  # noqa: E402
from vllm.config import CacheConfig, VllmConfig  # noqa: E402
from vllm.config.model import ModelConfig  # noqa: E402
from vllm.v1.engine.input_processor import InputProcessor  # noqa: E402

from pelk_gpu import vllm_gate  # noqa: E402

WORDS = ("the cache holds keys and values of every token a prompt brings while the model answers it "
         "lossless packs decode to the very bits of the weights and every table is checked").split()
VOCAB = 32000


def text_of(n_words, seed):
    r = random.Random(seed)
    return " ".join(r.choice(WORDS) + (str(r.randrange(1000)) if r.random() < 0.2 else "") for _ in range(n_words))


def bpe():
    tok = Tokenizer(models.BPE())
    tok.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    tok.decoder = decoders.ByteLevel()
    tok.train_from_iterator([text_of(2000, i) for i in range(20)], trainers.BpeTrainer(vocab_size=2000))
    return tok


def tables(folder):
    r = np.random.default_rng(0)
    counts = r.integers(0, 8, size=(VOCAB, 2), dtype=np.int16)
    counts[::97] = 400  # a few tokens that need the second memory
    path = os.path.join(folder, "kvtab-bench.npz")
    meta = {"positions": 40960, "held_out_rate": {"k": 0.0004, "v": 0.0004}, "heads": 8, "layers": 32}
    with open(path, "wb") as f:
        np.savez(f, meta=np.array(json.dumps(meta)), counts=counts)
    return path


def per_prompt(f, repeat):
    f()
    start = time.perf_counter()
    for _ in range(repeat):
        f()
    return (time.perf_counter() - start) / repeat * 1e6


def main():
    repeat = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    tok = bpe()
    with tempfile.TemporaryDirectory() as folder:
        ac = {"pelk": {"kv": "lossless", "kv_tables": {"path": tables(folder)}}}
        mc = ModelConfig(model="bench", hf_config=object.__new__(type("C", (), {})), max_model_len=10 ** 6)
        ip = InputProcessor(VllmConfig(model_config=mc, cache_config=CacheConfig(num_gpu_blocks=10 ** 8),
                                       additional_config=ac))
        if vllm_gate.front(ip) is None:
            print("admission: the tables give no predictor (not active); nothing to measure")
            return 1
        print(f"{'tokens':>8} {'check us':>10} {'encode us':>10} {'check/encode':>13}")
        for tokens in (1024, 32768):
            text = text_of(tokens, 99)
            ids = tok.encode(text).ids
            while len(ids) < tokens:
                text += " " + text_of(tokens // 4, len(ids))
                ids = tok.encode(text).ids
            ids = ids[:tokens]
            cut = tok.decode(ids)
            check = per_prompt(lambda: vllm_gate.check(ip, ids), repeat)
            encode = per_prompt(lambda: tok.encode(cut), max(repeat // 10, 5))
            print(f"{tokens:>8,} {check:>10.1f} {encode:>10.1f} {check / encode:>13.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
