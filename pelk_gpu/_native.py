"""The binding of the GPU kernel library (libpelk_gpu_cuda12 / libpelk_gpu_cuda13, C interface 16).

Importing this module opens nothing: `load`, called once by the kernels module's lazy loader with
the library's path, checks the interface version, reads the library's table of functions found by
hashed names and binds every row of the four tables below. The front ends check their tensors,
move to the tensors' GPU, take kept workspaces and counter buffers and call the bound functions
with the tensors' addresses and the GPU's current stream last.
"""

import ctypes
import functools
import os
import threading

import torch

from pelk_gpu import _device as _seam

# ---- binding state ---------------------------------------------------------------------------

_native = None
_error_string = None
_cuda_version = None
_fn = {}
_query = {}

# ---- C argument kinds and the interface tables -----------------------------------------------

_P = ctypes.c_void_p
_I64 = ctypes.c_int64
_U64 = ctypes.c_uint64
_SZ = ctypes.c_size_t
_W = ctypes.POINTER(ctypes.c_uint32)
_INT = ctypes.c_int
_DOUBLE = ctypes.c_double

_PACK = [_P, _P, _P, _W]
_FAST = [_P, _P, _P, _P, _U64]
_DENSE = [_P, _P, _I64, _P, _P]

_GEMM_ROW = _PACK + [_I64, _I64, _P, _I64, _P, _P, _P, _SZ, _P]
_X1_ROW = _PACK + [_I64, _I64, _P, _I64, _P, _P, _I64, _P, _SZ, _P]
_UNPACK_ROW = _PACK + [_I64, _I64, _I64, _P, _I64]
_ROWS_ROW = _PACK + [_I64, _I64, _P, _I64, _P]
_MOE_UNPACK_ROW = _PACK + [_I64] * 4 + [_P, _P]
_MOE_ROW = _PACK + [_I64] * 3 + [_P] + [_I64] * 3 + [_P, _I64, _P, _P, _I64, _P, _P, _P, _SZ, _P]
_FAST_PRODUCT_ROW = _FAST + [_I64, _I64, _P, _I64, _P, _P, _P, _SZ]

# The functions that run on a stream; `load` appends the stream as a last pointer.
_ARGS = {
    "pass_a": [_P, _I64, _P, _I64, _I64, _P],
    "pass_b": [_P, _I64, _P, _P, _P, _P, _I64, _I64],
    "decode": _DENSE + [_I64] * 4 + [_P, _I64, _P],
    "gemv": _DENSE + [_I64] * 5 + [_P] * 5,
    "fast_gemv": _FAST + [_I64, _I64, _P, _P, _P],
    "fast_decode": _FAST + [_I64, _I64, _P, _I64, _I64, _P],
    "fast_gemm": _FAST_PRODUCT_ROW,
    "fast_bgemv": _FAST_PRODUCT_ROW,
    "mma_gemm": _GEMM_ROW,
    "mma12_gemm": _GEMM_ROW,
    "mma_gemm_x1": _X1_ROW,
    "mma12_gemm_x1": _X1_ROW,
    "mma12_gemm_x2": _GEMM_ROW,
    "mma12_gemm_x3": _GEMM_ROW,
    "hold": [_I64],
    "mma_unpack": _UNPACK_ROW,
    "mma12_unpack": _UNPACK_ROW,
    "mma12_unpack_part": _UNPACK_ROW,
    "mma_rows": _ROWS_ROW,
    "mma12_rows": _ROWS_ROW,
    "attn_decode": [_P, _I64, _P, _P, _P, _W, _P, _P, _P, _W, _P, _P] + [_I64] * 4 + [_DOUBLE, _P, _P, _SZ, _P],
    "moe_way": [_P, _I64, _I64, _P],
    "mma_moe_unpack": _MOE_UNPACK_ROW,
    "mma12_moe_unpack": _MOE_UNPACK_ROW,
    "mma_moe": _MOE_ROW,
    "mma12_moe": _MOE_ROW,
    "mma_linear": _X1_ROW,
    "mma12_linear": _X1_ROW,
    "kv_write": [_P, _I64, _P, _I64, _P, _I64, _P, _I64, _P, _P] + [_I64] * 3
                + [_P, _I64, _P, _I64, _I64, _P, _P, _I64, _I64],
    "kv_release": [_P, _I64, _I64, _P] + [_I64] * 4 + [_P, _I64, _P, _I64, _I64, _P, _P, _I64],
    "kv_unpack": [_P, _I64, _P, _I64, _P, _P] + [_I64] * 3 + [_P, _I64, _P, _I64, _P, _P],
    "kv_gather": [_P, _I64, _P, _P, _I64, _P, _P] + [_I64] * 3 + [_P, _I64, _P, _I64, _P],
    "kv_work_put": [_P, _I64, _P, _I64, _P] + [_I64] * 3 + [_P, _I64],
    "kv_decode": [_P, _I64, _P, _I64, _P, _P, _P, _I64, _P] + [_I64] * 6
                 + [_P, _I64, _P, _I64, _DOUBLE, _P, _I64, _P, _SZ],
    "f8_size": [_P] + [_I64] * 3 + [_P, _P, _SZ, _P],
    "f8_pack": [_P] + [_I64] * 3 + [_P, _P, _P, _I64],
    "f8_unpack": [_P, _P, _P, _I64, _I64, _P, _I64],
    "f8_unpack_experts": [_P, _P, _P] + [_I64] * 3 + [_P, _I64, _P, _I64],
    "f8_linear": [_P, _P, _P] + [_I64] * 3 + [_P, _I64, _P, _I64, _I64, _P, _I64, _P, _SZ, _P],
}

# The kernels with a workspace-size query (their name + "_workspace"): how many int64 sizes it takes.
_SIZES = {
    "fast_gemm": 3, "fast_bgemv": 3,
    "mma_gemm": 3, "mma12_gemm": 3,
    "mma_gemm_x1": 4, "mma12_gemm_x1": 4,
    "mma12_gemm_x2": 3, "mma12_gemm_x3": 3,
    "attn_decode": 4, "mma_moe": 7,
    "mma12_moe": 7, "mma_linear": 4,
    "mma12_linear": 4, "kv_decode": 5,
    "f8_size": 2, "f8_linear": 3,
}

# The functions without a stream.
_PLAIN = {
    "gpu": [_P],
    "mma_way": [_I64] * 4 + [_P, _P],
    "mma12_way": [_I64] * 4 + [_P, _P],
    "mma12_part_cus": [_I64] * 4 + [_P],
    "kv_leaf_bytes": [_I64] * 3 + [_P],
    "kv_extra_bytes": [_I64, _P],
    "kv_second_bytes": [_I64, _I64, _P],
    "kv_decode_shares": [_I64] * 3 + [_P],
    "kv_floor_set": [_INT],
}

