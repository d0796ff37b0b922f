"""The streaming prefill's rows a second on the simulated device, for one synthetic layer of
random experts of 2560 x 640 (none in the cache, so every expert with pairs is streamed through the
block ring or computed on the host), with the host share and without it, in the same run.

    PELK_BUILD=build .venv/bin/python bench/offload/streaming_prefill.py [--tokens T] [--experts E]
        [--k K] [--repeat R]

Needs `ninja -C build pelk_streaming_probe`. Rows are prompt tokens of the chunk; the figure is
tokens / seconds of the whole call (routing copy-back, sort, copies, products, the host's share).
"""
import argparse
import pathlib
import sys
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "python")]

from test_streaming_prefill import Body, Layer, Prefill, bf16_input, routing  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokens", type=int, default=128)
    ap.add_argument("--experts", type=int, default=128)
    ap.add_argument("--k", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=2)
    a = ap.parse_args()
    rng = np.random.default_rng(0)
    bodies = [Body(rng, 3, 3), Body(rng, 2, 1), Body(rng, 1, 2)]
    layer = Layer(bodies, [e % 3 for e in range(a.experts)], [-1] * a.experts)
    p = Prefill()
    p.set_layer(layer, a.k)
    x = bf16_input(rng, a.tokens)
    hot = list(range(8))
    ids, weights = routing(rng, a.tokens, a.k, lambda r, t: list(r.choice(hot, 1)) + [
        int(v) for v in r.choice(range(8, a.experts), a.k - 1, replace=False)])
    p.run(x[:1], ids[:1], weights[:1])
    results = {}
    for name, bound in (("with the host share", 12), ("without", 0)):
        best = None
        for _ in range(a.repeat):
            p.set_host_share(bound)
            t0 = time.perf_counter()
            p.run(x, ids, weights)
            dt = time.perf_counter() - t0
            best = dt if best is None else min(best, dt)
        s = p.state()
        results[name] = a.tokens / best
        extra = f", host {s['host_experts']} experts, {s['host_pairs']} pairs" if bound else ""
        print(f"{name:22s}: {a.tokens / best:10.1f} rows/s ({best * 1000:.0f} ms{extra})")
    print(f"ratio with/without: {results['with the host share'] / results['without']:.2f}")
    p.lib.pelk_sp_close(p.session)


if __name__ == "__main__":
    main()
