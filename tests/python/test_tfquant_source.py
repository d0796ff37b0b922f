"""A checked load (the one `pelk pack` saves) holds the checkpoint's tensors and nothing else: a
checkpoint whose architecture is no causal language model, and one with a tensor too many and one
too few, are refused with the tensors named, before anything is saved."""

import pytest
import torch
import transformers as tf
from safetensors.torch import load_file, save_file

from pelk_gpu import tfquant as tq
from tests.fixtures import packed_models as F

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")


@pytest.fixture(scope="module", autouse=True)
def library():
    F.gpu_library()


def test_an_encoder_checkpoint_is_refused(tmp_path):
    config = tf.BertConfig(vocab_size=128, hidden_size=64, num_hidden_layers=1, num_attention_heads=2,
                           intermediate_size=128, max_position_embeddings=64)
    torch.manual_seed(0)
    tf.BertModel(config).to(torch.bfloat16).save_pretrained(tmp_path)
    with pytest.raises(ValueError) as refused:
        tq.from_pretrained(tmp_path, layout="mma", verify=True)
    text = str(refused.value)
    assert text.startswith(f"pelk: {tmp_path} is a BertModel checkpoint; loaded as BertLMHeadModel, it made ")
    assert "cls.predictions" in text  # a head the checkpoint does not have
    assert "left out 2 of its tensors (pooler.dense.bias, pooler.dense.weight)" in text


def test_a_tensor_too_many_and_one_too_few_are_named(tmp_path):
    F.tiny_model("qwen3").save_pretrained(tmp_path)
    weights = load_file(tmp_path / "model.safetensors")
    del weights["model.layers.1.post_attention_layernorm.weight"]
    weights["model.layers.0.mlp.extra.weight"] = torch.ones(4, dtype=torch.bfloat16)
    save_file(weights, tmp_path / "model.safetensors", metadata={"format": "pt"})
    with pytest.raises(ValueError) as refused:
        tq.from_pretrained(tmp_path, layout="mma", verify=True)
    text = str(refused.value)
    assert "made 1 tensors that are not in it (model.layers.1.post_attention_layernorm.weight)" in text
    assert "left out 1 of its tensors (model.layers.0.mlp.extra.weight)" in text


def test_a_whole_checkpoint_loads(tmp_path):
    F.tiny_model("qwen3").save_pretrained(tmp_path)
    model = tq.from_pretrained(tmp_path, layout="mma", verify=True, compile=False)
    assert model.config.quantization_config.verified > 0
