"""The qwen4x engine's products and hyper-connection mixer on the simulated device, through
`qwen4x_products_tool` (an engine record filled by hand, one job of cases in one process).

The mixer against transformers' qwen4_exp GatedResidual (with the decoder layer's injection: the
pending fold of the previous half-layer's output) at the fixture model's shape (hidden 2560, four
streams, bottleneck 64): the fused road for 1 to 8 rows with int8 bottleneck rows (by rows, and
wide for 5 to 8 rows), the staged road past 8 rows and for mixers with product matrices (packed
in mma, or plain), with and without the inject matrix; and a narrow mixer (hidden 136) that
keeps 5 to 8 rows off the wide kernel. The reference runs in float32 on the values the engine
holds: the bf16 weights, or numpy's int8 rows decoded.

The road table: which kernels ran (the kernel census), which GPU library calls were made (its
record) and how many cuBLAS products, for the skinny kernels (8 rows of an i4 2048 x 2560 matrix,
not 9), the dense road (64 rows never, 65 when the shapes divide and the way is 0 or 5), the packed
product without cuBLAS and own products, and the fused mixer's two refusals; cuBLAS's failing
calls in the engine's words. Every product equals numpy's x W^T over the matrix decoded by the
packer.

Tolerances: the kernels compute in f32 from bf16 (or int8) inputs and round each stored value to
bf16; a result is within two bf16 steps (2^-8 of its size each) of the reference plus 2^-9 of the
largest value, as in test_kern_qwen4x.py: the fused road rounds the normed streams and the
bottleneck to bf16 where the reference keeps f32, the staged road rounds its products too.
"""
import json
from copy import deepcopy
import os
import subprocess

import numpy as np
import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM

torch = pytest.importorskip("torch")
modeling = pytest.importorskip("transformers.models.qwen4_exp.modeling_qwen4_exp")
from transformers.models.qwen4_exp.configuration_qwen4_exp import Qwen4ExpTextConfig  # noqa: E402

from tests.fixtures.qwen4x_model import HIDDEN, text_config  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "models" / "qwen4x" / "qwen4x_products_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the products tool")

STREAMS, EPS = 4, 1e-6
NARROW = 136  # a multiple of 8, not of 256
FUSED_FIRST = {1: "pk_155", 2: "pk_156", 3: "pk_157", 4: "pk_157", 5: "pk_158", 8: "pk_158"}
FUSED_SECOND = {1: "pk_160", 2: "pk_161", 3: "pk_162", 4: "pk_162", 5: "pk_163", 8: "pk_163"}
MIXER_KERNELS = {f"pk_{k}" for k in range(155, 164)}


def bits(t):
    return t.detach().contiguous().to(torch.bfloat16).view(torch.int16).numpy().view(np.uint16)


def from_bits(a, shape):
    return torch.from_numpy(np.ascontiguousarray(a).view(np.int16).reshape(shape)).view(torch.bfloat16).float()


def rand_bf16(*shape, scale=1.0, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(*shape, generator=g) * scale).to(torch.bfloat16)


def int8_rows(values):
    """numpy's int8 rows (as the loader makes them), decoded to f32: codes x scale."""
    v = values.float().numpy()
    m = np.abs(v).max(axis=1)
    scale = np.where(m > 0, m / np.float32(127), np.float32(1)).astype(np.float32)
    q = v / scale[:, None]
    codes = np.clip(np.sign(q) * np.floor(np.abs(q) + 0.5), -127, 127).astype(np.float32)
    return torch.from_numpy(codes * scale[:, None])


def close_to_bf16(got, want, steps=2):
    bound = want.abs() * steps / 256 + want.abs().max() / 512
    excess = ((got - want).abs() - bound).max().item()
    assert excess <= 0, f"{excess} beyond the bound"


# ---- the job ---------------------------------------------------------------------------------


def gated_residual(hidden, lowrank, gate, seed):
    """The module at the fixture's settings, its weights seeded as the fixture seeds them (1-D
    weights spread around 1, the others small) and held to bf16 values."""
    config = Qwen4ExpTextConfig(**dict(text_config(), hidden_size=hidden, hc_lowrank=lowrank))
    torch.manual_seed(seed)
    module = modeling.Qwen4ExpTextGatedResidual(config, use_combine=gate).eval()
    g = torch.Generator().manual_seed(seed + 1)
    with torch.no_grad():
        for p in module.parameters():
            spread = 1.0 + 0.25 * torch.randn(p.shape, generator=g) if p.dim() == 1 else 0.02 * torch.randn(
                p.shape, generator=g)
            p.copy_(spread.to(torch.bfloat16).float())
    return module


