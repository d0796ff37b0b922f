"""The lossless KV cache under vLLM on the simulated device: bytes per token of a layer against bf16, a
decode step's µs per layer through `forward` beside torch's scaled-dot-product attention on the CPU
over the same keys and values, and the metadata build's µs for 256 prefill requests.

    LD_LIBRARY_PATH=build/sim PELK_GPU_LIB=build/gpulib/libpelk_gpu_cuda13.so \
        .venv/bin/python bench/vllm_kv/run.py [--context N] [--batch B] [--repeat K]

The cache's bytes are its pages (16 x KV heads x the cell a leaf) plus the two extra memories as
`make_extra` sizes them: the first from the chunks real-looking keys and values took (status word 5),
the second at the share the tables give a model without hard tokens.
"""

import argparse
import ctypes
import os
import pathlib
import statistics
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))

import torch  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--context", type=int, default=512)
    ap.add_argument("--batch", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    build = pathlib.Path(os.environ.get("PELK_BUILD", ROOT / "build"))
    ctypes.CDLL(str(build / "sim" / "libcuda.so.1"), mode=ctypes.RTLD_GLOBAL)
    os.environ.setdefault("PELK_GPU_LIB", str(build / "gpulib" / "libpelk_gpu_cuda13.so"))
    import fakevllm
    fakevllm.install()
    from pelk_gpu import kernels
    kernels._ext = kernels._Load()
    kernels.lib()
    from pelk_gpu import vllm_cache as C
    from tests.fixtures.vllm_kv_driver import Driver, Request, write_tables

    nq, nkv, hd = 16, 8, 128
    shapes = [(nq, nkv, hd)]
    B, ctx = a.batch, a.context
    per = -(-(ctx + 2) // C.PT)
    with tempfile.TemporaryDirectory() as tmp:
        tables = write_tables(pathlib.Path(tmp) / "t.npz", shapes)
        d = Driver(tables, shapes, blocks=B * per + 1, mml=max(ctx + 16, 1024), batched=ctx * B, seqs=max(B, 256),
                   chunks=1 << 16, lumps=1 << 10)
        g = torch.Generator().manual_seed(0)
        scale = torch.exp(torch.randn(nkv, hd, generator=g) * 0.7)

        def kv(n):
            k = torch.randn(n, nkv, hd, generator=g) * scale
            k[:, :, :3] *= 12
            return k.to(torch.bfloat16), torch.randn(n, nkv, hd, generator=g).to(torch.bfloat16)

        reqs = [Request(list(range(1 + i * per, 1 + (i + 1) * per)), 0, ctx) for i in range(B)]
        k, v = kv(B * ctx)
        d.step(reqs, [(torch.randn(B * ctx, nq, hd, generator=g).to(torch.bfloat16), k, v)])
        words = C._MONITORS[0].read()
        leaves = B * ctx // C.PT
        page = C.cell_bytes(C.leaf_heads(nkv, hd), C.bay_of(C.leaf_heads(nkv, hd)), nkv) * nkv
        first = words[5] * (C.CH * 4 + 4) / (B * ctx)
        second = C.second_percent({"heads": C.leaf_heads(nkv, hd), "layers": 32}) / 100 * page  # a 32-layer model
        cache = page + first + second
        bf16 = 2 * 2 * nkv * hd
        print(f"bytes per token of a layer ({nkv} KV heads of {hd}): pages {page}, first extra memory {first:.1f} "
              f"({words[5]} chunks for {leaves} leaves), second {second:.1f}; total {cache:.1f} against bf16's "
              f"{bf16}: {cache / bf16:.3f}")

        # decode: one token per request, through forward, against SDPA over the same keys and values
        dec = [Request(r.blocks, ctx, 1) for r in reqs]
        layer, impl, cache_t = d.layers[0], d.impls[0], d.caches[0]
        q = torch.randn(B, nq, hd, generator=g).to(torch.bfloat16)
        k1, v1 = kv(B)
        d.step(dec, [(q, k1, v1)])
        md = d.builder.build(0, d.common([Request(r.blocks, ctx, 1) for r in reqs]))
        out = torch.empty_like(q)
        times = []
        for _ in range(a.repeat):
            t = time.perf_counter()
            impl.forward(layer, q, k1, v1, cache_t, md, out)
            times.append(time.perf_counter() - t)
        pk, pv = d.plain[0]
        keys = torch.stack([pk[r.blocks].reshape(-1, nkv, hd)[:ctx + 1] for r in reqs]).float()
        values = torch.stack([pv[r.blocks].reshape(-1, nkv, hd)[:ctx + 1] for r in reqs]).float()
        kk = keys.transpose(1, 2).repeat_interleave(nq // nkv, 1)
        vv = values.transpose(1, 2).repeat_interleave(nq // nkv, 1)
        qq = q.float().unsqueeze(2)
        peer = []
        for _ in range(a.repeat):
            t = time.perf_counter()
            torch.nn.functional.scaled_dot_product_attention(qq, kk, vv, scale=impl.scale)
            peer.append(time.perf_counter() - t)
        us, pus = statistics.median(times) * 1e6, statistics.median(peer) * 1e6
        print(f"decode step of {B} requests at {ctx} tokens, one layer: forward {us:.0f} µs (simulated device), "
              f"torch SDPA on the CPU {pus:.0f} µs: {us / pus:.1f}x")

        # the metadata build of 256 prefill requests
        many = [Request([1 + (i % (B * per))], 0, 8) for i in range(256)]
        cm = d.common(many)
        times = []
        for _ in range(a.repeat):
            t = time.perf_counter()
            d.builder.build(0, cm)
            times.append(time.perf_counter() - t)
        print(f"build of 256 prefill requests: {statistics.median(times) * 1e6:.0f} µs")


if __name__ == "__main__":
    main()
