"""The package's mma and mma12 packers against the engine's codec: the same bytes, both ways."""

import subprocess

import numpy as np
import pytest
import torch

from conftest import BUILD
from pelk_gpu import kernels as K

TOOL = BUILD / "tests" / "engine" / "packer" / "cross_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="cross_tool is not built")


def matrices():
    g = torch.Generator().manual_seed(11)
    yield "trained-like", (torch.randn(128, 96, generator=g) * 0.02).to(torch.bfloat16)
    yield "wide spread", (torch.randn(64, 64, generator=g) * torch.logspace(-30, 30, 64)).to(torch.bfloat16)
    bits = torch.randint(0, 1 << 16, (64, 48), generator=g, dtype=torch.int32).to(torch.int16)
    yield "any patterns", bits.view(torch.bfloat16)
    yield "zeros", torch.zeros(64, 16, dtype=torch.bfloat16)


CASES = list(matrices())


def engine_pack(tmp_path, form, w):
    src = tmp_path / "w.bin"
    src.write_bytes(w.contiguous().view(torch.int16).numpy().tobytes())
    out = tmp_path / "pack"
    out.mkdir()
    subprocess.run([TOOL, "encode", form, src, str(w.shape[0]), str(w.shape[1]), out], check=True)
    words = [int(x) for x in (out / "words.txt").read_text().split()]
    return out, words


def engine_decode(tmp_path, form, folder, shape):
    dst = tmp_path / "decoded.bin"
    subprocess.run([TOOL, "decode", form, folder, str(shape[0]), str(shape[1]), dst], check=True)
    return np.frombuffer(dst.read_bytes(), dtype=np.uint16).reshape(shape)


def write_package_pack(folder, p):
    folder.mkdir()
    if isinstance(p, K.Mma12):
        second, third, words = p.exc, p.exc_base, p.sym[:3]
    else:
        second, third, words = p.blocks, p.block_base, p.tiers
    (folder / "data.bin").write_bytes(p.data.numpy().tobytes())
    (folder / "second.bin").write_bytes(second.numpy().tobytes())
    (folder / "third.bin").write_bytes(third.numpy().tobytes())
    (folder / "words.txt").write_text(" ".join(str(int(x)) for x in words))


@pytest.mark.parametrize("name,w", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("form", ["mma", "mma12"])
def test_both_halves_write_the_same_pack(tmp_path, form, name, w):
    folder, words = engine_pack(tmp_path, form, w)
    p = K.pack_mma(w) if form == "mma" else K.pack_mma12(w)
    ours = write_package_pack(tmp_path / "ours", p)
    assert ours is None
    for f in ("data.bin", "second.bin", "third.bin"):
        assert (folder / f).read_bytes() == (tmp_path / "ours" / f).read_bytes(), f
    expect = [int(t) for t in (p.tiers if form == "mma" else p.sym[:3])]
    assert words[:3] == expect and words[3] == 0


@pytest.mark.parametrize("name,w", CASES, ids=[c[0] for c in CASES])
@pytest.mark.parametrize("form", ["mma", "mma12"])
def test_engine_decodes_the_package_pack(tmp_path, form, name, w):
    p = K.pack_mma(w) if form == "mma" else K.pack_mma12(w)
    write_package_pack(tmp_path / "ours", p)
    decoded = engine_decode(tmp_path, form, tmp_path / "ours", tuple(w.shape))
    assert np.array_equal(decoded, w.contiguous().view(torch.int16).numpy().astype(np.uint16))
