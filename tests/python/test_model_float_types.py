"""Weights in float types other than bf16: `compress` refuses a model whose weights are none of them
bf16 (and changes nothing), says once which layers it left plain and why, and `from_pretrained` of a
float32 or float16 checkpoint, or of a packed save that keeps such tensors, says once that it rounded
them to bf16 and what verify checked."""

import warnings

import pytest
import torch
import transformers as tf
from torch import nn

from pelk_gpu import model as pm
from pelk_gpu import tfquant as tq
from tests.fixtures import packed_models as F

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")
PROMPT = torch.tensor([[5, 17, 200, 3, 99, 42, 7]])


@pytest.fixture(scope="module", autouse=True)
def library():
    F.gpu_library()


def said(run):
    """run()'s result and the package's warnings during it."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        out = run()
    return out, [str(w.message) for w in caught if str(w.message).startswith("pelk:")]


def logits(model):
    with torch.no_grad():
        return model(PROMPT).logits.float()


@pytest.mark.parametrize("dtype, name", [(torch.float32, "float32"), (torch.float16, "float16")])
def test_compress_refuses_a_model_with_no_bf16_weights_and_changes_nothing(dtype, name):
    model = F.tiny_model("qwen3").to(dtype)
    before = logits(model)
    with pytest.raises(ValueError) as e:
        pm.compress(model)
    assert str(e.value) == (f"pelk: compress packs bf16 weights bit for bit, and this model's are {name}: convert it "
                            "first with model.to(torch.bfloat16), which rounds them, or load its bf16 release")
    assert not any(isinstance(m, (pm.GLinear, pm.GEmbedding, pm.Merged)) for m in model.modules())
    assert torch.equal(logits(model), before)


def test_compress_says_once_which_layers_it_left_plain_and_why():
    model = F.tiny_model("qwen3", vocab_size=224)  # lm_head: 224 rows, not a multiple of 64
    plain = logits(model)
    model, told = said(lambda: pm.compress(model, exact=True))
    assert told == ["pelk: left plain, as they were: 1 Linear layer whose rows are not a multiple of 64 or columns of "
                    "16 (lm_head)"]
    assert type(model.lm_head) is nn.Linear
    assert isinstance(model.model.layers[0].self_attn.o_proj, pm.GLinear)
    assert torch.equal(logits(model), plain)
    _, told = said(lambda: pm.compress(F.tiny_model("qwen3"), compile=False))
    assert told == []


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    """The same tiny Qwen3 saved in float32, float16 and bf16, with transformers' own bf16 load's logits."""
    out = {}
    for dtype in (torch.float32, torch.float16, torch.bfloat16):
        path = tmp_path_factory.mktemp(str(dtype).removeprefix("torch."))
        F.tiny_model("qwen3").to(dtype).save_pretrained(path)
        out[dtype] = path, logits(tf.AutoModelForCausalLM.from_pretrained(path, dtype=torch.bfloat16))
    return out


@pytest.mark.parametrize("dtype, verify, name", [(torch.float32, True, "float32"), (torch.float16, False, "float16"),
                                                 (torch.bfloat16, True, None)])
def test_from_pretrained_says_once_that_it_rounded_the_weights(checkpoints, dtype, verify, name):
    path, want = checkpoints[dtype]
    model, told = said(lambda: tq.from_pretrained(path, exact=True, verify=verify))
    checked = "; verify checked the packs against that bf16 copy, not against the checkpoint's bytes" if verify else ""
    assert told == ([] if name is None else
                    [f"pelk: {path} holds {name} weights: 25 tensors were rounded to bf16 as they loaded, since pelk "
                     f"packs bf16 weights bit for bit{checked}"])
    assert model.config.quantization_config.verified == (16 if verify else 0)
    assert torch.equal(logits(model), want)  # the packs hold the bf16 copy, bit for bit


def test_what_is_left_plain_is_said_by_kind_and_reason():
    modules = nn.ModuleDict({
        "wide": nn.Linear(128, 128, dtype=torch.float32),
        **{f"odd{i}": nn.Linear(128, 100, dtype=torch.bfloat16) for i in range(5)},
        "table": nn.Embedding(10, 100, dtype=torch.bfloat16)})
    _, told = said(lambda: pm.say_left_plain(modules))
    assert told == ["pelk: left plain, as they were: 1 Linear layer of float32 weights, not bf16 (wide); 5 Linear "
                    "layers whose rows are not a multiple of 64 or columns of 16 (odd0, odd1, odd2 and 2 more); 1 "
                    "embedding table whose width is not a multiple of 128 (table)"]


@pytest.fixture(scope="module")
def wide_saves(tmp_path_factory):
    """Packed saves of the tiny Qwen3 whose norms are kept in float32 or float16 (saved as they are),
    with transformers' logits of its bf16 checkpoint."""
    from pelk_gpu import format as fm
    source = tmp_path_factory.mktemp("bf16")
    rounded = F.saved_bf16("qwen3", source, PROMPT)[0]
    out = {}
    for dtype in (torch.float32, torch.float16):
        model = tf.AutoModelForCausalLM.from_pretrained(source, dtype=torch.bfloat16)
        for m in model.modules():
            if "RMSNorm" in type(m).__name__:
                m.weight.data = m.weight.data.to(dtype)
        path = fm.save_pretrained(F.pack_in_place(model), tmp_path_factory.mktemp(str(dtype)) / "save")
        out[dtype] = path, rounded
    return out


@pytest.mark.parametrize("dtype, verify, name", [(torch.float32, True, "float32"), (torch.float16, False, "float16")])
def test_from_pretrained_of_a_packed_save_says_it_rounded_its_plain_tensors(wide_saves, dtype, verify, name):
    path, want = wide_saves[dtype]
    model, told = said(lambda: tq.from_pretrained(path, exact=True, verify=verify))
    checked = "; verify checked the save's bytes before they were rounded, not that bf16 copy" if verify else ""
    assert told == [f"pelk: {path} holds {name} weights: 9 tensors were rounded to bf16 as they loaded, since pelk "
                    f"packs bf16 weights bit for bit{checked}"]  # the norms: 4 a layer and the last one
    assert model.model.norm.weight.dtype == torch.bfloat16
    assert torch.equal(logits(model), want)
