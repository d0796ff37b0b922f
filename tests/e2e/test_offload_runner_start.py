"""The offload runner's start on the simulated device over the tiny qwen4x checkpoint and its
expert-offloaded pack: the GPU budget from the device's free memory (24 GiB, 1 GiB, none), the
cache floor, --cache-gb, --whole 0 and its streaming reserve, the layers the places are counted
over, MemAvailable from a meminfo root and the host borrow, pin-pack auto, --side with an empty
entry, every option's refusal, and a pack that lacks a layer refused before the GPU is asked; the
settings request's borrow test on the engine; and the qwen4x engine behind the runner's engine face
(prefill, decode, logits, rewind and reset, the token receiver) against transformers' greedy
tokens, over a pack of small codebooks and the mma layout.

A start that is to stop after its budget is given a bad --pin-pack: its log lines are all there
is to check, and no engine is built."""
import json
import math
import os
import re
import subprocess

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM

pytest.importorskip("torch")
pytest.importorskip("transformers")

import torch  # noqa: E402

from tests.e2e.test_qwen4x_layer_step import hold_as_engine, write_sane_pack  # noqa: E402
from tests.fixtures.offload_packs import write_copy, write_pack  # noqa: E402
from tests.fixtures.qwen4x_model import EXPERTS, HIDDEN, NEURONS, make_model, write_qwen4x, write_qwen4x_pack  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "offload_start" / "offload_start_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the offload start tool")

GIB = 1 << 30
PLACE = 2560 * 640 * 3 // 4 + 640 * 24  # the smallest format's places: rows and tables
K = 2  # experts a token of the fixture
STOP = "--pin-pack=neither"
PROMPT = [5, 17, 300, 42, 7]  # the tool's prompt


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    root = tmp_path_factory.mktemp("offload-start")
    model = make_model(layers=2, seed=5)
    write_qwen4x(root / "model", model)
    write_qwen4x_pack(root / "pack")
    # The engine's model as transformers runs it: its greedy tokens after PROMPT.
    hold_as_engine(model, write_sane_pack(root / "sane"))
    with torch.no_grad():
        ids = torch.tensor([PROMPT])
        made = model.generate(ids, max_new_tokens=2, do_sample=False, attention_mask=torch.ones_like(ids))
    (root / "greedy.json").write_text(json.dumps(made[0, len(PROMPT):].tolist()))
    write_pack(root / "gap", HIDDEN, NEURONS, {0: ["a"] * EXPERTS, 2: ["a"] * EXPERTS})
    write_copy(root / "cwd", HIDDEN, NEURONS, {0: [(1, "a")]})
    write_copy(root / "copy", HIDDEN, NEURONS, {1: [(2, "a")]})
    for name, kib in (("rich", 100 * 1048576), ("poor", 5 * 1048576)):
        (root / name / "proc").mkdir(parents=True)
        (root / name / "proc" / "meminfo").write_text(f"MemTotal: 1 kB\nMemAvailable:   {kib} kB\n")
    (root / "blind").mkdir()
    return root


def start(root, *options, free=24 * GIB, meminfo="rich", pack="pack", cwd=None, gpus=None, set_request=None):
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    env["SIMGPU_MEMORY"] = str(max(free, 24 * GIB))
    env["SIMGPU_FREE_MEMORY"] = str(free)
    if gpus is not None:
        env["SIMGPU_COUNT"] = str(gpus)
    args = [str(TOOL), str(root / "model"), str(root / pack), "--meminfo-root", str(root / meminfo), *options]
    if set_request is not None:
        args += ["--set", json.dumps(set_request)]
    r = subprocess.run(args, capture_output=True, text=True, env=env, cwd=cwd or root, timeout=600)
    assert r.returncode == 0, r.stderr
    # The prefault thread's own line comes when it is done: not among the start's.
    lines = [re.sub(r"^\[ *\d+\.\d s\] ", "", line) for line in r.stderr.splitlines() if not line.startswith("[load]")]
    assert all(re.match(r"^\[ *\d+\.\d s\] ", line) for line in r.stderr.splitlines() if not line.startswith("[load]"))
    return json.loads(r.stdout.splitlines()[-1]), lines