class Job:
    def __init__(self, root):
        self.root, self.files = root, 0
        self.spec = {"record": str(root / "record"), "cublas": True, "eps": EPS, "matrices": {}, "mixers": {},
                     "cases": []}

    def file(self, array):
        self.files += 1
        path = self.root / f"f{self.files}.bin"
        np.ascontiguousarray(array).tofile(path)
        return str(path)

    def matrix(self, name, rows, cols, form, seed):
        w = rand_bf16(rows, cols, scale=0.05, seed=seed)
        self.spec["matrices"][name] = {"file": self.file(bits(w)), "rows": rows, "cols": cols, "form": form}
        return name

    def mixer(self, name, module, form, hidden, lowrank):
        inject = module.block_inject_weight
        self.spec["mixers"][name] = {
            "form": form, "hidden": hidden, "bottleneck": lowrank,
            "down": self.file(bits(module.input_mix_weight_down.weight)),
            "up": self.file(bits(module.input_mix_weight_up.weight)),
            "norm": self.file(bits(module.hc_norm.weight)),
            "inject": self.file(bits(inject.weight)) if inject is not None else None}

    def case(self, case):
        self.spec["cases"].append(case)
        return len(self.spec["cases"]) - 1


def reference_module(module, form):
    """The module on the weights the engine holds (int8 rows decoded for an int8 mixer)."""
    if form != "int8":
        return module
    copy = deepcopy(module)
    with torch.no_grad():
        copy.input_mix_weight_down.weight.copy_(int8_rows(module.input_mix_weight_down.weight))
        copy.input_mix_weight_up.weight.copy_(int8_rows(module.input_mix_weight_up.weight))
    return copy


MIXER_CASES = [  # (mixer, rows, pending fold, extra rows, the pending weights in the mixer's own scratch)
    ("int8_gate", 1, True, False, False), ("int8_gate", 2, True, False, True), ("int8_gate", 3, False, False, False),
    ("int8_gate", 4, True, False, False), ("int8_gate", 5, True, False, False), ("int8_gate", 8, True, False, False),
    ("int8_final", 1, False, True, False), ("int8_final", 8, True, True, False),
    ("narrow", 5, True, False, False), ("narrow", 8, False, False, False),
    ("int8_gate", 9, True, False, False), ("int8_final", 9, False, True, False),
    ("mma_gate", 1, True, False, False), ("mma_gate", 9, True, False, False), ("plain_final", 3, True, True, False),
]


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    torch.set_num_threads(2)
    root = tmp_path_factory.mktemp("qwen4x-products")
    job = Job(root)
    lowrank = text_config()["hc_lowrank"]
    with_gate, final = gated_residual(HIDDEN, lowrank, True, 11), gated_residual(HIDDEN, lowrank, False, 12)
    narrow = gated_residual(NARROW, 32, True, 13)
    modules = {"int8_gate": (with_gate, "int8", HIDDEN), "int8_final": (final, "int8", HIDDEN),
               "mma_gate": (with_gate, "mma", HIDDEN), "plain_final": (final, "plain", HIDDEN),
               "narrow": (narrow, "int8", NARROW)}
    for name, (module, form, hidden) in modules.items():
        job.mixer(name, module, form, hidden, module.input_mix_weight_down.weight.shape[0])
    twenty = gated_residual(NARROW, 20, True, 14)
    job.mixer("twenty", twenty, "int8", NARROW, 20)

    mixers = {}
    for k, (name, rows, pending, extra, same) in enumerate(MIXER_CASES):
        module, form, hidden = modules[name]
        inputs = {"hidden": rand_bf16(rows, STREAMS * hidden, seed=100 + k)}
        case = {"op": "mixer", "mixer": name, "n": rows, "out": str(root / f"mix{k}"),
                "hidden": job.file(bits(inputs["hidden"]))}
        if pending:
            inputs["output"] = rand_bf16(rows, hidden, seed=200 + k)
            inputs["weights"] = (2 * torch.rand(rows, STREAMS, generator=torch.Generator().manual_seed(k))).to(
                torch.bfloat16)
            case["pending"] = {"output": job.file(bits(inputs["output"])), "weights": job.file(bits(inputs["weights"]))}
            case["same_scratch"] = same
        if extra:
            inputs["extra"] = rand_bf16(rows, hidden, scale=0.1, seed=300 + k)
            case["extra"] = job.file(bits(inputs["extra"]))
        mixers[(name, rows, pending, extra, same)] = (job.case(case), case["out"], module, form, hidden, inputs)
    refusals = {
        "none": job.case({"op": "mixer", "mixer": "int8_gate", "n": 0, "out": str(root / "none"),
                          "hidden": job.file(np.zeros(0, np.uint16))}),
        "twenty": job.case({"op": "mixer", "mixer": "twenty", "n": 2, "out": str(root / "twenty"),
                            "hidden": job.file(bits(rand_bf16(2, STREAMS * NARROW, seed=7)))}),
    }

    products = {}
    job.matrix("i4", 2048, HIDDEN, "i4", 1)
    job.matrix("i4_short", 1024, HIDDEN, "i4", 2)  # fewer than 2048 outputs
    job.matrix("i5", 2048, 256, "i5", 3)
    job.matrix("i6", 2048, 256, "i6", 4)
    job.matrix("mma", 256, 512, "mma", 5)
    job.matrix("mma12", 256, 512, "mma12", 6)
    job.matrix("odd", 192, 512, "mma", 7)  # rows not a multiple of 128
    job.matrix("shallow", 256, 96, "mma", 8)  # cols not a multiple of 64
    job.matrix("plain", 96, 512, "plain", 9)
    for k, road in enumerate(ROADS):
        name, rows, cublas, own, skinny, way = road[:6]
        x = rand_bf16(rows, job.spec["matrices"][name]["cols"], seed=400 + k)
        case = {"op": "product", "matrix": name, "n": rows, "cublas": cublas, "own": own, "skinny": skinny,
                "x": job.file(bits(x)), "out": str(root / f"y{k}"), "decoded": str(root / f"w{k}")}
        if way is not None:
            case["way"] = way
        products[road] = (job.case(case), x, case)

    failing = {}
    for status in ("gemm_status", "stream_status"):
        x = rand_bf16(65, 512, seed=500)
        failing[status] = job.case({"op": "product", "matrix": "mma", "n": 65, "cublas": True, "way": 0, status: 7,
                                    "x": job.file(bits(x)), "out": str(root / status)})

    (root / "job.json").write_text(json.dumps(job.spec))
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    done = subprocess.run([str(TOOL), str(root / "job.json")], capture_output=True, text=True, env=env, timeout=900)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout.splitlines()[-1])["cases"]
    return {"results": results, "mixers": mixers, "refusals": refusals, "products": products, "failing": failing,
            "matrices": job.spec["matrices"]}


