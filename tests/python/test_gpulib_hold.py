"""The GPU kernel library's stream hold and part-GPU query on the simulated device."""
import ctypes
import time

import pytest

from test_gpulib_f8 import LIB, SIM, lib  # noqa: F401  (the library on the simulator)
from pelk_gpu import _native as N
from pelk_gpu import kernels as K

pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built")


def test_hold_keeps_the_stream_busy_for_its_time(lib):  # noqa: F811
    driver = ctypes.CDLL(str(SIM))
    start = time.monotonic()
    K.hold(30_000_000)
    assert driver.cuStreamSynchronize(None) == 0
    assert time.monotonic() - start >= 0.03  # at least the time asked; no upper bound is promised
    K.hold(0)


def test_hold_refuses_a_negative_time(lib):  # noqa: F811
    with pytest.raises(RuntimeError, match=r"^hold: an argument is out of range$"):
        N.hold(-1)


def test_part_gpu_decodes_take_no_units_of_their_own(lib):  # noqa: F811
    assert N.mma12_part_cus(K.WITH_PART + 86, 128, 256, 4) == 0
