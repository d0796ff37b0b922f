"""The dense engine's forward pass on the simulated device against transformers on the CPU.

The reference is transformers' float32 forward of the same bf16 weights. The engine keeps its
activations in bf16, as transformers' own bf16 forward does; the tolerance is therefore that
forward's own distance from float32: the engine's logits must lie within twice the largest
difference between transformers in bf16 and in float32, plus 2^-9 of the largest logit.
"""
import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import SIM, reference_logits, run_tool, tolerance
from tests.fixtures.tiny_models import make_tiny_model

TOOL = BUILD / "tests" / "engine" / "models" / "dense" / "dense_tool"

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")

pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the engine's kernels")


@pytest.fixture(scope="module")
def qwen3(tmp_path_factory):
    path = make_tiny_model("qwen3", tmp_path_factory.mktemp("qwen3"), seed=3)
    models = {dtype: transformers.AutoModelForCausalLM.from_pretrained(path, dtype=dtype).eval()
              for dtype in (torch.float32, torch.bfloat16)}
    return path, models


def engine(path, prompt, *options, tokens=6, **env):
    return run_tool(TOOL, path, prompt, *options, tokens=tokens, **env)


def prompt(length, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(2, 256, (length,), generator=g).tolist()


# How a prompt's products and attention run: the library's packed products in chunks that read
# the earlier chunks back from the cache; cuBLAS over unpacked matrices; the engine's own GEMM
# tiles and fused gate-and-up on a GPU where cuBLAS is never loaded.
ROADS = [
    pytest.param(["--rows", "16"], {}, 40, id="16-row chunks, packed products"),
    pytest.param([], {}, 100, id="one chunk, cuBLAS"),
    pytest.param(["--rows", "128"], {"SIMGPU_CC": "8.9"}, 100, id="one chunk, own GEMM tiles (8.9)"),
]


@pytest.mark.parametrize("options,env,length", ROADS)
def test_prompt_logits_match_transformers(qwen3, options, env, length):
    path, models = qwen3
    ids = prompt(length, length)
    got = engine(path, ids, *options, tokens=1, **env)
    exact, bf16 = reference_logits(models, ids)
    logits = torch.tensor(got["prompt_logits"])
    assert (logits - exact).abs().max().item() <= tolerance(exact, bf16)
    # The candidates are the row's 64 best, best first, with their values.
    order = sorted(range(len(logits)), key=lambda i: (-logits[i].item(), i))[:64]
    assert [c[0] for c in got["candidates"]] == order
    assert torch.equal(torch.tensor([c[1] for c in got["candidates"]]), logits[order])
    assert got["tokens"][0] == order[0]


def test_greedy_tokens_follow_generate(qwen3):
    path, models = qwen3
    ids = prompt(20, 2)
    got = engine(path, ids, tokens=10)["tokens"]
    reference = models[torch.float32].generate(torch.tensor([ids]), max_new_tokens=10, do_sample=False,
                                               attention_mask=torch.ones(1, len(ids), dtype=torch.long))
    want = reference[0, len(ids):].tolist()
    # Every step whose choice is clear by more than the tolerance picks transformers' token on
    # the engine's own context; up to the first step that is not clear, that is generate()'s.
    context, clear, agreed = list(ids), 0, True
    for step, mine in enumerate(got):
        exact, bf16 = reference_logits(models, context)
        top = torch.topk(exact, 2)
        if (top.values[0] - top.values[1]).item() > tolerance(exact, bf16):
            assert mine == top.indices[0].item(), f"step {step}: {mine} where transformers chose {top.indices[0]}"
            clear += 1
            if agreed:
                assert mine == want[step]
        else:
            agreed = False
        context.append(mine)
    assert clear >= 6


def test_decode_steps_replayed_from_graphs_match_direct_steps(qwen3):
    path, _ = qwen3
    ids = prompt(30, 2)
    direct = engine(path, ids, "--rows", "16", tokens=5)
    replayed = engine(path, ids, "--rows", "16", "--graphs", tokens=5)
    assert replayed == direct
    # The engine's own loop, with its one-sequence graph and without, gives the same tokens,
    # the second run of a request resuming from the first's cache included.
    for options in ([], ["--graphs"]):
        own = engine(path, ids, "--rows", "16", "--own", *options, tokens=5)
        assert [r["tokens"] for r in own["runs"]] == [direct["tokens"]] * 2
