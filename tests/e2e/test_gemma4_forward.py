"""The Gemma 4 engine's steps and serve operation on the simulated device against transformers'
Gemma4ForCausalLM on the CPU.

The tolerance is the one test_dense_forward.py documents: twice the largest difference between
transformers in bf16 and in float32, plus 2^-9 of the largest logit. The tiny model's global layers
attend with scale 1 over RMS-normed heads of 512 values, so their softmax is very peaked; with the
proportional rotary most of those values are not rotated at all, and two keys may then share a query
at nearly equal scores. Such a pass moves by a few hundredths when the query and key projections
move by half a bf16 step, far more than transformers' own bf16 pass happens to; for those models the
tolerance adds that spread, measured on transformers itself with seeded half-step changes of the
q and k projections.

At a lossy level the reference is transformers holding the weights the packer's codec decodes from
the packs the engine uploads."""
import json

import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import CODEC, SIM, decoded_copy, run_tool, tolerance
from tests.fixtures.tiny_models import gemma4_text_model, make_tiny_model

TOOL = BUILD / "tests" / "engine" / "models" / "gemma4" / "gemma4_engine_tool"

torch = pytest.importorskip("torch")
pytest.importorskip("transformers")

pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the engine's kernels")

DEFAULT_ROPE = dict(sliding_attention=dict(rope_type="default", rope_theta=10000.0),
                    full_attention=dict(rope_type="default", rope_theta=1000000.0))


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("gemma4-forward")
    made = {}
    for name, seed, overrides in (("default", 5, dict(rope_parameters=DEFAULT_ROPE)),
                                  ("proportional", 5, {}),
                                  ("k_eq_v", 6, dict(attention_k_eq_v=True, rope_parameters=DEFAULT_ROPE))):
        path = make_tiny_model("gemma4", root / name.replace(" ", "_"), seed=seed, **overrides)
        made[name] = path, {d: gemma4_text_model(path, d) for d in (torch.float32, torch.bfloat16)}
    return made


