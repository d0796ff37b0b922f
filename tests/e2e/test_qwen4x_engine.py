"""The qwen4x engine's construction and memory plan on the simulated device: every buffer's size
against its formula computed here from config.json, the counters and flags after construction
(chunk 0 taking one row, a context of 1000 taking 1008 positions, the long-prompt workspace off for
a chunk of 4096 or no whole rows, no draft buffers without MTP or drafts, caches for the
full-attention layers only without an MTP layer, cuBLAS only past 64 rows and never at 8.9); the
pass widened by the free memory; the long-prompt buffers taking places from the expert caches, the
MTP layer's first and then from the last layer backwards, every place back at the end, also when
the release fails or the memory cannot be found; the refusal of another rotary; and a driver
failure at each allocation of the construction and of the long-prompt buffers leaving nothing."""
import json
import os
import subprocess

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import GPU_LIB, SIM

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")

from tests.fixtures.qwen4x_model import HIDDEN, make_model, write_qwen4x, write_qwen4x_pack  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "models" / "qwen4x" / "qwen4x_engine_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the qwen4x engine tool")

MMA = 0
MIB = 1 << 20
DEFAULT_FREE = (24 << 30) - 512 * MIB  # the simulated device's free memory at start
WIDE = 28  # experts a layer of the wide variant: one layer's places past the 64 MiB margin


@pytest.fixture(scope="module")
def root(tmp_path_factory):
    model = make_model(layers=2, seed=5)
    root = tmp_path_factory.mktemp("qwen4x-engine")
    write_qwen4x(root / "model", model)
    write_qwen4x_pack(root / "pack")
    # The wide variant: 28 experts of the largest format a layer, the routers seeded to match.
    g = torch.Generator().manual_seed(9)
    routers = {f"model.language_model.layers.{i}.mlp.gate.weight": 0.02 * torch.randn(WIDE, HIDDEN, generator=g)
               for i in range(2)}
    routers["mtp.layers.0.mlp.gate.weight"] = 0.02 * torch.randn(WIDE, HIDDEN, generator=g)
    write_qwen4x(root / "wide", model, edit=lambda c: c["text_config"].update(num_experts=WIDE), replace=routers)
    write_qwen4x_pack(root / "wide-pack", formats={i: ["c"] * WIDE for i in range(3)})
    # Only the configuration is read before the refusal.
    (root / "rotary").mkdir()
    config = json.loads((root / "model" / "config.json").read_text())
    config["text_config"]["rope_parameters"]["partial_rotary_factor"] = 0.5
    (root / "rotary" / "config.json").write_text(json.dumps(config))
    # No linear-attention layer and no n-gram embedding, over the same files (layer 1 loaded alone).
    (root / "attention-only").mkdir()
    config = json.loads((root / "model" / "config.json").read_text())
    config["text_config"].update(layer_types=["indexed_attention"] * 2, ple_layer_ids=[])
    (root / "attention-only" / "config.json").write_text(json.dumps(config))
    for f in (root / "model").iterdir():
        if f.name != "config.json":
            (root / "attention-only" / f.name).symlink_to(f)
    return root


def tool(*args, memory=None, cc=None):
    env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB))
    env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    if memory is not None:
        env["SIMGPU_MEMORY"] = env["SIMGPU_FREE_MEMORY"] = str(memory)
    if cc is not None:
        env["SIMGPU_CC"] = cc
    r = subprocess.run([str(TOOL), *map(str, args)], capture_output=True, text=True, env=env, timeout=900)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.splitlines()[-1])


def text_config(directory):
    return json.loads((directory / "config.json").read_text())["text_config"]


def up(x, m):
    return (x + m - 1) // m * m


# ---- the formulas, written out here ------------------------------------------------------------

