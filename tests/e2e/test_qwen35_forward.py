"""The Qwen 3.5 engine's steps on the simulated device against transformers on the CPU.

The reference is transformers' float32 forward of the same bf16 weights; the tolerance is the one
test_dense_forward.py documents: twice the largest difference between transformers in bf16 and in
float32, plus 2^-9 of the largest logit. The chunked delta rule (pk_59) and the token-by-token one
(pk_60) sum the same f32 terms in another order; their logits may differ by a few bf16 steps of the
activations they pass on, within 2^-7 of the largest logit.

CPU torch's depthwise convolution in bf16 takes many seconds a call; the bf16 reference convolves
in float32 (convolve_bf16_in_float32).
"""
import json

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import (CODEC, SIM, convolve_bf16_in_float32, decoded_copy, reference_logits,
                                           run_tool, tolerance)
from tests.fixtures.tiny_models import make_tiny_model

TOOL = BUILD / "tests" / "engine" / "models" / "qwen35" / "qwen35_tool"

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")

pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the engine's kernels")

@pytest.fixture(autouse=True)
def bf16_convolution_in_float32(monkeypatch):
    convolve_bf16_in_float32(monkeypatch)


LINEAR_FIRST = ["linear_attention"] * 3 + ["full_attention"]
FULL_FIRST = ["full_attention"] + ["linear_attention"] * 3


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """Two tiny models: linear layers first and untied; full attention first and tied."""
    made = {}
    for name, layers, tied, seed in (("linear first", LINEAR_FIRST, False, 3), ("full first", FULL_FIRST, True, 4)):
        path = make_tiny_model("qwen35", tmp_path_factory.mktemp("qwen35"), seed=seed, layer_types=layers,
                               tie_word_embeddings=tied)
        made[name] = path, {d: transformers.AutoModelForCausalLM.from_pretrained(path, dtype=d).eval()
                            for d in (torch.float32, torch.bfloat16)}
    return made


def engine(path, prompt, *options, tokens=1, **env):
    return run_tool(TOOL, path, prompt, *options, tokens=tokens, **env)


