"""The frame of the packed-layer module: its settings from the environment, GPU codes, the handle
registry, copies of packed layers, and the custom operators as PyTorch checks them."""

import copy
import gc
import pickle
import subprocess
import sys
import threading

import pytest
import torch
from torch import nn

from conftest import ROOT
from pelk_gpu import _native, _trace
from pelk_gpu import kernels as K
from pelk_gpu import model as pm
from tests.fixtures import packed_models as F

needs_library = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")


@pytest.mark.parametrize("value", [" 42 ", "+7", "-0", str(-2 ** 63), str(2 ** 63 - 1), "\t9\n"])
def test_split_min_accepted(value):
    pm.way_env({"PELK_SPLIT_MIN": value})


@pytest.mark.parametrize("value", [str(2 ** 63), str(-2 ** 63 - 1), "", "4.0", "0x10", "1_0", "12\u00a0", "\u0661",
                                   "+", "1 2"])
def test_split_min_refused(value):
    with pytest.raises(ValueError) as e:
        pm.way_env({"PELK_SPLIT_MIN": value})
    assert str(e.value) == f"PELK_SPLIT_MIN={value!r}: not a whole number, as the GPU library reads it"


def test_split_min_unset_is_fine():
    pm.way_env({})


def imported(**env):
    """The import of the module in a fresh interpreter with `env` set: (exit status, output)."""
    import os
    run = subprocess.run([sys.executable, "-c", "import pelk_gpu.model as m; print(m.COMPILE_MAX)"],
                         capture_output=True, text=True, cwd=ROOT, timeout=120,
                         env={**{k: v for k, v in os.environ.items() if not k.startswith("PELK_")}, **env})
    return run.returncode, run.stdout + run.stderr


def test_environment_read_at_import():
    code, out = imported(PELK_SPLIT_MIN="1.5")
    assert code != 0 and "ValueError: PELK_SPLIT_MIN='1.5': not a whole number, as the GPU library reads it" in out
    code, out = imported(PELK_COMPILE_MAX=" 12 ")
    assert code == 0 and out.strip() == "12"
    code, out = imported(PELK_COMPILE_MAX="twelve")
    assert code != 0 and ("PELK_COMPILE_MAX='twelve': not a whole number. PELK_COMPILE_MAX takes a number of tokens "
                          "(0: no limit): set it to one, or unset it") in out
    code, out = imported(PELK_COMPILE_MAX="-4")
    assert code != 0 and "PELK_COMPILE_MAX='-4': below 0." in out
    code, out = imported(PELK_COMPILE_MAX="0", PELK_SPLIT_MIN=" -3 ")
    assert code == 0 and out.strip() == "None"


def test_constants():
    assert (pm.SCRATCH, pm.PART_CELL, pm.PART_WS, pm.PART_ROOM, pm.RECOMPILES) == (
        2 ** 27, 100 * 2 ** 20, 32 * 2 ** 20, 2 ** 30, 64)
    assert pm.WAY_ENV == ("PELK_SPLIT_MIN",) and pm.EARLY_MIN is None
    assert (pm.EARLY_CREWS, pm.EARLY_RATE, pm.EARLY_FLOPS, pm.EARLY_HOLD) == (0, 0.0022, 3e10, 5000)
    assert pm._OWN == ("return_dict_in_generate", "disable_compile", "use_mtp", "output_attentions",
                       "output_hidden_states", "cache_implementation")
    raw = bytes(b ^ 0x5A for b in bytes.fromhex(pm._BLAS)).decode().split("\0")
    assert raw == ["cublasGemmEx", "cublasSetStream_v2", "cublasGetStream_v2", "cublasSetWorkspace_v2",
                   "cublasSetSmCountTarget", "cublasGetSmCountTarget"]


@pytest.mark.parametrize("name, cc, code", [
    ("NVIDIA GeForce RTX 4090", (8, 9), 1089), ("NVIDIA A10", (8, 6), 2086), ("NVIDIA A10G", (8, 6), 86),
    ("NVIDIA L4", (8, 9), 3089), ("NVIDIA L40S", (8, 9), 4089), ("NVIDIA L40", (8, 9), 89),
    ("NVIDIA A100-PCIE-40GB", (8, 0), 5080), ("NVIDIA A100-SXM4-80GB", (8, 0), 80),
    ("NVIDIA H100 PCIe", (9, 0), 5090), ("NVIDIA H100 80GB HBM3", (9, 0), 7090), ("NVIDIA H100 NVL", (9, 0), 90),
    ("NVIDIA GH200 480GB", (9, 0), 6090), ("NVIDIA RTX A6000", (8, 6), 86),
    ("GeForce PCIe card", (8, 6), 1086), ("nvidia geforce rtx 4090", (8, 9), 89), ("H100 on pcie", (9, 0), 5090),
    ("NVIDIA L4x", (8, 9), 89), ("A10_", (8, 6), 86), ("NVIDIA A10 (3, 4, 5)", (8, 6, 5), 2086)])
def test_gpu_codes(name, cc, code):
    assert pm.gpu_code(cc, name) == code


def test_gpu_code_refusals():
    with pytest.raises(IndexError):
        pm.gpu_code((8,), "NVIDIA A10")
    with pytest.raises(TypeError):
        pm.gpu_code((8, 6), None)


class OwnForward(nn.Linear):
    def forward(self, x):
        return super().forward(x) * 2


