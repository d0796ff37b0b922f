"""Codebook-row experts on the host: the one-token road and the streaming prefill's batches give the
same bits for the same pairs, at every level and thread count, and both stay within a derived
bound of a float64 numpy reference of the independently decoded weights."""

import numpy as np
import pytest

from cpu_oracle import F32, KernelError, bf16_round, cb_products, cb_reference, f32_bits, load, random_expert

LIB = load()
AVX512 = pytest.mark.skipif(not LIB.pelk_cpu_level_available(3), reason="this machine does not run AVX-512F")
LEVELS = [0, 2, pytest.param(3, marks=AVX512)]


def same(a, b):
    return np.array_equal(f32_bits(a), f32_bits(b))


def bf16_tokens(rng, tokens, width):
    x = bf16_round(rng.standard_normal(tokens * width).astype(F32) * F32(0.5)).reshape(tokens, width)
    return x, (f32_bits(x) >> 16).astype(np.uint16).reshape(-1)


@pytest.fixture(scope="module")
def five_pairs():
    """Two experts of 128 neurons at W 3072 (t1 to t3): five pairs of expert 0 (row batches 4 + 1,
    column batches 2 + 2 + 1), two of expert 1 on one token."""
    rng = np.random.default_rng(3072)
    experts = [random_expert(rng, 1, 3, 128, 3072), random_expert(rng, 2, 2, 128, 3072, limit=1.5)]
    x, z = bf16_tokens(rng, 4, 3072)
    pairs = [(0, 0, 0.5), (0, 1, -1.0), (0, 2, 2.0), (0, 3, 0.25), (0, 1, 1.5), (1, 2, 1.0), (1, 2, -0.75)]
    return experts, pairs, x, z, cb_products(LIB, 0, experts, pairs, z)


@pytest.mark.parametrize("level", LEVELS)
def test_both_roads_agree_at_every_level_and_thread_count(level, five_pairs):
    experts, pairs, x, z, want = five_pairs
    for threads in (1, 8):
        assert same(cb_products(LIB, level, experts, pairs, z, threads), want), threads
        assert same(cb_products(LIB, level, experts, pairs, z, threads, prefill=True), want), threads
    assert same(cb_products(LIB, level, experts, pairs, x.reshape(-1), 3), want), "f32 activations of bf16 values"


def test_products_match_float64(five_pairs):
    experts, pairs, x, z, got = five_pairs
    ref, bound = cb_reference(experts, pairs, x)
    assert np.all(np.abs(got - ref) <= bound)
    assert same(got[5] * F32(-0.75), got[6] * F32(1.0)), "one token under two weights"


@pytest.mark.parametrize("level", LEVELS)
@pytest.mark.parametrize("width,chunks", [(2880, 18), (2900, 19)])
def test_ternary_experts_take_chunks_of_160(level, width, chunks):
    rng = np.random.default_rng(width)
    experts = [random_expert(rng, 0, 0, 64, width)]
    x, z = bf16_tokens(rng, 2, width)
    pairs = [(0, 1, 0.5), (0, 0, -2.0)]
    got = cb_products(LIB, level, experts, pairs, z, 4)
    assert same(got, cb_products(LIB, 0, experts, pairs, z, 1))
    ref, bound = cb_reference(experts, pairs, x)
    assert np.all(np.abs(got - ref) <= bound)
    assert -(-width // 160) == chunks
    with pytest.raises(KernelError, match=r"where rows of %d \(a multiple of 128\)" % width):
        cb_products(LIB, level, experts, pairs, z, prefill=True)


def test_a_call_without_pairs_touches_nothing():
    rng = np.random.default_rng(1)
    experts = [random_expert(rng, 1, 1, 64, 256)]
    for prefill in (False, True):
        out = cb_products(LIB, 0, experts, [], np.zeros(3, np.uint16), prefill=prefill, out_len=5)
        assert np.all(out == 9.0)
