"""The Nemotron-H engine on the simulated device against transformers' NemotronHForCausalLM on the
CPU: its builder, its steps and its serve operation, driven through nemotron_tool's engine mode.

Two models: the tiny default with its experts layer dropped ("M*M*": two Mamba-2 mixers, the first
with a plain in_proj, and two attention layers), run at mma against the original weights; and the
default "M*ME" packed at the kestrel level, whose reference is transformers holding the weights the
packer's codec decodes from the save's packs (every pack at the layout the save records, the
experts' down projections in the row layout). The tolerance is the dense forward tests': twice the
largest difference between transformers in bf16 and in float32, plus 2^-9 of the largest logit."""
import json
import os
import shutil
import subprocess

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import CODEC, GPU_LIB, SIM, convolve_bf16_in_float32, tolerance
from tests.fixtures.tiny_models import make_tiny_model, nemotron_h_model

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")
from safetensors.torch import load_file, save_file  # noqa: E402

TOOL = BUILD / "tests" / "engine" / "models" / "nemotron" / "nemotron_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists() or not CODEC.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver, the codec tool and the Nemotron-H tool")

EOS = 1  # the tiny model's end-of-sequence id


def tool(path, *options, env=None):
    run_env = dict(os.environ, PELK_GPU_LIB=str(GPU_LIB), **(env or {}))
    run_env["LD_LIBRARY_PATH"] = f"{SIM}:{os.environ.get('LD_LIBRARY_PATH', '')}"
    return subprocess.run([str(TOOL), str(path), *map(str, options)], capture_output=True, text=True, env=run_env,
                          timeout=600)


def engine(path, prompt, *options, env=None):
    r = tool(path, "--engine", *options, *prompt, env=env)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def decoded_save(plain, save, place):
    """The plain checkpoint with each of the save's packs replaced by what the codec decodes from
    its own pack of the same members at the layout the save records."""
    copy = place / "decoded-kestrel"
    shutil.copytree(plain, copy)
    tensors = load_file(str(copy / "model.safetensors"))
    packs = json.loads((save / "pelk.json").read_text())["packs"]
    for n, (name, pack) in enumerate(packs.items()):
        members = [t["name"].removesuffix(".weight") for t in pack["tensors"]]
        out = place / f"pack-{n}"
        out.mkdir()
        r = subprocess.run([str(CODEC), "job", str(plain), pack["layout"], str(out), *members], capture_output=True,
                           timeout=120)
        assert r.returncode == 0 and r.stdout.startswith(b"ok"), (name, r.stdout + r.stderr)
        decoded = torch.frombuffer(bytearray((out / "decoded.bin").read_bytes()), dtype=torch.bfloat16)
        at = 0
        for m in members:
            original = tensors[m + ".weight"]
            tensors[m + ".weight"] = decoded[at:at + original.numel()].view(original.shape).clone()
            at += original.numel()
        assert at == decoded.numel()
    save_file(tensors, str(copy / "model.safetensors"), metadata={"format": "pt"})
    return copy


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("nemotron-forward")
    dense = make_tiny_model("nemotron_h", root / "dense", seed=5, hybrid_override_pattern="M*M*")
    plain = make_tiny_model("nemotron_h", root / "plain", seed=7)
    r = tool(plain, "--pack", "i6", root / "kestrel")
    assert r.returncode == 0, r.stderr
    decoded = decoded_save(plain, root / "kestrel", root)
    with pytest.MonkeyPatch.context() as m:
        convolve_bf16_in_float32(m)
        refs = {"dense": {d: nemotron_h_model(dense, d) for d in (torch.float32, torch.bfloat16)},
                "kestrel": {d: nemotron_h_model(decoded, d) for d in (torch.float32, torch.bfloat16)}}
    return {"dense": dense, "kestrel": root / "kestrel", "refs": refs}


