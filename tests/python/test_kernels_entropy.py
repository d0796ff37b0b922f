"""The entropy layout's class code, key tables and span geometry, and the per-GPU layout choice."""

import numpy as np
import pytest
import torch

from pelk_gpu import _device
from pelk_gpu import kernels as K


def counts(pairs):
    f = np.zeros(256, dtype=np.int64)
    for sym, c in pairs.items():
        f[sym] = c
    return f


class TestClassCode:
    def test_one_symbol(self):
        lengths, codes, tables = K.key_tables(counts({120: 77}))
        assert K.class_key(counts({120: 77}))[0] == [(0, 0, False)]
        assert (lengths[120], codes[120]) == (1, 1) and lengths.sum() == 1
        assert tables[0] == 1 + (31 << 8) and tables[32] == 120 << 23 and np.count_nonzero(tables) == 2

    def test_two_equal_symbols(self):
        lengths, codes, tables = K.key_tables(counts({121: 5, 120: 5}))
        assert (lengths[120], codes[120], lengths[121], codes[121]) == (1, 1, 2, 1)
        assert tables[1] == 2

    def test_ties_rank_by_symbol(self):
        classes, order = K.class_key(counts({1: 7, 2: 9, 3: 7}))
        assert order == [2, 1, 3] and classes == [(0, 0, False), (1, 0, False), (2, 0, False)]
        assert K.class_key(counts({130: 5, 120: 5}))[1] == [120, 130]

    def test_all_symbols_equal_is_one_escape_class(self):
        lengths, codes, tables = K.key_tables(np.full(256, 3))
        assert K.class_key(np.full(256, 3))[0] == [(0, 8, True)]
        assert (lengths == 9).all() and (codes == 256 + np.arange(256)).all()
        assert tables[0] == 9 + (1 << 16) and [tables[32 + r] for r in range(32)] == [r << 23 for r in range(32)]

    def test_forty_falling_counts(self):
        f = counts({s: 1000 - s for s in range(40)})
        classes, order = K.class_key(f)
        assert classes == [(0, 4, False), (16, 3, False), (24, 3, False), (32, 8, True)]
        lengths, codes, tables = K.key_tables(f)
        assert list(lengths[:16]) == [5] * 16 and list(codes[:16]) == list(range(16, 32))
        assert list(codes[16:24]) == list(range(8, 16)) and list(lengths[24:32]) == [6] * 8
        assert list(lengths[32:40]) == [12] * 8 and list(codes[32:40]) == [256 + s for s in range(32, 40)]
        assert tables[3] == 12 + (1 << 16)

    def test_no_symbols(self):
        lengths, codes, tables = K.key_tables(np.zeros(256, dtype=np.int64))
        assert K.class_key(np.zeros(256))[0] == [] and not lengths.any() and not codes.any() and not tables.any()

    @pytest.mark.parametrize("seed", range(5))
    def test_codes_are_prefix_free_and_limits_hold(self, seed):
        f = np.random.default_rng(seed).geometric(0.05, 256) ** 3 * (np.arange(256) % 3 != 0)
        classes, order = K.class_key(f)
        lengths, codes, _ = K.key_tables(f)
        assert len(classes) <= 16 and all(b + 2 ** s <= 32 or esc or b + 2 ** s >= len(order)
                                          for b, s, esc in classes)
        words = [format(int(codes[e]), "b").zfill(int(lengths[e])) for e in order]
        assert all(1 <= len(w) <= 24 for w in words)
        assert not any(a != b and b.startswith(a) for a in words for b in words)


