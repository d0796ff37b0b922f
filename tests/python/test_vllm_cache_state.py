"""The lossless KV cache's arithmetic and bookkeeping, without the GPU library: sizes, the back end's
answers, the status monitor's rings and thresholds, the release of blocks (and two threads at it),
the work plan against a plain next-fit, the builder's figures and the refusals with their texts."""

import logging
import random
import sys
import threading
import types

import pytest
import torch

from tests.conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))
import fakevllm  # noqa: E402

fakevllm.install()

from pelk_gpu import _device, _native  # noqa: E402
from pelk_gpu import vllm_cache as C  # noqa: E402
from tests.fixtures.vllm_kv_driver import fresh_cache  # noqa: E402,F401

pytestmark = pytest.mark.usefixtures("fresh_cache")
from vllm.config import ModelConfig, SchedulerConfig, VllmConfig, set_current_vllm_config  # noqa: E402
from vllm.v1.attention.backend import AttentionType  # noqa: E402
from vllm.v1.attention.backends.registry import AttentionBackendEnum, register_backend  # noqa: E402
from vllm.v1.kv_cache_interface import AttentionSpec, KVCacheLayout  # noqa: E402

GIB = 1 << 30


def vconfig(mml=4096, batched=8192, seqs=256):
    hf = types.SimpleNamespace(num_attention_heads=8, max_position_embeddings=mml)
    return VllmConfig(model_config=ModelConfig(model="tiny", hf_config=hf, max_model_len=mml),
                      scheduler_config=SchedulerConfig(max_num_batched_tokens=batched, max_num_seqs=seqs))


# ---- sizes --------------------------------------------------------------------------------------

@pytest.mark.parametrize("call, want", [
    (lambda: C.leaf_heads(8, 128), 8), (lambda: C.leaf_heads(4, 256), 8),
    (lambda: C.leaf_bytes(1, 0), 6272), (lambda: C.free_bay(1), 11),
    (lambda: C.leaf_bytes(2, 0), 12416), (lambda: C.free_bay(2), 7),
    (lambda: C.leaf_bytes(4, 0), 24832), (lambda: C.free_bay(4), 31),
    (lambda: C.leaf_bytes(8, 0), 49408), (lambda: C.free_bay(8), 15),
    (lambda: C.leaf_bytes(8, 15), 49408), (lambda: C.leaf_bytes(8, 16), 49536),
    (lambda: C.cell_bytes(8, 15, 8), 386), (lambda: C.cell_bytes(8, 15, 4), 772), (lambda: C.cell_bytes(1, 11), 392),
    (lambda: C.bay_of(8), 15),
    (lambda: C.store_percent({"heads": 8, "store": {"worst_chunks_per_layer_leaf": 3}}), 1.58),
    (lambda: C.store_percent({"heads": 8, "store": {"worst_chunks_per_layer_leaf": 100}}), 15.0),
    (lambda: C.store_percent({"heads": 8, "store": {"worst_chunks_per_layer_leaf": 0.5}}), 0.5),
    (lambda: C.store_percent({"heads": 8}), 1.3), (lambda: C.store_percent({}), 1.3),
    (lambda: C.store_percent(None), 1.3),
    (lambda: C.second_percent({"heads": 8, "layers": 32, "store": {"hard": 120}}), 1.55),
    (lambda: C.second_percent({"heads": 8, "layers": 32}), 0.26),
    (lambda: C.second_percent({"heads": 8}), 8.29), (lambda: C.second_percent({"heads": 8, "layers": 0}), 8.29),
    (lambda: C.hard_tokens(None), 0), (lambda: C.hard_tokens({"store": None}), 0),
    (lambda: C.aux_places(vconfig(batched=8192, seqs=256)), 3136),
    (lambda: C.aux_places(vconfig(batched=2048, seqs=128)), 2040), (lambda: C.aux_places(), 2040),
    (lambda: C._index(1), 1), (lambda: C._index(torch.device("cuda", 1)), 1), (lambda: C._index("cuda:1"), 1),
    (lambda: C._index("cuda"), _device.current()), (lambda: C._index(None), _device.current()),
    (lambda: C.leaves_of([3, 5], 2), [6, 7, 10, 11]), (lambda: C.leaves_of([3, 5]), [3, 5]),
    (lambda: C.leaves_of([3, 5], 0), [3, 5]),
    (lambda: C.work_blocks(vconfig(32768, 8192, 256)), 2048),
    (lambda: C.work_blocks(vconfig(32768, 8192, 256), True), 524288),
    (lambda: C.work_blocks(vconfig(4096, 16384, 8)), 1032), (lambda: C.work_blocks(vconfig(4096, 16384, 8), True), 2048),
])
def test_sizes(call, want):
    assert call() == want


