"""Packed embedding tables and LM heads on fake-vLLM layers: their weights, the tie, a bit-equal
twin sharing one pack, tables vLLM built itself, and a packed save's table decoded once to bf16."""

import logging

import pytest
import torch
import torch.nn.functional as F

from tests.fixtures.gpu_library import lib  # noqa: F401 (a fixture)
from tests.python.vllm_standins import compiled_whole, fresh, va  # noqa: F401 (fresh: autouse)
from vllm.model_executor.layers.vocab_parallel_embedding import (ParallelLMHead, UnquantizedEmbeddingMethod,
                                                                 VocabParallelEmbedding)
from vllm.model_executor.model_loader import base_loader

G = va.g


@pytest.fixture(autouse=True)
def ops(lib, monkeypatch):  # noqa: F811
    va._define()
    monkeypatch.setattr(va, "_ignore_load", lambda param, loaded_weight: None, raising=False)
    yield


def config(layout="mma", verify=True):
    c = va.PelkConfig()
    c.opts = {"layout": layout, "exact": False, "verify": verify, "fraction": 1.0, "kv": "off"}
    c._vc = None
    return c


def table(rows, dim, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(rows, dim, generator=g) * 0.02).to(torch.bfloat16)


class Asking:
    def __init__(self, c, saved=None):
        self.c, self.saved = c, saved

    def get_quant_method(self, layer, prefix):
        return va.PelkEmbeddingMethod(self.c, isinstance(layer, ParallelLMHead), self.saved, prefix)


def finish(*layers):
    base_loader.process_weights_after_loading(torch.nn.ModuleList(layers), None, torch.device("cpu"))


def test_rows_to_a_multiple_of_64_on_the_meta_device():
    c = config()
    e = VocabParallelEmbedding(50257, 1024, params_dtype=torch.bfloat16, quant_config=Asking(c), prefix="")
    assert e.quant_method.rows == 50304 and e.weight.shape == (50304, 1024) and e.weight.is_meta
    assert (e.weight.input_dim, e.weight.output_dim) == (1, 0) and e.quant_method.name() == "embed_tokens"
    small = VocabParallelEmbedding(128, 64, params_dtype=torch.bfloat16, quant_config=Asking(c), prefix="m.e")
    assert small.quant_method.rows == 128 and small.quant_method.name() == "m.e"


def test_a_table_of_another_dtype_is_refused_before_any_weight():
    with pytest.raises(ValueError) as e:
        VocabParallelEmbedding(128, 64, params_dtype=torch.float16, quant_config=Asking(config()), prefix="")
    assert str(e.value) == "pelk: embed_tokens: torch.float16, bf16 only"


@pytest.mark.parametrize("shape, text", [([128, 64], None),
                                         ([128, 32], "pelk: m.e: the save's pack is [128, 32], vLLM's layer [128, 64]")])
def test_a_save_s_table_gets_placeholders_of_its_shape(monkeypatch, shape, text):
    made = []
    monkeypatch.setattr(va, "_placeholders", lambda layer, layout: made.append(layout), raising=False)
    make = Asking(config(), {"shape": shape, "layout": "mma12"})
    if text is None:
        e = VocabParallelEmbedding(100, 64, params_dtype=torch.bfloat16, quant_config=make, prefix="m.e")
        assert made == ["mma12"] and "weight" not in dict(e.named_parameters())
        assert e.quant_method.uses_meta_device is False
        return
    with pytest.raises(ValueError) as e:
        VocabParallelEmbedding(100, 64, params_dtype=torch.bfloat16, quant_config=make, prefix="m.e")
    assert str(e.value) == text and made == []


@pytest.mark.parametrize("layout, words", [("mma", 3), ("mma12", 4)])
def test_a_loaded_table_is_packed_gathered_and_multiplied(layout, words):
    c = config(layout)
    e = VocabParallelEmbedding(100, 64, params_dtype=torch.bfloat16, quant_config=Asking(c), prefix="m.embed_tokens")
    w = table(100, 64)
    e.weight.weight_loader(e.weight, w)
    finish(e)
    assert len(e.pelk_words) == words and e.pelk_out == 128 and e.weight.shape == (0, 64)
    assert isinstance(e.pelk_a, torch.Tensor) and e.pelk_verified is True and not hasattr(e, "pelk_exact")
    ids = torch.tensor([[0, 99], [5, 5]])
    assert torch.equal(e(ids), F.embedding(ids, w))
    x = table(3, 64, seed=1) * 50
    got = e.quant_method.apply(e, x)
    assert got.shape == (3, 128)
    torch.testing.assert_close(got, F.linear(x, F.pad(w, (0, 0, 0, 28))), rtol=2 ** -7, atol=2 ** -7)


