"""The binding's guards, memo, parameter words, kept workspaces and counter buffers.

The library's size queries are stood in for by Python callables that count their calls, so each
case shows how often the library is asked and what is allocated.
"""
import ctypes

import pytest
import torch

from pelk_gpu import _native as N


class Query:
    """A workspace-size query that answers `bytes` (or a status) and counts its calls."""

    def __init__(self, bytes_=0, status=0):
        self.bytes, self.status, self.calls = bytes_, status, 0

    def __call__(self, *args):
        self.calls += 1
        ctypes.cast(args[-1], ctypes.POINTER(ctypes.c_size_t))[0] = self.bytes
        return self.status


@pytest.fixture
def binding(monkeypatch):
    monkeypatch.setattr(N, "_query", {})
    monkeypatch.setattr(N, "_kept", {})
    monkeypatch.setattr(N, "_done", {})
    monkeypatch.setattr(N, "_replaced", [])
    monkeypatch.setattr(N, "_error_string", lambda r: b"the fake's status %d" % r)
    N._need.cache_clear()
    yield N
    N._need.cache_clear()
    N.local.fresh = False


class TestChecks:
    @pytest.mark.parametrize("bad", [0, None, (), [], False])
    def test_false_values_raise_the_text(self, bad):
        with pytest.raises(RuntimeError, match=r"^K a multiple of 64, X contiguous \[M, K\]$"):
            N._check(bad, "K a multiple of 64, X contiguous [M, K]")

    @pytest.mark.parametrize("good", [1, [0], "x", True])
    def test_true_values_pass(self, good):
        assert N._check(good, "never") is None

    def test_fail_names_the_function(self, binding):
        with pytest.raises(RuntimeError, match=r"^mma_gemm: the fake's status 7$"):
            N._fail("mma_gemm", 7)


class TestWords:
    def test_words_are_masked_and_cached(self):
        w = N._words([1, -1], 2, "the mma pack's parameters")
        assert list(w) == [1, 4294967295]
        assert N._words([1, -1], 2, "the mma pack's parameters") is w

    def test_a_wrong_count_is_refused(self):
        with pytest.raises(RuntimeError, match=r"^the mma12 pack's parameters$"):
            N._words([1, 2, 3], 2, "the mma12 pack's parameters")


class TestNeed:
    def test_asked_once_per_device_and_sizes(self, binding):
        q = binding._query["mma_gemm"] = Query(512)
        assert N._need("mma_gemm", 0, (64, 128, 1)) == 512
        assert N._need("mma_gemm", 0, (64, 128, 1)) == 512
        assert q.calls == 1
        N._need("mma_gemm", 1, (64, 128, 1))
        assert q.calls == 2

    def test_zero_is_kept_and_failures_are_not(self, binding):
        binding._query["fast_gemm"] = Query(0)
        assert N._workspace("fast_gemm", 0, 0, 1, 2, 3) == N._NONE and N._kept == {}
        q = binding._query["f8_size"] = Query(status=3)
        for _ in range(2):
            with pytest.raises(RuntimeError, match=r"^f8_size: the fake's status 3$"):
                N._need("f8_size", 0, (64, 128))
        assert q.calls == 2

    def test_unbound_name_is_a_key_error(self, binding):
        with pytest.raises(KeyError):
            N._need("mma_linear", 0, (1, 2, 3, 4))


class TestWorkspace:
    def ask(self, n, s=0, fresh=False):
        N._query["mma_gemm"].bytes = n
        N.local.fresh = fresh
        return N._workspace("mma_gemm", 0, s, n, 0, 0)  # sizes differ per n, so the memo asks again

    def test_kept_grows_and_never_shrinks(self, binding):
        binding._query["mma_gemm"] = Query()
        first = self.ask(100)
        assert first[2] == 100 and first[0].numel() == 100 and first[1] == first[0].data_ptr()
        assert self.ask(50) is first
        third = self.ask(200)
        assert third[2] == 200 and N._kept[(0, 0)] is third

    def test_the_keep_limit(self, binding):
        binding._query["mma_gemm"] = Query()
        self.ask(N._KEEP)
        assert N._kept[(0, 0)][2] == N._KEEP
        big = self.ask(N._KEEP + 1)
        assert big[2] == N._KEEP + 1 and N._kept[(0, 0)][2] == N._KEEP

    def test_fresh_and_streams(self, binding):
        binding._query["mma_gemm"] = Query()
        a, b = self.ask(64, fresh=True), self.ask(64, fresh=True)
        assert a[0] is not b[0] and N._kept == {}
        one, two = self.ask(64, s=1), self.ask(64, s=2)
        assert one[0] is not two[0] and set(N._kept) == {(0, 1), (0, 2)}


class TestCounters:
    def test_stream_buffers_and_the_device_buffer(self, binding):
        address = N._counters("mma_linear", 0, 7, 10, N._UNITS)
        stream, device = N._done[("mma_linear", 0, 7)], N._done[("mma_linear", 0, None)]
        assert stream[1] == address and stream[2] == device[2] == N._UNITS
        assert int(stream[0].abs().sum()) == 0
        assert N._counters("mma_linear", 0, 7, 10, N._UNITS) == address

    def test_growing_replaces_and_keeps_the_old(self, binding):
        N._counters("mma_linear", 0, 7, 10, N._UNITS)
        old = N._done[("mma_linear", 0, 7)]
        N._counters("mma_linear", 0, 7, 300000, N._UNITS)
        assert len(N._replaced) == 2 and N._replaced[0] is old  # the stream's, then the device's
        assert N._done[("mma_linear", 0, 7)][2] == 300000 and N._done[("mma_linear", 0, None)][2] == 300000

    def test_capture_and_fresh_take_the_device_buffer(self, binding, monkeypatch):
        monkeypatch.setattr(N._seam, "capturing", lambda: True)
        address = N._counters("mma_moe", 0, 9, 10, 65536)
        assert ("mma_moe", 0, 9) not in N._done and N._done[("mma_moe", 0, None)][1] == address
        monkeypatch.setattr(N._seam, "capturing", lambda: False)
        N.local.fresh = True
        assert N._counters("mma_moe", 0, 9, 10, 65536) == address

    def test_a_preparing_call_makes_only_the_device_buffer(self, binding):
        N._counters("f8_linear", 0, None, 32, 1024)
        assert list(N._done) == [("f8_linear", 0, None)]


def test_there_restores_the_device_when_f_raises(monkeypatch):
    seen = []

    class Guard:
        def __init__(self, d):
            self.d = d

        def __enter__(self):
            seen.append(("in", self.d))

        def __exit__(self, *exc):
            seen.append(("out", self.d))

    monkeypatch.setattr(N._seam, "guard", Guard)

    def boom(x):
        raise ValueError(x)

    with pytest.raises(ValueError):
        N._there(boom, 3, "x")
    assert seen == [("in", 3), ("out", 3)]
    assert N._there(lambda a, b: a + b, 1, 2, 3) == 5


def test_workspace_buffers_are_uint8_of_the_asked_size(binding):
    binding._query["f8_linear"] = Query(300)
    buf, address, n = N._workspace("f8_linear", 0, 0, 64, 128, 1)
    assert buf.dtype == torch.uint8 and buf.numel() == n == 300
