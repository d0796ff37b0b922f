"""The status-word arithmetic of the paged KV cache: the length of a status array and the start of its
second aux area for an aux count given as Python's int() takes it (integers, floats, texts of an
integer, tensors and NumPy scalars), and the errors of int() for anything else. No library call."""

import math

import numpy as np
import pytest
import torch

from pelk_gpu import _native as N


@pytest.mark.parametrize("aux, words, second", [
    ((), 4096, 2056),  # the default, 2040 entries an area
    ((2040,), 4096, 2056),
    ((0,), 16, 16),
    ((5,), 26, 21),
    ((5.9,), 26, 21),  # int() drops the fraction
    ((-0.5,), 16, 16),
    (("5",), 26, 21),
    ((" 7\n",), 30, 23),
    ((torch.tensor(5),), 26, 21),
    ((np.int64(3),), 22, 19),
    ((-1,), 14, 15),
], ids=repr)
def test_an_aux_count_int_takes(aux, words, second):
    got = N.kv_status_words(*aux), N.kv_second_aux_at(*aux)
    assert got == (words, second) and all(type(x) is int for x in got)


@pytest.mark.parametrize("aux, error", [
    ("5.0", ValueError), ("five", ValueError), ("", ValueError), (math.nan, ValueError),
    (math.inf, OverflowError), (None, TypeError), ([5], TypeError),
], ids=repr)
def test_what_int_refuses_is_refused(aux, error):
    for f in (N.kv_status_words, N.kv_second_aux_at):
        with pytest.raises(error):
            f(aux)


def test_the_words_of_a_status_array_give_its_aux_back():
    for aux in (0, 1, 5, 2040, 3136):
        assert N.kv_aux_of(torch.zeros(N.kv_status_words(aux), dtype=torch.int32)) == aux