def test_the_method_s_forwards_are_the_trace_module_s_and_compile_whole():
    assert (va.PelkEmbeddingMethod.__dict__["embedding"], va.PelkEmbeddingMethod.__dict__["apply"]) == (
        va._trace.embedding_method_lookup, va._trace.embedding_method_logits)
    e = VocabParallelEmbedding(100, 64, params_dtype=torch.bfloat16, quant_config=Asking(config()), prefix="m.e")
    w = table(100, 64)
    e.weight.weight_loader(e.weight, w)
    finish(e)
    ids = torch.tensor([[0, 99], [5, 5]])
    rows, ops = compiled_whole(e, ids)
    assert ops == ["pelk.vllm_embed"] and torch.equal(rows, F.embedding(ids, w))
    x = table(3, 64, seed=1)
    logits, ops = compiled_whole(lambda t: e.quant_method.apply(e, t), x)
    assert ops == ["pelk.vllm_logits"] and torch.equal(logits, e.quant_method.apply(e, x))


def test_a_tied_head_shares_the_packed_embedding():
    c = config()
    e = VocabParallelEmbedding(256, 64, params_dtype=torch.bfloat16, quant_config=Asking(c), prefix="model.embed_tokens")
    head = ParallelLMHead(256, 64, params_dtype=torch.bfloat16, quant_config=Asking(c), prefix="lm_head")
    head = head.tie_weights(e)
    assert head.quant_method.src is e and head.weight.shape == (0, 64)
    head.weight.weight_loader(head.weight, table(256, 64, seed=9))  # the checkpoint's head tensor is ignored
    w = table(256, 64)
    e.weight.weight_loader(e.weight, w)
    finish(e, head)
    assert head.pelk_data is e.pelk_data and head.pelk_words == e.pelk_words and head.pelk_words is not e.pelk_words
    assert list(va._PACKS) == ["model.embed_tokens", "lm_head"]
    x = table(2, 64, seed=1) * 50
    torch.testing.assert_close(head.quant_method.apply(head, x), F.linear(x, w), rtol=2 ** -7, atol=2 ** -7)


@pytest.mark.parametrize("embedding", ["vLLM's", "a save's head"])
def test_a_head_left_to_vllm_gets_vllm_s_tie(embedding):
    c = config()
    e = VocabParallelEmbedding(256, 64, params_dtype=torch.bfloat16)
    saved = {"shape": [256, 64], "layout": "mma"} if embedding == "a save's head" else None
    if saved is not None:
        e = VocabParallelEmbedding(256, 64, params_dtype=torch.bfloat16, quant_config=Asking(c))
        head = ParallelLMHead(256, 64, params_dtype=torch.bfloat16)
        head.quant_method = va.PelkEmbeddingMethod(c, True, saved, "lm_head")
    else:
        head = ParallelLMHead(256, 64, params_dtype=torch.bfloat16, quant_config=Asking(c), prefix="lm_head")
    m = head.quant_method
    head = head.tie_weights(e)
    assert type(head.quant_method) is UnquantizedEmbeddingMethod and head.weight is e.weight and m.src is None


def test_a_twin_shares_one_pack(caplog):
    c = config()
    c.untied_by_checkpoint = True
    make = Asking(c)
    e = VocabParallelEmbedding(256, 64, params_dtype=torch.bfloat16, quant_config=make, prefix="model.embed_tokens")
    head = ParallelLMHead(256, 64, params_dtype=torch.bfloat16, quant_config=make, prefix="lm_head")
    c.tables = [va.weakref.ref(e), va.weakref.ref(head)]
    w = table(256, 64)
    e.weight.weight_loader(e.weight, w)
    with caplog.at_level(logging.INFO, logger="vllm.pelk"):
        head.weight.weight_loader(head.weight, w.clone())
    assert head.pelk_data is e.pelk_data and head.weight.shape == (0, 64)
    assert "pelk: lm_head holds the same table as the embedding or LM head packed before it: one pack" in \
        caplog.messages
    other = ParallelLMHead(256, 64, params_dtype=torch.bfloat16, quant_config=make, prefix="mtp.lm_head")
    other.weight.weight_loader(other.weight, table(256, 64, seed=4))
    assert other.pelk_data is not e.pelk_data  # another table: packed on its own