def test_store_percent_needs_the_heads_when_not_given():
    with pytest.raises(KeyError, match="heads"):
        C.store_percent({"store": {"worst_chunks_per_layer_leaf": 3}})
    with pytest.raises(KeyError, match="worst_chunks_per_layer_leaf"):
        C.store_percent({"heads": 8, "store": {"hard": 1}})


@pytest.mark.parametrize("kv_heads, head_size, want", [(8, 128, 386), (4, 256, 772), (1, 128, 392), (16, 128, 386)])
def test_customize_spec_sizes_pages_for_leaves(kv_heads, head_size, want):
    spec = AttentionSpec(16, kv_heads, head_size, torch.bfloat16)
    got = C.PelkBackend.customize_spec(spec)
    assert (got.dtype, got.state_content_bytes, spec.state_content_bytes) == (torch.uint8, want, None)
    assert 16 * kv_heads * want >= C.leaf_bytes(C.leaf_heads(kv_heads, head_size), C.free_bay(C.leaf_heads(
        kv_heads, head_size)))
    assert C.PelkBackend.customize_spec(got) is got


def test_back_end_answers():
    B = C.PelkBackend
    cap = lambda major, minor: types.SimpleNamespace(major=major, minor=minor)  # noqa: E731
    assert [B.supports_head_size(h) for h in (128, 256, 64, 96, 192, 512)] == [True, True] + [False] * 4
    assert [B.supports_compute_capability(cap(*c)) for c in ((8, 0), (8, 6), (8, 9), (9, 0), (7, 5), (10, 0),
                                                             (12, 0))] == [True] * 4 + [False] * 3
    assert [B.supports_attn_type(t) for t in AttentionType] == [t == AttentionType.DECODER for t in AttentionType]
    assert B.get_supported_kernel_block_sizes() == [16] and B.get_supported_kernel_block_sizes() is not \
        B.get_supported_kernel_block_sizes()
    assert (B.get_name(), B.get_impl_cls(), B.get_builder_cls()) == ("CUSTOM", C.PelkImpl, C.PelkMetadataBuilder)
    assert B.supported_kv_cache_layouts() == (KVCacheLayout.LBNHC, KVCacheLayout.LBHNC, KVCacheLayout.BLNHC,
                                              KVCacheLayout.BLHNC)
    assert B.supported_kv_cache_dtypes == ["auto", "bfloat16"] and B.supported_dtypes == [torch.bfloat16]
    assert (B.forward_includes_kv_cache_update, B.supports_batch_invariance(), B.supports_kv_connector()) == (
        False, True, False)


@pytest.mark.parametrize("held, want", [(None, True), (C.BACKEND_PATH, True), ("other.plugin.Backend", False)])
def test_register(held, want):
    custom = AttentionBackendEnum.CUSTOM
    if held:
        register_backend(custom, held)
    assert C.register() is want
    assert custom.get_path() == (C.BACKEND_PATH if want else held)


def test_records_and_state():
    a = C.PelkMetadata(1, 0, 0, 1, torch.zeros(1), torch.zeros(1))
    b = C.PelkMetadata(1, 0, 0, 1, torch.zeros(1), torch.zeros(1))
    assert a.groups == [] and a.groups is not b.groups and (a.n_groups, a.g_real, a.lazy) == (None, None, None)
    w = C.WorkGroup(0, 1, None, None, 1, 1, None, None)
    assert w.shares == 0 and type(w.shares) is int and issubclass(C.PelkKVVerifyError, RuntimeError)
    assert list(vars(C._STATE)) == ["bay", "store_percent", "second_percent", "store_chunks", "second_lumps",
                                    "tables", "path", "verify", "exact", "layers", "max_leaves", "max_seqs",
                                    "invariant", "warming", "scheduler", "reuse", "early"]


# ---- the status monitor ---------------------------------------------------------------------------

def ring(m, head, entries, at):
    m.np[head] = len(entries)
    for i, leaf in enumerate(entries):
        m.np[at + i % m.aux] = leaf + 1


