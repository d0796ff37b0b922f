"""The Qwen 3.5 engine on the model forms and geometries beside the tiny model of
test_qwen35_forward.py, against transformers on the CPU with that file's tolerance: the
"text_config" form (Qwen3_5ForConditionalGeneration: its text model under
"model.language_model.", its vision tower passed over and counted) with 16 query heads over 2 KV
heads (group 8: the decode attention's splits and the prompt attention's two rows a block), and
models of only full-attention and only linear-attention layers (empty linear states, empty caches),
the first with positions beyond its max_position_embeddings.
"""
import pytest

from tests.conftest import BUILD
from tests.fixtures.forward_oracle import SIM, convolve_bf16_in_float32, reference_logits, run_tool, tolerance
from tests.fixtures.tiny_models import make_tiny_model

TOOL = BUILD / "tests" / "engine" / "models" / "qwen35" / "qwen35_tool"

torch = pytest.importorskip("torch")
transformers = pytest.importorskip("transformers")

pytestmark = pytest.mark.skipif(not TOOL.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="needs the simulated driver and the engine's kernels")

VISION_TENSORS = 21  # the one-block vision tower of the fixture

FORMS = {
    "text_config, group 8": ("qwen35-vision", dict(num_attention_heads=16, num_key_value_heads=2)),
    # Its positions run past max_position_embeddings, where transformers' rotary goes on.
    "only full attention": ("qwen35", dict(layer_types=["full_attention"] * 2, num_hidden_layers=2,
                                           max_position_embeddings=32)),
    "only linear attention": ("qwen35", dict(layer_types=["linear_attention"] * 2, num_hidden_layers=2)),
}


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    made = {}
    for seed, (name, (family, overrides)) in enumerate(FORMS.items()):
        path = make_tiny_model(family, tmp_path_factory.mktemp("qwen35-form"), seed=20 + seed, **overrides)
        cls = transformers.Qwen3_5ForConditionalGeneration if family == "qwen35-vision" \
            else transformers.AutoModelForCausalLM
        made[name] = path, {d: cls.from_pretrained(path, dtype=d).eval() for d in (torch.float32, torch.bfloat16)}
        for m in made[name][1].values():
            m.config.use_cache = False  # transformers' cache wants an attention layer
    return made


@pytest.fixture(autouse=True)
def bf16_convolution_in_float32(monkeypatch):
    convolve_bf16_in_float32(monkeypatch)


def prompt(length, seed):
    g = torch.Generator().manual_seed(seed)
    return torch.randint(2, 512, (length,), generator=g).tolist()


@pytest.mark.parametrize("name", FORMS)
@pytest.mark.parametrize("length", [1, 40])
def test_prompt_and_decode_logits_match_transformers(models, name, length):
    path, reference = models[name]
    ids = prompt(length, length + len(name))
    got = run_tool(TOOL, path, ids, "--chunk", "16", "--graphs", tokens=3)
    context = list(ids)
    for step, logits in enumerate([got["prompt_logits"], *got["step_logits"]]):
        exact, bf16 = reference_logits(reference, context)
        assert (torch.tensor(logits) - exact).abs().max().item() <= tolerance(exact, bf16), f"step {step}"
        context.append(got["tokens"][step])
    full = sum(kind == "full_attention" for kind in reference[torch.float32].config.get_text_config().layer_types)
    kv_heads = reference[torch.float32].config.get_text_config().num_key_value_heads
    assert got["cache_bytes_per_token"] == full * kv_heads * 1024  # K and V, 512 bytes a position each
    assert (got["state_bytes"] == 0) == (name == "only full attention")
    assert got["ignored_tensors"] == (VISION_TENSORS if name.startswith("text_config") else 0)
