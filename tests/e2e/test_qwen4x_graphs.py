"""The qwen4x engine's decode steps in parts replayed from captured graphs, on the simulated device,
against the same engine's steps taken layer by layer: the same tokens and logits, each part recorded
once (the second identical step records nothing and only launches), the entries of a decode step
(0 .. L) and of verifications of 1 and 8 rows (from L + 1 and from 15 x (L + 1)), a step while the
kernel census measures (recording nothing; the next one records), the refusals, and a recording
whose instantiation fails (its entry left empty, nothing left behind, the next request right).

One tool run does every case on one engine. The graph road routes its experts with the fused
front, which sums the router's logits in another order than the plain road's router: the logits
may differ by a bf16 step here and there, so they are held to 2^-8 of the largest logit plus 2^-6
(about two bf16 steps) and the tokens to equality wherever the top two logits differ by more than
twice that.
"""
import json
import os
import subprocess

import numpy as np
import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")

from tests.e2e.test_qwen4x_layer_step import sane_books  # noqa: E402
from tests.fixtures.offload_packs import write_layer_file  # noqa: E402
from tests.fixtures.qwen4x_model import make_model, write_qwen4x, write_qwen4x_pack  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "models" / "qwen4x" / "qwen4x_graphs_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the qwen4x graphs tool")

LAYERS, STEPS = 2, 8
PARTS = LAYERS + 1
PROMPT = torch.randint(2, 1000, (20,), generator=torch.Generator().manual_seed(2)).tolist()
PARTS_MESSAGE = "a step in parts on {} rows (a decode step's one, a verification's at most 8)"


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    root = tmp_path_factory.mktemp("qwen4x-graphs")
    model = make_model(layers=LAYERS, seed=5)
    write_qwen4x(root / "model", model, mtp=True)
    pack = write_qwen4x_pack(root / "pack", seed=5)
    sane_books(pack, seed=6)
    for layer, experts in pack.items():
        write_layer_file(root / "pack" / f"layer-{layer:03d}.safetensors", experts, run=True)
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    args = [TOOL, "run", root / "model", root / "pack", "--prompt", ",".join(map(str, PROMPT)),
            "--steps", STEPS]
    r = subprocess.run(list(map(str, args)), capture_output=True, text=True, env=env, timeout=1800)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout.splitlines()[-1])
    assert "error" not in out, out
    assert out["layers"] == LAYERS
    return out


def tolerance(logits):
    return 2.0 ** -8 * float(np.max(np.abs(logits))) + 2.0 ** -6


def margin(logits):
    top = np.sort(np.asarray(logits))[-2:]
    return float(top[1] - top[0])


def same_step(graph_logits, graph_token, plain_logits, plain_token):
    g, p = np.asarray(graph_logits), np.asarray(plain_logits)
    tol = tolerance(p)
    assert np.max(np.abs(g - p)) <= tol
    if margin(p) > 2 * tol:
        assert graph_token == plain_token


def test_graph_steps_give_the_plain_roads_outputs(run):
    plain, graphs = run["plain"], run["graphs"]
    assert not plain["usable"] and graphs["usable"]
    assert graphs["first"] == plain["first"]
    assert len(plain["steps"]) == len(graphs["steps"]) == STEPS
    for p, g in zip(plain["steps"], graphs["steps"]):
        assert "error" not in p and "error" not in g, (p, g)
        same_step(g["logits"], g["token"], p["logits"], p["token"])
        if g["token"] != p["token"]:
            break  # the two roads feed different tokens from here


def test_each_part_is_recorded_once_and_replayed(run):
    for p in run["plain"]["steps"]:
        assert (p["captures"], p["launches"]) == (0, 0)
    steps = run["graphs"]["steps"]
    assert (steps[0]["captures"], steps[0]["launches"]) == (PARTS, PARTS)
    assert steps[0]["entries"] == list(range(PARTS))
    for s in steps[1:]:
        assert (s["captures"], s["launches"]) == (0, PARTS)
        assert s["entries"] == list(range(PARTS))
        assert s["live"] == steps[0]["live"]


@pytest.mark.parametrize("name,rows,base", [("verify_1", 1, PARTS), ("verify_8", 8, 15 * PARTS)])
def test_verification_steps_take_their_own_entries(run, name, rows, base):
    v = run[name]
    assert "error" not in v, v
    assert v["captures"] == PARTS
    assert set(range(base, base + PARTS)) <= set(v["entries"])
    assert not v["verifying_after"]
    plain = run["plain"]["steps"]
    # Row i verifies the token the plain road fed at step i: its argmax is that step's token.
    for i, token in enumerate(v["argmax"]):
        if margin(plain[i]["logits"]) > 2 * tolerance(plain[i]["logits"]):
            assert token == plain[i]["token"], i
    same_step(v["last_logits"], v["argmax"][-1], plain[rows - 1]["logits"], plain[rows - 1]["token"])


def test_census_steps_record_nothing_and_the_next_step_records(run):
    c = run["census"]
    assert c["first"] == run["plain"]["first"]
    m, after = c["measured"], c["after"]
    assert "error" not in m, m
    assert (m["captures"], m["launches"]) == (0, 0)
    assert m["entries"] == []
    assert c["census_launches"] > 0
    plain = run["plain"]["steps"]
    same_step(m["logits"], m["token"], plain[0]["logits"], plain[0]["token"])
    assert (after["captures"], after["launches"]) == (PARTS, PARTS)
    assert after["entries"] == list(range(PARTS))


def test_refusals(run):
    want = {(2, False): PARTS_MESSAGE.format(2), (9, False): PARTS_MESSAGE.format(9),
            (9, True): PARTS_MESSAGE.format(9), (0, True): PARTS_MESSAGE.format(0),
            (0, False): PARTS_MESSAGE.format(0)}
    seen = {(r["rows"], r["verify"]): r["error"] for r in run["refusals"] if "draft" not in r}
    assert seen == want
    no_draft = [r for r in run["refusals"] if "draft" in r]
    assert [r["error"] for r in no_draft] == ["the engine was made without room for a draft (OptsQx::spec)"]


def test_a_failed_recording_leaves_its_entry_empty_and_the_next_request_right(run):
    f = run["failed_recording"]
    assert "cuGraphInstantiate" in f["failed"]
    # Part 0 was recorded; part 1's instantiation failed and left nothing behind.
    assert f["entries"] == [0]
    before = f["live_before"]
    assert f["live"] == [before[0] + 1, before[1] + 1, before[2], before[3]]
    n = f["next"]
    assert "error" not in n, n
    assert n["captures"] == PARTS - 1 and n["launches"] == PARTS
    assert n["entries"] == list(range(PARTS))
    plain = run["plain"]["steps"][0]
    same_step(n["logits"], n["token"], plain["logits"], plain["token"])


def test_graphs_unusable_without_the_store_threads_or_segments(run):
    assert not run["usable_without_threads"]
    assert not run["usable_without_segments"]