# ---- the mixer -------------------------------------------------------------------------------


@pytest.mark.parametrize("name,rows,pending,extra,same", MIXER_CASES)
def test_mixer_is_the_gated_residual_after_the_injection(run, name, rows, pending, extra, same):
    index, prefix, module, form, hidden, inputs = run["mixers"][(name, rows, pending, extra, same)]
    got = run["results"][index]
    assert got["error"] is None
    wide = STREAMS * hidden
    folded = inputs["hidden"].float()
    if pending:
        # The previous half-layer's output folded in as the decoder layer does, rounded as stored.
        injection = inputs["output"].float()[:, None, :] * inputs["weights"].float()[:, :, None]
        folded = (folded + injection.flatten(1)).to(torch.bfloat16).float()
    close_to_bf16(from_bits(np.fromfile(prefix + ".hidden", np.uint16), (rows, wide)), folded, steps=1)
    with torch.no_grad():
        want = reference_module(module, form)(folded)
    mixed = from_bits(np.fromfile(prefix + ".mixed", np.uint16), (rows, hidden))
    if module.block_inject_weight is not None:
        want_mixed, hyper, want_inject = want
        assert torch.equal(hyper, folded)
        close_to_bf16(from_bits(np.fromfile(prefix + ".inject", np.uint16), (rows, STREAMS)), want_inject)
    else:
        want_mixed = want
    if extra:
        want_mixed = want_mixed + inputs["extra"].float()
    close_to_bf16(mixed, want_mixed)

    # The road: two fused kernels for up to 8 rows of int8 mixes (wide first at the full width
    # from 5 rows), the staged kernels otherwise.
    kernels = got["kernels"]
    if form == "int8" and rows <= 8:
        first = "pk_159" if rows >= 5 and hidden % 256 == 0 else FUSED_FIRST[rows]
        fold = {"pk_166": 1} if same else {}  # weights read where the new ones go: folded first
        assert kernels == {first: 1, FUSED_SECOND[rows]: 1, **fold}
    else:
        assert not MIXER_KERNELS & set(kernels)
        assert {"pk_165", "pk_183", "pk_164"} <= set(kernels)
        assert ("pk_166" in kernels) == pending
        assert kernels.get("pk_167", 0) == (2 if form == "int8" else 0)


