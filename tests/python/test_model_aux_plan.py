"""The arithmetic that sizes the auxiliary run of long prompts: cells, row chunks, look-ahead."""

import pytest

from pelk_gpu import model as pm

LAYER = [(6144, 4096), (4096, 4096), (28672, 4096), (4096, 14336)]


@pytest.mark.parametrize("O, K, cell, want", [
    (28672, 8192, 104857600, [(0, 5760), (5760, 5760), (11520, 5760), (17280, 5760), (23040, 5632)]),
    (100, 4096, 104857600, [(0, 100)]), (4096, 4096, 104857600, [(0, 4096)]),
    (1000, 4096, 1000, [(64 * i, 64) for i in range(15)] + [(960, 40)]),
    (28672, 4096, 14336 * 4096 * 2, [(0, 14336), (14336, 14336)])])
def test_chunks(O, K, cell, want):
    assert pm.aux_chunks(O, K, cell) == want


@pytest.mark.parametrize("shapes, want", [
    ([], 8192), ([(100, 100)], 20224), (LAYER * 3 + [(151936, 4096)], 14336 * 4096 * 2),
    ([(14336, 4096)] * 2 + [(4096, 4096)] * 2 + [(151936, 4096)], 104857600),
    ([(64, 128), (128, 64)], 16384), ([(64, 64), (64, 128), (64, 64), (64, 128)], 16384),
    ([(64, 64), (128, 128)], 32768)])
def test_cell(shapes, want):
    cell = pm.aux_cell(shapes)
    assert cell == want and cell % 256 == 0


def test_plan():
    shapes = LAYER * 3 + [(151936, 4096)]
    cell = pm.aux_cell(shapes)
    assert pm.aux_plan(shapes, cell) == (6, 6)
    assert pm.aux_plan([(4096, 4096)], cell) == (3, 3) and pm.aux_plan([], cell) == (3, 3)
    many = [(64 * (i + 1), 64) for i in range(20)] * 2
    assert pm.aux_plan(many, 1 << 20) == (16, 22)
    assert pm.aux_plan([(64, 64), (128, 64), (64, 64)], 1 << 20) == (3, 4)
