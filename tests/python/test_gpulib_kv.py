"""The GPU kernel library's KV cache calls on the simulated device, checked bit for bit.

The library is driven through its C table (ids hashed here, independently of the library) with
ctypes, on device memory of the simulated driver; numpy makes the keys and values and the
reference bases.
"""
import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import BUILD

SIM = BUILD / "sim" / "libcuda.so.1"
LIB = BUILD / "gpulib" / "libpelk_gpu_cuda13.so"
pytestmark = pytest.mark.skipif(not (SIM.exists() and LIB.exists()), reason="needs the simulator and the library built")

c_p = ctypes.c_void_p
i64 = ctypes.c_int64


def fnv1a(name):
    h = 2166136261
    for b in name.encode():
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h or 1


class Entry(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32), ("reserved", ctypes.c_uint32), ("fn", c_p)]


SIGS = {
    "kv_leaf_bytes": [i64, i64, i64, c_p],
    "kv_extra_bytes": [i64, c_p],
    "kv_second_bytes": [i64, i64, c_p],
    "kv_write": [c_p, i64, c_p, i64, c_p, i64, c_p, i64, c_p, c_p, i64, i64, i64, c_p, i64, c_p, i64, i64, c_p, c_p,
                 i64, i64, c_p],
    "kv_release": [c_p, i64, i64, c_p, i64, i64, i64, i64, c_p, i64, c_p, i64, i64, c_p, c_p, i64, c_p],
    "kv_gather": [c_p, i64, c_p, c_p, i64, c_p, c_p, i64, i64, i64, c_p, i64, c_p, i64, c_p, c_p],
    "kv_unpack": [c_p, i64, c_p, i64, c_p, c_p, i64, i64, i64, c_p, i64, c_p, i64, c_p, c_p, c_p],
    "kv_work_put": [c_p, i64, c_p, i64, c_p, i64, i64, i64, c_p, i64, c_p],
    "kv_decode": [c_p, i64, c_p, i64, c_p, c_p, c_p, i64, c_p, i64, i64, i64, i64, i64, i64, c_p, i64, c_p, i64,
                  ctypes.c_double, c_p, i64, c_p, ctypes.c_size_t, c_p],
    "kv_decode_shares": [i64, i64, i64, c_p],
    "kv_decode_workspace": [i64, i64, i64, i64, i64, c_p],
    "gpu": [c_p],
}


class Gpu:
    """The simulated driver with one context and stream, and the library's functions."""

    def __init__(self):
        self.cu = ctypes.CDLL(str(SIM), mode=ctypes.RTLD_GLOBAL)
        cu = self.cu
        assert cu.cuInit(0) == 0
        dev = ctypes.c_int()
        assert cu.cuDeviceGet(ctypes.byref(dev), 0) == 0
        self.ctx = c_p()
        assert cu.cuDevicePrimaryCtxRetain(ctypes.byref(self.ctx), dev) == 0
        assert cu.cuCtxSetCurrent(self.ctx) == 0
        self.stream = c_p()
        assert cu.cuStreamCreate(ctypes.byref(self.stream), 1) == 0
        cu.cuMemAlloc_v2.argtypes = [ctypes.POINTER(ctypes.c_uint64), ctypes.c_size_t]
        cu.cuMemcpyHtoD_v2.argtypes = [ctypes.c_uint64, c_p, ctypes.c_size_t]
        cu.cuMemcpyDtoH_v2.argtypes = [c_p, ctypes.c_uint64, ctypes.c_size_t]
        cu.cuMemsetD8_v2.argtypes = [ctypes.c_uint64, ctypes.c_ubyte, ctypes.c_size_t]
        self.lib = ctypes.CDLL(str(LIB))
        self.lib.pelk_gpu_api_version.restype = ctypes.c_int32
        assert self.lib.pelk_gpu_api_version() == 16
        self.lib.pelk_gpu_table.restype = ctypes.POINTER(Entry)
        table = self.lib.pelk_gpu_table(16)
        self.fns = {}
        i = 0
        while table[i].id:
            self.fns[table[i].id] = table[i].fn
            i += 1
        es = self.fns[fnv1a("error_string")]
        self.error_string = ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.c_int32)(es)

    def fn(self, name):
        return ctypes.CFUNCTYPE(ctypes.c_int32, *SIGS[name])(self.fns[fnv1a(name)])

    def call(self, name, *args):
        r = self.fn(name)(*args)
        assert r == 0, f"{name}: {self.error_string(r).decode()} ({r})"

    def query(self, name, *args):
        out = ctypes.c_int64()
        self.call(name, *args, ctypes.byref(out))
        return out.value

    def alloc(self, nbytes, zero=True):
        p = ctypes.c_uint64()
        assert self.cu.cuMemAlloc_v2(ctypes.byref(p), max(nbytes, 1)) == 0
        if zero:
            assert self.cu.cuMemsetD8_v2(p.value, 0, max(nbytes, 1)) == 0
        return p.value

    def put(self, array):
        array = np.ascontiguousarray(array)
        p = self.alloc(array.nbytes, zero=False)
        assert self.cu.cuMemcpyHtoD_v2(p, array.ctypes.data, array.nbytes) == 0
        return p

    def get(self, ptr, dtype, count):
        out = np.empty(count, dtype=dtype)
        assert self.cu.cuStreamSynchronize(self.stream) == 0
        assert self.cu.cuMemcpyDtoH_v2(out.ctypes.data, ptr, out.nbytes) == 0
        return out