class KeepsForward(nn.Linear):
    pass


def test_plain_and_decoder():
    assert pm.plain(nn.Linear(2, 2)) and pm.plain(KeepsForward(2, 2))
    assert not pm.plain(OwnForward(2, 2)) and not pm.plain(nn.Embedding(2, 2)) and not pm.plain(None)
    inner = nn.Module()
    causal = nn.Module()
    causal.model = inner
    assert pm.decoder(causal) is inner
    inner.language_model = nn.Module()
    assert pm.decoder(causal) is inner.language_model
    with pytest.raises(AttributeError):
        pm.decoder(nn.Module())


def test_operator_fakes():
    from torch._subclasses.fake_tensor import FakeTensorMode
    with FakeTensorMode():
        for shape, dtype, want in [((2, 7, 64), torch.bfloat16, (2, 7, 96)), ((64,), torch.float32, (96,)),
                                   ((), torch.bfloat16, (96,))]:
            y = torch.ops.pelk.linear(torch.empty(shape, dtype=dtype), 5, 96)
            assert tuple(y.shape) == want and y.dtype == dtype
        for ids in [torch.empty(1, 5, dtype=torch.int32), torch.empty((), dtype=torch.int64)]:
            y = torch.ops.pelk.embedding(ids, 5, 64)
            assert tuple(y.shape) == (*ids.shape, 64) and y.dtype == torch.bfloat16


class Probe(pm._Node, nn.Module):
    """A registered module that reports the flag its computation sees."""

    def __init__(self):
        nn.Module.__init__(self)
        self.seen = []
        self._node()

    def _step(self):
        return object()

    def eager(self, x):
        self.seen.append(_native.local.fresh)
        if x.numel() == 0:
            raise RuntimeError("no rows")
        return x * 2


def test_operators_mark_their_calls_fresh():
    probe = Probe()
    assert not _native.local.fresh
    torch.testing.assert_close(torch.ops.pelk.linear(torch.ones(3, 4), probe.handle, 4), torch.full((3, 4), 2.0))
    assert probe.seen == [True] and not _native.local.fresh
    with pytest.raises(RuntimeError, match="no rows"):
        torch.ops.pelk.linear(torch.ones(0, 4), probe.handle, 4)
    assert not _native.local.fresh
    # Another thread's flag is its own.
    inside = []
    probe.eager = lambda x: (inside.append(threading.Thread(target=lambda: inside.append(_native.local.fresh))),
                             inside[0].start(), inside[0].join(), x * 1)[-1]
    torch.ops.pelk.linear(torch.ones(1, 4), probe.handle, 4)
    assert inside[1] is False


def test_registry_copies_and_missing_handles():
    probe = Probe()
    h = probe.handle
    assert pm._modules[h] is probe
    for twin in (copy.deepcopy(probe), copy.copy(probe), pickle.loads(pickle.dumps(probe))):
        assert twin.handle > h and pm._modules[twin.handle] is twin and twin.step is not None
        assert pm._modules[h] is probe and probe.handle == h
    state = probe.__getstate__()
    assert state["step"] is None and probe.step is not None
    del probe, twin
    gc.collect()
    assert h not in pm._modules
    with pytest.raises(KeyError, match=str(h)):
        torch.ops.pelk.linear(torch.ones(1, 4), h, 4)
    assert not _native.local.fresh


def test_handles_are_unique_across_threads():
    made = []
    threads = [threading.Thread(target=lambda: made.extend(Probe() for _ in range(50))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({m.handle for m in made}) == 200


def test_weight_holds_no_memory():
    class Layer:
        out_features, in_features = 4096, 1024
    w = _trace.Weight(Layer())
    assert w.shape == (4096, 1024) and w.dtype == torch.bfloat16 and w.is_meta
    for compute in (lambda: torch.ones(2, 1024) @ w.t(), lambda: nn.functional.linear(torch.ones(2, 1024), w),
                    lambda: w.float(), lambda: w + 1):
        with pytest.raises(RuntimeError, match="pelk: a packed layer holds no weight tensor to compute with"):
            compute()


@pytest.fixture(scope="module")
def library():
    F.gpu_library()


@needs_library
@pytest.mark.usefixtures("library")
class TestOperatorsOnLayers:
    def test_opcheck_and_compile(self):
        torch.manual_seed(0)
        w = (torch.randn(128, 128) * 0.05).to(torch.bfloat16)
        lin = pm.GLinear(K.pack_mma(w), None)
        emb = pm.GEmbedding(K.pack_fast(w))
        pm.set_scratch(nn.ModuleList([lin, emb]), False)
        x = torch.randn(2, 3, 128).to(torch.bfloat16)
        ids = torch.tensor([[3, 1, 4]])
        torch.library.opcheck(torch.ops.pelk.linear.default, (x, lin.handle, 128))
        torch.library.opcheck(torch.ops.pelk.embedding.default, (ids, emb.handle, 128))

        def net(ids, x):
            return emb(ids).float().sum() + lin(x).float()
        want = net(ids, x)
        got = torch.compile(net, fullgraph=True, backend="eager")(ids, x)
        assert torch.equal(got, want)
        # A float32 input is multiplied in bf16 and given back as float32, as the fake says.
        y = torch.ops.pelk.linear(x.float(), lin.handle, 128)
        assert y.dtype == torch.float32 and torch.equal(y, lin(x).float())
