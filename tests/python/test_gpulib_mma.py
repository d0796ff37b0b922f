"""The GPU kernel library's packed-weight calls on the simulated device.

Packs are made by the engine's codec (cross_tool); the library's decode must give the host
decoder's bits exactly, and its product must equal a numpy product on those bits, summed in the
order the library documents (gpulib/FORMATS.md, section 3).
"""
import ctypes
import subprocess

import numpy as np
import pytest

from conftest import BUILD
from test_gpulib_kv import LIB, SIM, Gpu, bf16_bits, fnv1a

TOOL = BUILD / "tests" / "engine" / "packer" / "cross_tool"
pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists() and TOOL.exists()),
                                reason="needs the simulator, the library and cross_tool built")

c_p = ctypes.c_void_p
i64 = ctypes.c_int64
PACK = [c_p, c_p, c_p, c_p]
SIGS = {
    "mma_unpack": PACK + [i64, i64, i64, c_p, i64, c_p],
    "mma_linear": PACK + [i64, i64, c_p, i64, c_p, c_p, i64, c_p, ctypes.c_size_t, c_p, c_p],
    "mma_linear_workspace": [i64, i64, i64, i64, c_p],
}
SIGS["mma12_unpack"] = SIGS["mma_unpack"]
SIGS["mma12_linear"] = SIGS["mma_linear"]
SIGS["mma12_linear_workspace"] = SIGS["mma_linear_workspace"]
DAMAGED = 0x7FC1


class MmaGpu(Gpu):
    def fn(self, name):
        return ctypes.CFUNCTYPE(ctypes.c_int32, *SIGS[name])(self.fns[fnv1a(name)])


@pytest.fixture(scope="module")
def gpu():
    return MmaGpu()


class Pack:
    """A pack made by the engine's codec, on the device, with its host decode."""

    def __init__(self, gpu, tmp_path, form, bits, label=""):
        self.form, (self.O, self.K) = form, bits.shape
        src = tmp_path / f"{label}{form}.bin"
        src.write_bytes(np.ascontiguousarray(bits, dtype=np.uint16).tobytes())
        out = tmp_path / f"{label}{form}-pack"
        out.mkdir()
        subprocess.run([TOOL, "encode", form, src, str(self.O), str(self.K), out], check=True, capture_output=True)
        self.data = np.frombuffer((out / "data.bin").read_bytes(), np.uint8)
        self.second = np.frombuffer((out / "second.bin").read_bytes(), np.uint8)
        self.third = np.frombuffer((out / "third.bin").read_bytes(), np.uint32).copy()
        self.words = [int(x) for x in (out / "words.txt").read_text().split()]
        self.decoded = np.frombuffer((out / "decoded.bin").read_bytes(), np.uint16).reshape(self.O, self.K)
        self.gpu = gpu
        self.ptrs = [gpu.put(self.data), gpu.put(self.second), gpu.put(self.third)]

    @property
    def name(self):
        return "mma12" if self.form == "mma12" else "mma"

    def args(self, words=None):
        words = (ctypes.c_uint32 * 4)(*(self.words if words is None else words))
        self._keep = words
        return self.ptrs + [ctypes.cast(words, c_p)]

    def unpack(self, row0, rows, fill=0xAAAA, **kw):
        out = self.gpu.put(np.full(rows * self.K + 64, fill, np.uint16))
        r = self.gpu.fn(self.name + "_unpack")(*self.args(**kw), self.K, row0, rows, out, 0, self.gpu.stream)
        assert r == 0, self.gpu.error_string(r)
        return self.gpu.get(out, np.uint16, rows * self.K + 64)

    def linear(self, x_bits, bias_bits=None):
        M = x_bits.shape[0]
        x = self.gpu.put(x_bits)
        y = self.gpu.put(np.zeros(M * self.O, np.uint16))
        bias = self.gpu.put(bias_bits) if bias_bits is not None else None
        r = self.gpu.fn(self.name + "_linear")(*self.args(), self.O, self.K, x, M, bias, y, -1, None, 0, None,
                                               self.gpu.stream)
        assert r == 0, self.gpu.error_string(r)
        return self.gpu.get(y, np.uint16, M * self.O).reshape(M, self.O)


def as_f32(bits):
    return (np.asarray(bits, np.uint32) << 16).view(np.float32)


def reference_sums(x_bits, w_bits):
    """float32 x W^T summed over k in ascending order (each bf16 product exact in float32)."""
    x, w = as_f32(x_bits), as_f32(w_bits)
    acc = np.zeros((x.shape[0], w.shape[0]), np.float32)
    for k in range(x.shape[1]):
        acc = acc + x[:, k:k + 1] * w[None, :, k]
    return acc


