"""The scheduler hooks of the lossless KV cache over the fake vLLM scheduler: the factory and its
bases, leaves per block (one block size or a refusal), the pool tap, predictions, the hold step and
where held requests go back, wait sets and refusals, lost blocks (preempt in order, or end with an
error), and the step output's order, releases and error outputs."""

import logging
import types

import numpy as np
import pytest

from tests.python.vllm_standins import fresh  # noqa: F401 (autouse)
from vllm.config import CacheConfig, SchedulerConfig, VllmConfig
from vllm.v1.core.sched.async_scheduler import AsyncScheduler
from vllm.v1.core.sched.request_queue import SchedulingPolicy
from vllm.v1.core.sched.scheduler import Scheduler
from vllm.v1.engine import EngineCoreOutput, EngineCoreOutputs, FinishReason
from vllm.v1.kv_cache_interface import AttentionSpec, KVCacheConfig, KVCacheGroupSpec
from vllm.v1.outputs import ModelRunnerOutput
from vllm.v1.request import Request, RequestStatus

from pelk_gpu import vllm_cache, vllm_queue as vq

ST = RequestStatus


@pytest.fixture(autouse=True)
def cache_state(monkeypatch):
    """The cache's module state as at start: no device, no tables, nothing to release."""
    for name in ("scheduler", "reuse", "tables"):
        monkeypatch.setattr(vllm_cache._STATE, name, getattr(vllm_cache._STATE, name))
    vllm_cache._STATE.scheduler = vllm_cache._STATE.reuse = False
    vllm_cache._STATE.tables = None
    for d in (vllm_cache._MONITORS, vllm_cache._EXTRA):
        monkeypatch.setattr(vllm_cache, d is vllm_cache._MONITORS and "_MONITORS" or "_EXTRA", {})
    monkeypatch.setattr(vllm_cache, "_RELEASE", [])
    monkeypatch.setattr(vllm_cache, "LOST", [0])


class Mon:
    """A device monitor as the hooks read it."""

    def __init__(self, lost=(), overflow=False, new=(), taken=0):
        self.lost_now, self.overflow, self.new, self.t = set(lost), overflow, set(new), taken

    def lost(self):
        out, self.lost_now = (self.lost_now, self.overflow), set()
        self.overflow = False
        return out

    def second_new(self):
        out, self.new = self.new, set()
        return out

    def taken(self):
        return self.t, 0


def spec(bs):
    return AttentionSpec(block_size=bs, num_kv_heads=2, head_size=128, dtype=None)


def config(groups=(16,), blocks=64, zeroing=False):
    gs = [KVCacheGroupSpec([f"model.layers.{i}.self_attn.attn"], spec(g) if isinstance(g, int) else g)
          for i, g in enumerate(groups)]
    return KVCacheConfig(num_blocks=blocks, kv_cache_tensors=[], kv_cache_groups=gs, _zeroing=zeroing)


def vllm_config(seqs=8, tokens=4096, pelk=None, async_=False, prefix=True, policy=None):
    sc = SchedulerConfig(max_num_batched_tokens=tokens, max_num_seqs=seqs, async_scheduling=async_)
    if policy:
        sc.policy = policy
    return VllmConfig(model_config=types.SimpleNamespace(max_model_len=4096, quantization=None),
                      scheduler_config=sc, cache_config=CacheConfig(enable_prefix_caching=prefix),
                      additional_config={} if pelk is None else {"pelk": pelk})


def sched(groups=(16,), blocks=64, zeroing=False, bs=16, **kw):
    return vq.make(vllm_config=vllm_config(**kw), kv_cache_config=config(groups, blocks, zeroing),
                   structured_output_manager=None, block_size=bs)


def req(rid, n=20, client=0, max_tokens=4, first=None, embeds=None):
    ids = [first if first is not None else 100 + sum(map(ord, rid))] + [7] * (n - 1)
    return Request(rid, ids, types.SimpleNamespace(max_tokens=max_tokens), None, client_index=client,
                   prompt_embeds=embeds)