# The functions of the auxiliary cuBLAS context; a row that needs the stream carries it itself.
_AUX = {
    "aux_create": [_P, _SZ, _SZ, _P],
    "aux_destroy": [_P],
    "aux_part": [_P, _I64, _P, _P],
    "aux_reset": [_P, _P],
    "mma12_aux_queue": [_P, _I64] + _PACK + [_I64, _I64],
    "mma12_aux_linear": [_P, _I64] + _PACK + [_I64, _I64, _P, _I64, _P, _P, _P, _P],
}

# The library's host codec, for a machine whose stand-in for the GPU is host memory: bound when
# the library has every one of them (an older build has none, and the callers pack and decode as
# they do on a GPU).
_HOST = {
    "host_exponents": [_P, _I64, _P],
    "host_mma_pack": [_P, _I64, _I64, _P, _P, _P],
    "host_mma12_pack": [_P, _I64, _I64, _P, _P, _P, _I64],
    "host_pack_take": [_P, _P, _P, _P],
    "host_mma_unpack": [_P, _P, _I64, _P, _W, _I64, _I64, _I64, _I64, _P, _I64],
    "host_mma12_unpack": [_P, _P, _I64, _P, _I64, _I64, _I64, _I64, _I64, _P, _I64],
}
_host = {}

API_VERSION = 16

# ---- the status words of the paged KV cache --------------------------------------------------

KV_AUX_AT = 16
KV_AUX = 2040
KV_STATUS_WORDS = KV_AUX_AT + 2 * KV_AUX
KV_SECOND_AUX_AT = KV_AUX_AT + KV_AUX
KV_AUX_HEAD = 12
KV_SECOND_AUX_HEAD = 13


def kv_status_words(aux=KV_AUX):
    return KV_AUX_AT + 2 * int(aux)


def kv_aux_of(status):
    return (status.numel() - KV_AUX_AT) // 2


def kv_second_aux_at(aux=KV_AUX):
    return KV_AUX_AT + int(aux)


X1 = 4


class _Entry(ctypes.Structure):
    """One entry of the library's function table."""
    _fields_ = [("id", ctypes.c_uint32), ("reserved", ctypes.c_uint32), ("fn", ctypes.c_void_p)]


# ---- loading ---------------------------------------------------------------------------------

