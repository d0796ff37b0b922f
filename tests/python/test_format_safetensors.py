"""Our safetensors reader and writers (through format_tool) against Python `safetensors` and torch."""

import json
import random
import struct
import subprocess

import pytest
import torch
from safetensors import safe_open
from safetensors.torch import load_file, save_file

from conftest import BUILD

TOOL = BUILD / "tests" / "engine" / "packer" / "format_tool"

DTYPES = {
    "BF16": torch.bfloat16,
    "F32": torch.float32,
    "F16": torch.float16,
    "I32": torch.int32,
    "I16": torch.int16,
    "I8": torch.int8,
    "U8": torch.uint8,
    "I64": torch.int64,
    "F64": torch.float64,
    "BOOL": torch.bool,
    "F8_E4M3": torch.float8_e4m3fn,
}


def tool(*args, stdin=b""):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    out = subprocess.run([str(TOOL), *args], input=stdin, capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    status, _, payload = out.stdout.partition(b"\n")
    return status == b"ok", payload.decode("utf-8")


def raw(t):
    return t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()


def random_tensor(rng, dtype, shape):
    g = torch.Generator().manual_seed(rng.randrange(2**31))
    if dtype == torch.bool:
        return torch.randint(0, 2, shape, generator=g).bool()
    if dtype.is_floating_point:
        return (torch.randn(shape, generator=g) * 3).to(dtype)
    info = torch.iinfo(dtype)
    return torch.randint(max(info.min, -1000), min(info.max, 1000), shape, generator=g, dtype=torch.int64).to(dtype)


def tensor_set(rng):
    shapes = [(), (0,), (3, 0), (5,), (7, 3), (2, 3, 4), (64, 17)]
    tensors = {}
    for i, name in enumerate(DTYPES):
        tensors[f"layer.{i}.{name.lower()}"] = random_tensor(rng, DTYPES[name], shapes[i % len(shapes)])
    return tensors


def write_with_ours(tmp_path, path, tensors, metadata=None, shard=False):
    spec = {"metadata": [[k, v] for k, v in (metadata or {}).items()], "tensors": []}
    dtype_names = {v: k for k, v in DTYPES.items()}
    for i, (name, t) in enumerate(tensors.items()):
        data = tmp_path / f"data-{i}.bin"
        data.write_bytes(raw(t))
        spec["tensors"].append({"name": name, "dtype": dtype_names[t.dtype], "shape": list(t.shape), "file": str(data)})
    args = ["st-write", str(path)] + (["shard"] if shard else [])
    return tool(*args, stdin=json.dumps(spec).encode())


@pytest.mark.parametrize("shard", [False, True])
def test_our_files_load_bit_for_bit(tmp_path, shard):
    tensors = tensor_set(random.Random(1))
    # Names and metadata with characters that must be escaped in the header.
    tensors['odd "name"\\ with\nnewline\tand\x01 é'] = torch.arange(6, dtype=torch.int32).reshape(2, 3)
    metadata = {"format": "pt", "embed": json.dumps({"shape": [4, 8], "note": "a\nb\x1f"})}
    path = tmp_path / "out.safetensors"
    assert write_with_ours(tmp_path, path, tensors, metadata, shard) == (True, "")
    loaded = load_file(str(path))
    assert set(loaded) == set(tensors)
    for name, t in tensors.items():
        assert loaded[name].dtype == t.dtype and loaded[name].shape == t.shape, name
        assert raw(loaded[name]) == raw(t), name
    with safe_open(str(path), "pt") as f:
        assert f.metadata() == ({"format": "pt"} if shard else metadata)
    header_len = struct.unpack("<Q", path.read_bytes()[:8])[0]
    assert header_len % 8 == 0
    ok, header = tool("st-header", str(path))
    assert ok, header
    order = [t["name"] for t in json.loads(header)["tensors"]]
    if shard:
        def rank(name):
            return list(DTYPES_RANK).index(DTYPE_OF[tensors[name].dtype])
        assert order == sorted(tensors, key=lambda n: (-rank(n), n.encode()))
    else:
        assert order == list(tensors)


DTYPES_RANK = ["BOOL", "F4", "F6_E2M3", "F6_E3M2", "U8", "I8", "F8_E5M2", "F8_E4M3", "F8_E8M0", "I16", "U16",
               "F16", "BF16", "I32", "U32", "F32", "C64", "F64", "I64", "U64"]
DTYPE_OF = {v: k for k, v in DTYPES.items()}


def test_python_files_read_by_ours(tmp_path):
    tensors = tensor_set(random.Random(2))
    path = tmp_path / "model.safetensors"
    save_file(tensors, str(path), metadata={"format": "pt", "x": "y"})
    ok, header = tool("st-header", str(path))
    assert ok, header
    info = json.loads(header)
    data = path.read_bytes()
    assert {t["name"] for t in info["tensors"]} == set(tensors)
    assert dict(info["metadata"]) == {"format": "pt", "x": "y"}
    for t in info["tensors"]:
        src = tensors[t["name"]]
        assert t["dtype"] == DTYPE_OF[src.dtype]
        assert t["shape"] == list(src.shape)
        assert data[t["offset"]: t["offset"] + t["length"]] == raw(src)


def header_file(tmp_path, header, data=b"", length=None):
    text = json.dumps(header, separators=(",", ":")).encode() if not isinstance(header, bytes) else header
    path = tmp_path / "lying.safetensors"
    path.write_bytes(struct.pack("<Q", len(text) if length is None else length) + text + data)
    return path


LIES = [
    ("past the end", {"t": {"dtype": "U8", "shape": [16], "data_offsets": [0, 16]}}, b"x" * 8,
     "t: data_offsets [0, 16] out of order or past the data's 8 bytes"),
    ("overlap", {"a": {"dtype": "U8", "shape": [8], "data_offsets": [0, 8]},
                 "b": {"dtype": "U8", "shape": [8], "data_offsets": [4, 12]}}, b"x" * 12,
     "b's bytes at 4, where the tensor before ends at 8"),
    ("absurd shape", {"t": {"dtype": "F32", "shape": [2**62, 2**62], "data_offsets": [0, 0]}}, b"",
     "t: a shape past 2^64 bytes"),
    ("shape against offsets", {"t": {"dtype": "BF16", "shape": [4, 4], "data_offsets": [0, 8]}}, b"x" * 8,
     "t: 8 bytes, where its dtype and shape take 32"),
    ("tail", {"t": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]}}, b"x" * 9, "5 bytes past its last tensor"),
]