class Need:
    """A predictor that says each request's whole need in its first block, by the first token id."""

    def __init__(self, need):
        self.need, self.calls = need, 0

    def blocks(self, ids):
        self.calls += 1
        out = np.zeros(-(-len(ids) // 16), np.int32)
        out[0] = self.need.get(int(ids[0]), 0)
        return out


def names(q):
    return [r.request_id for r in q]


# ---- the factory and the state it sets up --------------------------------------------------------

class OwnScheduler(Scheduler):
    pass


class Bare:
    """A scheduler without a KV cache configuration."""

    def __init__(self, *args, **kwargs):
        self.made = kwargs


@pytest.mark.parametrize("pelk, async_, base, name", [
    (None, False, Scheduler, "PelkScheduler"),
    ({}, True, AsyncScheduler, "PelkAsyncScheduler"),
    ({"kv": "lossless"}, False, Scheduler, "PelkScheduler"),
    ({"scheduler_cls": None}, True, AsyncScheduler, "PelkAsyncScheduler"),
    ({"scheduler_cls": f"{__name__}.OwnScheduler"}, True, OwnScheduler, "PelkOwnScheduler"),
])
def test_make_puts_the_hooks_before_the_configured_scheduler(pelk, async_, base, name):
    s = sched(pelk=pelk, async_=async_)
    cls = type(s)
    assert cls.__name__ == name and cls.__bases__ == (vq.LostLeaves, base) and vars(cls).keys() <= {"__module__",
                                                                                                    "__doc__"}
    assert vllm_cache._STATE.scheduler is True and type(sched(pelk=pelk, async_=async_)) is not cls
    assert s.pelk_stats == {"held": 0, "preempted": 0, "refused": 0, "failed": 0} and list(s.pelk_stats) == [
        "held", "preempted", "refused", "failed"]
    assert s._pelk_predictor is None and s._pelk_ratio == 1 and s._pelk_new == []
    own = [m for m in vars(vq.LostLeaves) if not m.startswith("__")]
    assert own == ["_pelk_tap", "_pelk_leaves", "schedule", "_pelk_store", "_pelk_pred", "_pelk_forget",
                   "_pelk_hold", "_pelk_wait", "_pelk_refuse", "_pelk_unhold", "update_from_output",
                   "_pelk_exhausted", "_pelk_release"]


def test_make_fails_without_a_configuration_or_with_a_bad_path():
    with pytest.raises(KeyError, match="vllm_config"):
        vq.make(kv_cache_config=config())
    with pytest.raises(ValueError):  # no "." : a module with an empty name
        sched(pelk={"scheduler_cls": "Scheduler"})
    with pytest.raises(AttributeError):
        sched(pelk={"scheduler_cls": f"{__name__}.Nothing"})
    bare = vq.make(vllm_config=vllm_config(pelk={"scheduler_cls": f"{__name__}.Bare"}), x=1)
    assert bare.made["x"] == 1 and bare._pelk_ratio == 1 and not vllm_cache._STATE.reuse


@pytest.mark.parametrize("groups, ratio", [((64,), 4), ((16,), 1), ((32, 32), 2), ((8,), 1), ((), 1),
                                           ((types.SimpleNamespace(block_size=64),), 1),
                                           ((64, types.SimpleNamespace(block_size=16)), 4)])
def test_leaves_per_block(groups, ratio):
    assert sched(groups=groups)._pelk_ratio == ratio


def test_mixed_block_sizes_are_refused():
    with pytest.raises(ValueError) as e:
        sched(groups=(16, 32, 16))
    assert str(e.value) == ("pelk kv: the lossless cache takes one block size for all attention layers; this engine "
                            "has {16, 32}: serve with one --block-size or with kv off")


def test_the_pool_tap_notes_new_blocks_and_they_are_released_after_schedule():
    off = sched()
    assert "get_new_blocks" not in vars(off.kv_cache_manager.block_pool) and not vllm_cache._STATE.reuse
    s = sched(groups=(32,), zeroing=True)
    bp = s.kv_cache_manager.block_pool
    assert "get_new_blocks" in vars(bp) and vllm_cache._STATE.reuse
    new = s._pelk_new
    assert bp.get_new_blocks(0) == [] and new == []
    got = bp.get_new_blocks(2)
    assert new == [b.block_id for b in got]
    bp.free_blocks(got)
    again = bp.get_new_blocks(len(bp._free))  # the freed ones come last: listed twice now
    assert len(new) == 2 + len(again) and sorted(new).count(got[0].block_id) == 2
    bp.free_blocks(again)
    new.clear()
    s.add_request(req("a", n=40))
    s.schedule()
    held = s.kv_cache_manager.get_block_ids("a")[0]
    assert vllm_cache._RELEASE == vllm_cache.leaves_of(held, 2) and s._pelk_new is new and new == []
    with pytest.raises(ValueError):
        bp.get_new_blocks(10 ** 6)
    assert new == []


def test_leaves_store_and_head():
    s = sched(groups=(64,))
    assert s._pelk_leaves([3, 5]) == [12, 13, 14, 15, 20, 21, 22, 23] and s._pelk_leaves([]) == []
    assert sched()._pelk_leaves([3, 5]) == [3, 5]
    assert s._pelk_store() == (0, 0)
    vllm_cache._EXTRA.update({0: types.SimpleNamespace(lumps=100), 1: types.SimpleNamespace(lumps=50)})
    vllm_cache._MONITORS.update({0: Mon(taken=7), 1: Mon(taken=5)})
    assert s._pelk_store() == (150, 12)
    for q, n, want in (([1, 2, 3], 2, [1, 2]), ([1], 5, [1]), ([1, 2], 0, [1]), ([], 3, []), ([1, 2], -1, [1])):
        assert vq._head(iter(q), n) == want


# ---- predictions -------------------------------------------------------------------------------

def test_pred_running_sums():
    p = vq.Pred(40, np.array([2, 0, 3], np.int32))
    assert p.cum.dtype == np.int64 and p.cum.tolist() == [0, 2, 2, 5] and p.total == 5 and p.n == 40
    assert [p.remaining(d) for d in (0, 15, 16, 47, 48, 1000)] == [5, 5, 3, 3, 0, 0]
    with pytest.raises(AttributeError):
        p.other = 1


def test_pred_of_a_request_is_made_once_per_token_count():
    s = sched()
    s._pelk_predictor = pred = Need({5: 3})
    a, zero, emb = req("a", first=5), req("z", first=6), req("e", first=5, embeds=np.zeros((20, 4)))
    p = s._pelk_pred(a)
    assert p.total == 3 and s._pelk_pred(a) is p and pred.calls == 1
    assert s._pelk_pred(zero) is None and s._pelk_cache["z"] == (20, None) and pred.calls == 2
    assert s._pelk_pred(emb) is None and pred.calls == 2
    a.append_output_token_ids(9)
    assert s._pelk_pred(a) is not p and s._pelk_cache["a"][0] == 21 and pred.calls == 3
    short = req("s", first=5)
    short._all_token_ids.pop()  # fewer ids than its count
    short.__class__ = type("Longer", (Request,), {"num_tokens": property(lambda self: 20)})
    with pytest.raises(ValueError):
        s._pelk_pred(short)


def test_forget_drops_what_belongs_to_gone_requests():
    s = sched()
    live, pre = req("live"), req("pre")
    s.requests.update({"live": live, "pre": pre})
    live.status, pre.status = ST.RUNNING, ST.PREEMPTED
    p = vq.Pred(1, np.array([1]))
    for d in (s._pelk_cache, s._pelk_after, s._pelk_tries):
        d.update({"live": 1, "pre": 1, "gone": 1})
    s._pelk_run.update({"live": p, "pre": p, "gone": p})
    s._pelk_ever_held.update({"live", "gone"})
    s._pelk_pending.add(3)
    s._pelk_forget()
    for d in (s._pelk_cache, s._pelk_after, s._pelk_tries):
        assert sorted(d) == ["live", "pre"]
    assert list(s._pelk_run) == ["live"] and s._pelk_ever_held == {"live"} and s._pelk_pending == {3}


# ---- holding back --------------------------------------------------------------------------------

def held_scheduler(need, lumps=10, seqs=2, tokens=4096, busy=3, **kw):
    """`seqs` free slots, `lumps` of room; a running request "busy" still to take `busy` of it."""
    s = sched(seqs=seqs + (busy is not None), tokens=tokens, **kw)
    s._pelk_predictor = Need(need)
    vllm_cache._EXTRA[0] = types.SimpleNamespace(lumps=lumps)
    if busy is not None:
        r = req("busy", first=999)
        r.status, r.num_computed_tokens = ST.RUNNING, 20
        s.requests["busy"] = r
        s.running.append(r)
        s._pelk_run["busy"] = vq.Pred(20, np.array([0, busy]))
    return s


@pytest.mark.parametrize("budget, after", [(4096, ["A", "C", "E"]), (20, ["A", "C", "D", "E"])])
def test_hold_and_unhold_keep_queue_order(monkeypatch, budget, after):
    # A needs more than is left, B and D need nothing, C would fit but A was held before it
    s = held_scheduler({1: 8, 3: 1}, tokens=budget)
    rs = {n: req(n, first=f) for n, f in zip("ABCDE", (1, 2, 3, 4, 5))}
    for r in rs.values():
        s.add_request(r)
    seen = []
    base = Scheduler.schedule

    def spy(self, *a, **k):
        seen.append(names(self.waiting))
        return base(self, *a, **k)

    monkeypatch.setattr(Scheduler, "schedule", spy)
    out = s.schedule()
    assert seen == [["B", "D", "E"]] and names(s.waiting) == after
    assert set(out.num_scheduled_tokens) == {"busy", "B", "D"} - set(after)
    assert s.pelk_stats["held"] == 2 and s._pelk_ever_held == {"A", "C"} and "C" not in s._pelk_run
    s.schedule()
    assert s.pelk_stats["held"] == 2  # each held request counted once


def hold_once(s):
    held = s._pelk_hold()
    return [(e[0].request_id, e[2] and e[2].request_id) for e in held]


def test_hold_edge_cases():
    # no predictor, no wait sets: the queues are not touched
    s = sched(seqs=2)
    for n in "ab":
        s.add_request(req(n))
    assert hold_once(s) == [] and names(s.waiting) == ["a", "b"]
    # no predictor, a wait set: only that request is held
    s._pelk_after["a"] = {"b"}
    assert hold_once(s) == [("a", "b")] and names(s.waiting) == ["b"]
    s._pelk_unhold([[s.requests["a"], s.waiting, s.requests["b"]]])
    assert names(s.waiting) == ["a", "b"]
    # a request without a prediction passes after a held one; one with a prediction is held even if it fits
    s = held_scheduler({1: 11, 3: 1}, seqs=4)
    for n, f in (("A", 1), ("B", 2), ("C", 3), ("D", 4)):
        s.add_request(req(n, first=f))
    assert hold_once(s) == [("A", "B"), ("C", "D")] and names(s.waiting) == ["B", "D"]
    # above 1.5 x the capacity: refused at once; between the capacity and 1.5 x: waits for the whole capacity
    s = held_scheduler({1: 16, 2: 15}, seqs=4, busy=None)
    s.add_request(req("big", first=1))
    s.add_request(req("ok", first=2))
    assert hold_once(s) == [] and names(s.waiting) == ["ok"] and s.pelk_stats["refused"] == 1
    assert s._pelk_run["ok"].total == 15 and [r.request_id for r in s._pelk_errors] == ["big"]
    s = held_scheduler({2: 15}, seqs=4, busy=None)
    s.add_request(req("ok", first=2))
    vllm_cache._MONITORS[0] = Mon(taken=1)
    run = req("run", first=9)
    s.requests["run"], run.status = run, ST.RUNNING
    s.running.append(run)
    assert hold_once(s) == [("ok", None)]
    s.running.clear()
    del s.requests["run"]
    s.waiting.add_request(s.requests["ok"])
    assert hold_once(s) == []  # nothing runs: the devices' taken lumps do not count
    # no free slot: nothing is held, even a request that waits for another
    s = held_scheduler({1: 11}, seqs=1, busy=None)
    run = req("run")
    s.requests["run"], run.status = run, ST.RUNNING
    s.running.append(run)
    s.add_request(req("A", first=1))
    s._pelk_after["A"] = {"run"}
    assert hold_once(s) == []


def test_running_requests_take_their_remaining_need():
    s = held_scheduler({1: 4, 2: 7}, seqs=4, busy=None)
    run = req("run", n=40, first=1)
    run.status, run.num_computed_tokens, run.num_in_flight_tokens = ST.RUNNING, 20, 8
    s.requests["run"] = run
    s.running.append(run)
    s._pelk_run["run"] = vq.Pred(40, np.array([1, 3, 0]))  # done 20 - 8 in flight = 12: all 4 still to come
    vllm_cache._MONITORS[0] = Mon(taken=0)
    s.add_request(req("x", first=2))
    assert hold_once(s) == [("x", None)]  # 10 - 4 = 6 < 7
    run.num_in_flight_tokens = 0  # done 20: block 1 on, 3 left
    s.waiting.add_request(s.requests["x"])
    assert hold_once(s) == []


def test_statuses_other_than_waiting_are_passed_over_and_are_no_anchors():
    s = held_scheduler({1: 11}, seqs=4)
    for n, f in (("A", 1), ("odd", 2), ("B", 3)):
        s.add_request(req(n, first=f))
    s.requests["odd"].status = ST.RUNNING
    assert hold_once(s) == [("A", "B")] and names(s.waiting) == ["odd", "B"]


def test_held_requests_go_back_to_the_head_when_vllm_started_their_anchor():
    s = held_scheduler({1: 11, 2: 11}, seqs=1)
    rs = [req("A", first=1), req("B", first=2)] + [req(f"x{i}", first=50) for i in range(80)]
    for r in rs:
        s.add_request(r)
    held = s._pelk_hold()
    # free 1: lim 68, the walk lets x0 through and stops at x1
    assert [(e[0].request_id, e[2].request_id) for e in held] == [("A", "x0"), ("B", "x0")]
    s.waiting.remove_request(s.requests["x0"])  # vLLM started the anchor
    s._pelk_unhold(held)
    assert names(s.waiting)[:3] == ["A", "B", "x1"]


def test_the_walk_stops_after_lim_requests():
    s = held_scheduler({1: 11}, seqs=1)
    for i in range(70):
        s.add_request(req(f"h{i}", first=1))
    held = s._pelk_hold()
    # free 1, lim 68: 68 examined and held, the 69th is the anchor of all of them
    assert len(held) == 68 and {e[2].request_id for e in held} == {"h68"} and names(s.waiting) == ["h68", "h69"]
    s._pelk_unhold(held)
    assert names(s.waiting) == [f"h{i}" for i in range(70)]


def test_a_queue_without_positions_gets_its_requests_back_by_add_request():
    s = held_scheduler({1: 11}, seqs=4, policy="priority")
    assert s.policy == SchedulingPolicy.PRIORITY and not hasattr(s.waiting, "insert")
    for n, f in (("A", 1), ("B", 2), ("C", 1)):
        s.add_request(req(n, first=f))
    held = s._pelk_hold()
    assert [e[0].request_id for e in held] == ["A", "C"] and names(s.waiting) == ["B"]
    s._pelk_unhold(held)
    assert names(s.waiting) == ["A", "B", "C"]


def test_skipped_waiting_is_walked_first_and_blocks_the_waiting_queue():
    s = held_scheduler({1: 11, 2: 1}, seqs=4)
    s.skipped_waiting.add_request(req("S", first=1))
    s.requests["S"] = s.skipped_waiting[0]
    s.add_request(req("W", first=2))
    s.add_request(req("N", first=3))
    held = s._pelk_hold()
    assert [(e[0].request_id, e[1] is s.skipped_waiting, e[2] and e[2].request_id) for e in held] == [
        ("S", True, None), ("W", False, "N")]
    s._pelk_unhold(held)
    assert names(s.skipped_waiting) == ["S"] and names(s.waiting) == ["W", "N"]


def test_a_base_schedule_that_raises_still_puts_held_requests_back():
    s = held_scheduler({1: 11}, seqs=4, zeroing=True)
    for n, f in (("A", 1), ("B", 2)):
        s.add_request(req(n, first=f))
    s._pelk_new.extend([4, 5])

    def boom(self, *a, **k):
        raise RuntimeError("base")

    s.__class__ = type("Boom", (vq.LostLeaves, type("B", (Scheduler,), {"schedule": boom})), {})
    with pytest.raises(RuntimeError, match="base"):
        s.schedule()
    assert names(s.waiting) == ["A", "B"] and vllm_cache._RELEASE == [4, 5] and s._pelk_new == []


# ---- waiting and refusal ---------------------------------------------------------------------

def test_wait_sets():
    s = sched()
    s.requests.update({"a": req("a"), "live": req("live")})
    r = s.requests["a"]
    assert s._pelk_wait(r) is False and s._pelk_after == {}
    s._pelk_after["a"] = set()
    assert s._pelk_wait(r) is False and s._pelk_after == {"a": set()}
    s._pelk_after["a"] = {"live", "done"}
    assert s._pelk_wait(r) is True and s._pelk_after["a"] == {"live"}
    del s.requests["live"]
    assert s._pelk_wait(r) is False and "a" not in s._pelk_after and s._pelk_wait(r) is False


def test_refuse_finishes_the_request_and_logs_the_capacity(caplog):
    s = sched()
    vllm_cache._EXTRA.update({0: types.SimpleNamespace(lumps=30), 1: types.SimpleNamespace(lumps=12)})
    r = req("r", n=33)
    s.add_request(r)
    with caplog.at_level(logging.ERROR, logger="vllm.pelk"):
        s._pelk_refuse(r, vq.Pred(33, np.array([70])))
        s._pelk_refuse(req("never-added"), vq.Pred(20, np.array([5])))
    assert r.status == ST.FINISHED_ERROR and s._pelk_errors == [r] and s.pelk_stats["refused"] == 1
    assert "r" not in s.requests and names(s.waiting) == []
    assert [m.getMessage() for m in caplog.records] == [
        "pelk kv: request r ended with an error: its 33 tokens are predicted to need 70 of the lossless cache's "
        "second extra memory, which holds 42",
        "pelk kv: request never-added ended with an error: its 20 tokens are predicted to need 5 of the lossless "
        "cache's second extra memory, which holds 42"]


# ---- lost blocks ---------------------------------------------------------------------------------

def running(s, *rids, n=20):
    for rid in rids:
        s.add_request(req(rid, n=n, max_tokens=100))
    s.test_step = s.schedule()
    assert names(s.running) == list(rids)
    return {rid: s.kv_cache_manager.get_block_ids(rid)[0] for rid in rids}


def preempts(s):
    calls = []
    base = s._preempt_request

    def record(r, now, drop_stale_output=False):
        calls.append((r.request_id, now, drop_stale_output))
        base(r, now, drop_stale_output=drop_stale_output)

    s._preempt_request = record
    return calls


def test_lost_leaves_make_blocks_and_an_ordinary_step_changes_nothing(caplog):
    s = sched(groups=(32,), bs=32)
    blocks = running(s, "a")
    s._pelk_exhausted(s._pelk_pending)
    vllm_cache._MONITORS[0] = Mon(lost={-1, -5})
    s._pelk_exhausted(s._pelk_pending)
    assert s._pelk_pending == set() and names(s.running) == ["a"]
    b = blocks["a"][0]
    vllm_cache._MONITORS[0] = Mon(lost={2 * b, 2 * b + 1, -1})
    with caplog.at_level(logging.WARNING, logger="vllm.pelk"):
        s._pelk_exhausted(s._pelk_pending)
    assert s._pelk_pending == {b} and s.requests["a"].status == ST.PREEMPTED and s._pelk_after["a"] == set()
    assert caplog.records[-1].getMessage() == (
        "pelk kv: the lossless cache's second extra memory was full: 1 requests preempted (1 blocks lost), they run "
        "again one after another as the requests that hold it finish")


def test_alone_a_request_ends_at_its_second_hit(caplog):
    s = sched()
    blocks = running(s, "a")
    vllm_cache._MONITORS[0] = mon = Mon(lost={blocks["a"][0]})
    s._pelk_exhausted(s._pelk_pending)
    assert s.requests["a"].status == ST.PREEMPTED and s._pelk_tries == {"a": 1}
    mon.lost_now = {running_again(s, "a")[0]}
    with caplog.at_level(logging.ERROR, logger="vllm.pelk"):
        s._pelk_exhausted(s._pelk_pending)
    assert "a" not in s.requests and [r.request_id for r in s._pelk_errors] == ["a"] and vllm_cache.LOST == [1]
    assert s.pelk_stats == {"held": 0, "preempted": 1, "refused": 0, "failed": 1}
    assert caplog.records[-1].getMessage() == (
        "pelk kv: 1 requests ended with an error: they exhausted the lossless cache's second extra memory and are "
        "the only ones that hold any of it (or have done so 6 times)")


def test_a_request_beside_another_waits_for_it_until_its_seventh_hit():
    s = sched()
    blocks = running(s, "A", "B")
    vllm_cache._MONITORS[0] = mon = Mon()
    for hit in range(1, 8):
        mon.lost_now = {blocks["A"][0]}
        s._pelk_exhausted(s._pelk_pending)
        if hit < 7:
            assert s.requests["A"].status == ST.PREEMPTED and s._pelk_after["A"] == {"B"}
            s._pelk_after.clear()
            blocks.update({"A": running_again(s, "A")})
    assert "A" not in s.requests and s._pelk_tries == {"A": 7} and s.pelk_stats["preempted"] == 6
    assert names(s.running) == ["B"]


def running_again(s, rid):
    s.schedule()
    assert s.requests[rid].status == ST.RUNNING
    return s.kv_cache_manager.get_block_ids(rid)[0]


def test_three_hit_requests_wait_in_order_and_are_preempted_last_first():
    s = sched()
    blocks = running(s, "A", "B", "C", "D")
    s._pelk_run["D"] = vq.Pred(20, np.array([1]))
    s.prev_step_scheduled_req_ids = {"A", "B", "C", "D"}
    calls = preempts(s)
    vllm_cache._MONITORS[0] = Mon(lost={blocks[r][0] for r in "ABC"})
    s._pelk_exhausted(s._pelk_pending)
    assert s._pelk_after == {"A": {"D"}, "B": {"D", "A"}, "C": {"D", "A", "B"}}
    assert [c[0] for c in calls] == ["C", "B", "A"] and len({c[1] for c in calls}) == 1
    assert all(c[2] is True for c in calls) and names(s.running) == ["D"]
    assert s.prev_step_scheduled_req_ids == {"D"} and names(s.waiting) == ["A", "B", "C"]
    assert s.kv_cache_manager.block_pool._hit(tuple(s.requests["A"].all_token_ids[:16])) is None  # evicted


def test_a_seventh_hit_ends_while_others_are_preempted(caplog):
    s = sched()
    blocks = running(s, "A", "B", "C")
    s._pelk_tries["A"] = 6
    vllm_cache._MONITORS[0] = Mon(lost={blocks["A"][0], blocks["B"][0]})
    with caplog.at_level(logging.WARNING, logger="vllm.pelk"):
        s._pelk_exhausted(s._pelk_pending)
    assert "A" not in s.requests and s.requests["B"].status == ST.PREEMPTED and s._pelk_after["B"] == {"C"}
    assert [m.levelname for m in caplog.records] == ["ERROR", "WARNING"]


def test_overflow_hits_every_running_request_and_resets_the_prefix_cache(caplog):
    s = sched()
    running(s, "A", "B")
    resets, evicts = [], []
    kvm = s.kv_cache_manager
    kvm.reset_prefix_cache = lambda: resets.append(1)
    kvm.evict_blocks = lambda b: evicts.append(b)
    known = kvm.get_block_ids
    kvm.get_block_ids = lambda rid: (_ for _ in ()).throw(KeyError(rid)) if rid == "B" else known(rid)
    vllm_cache._MONITORS[0] = Mon(overflow=True)
    with caplog.at_level(logging.WARNING, logger="vllm.pelk"):
        s._pelk_exhausted(s._pelk_pending)
    assert s.requests["A"].status == ST.PREEMPTED and s.requests["B"].status == ST.RUNNING and "B" not in s._pelk_tries
    assert evicts == [] and resets == [1] and s._pelk_after["A"] == {"B"}
    assert caplog.records[-1].getMessage() == (
        "pelk kv: the lossless cache's second extra memory was full: 1 requests preempted (0 blocks lost, more than "
        "are tracked: every running request), they run again one after another as the requests that hold it finish")


# ---- the step's output and releases ----------------------------------------------------------

def step_output(s, so, tokens=None):
    ids = list(so.num_scheduled_tokens)
    return ModelRunnerOutput(req_ids=ids, req_id_to_index={r: i for i, r in enumerate(ids)},
                             sampled_token_ids=[[tokens.get(r, 11) if tokens else 11] for r in ids])


def test_an_ordinary_step_returns_vllm_s_result():
    s = sched()
    s.add_request(req("a", max_tokens=5))
    so = s.schedule()
    out = s.update_from_output(so, step_output(s, so))
    assert list(out) == [0] and [(o.request_id, o.new_token_ids) for o in out[0].outputs] == [("a", [11])]
    assert s._pelk_pending == set() and vllm_cache._RELEASE == []


def test_the_order_lost_blocks_then_vllm_then_release_then_errors():
    s = sched(groups=(64,), bs=64)
    order = []
    for name in ("_pelk_exhausted", "_pelk_release"):
        own = getattr(s, name)
        setattr(s, name, lambda p, own=own, name=name: (order.append((name, sorted(p))), own(p))[1])
    base = Scheduler.update_from_output

    def vllm(self, so, mro):
        order.append(("vllm", sorted(self._pelk_pending)))
        return base(self, so, mro)

    s.__class__ = type("Order", (vq.LostLeaves, type("V", (Scheduler,), {"update_from_output": vllm})), {})
    vllm_cache._MONITORS[0] = Mon(new={8, 9, 13, -1})
    s.add_request(req("a"))
    so = s.schedule()
    assert s.kv_cache_manager.get_block_ids("a") == ([1],)
    s.update_from_output(so, step_output(s, so))
    # the new leaves' blocks 2 and 3 are noted first; -1 // 4 lands as -1 and is dropped by the release
    assert order == [("_pelk_exhausted", [-1, 2, 3]), ("vllm", [-1, 2, 3]), ("_pelk_release", [-1, 2, 3])]
    assert s._pelk_pending == set() and vllm_cache._RELEASE == list(range(8, 16))


def test_release_drops_ids_outside_the_pool_and_releases_free_blocks_once():
    s = sched(groups=(32,), bs=32, blocks=16)
    running(s, "a")
    held = s.kv_cache_manager.get_block_ids("a")[0]
    pending = {0, -2, 16, 5, held[0]}
    evicted = []
    own_evict = s.kv_cache_manager.evict_blocks
    s.kv_cache_manager.evict_blocks = lambda b: (evicted.append(set(b)), own_evict(b))
    s._pelk_release(pending)
    assert pending == {held[0]} and evicted == [{5}] and vllm_cache._RELEASE == [10, 11]
    s._pelk_release(pending)
    assert vllm_cache._RELEASE == [10, 11]  # still held: neither evicted nor released
    s.finish_requests("a", ST.FINISHED_ABORTED)
    s._pelk_release(pending)
    assert pending == set() and vllm_cache._RELEASE == [10, 11, 2 * held[0], 2 * held[0] + 1]
    s._pelk_release(pending)
    assert len(evicted) == 2


def test_error_outputs_go_to_each_request_s_client():
    s = sched()
    s.add_request(req("run", client=0))
    so = s.schedule()
    e1, e2, e3 = (types.SimpleNamespace(request_id=i, client_index=c) for i, c in (("x", 0), ("y", 2), ("z", 2)))
    s._pelk_errors.extend([e1, e2, e3])
    out = s.update_from_output(so, step_output(s, so))
    assert s._pelk_errors == [] and sorted(out) == [0, 2]
    assert [o.request_id for o in out[0].outputs] == ["run", "x"] and [o.request_id for o in out[2].outputs] == ["y",
                                                                                                                 "z"]
    err = out[2].outputs[0]
    assert isinstance(out[2], EngineCoreOutputs) and isinstance(err, EngineCoreOutput)
    assert (err.new_token_ids, err.finish_reason, err.stop_reason) == ([], FinishReason.ERROR, vq.MESSAGE)
    assert vq.MESSAGE == ("pelk kv: the lossless cache cannot hold this request, even alone: send a shorter prompt, "
                          "or serve with kv off")


def test_a_request_preempted_in_the_step_has_its_lost_blocks_released_at_once():
    s = sched(blocks=8)
    blocks = running(s, "A", "B")
    vllm_cache._MONITORS[0] = Mon(lost={blocks["A"][0]})
    out = s.update_from_output(s.test_step, step_output(s, s.test_step))
    assert s.requests["A"].status == ST.PREEMPTED and [o.request_id for o in out[0].outputs] == ["B"]
    assert s._pelk_pending == set() and vllm_cache._RELEASE == [blocks["A"][0]]
