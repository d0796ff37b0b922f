"""vLLM's attention KV cache kept compressed without loss, inside the vLLM server process.

Every attention layer keeps its keys and values as compressed leaves of 16 tokens in vLLM's own
paged cache; what does not fit in a leaf goes to two extra memories per GPU. Single-token requests
decode straight from the leaves through the GPU library; prompts run FlashAttention over a bf16 work
area into which their context is gathered. A status monitor per GPU copies the library's status words
to the host after each step, for the scheduler hooks. Verify mode proves while serving that every key
and value read back is the bit pattern written.
"""

import dataclasses
import functools
import threading
import types

import torch
import torch.nn.functional as F
from vllm.logger import init_logger
from vllm.model_executor.layers.quantization.kv_cache import BaseKVCacheMethod
from vllm.v1.attention.backend import (AttentionBackend, AttentionCGSupport, AttentionImpl, AttentionMetadata,
                                       AttentionMetadataBuilder, AttentionType)

from pelk_gpu import _device, _native

log = init_logger("vllm.pelk")
D = 128
HEAD_SIZES = (128, 256)
PT = 16
MAX_GROUP = 8
BACKEND_PATH = "pelk_gpu.vllm_cache.PelkBackend"
ND, CH = 16, 64
STORE_PERCENT = 1.3
STORE_MARGIN = 1.0
STORE_MIN = 1024
STORE_MIN_PERCENT, STORE_MAX_PERCENT = 0.5, 15.0
SECOND_K, SECOND_K_NONE = 1.5, 0.25
SECOND_MIN = 256
AUX = _native.KV_AUX
AUX_STEPS = 3
OVERHEAD, OVERHEAD_PER_TOKEN = 314572800, 71680
RELEASE_MAX = 4096
EXACT_BUDGET = 0.05
WORK_ROWS = 64
GROUPS_READ = 3
INVARIANT_SHARES = 8

_STATE = types.SimpleNamespace(
    bay=None,
    store_percent=STORE_PERCENT,
    second_percent=0.0,
    store_chunks=None,
    second_lumps=None,
    tables=None,
    path="",
    verify=False,
    exact=False,
    layers=0,
    max_leaves=0,
    max_seqs=0,
    invariant=False,
    warming=0,
    scheduler=False,
    reuse=False,
    early=False,
)
_EXTRA = {}
_TWIN = {}
LOST = [0]
_RELEASE = []
_RELEASE_LOCK = threading.Lock()
RELEASED = [0]
_CACHES = {}
_VERIFIED = [0, 0]
_WORK = {}
_DECODE_WS = {}
_SHARES = {}
_MONITORS = {}
# Per device, the lost-leaf count (status word 12) that the unscheduled-loss check has seen.
_LOST_SEEN = {}


@dataclasses.dataclass
class PelkMetadata(AttentionMetadata):
    num_actual_tokens: int
    num_decodes: int
    num_decode_tokens: int
    num_prefills: int
    block_table: torch.Tensor
    seq_lens: torch.Tensor
    groups: list = dataclasses.field(default_factory=list)
    n_groups: object = None
    g_real: object = None
    lazy: object = None


@dataclasses.dataclass
class WorkGroup:
    tok0: int
    tok1: int
    cu: torch.Tensor
    lens: torch.Tensor
    max_q: int
    max_k: int
    cells: torch.Tensor
    table: torch.Tensor
    src: object = None
    dst: object = None
    valid: object = None
    sched: object = None
    shares: int = 0


class PelkKVVerifyError(RuntimeError):
    pass


def register():
    """Makes the back end vLLM's CUSTOM attention back end; False when another plug-in holds it."""
    from vllm.v1.attention.backends.registry import AttentionBackendEnum, register_backend
    custom = AttentionBackendEnum.CUSTOM
    if custom.is_overridden() and custom.get_path() != BACKEND_PATH:
        return False
    register_backend(custom, BACKEND_PATH)
    return True


# ---- sizes ------------------------------------------------------------------------------------------

def leaf_heads(H, head_size):
    return H * head_size // D


def leaf_bytes(H, bay):
    hdr = 16 * H + 4 * (1 + ND + bay)
    return (hdr + 127) // 128 * 128 + 6144 * H


def free_bay(H):
    return (leaf_bytes(H, 0) - 6144 * H - 16 * H) // 4 - 1 - ND


def bay_of(H):
    return free_bay(H) if _STATE.bay is None else _STATE.bay


def hard_tokens(meta):
    store = (meta or {}).get("store") or {}
    return int(store.get("hard") or 0)


def store_percent(meta, H=None):
    p = (meta or {}).get("store")
    if not p:
        return STORE_PERCENT
    H = H or meta["heads"]
    pct = round(100.0 * p["worst_chunks_per_layer_leaf"] * STORE_MARGIN * (CH * 4 + 4) / leaf_bytes(H, free_bay(H)), 2)
    return min(max(pct, STORE_MIN_PERCENT), STORE_MAX_PERCENT)


def _layers_of(meta):
    return max(int((meta or {}).get("layers", 1)), 1)


def second_percent(meta, H=None):
    m = meta or {}
    H = H or m["heads"]
    k = SECOND_K if hard_tokens(m) else SECOND_K_NONE
    return round(100.0 * k * H * 2048 / (_layers_of(m) * leaf_bytes(H, free_bay(H))), 2)