@pytest.fixture(scope="module")
def gpu():
    return Gpu()


def bf16_bits(x):
    u = np.asarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def best_bases(bits):
    """bits [tokens, channels] -> per channel the first window of 8 classes holding the most."""
    cls = (bits.astype(np.int32) >> 8) & 127
    hist = np.zeros((bits.shape[1], 128), np.int64)
    for ch in range(bits.shape[1]):
        hist[ch] = np.bincount(cls[:, ch], minlength=128)
    c = np.concatenate([np.zeros((bits.shape[1], 1), np.int64), np.cumsum(hist, axis=1)], axis=1)
    return np.argmax(c[:, 8:129] - c[:, 0:121], axis=1).astype(np.uint8)


class Cache:
    """One layer's compressed cache on the device."""

    def __init__(self, gpu, H, leaves, chunks, lumps, aux=64, D=128, layer=0):
        self.gpu, self.H, self.D, self.leaves, self.layer = gpu, H, D, leaves, layer
        hp = H * D // 128
        self.bay = (((16 * hp + 68 + 127) // 128 * 128) - 16 * hp) // 4 - 17
        self.leaf = gpu.query("kv_leaf_bytes", H, D, self.bay)
        self.store = gpu.alloc(self.leaf * leaves, zero=False)  # as the engine: not cleared
        self.chunks, self.lumps = chunks, lumps
        self.extra = gpu.alloc(gpu.query("kv_extra_bytes", chunks))
        self.second = gpu.alloc(gpu.query("kv_second_bytes", lumps, hp))
        self.aux = aux
        self.status = gpu.alloc(4 * (16 + 2 * aux))
        self.lost = gpu.alloc(4 * ((2 * leaves + 31) // 32))

    def tables(self, kbase, vbase):
        self.kbase, self.vbase = self.gpu.put(kbase), self.gpu.put(vbase)

    def write(self, k, v, cells):
        g, row = self.gpu, self.H * self.D
        kd, vd, cd = g.put(k), g.put(v), g.put(np.asarray(cells, np.int64))
        g.call("kv_write", kd, row, vd, row, cd, len(cells), self.store, self.leaf, self.kbase, self.vbase, self.H,
               self.D, self.bay, self.extra, self.chunks, self.second, self.lumps, self.layer, self.status,
               self.lost, 2 * self.leaves, self.aux, g.stream)

    def unpack(self, leaves):
        g, row = self.gpu, self.H * self.D
        n = len(leaves)
        ok, ov = g.alloc(n * 16 * row * 2), g.alloc(n * 16 * row * 2)
        g.call("kv_unpack", self.store, self.leaf, g.put(np.asarray(leaves, np.int32)), n, self.kbase, self.vbase,
               self.H, self.D, self.bay, self.extra, self.chunks, self.second, self.lumps, ok, ov, g.stream)
        return g.get(ok, np.uint16, n * 16 * row).reshape(n * 16, row), g.get(ov, np.uint16, n * 16 * row).reshape(n * 16, row)

    def words(self):
        return self.gpu.get(self.status, np.int32, 16 + 2 * self.aux)

    def lost_leaves(self):
        bits = self.gpu.get(self.lost, np.uint32, (2 * self.leaves + 31) // 32)
        return [l for l in range(self.leaves) if bits[2 * l // 32] >> (2 * l % 32) & 1]


# Every function the engine and the package bind: a library that lacks one is refused whole.
BOUND = """api_version cuda_version error_string gpu mma_way mma12_way mma12_linear_workspace mma12_linear
mma12_unpack mma_linear_workspace mma_linear mma_unpack moe_way mma_moe_workspace mma_moe mma12_moe_workspace
mma12_moe kv_leaf_bytes kv_extra_bytes kv_second_bytes kv_write kv_release kv_gather kv_work_put kv_decode_shares
kv_decode_workspace kv_decode pass_a pass_b decode gemv fast_gemv fast_decode fast_gemm fast_bgemv mma_gemm
mma12_gemm mma_gemm_x1 mma12_gemm_x1 mma12_gemm_x2 mma12_gemm_x3 hold mma12_unpack_part mma_rows mma12_rows
attn_decode mma_moe_unpack mma12_moe_unpack kv_unpack f8_size f8_pack f8_unpack f8_unpack_experts f8_linear
mma12_part_cus kv_floor_set aux_create aux_destroy aux_part aux_reset mma12_aux_queue mma12_aux_linear""".split()
SIZED = "fast_gemm fast_bgemv mma_gemm mma12_gemm mma_gemm_x1 mma12_gemm_x1 mma12_gemm_x2 mma12_gemm_x3 " \
        "attn_decode mma_moe mma12_moe mma_linear mma12_linear kv_decode f8_size f8_linear".split()


def test_table_holds_every_bound_function(gpu):
    assert fnv1a("cuda_version") == 2448746565 and fnv1a("kv_decode_workspace") == 2344133281
    missing = [n for n in BOUND + [s + "_workspace" for s in SIZED] if not gpu.fns.get(fnv1a(n))]
    assert missing == []
    ids = list(gpu.fns)
    assert len(ids) == len(set(ids))


def test_sizes_match_the_package_arithmetic(gpu):
    for H, bay, want in [(1, 0, 6272), (2, 0, 12416), (4, 0, 24832), (8, 15, 49408), (8, 16, 49536)]:
        assert gpu.query("kv_leaf_bytes", H, 128, bay) == want
    assert gpu.query("kv_leaf_bytes", 4, 256, 0) == gpu.query("kv_leaf_bytes", 8, 128, 0)
    assert [gpu.query("kv_extra_bytes", n) for n in (0, 1, 2)] == [0, 288, 544]
    assert [gpu.query("kv_second_bytes", n, 1) for n in (1, 2)] == [2080, 4128]
    r = gpu.fn("kv_leaf_bytes")(8, 64, 0, ctypes.byref(ctypes.c_int64()))
    assert gpu.error_string(r) == b"a head size that is not a multiple of 128"
    assert ctypes.CFUNCTYPE(ctypes.c_int)(gpu.fns[fnv1a("cuda_version")])() == 13000
    assert ctypes.CFUNCTYPE(ctypes.c_int)(gpu.fns[fnv1a("api_version")])() == 16


@pytest.mark.parametrize("H,D,tokens,outliers", [(8, 128, 16 * 6, 0.001), (2, 256, 16 * 3 + 7, 0.01)])
def test_real_looking_round_trip_is_bit_exact(gpu, H, D, tokens, outliers):
    rng = np.random.default_rng(H * 1000 + tokens)
    row = H * D
    scale = np.exp2(rng.uniform(-6, 3, size=(2, row))).astype(np.float32)
    k = rng.standard_normal((tokens, row)).astype(np.float32) * scale[0]
    v = rng.standard_normal((tokens, row)).astype(np.float32) * scale[1]
    k[rng.random((tokens, row)) < outliers] *= 4096
    v[rng.random((tokens, row)) < outliers] /= 8192
    kb, vb = bf16_bits(k), bf16_bits(v)
    leaves = (tokens + 15) // 16
    c = Cache(gpu, H, leaves, chunks=1024, lumps=4, D=D)
    c.tables(best_bases(kb), best_bases(vb))
    c.write(kb, vb, list(range(tokens)))
    dk, dv = c.unpack(list(range(leaves)))
    np.testing.assert_array_equal(dk[:tokens], kb)
    np.testing.assert_array_equal(dv[:tokens], vb)
    assert (dk[tokens:] == 0).all()  # positions never written
    w = c.words()
    assert w[4] == 0 and w[12] == 0  # nothing lost
    assert w[14] > 0  # the case has exceptions

    # The work area: leaves decoded next to each other, keys then values per KV head.
    area = gpu.alloc(leaves * 16 * H * 2 * D * 2)
    src = np.arange(leaves, dtype=np.int32)[::-1].copy()
    gpu.call("kv_gather", c.store, c.leaf, gpu.put(src), gpu.put(np.arange(leaves, dtype=np.int32)), leaves, c.kbase,
             c.vbase, H, D, c.bay, c.extra, c.chunks, c.second, c.lumps, area, gpu.stream)
    got = gpu.get(area, np.uint16, leaves * 16 * H * 2 * D).reshape(leaves, 16, H, 2 * D)
    full_k = np.zeros((leaves * 16, row), np.uint16)
    full_v = np.zeros((leaves * 16, row), np.uint16)
    full_k[:tokens], full_v[:tokens] = kb, vb
    want = np.concatenate([full_k.reshape(leaves, 16, H, D), full_v.reshape(leaves, 16, H, D)], axis=3)[src]
    np.testing.assert_array_equal(got, want)


def test_every_pattern_round_trips_and_room_running_out_is_reported(gpu):
    rng = np.random.default_rng(1)
    patterns = rng.permutation(65536).astype(np.uint16)
    k, v = patterns[:32768].reshape(256, 128), patterns[32768:].reshape(256, 128)
    # 16 leaves, each needing a lump; only 10 lumps: 6 leaves are lost and say so.
    c = Cache(gpu, 1, 16, chunks=64, lumps=10, aux=4)
    c.tables(rng.integers(0, 121, 128, dtype=np.uint8), rng.integers(0, 121, 128, dtype=np.uint8))
    c.write(k, v, list(range(256)))
    lost = c.lost_leaves()
    w = c.words()
    assert len(lost) == 6 and w[4] == 6 and w[11] == 6 and w[8] == 10
    # Leaves run in parallel, so which leaves lost their race for a lump varies; the ring keeps the
    # newest 4 of the 6 reports.
    ring = [int(x) - 1 for x in w[16:20]]
    assert w[12] == 6 and len(set(ring)) == 4 and set(ring) <= set(lost)
    dk, dv = c.unpack(list(range(16)))
    for leaf in set(range(16)) - set(lost):
        np.testing.assert_array_equal(dk[leaf * 16:leaf * 16 + 16], k[leaf * 16:leaf * 16 + 16])
        np.testing.assert_array_equal(dv[leaf * 16:leaf * 16 + 16], v[leaf * 16:leaf * 16 + 16])
    # Released, the lost leaves are clear and their lumps free again.
    blocks = np.asarray(lost + [lost[0], -1, 99], np.int32)
    gpu.call("kv_release", c.store, c.leaf, 16, gpu.put(blocks), len(blocks), 1, 128, c.bay, c.extra, c.chunks,
             c.second, c.lumps, 0, c.status, c.lost, 32, gpu.stream)
    assert c.lost_leaves() == []
    w = c.words()
    assert w[7] == 6 and w[8] == 10  # the lost leaves held no lump


@pytest.mark.parametrize("base", [58, 60, 66])
def test_layers_sharing_the_extra_memories_decode_exactly(gpu, base):
    """Two layers' leaves of the same index hold chunks (and lumps) of one shared pair of memories,
    written a few tokens at a time as a model's steps write them; every decoder, which names no
    layer, reads each layer's values back exactly."""
    rng = np.random.default_rng(base)
    H, D, tokens = 1, 128, 14
    row = H * D
    layer0 = Cache(gpu, H, 2, chunks=1024, lumps=256)
    layer1 = Cache(gpu, H, 2, chunks=1024, lumps=256)
    layer1.extra, layer1.second, layer1.status, layer1.lost = layer0.extra, layer0.second, layer0.status, layer0.lost
    data = []
    for layer in (layer0, layer1):
        k = (rng.standard_normal((tokens, row)) * np.exp2(rng.uniform(-6, 3, size=row))).astype(np.float32)
        v = (rng.standard_normal((tokens, row)) * 0.05).astype(np.float32)
        data.append((bf16_bits(k), bf16_bits(v)))
        layer.tables(np.full(row, base, np.uint8), np.full(row, base, np.uint8))
    for start, end in ((0, 12), (12, 13), (13, 14)):
        for number, layer in enumerate((layer0, layer1)):
            kb, vb = data[number]
            g, cells = gpu, gpu.put(np.arange(start, end, dtype=np.int64))
            g.call("kv_write", g.put(kb[start:end]), row, g.put(vb[start:end]), row, cells, end - start, layer.store,
                   layer.leaf, layer.kbase, layer.vbase, H, D, layer.bay, layer.extra, layer.chunks, layer.second,
                   layer.lumps, number, layer.status, layer.lost, layer.leaves, layer.aux, g.stream)
    assert layer0.words()[1] > layer0.bay  # entries past the bay: the leaves hold chunks
    for number, layer in enumerate((layer0, layer1)):
        dk, dv = layer.unpack([0])
        np.testing.assert_array_equal(dk[:tokens], data[number][0])
        np.testing.assert_array_equal(dv[:tokens], data[number][1])
        area = gpu.alloc(16 * H * 2 * D * 2)
        zero = gpu.put(np.zeros(1, np.int32))
        gpu.call("kv_gather", layer.store, layer.leaf, zero, zero, 1, layer.kbase, layer.vbase, H, D, layer.bay,
                 layer.extra, layer.chunks, layer.second, layer.lumps, area, gpu.stream)
        got = gpu.get(area, np.uint16, 16 * 2 * D).reshape(16, 2 * D)
        np.testing.assert_array_equal(got[:tokens, :D], data[number][0])
        np.testing.assert_array_equal(got[:tokens, D:], data[number][1])


def test_leaves_racing_for_chunks_and_lumps(gpu):
    """Many leaves written at once race for too few chunks and lumps: the counters match the
    allocation bits, and every leaf not reported lost is exact (a chunk or lump taken by two
    leaves would break one of them)."""
    H, leaves = 2, 96
    tokens, row = leaves * 16, 2 * 128
    rng = np.random.default_rng(5)
    k = bf16_bits(rng.standard_normal((tokens, row)).astype(np.float32))
    v = bf16_bits(rng.standard_normal((tokens, row)).astype(np.float32))
    k[rng.random(k.shape) < 0.01] ^= 0x2000  # about 80 exceptions a leaf: two chunks beyond the bay
    c = Cache(gpu, H, leaves, chunks=60, lumps=12)
    c.tables(best_bases(k), best_bases(v))
    c.write(k, v, list(range(tokens)))
    w = c.words()
    lost = set(c.lost_leaves())
    assert lost and len(lost) == w[4]
    extra = gpu.get(c.extra, np.uint8, gpu.query("kv_extra_bytes", 60))
    nb = ((60 + 31) // 32 + 3) // 4 * 16
    chunk_bits = np.unpackbits(extra[:nb], bitorder="little")[:60]
    owners = extra[nb:nb + 60 * 4].view(np.uint32)
    assert chunk_bits.sum() == w[3] and (owners != 0).sum() == w[3]
    second = gpu.get(c.second, np.uint8, gpu.query("kv_second_bytes", 12, H))
    rb = ((12 + 31) // 32 + 3) // 4 * 16
    lump_owners = second[rb:rb + 12 * 4].view(np.uint32)
    assert np.unpackbits(second[:rb], bitorder="little")[:12].sum() == w[8] == 12
    assert len(set(lump_owners.tolist())) == 12  # twelve different leaves
    dk, dv = c.unpack(list(range(leaves)))
    for leaf in range(leaves):
        if leaf not in lost:
            np.testing.assert_array_equal(dk[leaf * 16:leaf * 16 + 16], k[leaf * 16:leaf * 16 + 16])
            np.testing.assert_array_equal(dv[leaf * 16:leaf * 16 + 16], v[leaf * 16:leaf * 16 + 16])


def bf16_float(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


@pytest.mark.parametrize("H,G,D,lens", [(2, 4, 128, [37, 16, 1, 0]), (1, 2, 256, [21])])
def test_decode_attention_over_the_compressed_cache(gpu, H, G, D, lens):
    """Attention read from the leaves equals a float64 numpy reference within bf16 rounding."""
    rng = np.random.default_rng(sum(lens) + D)
    row = H * D
    B = len(lens)
    per_seq = [(n + 15) // 16 for n in lens]
    leaves = sum(per_seq) + 1
    c = Cache(gpu, H, leaves, chunks=256, lumps=8, D=D)
    k = bf16_bits(rng.standard_normal((leaves * 16, row)).astype(np.float32) * 0.5)
    v = bf16_bits(rng.standard_normal((leaves * 16, row)).astype(np.float32))
    k[rng.random(k.shape) < 0.01] ^= 0x0800  # a few values far from their window
    c.tables(best_bases(k), best_bases(v))
    # Sequence b holds leaves in reverse order of allocation, to exercise the block table.
    table = np.full((B, max(per_seq) + 2), -1, np.int32)
    cells, at = [], leaves - 1
    for b, n in enumerate(lens):
        for j in range(per_seq[b]):
            table[b, j] = at
            at -= 1
        cells += [table[b, p // 16] * 16 + p % 16 for p in range(n)]
    cells = np.asarray(cells, np.int64)
    c.write(k[cells // 16 * 16 + cells % 16], v[cells // 16 * 16 + cells % 16], list(cells))
    q = bf16_bits(rng.standard_normal((B, H * G, D)).astype(np.float32))
    out = gpu.alloc(B * H * G * D * 2)
    shares = gpu.query("kv_decode_shares", B, H, table.shape[1])
    ws_bytes = gpu.query("kv_decode_workspace", B, H, G, D, shares)
    ws = gpu.alloc(ws_bytes)
    scale = 1 / np.sqrt(D)
    gpu.call("kv_decode", gpu.put(q), H * G * D, c.store, c.leaf, c.kbase, c.vbase, gpu.put(table), table.shape[1],
             gpu.put(np.asarray(lens, np.int32)), B, shares, H, G, D, c.bay, c.extra, c.chunks, c.second, c.lumps,
             scale, out, H * G * D, ws, ws_bytes, gpu.stream)
    got = bf16_float(gpu.get(out, np.uint16, B * H * G * D)).reshape(B, H * G, D)
    assert not gpu.get(ws, np.uint8, ws_bytes).any()  # the workspace is left zero
    for b, n in enumerate(lens):
        pos = np.asarray([table[b, p // 16] * 16 + p % 16 for p in range(n)], np.int64)
        kk = bf16_float(k[pos]).astype(np.float64).reshape(n, H, D)
        vv = bf16_float(v[pos]).astype(np.float64).reshape(n, H, D)
        for h in range(H):
            for g in range(G):
                qq = bf16_float(q[b, h * G + g]).astype(np.float64)
                if n == 0:
                    want = np.zeros(D)
                else:
                    s = kk[:, h] @ qq * scale
                    p = np.exp(s - s.max())
                    want = p @ vv[:, h] / p.sum()
                np.testing.assert_allclose(got[b, h * G + g], want, rtol=2 ** -7, atol=1e-6)


@pytest.mark.parametrize("layer", [0, 3])
def test_every_layer_decodes_its_chunks_and_lumps(gpu, layer):
    """The owner words of chunks and lumps carry the layer; the decoding calls, which are not
    told it, must still read a later layer's entries and lumps."""
    H, G, D, leaves = 1, 2, 128, 3
    rng = np.random.default_rng(40 + layer)
    k = bf16_bits(rng.standard_normal((leaves * 16, D)).astype(np.float32) * 0.5)
    v = bf16_bits(rng.standard_normal((leaves * 16, D)).astype(np.float32))
    c = Cache(gpu, H, leaves, chunks=8, lumps=2, layer=layer)
    c.tables(best_bases(k), best_bases(v))
    k[:16][rng.random((16, D)) < 0.03] ^= 0x0800  # leaf 0: some 60 entries, a chunk beyond the bay
    v[16:32] ^= 0x0800  # leaf 1: every value outside its window, a lump
    c.write(k, v, list(range(leaves * 16)))
    w = c.words()
    assert w[4] == 0 and w[3] >= 1 and w[8] == 1
    dk, dv = c.unpack(list(range(leaves)))
    np.testing.assert_array_equal(dk, k)
    np.testing.assert_array_equal(dv, v)
    area = gpu.alloc(leaves * 16 * 2 * D * 2)
    ids = gpu.put(np.arange(leaves, dtype=np.int32))
    gpu.call("kv_gather", c.store, c.leaf, ids, ids, leaves, c.kbase, c.vbase, H, D, c.bay, c.extra, c.chunks,
             c.second, c.lumps, area, gpu.stream)
    got = gpu.get(area, np.uint16, leaves * 16 * 2 * D).reshape(leaves * 16, 2 * D)
    np.testing.assert_array_equal(got, np.concatenate([k, v], axis=1))
    q = bf16_bits(rng.standard_normal((1, H * G, D)).astype(np.float32))
    out, ws = gpu.alloc(H * G * D * 2), gpu.alloc(4 * H)
    gpu.call("kv_decode", gpu.put(q), H * G * D, c.store, c.leaf, c.kbase, c.vbase, ids, leaves,
             gpu.put(np.asarray([leaves * 16], np.int32)), 1, 1, H, G, D, c.bay, c.extra, c.chunks, c.second, c.lumps,
             1 / np.sqrt(D), out, H * G * D, ws, 4 * H, gpu.stream)
    got = bf16_float(gpu.get(out, np.uint16, H * G * D)).reshape(H * G, D)
    kk, vv = bf16_float(k).astype(np.float64), bf16_float(v).astype(np.float64)
    for g in range(G):
        s = kk @ bf16_float(q[0, g]).astype(np.float64) / np.sqrt(D)
        p = np.exp(s - s.max())
        np.testing.assert_allclose(got[g], p @ vv / p.sum(), rtol=2 ** -7, atol=1e-6)


def test_work_put(gpu):
    H, D = 2, 128
    rng = np.random.default_rng(3)
    k = rng.integers(0, 65536, (3, H * D), dtype=np.uint16)
    v = rng.integers(0, 65536, (3, H * D), dtype=np.uint16)
    area = gpu.alloc(2 * 16 * H * 2 * D * 2)
    cells = np.asarray([17, -1, 2], np.int64)
    gpu.call("kv_work_put", gpu.put(k), H * D, gpu.put(v), H * D, gpu.put(cells), 3, H, D, area, 2, gpu.stream)
    got = gpu.get(area, np.uint16, 2 * 16 * H * 2 * D).reshape(32, H, 2 * D)
    for i, cell in enumerate(cells):
        if cell >= 0:
            np.testing.assert_array_equal(got[cell, :, :D], k[i].reshape(H, D))
            np.testing.assert_array_equal(got[cell, :, D:], v[i].reshape(H, D))
    assert (got[[c for c in range(32) if c not in (17, 2)]] == 0).all()


def test_recording_mode_logs_calls_and_returns_chosen_statuses(tmp_path):
    log = tmp_path / "calls.txt"
    code = f"""
import ctypes
lib = ctypes.CDLL({str(LIB)!r})
class E(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32), ("r", ctypes.c_uint32), ("fn", ctypes.c_void_p)]
lib.pelk_gpu_table.restype = ctypes.POINTER(E)
t = lib.pelk_gpu_table(16)
fns, i = {{}}, 0
while t[i].id:
    fns[t[i].id] = t[i].fn; i += 1
def fnv(s):
    h = 2166136261
    for b in s.encode(): h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h
q = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int64, ctypes.c_int64, ctypes.c_int64, ctypes.c_void_p)
out = ctypes.c_int64()
print(q(fns[fnv("kv_leaf_bytes")])(8, 128, 15, ctypes.byref(out)), out.value)
print(q(fns[fnv("kv_decode_shares")])(1, 8, 4, ctypes.byref(out)))
"""
    env = dict(os.environ, PELK_GPU_RECORD=str(log), PELK_GPU_STATUS="kv_decode_shares=5")
    r = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert r.stdout.split() == ["0", "49408", "5"]
    lines = log.read_text().splitlines()
    assert lines[0].startswith("kv_leaf_bytes 8 128 15 ")
    assert lines[1].startswith("kv_decode_shares 1 8 4 ")