def test_fused_mixer_refusals(run):
    none = run["results"][run["refusals"]["none"]]
    assert none["error"] == "the fused Gated Residual on 0 rows of a bottleneck of 64 over 4 x 2560"
    assert none["kernels"] == {}
    twenty = run["results"][run["refusals"]["twenty"]]  # a multiple of 4, not of 16
    assert twenty["error"] == "the fused Gated Residual on 2 rows with a bottleneck of 20 over 136"
    assert twenty["kernels"] == {"pk_156": 1}


# ---- the products ----------------------------------------------------------------------------

LINEAR, DENSE_CUBLAS, DENSE_OWN = "linear", "cublas", "own"
ROADS = [  # (matrix, rows, cuBLAS, own products, skinny flag, way, road, skinny kernel)
    ("i4", 8, False, False, True, None, "skinny", "pk_193"),
    ("i4", 9, False, False, True, None, LINEAR, None),
    ("i4", 1, False, False, False, None, LINEAR, None),  # the flag clear
    ("i4_short", 8, False, False, True, None, LINEAR, None),
    ("i5", 3, False, False, True, None, "skinny", "pk_194"),
    ("i6", 5, False, False, True, None, "skinny", "pk_195"),
    ("mma", 4, True, False, True, None, LINEAR, None),  # not a block layout
    ("mma", 64, True, False, True, 0, LINEAR, None),
    ("mma", 64, False, True, True, 5, LINEAR, None),
    ("mma", 65, True, False, True, 0, DENSE_CUBLAS, None),
    ("mma", 65, True, False, True, 5, DENSE_CUBLAS, None),
    ("mma", 65, True, False, True, 3, LINEAR, None),
    ("mma", 65, False, True, True, 0, DENSE_OWN, None),
    ("mma12", 65, False, True, True, 5, DENSE_OWN, None),
    ("mma", 65, False, False, True, 0, LINEAR, None),  # neither cuBLAS nor own products
    ("odd", 65, True, False, True, 0, LINEAR, None),
    ("shallow", 65, False, True, True, 0, LINEAR, None),
    ("plain", 3, False, False, True, None, "plain", None),
]


@pytest.mark.parametrize("road", ROADS, ids=lambda r: f"{r[0]}-{r[1]}-{r[6]}" if isinstance(r, tuple) else None)
def test_each_product_takes_its_road_and_gives_x_w_transposed(run, road):
    index, x, case = run["products"][road]
    name, rows, cublas, own, skinny, way, kind, kernel = road
    got = run["results"][index]
    assert got["error"] is None
    form = "mma12_" if name == "mma12" else "mma_"
    kernels, library = got["kernels"], got["library"]
    if kind == "skinny":
        assert (kernels, library, got["cublas"]) == ({kernel: 1}, [], 0)
    elif kind == "plain":
        assert (kernels, library) == ({"pk_196": 1}, [])
    elif kind == LINEAR:
        dense_asked = rows >= 65 and (cublas or own) and name not in ("odd", "shallow")
        assert library == ([form + "way"] if dense_asked else []) + [form + "linear"]
        assert (kernels, got["cublas"]) == ({}, 0)
    else:
        assert library == [form + "way", form + "unpack"]
        assert got["cublas"] == (1 if kind == DENSE_CUBLAS else 0)
        assert len(kernels) == (0 if kind == DENSE_CUBLAS else 1)
        assert all(k.startswith("pk_6") or k.startswith("pk_7") or k.startswith("pk_10") for k in kernels)
    # numpy's x W^T over the decoded matrix
    shape = (run["matrices"][name]["rows"], run["matrices"][name]["cols"])
    w = from_bits(np.fromfile(case["decoded"], np.uint16), shape).double().numpy()
    want = torch.from_numpy(x.double().numpy() @ w.T)
    close_to_bf16(from_bits(np.fromfile(case["out"], np.uint16), (rows, shape[0])).double(), want)


def test_cublas_failures_end_the_dense_road_in_its_words(run):
    gemm, stream = (run["results"][run["failing"][s]] for s in ("gemm_status", "stream_status"))
    assert (gemm["error"], gemm["cublas"]) == ("cublasGemmEx: status 7", 1)
    assert (stream["error"], stream["cublas"]) == ("cublasSetStream: status 7", 0)
