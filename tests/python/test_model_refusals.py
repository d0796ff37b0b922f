"""What a packed model refuses in words where it used to give wrong numbers: backward through its
packed layers (eager and compiled), token ids outside its embedding table, and an input of the wrong
width for a packed linear layer; what it still computes beside them."""

import pytest
import torch

from pelk_gpu import _trace
from pelk_gpu import model as pm
from tests.fixtures import packed_models as F

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")
IDS = torch.tensor([[5, 17, 200, 3, 99, 42, 7]])
NO_BACKWARD = ("pelk: packed layers are for inference: no gradient flows back through them; run the model under "
               "torch.no_grad() or torch.inference_mode(), and train the unpacked bf16 model")


@pytest.fixture(scope="module")
def models():
    """A tiny Qwen3 model and its packed copy (compress, no fast generation), and a packed Qwen3-MoE."""
    F.gpu_library()
    plain = F.tiny_model("qwen3")
    packed = pm.compress(F.tiny_model("qwen3"), compile=False)
    moe = pm.compress(F.tiny_model("qwen3_moe"), compile=False)
    return plain, packed, moe


# ---- backward --------------------------------------------------------------------------------

@pytest.mark.parametrize("which", ["packed", "moe"])
def test_backward_through_a_packed_model_is_refused_in_words(models, which):
    model = models[1] if which == "packed" else models[2]
    loss = model(IDS, labels=IDS).loss  # the forward runs with gradients recorded
    with pytest.raises(RuntimeError) as e:
        loss.backward()
    assert str(e.value) == NO_BACKWARD


def test_a_forward_with_gradients_on_computes_what_no_grad_computes(models):
    _, packed, _ = models
    with torch.no_grad():
        want = packed(IDS).logits
    got = packed(IDS).logits
    assert got.requires_grad and torch.equal(got.detach(), want)
    frozen = [p for p in packed.parameters() if p.requires_grad]
    for p in frozen:
        p.requires_grad_(False)
    try:
        assert torch.equal(packed(IDS).logits, want)  # nothing records a gradient: nothing to refuse
    finally:
        for p in frozen:
            p.requires_grad_(True)


def test_compiled_backward_is_refused_in_the_same_words(models):
    """torch.compile traces the operator's backward with the forward; it refuses when it runs."""
    lin = models[1].model.layers[0].mlp.down_proj
    x = torch.randn(3, lin.in_features, dtype=torch.bfloat16, requires_grad=True)
    y = torch.compile(lin, backend="aot_eager", fullgraph=True)(x)
    with torch.no_grad():
        assert torch.equal(y.detach(), lin(x))
    with pytest.raises(RuntimeError) as e:
        y.sum().backward()
    assert str(e.value) == NO_BACKWARD
    assert x.grad is None


# ---- token ids outside the table --------------------------------------------------------------

@pytest.mark.parametrize("bad", [256, 400, -1])
def test_ids_outside_the_table_are_refused_as_torch_refuses_them(models, bad):
    plain, packed, _ = models
    ids = torch.tensor([[5, bad, 7]])
    with pytest.raises(IndexError):  # torch's own embedding, the unpacked model's
        plain(ids)
    with pytest.raises(IndexError) as e:
        packed(ids)
    assert str(e.value) == f"pelk: token id {bad} is outside the embedding table's 256 rows (ids 0 to 255)"


def test_the_table_s_first_and_last_rows_are_its_own(models):
    plain, packed, _ = models
    ids = torch.tensor([[0, 255], [255, 0]])
    table = packed.model.embed_tokens
    assert isinstance(table, pm.GEmbedding)
    with torch.no_grad():
        assert torch.equal(table(ids), plain.model.embed_tokens(ids))
        assert torch.equal(table(ids.to(torch.int32)), plain.model.embed_tokens(ids))


# ---- the width of a packed linear layer's input -------------------------------------------------

@pytest.mark.parametrize("path, K", [("model.layers.0.mlp.down_proj", 256), ("model.layers.0.self_attn.q_proj", 128),
                                     ("lm_head", 128)])
def test_an_input_of_the_wrong_width_is_told_the_widths(models, path, K):
    layer = models[1].get_submodule(path)
    with torch.no_grad(), pytest.raises(RuntimeError) as e:
        layer(torch.zeros(1, 3, 100, dtype=torch.bfloat16))
    assert str(e.value) == f"pelk: a packed linear layer of {K} input features got an input of shape (1, 3, 100)"
    assert _trace.NO_BACKWARD == NO_BACKWARD