@pytest.mark.parametrize("shape,tw,V,rows_per_span,split", [
    ((4096, 4096), 8192, 16, 2, False),
    ((1024, 4096), 4096, 16, 1, False),
    ((512, 256), 4096, 4, 16, False),
    ((4, 14336), 8192, 16, 0, True),
    ((4, 11008), 11008, 4, 1, False),
    ((1000,), 16384, 4, 0, False),
    ((8, 100), 16384, 4, 0, True),
    ((8, 64), 16384, 4, 256, False),
])
def test_span_geometry(shape, tw, V, rows_per_span, split):
    assert K._spans(shape) == (tw, V)
    p = K.Packed(list(shape), int(np.prod(shape)), torch.zeros(1, dtype=torch.uint8), torch.zeros(4, dtype=torch.int32),
                 torch.zeros(32, dtype=torch.int32), torch.zeros(64, dtype=torch.int32), tw, V, 2049)
    assert (p.rows_per_span, p.split, p.span_words) == (rows_per_span, split, 0)
    assert p.sum.numel() == (shape[0] if split else 0) and p.count.dtype == torch.int32
    assert p.nbytes() == 1 + 16 + 128 + 256


@pytest.mark.parametrize("packer, layout, shape, words", [
    (K.pack, "entropy", (0,), "0"), (K.pack, "entropy", (4, 0), "4 x 0"), (K.pack, "entropy", (0, 128), "0 x 128"),
    (K.pack, "entropy", (2, 0, 3), "2 x 0 x 3"),
    (K.pack_mma, "mma", (0, 16), "0 x 16"), (K.pack_mma, "mma", (64, 0), "64 x 0"),
    (K.pack_mma12, "mma12", (0, 16), "0 x 16"), (K.pack_mma12, "mma12", (128, 0), "128 x 0"),
    (K.pack_smallest, "mma", (0, 0), "0 x 0"),
])
def test_an_empty_tensor_is_refused_in_words(packer, layout, shape, words):
    with pytest.raises(ValueError, match=rf"^an empty tensor of shape {words}: the {layout} layout packs at least "
                                         r"one weight$"):
        packer(torch.zeros(shape, dtype=torch.bfloat16))


@pytest.mark.parametrize("dtype, gpu, words", [
    (torch.float16, True, "a matrix of 4 x 64 (float16) on cpu"),
    (torch.float32, True, "a matrix of 4 x 64 (float32) on cpu"),
    (torch.bfloat16, False, "a matrix of 4 x 64 (bfloat16) on cpu"),
])
def test_pack_takes_a_bf16_tensor_on_the_gpu(monkeypatch, dtype, gpu, words):
    """Not a bare AssertionError: what the tensor is, and what the layout takes."""
    monkeypatch.setattr(K._device, "on_gpu", lambda t: gpu)
    with pytest.raises(AssertionError) as e:
        K.pack(torch.zeros(4, 64, dtype=dtype))
    assert str(e.value) == f"{words}: the entropy layout packs a bf16 tensor on the GPU"


class TestBestLayout:
    @pytest.fixture
    def gpu(self, monkeypatch):
        def set_gpu(total, cap):
            monkeypatch.setattr(_device, "properties", lambda device=0: (total, cap))
        return set_gpu

    def test_only_mma_fits(self, gpu):
        gpu(16 * 2 ** 30, (9, 0))
        assert K.best_layout(21 * 10 ** 9) == (
            "mma", "only the mma layout fits (the smallest: 14.2 GB; mma12 15.8 GB, room 15.0 GB)")
        assert K.best_layout(20 * 10 ** 9)[1] == \
            "only the mma layout fits (the smallest: 13.5 GB; mma12 15.0 GB, room 15.0 GB)"

    @pytest.mark.parametrize("cap,moe,layout", [((9, 0), False, "mma12"), ((8, 9), False, "mma"),
                                                ((8, 6), False, "mma12"), ((8, 6), True, "mma")])
    def test_measured_rules(self, gpu, cap, moe, layout):
        gpu(80 * 2 ** 30, cap)
        assert K.best_layout(10 ** 9, moe=moe)[0] == layout

    def test_too_large_for_both_falls_to_the_rules(self, gpu):
        gpu(16 * 2 ** 30, (8, 6))
        assert K.best_layout(10 ** 12, moe=True)[1].startswith("a mixture of experts on an A10")
        gpu(16 * 2 ** 30, (8, 0))
        assert K.best_layout(10 ** 12)[0] == "mma12"

    def test_two_gpus_double_the_room(self, gpu):
        gpu(16 * 2 ** 30, (9, 0))
        assert K.best_layout(21 * 10 ** 9, gpus=2)[0] == "mma12"