@pytest.mark.parametrize("name,header,data,message", LIES, ids=[lie[0] for lie in LIES])
def test_lying_headers_are_refused(tmp_path, name, header, data, message):
    path = header_file(tmp_path, header, data)
    assert tool("st-header", str(path)) == (False, f"{path}: {message}")
    with pytest.raises(Exception):
        load_file(str(path))


def test_huge_header_length(tmp_path):
    path = header_file(tmp_path, b"{}", length=2**64 - 1)
    size = path.stat().st_size
    assert tool("st-header", str(path)) == (
        False, f"{path}: a header of {2**64 - 1} bytes, past the file's {size} (or 100 MB)")


def test_mutated_headers_never_crash(tmp_path):
    rng = random.Random(3)
    good = tmp_path / "good.safetensors"
    save_file(tensor_set(random.Random(4)), str(good))
    original = good.read_bytes()
    n = struct.unpack("<Q", original[:8])[0]
    path = tmp_path / "mutant.safetensors"
    for _ in range(200):
        data = bytearray(original)
        for _ in range(rng.randrange(1, 4)):
            data[rng.randrange(0, 8 + n)] = rng.randrange(256)
        path.write_bytes(bytes(data))
        ok, payload = tool("st-header", str(path))
        if ok:
            # What we accept, Python accepts too, with the same tensors.
            with safe_open(str(path), "pt") as f:
                assert sorted(f.keys()) == sorted(t["name"] for t in json.loads(payload)["tensors"])
        else:
            assert payload.startswith(f"{path}: ")
