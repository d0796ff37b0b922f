"""The lossless KV cache under vLLM's call order, on the built library and the simulated device.

Over steps mixing decodes and prefills, shared prefixes, a chunked prefill, reused blocks and a plan
of three groups: every decode row is torch's float32 attention over the plain keys and values, rounded
to bf16, within one unit in the last place; every prefill row is bit for bit what FlashAttention's
varlen function (the fake's, torch's SDPA) gives over a plain bf16 copy of the same cache; and after
every step the cache gives back every written key and value bit for bit.
"""

import math
import sys

import pytest
import torch

from tests.conftest import ROOT
from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))
import fakevllm  # noqa: E402

fakevllm.install()

from pelk_gpu import vllm_cache as C  # noqa: E402
from tests.fixtures.vllm_kv_driver import Driver, Request, fresh_cache, write_tables  # noqa: E402,F401
from vllm.v1.attention.backends import fa_utils  # noqa: E402

pytestmark = [pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built"),
              pytest.mark.usefixtures("lib", "fresh_cache")]

# (query heads, KV heads, head size) of each layer: one work area serves all layers, so a model's layers
# share their KV heads and head size; the groups of query heads differ.
M128 = [(16, 2, 128), (4, 2, 128), (2, 2, 128)]
M256 = [(4, 1, 256), (1, 1, 256)]


def real_looking(n, H, D, g, outliers=True):
    """Keys with per-channel scales and a few outlier channels, as models make them."""
    scale = torch.exp(torch.randn(H, D, generator=g) * 0.7)
    x = torch.randn(n, H, D, generator=g) * scale
    if outliers:
        x[:, :, :3] *= 12
    return x.to(torch.bfloat16)


def qkv_of(shapes, n, g):
    return [(torch.randn(n, nq, hd, generator=g).to(torch.bfloat16), real_looking(n, nkv, hd, g),
             torch.randn(n, nkv, hd, generator=g).to(torch.bfloat16)) for nq, nkv, hd in shapes]


def decode_reference(q, pk, pv, leaves, length, scale):
    """torch's float32 attention of one query token over the plain keys and values, rounded to bf16."""
    keys = pk[leaves].reshape(-1, *pk.shape[2:])[:length].float()
    values = pv[leaves].reshape(-1, *pv.shape[2:])[:length].float()
    group = q.size(0) // keys.size(1)
    k = keys.transpose(0, 1).repeat_interleave(group, 0)
    v = values.transpose(0, 1).repeat_interleave(group, 0)
    o = torch.nn.functional.scaled_dot_product_attention(q.float().unsqueeze(1), k, v, scale=scale)
    return o.squeeze(1).to(torch.bfloat16)


def within_one_ulp(got, want):
    """One bf16 unit in the last place; where a head's output cancels to near zero, the unit is taken at
    2^-8 of that head's largest output, the reach of a float32 sum taken in another order."""
    g, w = got.float(), want.float()
    floor = w.abs().amax(-1, keepdim=True) * 2.0 ** -8
    m = torch.maximum(torch.maximum(g.abs(), w.abs()), floor).clamp(min=2.0 ** -126)
    ulp = torch.exp2(torch.floor(torch.log2(m)) - 7)
    return bool(((g - w).abs() <= ulp).all())


def check_step(d, reqs, qkv, outs, exact=False):
    cm = d.common(reqs)
    decodes = 0 if exact else next((i for i, r in enumerate(reqs) if r.new > 1), len(reqs))
    for li, ((q, k, v), out, impl) in enumerate(zip(qkv, outs, d.impls)):
        pk, pv = d.plain[li]
        for i in range(decodes):
            leaves = cm.block_table_tensor[i].tolist()
            want = decode_reference(q[i], pk, pv, leaves, reqs[i].context + 1, impl.scale)
            assert within_one_ulp(out[i], want), (li, i)
        if decodes < len(reqs):
            a = decodes  # the prefill rows start after the decode tokens, one a decode request
            qs = cm.query_start_loc[a:] - cm.query_start_loc[a]
            want = torch.full_like(q[a:], float("nan"))
            fa_utils.flash_attn_varlen_func(
                q=q[a:], k=pk, v=pv, out=want, cu_seqlens_q=qs, max_seqlen_q=0, seqused_k=cm.seq_lens[a:],
                max_seqlen_k=0, softmax_scale=impl.scale, causal=True, alibi_slopes=None, window_size=[-1, -1],
                block_table=cm.block_table_tensor[a:], softcap=0, scheduler_metadata=None, fa_version=2,
                q_descale=None, k_descale=None, v_descale=None, num_splits=0, s_aux=None)
            assert torch.equal(out[a:].view(torch.int16), want.view(torch.int16)), li
        assert not out.isnan().any()
    check_round_trip(d)


