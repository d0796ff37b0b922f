"""Without a GPU the host stands in for it, and the tensor-core layouts are packed and decoded by the
library's host codec: the same packs, byte for byte, as the tensor operations make, the weights back
bit for bit, and a save of a model the same files as one made the other way."""

import os

import pytest
import torch

from pelk_gpu import _native as N
from pelk_gpu import format as fmt
from pelk_gpu import kernels as K
from pelk_gpu import model as pm
from pelk_gpu import tfquant as tq
from tests.fixtures import packed_models as F

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")


@pytest.fixture(scope="module", autouse=True)
def library():
    F.gpu_library()
    assert N.host_codec()


@pytest.fixture(autouse=True)
def three_threads(monkeypatch):
    """The host codec spreads a matrix over three threads whatever this machine's cores, so that its
    bands are packed apart and joined."""
    monkeypatch.setattr(N, "_cores", lambda: 3)


@pytest.fixture
def calls(monkeypatch):
    """The host codec calls made, by name."""
    made = []
    for name in ("host_pack", "host_mma_unpack", "host_mma12_unpack", "host_exponents"):
        real = getattr(N, name)
        monkeypatch.setattr(N, name, lambda *a, _real=real, _name=name: made.append(_name) or _real(*a))
    return made


@pytest.fixture
def tensor_ops(monkeypatch):
    """Runs a call on the road a GPU takes: the packers' tensor operations and the decode kernels."""
    def run(f, *args, **kwargs):
        with monkeypatch.context() as m:
            m.setattr(K, "_host", lambda t: False)
            return f(*args, **kwargs)
    return run


def _bits(seed, rows, cols):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(-32768, 32768, (rows, cols), generator=g, dtype=torch.int32).to(torch.int16).view(
        torch.bfloat16)


def _specials():
    g = torch.Generator().manual_seed(3)
    w = (torch.randn(192, 256, generator=g) * 0.02).to(torch.bfloat16)
    w[0, :5] = float("inf")
    w[3, 7] = float("nan")
    w[5, 1] = -0.0
    w[7, 9] = -float("inf")
    return w


def _spread():
    g = torch.Generator().manual_seed(4)
    return (torch.randn(320, 128, generator=g) * torch.logspace(-30, 30, 128)).to(torch.bfloat16)


MATRICES = {
    "trained-like": lambda: (torch.randn(256, 576, generator=torch.Generator().manual_seed(1)) * 0.02).to(
        torch.bfloat16),
    "two packing steps": lambda: (torch.randn(192, 16384, generator=torch.Generator().manual_seed(2)) * 0.02).to(
        torch.bfloat16),
    "zeros": lambda: torch.zeros(64, 16, dtype=torch.bfloat16),
    "every bit pattern": lambda: _bits(5, 128, 128),
    "infinities, NaN and -0": _specials,
    "exponents far apart": _spread,
}
PACKERS = {"pack_mma": K.pack_mma, "pack_mma12": K.pack_mma12, "pack_smallest": K.pack_smallest}


def _arrays(p):
    if isinstance(p, K.Mma12):
        return (p.data, p.exc, p.exc_base), p.hb
    return (p.data, p.blocks, p.block_base), [int(t) for t in p.tiers]


@pytest.mark.parametrize("packer", PACKERS)
@pytest.mark.parametrize("matrix", MATRICES)
def test_host_packs_are_the_tensor_operations_bytes(matrix, packer, calls, tensor_ops):
    w = MATRICES[matrix]()
    host = PACKERS[packer](w)
    assert "host_pack" in calls
    made = len(calls)
    gpu = tensor_ops(PACKERS[packer], w)
    assert len(calls) == made, "the tensor operations' road called the host codec"
    assert type(host) is type(gpu) and host.shape == gpu.shape
    (mine, words), (theirs, their_words) = _arrays(host), _arrays(gpu)
    assert words == their_words
    for a, b in zip(mine, theirs):
        assert a.dtype == b.dtype and a.shape == b.shape and torch.equal(a, b)

    # Decoded on the host, whole and from row 64 on, and by the decode kernels: the weights' bits.
    want = w.view(torch.int16)
    assert torch.equal(pm.unpack(host).view(torch.int16), want)
    assert calls[-1] in ("host_mma_unpack", "host_mma12_unpack")
    if w.shape[0] > 64:
        assert torch.equal(K.mma_unpack(host, row0=64).view(torch.int16), want[64:])
    kernel = K.mma_unpack(host, out=torch.empty(w.numel(), dtype=torch.bfloat16))
    assert torch.equal(kernel.view(torch.int16), want)


def test_a_library_without_the_host_codec_packs_as_on_a_gpu(monkeypatch, calls):
    w = MATRICES["trained-like"]()
    with_codec = K.pack_smallest(w)
    monkeypatch.setattr(N, "_host", {})
    calls.clear()
    without = K.pack_smallest(w)
    assert calls == [] and type(without) is type(with_codec)
    assert all(torch.equal(a, b) for a, b in zip(_arrays(without)[0], _arrays(with_codec)[0]))
    assert torch.equal(pm.unpack(without).view(torch.int16), w.view(torch.int16))


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    path = tmp_path_factory.mktemp("llama")
    F.tiny_model("llama", tie_word_embeddings=True).save_pretrained(path)
    return path


def _files(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))}


@pytest.mark.parametrize("layout", ["mma", "mma12"])
def test_a_save_is_the_same_files_either_way(checkpoint, tmp_path, layout, calls, tensor_ops):
    def saved(out):
        model = tq.from_pretrained(checkpoint, layout=layout, verify=True)
        fmt.save_pretrained(model, out, layout=layout, tables=True)
        return _files(out)

    host = saved(tmp_path / "host")
    assert "host_pack" in calls
    assert tensor_ops(saved, tmp_path / "gpu") == host
    # and it checks out on the host road
    assert tq.from_pretrained(tmp_path / "host", verify=True).config.quantization_config.verified > 0
