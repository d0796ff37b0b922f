"""The block predictor and the exception counts of leaves held to a plain NumPy recount: `outside`,
`leaf_needs` and `Predictor.blocks` (its bound step and its exact step) on random inputs and at the
edges where a count equals the threshold."""

import numpy as np
import pytest
import torch

from pelk_gpu import kvplan


def classes(x):
    return (x.astype(np.int32) >> 8) & 127


def brute_outside(x, base):
    e = classes(x)
    b = base.astype(np.int32)[None]
    return (e < b) | (e >= b + 8)


def brute_leaf_needs(ek, ev):
    n = ek.shape[0] // 16
    total, bay = [], []
    for i in range(n):
        hp = [int(ek[16 * i:16 * i + 16, h].sum()) + int(ev[16 * i:16 * i + 16, h].sum()) for h in range(ek.shape[1])]
        total.append(sum(hp))
        bay.append(sum(max(c - 3, 0) for c in hp))
    return total, bay


def brute_blocks(exc, heads, capacity, ids):
    rows, layers = exc.shape
    thr = int(0.9 * capacity) + 3 * heads
    out = []
    for s in range(0, len(ids), 16):
        blk = [min(int(t), rows - 1) for t in ids[s:s + 16]]
        out.append(sum(1 for li in range(layers) if sum(int(exc[t, li]) for t in blk) > thr))
    return out


@pytest.mark.parametrize("H, hs, want", [(8, 256, (16, 128)), (8, 128, (8, 128)), (8, 64, (8, 64)), (1, 256, (2, 128))])
def test_leaf_shape(H, hs, want):
    assert kvplan.leaf_shape(H, hs) == want


def test_outside_and_leaf_needs_equal_a_recount():
    g = np.random.default_rng(1)
    for tokens, heads, ch in ((40, 2, 128), (15, 1, 64), (16, 3, 8), (0, 2, 8), (33, 4, 128)):
        x = g.integers(-32768, 32768, (tokens, heads, ch)).astype(np.int16)
        base = g.integers(0, 121, (heads, ch)).astype(np.uint8)
        got = kvplan.outside(torch.from_numpy(x), torch.from_numpy(base))
        want = brute_outside(x, base)
        assert got.dtype == torch.bool and np.array_equal(got.numpy(), want)
        ev = brute_outside(np.flip(x, 0).copy(), base)
        total, bay = kvplan.leaf_needs(got, torch.from_numpy(ev))
        wt, wb = brute_leaf_needs(want, ev)
        assert total.dtype == bay.dtype == torch.int64
        assert total.tolist() == wt and bay.tolist() == wb, (tokens, heads, ch)


def test_outside_at_the_window_edges():
    x = torch.tensor([[[c << 8] for c in range(128)]], dtype=torch.int32).reshape(128, 1, 1).to(torch.int16)
    sign = x | torch.tensor(-32768, dtype=torch.int16)  # the sign bit is not part of the class
    for base, inside in ((120, range(120, 128)), (0, range(0, 8)), (37, range(37, 45))):
        b = torch.full((1, 1), base, dtype=torch.uint8)
        for v in (x, sign):
            marks = kvplan.outside(v, b).reshape(-1).tolist()
            assert [c for c in range(128) if not marks[c]] == list(inside)


def test_leaf_needs_of_short_runs():
    e = torch.ones(15, 2, 4, dtype=torch.bool)
    total, bay = kvplan.leaf_needs(e, e)
    assert total is bay and total.numel() == 0 and total.dtype == torch.int64
    e = torch.zeros(40, 2, 4, dtype=torch.bool)
    e[33:] = True  # past the second leaf: ignored
    e[0, 0, :3] = True
    e[17, 1, :] = True
    total, bay = kvplan.leaf_needs(e, e)
    assert total.tolist() == [6, 8] and bay.tolist() == [3, 5]


def test_predictor_equals_a_recount_on_random_counts():
    g = np.random.default_rng(2)
    for rows, layers, heads, capacity in ((50, 3, 2, 100), (7, 1, 1, 10), (300, 5, 4, 1000)):
        exc = g.integers(0, 80, (rows, layers)).astype(np.int64)
        p = kvplan.Predictor(exc, heads, capacity)
        assert p.exc.dtype == np.int16 and p.exc.shape == (rows + 1, layers) and not p.exc[-1].any()
        assert p.emax.dtype == np.int32 and p.thr == int(0.9 * capacity) + 3 * heads
        for n in (0, 1, 16, 17, 100, 257):
            ids = g.integers(0, rows + 20, n)  # ids past the rows count as the last row
            got = p.blocks(ids)
            assert got.dtype == np.int32 and got.shape == (-(-n // 16),)
            want = brute_blocks(exc, heads, capacity, ids) if p.active else [0] * len(got)
            assert got.tolist() == want, (rows, n)


def test_predictor_threshold_edges():
    exc = np.zeros((4, 2), np.int16)
    p = kvplan.Predictor(exc, 4, 1000)
    assert p.thr == 912 and not p.active and p.blocks(range(40)).tolist() == [0, 0, 0]
    exc[1, 0] = 57  # 16 x 57 = 912: never above the threshold
    assert not kvplan.Predictor(exc, 4, 1000).active
    exc[2, 0] = 58
    exc[2, 1] = 1
    p = kvplan.Predictor(exc, 4, 1000)
    assert p.active
    # one block: 15 x 58 + 42 = 912 is not above; 913 is
    assert p.blocks([2] * 15 + [3]).tolist() == [0]
    exc[3, 0] = 42
    p = kvplan.Predictor(exc, 4, 1000)
    assert p.blocks([2] * 15 + [3]).tolist() == [0]
    exc[3, 0] = 43
    p = kvplan.Predictor(exc, 4, 1000)
    assert p.blocks([2] * 15 + [3]).tolist() == [1]
    assert p.blocks([3] * 15 + [2]).tolist() == [0]
    # 17 ids: the second block is one real token over the zero row; id 99 counts as row 3
    assert p.blocks([2] * 16 + [2]).tolist() == [1, 0]
    assert p.blocks([2] * 15 + [99]).tolist() == [1]
    assert p.blocks([]).dtype == np.int32 and p.blocks([]).shape == (0,)
    with pytest.raises(ValueError):
        kvplan.Predictor(np.zeros(4), 1, 10)
