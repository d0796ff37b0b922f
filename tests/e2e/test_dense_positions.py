"""A context longer than the model's max_position_embeddings: the dense engine's rotary tables
cover every position its cache holds, as transformers keeps computing the rotary past that limit."""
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
def short_positions(tmp_path_factory):
    path = make_tiny_model("qwen3", tmp_path_factory.mktemp("qwen3-32"), seed=5, max_position_embeddings=32)
    models = {dtype: transformers.AutoModelForCausalLM.from_pretrained(path, dtype=dtype).eval()
              for dtype in (torch.float32, torch.bfloat16)}
    return path, models


def test_prompt_past_the_models_positions_matches_transformers(short_positions):
    path, models = short_positions
    ids = torch.randint(2, 256, (40,), generator=torch.Generator().manual_seed(1)).tolist()
    got = run_tool(TOOL, path, ids, "--rows", "16", "--ctx", "64", tokens=3)
    exact, bf16 = reference_logits(models, ids)
    logits = torch.tensor(got["prompt_logits"])
    assert (logits - exact).abs().max().item() <= tolerance(exact, bf16)
    assert got["tokens"][0] == int(exact.argmax())