def test_monitor_rings(caplog):
    m = C.Monitor(torch.device("cuda", 0), 4)
    assert m.taken() == (0, 0) and m.lost() == (set(), False) and m.second_new() == set()
    ring(m, 12, [10, 11, 12, 13, 14, 15], 16)  # 6 entries through a ring of 4: entries 2 to 5 are left
    assert m.lost() == ({12, 13, 14, 15}, True) and m.seen == 6 and m.lost() == (set(), False)
    with caplog.at_level(logging.ERROR, "vllm.pelk"):
        ring(m, 13, [20, 21, 22, 23, 24, 25], 20)
        assert m.second_new() == {22, 23, 24, 25} and m.second_new() == set()
    assert [r.getMessage() for r in caplog.records] == [
        "pelk kv: 6 blocks used the lossless cache's second extra memory since the scheduler last looked, more "
        "than the 4 it tracks: the older ones keep it until their blocks are written again"]
    m2 = C.Monitor(torch.device("cuda", 0), 4)
    ring(m2, 12, [7, 7, 8], 16)  # the same leaf twice comes once
    assert m2.lost() == ({7, 8}, False)
    m2.np[12] = 1  # a count lower than seen: nothing, and the lower count is taken
    assert m2.lost() == (set(), False) and m2.seen == 1


@pytest.mark.parametrize("looks, scheduler, want", [  # the words set before each look
    ([[(5, 500)]], True, ["pelk kv: 50% of the lossless cache's first extra memory has been in use at once"]),
    ([[(5, 499)]], True, []),
    ([[(5, 950)], [(5, 1000)]], True, ["pelk kv: 95% of the lossless cache's first extra memory has been in use at once"]),
    ([[(11, 3)], [(11, 3)]], True, ["pelk kv: the lossless cache's second extra memory ran out 3 times (0% in use): the "
                                "requests that need it are preempted"]),
    ([[(11, 3), (8, 5)], []], False, ["pelk kv: the lossless cache's second extra memory ran out 3 times (500% in use): "
                                "the requests that need it are preempted, but the engine's scheduler is not Pelk's: "
                                "the values of those blocks are not what was written"]),
])
def test_monitor_thresholds(caplog, looks, scheduler, want):
    C._STATE.scheduler = scheduler
    C._STATE.early = True
    m = C.Monitor(torch.device("cuda", 0), 4)
    C._EXTRA[0] = types.SimpleNamespace(chunks=1000, lumps=0)
    with caplog.at_level(logging.INFO, "vllm.pelk"):
        m.observe()
        assert caplog.records == []
        for words in looks:
            for w, value in words:
                m.np[w] = value
            m.observe()
    assert [r.getMessage() for r in caplog.records] == want


def test_monitor_is_made_once_per_device(caplog):
    with caplog.at_level(logging.INFO, "vllm.pelk"):
        assert C.monitor(0) is C.monitor(torch.device("cuda", 0))
    assert [r.getMessage() for r in caplog.records] == ["pelk kv: tracking up to 2040 blocks a step"]


def test_gap_blocks_reads_two_bits_a_block():
    C.monitor(0)
    blocks = torch.tensor([0, 1, 15, 16, 40])
    assert not C.gap_blocks(0, blocks).any()
    C._MONITORS[0].lost_bits = torch.tensor([1 - 2 ** 31, 1], dtype=torch.int32)  # blocks 0, 15's 2nd bit, 16
    assert C.gap_blocks(0, blocks).tolist() == [True, False, False, True, False]


# ---- release ------------------------------------------------------------------------------------

@pytest.fixture
def releases(monkeypatch):
    """One layer's cache known; kv_release records the leaves each layer got."""
    got = []
    monkeypatch.setattr(_native, "kv_release", lambda *a: got.append((a[7], a[3].tolist())))
    C._STATE.layers = 2
    C._CACHES[1] = (torch.zeros(8, 4, dtype=torch.uint8), 1, 1)
    C._CACHES[0] = (torch.zeros(8, 4, dtype=torch.uint8), 0, 1)
    return got


def test_release_takes_4096_at_a_time_outside_reuse(releases, caplog):
    C.monitor(0)
    C.release(range(5000))
    with caplog.at_level(logging.INFO, "vllm.pelk"):
        assert C.release_pending() == 4096
    assert len(C._RELEASE) == 904 and C.RELEASED == [4096]
    assert [(layer, leaves[:2], len(leaves)) for layer, leaves in releases] == [(0, [0, 1], 4096), (1, [0, 1], 4096)]
    assert [r.getMessage() for r in caplog.records] == [
        "pelk kv: 4096 blocks that no request holds were released (4096 so far)"]
    C._STATE.reuse = True
    caplog.clear()
    assert C.release_pending() == 904 and C._RELEASE == [] and caplog.records == []