def reserved(chunk=128, ctx=33536, base=2.6 + 0.35, stream=0.0, headroom=0.0):
    return base + 0.886 + chunk * 0.000335 + ctx * 0.000028 + 0.3 + stream + headroom


def cache_gb(free_gib, reserve):
    return max(free_gib - reserve, 0.5) * GIB / 1e9


def places_line(gb, layers=3):
    return f"the pack: 0.0 GiB in 2 layers; the GPU's places: {gb:.2f} GB, {math.floor(gb * 1e9 / (layers * PLACE))} " \
           f"a layer of {PLACE / 1e6:.2f} MB"


def streaming_reserve(chunk, place):
    rows = chunk * K
    q = 335544320 // max(16 * place, 1) if 16 * place <= 335544320 else 0
    n = 3 if q < 4 else min(q, 16)
    return (min(rows, 16384) * 4096 + rows * 8 + n * (16 * place + 1572864)) / GIB


DEFAULT = cache_gb(24, reserved())  # 24 - 5.117888 GiB


@pytest.mark.parametrize("options,free,gb", [
    ((), 24 * GIB, DEFAULT),
    ((), GIB, 0.5 * GIB / 1e9),
    (("--cache-gb=100",), 24 * GIB, DEFAULT),
    (("--cache-gb=5",), 24 * GIB, 5.0),
    (("--whole=0", "--no-stream"), 24 * GIB, DEFAULT),
    (("--whole=0",), 24 * GIB, cache_gb(24, reserved(stream=streaming_reserve(128, PLACE)))),
    (("--headroom-gb=2",), 24 * GIB, cache_gb(24, reserved(headroom=2))),
    (("--layout=mma", "--hi=i4", "--chunk=256", "--ctx=8192"), 24 * GIB,
     cache_gb(24, reserved(chunk=256, ctx=8192, base=3.75))),
    (("--layout=i5",), 24 * GIB, cache_gb(24, reserved(base=3.05))),
    (("--layout=i5", "--hi=i5"), 24 * GIB, cache_gb(24, reserved(base=3.05))),
])
def test_budget(root, options, free, gb):
    _, lines = start(root, *options, STOP, free=free)
    assert lines == ["MemAvailable 100.0 GiB", places_line(gb)]


def test_budget_figures():
    assert math.isclose(reserved(), 5.117888, abs_tol=1e-12)
    assert f"{DEFAULT:.2f}" == "20.27"
    assert f"{0.5 * GIB / 1e9:.3f}" == "0.537"


def test_no_gpu_counts_fifteen_gib(root):
    _, lines = start(root, STOP, gpus=0)
    assert lines[1] == places_line(cache_gb(15.0, reserved()))


def test_start_and_draft_settings(root):
    made, lines = start(root, "--ctx=4096", "--whole=50000")
    assert made["host"] == {"cpu_threads": 16, "window": 16, "promote": 4, "skip_rank": 3, "skip_rank_later": 6,
                            "skip": 0.0, "mode": 1, "pin": True, "async": True}
    side = made["side"]
    assert (side["pin"], side["streaming"], side["topk"], side["queued"]) == (False, True, 0, 0)
    # The loader drew its read-ahead from the borrow of 100 - 8 GiB.
    assert 0 < side["budget"] <= 92 * GIB
    engine = made["engine"]
    assert (engine["positions"], engine["chunk"], engine["whole"], engine["mtp"], engine["layout"]) == \
        (4096, 128, 4096, True, 5)
    gb = cache_gb(24, reserved(ctx=4096))
    # Each layer asks for its share; a layer holds at most its experts.
    assert engine["places"] == [min(EXPERTS, math.floor(gb * 1e9 / (3 * PLACE)))] * 3
    assert json.loads(made["monitor"]) == {"gb": round(gb, 2), "per_layer": math.floor(gb * 1e9 / (3 * PLACE))}
    assert made["draft"] == {"error": None, "segmented": True, "vocab": 98304, "min_p": 0.7, "skinny": True}
    assert lines[:2] == ["MemAvailable 100.0 GiB", places_line(gb)]
    assert re.fullmatch(r"loaded in \d+\.\d s: .* \(sm_\d+\): weights \d+\.\d{3} GiB \(layout i4\), states and "
                        r"workspaces \d+\.\d{3} GiB, \d+\.\d\d of \d+\.\d\d GiB in use", lines[2]), lines[2]
    assert lines[2].endswith(made["description"])
    assert "pinned" not in "".join(lines)


