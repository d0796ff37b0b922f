"""The Nemotron-H weights loader on the simulated device against the checkpoints transformers wrote
(read back with `safetensors`): every matrix decodes to its tensors stacked by rows, a matrix whose
rows do not fit the packed layouts is its tensors' bytes one after another, every norm and Mamba-2
vector is uploaded as stored, and the experts factory is asked once for the experts layer in the
layout of the load. The save road packs the tiny model at kestrel, swift and wren ("pelk-v7", the
routed experts at their level and their down projections in its row layout); the loader takes each
save in its own layout, reads every matrix of its own in i6 at wren, and refuses another level."""
import hashlib
import json
import os
import shutil
import subprocess

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM
from tests.fixtures.tiny_models import make_tiny_model

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")
from safetensors.torch import load_file, save_file  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "models" / "nemotron" / "nemotron_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the Nemotron-H tool")

LEVELS = {"kestrel": "i6", "swift": "i5", "wren": "i4"}
TAGS = {"i6": "4", "i5": "5"}  # the block layouts' word tags


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """The default model (8 Mamba heads: a plain in_proj, an LM head of its own), one of 64 heads in
    4 groups (a packed in_proj) with a tied head, and the default model's saves at the three levels."""
    root = tmp_path_factory.mktemp("nemotron-weights")
    out = {"plain": make_tiny_model("nemotron_h", root / "plain", seed=5),
           "packed": make_tiny_model("nemotron_h", root / "packed", seed=6, mamba_num_heads=64, n_groups=4,
                                     tie_word_embeddings=True)}
    for level, layout in LEVELS.items():
        r = tool(out["plain"], "--pack", layout, root / level)
        assert r.returncode == 0, r.stderr
        out[level] = root / level
    return out


def tool(path, *options):
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    return subprocess.run([str(TOOL), str(path), *map(str, options)], capture_output=True, text=True, env=env,
                          timeout=600)


def loaded(path, *options):
    r = tool(path, *options)
    assert r.returncode == 0, r.stderr
    lines = [json.loads(line) for line in r.stdout.splitlines()]
    return {"names": {x["name"]: x for x in lines if "name" in x},
            "layers": [x for x in lines if "layer" in x],
            "experts": [x for x in lines if "experts" in x],
            "total": next(x for x in lines if "device_bytes" in x)}


def digest(*tensors):
    return hashlib.sha256(b"".join(t.contiguous().view(torch.int16).numpy().tobytes() for t in tensors)).hexdigest()


def raw_digest(t):
    return hashlib.sha256(t.contiguous().view(torch.uint8).numpy().tobytes()).hexdigest()


def config_of(path):
    return json.loads((path / "config.json").read_text())


def expected_matrices(tensors, config):
    """The matrices the loader reads, by their name: the first tensor less ".weight"."""
    out = {}
    for i, kind in enumerate(config["hybrid_override_pattern"]):
        m = f"backbone.layers.{i}.mixer"
        if kind == "M":
            out[f"{m}.in_proj"] = [tensors[f"{m}.in_proj.weight"]]
            out[f"{m}.out_proj"] = [tensors[f"{m}.out_proj.weight"]]
        elif kind == "*":
            out[f"{m}.q_proj"] = [tensors[f"{m}.{p}.weight"] for p in ("q_proj", "k_proj", "v_proj")]
            out[f"{m}.o_proj"] = [tensors[f"{m}.o_proj.weight"]]
    out["embed"] = [tensors["backbone.embeddings.weight"]]
    if not config["tie_word_embeddings"]:
        out["lm_head"] = [tensors["lm_head.weight"]]
    return out


def expected_vectors(tensors, config):
    names = []
    for i, kind in enumerate(config["hybrid_override_pattern"]):
        p = f"backbone.layers.{i}"
        names.append(f"{p}.norm.weight")
        if kind == "M":
            names += [f"{p}.mixer.{v}"
                      for v in ("conv1d.weight", "conv1d.bias", "A_log", "D", "dt_bias", "norm.weight")]
    return names + ["backbone.norm_f.weight"]


@pytest.mark.parametrize("variant, layout, forms, in_proj", [
    ("plain", "mma", {"2", "3"}, "plain"),  # the mma layout's full and compact forms
    ("packed", "mma12", {"mma12"}, "mma12"),
])
def test_the_device_holds_the_checkpoint(models, variant, layout, forms, in_proj):
    path = models[variant]
    config = config_of(path)
    tensors = load_file(str(path / "model.safetensors"))
    got = loaded(path, "--layout", layout, "--workers", 0)
    matrices = expected_matrices(tensors, config)
    for name, parts in matrices.items():
        assert got["names"][name]["sha256"] == digest(*parts), name
        want = in_proj if name.endswith("in_proj") else forms
        assert got["names"][name]["layout"] in want, name
    vectors = expected_vectors(tensors, config)
    for name in vectors:
        assert got["names"][name] == {"name": name, "layout": "", "sha256": raw_digest(tensors[name])}, name
    assert len(got["names"]) == len(matrices) + len(vectors)
    assert ("lm_head" in got["names"]) == (variant == "plain")
    assert [(x["kind"], x["ordinal"]) for x in got["layers"]] == [(0, 0), (1, 0), (0, 1), (2, 0)]
    assert got["experts"] == [{"experts": 3, "layout": layout}]
    assert got["total"]["layout"] == layout
    # The score bias stays float32 in the checkpoint; the experts factory reads it.
    assert tensors["backbone.layers.3.mixer.gate.e_score_correction_bias"].dtype == torch.float32


