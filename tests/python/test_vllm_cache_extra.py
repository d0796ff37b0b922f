"""The extra memories of the lossless KV cache, made when the first attention layer of a GPU is set up:
the budget from the GPU's memory (as the simulated driver reports it) and vLLM's configuration, the
percentages turned into chunks and lumps with their least sizes, the lost-leaf bits, the log line and
one set-up per GPU. Every figure is worked out here again from the sizing rules, on the built library
and the fake vLLM."""

import logging
import sys
import types

import numpy as np
import pytest

from tests.conftest import ROOT
from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))
import fakevllm  # noqa: E402

fakevllm.install()

from pelk_gpu import _device, kvplan  # noqa: E402
from pelk_gpu import vllm_cache as C  # noqa: E402
from tests.fixtures.vllm_kv_driver import fresh_cache  # noqa: E402,F401
from vllm.config import CacheConfig, SchedulerConfig, VllmConfig, set_current_vllm_config  # noqa: E402

pytestmark = [pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built"),
              pytest.mark.usefixtures("lib", "fresh_cache")]

MIB, GIB = 1 << 20, 1 << 30
OVERHEAD, PER_TOKEN = 300 * MIB, 70 * 1024
LEAF = {1: 6272, 2: 12416, 8: 49408}  # bytes of a leaf of H heads with its free bay


def area(n):
    """The bits and owner words of n units of an extra memory, each rounded up to 16-byte groups."""
    return ((n + 31) // 32 + 3) // 4 * 16 + (n + 3) // 4 * 16


def tables(tmp_path, heads, layers, hard):
    path = str(tmp_path / "t.npz")
    base = np.full((layers, heads, 128), 60, dtype=np.uint8)
    meta = {"heads": heads, "layers": layers, "store": {"hard": hard, "worst_chunks_per_layer_leaf": 2},
            "held_out_rate": {"k": 0.0, "v": 0.0}}
    kvplan.save(path, [f"model.layers.{i}.self_attn.attn" for i in range(layers)], base, base.copy(), meta)
    return path


def config(util, batched):
    """vLLM's configuration; `util` None: a cache configuration without a memory share."""
    cache = types.SimpleNamespace(block_size=16) if util is None else CacheConfig(gpu_memory_utilization=util)
    return VllmConfig(cache_config=cache, scheduler_config=SchedulerConfig(max_num_batched_tokens=batched))


# (leaf heads, the tables' layers and hard tokens or None for no tables, the memory share or None for
# none given, the budget aimed at or None for one below zero)
CASES = {
    "both memories": (2, (3, 40), 0.5, 64 * MIB),
    "no tables, no share given": (8, None, None, 128 * MIB),
    "least sizes": (1, (32, 0), 0.0, None),
}


def settings(H, util, target):
    """(share, tokens a batch) that give the budget aimed at on this GPU."""
    free, total = _device.mem_get_info(0)
    used = total - free
    if target is None:
        return 0.0, 2048  # nothing of the GPU for vLLM: the budget is below zero
    if util is None:
        batched = int((0.9 * total - used - OVERHEAD - target) / PER_TOKEN)
        assert batched > 0, "the simulated GPU is too small for this case"
        return None, batched
    return (target + used + OVERHEAD + PER_TOKEN * 2048) / total, 2048


@pytest.mark.parametrize("H, model, util, target", CASES.values(), ids=CASES)
def test_the_extra_memories_are_sized_by_the_budget(tmp_path, caplog, H, model, util, target):
    if model is not None:
        C.use_tables(tables(tmp_path, H, *model))
    share, batched = settings(H, util, target)
    store, second = C._STATE.store_percent, C._STATE.second_percent
    free, total = _device.mem_get_info(0)
    u = 0.9 if share is None else share
    budget = max(u * total - (total - free) - OVERHEAD - PER_TOKEN * batched, 0.0)
    chunks = max(int(store / 100.0 * budget / 260), 1024) if store > 0 else 0
    lumps = max(int(second / 100.0 * budget / (H * 2048)), 256) if second > 0 else 0
    L = model[0] if model is not None else 1
    blocks = int(1.5 * budget / (L * LEAF[H])) + 4096
    caplog.set_level(logging.INFO, logger="vllm.pelk")
    with set_current_vllm_config(config(share, batched)):
        e = C.make_extra(None, H)
    assert C._EXTRA == {0: e} and (e.chunks, e.lumps, e.heads) == (chunks, lumps, H)
    first_bytes = area(chunks) + 256 * chunks
    second_bytes = area(lumps) + 2048 * lumps * H if lumps else 0
    assert e.buf.numel() == first_bytes and (e.raw is None if lumps == 0 else e.raw.numel() == second_bytes)
    bits = C._MONITORS[0].lost_bits
    assert bits.numel() == (2 * blocks + 31) // 32 and str(bits.dtype) == "torch.int32" and not bits.any()
    line = ("pelk kv: extra memory %.1f MiB (%g%% of the KV cache's estimated %.2f GiB) and %.1f MiB (%g%%)"
            % (first_bytes / MIB, store, budget / GIB, second_bytes / MIB, second))
    assert caplog.records[-1].getMessage() == line
    if target is not None:
        assert abs(budget - target) < PER_TOKEN and chunks > 1024 and (lumps > 256 or second == 0)
    else:
        assert (budget, chunks, lumps, bits.numel()) == (0.0, 1024, 256, 256)
    if model is None:
        assert (store, second, e.raw, e.second_ptr) == (1.3, 0.0, None, 0) and line.endswith(" and 0.0 MiB (0%)")
    # every further layer of the GPU: the same memories, whatever its heads, and no line
    caplog.clear()
    with set_current_vllm_config(config(share, batched)):
        assert C.make_extra(0, 2 * H) is e and C.make_extra("cuda:0", 1) is e
    assert C._MONITORS[0].lost_bits is bits and caplog.records == []


def test_set_sizes_take_the_place_of_the_budget_s(tmp_path):
    C.use_tables(tables(tmp_path, 2, 3, 40))
    share, batched = settings(2, 0.5, 64 * MIB)
    C._STATE.store_chunks, C._STATE.second_lumps = 64, 32
    with set_current_vllm_config(config(share, batched)):
        e = C.make_extra(0, 2)
    free, total = _device.mem_get_info(0)
    budget = share * total - (total - free) - OVERHEAD - PER_TOKEN * batched
    assert (e.chunks, e.lumps) == (64, 32) and e.buf.numel() == area(64) + 256 * 64
    assert C._MONITORS[0].lost_bits.numel() == (2 * (int(1.5 * budget / (3 * LEAF[2])) + 4096) + 31) // 32
