"""The qwen4x engine's skinny products (pk_193 i4, pk_194 i5, pk_195 i6) on the simulated device
against a float64 numpy product over the host decode of the engine's own codec (cross_tool).

Tolerance. Each output is one f32 running sum over the columns in order, rounded to bf16 once; the
float64 reference differs from the exact sum only by its own rounding, so the output lies within
one bf16 rounding of the reference (2^-8 of its size) plus the f32 sum's error, K x 2^-24 of the
sum of |w x| over the row.
"""
import ctypes
import subprocess

import numpy as np
import pytest

from tests.conftest import BUILD
from tests.e2e.test_dev_kernels import ENGINE_IMAGE, SIM, Driver

TOOL = BUILD / "tests" / "engine" / "packer" / "cross_tool"
pytestmark = pytest.mark.skipif(
    not (SIM / "libcuda.so.1").exists() or not ENGINE_IMAGE.exists() or not TOOL.exists(),
    reason="needs the simulated driver, the kernel image and cross_tool")

KERNEL = {"i4": "pk_193", "i5": "pk_194", "i6": "pk_195"}
TILE = {"i4": 512, "i5": 640, "i6": 768}
TAG = {"i4": 6, "i5": 5, "i6": 4}


@pytest.fixture(scope="module")
def gpu():
    d = Driver()
    d.engine = d.module(ENGINE_IMAGE)
    return d


def bf16_bits(a):
    u = np.ascontiguousarray(a, np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def as_f64(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32).astype(np.float64)


def encode(tmp_path, form, bits):
    """The codec's pack of `bits` (rows x columns) and its host decode."""
    O, K = bits.shape
    src = tmp_path / f"{form}-{O}x{K}.bin"
    src.write_bytes(bits.tobytes())
    out = tmp_path / f"{form}-{O}x{K}"
    out.mkdir()
    subprocess.run([TOOL, "encode", form, src, str(O), str(K), out], check=True, capture_output=True)
    words = [int(x) for x in (out / "words.txt").read_text().split()]
    assert words[0] >> 24 == TAG[form]
    data = np.frombuffer((out / "data.bin").read_bytes(), np.uint8)
    blocks = np.frombuffer((out / "second.bin").read_bytes(), np.uint8)
    decoded = np.frombuffer((out / "decoded.bin").read_bytes(), np.uint16).reshape(O, K)
    assert len(data) == O * K // 1024 * TILE[form] and len(blocks) == O // 64 * K // 32 * 128
    return data, blocks, decoded


def check_close(got_bits, x_bits, w_bits):
    x, w = as_f64(x_bits), as_f64(w_bits)
    want = x @ w.T
    magnitude = np.abs(x) @ np.abs(w).T
    got = as_f64(got_bits)
    bound = np.abs(want) / 256 + magnitude * w.shape[1] * 2.0**-24 + 1e-30
    assert (np.abs(got - want) <= bound).all(), np.abs(got - want).max()


@pytest.fixture(scope="module")
def packs(tmp_path_factory):
    rng = np.random.default_rng(7)
    tmp = tmp_path_factory.mktemp("skinny")
    out = {}
    for form in KERNEL:
        w = rng.standard_normal((128, 96)).astype(np.float32) * 0.05
        w[rng.random(w.shape) < 0.02] *= 20
        out[form] = encode(tmp, form, bf16_bits(w))
    return out


@pytest.mark.parametrize("form", list(KERNEL))
def test_products_of_one_to_eight_rows_are_numpys_over_the_decode(gpu, packs, form):
    data, blocks, decoded = packs[form]
    O, K = decoded.shape
    rng = np.random.default_rng(TAG[form])
    d, b = gpu.upload(data), gpu.upload(blocks)
    f = gpu.function(gpu.engine, KERNEL[form])
    for n in range(1, 9):
        x_bits = bf16_bits(rng.standard_normal((n, K)).astype(np.float32))
        x, y = gpu.upload(x_bits), gpu.upload(np.full((n, O), 0xAAAA, np.uint16))
        gpu.launch(f, (O // 64,), (256,), [d, b, x, y, ctypes.c_uint(O), ctypes.c_uint(K), ctypes.c_uint(n)])
        check_close(gpu.download(y, (n, O), np.uint16), x_bits, decoded)


def test_a_range_of_bands_writes_only_its_outputs(gpu, packs):
    """As launch_skinny_products moves the addresses: the second band alone of a 128-row i4 matrix."""
    data, blocks, decoded = packs["i4"]
    O, K = decoded.shape
    x_bits = bf16_bits(np.random.default_rng(3).standard_normal((1, K)).astype(np.float32))
    d = gpu.upload(data[(K // 16) * 512:])
    b = gpu.upload(blocks[(K // 32) * 128:])
    x, y = gpu.upload(x_bits), gpu.upload(np.full(O - 64, 0xAAAA, np.uint16))
    gpu.launch(gpu.function(gpu.engine, "pk_193"), (1,), (256,),
               [d, b, x, y, ctypes.c_uint(O), ctypes.c_uint(K), ctypes.c_uint(1)])
    check_close(gpu.download(y, (1, O - 64), np.uint16), x_bits, decoded[64:])


def test_a_wide_matrix_sums_every_group(gpu, tmp_path):
    rng = np.random.default_rng(11)
    w = bf16_bits(rng.standard_normal((64, 2560)).astype(np.float32) * 0.02)
    data, blocks, decoded = encode(tmp_path, "i5", w)
    x_bits = bf16_bits(rng.standard_normal((3, 2560)).astype(np.float32))
    d, b, x, y = gpu.upload(data), gpu.upload(blocks), gpu.upload(x_bits), gpu.zeros((3, 64), np.uint16)
    gpu.launch(gpu.function(gpu.engine, "pk_194"), (1,), (256,),
               [d, b, x, y, ctypes.c_uint(64), ctypes.c_uint(2560), ctypes.c_uint(3)])
    check_close(gpu.download(y, (3, 64), np.uint16), x_bits, decoded)
