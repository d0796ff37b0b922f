"""The Gemma 4 loaders on the simulated device against the checkpoints transformers wrote: every
matrix decodes to its tensors stacked by rows, every vector is uploaded as stored, the rotary
tables equal numpy's float32 arithmetic, and the draft model is packed in i6 or refused as another
model's assistant before its checkpoint is read. A driver failure at each allocation of the
engine's build, or at its graph capture, is returned in the driver's words with nothing left live.

Rotary tables: glibc's cosf and sinf and numpy's float32 cos and sin are both faithfully rounded but
not always the same float; a table value may therefore be the bf16 rounding of the neighbouring
float (one ulp of float32 away) of numpy's. Every other difference fails."""
import hashlib
import json
import os
import shutil
import subprocess

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM
from tests.fixtures.tiny_models import make_gemma4_assistant, make_tiny_model

np = pytest.importorskip("numpy")
torch = pytest.importorskip("torch")
pytest.importorskip("transformers")
from safetensors.torch import load_file, save_file  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "models" / "gemma4" / "gemma4_tool"
ENGINE_TOOL = TOOL.with_name("gemma4_engine_tool")
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the Gemma 4 tool")

DEFAULT_GLOBAL_ROPE = dict(sliding_attention=dict(rope_type="default", rope_theta=10000.0),
                           full_attention=dict(rope_type="default", rope_theta=1000000.0))


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """A proportional-rope model, a k_eq_v one with the default global rope, and an assistant."""
    root = tmp_path_factory.mktemp("gemma4-weights")
    proportional = make_tiny_model("gemma4", root / "proportional", seed=5)
    k_eq_v = make_tiny_model("gemma4", root / "k_eq_v", seed=6, attention_k_eq_v=True,
                             rope_parameters=DEFAULT_GLOBAL_ROPE)
    assistant = make_gemma4_assistant(root / "assistant", proportional, seed=7)
    return {"proportional": proportional, "k_eq_v": k_eq_v, "assistant": assistant}


def tool(path, *options, program=TOOL):
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    return subprocess.run([str(program), str(path), *map(str, options)], capture_output=True, text=True, env=env,
                          timeout=600)


def loaded(path, *options):
    r = tool(path, *options)
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    return ({x["name"]: x for x in lines if "name" in x},
            {x["table"]: np.array(x["values"], dtype=np.uint16) for x in lines if "table" in x})


def digest(*tensors):
    return hashlib.sha256(b"".join(t.contiguous().view(torch.int16).numpy().tobytes() for t in tensors)).hexdigest()


def config_of(path):
    return json.loads((path / "config.json").read_text())["text_config"]


def expected_matrices(tensors, config):
    """The stacked tensors of each matrix, named by its first tensor."""
    p = "model.language_model."
    out = {f"{p}embed_tokens": [tensors[f"{p}embed_tokens.weight"]]}
    for i, kind in enumerate(config["layer_types"]):
        a, m = f"{p}layers.{i}.self_attn", f"{p}layers.{i}.mlp"
        qkv = ["q_proj", "k_proj"] + ([] if kind == "full_attention" and config["attention_k_eq_v"] else ["v_proj"])
        out[f"{a}.q_proj"] = [tensors[f"{a}.{n}.weight"] for n in qkv]
        out[f"{a}.o_proj"] = [tensors[f"{a}.o_proj.weight"]]
        out[f"{m}.gate_proj"] = [tensors[f"{m}.gate_proj.weight"], tensors[f"{m}.up_proj.weight"]]
        out[f"{m}.down_proj"] = [tensors[f"{m}.down_proj.weight"]]
    return out


def bf16_of(values):
    bits = values.astype(np.float32).view(np.uint32).astype(np.uint64)
    return ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)


def numpy_tables(head, pairs, positions, theta):
    """cos and sin of the float32 angles as bf16, with the bf16 of each value's float32 neighbours.
    The power, cos and sin are taken in float64 and rounded once, as a C library's float32 ones
    are: numpy's own float32 power, cos and sin are less exact on some processors (its vector code
    there), which moves values near zero by several bf16 steps."""
    k = np.arange(pairs, dtype=np.float32)
    exponent = (np.float32(2) * k) / np.float32(head)
    f = np.float32(1) / np.power(np.float64(np.float32(theta)), exponent.astype(np.float64)).astype(np.float32)
    angle = np.arange(positions, dtype=np.float32)[:, None] * f[None, :]
    out = {}
    for name, fn in (("cos", np.cos), ("sin", np.sin)):
        v = fn(angle.astype(np.float64)).astype(np.float32)
        out[name] = [bf16_of(x).reshape(-1) for x in (v, np.nextafter(v, np.float32(-2)), np.nextafter(v, np.float32(2)))]
    return out


