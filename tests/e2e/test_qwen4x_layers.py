"""A long prompt taken layer by layer by the qwen4x engine on the simulated device: whole pieces of
96 rows over chunks of 32, a prompt of 200 tokens as pieces of 96, 96 and 8, gives the first token
and last logits of the plain road (chunks of 32 on the same engine) and of transformers'
`Qwen4ExpForConditionalGeneration`, over a widened pass and over one kept at the chunk rows; the
pass goes back to the chunk rows after the road; when memory is short even with every cache's
places given back the road is refused with every place back (the order the places are given
back in is test_qwen4x_engine.py's, on caches large enough to make up the room); and the
road's rules for sizes past the simulated device (70,000 tokens in pieces of 32,768, the MTP
pass's steps, where the n-gram gather is joined, a piece past the buffers refused).

The reference holds what the engine holds, as test_qwen4x_generate.py makes it; the tolerance is
test_dense_forward.py's. Three tool runs, each one process, each meeting the layer road first:
plenty of memory (a widened pass, then the plain road), memory one byte short of the road's
estimate, and `qx_prefill` with the pass kept at the chunk rows (three steps a piece), which takes
the road itself. A slow fourth run fails driver calls inside the road.
"""
import os
import subprocess

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM, tolerance

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")

from tests.e2e.test_qwen4x_generate import Reference  # noqa: E402
from tests.e2e.test_qwen4x_layer_step import hold_as_engine, write_sane_pack  # noqa: E402
from tests.fixtures.qwen4x_model import make_model, write_qwen4x  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "models" / "qwen4x" / "qwen4x_layers_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the qwen4x layers tool")

MIB = 1 << 20
DEFAULT_FREE = (24 << 30) - 512 * MIB  # the simulated device's free memory at start
CHUNK, WHOLE, CONTEXT = 32, 96, 256
PROMPT = torch.randint(2, 1000, (200,), generator=torch.Generator().manual_seed(11)).tolist()


def tool(*args, memory=None):
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    if memory is not None:
        env["SIMGPU_MEMORY"] = env["SIMGPU_FREE_MEMORY"] = str(memory)
    r = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, env=env, timeout=1800)
    assert r.returncode == 0, r.stderr
    import json
    out = json.loads(r.stdout.splitlines()[-1])
    assert "error" not in out, out
    return out


def run(root, *options, memory=None):
    return tool("run", root / "model", root / "pack", "--prompt", ",".join(map(str, PROMPT)), "--chunk", CHUNK,
                "--whole", WHOLE, "--context", CONTEXT, "--mtp", *options, memory=memory)


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    root = tmp_path_factory.mktemp("qwen4x-layers")
    model = make_model(layers=2, seed=5)
    write_qwen4x(root / "model", model, mtp=True)
    decoded = write_sane_pack(root / "pack")
    plenty = run(root, "--chunks")
    # One byte short of the estimate: every layer gives its places back, which the fixture's small
    # caches cannot make up for. The road runs first in every run, so the engine's own memory
    # before it is the same.
    free = plenty["report"]["need"] - 1
    memory = DEFAULT_FREE - plenty["report"]["free_before"] + free
    short = run(root, memory=memory)
    narrow = run(root, "--no-widen", "--prefill", "--no-road")
    # The reference: the checkpoint's bf16 weights, the experts as the pack decodes them.
    hold_as_engine(model, decoded)
    exact, bf16 = Reference(model).last(PROMPT)
    return {"root": root, "plenty": plenty, "short": short, "narrow": narrow, "free": free, "exact": exact,
            "bf16": bf16}


def test_layer_by_layer_gives_the_plain_roads_token_and_logits(world):
    exact, bf16 = world["exact"], world["bf16"]
    tol = tolerance(exact, bf16)
    chunks = torch.tensor(world["plenty"]["chunks"]["logits"])
    assert (chunks - exact).abs().max().item() <= tol
    top = torch.topk(exact, 2).values
    clear = (top[0] - top[1]).item() > 2 * tol
    for name, case in (("plenty", "layers"), ("narrow", "prefill")):
        got = world[name][case]
        assert "error" not in got, (name, case, got)
        logits = torch.tensor(got["logits"])
        assert (logits - exact).abs().max().item() <= tol, (name, case)
        assert (logits - chunks).abs().max().item() <= tol, (name, case)
        assert got["token"] == int(torch.argmax(logits)) and got["logit"] == logits.max().item()
        if clear:
            assert got["token"] == world["plenty"]["chunks"]["token"] == int(torch.argmax(exact)), (name, case)
        # the prompt is fed whole: the position after it and the history of its last two tokens
        assert (got["position"], got["history"]) == (200, PROMPT[-2:]), (name, case)