def prompt(length, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(2, 320, (length,), generator=g).tolist()


def reference(model, ids):
    with pytest.MonkeyPatch.context() as m, torch.no_grad():
        convolve_bf16_in_float32(m)
        return model(torch.tensor([ids])).logits[0, -1].float()


# A one-row prompt (the recurrent scan), a few chunked passes, and 130 rows over two scan chunks.
@pytest.mark.parametrize("name,length,chunk", [
    ("dense", 1, 16), ("dense", 40, 16), ("dense", 130, 256), ("kestrel", 24, 16)])
def test_prompt_logits_match_transformers(models, name, length, chunk):
    ids = prompt(length, length)
    got = torch.tensor(engine(models[name], ids, "--chunk", chunk, "--tokens", 1)["prompt_logits"])
    exact, bf16 = (reference(models["refs"][name][d], ids) for d in (torch.float32, torch.bfloat16))
    assert (got - exact).abs().max().item() <= tolerance(exact, bf16)


def test_greedy_tokens_follow_generate_and_the_graph_changes_nothing(models):
    ids = prompt(12, 3)
    direct = engine(models["kestrel"], ids, "--tokens", 6)
    graphed = engine(models["kestrel"], ids, "--tokens", 6, "--graphs")
    assert (direct["graph"], graphed["graph"]) == (False, True)
    assert graphed["tokens"] == direct["tokens"]
    assert graphed["step_logits"] == direct["step_logits"]
    served = engine(models["kestrel"], ids, "--graphs", "--serve", "--max-tokens", 6, "--ignore-eos")
    assert served["tokens"] == direct["tokens"]
    # Every step whose choice is clear by more than the tolerance picks transformers' token.
    f32, bf16 = (models["refs"]["kestrel"][d] for d in (torch.float32, torch.bfloat16))
    context = list(ids)
    for token in direct["tokens"]:
        exact, rounded = reference(f32, context), reference(bf16, context)
        top = exact.topk(2)
        if (top.values[0] - top.values[1]).item() > tolerance(exact, rounded):
            assert token == top.indices[0].item()
        context.append(token)


def test_a_prompt_split_over_passes_equals_one_pass(models):
    ids = prompt(40, 9)
    one = engine(models["dense"], ids, "--chunk", 64, "--tokens", 3)
    split = engine(models["dense"], ids, "--chunk", 7, "--tokens", 3)
    recurrent = engine(models["dense"], ids, "--chunk", 64, "--tokens", 3, "--recurrent")
    assert split["tokens"] == one["tokens"] == recurrent["tokens"]
    # The chunked and recurrent scans sum in other orders: the same logits to a bf16 step or so.
    for other in (split, recurrent):
        a, b = torch.tensor(one["prompt_logits"]), torch.tensor(other["prompt_logits"])
        assert (a - b).abs().max().item() <= a.abs().max().item() / 128


def test_one_row_takes_the_recurrent_scan_even_with_the_chunked_scan_on(models):
    chunked = {"pk_125", "pk_126", "pk_128", "pk_127", "pk_129"}
    one = engine(models["dense"], [5], "--census", "--tokens", 2)
    two = engine(models["dense"], [5, 6], "--census", "--tokens", 2)
    assert one["prompt_census"]["pk_130"] == 2 and not chunked & set(one["prompt_census"])
    assert all(two["prompt_census"][k] == 2 for k in chunked) and "pk_130" not in two["prompt_census"]
    # A decode row: the recurrent scan and the split attention with its combine.
    decode = two["decode_census"]
    assert (decode["pk_130"], decode["pk_121"], decode["pk_120"]) == (2, 2, 2)
    assert not chunked & set(decode) and "pk_132" not in decode
    assert two["prompt_census"]["pk_132"] == 2


def serve(path, ids, *options, env=None):
    return engine(path, ids, "--serve", *options, env=env)


def test_the_context_holds_capacity_minus_one_prompt_tokens(models):
    path = models["dense"]
    full = serve(path, prompt(31, 1), "--ctx", 32, "--max-tokens", 10, "--ignore-eos")
    assert len(full["tokens"]) <= 2 and full["finish"] == 1 and full["capacity"] == 32
    assert serve(path, prompt(32, 1), "--ctx", 32) == {"error": "32 tokens, where the context holds 32"}
    assert serve(path, [], "--ctx", 32) == {"error": "an empty prompt"}
    assert serve(path, [5, 320]) == {"error": "token 320: the vocabulary has 320"}
    assert serve(path, [5], "--ctx", 1000)["capacity"] == 1008


def test_requests_finish_and_sample_as_asked(models, tmp_path):
    path, ids = models["dense"], prompt(10, 4)
    greedy = serve(path, ids, "--max-tokens", 4, "--ignore-eos")
    first, second = greedy["tokens"][:2]
    eos_first = serve(path, ids, "--max-tokens", 4, "--stop", first)
    sampled = ("--temperature", 0.8, "--seed", 3, "--max-tokens", 6, "--ignore-eos")
    cases = [
        # (options, tokens or None to skip, finish, GPU sampling mode of the last step)
        (("--max-tokens", 1), greedy["tokens"][:1], 1, 2),
        (("--max-tokens", 4, "--stop", second, "--ignore-eos"), [first], 0, 2),  # a stop id ends it still
        (("--max-tokens", 2, "--ignore-eos", "--stop", 9999), greedy["tokens"][:2], 1, 2),
        (("--max-tokens", 4, "--stop-after", 2), greedy["tokens"][:2], 2, 2),  # the sink said stop
        ((*sampled, "--top-k", 40), None, 1, 0),
        ((*sampled, "--top-k", 0, "--top-p", 0.9), None, 1, 1),
        ((*sampled, "--top-k", 100), None, 1, 2),  # the whole row read back
        ((*sampled, "--top-k", 40, "--presence", 0.5), None, 1, 2),
    ]
    assert eos_first == {**eos_first, "tokens": [], "finish": 0}
    for options, tokens, finish, mode in cases:
        got = serve(path, ids, *options)
        assert (got["finish"], got["gpu_mode"], got["sent"]) == (finish, mode, len(got["tokens"])), options
        if tokens is not None:
            assert got["tokens"] == tokens, options
        else:
            assert len(got["tokens"]) == 6 and got == serve(path, ids, *options), options  # seeded
    # The model's own end id: it ends the reply, unless ignore_eos lets it through.
    ends_first = tmp_path / "ends-first"
    shutil.copytree(path, ends_first)
    for name in ("config.json", "generation_config.json"):
        config = json.loads((ends_first / name).read_text())
        (ends_first / name).write_text(json.dumps({**config, "eos_token_id": first}))
    assert serve(ends_first, ids, "--max-tokens", 4) == {**eos_first, "tokens": [], "finish": 0}
    assert serve(ends_first, ids, "--max-tokens", 4, "--ignore-eos")["tokens"] == greedy["tokens"]
    # min_tokens holds back the end and stop ids: none among the first five sampled tokens.
    held = serve(path, ids, "--temperature", 5.0, "--seed", 1, "--min-tokens", 5, "--max-tokens", 5,
                 "--stop", first, "--top-k", 0)
    assert len(held["tokens"]) == 5 and not {EOS, first} & set(held["tokens"])
    assert held["gpu_mode"] == 2  # drawn on the host while the ids are held back


# cuBLAS only above 64 rows a pass and not on 8.9; without it the tiles on majors 8 and 9 only.
@pytest.mark.parametrize("cc,chunk,cublas,tiled,unpacked", [
    ("8.6", 16, False, True, None), ("8.6", 64, False, True, None), ("8.6", 65, True, False, None),
    ("8.9", 128, False, True, None), ("9.0", 128, True, False, None), ("9.0", 16, False, True, None),
    ("12.0", 128, True, False, None), ("12.0", 16, False, False, 16),
    # A cuBLAS that does not start is no error: the engine takes the road it takes without one.
    ("8.6 unloadable", 65, False, True, None), ("12.0 unloadable", 128, False, False, 16)])
def test_cublas_and_the_tiles_by_compute_capability_and_chunk(models, cc, chunk, cublas, tiled, unpacked):
    cc, *broken = cc.split()
    env = {"SIMGPU_CC": cc, **({"SIMGPU_CUBLAS": broken[0]} if broken else {})}
    got = engine(models["dense"], [5], "--chunk", chunk, "--tokens", 1, env=env)
    if "no kernel image is available" in got.get("error", ""):
        pytest.skip(f"the kernels are not built for compute capability {cc}")
    assert (got["cublas"], got["tiled_fallback"]) == (cublas, tiled)
    # The largest packed matrix (the q/k/v of 768 x 256) unpacked as bf16, unless nothing unpacks.
    assert got["unpacked_bytes"] == (unpacked or 768 * 256 * 2)


def test_no_graph_with_an_offloaded_block_or_a_layer_list(models):
    resident = engine(models["kestrel"], [5, 6], "--graphs", "--tokens", 2)
    offloaded = engine(models["kestrel"], [5, 6], "--graphs", "--places", 2, "--tokens", 2)
    assert (resident["graph"], offloaded["graph"]) == (True, False)
    assert offloaded["tokens"] == resident["tokens"]
    listed = serve(models["dense"], [5], "--graphs", "--layers", "0,1")
    assert listed == {"error": "the embedding is not loaded"}


# A failed memset of the reset after the capture leaves the first one queued: the engine waits for
# it before freeing the states it writes.
@pytest.mark.parametrize("call", ["cuMemAlloc", "cuMemHostAlloc", "cuGraphInstantiate", "cuMemsetD8Async"])
def test_a_failure_anywhere_in_the_build_leaves_nothing(models, call):
    r = tool(models["dense"], "--engine", "--graphs", "--leaks", "--fail-each", call)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout)
    assert got["calls"] > 0
    assert all(b["error"] for b in got["builds"][1:]), got["builds"]
    assert all(b["after"] == got["before"] for b in got["builds"]), got
