"""The Qwen 3.5 engine's weights and builder on the simulated device: a packed save and the same
checkpoint packed while loading give the same logits; a save asked at another layout, a
checkpoint that lacks a tensor and a save that holds a pack of no matrix are refused in their own
words; and a driver failure at each
allocation of the builder, or at the graph capture, is returned with nothing left allocated."""

import json
import pathlib
import shutil
import subprocess

import pytest

from tests.conftest import BUILD
from tests.e2e.machines import ENGINE, environment
from tests.fixtures.forward_oracle import SIM, run_tool
from tests.fixtures.tiny_models import make_tiny_model

TOOL = BUILD / "tests" / "engine" / "models" / "qwen35" / "qwen35_tool"

pytestmark = pytest.mark.skipif(not TOOL.exists() or not ENGINE.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver, pelk-engine and the engine's kernels")

PROMPT = [5, 77, 300, 12, 9, 480, 3, 64, 65, 200]


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    place = tmp_path_factory.mktemp("qwen35-weights")
    path = make_tiny_model("qwen35", place / "Qwen3.5-tiny", seed=8)
    # run at :swift packs the checkpoint into the engine cache: that folder is a packed save.
    r = subprocess.run([str(ENGINE), "run", f"{path}:swift", "--prompt", "hi", "--ctx", "32", "--temp", "0"],
                       env=environment(place, "ampere"), capture_output=True, text=True, timeout=280)
    assert r.returncode == 0, r.stderr
    saves = [p.parent for p in (place / "engine-cache").rglob("pelk.json")]
    assert len(saves) == 1, saves
    return place, path, saves[0]


def tool(*args):
    return subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, timeout=280,
                          env=dict(environment(pathlib.Path("/tmp"), "ampere"), LD_LIBRARY_PATH=str(SIM)))


def test_a_save_and_the_checkpoint_packed_while_loading_agree(model):
    _, path, save = model
    assert json.loads((save / "pelk.json").read_text())["layout"] == "i5"
    from_save = run_tool(TOOL, save, PROMPT, tokens=3)
    at_load = run_tool(TOOL, path, PROMPT, "--layout", "i5", tokens=3)
    assert from_save["prompt_logits"] == at_load["prompt_logits"]
    assert from_save["tokens"] == at_load["tokens"]


def test_refusals_in_the_loaders_words(model, tmp_path):
    _, path, save = model
    r = tool(save, "--layout", "i4", *PROMPT)
    assert (r.returncode, r.stderr) == (1, f"qwen35_tool: {save}: packed in the i5 layout, where i4 is asked\n")
    from safetensors.torch import load_file, save_file
    lacking = tmp_path / "lacking"
    shutil.copytree(path, lacking)
    tensors = load_file(str(lacking / "model.safetensors"))
    del tensors["model.layers.1.linear_attn.A_log"]
    save_file(tensors, str(lacking / "model.safetensors"), metadata={"format": "pt"})
    r = tool(lacking, *PROMPT)
    assert (r.returncode, r.stderr) == (1, "qwen35_tool: no model.layers.1.linear_attn.A_log\n")
    # A save that holds a pack no matrix of the model is: refused before any matrix is read.
    import torch
    leftover = tmp_path / "leftover"
    shutil.copytree(save, leftover)
    shard = sorted(leftover.glob("*.safetensors"))[0]
    tensors = load_file(str(shard))
    tensors["model.layers.0.mlp.spare_proj.pelk_data"] = torch.zeros(64, dtype=torch.uint8)
    save_file(tensors, str(shard))
    r = tool(leftover, *PROMPT)
    assert (r.returncode, r.stderr) == (
        1, "qwen35_tool: model.layers.0.mlp.spare_proj.pelk_data: not a tensor of this model\n")


def test_a_failed_allocation_or_capture_leaves_nothing(model):
    _, _, save = model
    # Every allocation of the build, device and pinned, and each call of the capture, failing in
    # turn: the build returns the driver's text and gives back every device and host allocation,
    # stream, graph and graph instance it made.
    for call in ("cuMemAlloc", "cuMemHostAlloc", "cuStreamBeginCapture", "cuStreamEndCapture", "cuGraphInstantiate"):
        r = tool(save, "--leaks", "--graphs", "--fail-each", call, 1)
        assert r.returncode == 0, r.stderr
        got = json.loads(r.stdout)
        built, *failed = got["builds"]
        assert built == {"error": None, "after": got["before"]}, call
        assert len(failed) == got["calls"] >= 1, call
        for n, b in enumerate(failed, 1):
            assert b["error"] is not None and b["error"].startswith(call), (call, n, b)
            assert b["after"] == got["before"], (call, n, b)