@pytest.mark.parametrize("level", LEVELS)
def test_each_level_saves_and_loads_in_its_layout(models, level):
    layout = LEVELS[level]
    save = models[level]
    manifest = json.loads((save / "pelk.json").read_text())
    assert (manifest["format"], manifest["layout"], manifest["level"]) == ("pelk-v7", layout, level)
    packs = manifest["packs"]
    experts = {n: p["layout"] for n, p in packs.items() if ".mixer.experts." in n}
    assert len(experts) == 2 * 8
    assert all(v == (layout + "r" if n.endswith("down_proj") else layout) for n, v in experts.items()), experts
    others = {p["layout"] for n, p in packs.items() if ".mixer.experts." not in n}
    assert others == {"i6" if layout == "i4" else layout}
    # Not packable (1544 rows): kept plain in the save.
    assert "backbone.layers.0.mixer.in_proj" not in packs

    got = loaded(save)
    assert got["total"]["layout"] == layout
    assert got["experts"] == [{"experts": 3, "layout": layout}]
    read_in = "i6" if layout == "i4" else layout
    # The save's packs are the matrices the loader itself packs from the checkpoint in that layout.
    direct = loaded(models["plain"], "--layout", read_in)
    tensors = load_file(str(models["plain"] / "model.safetensors"))
    for name in expected_matrices(tensors, config_of(models["plain"])):
        want = "plain" if name.endswith("in_proj") else TAGS[read_in]
        assert got["names"][name]["layout"] == want, name
        assert got["names"][name]["sha256"] == direct["names"][name]["sha256"], name
    assert got["names"]["backbone.layers.0.mixer.in_proj"]["sha256"] == digest(
        tensors["backbone.layers.0.mixer.in_proj.weight"])
    for name in expected_vectors(tensors, config_of(models["plain"])):
        assert got["names"][name]["sha256"] == raw_digest(tensors[name]), name


def test_listed_layers_only(models):
    got = loaded(models["plain"], "--layout", "mma12", "--layers", "2,0")
    assert [x["layer"] for x in got["layers"]] == [0, 2]
    assert got["experts"] == []
    assert not {"embed", "lm_head", "backbone.norm_f.weight"} & set(got["names"])
    assert {n for n in got["names"] if n.startswith("backbone.layers.1")} == set()
    experts_only = loaded(models["plain"], "--layout", "mma12", "--layers", "3")
    assert experts_only["experts"] == [{"experts": 3, "layout": "mma12"}]


def edited_copy(src, dst, edit):
    shutil.copytree(src, dst)
    tensors = load_file(str(dst / "model.safetensors"))
    edit(tensors)
    save_file(tensors, str(dst / "model.safetensors"), metadata={"format": "pt"})
    return dst


def test_refusals_in_the_loaders_words(models, tmp_path):
    plain, swift = models["plain"], models["swift"]
    bias = "backbone.layers.3.mixer.gate.e_score_correction_bias"
    as_f16 = edited_copy(plain, tmp_path / "f16", lambda t: t.update({bias: t[bias].to(torch.float16)}))
    lacking = edited_copy(plain, tmp_path / "lacking", lambda t: t.pop("backbone.layers.1.norm.weight"))
    def added(name):
        return lambda t: t.update({name: t[bias].clone()})

    prediction = edited_copy(plain, tmp_path / "mtp", added("mtp.layers.0.norm.weight"))
    extra = edited_copy(plain, tmp_path / "extra", added("backbone.layers.1.mixer.A_log"))
    cases = [
        ((swift, "--layout", "i4"), f"{swift}: packed in the i5 layout, where i4 is asked"),
        ((plain, "--layers", "0,4"), "layer 4, where the model has 4"),
        ((lacking,), "no backbone.layers.1.norm.weight"),
        ((as_f16,), f"{bias}: F16 [8], where F32 [8] is wanted"),
        ((extra,), "backbone.layers.1.mixer.A_log: not a tensor of this model"),
        ((prediction,), None),
    ]
    for args, error in cases:
        r = tool(*args)
        if error is None:
            assert r.returncode == 0, r.stderr
        else:
            assert (r.returncode, r.stderr) == (1, f"nemotron_tool: {error}\n"), args