def cell_bytes(H, bay, kv_heads=None):
    k = kv_heads or H
    return -(-leaf_bytes(H, bay) // (16 * k))


def _index(device):
    if isinstance(device, int):
        return device
    if device is not None:
        i = torch.device(device).index
        if i is not None:
            return i
    return _device.current()


def _tensor_index(t):
    return _index(t.device if t.is_cuda else None)


def aux_places(vc=None):
    from vllm.utils.math_utils import cdiv
    if vc is None:
        from vllm.config import get_current_vllm_config_or_none
        vc = get_current_vllm_config_or_none()
        if vc is None:
            return AUX
    sc = vc.scheduler_config
    return max(AUX_STEPS * (cdiv(int(sc.max_num_batched_tokens), PT) + 2 * int(sc.max_num_seqs)) + 64, AUX)


# ---- the status monitor of a device ------------------------------------------------------------

_UNSCHEDULED_LOSS = ("pelk kv: the lossless cache's second extra memory ran out and {n} blocks lost their values, "
                     "and this engine does not run Pelk's scheduler, which would run their requests again: serve "
                     "with Pelk's scheduler (pelk_gpu.vllm_queue.make) or with kv off")


class Monitor:
    """The status words of one GPU's compressed cache and their pinned host copy."""

    def __init__(self, device, aux=AUX):
        self.aux = int(aux)
        n = _native.kv_status_words(self.aux)
        self.dev = torch.zeros(n, dtype=torch.int32, device=_device.place(device.index or 0))
        self.host = _device.pinned(n, torch.int32)
        self.np = self.host.numpy()
        self.lost_bits = None
        self.index = device.index
        self.warned = 0
        self.warned_second = 0
        self.seen = 0
        self.seen_second = 0
        self.logged_gap = 0

    def end_of_step(self):
        # the aux areas before the counters: a count on the host never runs ahead of its entries
        at = _native.KV_AUX_AT
        self.host[at:].copy_(self.dev[at:], non_blocking=True)
        self.host[:at].copy_(self.dev[:at], non_blocking=True)

    def lost(self):
        n = int(self.np[_native.KV_AUX_HEAD])
        if n == self.seen:
            return set(), False
        d = n - self.seen
        start = self.seen if d <= self.aux else n - self.aux
        out = {int(self.np[_native.KV_AUX_AT + i % self.aux]) - 1 for i in range(start, n)}
        self.seen = n
        return out, d > self.aux

    def second_new(self):
        n = int(self.np[_native.KV_SECOND_AUX_HEAD])
        if n == self.seen_second:
            return set()
        start = max(n - self.aux, self.seen_second)
        at = _native.kv_second_aux_at(self.aux)
        out = {int(self.np[at + i % self.aux]) - 1 for i in range(start, n)}
        if n - self.seen_second > self.aux:
            log.error("pelk kv: %d blocks used the lossless cache's second extra memory since the scheduler last "
                      "looked, more than the %d it tracks: the older ones keep it until their blocks are written "
                      "again", n - self.seen_second, self.aux)
        self.seen_second = n
        return out

    def taken(self):
        return int(self.np[8]), int(self.np[4])

    def observe(self):
        w = [int(x) for x in self.np[:_native.KV_AUX_AT]]
        e = _EXTRA.get(self.index)
        chunks, lumps = (e.chunks, e.lumps) if e is not None else (0, 0)
        for pct in (90, 75, 50):
            if chunks and pct > self.warned and w[5] * 100 >= pct * chunks:
                self.warned = pct
                log.warning("pelk kv: %d%% of the lossless cache's first extra memory has been in use at once",
                            w[5] * 100 // chunks)
                break
        for pct in (90, 75, 50):
            if lumps and pct > self.warned_second and w[9] * 100 >= pct * lumps:
                self.warned_second = pct
                log.warning("pelk kv: %d%% of the lossless cache's second extra memory has been in use at once: "
                            "requests that would take more wait for room, and where it runs out the requests that "
                            "need it are preempted and run again when there is room", w[9] * 100 // lumps)
                break
        if not _STATE.scheduler and not _STATE.early:
            # no worker wrapper stops the step, so the step that would serve lost values stops here
            n = _lost_growth(self, w[_native.KV_AUX_HEAD])
            if n:
                self.logged_gap = max(self.logged_gap, w[11])
                raise RuntimeError(_UNSCHEDULED_LOSS.format(n=n))
        if w[11] > self.logged_gap:
            suffix = "" if _STATE.scheduler else (", but the engine's scheduler is not Pelk's: the values of those "
                                                  "blocks are not what was written")
            log.error("pelk kv: the lossless cache's second extra memory ran out %d times (%d%% in use): the "
                      "requests that need it are preempted%s", w[11], w[8] * 100 // max(lumps, 1), suffix)
            self.logged_gap = w[11]

    def read(self):
        _device.synchronize(self.index)
        return [int(x) for x in self.dev.tolist()]


def _lost_growth(m, count):
    """Leaves lost on m's device since this check last looked (its own count, apart from `lost`)."""
    before = _LOST_SEEN.get(m.index, 0)
    _LOST_SEEN[m.index] = count
    return max(count - before, 0)


def monitor(device):
    d = _index(device)
    m = _MONITORS.get(d)
    if m is None:
        m = Monitor(torch.device("cuda", d), aux_places())
        _MONITORS[d] = m
        log.info("pelk kv: tracking up to %d blocks a step", m.aux)
    return m


def kv_status():
    out = {i: m.read() for i, m in _MONITORS.items()}
    out["store"] = {i: e.chunks for i, e in _EXTRA.items()}
    out["second"] = {i: e.lumps for i, e in _EXTRA.items()}
    out["verified"] = list(_VERIFIED)
    return out


# ---- release of blocks and the worker hooks --------------------------------------------------

def release(leaves):
    with _RELEASE_LOCK:
        _RELEASE.extend(leaves)


def leaves_of(blocks, ratio=1):
    if ratio > 1:
        return [b * ratio + j for b in blocks for j in range(ratio)]
    return list(blocks)


def gap_blocks(device, blocks):
    bits = monitor(device).lost_bits
    if bits is None:
        return torch.zeros(blocks.shape, dtype=torch.bool, device=blocks.device)
    bit = 2 * blocks.to(torch.int64)
    words = bits[torch.clamp(bit >> 5, max=bits.numel() - 1)]
    return (bit + 1 < bits.numel() * 32) & (((words >> (bit & 31).to(torch.int32)) & 1) != 0)


def release_pending():
    if _device.capturing():
        return 0
    if len(_CACHES) < _STATE.layers and not _STATE.reuse:
        return 0
    with _RELEASE_LOCK:
        n = len(_RELEASE) if _STATE.reuse else RELEASE_MAX
        blocks = _RELEASE[:n]
        del _RELEASE[:n]
    if not blocks or not _CACHES:
        return 0
    on = {}
    for key in sorted(_CACHES):
        kv, layer, hp = _CACHES[key]
        i = _tensor_index(kv)
        if i not in on:
            on[i] = _device.pin(torch.tensor(blocks, dtype=torch.int32)).to(kv.device, non_blocking=True)
        mon = monitor(i)
        _native.kv_release(kv, kv.stride(0), kv.size(0), on[i], hp, bay_of(hp), _EXTRA.get(i), layer, mon.dev,
                           mon.lost_bits)
    RELEASED[0] += len(blocks)
    if not _STATE.reuse:
        log.info("pelk kv: %d blocks that no request holds were released (%d so far)", len(blocks), RELEASED[0])
    return len(blocks)


def _stop_unscheduled_loss():
    """With the scheduler hooks off, a step whose writes lost leaves must not hand its tokens on."""
    for m in _MONITORS.values():
        _device.synchronize(m.index)
        n = _lost_growth(m, int(m.dev[_native.KV_AUX_HEAD]))
        if n:
            raise RuntimeError(_UNSCHEDULED_LOSS.format(n=n))


def release_early():
    try:
        from vllm.v1.worker import gpu_worker
    except ImportError:
        return False
    worker = getattr(gpu_worker, "Worker", None)
    orig = getattr(worker, "execute_model", None)
    if orig is None:
        return False
    if not getattr(orig, "_pelk_releases", False):
        @functools.wraps(orig)
        def execute_model(self, *args, **kwargs):
            if _RELEASE and _STATE.reuse:
                release_pending()
            out = orig(self, *args, **kwargs)
            if not _STATE.scheduler and not _STATE.warming and not _device.capturing():
                _stop_unscheduled_loss()
            return out

        execute_model._pelk_releases = True
        worker.execute_model = execute_model
    _STATE.early = True
    return True


def skip_warmup_writes():
    try:
        from vllm.v1.worker import gpu_worker
    except ImportError:
        return False
    orig = getattr(gpu_worker, "warmup_kernels", None)
    if orig is None:
        return False
    if getattr(orig, "_pelk_skips_writes", False):
        return True

    @functools.wraps(orig)
    def warmup_kernels(*args, **kwargs):
        _STATE.warming += 1
        try:
            return orig(*args, **kwargs)
        finally:
            _STATE.warming -= 1

    warmup_kernels._pelk_skips_writes = True
    gpu_worker.warmup_kernels = warmup_kernels
    return True


# ---- the KV-cache method of the attention layers ---------------------------------------------------

class PelkKVCacheMethod(BaseKVCacheMethod):
    """Refuses the layers the lossless cache cannot hold and gives the others their tables and numbers."""

    def __init__(self, config):
        super().__init__(config)

    def create_weights(self, layer):
        if (layer.sliding_window is not None or layer.attn_type != AttentionType.DECODER
                or layer.head_size not in HEAD_SIZES or layer.head_size_v != layer.head_size):
            raise ValueError(f"pelk: kv lossless does not hold {layer.layer_name} (head size {layer.head_size}, "
                             f"sliding window {layer.sliding_window}, {layer.attn_type}) yet: serve with kv off")
        group = layer.num_heads // layer.num_kv_heads
        if group > MAX_GROUP:
            raise ValueError(f"pelk: kv lossless takes up to {MAX_GROUP} query heads to a KV head; "
                             f"{layer.layer_name} has {group}")

    def process_weights_after_loading(self, layer):
        if getattr(layer, "pelk_kbase", None) is not None:
            return
        import numpy as np
        try:
            k, v = _STATE.tables.layer(layer.layer_name)
        except KeyError:
            raise ValueError(f"pelk: the KV tables {_STATE.path} have no layer {layer.layer_name}: they are for "
                             "another model; make tables for this one (python -m pelk_gpu kvplan MODEL)") from None
        h = leaf_heads(layer.num_kv_heads, layer.head_size)
        if tuple(k.shape) != (h, D):
            raise ValueError(f"pelk: the KV tables' {layer.layer_name} are {tuple(k.shape)}, this layer's "
                             f"[{h}, {D}] (tensor parallel needs its own tables)")
        dev = layer._k_scale.device
        layer.register_buffer("pelk_kbase", torch.from_numpy(np.ascontiguousarray(k)).to(dev), persistent=False)
        layer.register_buffer("pelk_vbase", torch.from_numpy(np.ascontiguousarray(v)).to(dev), persistent=False)
        layer.pelk_layer = _STATE.layers % 255
        layer.pelk_index = _STATE.layers
        _STATE.layers += 1
        where = dev if dev.type == "cuda" else None
        monitor(where)
        make_extra(where, h)


# ---- the tables and the extra memories --------------------------------------------------------

def use_tables(path, verify=False, exact=False):
    from pelk_gpu import kvplan
    tables = kvplan.Tables(path)
    store = store_percent(tables.meta)
    second = second_percent(tables.meta)
    _STATE.store_chunks = None
    _STATE.second_lumps = None
    _STATE.tables = tables
    _STATE.bay = None
    _STATE.store_percent = store
    _STATE.second_percent = second
    _STATE.path = path
    _STATE.verify = verify
    _STATE.exact = exact
    log.info("pelk kv: extra memory of %g%% and %g%% of the KV cache", store, second)
    if hard_tokens(tables.meta):
        log.info("pelk kv: %d tokens of this model's vocabulary need the lossless cache's second extra memory",
                 hard_tokens(tables.meta))
    return tables


def make_extra(device, H):
    i = _index(device)
    e = _EXTRA.get(i)
    if e is not None:
        return e
    from vllm.config import get_current_vllm_config
    vc = get_current_vllm_config()
    free, total = _device.mem_get_info(i)
    u = getattr(vc.cache_config, "gpu_memory_utilization", 0.9)
    budget = u * total - (total - free) - OVERHEAD - OVERHEAD_PER_TOKEN * vc.scheduler_config.max_num_batched_tokens
    budget = max(budget, 0.0)
    chunks = max(int(_STATE.store_percent / 100.0 * budget / (CH * 4 + 4)), STORE_MIN) if _STATE.store_percent > 0 else 0
    if _STATE.store_chunks is not None:
        chunks = _STATE.store_chunks
    lumps = max(int(_STATE.second_percent / 100.0 * budget / (H * 2048)), SECOND_MIN) if _STATE.second_percent > 0 else 0
    if _STATE.second_lumps is not None:
        lumps = _STATE.second_lumps
    e = _native.Extra(chunks, torch.device("cuda", i), lumps, H)
    _EXTRA[i] = e
    meta = getattr(_STATE.tables, "meta", None) or {}
    blocks = int(1.5 * budget / (_layers_of(meta) * leaf_bytes(H, bay_of(H)))) + 4096
    monitor(i).lost_bits = torch.zeros((2 * blocks + 31) // 32, dtype=torch.int32, device=_device.place(i))
    raw = 0 if e.raw is None else e.raw.numel()
    log.info("pelk kv: extra memory %.1f MiB (%g%% of the KV cache's estimated %.2f GiB) and %.1f MiB (%g%%)",
             e.buf.numel() / 1048576, _STATE.store_percent, budget / 1073741824, raw / 1048576,
             _STATE.second_percent)
    return e


# ---- the back end ----------------------------------------------------------------------------

class PelkBackend(AttentionBackend):
    forward_includes_kv_cache_update = False
    supported_dtypes = [torch.bfloat16]
    supported_kv_cache_dtypes = ["auto", "bfloat16"]

    @classmethod
    def customize_spec(cls, spec):
        if spec.state_content_bytes is not None:
            return spec
        hp = leaf_heads(spec.num_kv_heads, spec.head_size)
        return dataclasses.replace(spec, dtype=torch.uint8,
                                   state_content_bytes=cell_bytes(hp, bay_of(hp), spec.num_kv_heads))

    @staticmethod
    def get_name():
        return "CUSTOM"

    @staticmethod
    def get_impl_cls():
        return PelkImpl

    @staticmethod
    def get_builder_cls():
        return PelkMetadataBuilder

    @staticmethod
    def get_supported_kernel_block_sizes():
        return [PT]

    @classmethod
    def supported_kv_cache_layouts(cls):
        from vllm.v1.kv_cache_interface import KVCacheLayout
        return (KVCacheLayout.LBNHC, KVCacheLayout.LBHNC, KVCacheLayout.BLNHC, KVCacheLayout.BLHNC)

    @classmethod
    def supports_head_size(cls, head_size):
        return head_size in HEAD_SIZES

    @classmethod
    def supports_compute_capability(cls, capability):
        return capability.major in (8, 9)

    @classmethod
    def supports_attn_type(cls, attn_type):
        return attn_type == AttentionType.DECODER

    @classmethod
    def supports_batch_invariance(cls):
        return True

    @classmethod
    def supports_kv_connector(cls):
        return False


# ---- the work area, the work plan and the decode shares --------------------------------------------

def _cdiv(a, b):
    return -(-a // b)


def work_blocks(vc, exact=False):
    sc, mml = vc.scheduler_config, vc.model_config.max_model_len
    mb, ms = sc.max_num_batched_tokens, sc.max_num_seqs
    blocks = max(_cdiv(mml, PT), _cdiv(mb, PT) + min(ms, mb, WORK_ROWS))
    return max(blocks, ms * _cdiv(mml, PT)) if exact else blocks


def work(device, H=None, hd=D):
    i = _index(device)
    w = _WORK.get(i)
    if w is not None:
        return w
    from vllm.config import get_current_vllm_config
    vc = get_current_vllm_config()
    blocks = work_blocks(vc, _STATE.exact)
    need = blocks * PT * H * 2 * hd * 2
    total = _device.properties(i)[0]
    if _STATE.exact and need > EXACT_BUDGET * total:
        raise ValueError(f"pelk: exact mode needs a bf16 copy of the KV cache of {vc.scheduler_config.max_num_seqs} "
                         f"requests of up to {vc.model_config.max_model_len:,} tokens at once, {need / 2 ** 30:.1f} "
                         f"GiB, more than {EXACT_BUDGET * 100:.0f}% of this GPU: serve with a smaller --max-num-seqs "
                         "or --max-model-len (exact is for verifying bounded configurations)")
    w = torch.empty(blocks, PT, H, 2 * hd, dtype=torch.bfloat16, device=_device.place(i))
    _WORK[i] = w
    return w


def decode_shares(device, H, B):
    i = _index(device)
    bb = 1 << (B - 1).bit_length()
    key = (i, H, 0) if _STATE.invariant else (i, H, bb)
    n = _SHARES.get(key)
    if n is None:
        if _STATE.invariant:
            n = min(INVARIANT_SHARES, _cdiv(_STATE.max_leaves, 16))
        else:
            n = _native.kv_decode_shares(bb, H, _STATE.max_leaves, i)
        _SHARES[key] = n
    return n


def decode_workspace(device, H, G, hd=D):
    i = _index(device)
    need = 0
    for e in range(max(_STATE.max_seqs - 1, 1).bit_length() + 1):
        B = 1 << e
        need = max(need, _native.kv_decode_workspace_bytes(B, H, G, decode_shares(i, H, B), hd))
    w = _DECODE_WS.get(i)
    if w is None or w.numel() < need:
        w = torch.zeros(need, dtype=torch.uint8, device=_device.place(i))
        _DECODE_WS[i] = w
        log.info("pelk kv: decode workspace of %.1f MiB (up to %d rows)", need / 1048576, _STATE.max_seqs)
    return w


def work_prepare(bt, lens, qsl, ntok, wc, w, cap):
    """The step's plan of its prefill rows, shared by all its work groups; nothing read to the host."""
    dev = bt.device
    n = lens.numel()
    kl, qs = lens.to(torch.int64), qsl.to(torch.int64)
    ctx = kl - (qs[1:] - qs[:-1])
    nfull = ctx >> 4
    blocks = (kl + 15) >> 4
    P = {"n": n, "kl": kl, "qs": qs, "ctx": ctx, "nfull": nfull, "blocks": blocks, "own": blocks - nfull,
         "rows": torch.arange(n, device=dev), "col": torch.arange(w, device=dev).view(1, w), "wc": wc, "w": w,
         "cap": cap, "nl": min(cap, n * wc), "dev": dev}
    P["L"] = P["nl"] + n
    t = torch.arange(ntok, device=dev)
    trow = torch.searchsorted(qs[1:].contiguous(), t, right=True)
    P["trow"] = trow
    P["tpos"] = ctx[trow] + t - qs[trow]
    P["part"] = ctx % 16 != 0
    P["ppage"] = bt.gather(1, torch.clamp(nfull, max=bt.size(1) - 1).view(n, 1)).view(n)
    if wc:
        big = torch.iinfo(torch.int32).max
        cols = torch.arange(wc, device=dev).view(1, wc)
        flat = torch.where(cols < nfull.view(n, 1), bt[:, :wc], torch.full((), big, dtype=bt.dtype, device=dev))
        srt, order = torch.sort(flat.reshape(-1), stable=True)
        same = torch.zeros(srt.numel(), dtype=torch.bool, device=dev)
        same[1:] = srt[1:] == srt[:-1]
        P.update(srt=srt, order=order, srow=order // wc, real=srt != big, same=same)
    return P


def _firsts(v, same):
    """v, keeping only the first entry of each run of equal pages."""
    f = v.clone()
    f[1:] &= ~(v[:-1] & same[1:])
    return f


def work_next(P, a):
    n, rows = P["n"], P["rows"]
    new = torch.zeros(n, dtype=torch.int64, device=P["dev"])
    if P["wc"]:
        first = _firsts(P["real"] & (P["srow"] >= a), P["same"])
        new.scatter_add_(0, P["srow"], first.to(torch.int64))
    used = torch.cumsum(torch.where(rows >= a, new + P["own"], torch.zeros_like(new)), 0)
    b = torch.searchsorted(used, torch.full((1,), P["cap"], dtype=torch.int64, device=P["dev"]), right=True)[0]
    return torch.clamp(torch.maximum(b, a + 1), max=n)


def work_group(P, a, b):
    n, wc, w, nl, L, dev, rows, col = (P[k] for k in ("n", "wc", "w", "nl", "L", "dev", "rows", "col"))
    ing = (rows >= a) & (rows < b)
    src = torch.full((L + 1,), -1, dtype=torch.int32, device=dev)
    if wc:
        fg = _firsts(P["real"] & (P["srow"] >= a) & (P["srow"] < b), P["same"])
        rank_s = torch.cumsum(fg, 0, dtype=torch.int32) - 1
        u = rank_s[-1] + 1
        rank = F.pad(torch.empty_like(rank_s).scatter_(0, P["order"], rank_s).view(n, wc), (0, w - wc))
        spare = torch.full_like(rank_s, L, dtype=torch.int64)
        src.scatter_(0, torch.where(fg & (rank_s < nl), rank_s.to(torch.int64), spare), P["srt"].to(torch.int32))
    else:
        u = torch.zeros((), dtype=torch.int32, device=dev)
        rank = torch.zeros(n, w, dtype=torch.int32, device=dev)
    own_g = torch.where(ing, P["own"], 0)
    ostart = torch.cumsum(own_g, 0) - own_g
    nfull, blocks = P["nfull"].view(n, 1), P["blocks"].view(n, 1)
    mine = u.to(torch.int64) + ostart.view(n, 1) + (col - nfull)
    tab = torch.where(col < nfull, rank.to(torch.int64), torch.where(col < blocks, mine, 0))
    tab = torch.where(ing.view(n, 1), tab, 0)
    trow, tpos = P["trow"], P["tpos"]
    cells = torch.where(ing[trow], tab[trow, tpos >> 4] * PT + (tpos & 15), -1)
    src[nl:L] = torch.where(P["part"] & ing, P["ppage"].to(torch.int32), -1)
    dst = torch.arange(L, dtype=torch.int32, device=dev)
    dst[nl:] = (u.to(torch.int64) + ostart).to(torch.int32)
    valid = torch.full((L,), PT, dtype=torch.int32, device=dev)
    valid[nl:] = (P["ctx"] % 16).to(torch.int32)
    qs = P["qs"]
    lo, hi = qs.gather(0, a.view(1)), qs.gather(0, b.view(1))
    return {"cu": torch.minimum(torch.maximum(qs, lo), hi).to(torch.int32),
            "lens": torch.where(ing, P["kl"], 0).to(torch.int32), "table": tab.to(torch.int32), "cells": cells,
            "src": src[:L], "dst": dst, "valid": valid}


def work_plan(bt, lens, qsl, G, ntok, wc, w, cap):
    P = work_prepare(bt, lens, qsl, ntok, wc, w, cap)
    a = torch.zeros((), dtype=torch.int64, device=bt.device)
    out = []
    for _ in range(G):
        b = work_next(P, a)
        out.append(work_group(P, a, b))
        a = b
    return out


# ---- the metadata builder ------------------------------------------------------------------

def _invariant():
    import vllm.envs as envs
    return bool(envs.VLLM_BATCH_INVARIANT)


class PelkMetadataBuilder(AttentionMetadataBuilder[PelkMetadata]):
    _cudagraph_support = AttentionCGSupport.UNIFORM_SINGLE_TOKEN_DECODE

    def __init__(self, kv_cache_spec, layer_names, vllm_config, device):
        super().__init__(kv_cache_spec, layer_names, vllm_config, device)
        self._init_reorder_batch_threshold(1, supports_spec_as_decode=False)
        self.monitor = monitor(device)
        self.cap = work_blocks(vllm_config, _STATE.exact)
        self.fa3 = self.fa3_graph = None
        hd = getattr(kv_cache_spec, "head_size", D)
        from vllm.v1.attention.backends.fa_utils import get_flash_attn_version, get_scheduler_metadata
        if get_flash_attn_version(head_size=hd) != 3:
            return
        self.sched_fn = get_scheduler_metadata
        from vllm.v1.attention.backends.utils import get_num_attention_heads_from_layers
        heads = (get_num_attention_heads_from_layers(vllm_config, layer_names)
                 or vllm_config.model_config.get_num_attention_heads(vllm_config.parallel_config))
        self.fa3 = {"num_heads_q": heads, "num_heads_kv": kv_cache_spec.num_kv_heads, "headdim": hd,
                    "qkv_dtype": torch.bfloat16, "page_size": PT, "causal": True, "window_size": (-1, -1)}
        cc = vllm_config.compilation_config
        if not cc.cudagraph_mode.has_full_cudagraphs():
            return
        self.fa3_graph = (vllm_config.attention_config.flash_attn_max_num_splits_for_cuda_graph,
                          cc.max_cudagraph_capture_size)

    def shares(self, ntok):
        if _invariant():
            return 1
        if self.fa3_graph is None or self.fa3_graph[1] is None:
            return 0
        return self.fa3_graph[0] if ntok <= self.fa3_graph[1] else 0

    def schedule(self, p, max_q, max_k, shares=0):
        if self.fa3 is None or _invariant():
            return None
        return self.sched_fn(batch_size=p["lens"].numel(), max_seqlen_q=max_q, max_seqlen_k=max_k,
                             cache_seqlens=p["lens"], cu_seqlens_q=p["cu"], num_splits=shares, **self.fa3)

    def build(self, common_prefix_len, common_attn_metadata, fast_build=False):
        from vllm.v1.attention.backends.utils import split_decodes_and_prefills
        cm = common_attn_metadata
        if _RELEASE and not (_STATE.early and _STATE.reuse):
            release_pending()
        self.monitor.observe()
        nd, npf, ndt, _ = split_decodes_and_prefills(cm, decode_threshold=1)
        if _STATE.exact:
            nd, npf, ndt = 0, cm.num_reqs, 0
        md = PelkMetadata(num_actual_tokens=cm.num_actual_tokens, num_decodes=nd, num_decode_tokens=ndt,
                          num_prefills=npf, block_table=cm.block_table_tensor, seq_lens=cm.seq_lens)
        if npf == 0:
            return md
        qs = cm.query_start_loc_cpu[nd:nd + npf + 1].tolist()
        qlen = [b - a for a, b in zip(qs, qs[1:])]
        upper = cm.seq_lens_cpu_upper_bound
        klen = (upper[nd:nd + npf] if upper is not None else cm.seq_lens[nd:nd + npf].cpu()).tolist()
        bt = cm.block_table_tensor[nd:nd + npf]
        lens = cm.seq_lens[nd:nd + npf]
        qsl = cm.query_start_loc[nd:nd + npf + 1] - cm.query_start_loc[nd]
        G = self._groups(klen)
        ntok = sum(qlen)
        wc = max((k - q) // PT for k, q in zip(klen, qlen))
        ctx = wc > 0 or any(k > q for k, q in zip(klen, qlen))
        w = max(_cdiv(k, PT) for k in klen)
        ns = self.shares(cm.num_actual_tokens)
        max_q, max_k = max(qlen), max(klen)

        def make(p):
            g = WorkGroup(tok0=0, tok1=ntok, cu=p["cu"], lens=p["lens"], max_q=max_q, max_k=max_k,
                          cells=p["cells"], table=p["table"], sched=self.schedule(p, max_q, max_k, ns), shares=ns)
            if ctx:
                g.src, g.dst, g.valid = p["src"], p["dst"], p["valid"]
            return g

        if G < GROUPS_READ:
            md.groups = [make(p) for p in work_plan(bt, lens, qsl, G, ntok, wc, w, self.cap)]
            return md
        P = work_prepare(bt, lens, qsl, ntok, wc, w, self.cap)
        a = torch.zeros((), dtype=torch.int64, device=bt.device)
        bounds = []
        for _ in range(G):
            b = work_next(P, a)
            bounds.append((a, b))
            a = b
        md.n_groups = torch.stack([b > a for a, b in bounds]).sum()
        md.lazy = (P, bounds, make)
        return md

    def _groups(self, klen):
        """Next-fit of the prefill requests' blocks into the work area; a request too big alone is refused."""
        G, r0 = 0, 0
        while r0 < len(klen):
            used, r1 = 0, r0
            while r1 < len(klen) and (r1 == r0 or used + _cdiv(klen[r1], PT) <= self.cap):
                used += _cdiv(klen[r1], PT)
                r1 += 1
            if used > self.cap:
                raise RuntimeError(f"pelk kv: a request of {klen[r0]:,} tokens needs {used:,} blocks of the prompt "
                                   f"workspace, which has {self.cap:,} (sized by max-model-len)")
            G += 1
            r0 = r1
        return G


# ---- the attention implementation -------------------------------------------------------------

class PelkImpl(AttentionImpl):
    supports_dcp = False
    supports_pcp = False

    def __init__(self, num_heads, head_size, scale, num_kv_heads=None, alibi_slopes=None, sliding_window=None,
                 kv_cache_dtype="auto", logits_soft_cap=None, attn_type=AttentionType.DECODER,
                 kv_sharing_target_layer_name=None, **kwargs):
        if (alibi_slopes is not None or sliding_window is not None or logits_soft_cap
                or kwargs.get("sinks") is not None or kv_sharing_target_layer_name is not None):
            raise ValueError("pelk kv: lossless does not hold ALiBi, a sliding window, a logit soft cap, attention "
                             "sinks or KV sharing between layers yet: serve with kv off")
        if head_size not in HEAD_SIZES or attn_type != AttentionType.DECODER:
            raise ValueError(f"pelk kv: lossless holds decoder attention of head size 128 or 256, not {attn_type} "
                             f"of {head_size}")
        self.num_heads = num_heads
        self.head_size = head_size
        self.scale = float(scale)
        self.num_kv_heads = num_kv_heads or num_heads
        self.hp = leaf_heads(self.num_kv_heads, head_size)
        self.group = num_heads // self.num_kv_heads
        self.kv_cache_dtype = kv_cache_dtype
        from vllm.v1.attention.backends.fa_utils import flash_attn_varlen_func, get_flash_attn_version
        self.fa = flash_attn_varlen_func
        v = get_flash_attn_version(head_size=head_size)
        if v not in (2, 3):
            raise ValueError(f"pelk kv: lossless runs prefill on FlashAttention 2 (3 on Hopper); vLLM picked "
                             f"version {v} here")
        self.fa_version = v

    def process_weights_after_loading(self, act_dtype):
        if act_dtype != torch.bfloat16:
            raise ValueError(f"pelk kv: lossless holds bf16 activations, not {act_dtype}")
        dev = _device.current()
        work(dev, self.num_kv_heads, self.head_size)
        monitor(dev)
        release_early()
        from vllm.config import get_current_vllm_config
        from vllm.utils.math_utils import cdiv
        vc = get_current_vllm_config()
        _STATE.max_leaves, _STATE.max_seqs, _STATE.invariant = (
            cdiv(vc.model_config.max_model_len, PT), vc.scheduler_config.max_num_seqs, _invariant())
        if _STATE.invariant:
            _native.kv_floor_set(1)
        decode_workspace(dev, self.num_kv_heads, self.group, self.head_size)
        if hard_tokens(getattr(_STATE.tables, "meta", None)):
            skip_warmup_writes()

    def do_kv_cache_update(self, layer, key, value, kv_cache, slot_mapping):
        if kv_cache.numel() == 0 or slot_mapping.numel() == 0 or _STATE.warming:
            return
        i = _tensor_index(kv_cache)
        mon = monitor(i)
        known = _CACHES.get(layer.pelk_index)
        if (known is None or known[0].data_ptr() != kv_cache.data_ptr()) and not _device.capturing():
            _CACHES[layer.pelk_index] = (kv_cache, layer.pelk_layer, self.hp)
        _native.kv_write(key, value, slot_mapping, kv_cache, kv_cache.stride(0), layer.pelk_kbase, layer.pelk_vbase,
                         bay_of(self.hp), _EXTRA.get(i), layer.pelk_layer, mon.dev, mon.lost_bits)
        if layer.pelk_index == _STATE.layers - 1:
            mon.end_of_step()
        if _STATE.verify:
            self._verify(layer, key, value, kv_cache, slot_mapping)

    def _verify(self, layer, key, value, kv_cache, cells):
        H, D_ = self.num_kv_heads, self.head_size
        twin = _TWIN.get(layer.layer_name)
        if twin is None:
            try:
                twin = tuple(torch.zeros(kv_cache.size(0) * PT, H, D_, dtype=torch.int16, device=kv_cache.device)
                             for _ in range(2))
            except torch.OutOfMemoryError as e:
                raise RuntimeError(f"pelk kv: verify keeps a bf16 copy of each layer's cache ({kv_cache.size(0)} "
                                   f"blocks here): serve a small cache (--num-gpu-blocks-override 600) ({e})") from e
            _TWIN[layer.layer_name] = twin
        n = cells.numel()
        live = cells >= 0
        s = cells[live]
        twin[0][s] = key[:n].view(torch.int16)[live]
        twin[1][s] = value[:n].view(torch.int16)[live]
        leaves, inv = torch.unique(s >> 4, sorted=True, return_inverse=True)
        last = torch.full((leaves.numel(),), -1, dtype=torch.int64, device=s.device)
        last.scatter_reduce_(0, inv, s % PT, reduce="amax")
        ok = torch.empty(leaves.numel(), PT, H, D_, dtype=torch.int16, device=kv_cache.device)
        ov = torch.empty_like(ok)
        i = _tensor_index(kv_cache)
        _native.kv_unpack(kv_cache, kv_cache.stride(0), leaves.to(torch.int32), layer.pelk_kbase, layer.pelk_vbase,
                          bay_of(self.hp), _EXTRA.get(i), ok, ov)
        mask = torch.arange(PT, device=s.device).view(1, PT) <= last.view(-1, 1)
        mask = (mask & ~gap_blocks(i, leaves).view(-1, 1)).view(-1, PT, 1, 1)
        _compare(twin, leaves, ok, ov, mask, f"{layer.layer_name} decode to other bits than were written")

    def forward(self, layer, query, key, value, kv_cache, attn_metadata, output, output_scale=None,
                output_block_scale=None):
        if output_scale is not None or output_block_scale is not None:
            raise NotImplementedError("fused output quantization is not supported by pelk kv")
        md = attn_metadata
        if md is None:
            return output.fill_(0)
        ndt = md.num_decode_tokens
        if ndt:
            i = _tensor_index(kv_cache)
            _native.kv_decode(query[:ndt], kv_cache, kv_cache.stride(0), layer.pelk_kbase, layer.pelk_vbase,
                              md.block_table[:ndt], md.seq_lens[:ndt], decode_shares(i, self.num_kv_heads, ndt),
                              self.num_kv_heads, self.group, bay_of(self.hp), _EXTRA.get(i), self.scale,
                              output[:ndt], _DECODE_WS[i])
        if md.lazy is not None and md.g_real is None:
            P, bounds, make = md.lazy
            md.g_real = int(md.n_groups)
            md.groups = [make(work_group(P, a, b)) for a, b in bounds[:md.g_real]]
        for g in md.groups:
            self._work(layer, md, g, query, key, value, kv_cache, output)
        return output

    def _work(self, layer, md, g, query, key, value, kv_cache, output):
        a, b = md.num_decode_tokens + g.tok0, md.num_decode_tokens + g.tok1
        H, D_ = self.num_kv_heads, self.head_size
        st = work(query.device if query.is_cuda else None, H, D_)
        if g.src is not None:
            _native.kv_gather(kv_cache, kv_cache.stride(0), g.src, g.dst, layer.pelk_kbase, layer.pelk_vbase,
                              bay_of(self.hp), _EXTRA.get(_tensor_index(kv_cache)), st)
            if _STATE.verify:
                self._verify_gather(layer, g, st)
        _native.kv_work_put(key[a:b], value[a:b], g.cells, st)
        shape = (g.lens.numel(), H)
        self.fa(q=query[a:b], k=st[..., :D_], v=st[..., D_:], out=output[a:b], cu_seqlens_q=g.cu,
                max_seqlen_q=g.max_q, seqused_k=g.lens, max_seqlen_k=g.max_k, softmax_scale=self.scale, causal=True,
                alibi_slopes=None, window_size=[-1, -1], block_table=g.table, softcap=0,
                scheduler_metadata=g.sched, fa_version=self.fa_version, q_descale=None,
                k_descale=layer._k_scale.expand(shape), v_descale=layer._v_scale.expand(shape), num_splits=g.shares,
                s_aux=None)

    def _verify_gather(self, layer, g, st):
        D_ = self.head_size
        twin = _TWIN.get(layer.layer_name)
        if twin is None:
            raise PelkKVVerifyError(f"pelk kv verify: {layer.layer_name} reads blocks that were never written")
        keep = g.src >= 0
        leaves = g.src[keep].to(torch.int64)
        got = st[g.dst[keep].to(torch.int64)].view(torch.int16)
        mask = torch.arange(PT, device=leaves.device).view(1, PT) < g.valid[keep].view(-1, 1)
        mask = mask.view(-1, PT, 1, 1) & ~gap_blocks(leaves.device if leaves.is_cuda else None,
                                                     leaves).view(-1, 1, 1, 1)
        _compare(twin, leaves, got[..., :D_], got[..., D_:], mask,
                 f"{layer.layer_name}'s context, as decoded for a prompt, are other bits than were written")


def _compare(twin, leaves, keys, values, mask, what):
    """Counts the comparison in _VERIFIED and raises at the first key or value whose bits differ from the
    twin's where `mask` [leaves, 16, 1, 1] holds."""
    H, D_ = keys.shape[2], keys.shape[3]
    tk, tv = (t.view(-1, PT, H, D_)[leaves] for t in twin)
    bad = ((keys != tk) | (values != tv)) & mask
    nbad = int(bad.sum())
    _VERIFIED[0] += int(mask.sum()) * H * D_ * 2
    _VERIFIED[1] += leaves.numel()
    if nbad:
        p, t, h, c = (int(x) for x in bad.nonzero()[0])
        raise PelkKVVerifyError(f"pelk kv verify: {nbad} values of {what} (first: block {int(leaves[p])}, token {t}, "
                                f"head {h}, channel {c})")