def test_the_pass_widens_with_room_and_goes_back_to_the_chunk_rows(world):
    plenty = world["plenty"]
    report, after = plenty["report"], plenty["after"]
    assert report["rows"] == WHOLE and report["widened"] and report["step_rows"] == WHOLE
    assert report["reclaimed"] == []
    assert after == {**plenty["before"], "step_rows": CHUNK, "pass_rows": CHUNK, "long_prompt": False}
    # a pass kept at the chunk rows ends as it began
    assert world["narrow"]["after_prefill"] == world["narrow"]["before"]


def test_memory_not_found_gives_every_place_back(world):
    short = world["short"]
    assert short["report"]["free_before"] == world["free"]
    need = world["plenty"]["report"]["need"]
    assert short["layers"] == {"error": f"{need} bytes for a long prompt's buffers: not free with every layer's "
                                        "places given back"}
    assert short["after"] == short["before"] == world["plenty"]["before"]


def test_the_road_is_chosen_past_64_new_tokens_and_refused_outside_it(world):
    p = world["plenty"]
    assert p["road"] is True and p["road_64"] is False
    assert p["refused_piece"] == "8 rows taken layer by layer, where the buffers hold 0"
    assert p["refused_layer"] == "no prompt is being taken layer by layer"


def test_the_plan_past_the_simulated_device():
    p = tool("plan")
    assert p["pieces_70000"] == [[0, 32768, False], [32768, 32768, False], [65536, 4464, True]]
    assert p["pieces_200"] == [[0, 96, False], [96, 96, False], [192, 8, True]]
    assert p["pieces_96"] == [[0, 96, True]]
    assert p["mtp_step_2048"] == 1024 and p["mtp_step_32"] == 32
    assert p["mtp_steps_32768"] == [[1024 * i, 1024] for i in range(32)]
    assert p["steps_200_96"] == [[0, 96], [96, 96], [192, 8]]
    assert (p["join_first"], p["join_later"], p["join_none"]) == (0, 2, None)
    assert p["piece_past"] == "32769 rows taken layer by layer, where the buffers hold 32768"
    assert p["piece_fits"] is None
    assert p["piece_no_buffers"] == "8 rows taken layer by layer, where the buffers hold 0"


@pytest.mark.slow
def test_a_failed_road_leaves_nothing_and_the_next_is_right_as_is_a_whole_request(world):
    # The first allocation is the pieces' hidden rows, the fifth the widened pass's first buffer;
    # the third upload is the second piece's embedding rows.
    failures = ["cuMemAlloc:1", "cuMemAlloc:5", "cuMemcpyHtoDAsync:3", "cuStreamSynchronize:5"]
    r = run(world["root"], *[w for f in failures for w in ("--fail", f)], "--generate")
    for failed, call in zip(r["failed"], failures):
        assert failed["error"] and failed["error"].startswith(call.split(":")[0] + ": "), failed
        assert failed["live"] == r["live_before"], failed
        assert failed["engine"] == r["before"], failed
    again, first = r["again"], r["layers"]
    assert again["token"] == first["token"] and again["position"] == 200
    tol = tolerance(world["exact"], world["bf16"])
    assert (torch.tensor(again["logits"]) - torch.tensor(first["logits"])).abs().max().item() <= tol
    # a whole request takes the road as well, and the MTP head's pass over its pieces (which
    # leaves the head's logits in the row: the record tells the prompt's)
    made = r["generate"]
    assert (made["token"], made["records"], made["position"]) == (first["token"], 1, 200)
    assert abs(made["logit"] - first["logit"]) <= tol
    # the head's pass over the pieces gives the logits of its pass over chunks
    chunks = r["generate_chunks"]
    assert chunks["token"] == made["token"] and chunks["position"] == 200
    head, head_chunks = torch.tensor(made["logits"]), torch.tensor(chunks["logits"])
    # (within the prompt logits' tolerance: the head's input is the rows those logits come from)
    assert (head - head_chunks).abs().max().item() <= tol
    assert r["after_generate"] == r["before"]