def reference_linear(x_bits, w_bits, bias_bits=None):
    """y = x W^T, float32 sums over k in ascending order, + bias, rounded once to bf16."""
    acc = reference_sums(x_bits, w_bits)
    if bias_bits is not None:
        acc = acc + as_f32(bias_bits)[None, :]
    return bf16_bits(acc)


def weights(rng, O, K, kind):
    """bf16 bit patterns: trained-like with rare far exponents (every escape level), or any bits."""
    if kind == "any":
        return rng.integers(0, 1 << 16, size=(O, K), dtype=np.uint16)
    w = rng.standard_normal((O, K)).astype(np.float32) * 0.02
    far = rng.random((O, K))
    w[far < 0.03] *= 2.0 ** 12
    w[far > 0.98] *= 2.0 ** -40
    w[(far > 0.5) & (far < 0.51)] = 0.0
    bits = bf16_bits(w)
    if kind == "fp8-like":
        bits &= 0xFFF0  # the compact form takes low mantissa bits that are zero
    return bits


FORMS = [("mma", "trained"), ("mma", "any"), ("compact", "fp8-like"), ("mma12", "trained"), ("mma12", "any")]


@pytest.mark.parametrize("form,kind", FORMS)
def test_unpack_gives_the_host_decoders_bits(gpu, tmp_path, form, kind):
    rng = np.random.default_rng(len(form) * 7 + len(kind))
    bits = weights(rng, 192, 48, kind)
    p = Pack(gpu, tmp_path, form, bits)
    np.testing.assert_array_equal(p.decoded, bits)  # the codec is lossless
    if form == "compact":
        assert p.words[0] >> 24 == 3 and len(p.data) == 192 * 48 // 1024 * 768
    for row0, rows in [(0, 192), (64, 64), (64, 37), (128, 1)]:
        got = p.unpack(row0, rows)
        np.testing.assert_array_equal(got[:rows * p.K].reshape(rows, p.K), bits[row0:row0 + rows])
        assert (got[rows * p.K:] == 0xAAAA).all(), "wrote past its rows"


@pytest.mark.parametrize("form,kind", [f for f in FORMS if f[1] != "any"])
@pytest.mark.parametrize("M,bias", [(1, False), (6, True), (130, True)])
def test_linear_is_the_documented_product(gpu, tmp_path, form, kind, M, bias):
    rng = np.random.default_rng(M * 31 + len(form))
    O, K = 128, 64
    bits = weights(rng, O, K, kind)
    p = Pack(gpu, tmp_path, form, bits)
    x = bf16_bits(rng.standard_normal((M, K)).astype(np.float32))
    b = bf16_bits(rng.standard_normal(O).astype(np.float32)) if bias else None
    got = p.linear(x, b)
    want = reference_linear(x, p.decoded, b)
    np.testing.assert_array_equal(got, want)
    # And close to the float64 product: the order documented is a plain sum.
    exact = as_f32(x).astype(np.float64) @ as_f32(p.decoded).astype(np.float64).T
    if b is not None:
        exact += as_f32(b)
    np.testing.assert_allclose(as_f32(got), exact, rtol=2e-2, atol=1e-2 * np.abs(exact).max())


def test_a_damaged_tile_poisons_only_itself(gpu, tmp_path):
    p = Pack(gpu, tmp_path, "mma", np.zeros((64, 32), np.uint16))
    assert list(p.third) == [128, 128, 128]
    bad = p.third.copy()
    bad[0] = 129  # tile 0's stream would end before it starts
    p.ptrs[2] = gpu.put(bad)
    got = p.unpack(0, 64)[:64 * 32].reshape(64, 32)
    assert (got[:, :16] == DAMAGED).all() and (got[:, 16:] == 0).all()
    y = p.linear(np.full((1, 32), 0x3F80, np.uint16))
    assert (as_f32(y) != as_f32(y)).all()  # NaN in every output of the damaged rows