def test_release_waits_for_every_layer_and_for_no_capture(releases, monkeypatch):
    C.release([1, 2])
    del C._CACHES[1]
    assert C.release_pending() == 0 and C._RELEASE == [1, 2]
    C._STATE.reuse = True  # with reuse the known layers release at once
    monkeypatch.setattr(_device, "capturing", lambda: True)
    assert C.release_pending() == 0 and C._RELEASE == [1, 2]
    monkeypatch.setattr(_device, "capturing", lambda: False)
    assert C.release_pending() == 2 and releases == [(0, [1, 2])]
    C._CACHES.clear()
    C.release([3])
    assert C.release_pending() == 0 and C._RELEASE == []  # no cache at all: the taken leaves are dropped


def test_two_threads_release_and_drain_without_loss(releases):
    C._STATE.reuse = True
    appended = list(range(20000))

    def feed():
        for i in range(0, len(appended), 7):
            C.release(appended[i:i + 7])

    t = threading.Thread(target=feed)
    t.start()
    while t.is_alive():
        C.release_pending()
    t.join()
    C.release_pending()
    drained = [leaf for layer, leaves in releases if layer == 0 for leaf in leaves]
    assert drained == appended and C.RELEASED == [len(appended)]


def test_worker_hooks_wrap_once(monkeypatch):
    from vllm.v1.worker import gpu_worker
    assert C.release_early() and C.release_early() and C._STATE.early
    assert gpu_worker.Worker.execute_model._pelk_releases and not hasattr(
        gpu_worker.Worker.execute_model.__wrapped__, "__wrapped__")
    assert C.skip_warmup_writes() and C.skip_warmup_writes()
    seen = []

    def fails(*a):
        seen.append(C._STATE.warming)
        raise RuntimeError("warm-up failed")

    monkeypatch.setattr(gpu_worker.warmup_kernels, "__wrapped__", fails)
    w = gpu_worker.warmup_kernels
    inner = types.FunctionType(w.__code__, w.__globals__, closure=(types.CellType(fails),))
    with pytest.raises(RuntimeError, match="warm-up failed"):
        inner(None, None, None)
    assert seen == [1] and C._STATE.warming == 0


# ---- the work plan --------------------------------------------------------------------------------

def reference_groups(reqs, cap):
    """Plain next-fit: each request brings its own blocks and the shared whole context pages that no
    earlier request of the group brought; a group takes at least one request."""
    out, a = [], 0
    while a < len(reqs):
        seen, used, b = set(), 0, a
        while b < len(reqs):
            pages, own = reqs[b]
            need = own + len(set(pages) - seen)
            if b > a and used + need > cap:
                break
            used += need
            seen |= set(pages)
            b += 1
        out.append((a, b))
        a = b
    return out