def test_every_setting_from_the_options(root):
    made, lines = start(root, "--ctx=2048", "--mode=split", "--cpu-threads=0", "--no-pin", "--skip=0.5",
                        "--skip-rank=1", "--skip-rank-later=2", "--no-async-copies", "--no-stream", "--no-segmented",
                        "--draft-vocab=1000", "--draft-min-p=0.25", "--no-skinny", "--pin-pack=on", "--no-mtp",
                        "--headroom-gb=90", meminfo="blind")
    assert made["host"] == {"cpu_threads": 1, "window": 16, "promote": 4, "skip_rank": 1, "skip_rank_later": 2,
                            "skip": 0.5, "mode": 2, "pin": False, "async": False}
    assert (made["side"]["pin"], made["side"]["streaming"]) == (True, False)
    # Without MemAvailable the borrow is unlimited, whatever the headroom.
    assert made["side"]["budget"] > 1 << 63
    assert made["draft"] == {"error": None, "segmented": False, "vocab": 1000, "min_p": 0.25, "skinny": False}
    assert made["engine"]["mtp"] is False and len(made["engine"]["places"]) == 2
    gb = cache_gb(24, reserved(ctx=2048, headroom=90))
    assert lines[0] == places_line(gb, layers=2)
    assert lines[1] == "the pack's experts pinned in host memory: 0.0 GiB"


def test_settings_borrow_on_the_engine(root):
    made, lines = start(root, "--ctx=2048", set_request={"borrow_gb": 0})
    before = float(re.fullmatch(r"borrowed the places of layers \[\]: (\d+\.\d+) GiB free before, .*", lines[-1])[1])
    # 7 MB past the 64 MiB margin: the places of the MTP layer and the last layer are lent.
    made, lines = start(root, "--ctx=2048", set_request={"borrow_gb": before - 0.0625 + 0.007, "mode": "copy"})
    lent = re.fullmatch(r"borrowed the places of layers \[2, 1\]: (\S+) GiB free before, (\S+) while lent, (\S+) after",
                        lines[-1])
    assert lent, lines[-1]
    assert float(lent[1]) == before and float(lent[2]) > before and float(lent[3]) == before
    assert made["set"]["mode"] == "copy" and made["places_after"] == [True, True, True] and made["graphs"] == 0
    made, _ = start(root, "--ctx=2048", set_request={"borrow_gb": 1000})
    assert made["set"] == {"error": "1073741824000 bytes for a long prompt's buffers: not free with every layer's "
                                    "places given back"}
    assert made["places_after"] == [True, True, True]


def check_face(face, greedy):
    assert {k: face[k] for k in ("end_ids", "vocab", "layers", "limit", "mtp", "experts")} == \
        {"end_ids": [1023], "vocab": 1024, "layers": 2, "limit": 2048, "mtp": [True, True], "experts": [True] * 3}
    # Each step's token is the largest of the row the face reads back.
    for token, value, best, cached, row in face["steps"]:
        assert value == best and row == 1024
    assert [(s[0], s[3]) for s in face["steps"]] == [(greedy[0], 5), (greedy[0], 5), (greedy[1], 6)]
    assert (face["reset"], face["rewound"], face["emitted"], face["give_back"], face["free"]) == \
        (None, 0, [11, 12], None, True)


# The default host mode (cpu) and the others that compute missing experts on the host: a fresh
# engine's places are empty, so the first prompt's routed experts are all the host's. The default
# rank drops (3, 6) exceed the fixture's 2 experts a token: each token still keeps its heaviest.
@pytest.mark.parametrize("mode", [("--mode=copy",), (), ("--mode=split",), ("--mode=auto",),
                                  ("--mode=cpu", "--skip-rank=0", "--skip-rank-later=0")])
def test_engine_face(root, mode):
    greedy = json.loads((root / "greedy.json").read_text())
    made, _ = start(root, "--ctx=2048", "--layout=mma", *mode, "--face", pack="sane")
    check_face(made["face"], greedy)