def test_refusals(gpu, tmp_path):
    p = Pack(gpu, tmp_path, "mma", np.zeros((64, 32), np.uint16))
    q = Pack(gpu, tmp_path, "mma12", np.zeros((64, 32), np.uint16))
    out, x = gpu.alloc(64 * 32 * 2), gpu.alloc(64 * 2 * 4)
    unpack, unpack12 = gpu.fn("mma_unpack"), gpu.fn("mma12_unpack")
    linear, linear12 = gpu.fn("mma_linear"), gpu.fn("mma12_linear")
    old = [0xFF000000, 0xFF000000, 0xFF000000, 0]
    cases = [
        ("a row form", unpack, p.args([8 << 24, 0, 0, 0]) + [32, 0, 64, out, 0]),
        ("K not of 16", unpack, p.args() + [24, 0, 64, out, 0]),
        ("row0 inside a tile", unpack, p.args() + [32, 32, 32, out, 0]),
        ("no output", unpack, p.args() + [32, 0, 64, None, 0]),
        ("hb past 120", unpack12, q.args([121 * 0x01010101, 0, 0, 0]) + [32, 0, 64, out, 0]),
        ("hb not in every byte", unpack12, q.args([0x00000005, 0, 0, 0]) + [32, 0, 64, out, 0]),
        ("O not of 64", linear, p.args() + [96, 32, x, 1, None, out, -1, None, 0, None]),
        ("old form in a product", linear, p.args(old) + [64, 32, x, 1, None, out, -1, None, 0, None]),
        ("negative M", linear12, q.args() + [64, 32, x, -1, None, out, -1, None, 0, None]),
    ]
    for what, f, args in cases:
        r = f(*args, gpu.stream)
        assert (r, gpu.error_string(r)) == (1, b"an argument is out of range"), what
    # Nothing to do is no error, and the product needs no workspace.
    assert linear(*p.args(), 64, 32, None, 0, None, None, -1, None, 0, None, gpu.stream) == 0
    assert unpack(*p.args(), 32, 0, 0, None, 0, gpu.stream) == 0
    for name in ("mma_linear_workspace", "mma12_linear_workspace"):
        assert gpu.query(name, 4096, 4096, 64, -1) == 0


def test_unpack_reads_the_form_of_old_saves(gpu):
    """A hand-made block of an old save: escapes of class 0, of class 3 code 1, and a literal."""
    data = np.zeros(1280, np.uint8)
    data[0] = 0x3F  # positions 0, 1, 2 escape
    data[256] = 0x03  # position 0: mantissa 1, and the sign of its partner, position 1
    second = np.zeros(128 + 6 + 256, np.uint8)
    second[128:134] = [0x0D, 0x55, 0x3C, 0, 0, 0]
    third = np.array([128, 134], np.uint32)
    words = (ctypes.c_uint32 * 4)(0xFF000000 | 10 | 11 << 8 | 12 << 16, 0xFF000000 | 20 | 21 << 8 | 22 << 16,
                                  0xFF000000 | 30 | 31 << 8 | 32 << 16, 0)
    out = gpu.alloc(64 * 16 * 2)
    r = gpu.fn("mma_unpack")(gpu.put(data), gpu.put(second), gpu.put(third), ctypes.cast(words, c_p), 16, 0, 64, out,
                             0, gpu.stream)
    assert r == 0, gpu.error_string(r)
    want = np.full((64, 16), 10 << 7, np.uint16)
    want[0, 0], want[0, 1], want[0, 8] = 20 << 7 | 1, 0x8000 | 31 << 7, 0x55 << 7
    np.testing.assert_array_equal(gpu.get(out, np.uint16, 64 * 16).reshape(64, 16), want)


GEMM = PACK + [i64, i64, c_p, i64, c_p, c_p, c_p, ctypes.c_size_t, c_p, c_p]
GEMM_X1 = PACK + [i64, i64, c_p, i64, c_p, c_p, i64, c_p, ctypes.c_size_t, c_p, c_p]


@pytest.mark.parametrize("form", ["mma", "mma12"])
def test_products_of_few_tokens_are_the_linear_product(gpu, tmp_path, form):
    rng = np.random.default_rng(21)
    p = Pack(gpu, tmp_path, form, weights(rng, 64, 32, "trained"))
    x = bf16_bits(rng.standard_normal((3, 32)).astype(np.float32))
    want = p.linear(x)
    names = [("_gemm", GEMM, []), ("_gemm_x1", GEMM_X1, [0])]
    if form == "mma12":
        names += [("_gemm_x2", GEMM, []), ("_gemm_x3", GEMM, [])]
    for suffix, sig, variant in names:
        y = gpu.put(np.zeros(3 * 64, np.uint16))
        f = ctypes.CFUNCTYPE(ctypes.c_int32, *sig)(gpu.fns[fnv1a(p.name + suffix)])
        r = f(*p.args(), 64, 32, gpu.put(x), 3, None, y, *variant, None, 0, None, gpu.stream)
        assert r == 0, (suffix, gpu.error_string(r))
        np.testing.assert_array_equal(gpu.get(y, np.uint16, 3 * 64).reshape(3, 64), want, err_msg=suffix)
    f = ctypes.CFUNCTYPE(ctypes.c_int32, *GEMM)(gpu.fns[fnv1a(p.name + "_gemm")])
    assert f(*p.args(), 64, 32, gpu.put(x), 65, None, y, None, 0, None, gpu.stream) == 1  # up to 64 tokens