def random_batch(rnd):
    n = rnd.randint(1, 7)
    shared = [rnd.randint(1, 6) for _ in range(3)]
    rows, lens, qsl = [], [], [0]
    for _ in range(n):
        ctx = rnd.choice([0, 5, 16, 32, 40, 48])
        new = rnd.randint(1, 40)
        whole = ctx // 16
        pages = [rnd.choice(shared) if rnd.random() < 0.6 else rnd.randint(10, 99) for _ in range(whole)]
        pages = list(dict.fromkeys(pages)) + [rnd.randint(100, 999) for _ in range(whole - len(set(pages)))]
        total = -(-(ctx + new) // 16)
        rows.append(pages + [rnd.randint(1000, 9999) for _ in range(total - whole)])
        lens.append(ctx + new)
        qsl.append(qsl[-1] + new)
    width = max(len(r) for r in rows)
    bt = torch.tensor([r + [0] * (width - len(r)) for r in rows], dtype=torch.int32)
    return bt, torch.tensor(lens, dtype=torch.int32), torch.tensor(qsl, dtype=torch.int32), rows, lens


def test_work_plan_equals_a_plain_next_fit():
    rnd = random.Random(5)
    for _ in range(200):
        bt, lens, qsl, rows, klen = random_batch(rnd)
        qlen = (qsl[1:] - qsl[:-1]).tolist()
        cap = rnd.randint(3, 12)
        wc = max((k - q) // 16 for k, q in zip(klen, qlen))
        w = max(-(-k // 16) for k in klen)
        reqs = [(r[:(k - q) // 16], -(-k // 16) - (k - q) // 16) for r, k, q in zip(rows, klen, qlen)]
        want = reference_groups(reqs, cap)
        P = C.work_prepare(bt, lens, qsl, int(qsl[-1]), wc, w, cap)
        a, got = torch.zeros((), dtype=torch.int64), []
        while int(a) < len(rows):
            b = C.work_next(P, a)
            got.append((int(a), int(b)))
            a = b
        assert got == want
        for a, b in got:  # every row of a group finds its pages where the group's table points
            g = C.work_group(P, torch.tensor(a), torch.tensor(b))
            src = dict(zip(g["dst"].tolist(), g["src"].tolist()))
            for r in range(a, b):
                for j, page in enumerate(reqs[r][0]):
                    assert src[int(g["table"][r, j])] == page
            assert g["lens"].tolist() == [k if a <= r < b else 0 for r, k in enumerate(klen)]


def test_work_next_edges():
    bt = torch.tensor([[7, 1], [7, 2], [3, 4]], dtype=torch.int32)
    lens, qsl = torch.tensor([20, 20, 40], dtype=torch.int32), torch.tensor([0, 4, 8, 48], dtype=torch.int32)
    P = C.work_prepare(bt, lens, qsl, 48, 1, 3, 3)
    assert int(C.work_next(P, torch.tensor(0))) == 2  # 7 once, then one own block each: 3 = cap fits exactly
    assert int(C.work_next(P, torch.tensor(2))) == 3 and int(C.work_next(P, torch.tensor(3))) == 3
    P = C.work_prepare(bt, lens, qsl, 48, 1, 3, 1)
    assert int(C.work_next(P, torch.tensor(0))) == 1  # too big alone: a group of its own


# ---- refusals -----------------------------------------------------------------------------------

def layer(**over):
    a = dict(layer_name="model.layers.0.self_attn.attn", num_heads=32, num_kv_heads=4, head_size=128,
             head_size_v=128, sliding_window=None, attn_type=AttentionType.DECODER)
    return types.SimpleNamespace(**{**a, **over})


DOES_NOT_HOLD = "pelk: kv lossless does not hold model.layers.0.self_attn.attn (head size {}, sliding window {}, {}) yet"
UNSUPPORTED = ("pelk kv: lossless does not hold ALiBi, a sliding window, a logit soft cap, attention sinks or KV "
               "sharing between layers yet: serve with kv off")


@pytest.mark.parametrize("call, error, text", [
    (lambda: C.PelkKVCacheMethod(None).create_weights(layer(num_heads=36)), ValueError,
     "pelk: kv lossless takes up to 8 query heads to a KV head; model.layers.0.self_attn.attn has 9"),
    (lambda: C.PelkKVCacheMethod(None).create_weights(layer(head_size=64, head_size_v=64)), ValueError,
     DOES_NOT_HOLD.format(64, None, AttentionType.DECODER) + ": serve with kv off"),
    (lambda: C.PelkKVCacheMethod(None).create_weights(layer(sliding_window=0)), ValueError,
     DOES_NOT_HOLD.format(128, 0, AttentionType.DECODER) + ": serve with kv off"),
    (lambda: C.PelkKVCacheMethod(None).create_weights(layer(attn_type=AttentionType.ENCODER)), ValueError,
     DOES_NOT_HOLD.format(128, None, AttentionType.ENCODER) + ": serve with kv off"),
    (lambda: C.PelkKVCacheMethod(None).create_weights(layer(head_size_v=256)), ValueError,
     DOES_NOT_HOLD.format(128, None, AttentionType.DECODER) + ": serve with kv off"),
    (lambda: C.PelkImpl(32, 128, 1.0, 8, logits_soft_cap=30.0), ValueError, UNSUPPORTED),
    (lambda: C.PelkImpl(32, 128, 1.0, 8, sinks=torch.zeros(1)), ValueError, UNSUPPORTED),
    (lambda: C.PelkImpl(32, 128, 1.0, 8, kv_sharing_target_layer_name="x"), ValueError, UNSUPPORTED),
    (lambda: C.PelkImpl(32, 128, 1.0, 8, alibi_slopes=torch.zeros(1)), ValueError, UNSUPPORTED),
    (lambda: C.PelkImpl(32, 64, 1.0, 8), ValueError,
     f"pelk kv: lossless holds decoder attention of head size 128 or 256, not {AttentionType.DECODER} of 64"),
    (lambda: C.PelkImpl(32, 128, 1.0, 8, attn_type=AttentionType.ENCODER_ONLY), ValueError,
     f"pelk kv: lossless holds decoder attention of head size 128 or 256, not {AttentionType.ENCODER_ONLY} of 128"),
    (lambda: C.PelkImpl(32, 128, 1.0, 8).process_weights_after_loading(torch.float16), ValueError,
     "pelk kv: lossless holds bf16 activations, not torch.float16"),
    (lambda: C.PelkImpl(32, 128, 1.0, 8).forward(None, None, None, None, None, None, torch.zeros(1),
                                                  output_scale=torch.ones(1)),
     NotImplementedError, "fused output quantization is not supported by pelk kv"),
])
def test_refusals(call, error, text):
    before = dict(vars(C._STATE))
    with pytest.raises(error) as e:
        call()
    assert str(e.value) == text
    assert dict(vars(C._STATE)) == before and not (C._WORK or C._MONITORS or C._EXTRA)


@pytest.mark.parametrize("version, ok", [(2, True), (3, True), (4, False), (None, False)])
def test_flash_attention_versions(monkeypatch, version, ok):
    from vllm.v1.attention.backends import fa_utils
    monkeypatch.setattr(fa_utils, "_VERSION", [version])
    if ok:
        assert C.PelkImpl(32, 128, 1.0, 8).fa_version == version
    else:
        with pytest.raises(ValueError) as e:
            C.PelkImpl(32, 128, 1.0, 8)
        assert str(e.value) == ("pelk kv: lossless runs prefill on FlashAttention 2 (3 on Hopper); vLLM picked "
                                f"version {version} here")


def test_impl_numbers():
    i = C.PelkImpl(32, 128, 1, None)
    assert (i.num_kv_heads, i.group, i.hp, i.scale) == (32, 1, 32, 1.0)
    i = C.PelkImpl(num_heads=64, head_size=256, scale=0.5, num_kv_heads=4, logits_soft_cap=0, sinks=None)
    assert (i.group, i.hp) == (16, 8)


def test_exact_mode_over_budget_is_refused(monkeypatch):
    monkeypatch.setattr(_device, "properties", lambda i: (80 * GIB, (9, 0)))
    C._STATE.exact = True
    with set_current_vllm_config(vconfig(32768, 8192, 256)):
        with pytest.raises(ValueError) as e:
            C.work(0, 8, 128)
    assert str(e.value) == (
        "pelk: exact mode needs a bf16 copy of the KV cache of 256 requests of up to 32,768 tokens at once, 32.0 "
        "GiB, more than 5% of this GPU: serve with a smaller --max-num-seqs or --max-model-len (exact is for "
        "verifying bounded configurations)")
    assert C._WORK == {}


def test_work_area_is_made_once():
    from tests.fixtures import packed_models
    packed_models.gpu_library()  # the work area is sized by the device's memory
    with set_current_vllm_config(vconfig(64, 16, 2)):
        w = C.work(0, 2, 128)
        assert w.shape == (4, 16, 2, 256) and w.dtype == torch.bfloat16
        assert C.work(0, 8, 256) is w and C.work(0) is w


def test_decode_shares_are_cached_by_bucket(monkeypatch):
    asked = []
    monkeypatch.setattr(_native, "kv_decode_shares", lambda B, H, L, i: asked.append(B) or 3)
    C._STATE.max_leaves = 64
    assert C.decode_shares(0, 8, 3) == 3 and C.decode_shares(0, 8, 4) == 3 and asked == [4]
    C._STATE.invariant, C._STATE.max_leaves = True, 2048
    assert C.decode_shares(0, 8, 1) == 8 and C.decode_shares(0, 8, 200) == 8 and asked == [4]


def test_oversized_prompt_is_refused():
    C.monitor(0)
    b = C.PelkMetadataBuilder.__new__(C.PelkMetadataBuilder)
    b.cap = 4
    with pytest.raises(RuntimeError) as e:
        b._groups([12288])
    assert str(e.value) == ("pelk kv: a request of 12,288 tokens needs 768 blocks of the prompt workspace, which "
                            "has 4 (sized by max-model-len)")
    assert b._groups([16, 48, 20, 64]) == 3
