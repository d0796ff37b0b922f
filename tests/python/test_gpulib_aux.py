"""The auxiliary cuBLAS context of the long-prompt run, through the package on the simulated device.

The cuBLAS entry points are resolved from the simulator's stand-in of libcublas, as the package's model
module resolves them from PyTorch's; products are checked against torch on the packed weights.
"""
import ctypes

import pytest
import torch

from conftest import BUILD
from pelk_gpu import _native as N
from pelk_gpu import kernels as K
from tests.fixtures.gpu_library import LIB, SIM, lib  # noqa: F401 (lib is a fixture)

CUBLAS = BUILD / "sim" / "libcublas.so.13"
pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists() and CUBLAS.exists()),
                                reason="needs the simulator, its cuBLAS and the library built")

BAD = "an argument is out of range"


def weights(rows, cols, seed):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(rows, cols, generator=g) * 0.02).to(torch.bfloat16)


def acts(rows, cols, seed=7):
    g = torch.Generator().manual_seed(seed)
    return torch.randn(rows, cols, generator=g).to(torch.bfloat16)


def reference(x, w, bias=None):
    y = x.float() @ w.float().T
    return (y if bias is None else y + bias.float()).to(torch.bfloat16)


@pytest.fixture(scope="module")
def blas(lib):
    cb = ctypes.CDLL(str(CUBLAS))
    handle = ctypes.c_void_p()
    assert cb.cublasCreate_v2(ctypes.byref(handle)) == 0
    fn = lambda name: ctypes.cast(getattr(cb, name), ctypes.c_void_p).value  # noqa: E731
    rec = N.Blas(handle.value, fn("cublasGemmEx"), fn("cublasSetStream_v2"), fn("cublasGetStream_v2"),
                 None, None, None, None, 0)
    yield rec
    cb.cublasDestroy_v2(handle)


PACKS = [(w, K.pack_mma12(w)) for w in (weights(128, 256, 0), weights(64, 128, 1), weights(192, 64, 2),
                                         weights(64, 256, 3))]
CELL = 128 * 256 * 2


def context(cells, cell=CELL):
    buf = torch.zeros(cells * cell, dtype=torch.uint8)
    return buf, N.aux_create(buf, cell)


def linear(aux, p, x, bias, y, blas, cus=0):
    O, Kc = p.shape
    return N.mma12_aux_linear(aux, cus, p.data, p.exc, p.exc_base, p.sym, O, Kc, x, bias, y, blas)


def queue(aux, p, cus=0):
    O, Kc = p.shape
    return N.mma12_aux_queue(aux, cus, p.data, p.exc, p.exc_base, p.sym, O, Kc)


@pytest.mark.parametrize("rows", [1, 5, 33])
@pytest.mark.parametrize("with_bias", [False, True])
def test_products_match_torch(lib, blas, rows, with_bias):
    buf, aux = context(3)
    try:
        assert N.aux_reset(aux) == 0
        for w, p in PACKS:
            x = acts(rows, w.shape[1])
            bias = acts(1, w.shape[0], seed=11)[0] if with_bias else None
            y = torch.full((rows, w.shape[0]), float("nan"), dtype=torch.bfloat16)
            assert queue(aux, p) == 0
            assert linear(aux, p, x, bias, y, blas) == 0
            torch.testing.assert_close(y.float(), reference(x, w, bias).float(), rtol=2e-2, atol=2e-2)
    finally:
        assert N.aux_destroy(aux) == 0


def test_run_cycles_through_more_packs_than_cells(lib, blas):
    """A run of two passes over four layers on three cells: the cells are reused and each product
    still sees its own weights, whether its decode was queued ahead or not."""
    buf, aux = context(3)
    try:
        assert N.aux_part(aux, 0) == (0, 3, 0)
        for _ in range(2):
            assert N.aux_reset(aux) == 0
            assert queue(aux, PACKS[0][1]) == 0 and queue(aux, PACKS[1][1]) == 0
            assert N.aux_part(aux, 0) == (0, 3, 2)
            for i, (w, p) in enumerate(PACKS):
                x = acts(4, w.shape[1], seed=i)
                y = torch.empty(4, w.shape[0], dtype=torch.bfloat16)
                assert linear(aux, p, x, None, y, blas) == 0
                torch.testing.assert_close(y.float(), reference(x, w).float(), rtol=2e-2, atol=2e-2)
                if i + 2 < len(PACKS):
                    assert queue(aux, PACKS[i + 2][1]) == 0
            assert N.aux_part(aux, 0)[2] == 0
    finally:
        assert N.aux_destroy(aux) == 0


def test_empty_bias_and_no_rows(lib, blas):
    w, p = PACKS[1]
    buf, aux = context(3)
    try:
        y = torch.empty(0, w.shape[0], dtype=torch.bfloat16)
        assert linear(aux, p, acts(0, w.shape[1]), None, y, blas) == 0
        x = acts(2, w.shape[1])
        y = torch.empty(2, w.shape[0], dtype=torch.bfloat16)
        bias = torch.zeros(w.shape[0], dtype=torch.bfloat16)
        assert linear(aux, p, x, bias, y, blas) == 0
        torch.testing.assert_close(y.float(), reference(x, w).float(), rtol=2e-2, atol=2e-2)
    finally:
        assert N.aux_destroy(aux) == 0


def test_refusals_are_statuses(lib, blas):
    """Every refusal but aux_create's is a returned status that error_string names."""
    w, p = PACKS[0]
    O, Kc = p.shape
    buf, aux = context(3, cell=O * Kc)  # half the bytes the decoded matrix needs
    try:
        x = acts(2, Kc)
        y = torch.empty(2, O, dtype=torch.bfloat16)
        no_handle = N.Blas(None, blas.gemm_ex, blas.set_stream, blas.get_stream, None, None, None, None, 0)
        cases = [
            ("matrix larger than a cell", lambda: queue(aux, p)),
            ("product larger than a cell", lambda: linear(aux, p, x, None, y, blas)),
            ("negative compute units", lambda: N.aux_part(aux, -1)[0]),
            ("no cuBLAS handle", lambda: linear(aux, PACKS[1][1], acts(2, 128), None,
                                                torch.empty(2, 64, dtype=torch.bfloat16), no_handle)),
            ("sym not mma12 words", lambda: N.mma12_aux_queue(aux, 0, p.data, p.exc, p.exc_base, [1, 2, 3, 4],
                                                              O, Kc)),
        ]
        for name, call in cases:
            status = call()
            assert N.error_string(status) == BAD, name
        assert N.aux_part(aux, 0) == (0, 3, 0)  # the refusals queued nothing
        assert N.aux_destroy(None) != 0
    finally:
        assert N.aux_destroy(aux) == 0


@pytest.mark.parametrize("size,cell", [(100, 128), (4096, 0), (4096, 100)])
def test_create_refuses_a_buffer_without_cells(lib, size, cell):
    with pytest.raises(RuntimeError, match=rf"^aux_create: {BAD}$"):
        N.aux_create(torch.zeros(size, dtype=torch.uint8), cell)