def pass_sizes(t, a, b):
    S, H, D = t["hc_count"], t["hidden_size"], t["head_dim"]
    Qh, KVh = t["num_attention_heads"], t["num_key_value_heads"]
    Kh, Vh = t["linear_num_key_heads"], t["linear_num_value_heads"]
    Ni, Di, Bi, ri = t["indexer_n_heads"], t["indexer_head_dim"], t["indexer_budget"], t["indexer_compress_ratio"]
    Is, R = t["shared_expert_intermediate_size"], up(t["hc_lowrank"], 128)
    window = Bi + ri - 1
    return [S * H * 2 * a, S * H * 2 * a, R * 2 * a, S * 2 * a, S * 4 * a, H * 2 * a, H * 2 * a,
            max(256 * (Kh + Vh), 2 * D * (KVh + Qh), 5 * H, 2 * Is) * 2 * a, Vh * 4 * a,
            (256 * Kh + 128 * Vh) * 2 * a, max(D * Qh, 128 * Vh) * 2 * a, D * Qh * 2 * a, (Ni + 1) * Di * 2 * a,
            Ni * Di * 2 * a, 16 if b <= window else b // ri * 4 * a, window * 4 * a, 4 * a]


def widened_rows(P, ri, C, n):
    d = 4 * max(P // max(ri, 1), 1)
    f = 0 if d > 536870912 else 536870912 // d
    g = max(f, C) // C * C
    return min(up(n, C), g, 4096)


def long_prompt_need(t, C, P, ws, n):
    r = widened_rows(P, t["indexer_compress_ratio"], C, n)
    M = ws + sum(pass_sizes(t, r, P)) if r > C and ws else 0
    Kh, Vh, k, S, H = (t["linear_num_key_heads"], t["linear_num_value_heads"], t["num_experts_per_tok"],
                       t["hc_count"], t["hidden_size"])
    E = t["ple_embed_dim"] if t.get("ple_layer_ids") else 8
    return (M + -(-min(max(r, C), 1024) // 64) * (32768 * Kh + 24832 * Vh) + 20480 * min(n, 8192) + 8 * n * k
            + 4096 * min(n * k, 16384) + n * (4 * S + 2 * (E + S * H) + 12 * k + 20484) + 479600640)


def engine_buffers(t, chunk, context, mtp):
    C, P = max(chunk, 1), up(context, 16)
    S, H, D, V = t["hc_count"], t["hidden_size"], t["head_dim"], t["vocab_size"]
    Kh, Vh, Di, ri = (t["linear_num_key_heads"], t["linear_num_value_heads"], t["indexer_head_dim"],
                      t["indexer_compress_ratio"])
    window = t["indexer_budget"] + ri - 1
    E = t["ple_embed_dim"] if t["ple_layer_ids"] else 0
    kinds = t["layer_types"]
    linear = kinds.count("linear_attention")
    full = len(kinds) - linear
    cached = full + (1 if mtp else 0)
    rd = int(D * t["rope_parameters"]["partial_rotary_factor"])
    return {
        "hidden": C * S * H * 2, "stream_scalars": S * 32, "second_mixer_scratch": C * S * 4,
        "attention_partials": max(16, -(-window // 128)) * t["num_attention_heads"] * 8256,
        "ones_bf16": max(8, t["indexer_n_heads"]) * 2, "ngram_rows": 2 * C * (E or 8),
        "rotary_cos": P * rd // 2 * 2, "rotary_sin": P * rd // 2 * 2, "final_row": H * 2, "logits": V * 2,
        "argmax_id": 4, "argmax_logit": 4, "positions": C * 4, "attention_workspace": 1048576,
        "delta_states": linear * Vh * 65536, "conv_states": linear * (256 * Kh + 128 * Vh) * 6,
        "key_cache": cached * P * t["num_key_value_heads"] * D * 2,
        "value_cache": cached * P * t["num_key_value_heads"] * D * 2,
        "indexer_keys": cached * P * Di * 2, "indexer_compressed": cached * (P // ri + 1) * Di * 2,
        "ngram_window": S * H * 18, "staging": max(4096, chunk) * (E + H) * 2 + 4096,
        "mtp_hidden": C * S * H * 2 if mtp else 16, "mtp_carry": S * H * 2, "ones_f32": max(1024, chunk) * S * 4,
    }


# ---- construction ------------------------------------------------------------------------------

BUILDS = [
    # (options, chunk, context, whole asked, mtp, draft[, model])
    (["--chunk", 0, "--context", 1000, "--whole", 500, "--mtp", "--drafts"], 0, 1000, 500, True, True),
    (["--chunk", 16, "--context", 1000, "--whole", 5000], 16, 1000, 5000, False, False),
    (["--chunk", 16, "--context", 64, "--whole", 0, "--drafts", "--no-chunked-delta"], 16, 64, 0, False, True),
    (["--chunk", 4096, "--context", 48, "--whole", 48, "--mtp"], 4096, 48, 48, True, False),
    # Layer 1 alone (no n-gram part, no final mixer, no LM head): the weights count all they hold.
    (["--chunk", 8, "--context", 100, "--whole", 32, "--layers", "1"], 8, 100, 32, False, False),
    # Zero-byte states, snapshots and slots; n-gram rows 8 wide and no n-gram part in the staging.
    (["--chunk", 8, "--context", 100, "--whole", 32, "--layers", "1", "--drafts"], 8, 100, 32, False, True,
     "attention-only"),
]


@pytest.mark.parametrize("options,chunk,context,whole,mtp,draft,model", [b if len(b) == 7 else (*b, "model")
                                                                        for b in BUILDS])
def test_buffers_counters_and_flags(root, options, chunk, context, whole, mtp, draft, model):
    t = text_config(root / model)
    e = tool("build", root / model, root / "pack", "--layout", MMA, *options)
    assert "error" not in e, e
    C, P = max(chunk, 1), up(context, 16)
    assert (e["chunk_rows"], e["step_rows"], e["positions_limit"], e["whole_rows"]) == (C, C, P, min(P, whole))
    assert e["mtp"] is mtp
    want = engine_buffers(t, chunk, context, mtp)
    assert {k: e["buffers"][k] for k in want} == want
    S, H = t["hc_count"], t["hidden_size"]
    # The largest packed matrix: the merged projection of the queries with their gates, keys and values.
    qkv = 2 * (t["num_attention_heads"] + t["num_key_value_heads"]) * t["head_dim"]
    assert e["buffers"]["dequant_scratch"] == max(2 * qkv * H, 2 * H * S * 128)
    assert e["ones"] == {"bf16": [0x3F80], "f32": [1.0]}
    assert e["pass"]["rows"] == C and e["pass"]["positions"] == P
    assert e["pass"]["bytes"][:17] == pass_sizes(t, C, P) and e["pass"]["bytes"][17] >= 16
    # The long-prompt workspace: off (0) for a chunk of 4096 or no whole rows, else at least the
    # pass's and never 0, though the library here needs none.
    if chunk >= 4096 or min(P, whole) == 0:
        assert e["long_prompt_workspace"] == 0
    else:
        assert e["long_prompt_workspace"] >= max(16, e["pass"]["bytes"][17])
    if draft or mtp:
        linear = t["layer_types"].count("linear_attention")
        stride = 8192 * t["linear_num_key_heads"] + 6176 * t["linear_num_value_heads"]
        assert e["draft"] == {"slot_stride": stride, "saved_history": [1023, 1023], "verifying": 0,
                              "bytes": [want["delta_states"], want["conv_states"], want["ngram_window"],
                                        linear * stride, S * H * 16, H * 16, t["vocab_size"] * 16, 32, 32]}
    else:
        assert e["draft"] is None
    assert e["sampler"] == [2048, 2048, 64, 4160]
    assert e["sets"] == {"a_scratch": [1, 51200], "b": [1114112, 34816, 68], "delta_present": 0, "skinny": True}
    assert e["share"] == {"token_capacity": C, "sm_count": 82, "device_ordinal": 0, "stream": True, "module": True,
                          "scratch": False}
    assert (e["position"], e["ngram_history"], e["reuse"], e["draft_vocab_rows"]) == (0, [1023, 1023], 0, 0)
    assert (e["draft_min_p"], e["last_draft_p"], e["eps"]) == ([0], [1], [pytest.approx(t["rms_norm_eps"])])
    cublas = chunk >= 65
    assert e["flags"] == {"chunked_delta": "--no-chunked-delta" not in options, "own_products": not cublas,
                          "sigmoid_gate": True, "draft_vocab_path": False, "layer_by_layer": True, "graphs": False,
                          "verifying": False, "census_reset": False, "cublas": cublas, "stop": False}
    assert e["long_prompt"] is None
    # Working bytes: what the construction made after the weights, the weights' own bytes aside
    # (which leave out the n-gram part's small tensors, the final mixer and the MTP layer's unpacked
    # parts, so only a bound then).
    # An empty buffer still takes a byte of its own.
    device = [v for k, v in want.items() if k != "staging"] + [e["buffers"]["dequant_scratch"], 16]
    made = sum(max(v, 1) for v in device + e["pass"]["bytes"] + (e["draft"]["bytes"] if e["draft"] else []))
    if "--layers" in options:
        assert e["working_bytes"] == made
    else:
        assert e["working_bytes"] >= made


def test_no_cublas_at_8_9(root):
    e = tool("build", root / "model", root / "pack", "--layout", MMA, "--chunk", 65, "--context", 32, cc="8.9")
    assert e["flags"]["cublas"] is False and e["flags"]["own_products"] is True


def test_another_rotary_is_refused(root):
    e = tool("build", root / "rotary", root / "pack")
    assert e["error"] == (f"{root / 'rotary' / 'config.json'}: a rotary of 128 dimensions where the kernels take 64 "
                          "(32 pairs), which the engine does not run")


# ---- the plan's sizes for shapes past the simulated device -------------------------------------

SIZES = [
    # (chunk, positions, workspace, rows, rows of the widened pass)
    (128, 70000, 1 << 20, 5000, 4096),        # the block scores would allow 7,552 rows
    (128, 70000, 0, 5000, 4096),              # no long-prompt workspace: no widened pass in the estimate
    (128, 536870916, 1 << 20, 5000, 128),     # block scores of a row past 512 MiB: the chunk rows
    (100, 1008, 4096, 250, 300),              # rounded up to the chunk rows
    (128, 1008, 4096, 100, 128),              # n = 100 in chunks of 128: not widened
    (16, 18, 4096, 10, 16),                   # b within the selection's window: 16 bytes of block scores
    (16, 1 << 20, 4096, 9000, 512),           # n past 8192, n x k past 16384; 512 rows of block scores
]


@pytest.mark.parametrize("chunk,positions,workspace,rows,widened", SIZES)
def test_plan_sizes(root, chunk, positions, workspace, rows, widened):
    t = text_config(root / "model")
    s = tool("sizes", root / "model", "--chunk", chunk, "--positions", positions, "--workspace", workspace,
             "--rows", rows)
    assert s["pass"] == pass_sizes(t, rows, positions)
    assert s["widened"] == widened_rows(positions, 4, chunk, rows) == widened
    assert s["need"] == long_prompt_need(t, chunk, positions, workspace, rows)


# ---- the memory plan ---------------------------------------------------------------------------

def plan(root, *args, memory=None, model="model", pack="pack"):
    return tool("plan", root / model, root / pack, "--layout", MMA, "--context", 1000, "--whole", 1000, *args,
                memory=memory)


def test_plenty_of_memory_reclaims_nothing(root):
    t = text_config(root / "model")
    p = plan(root, "--chunk", 16, "--places", 2, "--mtp", "--rows", 100, "--widen")
    assert p["make"]["error"] is None and p["make"]["reclaimed"] == []
    assert p["make"]["places"] == p["places"] == p["release"]["places"]
    S, H = t["hc_count"], t["hidden_size"]
    assert p["make"]["long_prompt"] == {"rows": 100, "bytes": [100 * S * H * 2, 400, 2 * 100 * t["ple_embed_dim"],
                                                               100 * S * 4]}
    # n = 100 over chunks of 16: a pass of 112 rows beside the former one of 16.
    w = p["widen"]
    assert w["error"] is None and w["widened"] and w["step_rows"] == 112 and w["pass"]["rows"] == 112
    assert w["pass"]["bytes"] == pass_sizes(t, 112, 1008) + [p["workspace"]] and p["workspace"] >= 16
    assert w["former"] == {"rows": 16, "first": True}
    r = p["release"]
    assert r == {"error": None, "free": p["free"], "places": p["places"], "long_prompt": None, "step_rows": 16,
                 "pass_rows": 16, "delta_present": 0}


def test_a_chunk_past_the_rows_is_not_widened(root):
    p = plan(root, "--chunk", 128, "--rows", 100, "--widen")
    assert p["widen"]["widened"] is False and p["widen"]["step_rows"] == 128
    assert p["release"]["error"] is None


def test_widening_follows_the_free_memory(root):
    t = text_config(root / "model")
    base = plan(root, "--chunk", 16, "--rows", 100, "--widen-only")
    used = DEFAULT_FREE - base["free"]
    need = sum(pass_sizes(t, 112, 1008)) + base["workspace"] + 192 * MIB
    for memory, widened in ((used + need, True), (used + need - 1, False)):
        p = plan(root, "--chunk", 16, "--rows", 100, "--widen-only", memory=memory)
        assert p["free"] == need - (0 if widened else 1)
        assert p["widen"]["widened"] is widened and p["widen"]["step_rows"] == (112 if widened else 16)
    # No whole rows: never widened.
    p = plan(root, "--chunk", 16, "--rows", 100, "--widen-only", "--whole", 0)
    assert p["widen"]["widened"] is False


@pytest.fixture(scope="module")
def wide(root):
    """The wide variant with plenty of memory: the estimate, the engine's use and each layer's places."""
    p = plan(root, "--chunk", 16, "--places", WIDE, "--mtp", "--rows", 64, model="wide", pack="wide-pack")
    assert p["make"]["reclaimed"] == []
    assert len(p["places"]) == 3 and p["places"][2] - 3 >= 64 * MIB
    return {"used": DEFAULT_FREE - p["free"], "need": p["need"], "places": p["places"], "workspace": p["workspace"]}


def test_places_given_back_mtp_first_then_from_the_last_layer(root, wide):
    t = text_config(root / "wide")
    need, places = wide["need"], wide["places"]
    assert need == long_prompt_need(t, 16, 1008, wide["workspace"], 64)
    target = need + 64 * MIB
    cases = [
        (need, []),                                               # enough: nothing given back
        (need - 1, [2]),                                          # the MTP layer's places suffice
        (target - (places[2] - 2) - 1, [2, 1]),                   # then the last layer's
        (target - (places[2] - 2) - (places[1] - 2) - 1, [2, 1, 0]),  # then every layer's
    ]
    for free, reclaimed in cases:
        p = plan(root, "--chunk", 16, "--places", WIDE, "--mtp", "--rows", 64, memory=wide["used"] + free,
                 model="wide", pack="wide-pack")
        assert p["free"] == free
        assert p["make"]["error"] is None and p["make"]["reclaimed"] == reclaimed, (free, p["make"])
        # A layer that gave its places back holds two buffers of one byte.
        assert p["make"]["places"] == [2 if i in reclaimed else places[i] for i in range(3)]
        assert p["release"]["error"] is None and p["release"]["places"] == places
        assert p["release"]["free"] == free and p["release"]["long_prompt"] is None


def test_memory_not_found_takes_every_place_back(root, wide):
    need, places = wide["need"], wide["places"]
    free = need + 64 * MIB - sum(p - 2 for p in places) - 1
    p = plan(root, "--chunk", 16, "--places", WIDE, "--mtp", "--rows", 64, memory=wide["used"] + free,
             model="wide", pack="wide-pack")
    assert p["make"]["error"] == f"{need} bytes for a long prompt's buffers: not free with every layer's places given back"
    assert p["make"]["places"] == places and p["make"]["long_prompt"] is None and p["make"]["free"] == free


def test_a_failed_release_still_takes_every_place_back(root, wide):
    need, places = wide["need"], wide["places"]
    free = need + 64 * MIB - (places[2] - 2) - (places[1] - 2) - 1
    p = plan(root, "--chunk", 16, "--places", WIDE, "--mtp", "--rows", 64, "--fail-release", "cuStreamSynchronize",
             memory=wide["used"] + free, model="wide", pack="wide-pack")
    assert p["make"]["reclaimed"] == [2, 1, 0]
    assert p["release"]["error"].startswith("cuStreamSynchronize: ")
    assert p["release"]["places"] == places


# ---- failures leave nothing behind -------------------------------------------------------------

@pytest.mark.parametrize("call,first,last", [("cuMemAlloc", 4, 60), ("cuMemHostAlloc", 0, 0),
                                             ("cuMemGetInfo", 0, 0), ("cuMemsetD8", 2, 36),
                                             ("cuMemcpyHtoD", 0, 6), ("cuFuncSetAttribute", 0, 0)])
def test_a_failed_construction_leaves_nothing(root, call, first, last):
    r = tool("leaks", root / "model", root / "pack", "--layout", MMA, "--context", 64, "--whole", 64, "--chunk", 16,
             "--mtp", "--drafts", "--fail", call, "--first", first, "--last", last)
    assert r["calls"] > 0 and r["builds"][0]["error"] is None
    for build in r["builds"][1:]:
        assert build["error"], build
        assert build["after"] == r["before"]


def test_failed_long_prompt_buffers_leave_nothing(root, wide):
    free = wide["need"] + 64 * MIB - (wide["places"][2] - 2) - (wide["places"][1] - 2) - 1
    r = tool("plan-leaks", root / "wide", root / "wide-pack", "--layout", MMA, "--context", 1000, "--whole", 1000,
             "--chunk", 16, "--mtp", "--places", WIDE, "--rows", 64, "--fail", "cuMemAlloc",
             memory=wide["used"] + free)
    assert r["reclaimed"] == [2, 1, 0]
    # Two small buffers for each layer's places given back (a failure at the third to the sixth
    # meets a layer after the MTP layer gave its places), then the four buffers.
    assert r["calls"] == 3 * 2 + 4
    for build in r["builds"]:
        assert build["error"].startswith("cuMemAlloc: "), build
        assert build["after"] == r["before"] and build["places"] == r["places"] and build["long_prompt"] is None
    # The widened pass: its 18 buffers, none left after a failure, the pass still at the chunk rows.
    assert r["widen_calls"] == 18
    for build in r["widens"]:
        assert build == {"error": build["error"], "after": r["before"], "step_rows": 16, "pass_rows": 16}
        assert build["error"].startswith("cuMemAlloc: ")