@pytest.mark.parametrize("form", ["mma", "mma12"])
def test_rows_by_id_and_the_confined_decode(gpu, tmp_path, form):
    rng = np.random.default_rng(22)
    bits = weights(rng, 128, 32, "any")
    p = Pack(gpu, tmp_path, form, bits)
    ids = np.array([5, 127, 64, -1, 128, 5], np.int64)
    out = gpu.put(np.full(len(ids) * 32, 0xAAAA, np.uint16))
    f = ctypes.CFUNCTYPE(ctypes.c_int32, *(PACK + [i64, i64, c_p, i64, c_p, c_p]))(gpu.fns[fnv1a(p.name + "_rows")])
    assert f(*p.args(), 32, 128, gpu.put(ids), len(ids), out, gpu.stream) == 0
    want = np.where(((ids >= 0) & (ids < 128))[:, None], bits[np.clip(ids, 0, 127)], 0)
    np.testing.assert_array_equal(gpu.get(out, np.uint16, len(ids) * 32).reshape(-1, 32), want)
    if form == "mma12":
        out = gpu.alloc(64 * 32 * 2)
        f = ctypes.CFUNCTYPE(ctypes.c_int32, *SIGS["mma12_unpack"])(
            gpu.fns[fnv1a("mma12_unpack_part")])
        assert f(*p.args(), 32, 64, 64, out, 4, gpu.stream) == 0
        np.testing.assert_array_equal(gpu.get(out, np.uint16, 64 * 32).reshape(64, 32), bits[64:])


# ---- the lossy block layouts ------------------------------------------------------------------

BLOCKS = ["i6", "i5", "i4", "i4x", "i3"]
FORM_BYTE = {"i6": 4, "i5": 5, "i4": 6, "i4x": 13, "i3": 7}


