"""The calibration's statistics kernels on the simulated device against numpy: per-channel class
histograms of bf16 rows (pk_105) and the count of values outside their channel's 8-class window
(pk_107), both adding to what earlier launches left."""
import ctypes

import numpy as np
import pytest

from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver
from tests.e2e.test_kern_gemm import to_bf16

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists(),
    reason="needs the simulated driver and the kernel image (a build with nvcc)")


@pytest.fixture(scope="module")
def gpu():
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    return d


def rows_of(seed, rows, stride):
    rng = np.random.default_rng(seed)
    x = to_bf16(rng.normal(0, 1, (rows, stride)) * np.exp(rng.normal(0, 4, stride)))
    x[0, :4] = [0x0000, 0x8000, 0x7F80, 0x7FC0]  # zeros, infinity and NaN: classes 0 and 127
    return x


def classes(bits):
    return (bits.astype(np.int64) >> 8) & 127


def test_class_histogram_adds_per_channel(gpu):
    rows, channels, stride = 37, 48, 64  # rows with a stride wider than the channels
    x = rows_of(1, rows, stride)
    start = np.random.default_rng(2).integers(0, 5, (channels, 128)).astype(np.uint32)
    dx, dh = gpu.upload(x), gpu.upload(start)
    gpu.launch(gpu.function(gpu.engine, "pk_105"), (channels // 16,), (256,),
               [dx, ctypes.c_int(stride), ctypes.c_int(rows), ctypes.c_int(channels), dh])
    want = start.copy()
    k = classes(x[:, :channels])
    for c in range(channels):
        want[c] += np.bincount(k[:, c], minlength=128).astype(np.uint32)
    np.testing.assert_array_equal(gpu.download(dh, (channels, 128), np.uint32), want)


@pytest.mark.parametrize("grid", [1, 3, 4096])
def test_values_outside_the_window_are_counted(gpu, grid):
    rows, channels, stride = 29, 128, 128
    x = rows_of(grid, rows, stride)
    bases = np.random.default_rng(3).integers(56, 66, channels).astype(np.uint8)
    bases[:4] = [121, 127, 200, 255]  # above 120 counts as 120
    dx, db, dc = gpu.upload(x), gpu.upload(bases), gpu.upload(np.array([5], np.uint64))
    gpu.launch(gpu.function(gpu.engine, "pk_107"), (grid,), (256,),
               [dx, ctypes.c_int(stride), ctypes.c_int(rows), ctypes.c_int(channels), db, dc])
    base = np.minimum(bases.astype(np.int64), 120)[None, :]
    k = classes(x[:, :channels])
    outside = int(((k < base) | (k >= base + 8)).sum())
    assert 0 < outside < k.size
    want = 5 + outside
    assert gpu.download(dc, 1, np.uint64)[0] == want


def outside(bits, bases):
    base = np.minimum(bases.astype(np.int64), 120)
    k = classes(bits)
    return (k < base) | (k >= base + 8)


def test_block_needs_per_leaf_head(gpu):
    kv_heads, blocks, first = 2, 3, 5
    channels = kv_heads * 128
    keys, values = rows_of(4, 16 * blocks, channels), rows_of(5, 16 * blocks, channels + 64)
    rng = np.random.default_rng(6)
    kb, vb = (rng.integers(56, 66, channels).astype(np.uint8) for _ in range(2))
    needs = gpu.zeros((first + blocks) * kv_heads, np.uint32)
    gpu.launch(gpu.function(gpu.engine, "pk_106"), (blocks, kv_heads), (128,),
               [gpu.upload(keys), ctypes.c_int(channels), gpu.upload(values), ctypes.c_int(channels + 64),
                gpu.upload(kb), gpu.upload(vb), ctypes.c_int(kv_heads), ctypes.c_int(first), needs])
    o = outside(keys, kb[None, :]).astype(int) + outside(values[:, :channels], vb[None, :]).astype(int)
    want = o.reshape(blocks, 16, kv_heads, 128).sum((1, 3)).ravel()
    got = gpu.download(needs, (first + blocks) * kv_heads, np.uint32)
    np.testing.assert_array_equal(got[first * kv_heads:], want)
    assert not got[: first * kv_heads].any()


def test_lone_token_needs_and_counts(gpu):
    kv_heads, rows, layers, layer, first = 4, 6, 3, 1, 2
    channels = kv_heads * 128
    keys, values = rows_of(7, rows, channels), rows_of(8, rows, channels)
    rng = np.random.default_rng(9)
    kb, vb = (rng.integers(50, 62, channels).astype(np.uint8) for _ in range(2))
    kb[:128] = keys[0, :128] >> 8 & 127  # head 0 of the first token: its keys all in their windows
    vb[:128] = values[0, :128] >> 8 & 127
    size = (first + rows) * layers
    needs, counts = gpu.zeros(size, np.uint32), gpu.zeros(size, np.uint16)
    gpu.launch(gpu.function(gpu.engine, "pk_108"), (rows,), (32 * kv_heads,),
               [gpu.upload(keys), ctypes.c_int(channels), gpu.upload(values), ctypes.c_int(channels),
                gpu.upload(kb), gpu.upload(vb), ctypes.c_int(kv_heads), ctypes.c_int(layer), ctypes.c_int(layers),
                ctypes.c_int(first), needs, counts])
    per_head = (outside(keys, kb[None, :]).astype(int) + outside(values, vb[None, :]).astype(int)).reshape(
        rows, kv_heads, 128).sum(2)
    assert per_head[0, 0] <= 3
    at = (first + np.arange(rows)) * layers + layer
    np.testing.assert_array_equal(gpu.download(needs, size, np.uint32)[at],
                                  np.maximum(per_head - 3, 0).sum(1))
    np.testing.assert_array_equal(gpu.download(counts, size, np.uint16)[at], per_head.sum(1))
