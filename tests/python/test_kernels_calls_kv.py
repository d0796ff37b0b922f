"""The paged KV-cache front ends of the binding, on the built library and the simulated device.

Keys and values go into the compressed cache with kv_write and must come back bit for bit through
kv_unpack and kv_gather; kv_work_put places new tokens in the work area; kv_decode must give the
attention torch computes over the same keys and values.
"""
import ctypes
import os

import pytest
import torch

from conftest import BUILD
from pelk_gpu import _native as N
from pelk_gpu import kernels as K
from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)

pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built")

H, D, LEAVES, TOKENS = 2, 128, 4, 40


def bases(x):
    """Per (head, channel) the first class of the window of 8 classes that holds the most values."""
    cls = ((x.view(torch.int16).to(torch.int32) >> 8) & 127).reshape(-1, H * D)
    hist = torch.zeros(H * D, 128, dtype=torch.int64)
    hist.scatter_add_(1, cls.T.to(torch.int64), torch.ones_like(cls.T, dtype=torch.int64))
    c = torch.cat([torch.zeros(H * D, 1, dtype=torch.int64), hist.cumsum(1)], 1)
    return torch.argmax(c[:, 8:129] - c[:, :121], 1).to(torch.uint8).reshape(H, D)


class Layer:
    def __init__(self, seed=0):
        g = torch.Generator().manual_seed(seed)
        self.key = (torch.randn(TOKENS, H, D, generator=g) * 2).to(torch.bfloat16)
        self.value = torch.randn(TOKENS, H, D, generator=g).to(torch.bfloat16)
        self.bay = N.kv_free_bay(H, D)
        self.store = torch.empty(LEAVES, N.kv_leaf_bytes(H, D, self.bay), dtype=torch.uint8)
        self.kbase, self.vbase = bases(self.key), bases(self.value)
        self.extra = N.Extra(16, None, 2, H * D // 128)
        self.status = torch.zeros(N.kv_status_words(64), dtype=torch.int32)
        self.lost = torch.zeros(1, dtype=torch.int32)
        self.cells = torch.arange(TOKENS, dtype=torch.int64)

    def write(self):
        N.kv_write(self.key, self.value, self.cells, self.store, self.store.stride(0), self.kbase, self.vbase,
                   self.bay, self.extra, 0, self.status, self.lost)


@pytest.fixture(scope="module")
def layer(lib):
    t = Layer()
    t.write()
    return t


def padded(x):
    """Tokens of x laid out in whole leaves of 16, as the cache holds them."""
    out = torch.zeros(LEAVES * 16, H, D, dtype=x.dtype)
    out[:TOKENS] = x
    return out.view(LEAVES, 16, H, D)


def test_written_tokens_come_back_bit_for_bit(layer):
    leaves = torch.tensor([2, 0, 1], dtype=torch.int32)
    out_k = torch.empty(3, 16, H, D, dtype=torch.int16)
    out_v = torch.empty_like(out_k)
    N.kv_unpack(layer.store, layer.store.stride(0), leaves, layer.kbase, layer.vbase, layer.bay, layer.extra,
                out_k, out_v)
    want_k, want_v = padded(layer.key).view(torch.int16), padded(layer.value).view(torch.int16)
    assert int(layer.lost[0]) == 0
    assert torch.equal(out_k[1:], want_k[:2]) and torch.equal(out_v[1:], want_v[:2])
    assert torch.equal(out_k[0, :8], want_k[2, :8]) and torch.equal(out_v[0, :8], want_v[2, :8])


def test_gather_and_work_put_fill_the_work_area(layer):
    work = torch.zeros(4, 16, H, 2 * D, dtype=torch.bfloat16)
    leaves, dst = torch.tensor([0, 1], dtype=torch.int32), torch.tensor([3, 1, 0], dtype=torch.int32)
    N.kv_gather(layer.store, layer.store.stride(0), leaves, dst, layer.kbase, layer.vbase, layer.bay, layer.extra,
                work)
    assert torch.equal(work[3, :, :, :D], layer.key[:16]) and torch.equal(work[3, :, :, D:], layer.value[:16])
    assert torch.equal(work[1, :, :, :D], layer.key[16:32])
    g = torch.Generator().manual_seed(5)
    wide = torch.randn(3, 2 * H * D, generator=g).to(torch.bfloat16)
    key, value = wide[:, :H * D].view(3, H, D), wide[:, H * D:].view(3, H, D)  # token stride past H D
    N.kv_work_put(key, value, torch.tensor([0, 17, 33]), work)
    assert torch.equal(work[0, 0, :, :D], key[0]) and torch.equal(work[1, 1, :, D:], value[1])
    assert torch.equal(work[2, 1, :, :D], key[2])


def test_decode_is_attention_over_the_cache(layer):
    G, B = 2, 2
    lens = torch.tensor([TOKENS, 20], dtype=torch.int32)
    table = torch.tensor([[0, 1, 2], [0, 1, 0]], dtype=torch.int32)
    g = torch.Generator().manual_seed(6)
    q = torch.randn(B, H * G, D, generator=g).to(torch.bfloat16)
    out = torch.empty_like(q)
    shares = N.kv_decode_shares(B, H, 3)
    ws = N.kv_decode_workspace(B, H, G, shares)
    scale = D ** -0.5
    N.kv_decode(q, layer.store, layer.store.stride(0), layer.kbase, layer.vbase, table, lens, shares, H, G,
                layer.bay, layer.extra, scale, out, ws)
    for b in range(B):
        n = int(lens[b])
        k, v = layer.key[:n].float(), layer.value[:n].float()  # both sequences use leaves 0, 1 from the start
        qs = q[b].float().view(H, G, D)
        att = torch.softmax(torch.einsum("hgd,thd->hgt", qs, k) * scale, -1)
        want = torch.einsum("hgt,thd->hgd", att, v).reshape(H * G, D)
        torch.testing.assert_close(out[b].float(), want, rtol=2e-2, atol=2e-2)
    assert ws.data_ptr() in N._WS_SEEN


def test_refusals(layer):
    t = layer
    status16 = torch.zeros(16, dtype=torch.int32)
    q = torch.zeros(1, H, D, dtype=torch.bfloat16)
    ws = torch.zeros(N.kv_decode_workspace_bytes(1, H, 1, 1), dtype=torch.uint8)
    dirty = ws.clone()
    dirty[0] = 1
    # The allocator may give it the address of an earlier test's workspace, which the front end has
    # checked once already and would not check again.
    N._WS_SEEN.discard(dirty.data_ptr())
    lens = torch.tensor([1], dtype=torch.int32)
    table = torch.zeros(1, 1, dtype=torch.int32)
    cases = [
        (lambda: N.kv_write(t.key.transpose(1, 2), t.value, t.cells, t.store, 0, t.kbase, t.vbase, 0, None, 0,
                            t.status), "key, value [tokens, H, D] with contiguous heads"),
        (lambda: N.kv_write(t.key, t.value, t.cells, t.store, 0, t.kbase.to(torch.int8), t.vbase, 0, None, 0,
                            t.status), "slot_mapping int64, the tables uint8 [H, D]"),
        (lambda: N.kv_write(t.key, t.value, t.cells, t.store, 0, t.kbase, t.vbase, 0, None, 0,
                            torch.zeros(17, dtype=torch.int32)), "status int32 as kv_status_words makes it"),
        (lambda: N.kv_release(t.store, 0, LEAVES, torch.tensor([1]), H, 0, None, 0, status16),
         "blocks int32, status int32 as kv_status_words makes it"),
        (lambda: N.kv_unpack(t.store, 0, torch.tensor([0], dtype=torch.int32), t.kbase, t.vbase, 0, None,
                             torch.empty(1, 16, H, D, dtype=torch.int16), torch.empty(1, 16, H, 64, dtype=torch.int16)),
         "blocks int32 [n], out [n, 16, H, D]"),
        (lambda: N.kv_gather(t.store, 0, torch.tensor([0], dtype=torch.int32), torch.tensor([0], dtype=torch.int32),
                             t.kbase, t.vbase, 0, None, torch.zeros(1, 16, H, 2 * D)),
         "blocks, dst int32 [n], out bf16 [blocks, 16, H, 2 D]"),
        (lambda: N.kv_work_put(t.key, t.value, t.cells.int(), torch.zeros(4, 16, H, 2 * D, dtype=torch.bfloat16)),
         "slot_mapping int64, out bf16 [blocks, 16, H, 2 D]"),
        (lambda: N.kv_decode(q, t.store, 0, t.kbase, t.vbase, table, lens, 1, H, 2, 0, None, 1.0, q, ws),
         "q and out [B, H G, D] with contiguous heads"),
        (lambda: N.kv_decode(q, t.store, 0, t.kbase, t.vbase, table.long(), lens, 1, H, 1, 0, None, 1.0, q, ws),
         "block_table int32 [B, blocks], seq_lens int32 [B]"),
        (lambda: N.kv_decode(q, t.store, 0, t.kbase, t.vbase, table, lens, 1, H, 1, 0, None, 1.0, q, ws[:-1]),
         "workspace uint8 of kv_decode_workspace_bytes"),
        (lambda: N.kv_decode(q, t.store, 0, t.kbase, t.vbase, table, lens, 1, H, 1, 0, None, 1.0, q, dirty),
         "workspace zero-filled (kv_decode_workspace)"),
        (lambda: N.attn_decode(torch.zeros(1, 96), *[q] * 3, [0, 0, 0], *[q] * 3, [0, 0, 0], q, q, 0, 1, 1, 1, 1.0, q),
         "head_dim 64 or 128, up to 16 queries a KV head"),
        (lambda: N.attn_decode(q, *[q] * 3, [0, 0], *[q] * 3, [0, 0, 0], q, q, 0, 1, 1, 1, 1.0, q),
         "the mma pack's parameters"),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == text
    assert dirty.data_ptr() not in N._WS_SEEN


def test_extra_memories_and_status_arithmetic(lib):
    e = N.Extra(2)
    assert e.buf.numel() == 544 and e.ent.shape == (2, 64) and e.raw is None and e.second_ptr == 0
    assert N._esc(None) == (0, 0, 0, 0) and N._esc(N.Extra(0))[0] == 0
    assert N.Extra(1, None, 2, 1).raw.numel() == 4128
    with pytest.raises(AssertionError, match="^the extra memory is made for at least one KV head$"):
        N.Extra(1, None, 5, 0)
    assert [N.kv_aux_of(torch.zeros(n)) for n in (4096, 16, 17, 15)] == [2040, 0, 0, -1]
    assert (N.kv_status_words(0), N.kv_second_aux_at(5)) == (16, 21)
    assert 0 <= N.kv_free_bay(8) <= 1023