def block_weights(rng, O, K, form):
    """Trained-like weights for the lossy layouts; for i4x exact 4-bit groups, codes -8..7 times a
    scale of a few exponents, so that the pack's exponent base (word 1) is far from zero."""
    if form != "i4x":
        w = rng.standard_normal((O, K)).astype(np.float32) * 0.02
        w[rng.random((O, K)) < 0.02] *= 30.0
        return bf16_bits(w)
    codes = rng.integers(-8, 8, size=(O, K // 32, 32))
    codes[:, :, 0] = 7  # every group reaches the top code
    scale = (2.0 ** rng.integers(-12, -8, size=(O, K // 32, 1))) * (1 + rng.integers(0, 8, size=(O, K // 32, 1)) / 8)
    w = (codes * scale).astype(np.float32).reshape(O, K)
    bits = bf16_bits(w)
    np.testing.assert_array_equal(as_f32(bits), w)  # exact in bf16
    return bits


@pytest.mark.parametrize("form", BLOCKS)
@pytest.mark.parametrize("O,K,cuts", [
    (64, 32, [(0, 64), (0, 5)]),
    (192, 96, [(0, 192), (64, 64), (64, 37), (128, 1)]),
    (256, 4096, [(64, 192), (0, 100)]),
])
def test_block_unpack_gives_the_host_decoders_bits(gpu, tmp_path, form, O, K, cuts):
    rng = np.random.default_rng(O + K + FORM_BYTE[form])
    bits = block_weights(rng, O, K, form)
    p = Pack(gpu, tmp_path, form, bits)
    assert p.words[0] >> 24 == FORM_BYTE[form]
    tile = {"i6": 768, "i5": 640, "i4": 512, "i4x": 512, "i3": 384}[form]
    assert len(p.data) == O * K // 1024 * tile and len(p.second) == O // 64 * K // 32 * 128
    if form == "i4x":
        np.testing.assert_array_equal(p.decoded, bits)  # exact groups pack losslessly
        assert p.words[1] > 0
    else:
        assert not np.array_equal(p.decoded, bits)  # lossy: the oracle is the host decode
    for row0, rows in cuts:
        got = p.unpack(row0, rows)
        np.testing.assert_array_equal(got[:rows * K].reshape(rows, K), p.decoded[row0:row0 + rows],
                                      err_msg=f"row0 {row0} rows {rows}")
        assert (got[rows * K:] == 0xAAAA).all(), "wrote past its rows"


@pytest.fixture(scope="module")
def block_packs(gpu, tmp_path_factory):
    rng = np.random.default_rng(40)
    tmp = tmp_path_factory.mktemp("blocks")
    return {form: Pack(gpu, tmp, form, block_weights(rng, 128, 96, form)) for form in BLOCKS}


@pytest.mark.parametrize("form", BLOCKS)
def test_block_linear_is_the_documented_product(gpu, block_packs, form):
    p = block_packs[form]
    rng = np.random.default_rng(41)
    for M in (0, 1, 3, 4, 5, 15, 16, 17, 31, 64, 65):
        x = bf16_bits(rng.standard_normal((M, p.K)).astype(np.float32))
        for bias in (None, bf16_bits(rng.standard_normal(p.O).astype(np.float32))):
            got = p.linear(x, bias)
            np.testing.assert_array_equal(got, reference_linear(x, p.decoded, bias),
                                          err_msg=f"M {M} bias {bias is not None}")
    # The further products share the check and the decoder.
    x = bf16_bits(rng.standard_normal((3, p.K)).astype(np.float32))
    y = gpu.put(np.zeros(3 * p.O, np.uint16))
    f = ctypes.CFUNCTYPE(ctypes.c_int32, *GEMM)(gpu.fns[fnv1a("mma_gemm")])
    assert f(*p.args(), p.O, p.K, gpu.put(x), 3, None, y, None, 0, None, gpu.stream) == 0
    np.testing.assert_array_equal(gpu.get(y, np.uint16, 3 * p.O).reshape(3, p.O), reference_linear(x, p.decoded))


@pytest.mark.parametrize("form", BLOCKS)
def test_block_rows_by_id(gpu, block_packs, form):
    p = block_packs[form]
    ids = np.array([5, 127, 64, -1, 128], np.int64)
    out = gpu.put(np.full(len(ids) * p.K, 0xAAAA, np.uint16))
    rows = ctypes.CFUNCTYPE(ctypes.c_int32, *(PACK + [i64, i64, c_p, i64, c_p, c_p]))(gpu.fns[fnv1a("mma_rows")])
    assert rows(*p.args(), p.K, 128, gpu.put(ids), len(ids), out, gpu.stream) == 0
    want = np.where(((ids >= 0) & (ids < 128))[:, None], p.decoded[np.clip(ids, 0, 127)], 0)
    np.testing.assert_array_equal(gpu.get(out, np.uint16, len(ids) * p.K).reshape(-1, p.K), want)


def test_block_refusals_write_nothing(gpu, block_packs):
    p = block_packs["i6"]
    out = gpu.put(np.full(128 * 96, 0xAAAA, np.uint16))
    x = gpu.put(np.zeros(2 * 96, np.uint16))
    linear, unpack = gpu.fn("mma_linear"), gpu.fn("mma_unpack")
    words = p.words
    cases = [
        ("K 16", unpack, p.args() + [16, 0, 64, out, 0]),
        ("K 48", unpack, p.args() + [48, 0, 64, out, 0]),
        ("K 16 product", linear, p.args() + [128, 16, x, 1, None, out, -1, None, 0, None]),
        ("K 48 product", linear, p.args() + [128, 48, x, 1, None, out, -1, None, 0, None]),
        ("O 32", linear, p.args() + [32, 96, x, 1, None, out, -1, None, 0, None]),
    ]
    for form in (8, 9, 10, 11, 12, 1, 14, 0xFF):
        tag = [form << 24 | (words[0] & 0xFFFFFF), words[1], words[2], 0]
        if form == 0xFF:
            tag = [0xFF000000, 0xFF000000, 0xFF000000, 0]  # the old form decodes, but takes no product
        cases.append((f"form {form}", linear, p.args(tag) + [128, 96, x, 1, None, out, -1, None, 0, None]))
    for what, f, args in cases:
        r = f(*args, gpu.stream)
        assert (r, gpu.error_string(r)) == (1, b"an argument is out of range"), what
    assert (gpu.get(out, np.uint16, 128 * 96) == 0xAAAA).all(), "a refused call wrote"
    # The queries read no words: their answers hold for every form.
    assert gpu.query("mma_linear_workspace", 4096, 4096, 64, -1) == 0