def test_sharing_from_a_table_that_is_not_packed():
    c = config()
    head = ParallelLMHead(256, 64, params_dtype=torch.bfloat16)
    m = va.PelkEmbeddingMethod(c, True, None, "lm_head")
    with pytest.raises(RuntimeError) as e:
        m.share(head, VocabParallelEmbedding(256, 64, params_dtype=torch.bfloat16), "lm_head")
    assert str(e.value) == ("pelk: lm_head is tied to an embedding that is not packed: the checkpoint gave it no "
                            "weight")
    assert head.weight.shape == (256, 64) and not hasattr(head, "pelk_words")


@pytest.mark.parametrize("rows, layout", [(50257, "mma"), (128, "mma12")])
def test_pack_loaded_takes_a_table_vllm_built(rows, layout):
    c = config(layout)
    e = VocabParallelEmbedding(rows, 64, params_dtype=torch.bfloat16)
    e.weight.data.copy_(F.pad(table(rows, 64), (0, 0, 0, e.weight.shape[0] - rows)))
    e.weight.data = e.weight.data[:rows]  # as a table of rows that are no multiple of 64
    m = va.PelkEmbeddingMethod(c, False, None, "model.embed_tokens")
    m.uses_meta_device = False
    w = e.weight.data.clone()
    m.pack_loaded(e, "model.embed_tokens")
    assert e.quant_method is m and e.use_fused_embedding is False and c.tables[-1]() is e
    assert e.pelk_out == va._padded(rows) and len(e.pelk_words) == (4 if layout == "mma12" else 3)
    ids = torch.tensor([0, rows - 1, 7])
    assert torch.equal(e(ids), F.embedding(ids, w))


def test_out_of_memory_while_packing_a_table(monkeypatch):
    c = config()
    cause = torch.OutOfMemoryError("CUDA out of memory")
    monkeypatch.setattr(G, "pack_mma", lambda w: (_ for _ in ()).throw(cause))
    e = VocabParallelEmbedding(128, 64, params_dtype=torch.bfloat16)
    m = va.PelkEmbeddingMethod(c, False, None, "model.embed_tokens")
    with pytest.raises(torch.OutOfMemoryError) as err:
        m.pack_loaded(e, "model.embed_tokens")
    assert err.value.__cause__ is cause and str(err.value).startswith("pelk: model.embed_tokens: out of GPU memory")
    assert e.quant_method is not m and c.tables == []


# ---- a packed save's table, decoded once --------------------------------------------------------

@pytest.mark.parametrize("rows, shape, zeroed", [(100, [100, 64], True), (128, [128, 64], False)])
def test_a_save_s_table_decoded_into_vllm_s_weight(monkeypatch, rows, shape, zeroed):
    w = table(rows, 64)
    p = G.pack_mma(va._zero_rows(w, 128))
    seen = []

    def placeholders(layer, layout):
        for name in va.BUFFERS[layout]:
            layer.register_parameter(name, torch.nn.Parameter(torch.empty(0, dtype=torch.uint8),
                                                              requires_grad=False))

    def saved_pack(layer, e, verify, out=None):
        seen.append(verify)
        out.copy_(G.mma_unpack(p)[:out.shape[0]])
        return p
    monkeypatch.setattr(va, "_placeholders", placeholders, raising=False)
    monkeypatch.setattr(va, "_saved_pack", saved_pack, raising=False)
    c = config()
    m = va.PelkSavedEmbeddingMethod(c, {"shape": shape, "layout": "mma"})
    e = VocabParallelEmbedding(100, 64, params_dtype=torch.bfloat16, quant_method=m)
    e.weight.data.fill_(1)
    m.process_weights_after_loading(e)
    assert torch.equal(e.weight[:shape[0]], w[:shape[0]]) and e.pelk_decoded is True and seen == [True]
    assert torch.count_nonzero(e.weight[shape[0]:]) == 0 and (shape[0] < 128) == zeroed
    assert not any(n.startswith("pelk_") for n, _ in e.named_parameters())
    m.process_weights_after_loading(e)
    assert seen == [True]  # once


@pytest.mark.parametrize("shape", [[130, 64], [128, 32]])
def test_a_save_s_table_of_another_shape(monkeypatch, shape):
    monkeypatch.setattr(va, "_placeholders", lambda layer, layout: None, raising=False)
    monkeypatch.setattr(va, "_saved_pack", lambda *a, **k: pytest.fail("decoded"), raising=False)
    m = va.PelkSavedEmbeddingMethod(config(), {"shape": shape, "layout": "mma"})
    e = VocabParallelEmbedding(100, 64, params_dtype=torch.bfloat16, quant_method=m)
    with pytest.raises(ValueError) as err:
        m.process_weights_after_loading(e)
    assert str(err.value) == f"pelk: : the save's pack is {shape}, vLLM's layer [128, 64]"