def table_id(name):
    """The 32-bit FNV-1a hash of a name's UTF-8 bytes, 0 given as 1 (0 ends the table)."""
    h = 2166136261
    for b in name.encode("utf-8"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h or 1


def load(path):
    """Opens the library, checks its interface version and binds every function of the tables."""
    global _native, _error_string, _cuda_version
    where = str(path)
    lib = ctypes.CDLL(where)
    try:
        version_fn = lib.pelk_gpu_api_version
    except AttributeError:
        version = 1
    else:
        version_fn.restype = ctypes.c_int
        version_fn.argtypes = []
        version = version_fn()
    if version != API_VERSION:
        raise RuntimeError(f"{where}: its C API is version {version}, this package's is {API_VERSION}: "
                           "build the library of this package's checkout (ninja -C build pelk_gpu_cuda13, or "
                           "pelk_gpu_cuda12, in build/gpulib), or unset PELK_GPU_LIB")
    table_fn = lib.pelk_gpu_table
    table_fn.restype = ctypes.POINTER(_Entry)
    table_fn.argtypes = [ctypes.c_int]
    table = table_fn(API_VERSION)
    if not table:
        raise RuntimeError(f"{where}: its table is for another version of the C API")
    by_id = {}
    i = 0
    while table[i].id != 0:
        by_id[table[i].id] = table[i].fn
        i += 1

    def find(name, args, result=_INT):
        address = by_id.get(table_id(name))
        if not address:
            raise RuntimeError(f"{where}: no function {name}: a library of another build")
        return ctypes.CFUNCTYPE(result, *args)(address)

    for name, args in _ARGS.items():
        _fn[name] = find(name, args + [_P])
    for name, n in _SIZES.items():
        _query[name] = find(name + "_workspace", [_I64] * n + [ctypes.POINTER(_SZ)])
    for table_rows in (_PLAIN, _AUX):
        for name, args in table_rows.items():
            _fn[name] = find(name, args)
    error_fn = find("error_string", [_INT], ctypes.c_char_p)
    version_of_cuda = find("cuda_version", [])
    _host.clear()
    if all(by_id.get(table_id(name)) for name in _HOST):
        _host.update((name, find(name, args)) for name, args in _HOST.items())
    _error_string = error_fn
    _cuda_version = version_of_cuda
    _native = lib


def cuda_version():
    return _cuda_version()


def kv_floor_set(floor):
    r = _fn["kv_floor_set"](floor)
    if r:
        _fail("kv_floor_set", r)


# ---- call guards, errors, device queries -----------------------------------------------------

def _check(ok, why):
    """Raises RuntimeError(why) when `ok` is false; kept under python -O, unlike an assertion."""
    if not ok:
        raise RuntimeError(why)


def _fail(name, r):
    raise RuntimeError(f"{name}: {_error_string(r).decode('utf-8')}")


def _there(f, d, *args):
    """Runs f(*args) with CUDA device d current."""
    with _seam.guard(d):
        return f(*args)


_device = _seam.current
_stream = _seam.stream


@functools.lru_cache(maxsize=1024)
def _need(name, d, sizes):
    """The workspace bytes a kernel needs for these sizes, asked of the library once."""
    cell = _SZ(0)
    r = _query[name](*sizes, ctypes.byref(cell))
    if r:
        _fail(name, r)
    return cell.value


_kept = {}
_KEEP = 16777216
_NONE = (None, None, 0)
_done = {}
_replaced = []
_arrays = {}


class _Local(threading.local):
    fresh = False


local = _Local()


def _workspace(name, d, s, *sizes):
    """(buffer, address, bytes) of a workspace of at least what `name` needs, kept per device and stream."""
    n = _need(name, d, tuple(sizes))
    if n == 0:
        return _NONE
    if n > _KEEP or local.fresh:
        buf = torch.empty(n, dtype=torch.uint8, device=_seam.place(d))
        return buf, buf.data_ptr(), n
    kept = _kept.get((d, s))
    if kept is not None and kept[2] >= n:
        return kept
    buf = torch.empty(n, dtype=torch.uint8, device=_seam.place(d))
    triple = (buf, buf.data_ptr(), n)
    _kept[(d, s)] = triple
    return triple


def _counters(name, d, s, n, least):
    """The address of a zero-filled int32 counter buffer of at least n counters for (name, d, s)."""
    entry = _done.get((name, d, s))
    if entry is not None and entry[2] >= n:
        return entry[1]
    if s is not None and (local.fresh or _seam.capturing()):
        return _counters(name, d, None, n, least)
    if entry is not None:
        _replaced.append(entry)
    count = max(n, least)
    buf = torch.zeros(count, dtype=torch.int32, device=_seam.place(d))
    _done[(name, d, s)] = (buf, buf.data_ptr(), count)
    if s is not None:
        _counters(name, d, None, n, least)
    return buf.data_ptr()


def _words(v, n, what):
    """A host array of n uint32 words made of v, cached so its address lives as long as the process."""
    key = (n,) + tuple(int(x) for x in v)
    words = _arrays.get(key)
    if words is not None:
        return words
    _check(len(v) == n, what)
    words = (ctypes.c_uint32 * n)(*[int(x) & 0xFFFFFFFF for x in v])
    _arrays[key] = words
    return words


def _loaded(name):
    """The bound function `name`, loading the library through the kernels module when needed."""
    f = _fn.get(name)
    if f is not None:
        return f
    from pelk_gpu import kernels
    if isinstance(kernels._ext, kernels._Load):
        kernels._ext.cuda_version
    f = _fn.get(name)
    if f is None:
        raise OSError(f"pelk_gpu_{name}: the Pelk GPU library is not loaded (the kernels are the JIT build's)")
    return f


def gpu():
    _stream(_device())  # the calling thread needs a context before the library asks for its device
    cell = ctypes.c_int(0)
    r = _loaded("gpu")(ctypes.byref(cell))
    if r:
        _fail("gpu", r)
    return cell.value


def error_string(r):
    return _error_string(r).decode("utf-8")


# ---- helpers of the front ends ---------------------------------------------------------------

def _a(t):
    return t.data_ptr()


def _opt(t):
    """The address of a tensor, or null for one without elements."""
    return t.data_ptr() if t.numel() else None


def _run(name, *args):
    """Calls the bound kernel `name` (the library is loaded by then); a non-zero status becomes the
    RuntimeError of _fail."""
    r = _fn[name](*args)
    if r:
        _fail(name, r)
    _seam.settle()


def _away(t):
    """The GPU of tensor t when it is not the current one, else None."""
    d = _seam.index(t)
    return d if d != _device() else None


_OFF_GPU = "the pack's arrays on the GPU"


def _home(t):
    """_away of a pack's first array, refused when it is not on a GPU: there would be no device to enter."""
    _check(_seam.on_gpu(t), _OFF_GPU)
    return _away(t)


# ---- the host codec ---------------------------------------------------------------------------

def host_codec():
    """Whether the loaded library packs and decodes the tensor-core layouts in host memory."""
    return bool(_host)


@functools.lru_cache(maxsize=1)
def _cores():
    """The cores this process may run on, which the host decodes spread over."""
    return max(len(os.sched_getaffinity(0)), 1)


def host_exponents(u):
    """How often each exponent field occurs among the patterns of the contiguous host int16 tensor u:
    int64 [256]."""
    counts = torch.empty(256, dtype=torch.int64)
    r = _host["host_exponents"](_opt(u), u.numel(), _a(counts))
    if r:
        _fail("host_exponents", r)
    return counts


def host_pack(u, mma12):
    """The arrays of the mma12 (or mma) pack of the contiguous host int16 matrix u [O, K], as the
    library's host packer makes them: (data, exc or blocks, exc_base or block_base, hb or the tier
    words); None when the packer declines the matrix."""
    O, K = u.shape
    handle = _P()
    sizes = (_I64 * 3)()
    if mma12:
        hb = ctypes.c_uint32()
        r = _host["host_mma12_pack"](_a(u), O, K, ctypes.byref(handle), sizes, ctypes.byref(hb), _cores())
    else:
        words = (ctypes.c_uint32 * 3)()
        r = _host["host_mma_pack"](_a(u), O, K, ctypes.byref(handle), sizes, words)
    if r:
        return None
    try:
        data = torch.empty(sizes[0], dtype=torch.uint8)
        second = torch.empty(sizes[1] // 4, dtype=torch.int32) if mma12 else torch.empty(sizes[1], dtype=torch.uint8)
        third = torch.empty(sizes[2], dtype=torch.int32)
    except BaseException:
        _host["host_pack_take"](handle, None, None, None)
        raise
    _host["host_pack_take"](handle, _opt(data), _opt(second), _opt(third))
    return data, second, third, (hb.value if mma12 else [int(w) for w in words])


def host_mma_unpack(data, blocks, block_base, tiers, O, K, row0, rows, out):
    """Decodes rows row0 .. row0 + rows - 1 of an mma pack's contiguous host arrays into the int16
    tensor out; False when the arrays do not decode as the layout."""
    return not _host["host_mma_unpack"](_a(data), _a(blocks), blocks.numel(), _a(block_base),
                                        _words(tiers, 3, _MMA_WORDS), O, K, row0, rows, _a(out), _cores())


def host_mma12_unpack(data, exc, exc_base, hb, O, K, row0, rows, out):
    """host_mma_unpack of an mma12 pack."""
    return not _host["host_mma12_unpack"](_a(data), _a(exc), exc.numel(), _a(exc_base), hb, O, K, row0, rows,
                                          _a(out), _cores())


# ---- entropy-packed (dense) layout -----------------------------------------------------------

def pass_a(w, len_, tw, V):
    d = _home(w)
    if d is not None:
        return _there(pass_a, d, w, len_, tw, V)
    n = w.numel()
    out = torch.empty(-(-n // tw) * 32, dtype=torch.int32, device=w.device)
    _run("pass_a", _a(w), n, _a(len_), tw, V, _a(out), _stream(_seam.index(w)))
    return out


def pass_b(w, len_, code, offs, out, tw, V):
    d = _home(w)
    if d is not None:
        return _there(pass_b, d, w, len_, code, offs, out, tw, V)
    _run("pass_b", _a(w), w.numel(), _a(len_), _a(code), _a(offs), _a(out), tw, V, _stream(_seam.index(w)))


def decode(core, stream, offs, tables, n, tw, V, span_words, span_ids, out):
    d = _home(core)
    if d is not None:
        return _there(decode, d, core, stream, offs, tables, n, tw, V, span_words, span_ids, out)
    spans = span_ids.numel()
    _check(out.numel() >= (spans * tw if spans else n), "the output is too small")
    _run("decode", _a(core), _a(stream), stream.numel(), _a(offs), _a(tables), n, tw, V, span_words,
         _a(span_ids), spans, _a(out), _stream(_seam.index(core)))


def gemv(core, stream, offs, tables, O, K, tw, V, span_words, x, bias, y, sum_, count):
    d = _home(core)
    if d is not None:
        return _there(gemv, d, core, stream, offs, tables, O, K, tw, V, span_words, x, bias, y, sum_, count)
    split = tw % K != 0
    _check(K % (32 * V) == 0 and tw % (32 * V) == 0 and (not split or sum_.numel() >= O),
           "gemv: shapes this product does not take")
    _run("gemv", _a(core), _a(stream), stream.numel(), _a(offs), _a(tables), O, K, tw, V, span_words,
         _a(x), _opt(bias), _a(y), _a(sum_), _a(count), _stream(_seam.index(core)))


# ---- fast layout -----------------------------------------------------------------------------

def _top(top):
    return int(top) & 0xFFFFFFFFFFFFFFFF


def fast_gemv(core, planes, exc, exc_base, top, O, K, x, bias, y):
    d = _home(core)
    if d is not None:
        return _there(fast_gemv, d, core, planes, exc, exc_base, top, O, K, x, bias, y)
    _check(K % 128 == 0, "rows a multiple of 128 long")
    _run("fast_gemv", _a(core), _a(planes), _a(exc), _a(exc_base), _top(top), O, K, _a(x), _opt(bias), _a(y),
         _stream(_seam.index(core)))


def fast_decode(core, planes, exc, exc_base, top, row0, rows, row_ids, K, out):
    d = _home(core)
    if d is not None:
        return _there(fast_decode, d, core, planes, exc, exc_base, top, row0, rows, row_ids, K, out)
    ids = row_ids.numel()
    _check(K % 128 == 0 and out.numel() >= (ids if ids else rows) * K, "rows a multiple of 128 long, room for them")
    _run("fast_decode", _a(core), _a(planes), _a(exc), _a(exc_base), _top(top), row0, rows, _a(row_ids), ids,
         K, _a(out), _stream(_seam.index(core)))


def _fast_product(name, core, planes, exc, exc_base, top, O, K, x, bias, y):
    d = _home(core)
    if d is not None:
        return _there(_fast_product, d, name, core, planes, exc, exc_base, top, O, K, x, bias, y)
    dev = _seam.index(core)
    M = x.size(0)
    s = _stream(dev)
    ws = _workspace(name, dev, s, O, K, M)
    _run(name, _a(core), _a(planes), _a(exc), _a(exc_base), _top(top), O, K, _a(x), M, _opt(bias), _a(y),
         ws[1], ws[2], s)


def fast_gemm(core, planes, exc, exc_base, top, O, K, x, bias, y):
    # The library's fast rows are whole 128-value groups: it refuses another multiple of 64 by status.
    _check(K % 64 == 0 and _matrix(x, K), "K a multiple of 64, X contiguous [M, K]")
    _fast_product("fast_gemm", core, planes, exc, exc_base, top, O, K, x, bias, y)


def fast_bgemv(core, planes, exc, exc_base, top, O, K, x, bias, y):
    _check(K % 512 == 0 and _matrix(x, K) and x.size(0) in (2, 4, 8, 16),
           "K a multiple of 512, X contiguous [M, K], M 2, 4, 8 or 16")
    _fast_product("fast_bgemv", core, planes, exc, exc_base, top, O, K, x, bias, y)


# ---- mma and mma12 layouts -------------------------------------------------------------------

_MMA_WORDS = "the mma pack's parameters"
_MMA12_WORDS = "the mma12 pack's parameters"
_SMALL_SHAPES = "O a multiple of 64, K of 16, up to 64 tokens, X contiguous [M, K]"
_X1_SHAPES = "O a multiple of 64, K of 64, X contiguous [M, K]"
_LINEAR_SHAPES = "O a multiple of 64, K of 16, X contiguous [M, K]"


def _matrix(x, K):
    """x is a contiguous [M, K] matrix. One dimension fails at size(1) with the framework's IndexError;
    more would let the library read M x K values out of a tensor that may hold fewer."""
    return x.is_contiguous() and x.size(1) == K and x.dim() == 2


def _small(name, data, a, b, words, O, K, x, bias, y):
    d = _home(data)
    if d is not None:
        return _there(_small, d, name, data, a, b, words, O, K, x, bias, y)
    dev = _seam.index(data)
    M = x.size(0)
    _check(O % 64 == 0 and K % 16 == 0 and M <= 64 and _matrix(x, K), _SMALL_SHAPES)
    s = _stream(dev)
    ws = _workspace(name, dev, s, O, K, M)
    counters = _counters(name, dev, s, O // 64, 65536)
    _run(name, _a(data), _a(a), _a(b), words, O, K, _a(x), M, _opt(bias), _a(y), ws[1], ws[2], counters, s)


def mma_gemm(data, blocks, block_base, tiers, O, K, x, bias, y):
    _small("mma_gemm", data, blocks, block_base, _words(tiers, 3, _MMA_WORDS), O, K, x, bias, y)


def mma12_gemm(data, exc, exc_base, sym, O, K, x, bias, y):
    _small("mma12_gemm", data, exc, exc_base, _words(sym, 4, _MMA12_WORDS), O, K, x, bias, y)


def _units(O, M):
    return ((M + 127) // 128) * (O // 64)


_UNITS = 262144


def _x1(name, data, a, b, words, O, K, x, bias, y, variant):
    d = _home(data)
    if d is not None:
        return _there(_x1, d, name, data, a, b, words, O, K, x, bias, y, variant)
    dev = _seam.index(data)
    _check(O % 64 == 0 and K % 64 == 0 and _matrix(x, K) and x.data_ptr() % 16 == 0, _X1_SHAPES)
    M = x.size(0)
    s = _stream(dev)
    ws = _workspace(name, dev, s, O, K, M, variant)
    counters = _counters(name, dev, s, _units(O, M), _UNITS)
    _run(name, _a(data), _a(a), _a(b), words, O, K, _a(x), M, _opt(bias), _a(y), variant, ws[1], ws[2], counters, s)


def mma_gemm_x1(data, blocks, block_base, tiers, O, K, x, bias, y, variant):
    _x1("mma_gemm_x1", data, blocks, block_base, _words(tiers, 3, _MMA_WORDS), O, K, x, bias, y, variant)


def mma12_gemm_x1(data, exc, exc_base, sym, O, K, x, bias, y, variant):
    _x1("mma12_gemm_x1", data, exc, exc_base, _words(sym, 4, _MMA12_WORDS), O, K, x, bias, y, variant)


@functools.lru_cache(maxsize=4096)
def _way(name, gpu, O, K, M):
    way = ctypes.c_int(0)
    last = ctypes.c_int64(0)
    r = _loaded(name)(gpu, O, K, M, ctypes.byref(way), ctypes.byref(last))
    if r:
        _fail(name, r)
    return way.value, last.value


def mma_way(gpu, O, K, M):
    return _way("mma_way", gpu, O, K, M)


def mma12_way(gpu, O, K, M):
    return _way("mma12_way", gpu, O, K, M)


def _linear(name, data, a, b, words, O, K, x, bias, y, way):
    d = _home(data)
    if d is not None:
        return _there(_linear, d, name, data, a, b, words, O, K, x, bias, y, way)
    dev = _seam.index(data)
    _check(O % 64 == 0 and K % 16 == 0 and _matrix(x, K), _LINEAR_SHAPES)
    M = x.size(0)
    s = _stream(dev)
    ws = _workspace(name, dev, s, O, K, M, way)
    counters = _counters(name, dev, s, _units(O, M), _UNITS)
    _run(name, _a(data), _a(a), _a(b), words, O, K, _a(x), M, _opt(bias), _a(y), way, ws[1], ws[2], counters, s)


def mma_linear(data, blocks, block_base, tiers, O, K, x, bias, y, way):
    _linear("mma_linear", data, blocks, block_base, _words(tiers, 3, _MMA_WORDS), O, K, x, bias, y, way)


def mma12_linear(data, exc, exc_base, sym, O, K, x, bias, y, way):
    _linear("mma12_linear", data, exc, exc_base, _words(sym, 4, _MMA12_WORDS), O, K, x, bias, y, way)


def _staged(name, data, exc, exc_base, sym, O, K, x, bias, y):
    d = _home(data)
    if d is not None:
        return _there(_staged, d, name, data, exc, exc_base, sym, O, K, x, bias, y)
    dev = _seam.index(data)
    words = _words(sym, 4, _MMA12_WORDS)
    _check(O % 64 == 0 and K % 64 == 0 and _matrix(x, K) and x.data_ptr() % 16 == 0, _X1_SHAPES)
    _check(data.data_ptr() % 16 == 0 and exc.data_ptr() % 16 == 0 and exc.numel() % 4 == 0,
           "the pack's arrays 16-byte aligned (pack_mma12)")
    M = x.size(0)
    s = _stream(dev)
    ws = _workspace(name, dev, s, O, K, M)
    counters = _counters(name, dev, s, O // 64, 65536)
    _run(name, _a(data), _a(exc), _a(exc_base), words, O, K, _a(x), M, _opt(bias), _a(y), ws[1], ws[2], counters, s)


def mma12_gemm_x2(data, exc, exc_base, sym, O, K, x, bias, y):
    _staged("mma12_gemm_x2", data, exc, exc_base, sym, O, K, x, bias, y)


def mma12_gemm_x3(data, exc, exc_base, sym, O, K, x, bias, y):
    _staged("mma12_gemm_x3", data, exc, exc_base, sym, O, K, x, bias, y)


def hold(ns):
    _run("hold", ns, _stream(_device()))


def _unpack(name, data, a, b, words, K, row0, rows, out, crews):
    d = _home(data)
    if d is not None:
        return _there(_unpack, d, name, data, a, b, words, K, row0, rows, out, crews)
    _check(row0 % 64 == 0 and rows % 64 == 0 and out.numel() >= rows * K, "rows a multiple of 64")
    _run(name, _a(data), _a(a), _a(b), words, K, row0, rows, _a(out), crews, _stream(_seam.index(data)))


def mma_unpack(data, blocks, block_base, tiers, K, row0, rows, out, crews):
    _unpack("mma_unpack", data, blocks, block_base, _words(tiers, 3, _MMA_WORDS), K, row0, rows, out, crews)


def mma12_unpack(data, exc, exc_base, sym, K, row0, rows, out, crews):
    _unpack("mma12_unpack", data, exc, exc_base, _words(sym, 4, _MMA12_WORDS), K, row0, rows, out, crews)


def _rows(name, data, a, b, words, K, rows, ids, out):
    d = _home(data)
    if d is not None:
        return _there(_rows, d, name, data, a, b, words, K, rows, ids, out)
    dev = _seam.index(data)
    n = ids.numel()
    _check(K % 16 == 0 and rows % 64 == 0 and ids.dtype == torch.int64 and ids.is_contiguous()
           and _seam.on(ids, dev) and out.is_contiguous() and _seam.on(out, dev) and out.numel() >= n * K,
           "ids int64 and out [n, K] on the pack's GPU, K a multiple of 16, rows of 64")
    _run(name, _a(data), _a(a), _a(b), words, K, rows, _a(ids), n, _a(out), _stream(dev))


def mma_rows(data, blocks, block_base, tiers, K, rows, ids, out):
    _rows("mma_rows", data, blocks, block_base, _words(tiers, 3, _MMA_WORDS), K, rows, ids, out)


def mma12_rows(data, exc, exc_base, sym, K, rows, ids, out):
    _rows("mma12_rows", data, exc, exc_base, _words(sym, 4, _MMA12_WORDS), K, rows, ids, out)


def mma12_unpack_part(data, exc, exc_base, sym, K, row0, rows, out, cus):
    _check(K % 64 == 0 and out.data_ptr() % 16 == 0, "K a multiple of 64, out 16-byte aligned")
    _unpack("mma12_unpack_part", data, exc, exc_base, _words(sym, 4, _MMA12_WORDS), K, row0, rows, out, cus)


@functools.lru_cache(maxsize=4096)
def mma12_part_cus(gpu, O, K, M):
    cell = ctypes.c_int64(0)
    r = _loaded("mma12_part_cus")(gpu, O, K, M, ctypes.byref(cell))
    if r:
        _fail("mma12_part_cus", r)
    return cell.value


class Blas(ctypes.Structure):
    """cuBLAS entry points and a workspace, handed by address to mma12_aux_linear."""
    _fields_ = [("handle", ctypes.c_void_p), ("gemm_ex", ctypes.c_void_p), ("set_stream", ctypes.c_void_p),
                ("get_stream", ctypes.c_void_p), ("set_workspace", ctypes.c_void_p), ("set_cap", ctypes.c_void_p),
                ("get_cap", ctypes.c_void_p), ("workspace", ctypes.c_void_p), ("workspace_bytes", ctypes.c_size_t)]


# ---- auxiliary cuBLAS context ----------------------------------------------------------------

def aux_create(buffer, cell_bytes):
    ctx = ctypes.c_void_p(None)
    r = _loaded("aux_create")(_a(buffer), buffer.numel(), cell_bytes, ctypes.byref(ctx))
    if r:
        _fail("aux_create", r)
    return ctx.value


def aux_part(aux, cus):
    first, second = ctypes.c_int64(0), ctypes.c_int64(0)
    r = _loaded("aux_part")(aux, cus, ctypes.byref(first), ctypes.byref(second))
    return r, first.value, second.value


def aux_destroy(aux):
    return _loaded("aux_destroy")(aux)


def aux_reset(aux):
    return _loaded("aux_reset")(aux, _stream(_device()))


def mma12_aux_queue(aux, cus, data, exc, exc_base, sym, O, K):
    words = _words(sym, 4, _MMA12_WORDS)
    return _loaded("mma12_aux_queue")(aux, cus, _a(data), _a(exc), _a(exc_base), words, O, K)


def mma12_aux_linear(aux, cus, data, exc, exc_base, sym, O, K, x, bias, y, blas):
    words = _words(sym, 4, _MMA12_WORDS)
    r = _loaded("mma12_aux_linear")(aux, cus, _a(data), _a(exc), _a(exc_base), words, O, K, _a(x), x.size(0),
                                    None if bias is None else _a(bias), _a(y), ctypes.addressof(blas),
                                    _stream(_device()))
    _seam.settle()
    return r


def step(data, a, b, words, n_words, shape, bias, ways, big=False, x1_max=0):
    """A closure for one packed linear layer: run(x) gives x W^T (+ bias), or None when it declines x.

    `ways[M]` is the variant for M rows (None: decline); with `big`, row counts from len(ways) up to
    x1_max run the X1 variant. Per row count the workspace size is asked once and kept in a plan."""
    O, K = shape
    _check(_seam.on_gpu(data), _OFF_GPU)
    d, dev = _seam.index(data), data.device
    name = "mma12_linear" if n_words == 4 else "mma_linear"
    fn = _fn[name]
    head = (_a(data), _a(a), _a(b), _words(words, n_words, "the pack's mma or mma12 parameters"), O, K)
    if bias is not None:
        bias = _a(bias)
    _counters(name, d, None, 0, _UNITS)
    plans = [None] * len(ways)

    def call(x, M, way, ws, counters, s):
        y = torch.empty(*x.shape[:-1], O, dtype=torch.bfloat16, device=dev)
        r = fn(*head, _a(x), M, bias, _a(y), way, ws[1], ws[2], counters, s)
        if r:
            _fail(name, r)
        _seam.settle()
        return y

    def run(x):
        if x.shape[-1] != K or not x.is_contiguous() or _seam.index(x) != d:
            return None
        if _device() != d:
            return _there(run, d, x)
        M = x.numel() // K
        if big and len(plans) <= M < x1_max:
            s = _stream(d)
            ws = _workspace(name, d, s, O, K, M, X1)
            return call(x, M, X1, ws, _counters(name, d, s, _units(O, M), _UNITS), s)
        plan = plans[M] if M < len(plans) else False
        if plan is None:
            way = ways[M]
            plan = False if way is None else [way, _need(name, d, (O, K, M, way)), None, None]
            plans[M] = plan
        if plan is False:
            return None
        way, need = plan[0], plan[1]
        s = _stream(d)
        if s == plan[2]:
            counters = plan[3]
        else:
            counters = _counters(name, d, s, _units(O, M), _UNITS)
            if not local.fresh:
                plan[2], plan[3] = s, counters
        ws = _kept.get((d, s))
        if local.fresh or ws is None or ws[2] < need:
            ws = _workspace(name, d, s, O, K, M, way)
        return call(x, M, way, ws, counters, s)

    return run


def lookup(core, planes, exc, exc_base, top, K):
    """A closure that gathers rows of a fast-layout table for int64 ids; None when it declines the ids."""
    _check(_seam.on_gpu(core), _OFF_GPU)
    d, dev = _seam.index(core), core.device
    fn = _fn["fast_decode"]
    head = (_a(core), _a(planes), _a(exc), _a(exc_base), _top(top), 0, 0)

    def run(ids):
        n = ids.numel()
        if n == 0 or ids.dtype != torch.int64 or not ids.is_contiguous() or _seam.index(ids) != d:
            return None
        if _device() != d:
            return _there(run, d, ids)
        out = torch.empty(*ids.shape, K, dtype=torch.bfloat16, device=dev)
        r = fn(*head, _a(ids), n, K, _a(out), _stream(d))
        if r:
            _fail("fast_decode", r)
        _seam.settle()
        return out

    return run


# ---- mixture of experts ----------------------------------------------------------------------

def moe_way(ids, E, plan):
    d = _home(ids)
    if d is not None:
        return _there(moe_way, d, ids, E, plan)
    dev = _seam.index(ids)
    _check(ids.dtype == torch.int64 and ids.is_contiguous() and plan.dtype == torch.int32
           and plan.numel() >= 2 * E + 2 + ids.numel() and _seam.on(plan, dev),
           "ids int64, the plan int32 on the same GPU")
    _run("moe_way", _a(ids), ids.numel(), E, _a(plan), _stream(dev))


def _moe(name, data, a, b, words, E, O, K, x, k, gather, plan, act, bias, w, ids, y):
    d = _home(data)
    if d is not None:
        return _there(_moe, d, name, data, a, b, words, E, O, K, x, k, gather, plan, act, bias, w, ids, y)
    dev = _seam.index(data)
    weighted = w.numel() > 0
    _check(_matrix(x, K) and plan.dtype == torch.int32, "X contiguous [., K], plan int32")
    if weighted:
        _check(w.dtype in (torch.float32, torch.bfloat16) and ids.dtype == torch.int64,
               "weights bf16 or fp32, ids int64")
    if bias.numel():
        _check(bias.dtype == torch.bfloat16 and bias.is_contiguous() and bias.numel() >= E * O
               and _seam.on(bias, dev), "bias bf16, contiguous [E, O], on the pack's GPU")
    on_pack = [x, plan, y] + ([w, ids] if weighted else [])
    _check(all(_seam.on(t, dev) for t in on_pack), "every tensor on the pack's GPU")
    M = x.size(0) if gather else x.size(0) // k
    s = _stream(dev)
    ws = _workspace(name, dev, s, E, O, K, M, k, act, int(weighted))
    counters = _counters(name, dev, s, (O // 128 if act else O // 64) * min(M * k, E), 65536)
    _run(name, _a(data), _a(a), _a(b), words, E, O, K, _a(x), M, k, int(gather), _a(plan), act, _opt(bias),
         _a(w) if weighted else None, int(w.dtype == torch.float32), _a(ids) if weighted else None,
         _a(y), ws[1], ws[2], counters, s)


def mma_moe(data, blocks, block_base, tiers, E, O, K, x, k, gather, plan, act, bias, w, ids, y):
    _moe("mma_moe", data, blocks, block_base, _words(tiers, 3, _MMA_WORDS), E, O, K, x, k, gather, plan, act,
         bias, w, ids, y)


def mma12_moe(data, exc, exc_base, sym, E, O, K, x, k, gather, plan, act, bias, w, ids, y):
    _moe("mma12_moe", data, exc, exc_base, _words(sym, 4, _MMA12_WORDS), E, O, K, x, k, gather, plan, act,
         bias, w, ids, y)


def _moe_unpack(name, data, a, b, words, E, O, K, P, plan, out):
    d = _home(data)
    if d is not None:
        return _there(_moe_unpack, d, name, data, a, b, words, E, O, K, P, plan, out)
    dev = _seam.index(data)
    _check(plan.dtype == torch.int32 and out.numel() >= E * O * K, "the plan int32, out [E O, K]")
    _check(_seam.on(plan, dev) and _seam.on(out, dev), "every tensor on the pack's GPU")
    _run(name, _a(data), _a(a), _a(b), words, E, O, K, P, _a(plan), _a(out), _stream(dev))


def mma_moe_unpack(data, blocks, block_base, tiers, E, O, K, P, plan, out):
    _moe_unpack("mma_moe_unpack", data, blocks, block_base, _words(tiers, 3, _MMA_WORDS), E, O, K, P, plan, out)


def mma12_moe_unpack(data, exc, exc_base, sym, E, O, K, P, plan, out):
    _moe_unpack("mma12_moe_unpack", data, exc, exc_base, _words(sym, 4, _MMA12_WORDS), E, O, K, P, plan, out)


# ---- lossless 8-bit float packs --------------------------------------------------------------

def f8_size(w, ld, O, K, heads):
    d = _home(w)
    if d is not None:
        return _there(f8_size, d, w, ld, O, K, heads)
    dev = _seam.index(w)
    s = _stream(dev)
    ws = _workspace("f8_size", dev, s, O, K)
    words = ctypes.c_int64(0)
    _run("f8_size", _a(w), ld, O, K, _a(heads), ws[1], ws[2], ctypes.addressof(words), s)
    return words.value


def f8_pack(w, ld, O, K, heads, core, var):
    d = _home(w)
    if d is not None:
        return _there(f8_pack, d, w, ld, O, K, heads, core, var)
    _run("f8_pack", _a(w), ld, O, K, _a(heads), _a(core), _a(var), var.numel(), _stream(_seam.index(w)))


def f8_unpack(core, heads, var, O, K, out, ld):
    d = _home(core)
    if d is not None:
        return _there(f8_unpack, d, core, heads, var, O, K, out, ld)
    _run("f8_unpack", _a(core), _a(heads), _a(var), O, K, _a(out), ld, _stream(_seam.index(core)))


def f8_unpack_experts(core, heads, var, E, O, K, ids, out, ld):
    d = _home(core)
    if d is not None:
        return _there(f8_unpack_experts, d, core, heads, var, E, O, K, ids, out, ld)
    _run("f8_unpack_experts", _a(core), _a(heads), _a(var), E, O, K, _a(ids), ids.numel(), _a(out), ld,
         _stream(_seam.index(core)))


def f8_linear(core, heads, var, N, K, kind, scale, lds, x, y):
    d = _home(core)
    if d is not None:
        return _there(f8_linear, d, core, heads, var, N, K, kind, scale, lds, x, y)
    dev = _seam.index(core)
    M = x.size(0)
    s = _stream(dev)
    ws = _workspace("f8_linear", dev, s, N, K, M)
    counters = _counters("f8_linear", dev, s, -(-N // 128), 1024)
    _run("f8_linear", _a(core), _a(heads), _a(var), N, K, kind, _a(scale), lds, _a(x), x.stride(0), M, _a(y),
         y.stride(0), ws[1], ws[2], counters, s)


# ---- queries of the paged KV cache -----------------------------------------------------------

def _count(name, *args):
    cell = ctypes.c_int64(0)
    r = _loaded(name)(*args, ctypes.byref(cell))
    if r:
        _fail(name, r)
    return cell.value


def kv_leaf_bytes(H, D, A):
    return _count("kv_leaf_bytes", H, D, A)


def kv_extra_bytes(nchunks):
    return _count("kv_extra_bytes", nchunks)


def kv_second_bytes(nlumps, H):
    return _count("kv_second_bytes", nlumps, H)


def kv_decode_shares(B, H, max_leaves, device=None):
    """How many shares of its leaves the decode gives each (sequence, KV head)."""
    d = _device() if device is None else device
    if d != _device():
        return _there(kv_decode_shares, d, B, H, max_leaves, d)
    return _count("kv_decode_shares", B, H, max_leaves)


def _groups(n):
    """Bytes of a bit area and of an owner area for n items, each rounded up to 16-byte groups."""
    return ((n + 31) // 32 + 3) // 4 * 16, (n + 3) // 4 * 16


def _insist(ok, why):
    """An internal consistency check that stays on under python -O."""
    if not ok:
        raise AssertionError(why)


class Extra:
    """The two zero-filled extra memories of the compressed paged KV cache on one GPU."""

    def __init__(self, chunks, device=None, lumps=0, heads=0):
        self.chunks = int(chunks)
        self.lumps = int(lumps)
        self.heads = int(heads)
        where = _seam.place(0) if _seam.simulated() else torch.device("cuda" if device is None else device)
        self.buf = torch.zeros(kv_extra_bytes(self.chunks), dtype=torch.uint8, device=where)
        nb, no = _groups(self.chunks)
        _insist(self.buf.numel() == nb + no + 256 * self.chunks, "the extra memory's size is not the library's")
        self.bits = self.buf[:nb].view(torch.int32)
        self.owner = self.buf[nb:nb + no].view(torch.int32)[:self.chunks]
        self.ent = self.buf[nb + no:].view(torch.int32).reshape(self.chunks, 64)
        self.raw = None
        if self.lumps:
            _insist(self.heads >= 1, "the extra memory is made for at least one KV head")
            self.raw = torch.zeros(kv_second_bytes(self.lumps, self.heads), dtype=torch.uint8, device=where)
            rb, ro = _groups(self.lumps)
            _insist(self.raw.numel() == rb + ro + self.lumps * self.heads * 2048,
                    "the second extra memory's size is not the library's")
            self.rbits = self.raw[:rb].view(torch.int32)
            self.rowner = self.raw[rb:rb + ro].view(torch.int32)[:self.lumps]
            self.plane = self.raw[rb + ro:].reshape(self.lumps, self.heads * 2048)

    @property
    def ptr(self):
        return self.buf.data_ptr()

    @property
    def second_ptr(self):
        return 0 if self.raw is None else self.raw.data_ptr()


_NO_EXTRA = (0, 0, 0, 0)


def _esc(addon):
    """The four C arguments of the extra memories: first memory, its chunks, second memory, its lumps."""
    if addon is None:
        return _NO_EXTRA
    return (addon.ptr if addon.chunks else 0, addon.chunks, addon.second_ptr, addon.lumps)


def _lost(lost):
    return (0, 0) if lost is None else (_a(lost), 32 * lost.numel())


def _dense_heads(t, D):
    return t.stride(2) == 1 and t.stride(1) == D


def kv_write(key, value, cells, store, leaf_stride, kbase, vbase, A, addon, layer, status, lost=None):
    d = _away(store)
    if d is not None:
        return _there(kv_write, d, key, value, cells, store, leaf_stride, kbase, vbase, A, addon, layer, status, lost)
    N, H, D = cells.numel(), key.size(1), key.size(2)
    _check(key.dim() == 3 and value.shape[1:] == key.shape[1:] and key.size(0) >= N and value.size(0) >= N
           and _dense_heads(key, D) and _dense_heads(value, D), "key, value [tokens, H, D] with contiguous heads")
    _check(cells.dtype == torch.int64 and cells.is_contiguous() and kbase.dtype == torch.uint8
           and kbase.is_contiguous() and vbase.dtype == torch.uint8 and vbase.is_contiguous(),
           "slot_mapping int64, the tables uint8 [H, D]")
    _check(status.dtype == torch.int32 and status.is_contiguous() and kv_aux_of(status) >= 1,
           "status int32 as kv_status_words makes it")
    ep, nc, rp, ns = _esc(addon)
    lp, lbits = _lost(lost)
    _run("kv_write", _a(key), key.stride(0), _a(value), value.stride(0), _a(cells), N, _a(store), leaf_stride,
            _a(kbase), _a(vbase), H, D, A, ep, nc, rp, ns, layer, _a(status), lp, lbits, kv_aux_of(status),
            _stream(_seam.index(store)))


def kv_release(store, leaf_stride, nblocks, blocks, H, A, addon, layer, status, lost=None):
    d = _away(store)
    if d is not None:
        return _there(kv_release, d, store, leaf_stride, nblocks, blocks, H, A, addon, layer, status, lost)
    _check(blocks.dtype == torch.int32 and blocks.is_contiguous() and status.dtype == torch.int32
           and status.numel() >= KV_AUX_AT, "blocks int32, status int32 as kv_status_words makes it")
    ep, nc, rp, ns = _esc(addon)
    lp, lbits = _lost(lost)
    _run("kv_release", _a(store), leaf_stride, nblocks, _a(blocks), blocks.numel(), H, 128, A, ep, nc, rp, ns,
            layer, _a(status), lp, lbits, _stream(_seam.index(store)))


def kv_unpack(store, leaf_stride, leaves, kbase, vbase, A, addon, out_k, out_v):
    d = _away(store)
    if d is not None:
        return _there(kv_unpack, d, store, leaf_stride, leaves, kbase, vbase, A, addon, out_k, out_v)
    n, H, D = out_k.size(0), out_k.size(2), out_k.size(3)
    _check(leaves.dtype == torch.int32 and leaves.numel() >= n and out_k.is_contiguous() and out_v.is_contiguous()
           and out_v.shape == out_k.shape and out_k.size(1) == 16, "blocks int32 [n], out [n, 16, H, D]")
    ep, nc, rp, ns = _esc(addon)
    _run("kv_unpack", _a(store), leaf_stride, _a(leaves), n, _a(kbase), _a(vbase), H, D, A, ep, nc, rp, ns,
            _a(out_k), _a(out_v), _stream(_seam.index(store)))


def kv_gather(store, leaf_stride, leaves, dst, kbase, vbase, A, addon, out):
    d = _away(store)
    if d is not None:
        return _there(kv_gather, d, store, leaf_stride, leaves, dst, kbase, vbase, A, addon, out)
    n, H, D = leaves.numel(), out.size(2), out.size(3) // 2
    _check(leaves.dtype == torch.int32 and dst.dtype == torch.int32 and dst.numel() >= n
           and out.dtype == torch.bfloat16 and out.is_contiguous() and out.dim() == 4 and out.size(1) == 16,
           "blocks, dst int32 [n], out bf16 [blocks, 16, H, 2 D]")
    ep, nc, rp, ns = _esc(addon)
    _run("kv_gather", _a(store), leaf_stride, _a(leaves), _a(dst), n, _a(kbase), _a(vbase), H, D, A, ep, nc, rp,
            ns, _a(out), _stream(_seam.index(store)))


def kv_work_put(key, value, cells, out):
    d = _away(out)
    if d is not None:
        return _there(kv_work_put, d, key, value, cells, out)
    n, H, D = cells.numel(), key.size(1), key.size(2)
    _check(key.dim() == 3 and value.shape[1:] == key.shape[1:] and key.size(0) >= n and value.size(0) >= n
           and _dense_heads(key, D) and _dense_heads(value, D), "key, value [tokens, H, D] with contiguous heads")
    _check(cells.dtype == torch.int64 and cells.is_contiguous() and out.dtype == torch.bfloat16
           and out.is_contiguous() and out.dim() == 4 and out.size(1) == 16 and out.size(2) == H
           and out.size(3) == 2 * D, "slot_mapping int64, out bf16 [blocks, 16, H, 2 D]")
    _run("kv_work_put", _a(key), key.stride(0), _a(value), value.stride(0), _a(cells), n, H, D, _a(out),
            out.size(0), _stream(_seam.index(out)))


def kv_free_bay(H, D=128):
    """The largest bay (below 1024) that keeps a leaf as small as a leaf without one."""
    base = kv_leaf_bytes(H, D, 0)
    return max(b for b in range(1024) if kv_leaf_bytes(H, D, b) == base)


def attn_decode(q, kd, kb, kbb, kt, vd, vb, vbb, vt, tk, tv, tlen, pairs, G, P, scale, out):
    d = _away(q)
    if d is not None:
        return _there(attn_decode, d, q, kd, kb, kbb, kt, vd, vb, vbb, vt, tk, tv, tlen, pairs, G, P, scale, out)
    dev = _seam.index(q)
    kw = _words(kt, 3, _MMA_WORDS)
    vw = _words(vt, 3, _MMA_WORDS)
    D = q.size(-1)
    _check(D in (64, 128) and 1 <= G <= 16 and q.is_contiguous() and tlen < 64 and P + (1 if tlen > 0 else 0) > 0,
           "head_dim 64 or 128, up to 16 queries a KV head")
    s = _stream(dev)
    ws = _workspace("attn_decode", dev, s, D, tlen, pairs, P)
    counters = _counters("attn_decode", dev, s, pairs, 4096)
    _run("attn_decode", _a(q), D, _a(kd), _a(kb), _a(kbb), kw, _a(vd), _a(vb), _a(vbb), vw, _a(tk), _a(tv), tlen,
            pairs, G, P, float(scale), _a(out), ws[1], ws[2], counters, s)


def kv_decode_workspace_bytes(B, H, G, shares, D=128):
    _loaded("kv_decode_shares")
    return _need("kv_decode", _device(), (B, H, G, D, shares))


KV_COUNTER_BYTES = 1048576
_WS_SEEN = set()


def kv_decode_workspace(B, H, G, shares, device=None, D=128):
    n = kv_decode_workspace_bytes(B, H, G, shares, D)
    d = _device() if device is None else device
    return torch.zeros(n, dtype=torch.uint8, device=_seam.place(d))


def kv_decode(q, store, leaf_stride, kbase, vbase, block_table, seq_lens, shares, H, G, A, addon, scale, out,
              workspace):
    d = _away(store)
    if d is not None:
        return _there(kv_decode, d, q, store, leaf_stride, kbase, vbase, block_table, seq_lens, shares, H, G, A,
                      addon, scale, out, workspace)
    B, D = seq_lens.numel(), q.size(-1)
    _check(q.dim() == 3 and q.size(0) >= B and q.size(1) == H * G and _dense_heads(q, D) and out.dim() == 3
           and out.size(0) >= B and out.shape[1:] == q.shape[1:] and _dense_heads(out, D),
           "q and out [B, H G, D] with contiguous heads")
    _check(block_table.dtype == torch.int32 and block_table.stride(1) == 1 and block_table.size(0) >= B
           and seq_lens.dtype == torch.int32 and seq_lens.is_contiguous(),
           "block_table int32 [B, blocks], seq_lens int32 [B]")
    _check(workspace.dtype == torch.uint8 and workspace.numel() >= kv_decode_workspace_bytes(B, H, G, shares, D),
           "workspace uint8 of kv_decode_workspace_bytes")
    address = workspace.data_ptr()
    if address not in _WS_SEEN and not _seam.capturing():
        _seam.settle()
        _check(not bool(workspace[:4 * B * H].any()), "workspace zero-filled (kv_decode_workspace)")
        _WS_SEEN.add(address)
    ep, nc, rp, ns = _esc(addon)
    _run("kv_decode", _a(q), q.stride(0), _a(store), leaf_stride, _a(kbase), _a(vbase), _a(block_table),
            block_table.stride(0), _a(seq_lens), B, shares, H, G, D, A, ep, nc, rp, ns, float(scale), _a(out),
            out.stride(0), address, workspace.numel(), _stream(_seam.index(store)))
