"""The project's kernels on the simulated device, driven through the CUDA driver interface with
ctypes, against numpy (and torch for bf16 rounding)."""
import ctypes
import os
import pathlib

import numpy as np
import pytest
# Before any library of the simulator is loaded into this process: torch links the real cuBLAS by
# its soname, and would otherwise be handed the stand-in.
import torch

from tests.conftest import BUILD

SIM = BUILD / "sim"
ENGINE_IMAGE = BUILD / "engine" / "kernels" / "pelk_kernel_image.fatbin"
TEST_IMAGE = BUILD / "tests" / "engine" / "gpu" / "pelk_test_kernel_image.fatbin"

pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists() or not TEST_IMAGE.exists(),
    reason="needs the simulated driver and the kernel images (a build with nvcc)")


class Driver:
    def __init__(self):
        self.lib = ctypes.CDLL(str(SIM / "libcuda.so.1"))
        self.check("cuInit", ctypes.c_uint(0))
        dev = ctypes.c_int()
        self.check("cuDeviceGet", ctypes.byref(dev), 0)
        ctx = ctypes.c_void_p()
        self.check("cuDevicePrimaryCtxRetain", ctypes.byref(ctx), dev)
        self.check("cuCtxSetCurrent", ctx)
        self.stream = ctypes.c_void_p()
        self.check("cuStreamCreate", ctypes.byref(self.stream), 1)
        self.images = []  # kept alive: the module reads them at load

    def check(self, name, *args):
        fn = getattr(self.lib, name)
        r = fn(*args)
        assert r == 0, f"{name}: {r}"

    def module(self, path):
        data = ctypes.create_string_buffer(pathlib.Path(path).read_bytes())
        self.images.append(data)
        mod = ctypes.c_void_p()
        self.check("cuModuleLoadData", ctypes.byref(mod), data)
        return mod

    def function(self, module, name):
        f = ctypes.c_void_p()
        self.check("cuModuleGetFunction", ctypes.byref(f), module, name.encode())
        return f

    def upload(self, array):
        array = np.ascontiguousarray(array)
        ptr = ctypes.c_uint64()
        self.check("cuMemAlloc_v2", ctypes.byref(ptr), ctypes.c_size_t(max(array.nbytes, 1)))
        self.lib.cuMemcpyHtoD_v2.argtypes = [ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t]
        self.check("cuMemcpyHtoD_v2", ptr.value, array.ctypes.data, array.nbytes)
        return ptr

    def zeros(self, shape, dtype):
        return self.upload(np.zeros(shape, dtype))

    def download(self, ptr, shape, dtype):
        out = np.empty(shape, dtype)
        self.check("cuStreamSynchronize", self.stream)
        self.lib.cuMemcpyDtoH_v2.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_size_t]
        self.check("cuMemcpyDtoH_v2", out.ctypes.data, ptr.value, out.nbytes)
        return out

    def launch(self, f, grid, block, args, shared=0):
        values = [a if isinstance(a, ctypes._SimpleCData) else ctypes.c_uint64(a.value) for a in args]
        array = (ctypes.c_void_p * len(values))(*[ctypes.cast(ctypes.pointer(v), ctypes.c_void_p) for v in values])
        grid = tuple(grid) + (1,) * (3 - len(grid))
        block = tuple(block) + (1,) * (3 - len(block))
        self.lib.cuLaunchKernel.argtypes = [ctypes.c_void_p] + [ctypes.c_uint] * 7 + [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
        self.check("cuLaunchKernel", f, *grid, *block, shared, self.stream, array, None)


@pytest.fixture(scope="module")
def gpu():
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    d.tests = d.module(TEST_IMAGE)
    return d


def bf16(values):
    return torch.tensor(values, dtype=torch.float32).to(torch.bfloat16).view(torch.int16).numpy().view(np.uint16)


def from_bf16(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


@pytest.mark.parametrize("width,block", [(1, 32), (100, 128), (1000, 1024), (8192, 1024)])
def test_rms_norm_matches_torch(gpu, width, block):
    rng = np.random.default_rng(width)
    rows = 4
    x = bf16(rng.normal(0, 2, (rows, width)))
    w = bf16(1 + 0.1 * rng.normal(size=width))
    dx, dw, dy = gpu.upload(x), gpu.upload(w), gpu.zeros((rows, width), np.uint16)
    gpu.launch(gpu.function(gpu.engine, "pk_187"), (rows,), (block,),
               [dx, dw, dy, ctypes.c_uint(width), ctypes.c_float(1e-6)])
    got = from_bf16(gpu.download(dy, (rows, width), np.uint16))
    xt = torch.from_numpy(from_bf16(x))
    want = (xt * torch.rsqrt(xt.pow(2).mean(-1, keepdim=True) + 1e-6) * torch.from_numpy(from_bf16(w)))
    want = want.to(torch.bfloat16).float().numpy()
    np.testing.assert_allclose(got, want, rtol=8e-3, atol=1e-6)


def test_block_sums_through_dynamic_shared_memory(gpu):
    n, block = 10000, 256
    x = np.random.default_rng(1).random(n, dtype=np.float32)
    blocks = (n + block - 1) // block
    dx, out = gpu.upload(x), gpu.zeros(blocks, np.float32)
    gpu.launch(gpu.function(gpu.tests, "pt_block_sum"), (blocks,), (block,), [dx, out, ctypes.c_uint(n)],
               shared=block * 4)
    padded = np.concatenate([x, np.zeros(blocks * block - n, np.float32)]).reshape(blocks, block)
    np.testing.assert_allclose(gpu.download(out, blocks, np.float32), padded.sum(1), rtol=1e-5)


def test_atomics_histogram_sum_and_max(gpu):
    n, buckets = 50000, 10
    x = np.random.default_rng(2).random(n, dtype=np.float32)
    dx = gpu.upload(x)
    counts, total, maxbits = gpu.zeros(buckets, np.uint32), gpu.zeros(1, np.float32), gpu.zeros(1, np.int32)
    gpu.launch(gpu.function(gpu.tests, "pt_histogram"), (64,), (128,),
               [dx, ctypes.c_uint(n), ctypes.c_uint(buckets), counts, total, maxbits])
    want = np.bincount(np.minimum((x * buckets).astype(np.int64), buckets - 1), minlength=buckets)
    np.testing.assert_array_equal(gpu.download(counts, buckets, np.uint32), want)
    np.testing.assert_allclose(gpu.download(total, 1, np.float32)[0], x.astype(np.float64).sum(), rtol=1e-4)
    assert gpu.download(maxbits, 1, np.int32).view(np.float32)[0] == x.max()


@pytest.mark.parametrize("block", [64, 96])
def test_warp_shuffles_and_votes(gpu, block):
    n = block * 3
    x = np.random.default_rng(block).integers(-50, 50, n).astype(np.int32)
    warps = n // 32
    dx = gpu.upload(x)
    prefix, first, down = (gpu.zeros(n, np.int32) for _ in range(3))
    wmax, ballot = gpu.zeros(warps, np.int32), gpu.zeros(warps, np.uint32)
    gpu.launch(gpu.function(gpu.tests, "pt_warp_ops"), (n // block,), (block,), [dx, prefix, wmax, ballot, first, down])
    w = x.reshape(warps, 32)
    np.testing.assert_array_equal(gpu.download(prefix, n, np.int32), np.cumsum(w, axis=1).ravel())
    np.testing.assert_array_equal(gpu.download(wmax, warps, np.int32), w.max(1))
    bits = (w > 0).astype(np.uint64) << np.arange(32, dtype=np.uint64)
    np.testing.assert_array_equal(gpu.download(ballot, warps, np.uint32), bits.sum(1).astype(np.uint32))
    np.testing.assert_array_equal(gpu.download(first, n, np.int32), np.repeat(w[:, 0], 32))
    shifted = np.concatenate([w[:, 1:], w[:, -1:]], axis=1)  # the last lane keeps its own value
    np.testing.assert_array_equal(gpu.download(down, n, np.int32), shifted.ravel())


@pytest.mark.parametrize("width,block", [(7, 32), (300, 96), (5000, 512)])
def test_row_normalise_with_a_partial_last_warp(gpu, width, block):
    rows = 5
    x = np.random.default_rng(width).random((rows, width), dtype=np.float32) + 0.5
    dx, out = gpu.upload(x), gpu.zeros((rows, width), np.float32)
    gpu.launch(gpu.function(gpu.tests, "pt_row_normalise"), (rows,), (block,), [dx, out, ctypes.c_uint(width)])
    np.testing.assert_allclose(gpu.download(out, (rows, width), np.float32), x / x.sum(1, keepdims=True), rtol=1e-5)


def test_threads_waiting_at_different_barriers_fail_the_launch(tmp_path):
    # Its own process: the failure is sticky for the context, as on a device.
    script = tmp_path / "deadlock.py"
    script.write_text(
        "import ctypes, sys\n"
        f"sys.path.insert(0, {str(pathlib.Path(__file__).resolve().parents[2])!r})\n"
        "from tests.e2e.test_dev_kernels import Driver, TEST_IMAGE\n"
        "d = Driver()\n"
        "f = d.function(d.module(TEST_IMAGE), 'pt_divergent_barrier')\n"
        "out = d.zeros(64, 'int32')\n"
        "d.launch(f, (1,), (64,), [out])\n"
        "print(d.lib.cuStreamSynchronize(d.stream))\n")
    import subprocess
    import sys
    r = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60,
                       env=dict(os.environ, PELK_BUILD=str(BUILD)))
    assert r.stdout.strip() == "719", r.stderr
    assert "wait for each other at different barriers" in r.stderr


def test_host_functions_run_in_stream_order(gpu):
    x = np.arange(256, dtype=np.float32)
    dx, out = gpu.upload(x), gpu.zeros(1, np.float32)
    seen = []
    callback = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(
        lambda _: seen.append(ctypes.c_float.from_address(out.value).value))
    gpu.launch(gpu.function(gpu.tests, "pt_block_sum"), (1,), (256,), [dx, out, ctypes.c_uint(256)], shared=1024)
    gpu.lib.cuLaunchHostFunc.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    gpu.check("cuLaunchHostFunc", gpu.stream, ctypes.cast(callback, ctypes.c_void_p), None)
    gpu.check("cuStreamSynchronize", gpu.stream)
    assert seen == [x.sum()]


def test_freeing_memory_waits_for_the_queued_work_that_uses_it(gpu):
    # A host function holds the stream back; the kernel queued after it writes the buffer. As on a
    # device, the free must not return before that write, or the write lands in freed memory.
    import time
    x = np.arange(256, dtype=np.float32)
    dx, out = gpu.upload(x), gpu.zeros(1, np.float32)
    order = []
    callback = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda _: (time.sleep(0.2), order.append("held")))
    gpu.lib.cuLaunchHostFunc.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    gpu.check("cuLaunchHostFunc", gpu.stream, ctypes.cast(callback, ctypes.c_void_p), None)
    gpu.launch(gpu.function(gpu.tests, "pt_block_sum"), (1,), (256,), [dx, out, ctypes.c_uint(256)], shared=1024)
    last = []
    written = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(
        lambda _: last.append(ctypes.c_float.from_address(out.value).value))
    gpu.check("cuLaunchHostFunc", gpu.stream, ctypes.cast(written, ctypes.c_void_p), None)
    gpu.lib.cuMemFree_v2.argtypes = [ctypes.c_uint64]
    gpu.check("cuMemFree_v2", dx.value)
    order.append("freed")
    assert order == ["held", "freed"]
    assert last == [x.sum()]
    gpu.check("cuMemFree_v2", out.value)


def test_block_votes(gpu):
    block, blocks = 96, 4
    x = np.random.default_rng(9).integers(-5, 5, (blocks, block)).astype(np.int32)
    x[2] = 1  # one block all positive
    x[3] = -1  # one block with none
    dx, out = gpu.upload(x), gpu.zeros((blocks, 4), np.int32)
    gpu.launch(gpu.function(gpu.tests, "pt_block_votes"), (blocks,), (block,), [dx, out])
    count = (x > 0).sum(1)
    want = np.stack([count, count > 0, count == block, count], axis=1).astype(np.int32)
    np.testing.assert_array_equal(gpu.download(out, (blocks, 4), np.int32), want)