def check_round_trip(d):
    """Every written leaf comes back bit for bit, at the slots written since it was last handed out."""
    leaves = sorted(set(d.mask.any(1).nonzero().view(-1).tolist()))
    for li in range(len(d.layers)):
        ok, ov = d.unpack(li, leaves)
        pk, pv = d.plain[li]
        m = d.mask[leaves]
        for got, want in ((ok, pk), (ov, pv)):
            assert torch.equal(got[m], want[leaves].view(torch.int16)[m]), li


def blocks_for(alloc, tokens, bs):
    return [next(alloc) for _ in range(math.ceil(tokens / bs))]


@pytest.mark.parametrize("shapes, block_size, exact", [(M128, 16, False), (M256, 32, False), (M128, 32, True)],
                         ids=["128-16", "256-32", "128-32-exact"])
def test_six_steps_against_torch(tmp_path, shapes, block_size, exact):
    tables = write_tables(tmp_path / "t.npz", shapes)
    d = Driver(tables, shapes, block_size=block_size, blocks=64, exact=exact, mml=128, batched=1, seqs=16)
    g = torch.Generator().manual_seed(block_size)
    alloc = iter(range(1, 64))
    bs = block_size
    A = blocks_for(alloc, 64, bs)
    B = blocks_for(alloc, 64, bs)
    C_ = [A[0]] + blocks_for(alloc, 64 - bs, bs)  # C and D share A's first block from the prefix cache
    D_ = [A[0]] + blocks_for(alloc, 64 - bs, bs)
    E = blocks_for(alloc, 64, bs)
    G = [blocks_for(alloc, 64, bs) for _ in range(4)]

    def step(reqs):
        n = sum(r.new for r in reqs)
        qkv = qkv_of(shapes, n, g)
        outs = d.step(reqs, qkv)
        check_step(d, reqs, qkv, outs, exact)
        return d.md

    step([Request(A, 0, 40), Request(B, 0, 20)])
    step([Request(A, 40, 1), Request(B, 20, 12)])  # a decode and a continued chunked prefill
    step([Request(A, 41, 1), Request(B, 32, 1), Request(C_, bs, 9), Request(D_, bs, 12)])
    step([Request(A, 42, 1), Request(B, 33, 1), Request(C_, bs + 9, 1), Request(D_, bs + 12, 1), Request(E, 0, 30)])
    d.release(B)  # B is done; its blocks go to F
    md = step([Request(A, 43, 1), Request(C_, bs + 10, 1), Request(D_, bs + 13, 1), Request(E, 30, 1),
               Request(B, 0, 33)] + [Request(x, 0, 50) for x in G])
    if not exact:
        assert md.lazy is not None and md.g_real == 3 and len(md.groups) == 3  # a deferred plan of 3 groups
    step([Request(A, 44, 1), Request(C_, bs + 11, 1), Request(D_, bs + 14, 1), Request(E, 31, 1),
          Request(B, 33, 1)] + [Request(x, 50, 1) for x in G])
    assert C.RELEASED[0] == len(B) * d.ratio


# ---- the geometry both sides share -------------------------------------------------------------

@pytest.mark.parametrize("H", [1, 2, 4, 8, 16])
def test_the_cache_s_sizes_are_the_library_s(H):
    from pelk_gpu import _native as N
    bay = C.free_bay(H)
    assert N.kv_leaf_bytes(H, 128, bay) == C.leaf_bytes(H, bay) == C.leaf_bytes(H, 0)
    assert N.kv_leaf_bytes(H, 128, bay + 1) == C.leaf_bytes(H, bay + 1) == C.leaf_bytes(H, 0) + 128


@pytest.mark.parametrize("chunks, lumps, heads, first, second", [
    (2, 0, 0, 544, None), (1, 0, 0, 288, None), (0, 0, 0, 0, None), (1, 1, 1, 288, 2080), (1, 2, 1, 288, 4128)])
def test_extra_memory_sizes(chunks, lumps, heads, first, second):
    from pelk_gpu import _native as N
    e = N.Extra(chunks, None, lumps, heads)
    assert e.buf.numel() == first and (None if e.raw is None else e.raw.numel()) == second
    assert e.ent.shape == (chunks, 64) and e.owner.numel() == chunks
    assert N._esc(e)[1:] == (chunks, e.second_ptr, lumps) and (N._esc(e)[0] == 0) == (chunks == 0)
    assert e.second_ptr == (0 if e.raw is None else e.raw.data_ptr())


def test_status_words_and_refused_extra_memories():
    from pelk_gpu import _native as N
    assert (N.kv_status_words(), N.kv_status_words(0), N.kv_second_aux_at(), N.kv_second_aux_at(5)) == (
        4096, 16, 2056, 21)
    assert [N.kv_aux_of(torch.zeros(n)) for n in (4096, 16, 17, 15)] == [2040, 0, 0, -1]
    assert N._esc(None) == (0, 0, 0, 0)
    with pytest.raises(AssertionError, match="the extra memory is made for at least one KV head"):
        N.Extra(1, None, 5, 0)