def prompt(length, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(2, 512, (length,), generator=g).tolist()


# Chunks of 16 keep every product packed and make prompts span chunks (the caches and the linear
# states carry over); one chunk of 128 rows unpacks for cuBLAS; on 8.9 cuBLAS is never loaded and
# the engine's own tiles and fused gate-and-up run.
ROADS = [
    pytest.param("linear first", ["--chunk", "16"], {}, 1, id="linear first, 1 token"),
    pytest.param("linear first", ["--chunk", "16"], {}, 40, id="linear first, 40 tokens in chunks of 16"),
    pytest.param("full first", ["--chunk", "16"], {}, 40, id="full first, tied, 40 tokens in chunks of 16"),
    pytest.param("linear first", ["--chunk", "128"], {}, 100, id="one chunk, cuBLAS"),
    pytest.param("full first", ["--chunk", "128"], {"SIMGPU_CC": "8.9"}, 100, id="one chunk, own tiles (8.9)"),
]


@pytest.mark.parametrize("name,options,env,length", ROADS)
def test_prompt_logits_match_transformers(models, name, options, env, length):
    path, reference = models[name]
    ids = prompt(length, length)
    got = engine(path, ids, *options, **env)
    exact, bf16 = reference_logits(reference, ids)
    logits = torch.tensor(got["prompt_logits"])
    assert (logits - exact).abs().max().item() <= tolerance(exact, bf16)
    # The GPU's candidates are the row's 64 best, best first, with their values.
    order = sorted(range(len(logits)), key=lambda i: (-logits[i].item(), i))[:64]
    assert [c[0] for c in got["candidates"]] == order
    assert torch.equal(torch.tensor([c[1] for c in got["candidates"]]), logits[order])
    assert got["tokens"][0] == order[0]
    assert got["argmax_logit"] == logits[order[0]].item()


def test_greedy_tokens_follow_generate(models):
    path, reference = models["linear first"]
    ids = prompt(20, 2)
    got = engine(path, ids, "--chunk", "16", tokens=8)["tokens"]
    want = reference[torch.float32].generate(torch.tensor([ids]), max_new_tokens=8, do_sample=False,
                                             attention_mask=torch.ones(1, len(ids), dtype=torch.long))[0, len(ids):]
    # Every step whose choice is clear by more than the tolerance picks transformers' token on the
    # engine's own context; up to the first step that is not clear, that is generate()'s.
    context, clear, agreed = list(ids), 0, True
    for step, mine in enumerate(got):
        exact, bf16 = reference_logits(reference, context)
        top = torch.topk(exact, 2)
        if (top.values[0] - top.values[1]).item() > tolerance(exact, bf16):
            assert mine == top.indices[0].item(), f"step {step}: {mine} where transformers chose {top.indices[0]}"
            clear += 1
            if agreed:
                assert mine == want[step].item()
        else:
            agreed = False
        context.append(mine)
    assert clear >= 5


def test_decode_replayed_from_the_graph_equals_direct_steps(models):
    path, _ = models["full first"]
    ids = prompt(30, 5)
    direct = engine(path, ids, "--chunk", "16", tokens=5)
    replayed = engine(path, ids, "--chunk", "16", "--graphs", tokens=5)
    for timing in ("prompt_seconds", "decode_seconds"):
        del direct[timing], replayed[timing]
    assert replayed == direct


def test_chunked_and_token_by_token_delta_rules_agree(models):
    path, _ = models["linear first"]
    ids = prompt(70, 6)  # chunks of 64 rows and 6: the chunked kernel stages 64 tokens at a time
    chunked = engine(path, ids, "--chunk", "64", tokens=3)
    stepped = engine(path, ids, "--chunk", "64", "--token-by-token", tokens=3)
    a, b = torch.tensor(chunked["prompt_logits"]), torch.tensor(stepped["prompt_logits"])
    assert (a - b).abs().max().item() <= a.abs().max().item() / 128
    assert chunked["tokens"] == stepped["tokens"]


def test_phase_marks_follow_the_layers(models):
    path, _ = models["full first"]
    got = engine(path, prompt(5, 7), "--chunk", "16", "--phases")
    full = ["norms", "attention: qkv product", "attention: q/k norm, rotary, cache write", "attention: attention",
            "attention: o product"]
    linear = ["norms", "linear attention: qkvz product", "linear attention: ba product",
              "linear attention: convolution", "linear attention: delta rule", "linear attention: gated norm",
              "linear attention: out product"]
    mlp = ["norms", "MLP: gate and up product, SiLU", "MLP: down product"]
    assert got["phases"] == full + mlp + (linear + mlp) * 3 + ["norms", "LM head product", "argmax"]


def packed_groups(config):
    """The matrices the engine packs, as the packer's jobs name their members."""
    groups = []
    for i, kind in enumerate(config["layer_types"]):
        layer = f"model.layers.{i}"
        if kind == "full_attention":
            groups += [[f"{layer}.self_attn.{m}_proj" for m in "qkv"], [f"{layer}.self_attn.o_proj"]]
        else:  # the b/a rows fail the packing rule and stay as stored
            groups += [[f"{layer}.linear_attn.in_proj_qkv", f"{layer}.linear_attn.in_proj_z"],
                       [f"{layer}.linear_attn.out_proj"]]
        groups += [[f"{layer}.mlp.gate_proj", f"{layer}.mlp.up_proj"], [f"{layer}.mlp.down_proj"]]
    return groups + [["model.embed_tokens"]] + ([] if config["tie_word_embeddings"] else [["lm_head"]])


@pytest.mark.skipif(not CODEC.exists(), reason="needs the packer's codec tool")
@pytest.mark.parametrize("layout", ["i6", "i4"])
def test_lossy_levels_match_transformers_on_the_decoded_weights(models, layout, tmp_path):
    path, exact_models = models["linear first"]
    decoded = decoded_copy(path, packed_groups(json.loads((path / "config.json").read_text())), layout, tmp_path)
    reference = {d: transformers.AutoModelForCausalLM.from_pretrained(decoded, dtype=d).eval()
                 for d in (torch.float32, torch.bfloat16)}
    ids = prompt(40, 41)
    got = torch.tensor(engine(path, ids, "--chunk", "16", "--layout", layout)["prompt_logits"])
    exact, bf16 = reference_logits(reference, ids)
    assert (got - exact).abs().max().item() <= tolerance(exact, bf16)
    # The level's rounding shows: the checkpoint's own logits lie farther away.
    original, _ = reference_logits(exact_models, ids)
    assert (got - original).abs().max().item() > (got - exact).abs().max().item()