# The mma layout's full and compact forms (tags 2 and 3).
@pytest.mark.parametrize("variant, layout, forms", [("proportional", "mma", {"2", "3"}), ("k_eq_v", "mma12", {"mma12"})])
def test_the_device_holds_the_checkpoint(models, variant, layout, forms):
    path = models[variant]
    config = config_of(path)
    tensors = load_file(str(path / "model.safetensors"))
    names, _ = loaded(path, "--layout", layout)
    for name, parts in expected_matrices(tensors, config).items():
        assert names[name]["sha256"] == digest(*parts), name
        assert names[name]["layout"] in forms, name
    vectors = [n for n in tensors if not n.endswith("proj.weight") and not n.endswith("embed_tokens.weight")]
    assert len(vectors) == 7 * len(config["layer_types"]) + 1
    for name in vectors:
        assert names[name]["sha256"] == hashlib.sha256(tensors[name].view(torch.int16).numpy().tobytes()).hexdigest()
    if variant == "k_eq_v":
        assert "model.language_model.layers.1.self_attn.v_proj.weight" not in tensors


@pytest.mark.parametrize("variant, global_pairs", [("proportional", 64), ("k_eq_v", 256)])
@pytest.mark.parametrize("positions", [40, 5000])
def test_rotary_tables_are_numpys_float32(models, variant, global_pairs, positions):
    path = models[variant]
    config = config_of(path)
    _, tables = loaded(path, "--positions", positions, "--layout", "mma")
    rows = min(positions, config["max_position_embeddings"])
    rope = config["rope_parameters"]
    for kind, head, pairs, theta in (("sliding", 256, 128, rope["sliding_attention"]["rope_theta"]),
                                     ("global", 512, global_pairs, rope["full_attention"]["rope_theta"])):
        want = numpy_tables(head, pairs, rows, theta)
        for fn in ("cos", "sin"):
            got = tables[f"{fn}_{kind}"]
            exact, below, above = want[fn]
            assert got.size == rows * pairs
            assert np.all((got == exact) | (got == below) | (got == above)), (kind, fn)
        assert np.all(tables[f"cos_{kind}"][:pairs] == 0x3F80) and np.all(tables[f"sin_{kind}"][:pairs] == 0)


def test_the_draft_is_packed_in_i6_whatever_the_big_models_layout(models):
    path, assistant = models["proportional"], models["assistant"]
    names, _ = loaded(path, "--layout", "mma12", "--draft", assistant)
    draft = {n: x for n, x in names.items() if n.startswith("draft.")}
    assert len(draft) == 6 * 2 + 3
    i6 = str(4)  # the i6 block layout's tag
    assert all(x["layout"] == i6 for n, x in draft.items() if not n.endswith(("q_norm.weight", "layer_scalar")))
    tensors = load_file(str(assistant / "model.safetensors"))
    for name in ("model.layers.0.self_attn.q_norm.weight", "model.layers.1.layer_scalar"):
        assert draft["draft." + name]["sha256"] == hashlib.sha256(
            tensors[name].view(torch.int16).numpy().tobytes()).hexdigest()


def test_refusals_in_the_loaders_words(models, tmp_path):
    path = models["proportional"]
    other = make_gemma4_assistant(tmp_path / "other", path, vocab_size=config_of(path)["vocab_size"] + 1)
    (other / "model.safetensors").unlink()  # refused before it would be read
    r = tool(path, "--draft", other)
    assert (r.returncode, r.stderr.splitlines()[-1]) == (
        1, "gemma4_tool: the draft model's heads or vocabulary are not the big model's: it is not this model's assistant")
    lacking = tmp_path / "lacking"
    shutil.copytree(path, lacking)
    tensors = load_file(str(lacking / "model.safetensors"))
    del tensors["model.language_model.layers.2.layer_scalar"]
    save_file(tensors, str(lacking / "model.safetensors"), metadata={"format": "pt"})
    r = tool(lacking)
    assert (r.returncode, r.stderr) == (1, "gemma4_tool: no tensor model.language_model.layers.2.layer_scalar\n")


@pytest.mark.skipif(not ENGINE_TOOL.exists(), reason="needs the Gemma 4 engine tool")
@pytest.mark.parametrize("call,drafted", [(c, False) for c in ("cuMemAlloc", "cuMemHostAlloc", "cuStreamBeginCapture",
                                                                 "cuStreamEndCapture", "cuGraphInstantiate")]
                         + [("cuMemAlloc", True)])
def test_a_failed_allocation_or_capture_leaves_nothing(models, call, drafted):
    # Every call of `call` the build makes (the weights' load, the draft's, the step buffers, the
    # caches, the readback and the decode graph's capture) failing in turn: each build returns the
    # driver's text and gives back every device and pinned allocation, stream, graph and graph instance.
    draft = ["--draft", models["assistant"]] if drafted else []
    r = tool(models["k_eq_v"], "--ctx", "64", "--graphs", *draft, "--leaks", "--fail-each", call, program=ENGINE_TOOL)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    built, *failed = got["builds"]
    assert built == {"error": None, "after": got["before"]}
    assert len(failed) == got["calls"] >= 1
    for n, b in enumerate(failed, 1):
        assert b["error"] is not None and b["error"].startswith(call), (n, b)
        assert b["after"] == got["before"], (n, b)
