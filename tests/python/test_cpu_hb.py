"""Zurezuzizud products on the host against an exact oracle of their order of operations (tiny
experts, numpy-decoded weights) and against float64 numpy at realistic widths; every level and
thread count gives one answer."""

import numpy as np
import pytest

import functools

from cpu_oracle import (F32, bf16_round, f32_bits, hb_down, hb_products, hb_rows, load, oracle_hb_products,
                        random_hb)

LIB = load()
AVX512 = pytest.mark.skipif(not LIB.pelk_cpu_level_available(3), reason="this machine does not run AVX-512F")
EVERY = pytest.mark.parametrize("level", [0, 2, pytest.param(3, marks=AVX512)])


def same(a, b):
    return np.array_equal(f32_bits(a), f32_bits(b))


@EVERY
@pytest.mark.parametrize("bits", [2, 3])
def test_products_equal_the_exact_order(level, bits):
    experts, pairs, z, (want, want_counts) = tiny_case(bits)
    assert want_counts.min() > 0
    for threads in (1, 8):
        got, counts = hb_products(LIB, level, experts, pairs, z, threads)
        assert np.array_equal(counts, want_counts)
        assert same(got, want), (level, threads)


def bf16_like(v):
    return bf16_round(np.asarray(v, dtype=F32))


@functools.cache
def tiny_case(bits):
    """Two experts of 130 neurons (a second tile of 2) and width 64, four pairs, and the oracle's answer."""
    rng = np.random.default_rng(bits)
    experts = [(random_hb(rng, bits, 130, 64), random_hb(rng, bits, 130, 64)) for _ in range(2)]
    z = bf16_like(rng.uniform(-2, 2, 3 * 64))
    pairs = [(0, 0, 0.5), (1, 2, 1.5), (0, 0, 2.5), (1, 1, -1.0)]
    return experts, pairs, z, oracle_hb_products(experts, pairs, z)


@EVERY
@pytest.mark.parametrize("bits", [2, 3])
def test_realistic_rows_and_down_match_float64(level, bits):
    """Rows of W = 1024: lane j of a row chains 2 roundings a group (the product and the first
    fma are folded into the scaled fma's operand, the scaled fma rounds the lane) over W / 32
    groups, then 4 tree additions: |got - exact| <= (3 W / 32 + 4) x 2^-24 x sum |s T x|. The
    down product chains one fma per entry: |got - exact| <= (entries + 1) x 2^-24 x sum |u T|."""
    rng = np.random.default_rng(10 + bits)
    width = 1024
    up = random_hb(rng, bits, 128, width)
    x = rng.standard_normal(width).astype(F32)
    got = hb_rows(LIB, level, up, x, 0, 128).astype(np.float64)
    w = up.values().astype(np.float64) * np.repeat(up.group_scales().astype(np.float64), 32, axis=1)
    exact = w @ x.astype(np.float64)
    bound = (3 * width / 32 + 4) * 2.0 ** -24 * (np.abs(w) @ np.abs(x.astype(np.float64))) * 1.01
    assert np.all(np.abs(got - exact) <= bound)

    neurons = np.sort(rng.choice(128, 40, replace=False)).astype(np.uint32)
    values = bf16_like(rng.uniform(0, 4, 40))
    acc = hb_down(LIB, level, up, neurons, values).astype(np.float64)
    u = up.group_scales()[neurons].astype(np.float64) * values[:, None].astype(np.float64)
    terms = np.repeat(u, 32, axis=1) * up.values()[neurons].astype(np.float64)
    bound = (len(neurons) + 1) * 2.0 ** -24 * np.abs(terms).sum(axis=0) * 1.01
    assert np.all(np.abs(acc - terms.sum(axis=0)) <= bound)
    assert same(acc, hb_down(LIB, 0, up, neurons, values))


@pytest.mark.parametrize("level", [2, pytest.param(3, marks=AVX512)])
def test_levels_agree_on_a_wide_batch(level):
    rng = np.random.default_rng(99)
    experts = [(random_hb(rng, 3, 256, 256), random_hb(rng, 3, 256, 256)) for _ in range(3)]
    z = bf16_like(rng.uniform(-2, 2, 5 * 256))
    z[17] = np.inf
    pairs = [(e, t, float(w)) for e, t, w in zip(rng.integers(0, 3, 12), rng.integers(0, 5, 12), rng.uniform(-2, 2, 12))]
    want, counts = hb_products(LIB, 0, experts, pairs, z, 1)
    for threads in (1, 3, 8):
        got, again = hb_products(LIB, level, experts, pairs, z, threads)
        assert np.array_equal(again, counts) and same(got, want)