def prompt(length, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(2, 320, (length,), generator=g).tolist()


def last_logits(model, ids):
    with torch.no_grad():
        return model(torch.tensor([ids])).logits[0, -1].float()


def projection_spread(path, ids, exact, trials=3):
    """How far transformers' float32 logits move under half-step changes of the q and k projections."""
    spread = 0.0
    for trial in range(trials):
        model = gemma4_text_model(path, torch.float32)
        g = torch.Generator().manual_seed(trial)
        with torch.no_grad():
            for layer in model.model.layers:
                for w in (layer.self_attn.q_proj.weight, layer.self_attn.k_proj.weight):
                    w.mul_(1 + torch.randn(w.shape, generator=g) * 2 ** -9)
        spread = max(spread, (last_logits(model, ids) - exact).abs().max().item())
    return spread


# Chunks of 16 with a window of 16: a 40-token prompt wraps the sliding layers' 32-slot ring.
@pytest.mark.parametrize("name,length", [
    ("default", 10), ("default", 40), ("proportional", 10), ("proportional", 40), ("k_eq_v", 40)])
def test_prompt_logits_match_transformers(models, name, length):
    path, reference = models[name]
    ids = prompt(length, length)
    got = torch.tensor(run_tool(TOOL, path, ids, "--chunk", "16", tokens=1)["prompt_logits"])
    exact, bf16 = (last_logits(reference[d], ids) for d in (torch.float32, torch.bfloat16))
    allowed = tolerance(exact, bf16)
    if name == "proportional":
        allowed += projection_spread(path, ids, exact)
    assert (got - exact).abs().max().item() <= allowed
    assert got.abs().max().item() < 30.0  # soft-capped



# A prompt in one chunk of 128: its products run as large ones (unpacked, the engine's own tiles on
# this simulated 8.0 GPU) where the matrix allows it, and packed where its rows are not a multiple of 128.
def test_a_long_prompt_in_one_wide_chunk_matches_transformers(models):
    path, reference = models["default"]
    ids = prompt(100, 100)
    got = torch.tensor(run_tool(TOOL, path, ids, "--chunk", "128", tokens=1)["prompt_logits"])
    exact, bf16 = (last_logits(reference[d], ids) for d in (torch.float32, torch.bfloat16))
    assert (got - exact).abs().max().item() <= tolerance(exact, bf16)

def test_greedy_tokens_match_generate_and_graph_replay_equals_the_direct_pass(models):
    path, reference = models["default"]
    ids = prompt(24, 3)
    direct = run_tool(TOOL, path, ids, "--chunk", "16", tokens=6)
    replayed = run_tool(TOOL, path, ids, "--chunk", "16", "--graphs", tokens=6)
    assert replayed["tokens"] == direct["tokens"]
    assert replayed["step_logits"] == direct["step_logits"]
    # Each token is transformers' greedy choice after the engine's own tokens, or one whose logit is
    # within the tolerance of the best (a near tie, where either may be taken); with every step clear
    # of ties the tokens are generate's.
    clear = True
    for i, token in enumerate(direct["tokens"]):
        prefix = ids + direct["tokens"][:i]
        exact, bf16 = (last_logits(reference[d], prefix) for d in (torch.float32, torch.bfloat16))
        allowed = tolerance(exact, bf16)
        assert exact[token].item() >= exact.max().item() - allowed, i
        top = exact.topk(2).values
        clear = clear and (top[0] - top[1]).item() > allowed
    if clear:
        with torch.no_grad():
            want = reference[torch.float32].generate(torch.tensor([ids]), max_new_tokens=6, do_sample=False)[0, 24:]
        assert direct["tokens"] == want.tolist()


def serve(path, ids, *options, ctx=64):
    """The reply and its figures, without the times it took."""
    r = run_tool(TOOL, path, ids, "--chunk", "16", "--ctx", str(ctx), "--serve", *options, tokens=1)
    return {k: v for k, v in r.items() if not k.endswith("_seconds")}


def test_serve_requests(models):
    path, reference = models["default"]
    ids = prompt(12, 7)
    greedy = serve(path, ids, "--temperature", "0", "--max-tokens", "6")
    assert greedy["finish"] == 1 and len(greedy["tokens"]) == 6 and greedy["sent"] == 6
    first, second = greedy["tokens"][:2]
    cases = [
        # (options, check)
        (["--temperature", "0", "--max-tokens", "1"], lambda r: r["tokens"] == [first] and r["finish"] == 1),
        (["--temperature", "0", "--max-tokens", "6", "--stop", str(second)],
         lambda r: r["tokens"] == [first] and r["finish"] == 0),
        # Under ignore_eos the stop ids still end the reply.
        (["--temperature", "0", "--max-tokens", "6", "--stop", str(second), "--ignore-eos"],
         lambda r: r["tokens"] == [first] and r["finish"] == 0),
        (["--temperature", "0.7", "--top-k", "40", "--seed", "1", "--max-tokens", "3"], lambda r: r["gpu_mode"] == 0),
        (["--temperature", "0.7", "--top-k", "100", "--seed", "1", "--max-tokens", "3"], lambda r: r["gpu_mode"] == 2),
        (["--temperature", "0.7", "--top-k", "0", "--top-p", "0.9", "--seed", "1", "--max-tokens", "3"],
         lambda r: r["gpu_mode"] == 1),
        (["--temperature", "0.7", "--top-k", "40", "--presence", "0.5", "--seed", "1", "--max-tokens", "3"],
         lambda r: r["gpu_mode"] == 2),
    ]
    for options, check in cases:
        r = serve(path, ids, *options)
        assert check(r), (options, r)

    # A prompt of capacity - 1 tokens is served up to the cache's end (its last position holds the
    # first generated token); capacity tokens are refused.
    full = serve(path, prompt(63, 8), "--temperature", "0", "--max-tokens", "5")
    assert full["finish"] == 1 and len(full["tokens"]) == 2
    assert serve(path, prompt(64, 8), "--temperature", "0")["error"] == \
        "64 prompt tokens, where the context holds 64"
    assert serve(path, ids, "--temperature", "0", ctx=5000)["error"] == \
        "a context of 5000 tokens, where this model has 1024 positions: ask for less"

    # Seeded sampling reproduces; min_tokens keeps the end id out of the first five tokens.
    sampled = ["--temperature", "0.8", "--seed", "3", "--max-tokens", "8", "--min-tokens", "5", "--stop", str(first)]
    a, b = serve(path, ids, *sampled), serve(path, ids, *sampled)
    assert a == b
    assert len(a["tokens"]) >= 5 and not {1, first} & set(a["tokens"][:5])


def packed_groups(config):
    """The matrices the engine packs, stacked as it stacks them, named as the packer's jobs name
    their members: q, k (and v unless a global layer shares k as v), o, gate and up, down; then
    the tied embedding."""
    text = config["text_config"]
    groups = []
    for i, kind in enumerate(text["layer_types"]):
        layer = f"model.language_model.layers.{i}"
        shared_v = kind == "full_attention" and text.get("attention_k_eq_v", False)
        groups += [[f"{layer}.self_attn.{m}_proj" for m in ("qk" if shared_v else "qkv")],
                   [f"{layer}.self_attn.o_proj"], [f"{layer}.mlp.gate_proj", f"{layer}.mlp.up_proj"],
                   [f"{layer}.mlp.down_proj"]]
    return groups + [["model.language_model.embed_tokens"]]


@pytest.mark.skipif(not CODEC.exists(), reason="needs the packer's codec tool")
def test_i6_logits_match_transformers_on_the_decoded_weights(models, tmp_path):
    path, original = models["default"]
    decoded = decoded_copy(path, packed_groups(json.loads((path / "config.json").read_text())), "i6", tmp_path)
    ids = prompt(40, 41)  # wraps the sliding layers' ring
    got = torch.tensor(run_tool(TOOL, path, ids, "--chunk", "16", "--layout", "i6", tokens=1)["prompt_logits"])
    exact, bf16 = (last_logits(gemma4_text_model(decoded, d), ids) for d in (torch.float32, torch.bfloat16))
    assert (got - exact).abs().max().item() <= tolerance(exact, bf16)
    # The level's rounding shows: the checkpoint's own logits lie farther away.
    assert (got - last_logits(original[torch.float32], ids)).abs().max().item() > (got - exact).abs().max().item()