# A fresh engine's prompt and decode, then the same after every buffer a request writes (caches,
# states, activations, the experts' scratch) was filled with NaN, the cursors rewound and the
# buffers reset. In copy mode the rows are the same to the bit; in the host modes the first run
# left experts in places, so pairs the host computed are now the GPU's: a rounding apart at most.
@pytest.mark.parametrize("mode,exact", [
    (("--mode=copy",), True),
    (("--mode=cpu", "--skip-rank=0", "--skip-rank-later=0"), False),
    (("--mode=split",), False),
])
def test_a_fresh_request_owes_nothing_to_the_last(root, mode, exact):
    made, _ = start(root, "--ctx=2048", "--layout=mma", *mode, "--poisoned", pack="sane")
    rows = made["poisoned"]["rows"]
    assert len(rows) == 2
    for row in rows:
        assert row["length"] == 1024 and row["nans"] == 0
        if exact:
            assert row["differ"] == 0 and row["most"] == 0
        else:
            assert row["most"] <= 2 ** -5


def test_pin_pack_auto(root):
    made, rich = start(root, "--pin-pack=auto", "--ctx=2048")
    assert made["side"]["pin"] is True
    assert rich[2] == "the pack's experts pinned in host memory: 0.0 GiB"
    _, poor = start(root, "--pin-pack=auto", "--draft-min-p=x", "--ctx=2048", meminfo="poor")
    assert poor[0] == "MemAvailable 5.0 GiB"
    assert poor[2] == ("the pack stays mapped, not pinned: 5.0 GiB free, where its 0.0 GiB and 12 more are wanted "
                       "(--pin-pack on to pin anyway)")
    made, blind = start(root, "--pin-pack=auto", "--ctx=2048", meminfo="blind")
    assert made["side"]["pin"] is False
    assert "the pack stays mapped, not pinned: 0.0 GiB free" in blind[1]


def test_side_entries_in_order_with_the_empty_one(root):
    made, lines = start(root, f"--side={root / 'copy'},,{root / 'missing'}", cwd=root / "cwd")
    assert made["error"] == f"{root / 'missing'}/meta.json: No such file or directory (os error 2)"
    assert lines[1:] == [f"the GPU copies {root / 'copy'}", "the GPU copies ", f"the GPU copies {root / 'missing'}"]


def test_missing_layer_refused_before_the_gpu(root):
    made, lines = start(root, "--hi=bad", pack="gap")
    assert made == {"error": f"{root / 'gap'}: 1 of the model's 2 layers of experts", "driver": False}
    assert lines == ["MemAvailable 100.0 GiB"]
    # The hi layout is read once the GPU was asked.
    made, _ = start(root, "--hi=bad")
    assert made == {"error": "--hi bad: i6, i5, i4 or none", "driver": True}


@pytest.mark.parametrize("option,error", [
    ("--layout=q8", "--layout q8: auto, mma, mma12, a, i6, i5, i4, i4x or i3"),
    ("--layout", "--layout : auto, mma, mma12, a, i6, i5, i4, i4x or i3"),
    ("--chunk=12x", "--chunk 12x: not a number"),
    ("--ctx=-1", "--ctx -1: not a number"),
    ("--hi=i3", "--hi i3: i6, i5, i4 or none"),
    ("--whole=1.5", "--whole 1.5: not a number"),
    ("--headroom-gb=lots", "--headroom-gb lots: not a number"),
    ("--cache-gb", "--cache-gb : not a number"),
    ("--mode=fast", "--mode: copy, cpu, split or auto"),
    ("--cpu-threads=-1", "--cpu-threads -1: not a number"),
    ("--skip=half", "--skip half: not a number"),
    ("--skip-rank=2.0", "--skip-rank 2.0: not a number"),
    ("--skip-rank-later=", "--skip-rank-later : not a number"),
    ("--pin-pack=yes", "--pin-pack yes: on, off or auto"),
])
def test_option_refusals(root, option, error):
    made, _ = start(root, option)
    assert made["error"] == error


@pytest.mark.parametrize("option,error", [
    ("--draft-vocab=many", "--draft-vocab many: not a number"),
    ("--draft-min-p=p", "--draft-min-p p: not a number"),
])
def test_draft_option_refusals(root, option, error):
    made, _ = start(root, option, "--ctx=2048")
    assert made["draft"]["error"] == error
