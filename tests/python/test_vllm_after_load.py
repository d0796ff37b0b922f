"""The after-load pass: vLLM's loader step wrapped once, the configuration found behind the layers,
the mixers' Linears and the tables vLLM built without the configuration packed (a tied pair once),
the two report lines, and the exact row comparison of a packed table, on the simulated device."""

import logging
import types

import pytest
import torch
import torch.nn.functional as F

from tests.fixtures.gpu_library import lib  # noqa: F401 (a fixture)
from tests.python.vllm_standins import fresh, module, va  # noqa: F401 (fresh: autouse)
from vllm.model_executor.layers.linear import RowParallelLinear, UnquantizedLinearMethod
from vllm.model_executor.layers.vocab_parallel_embedding import ParallelLMHead, VocabParallelEmbedding
from vllm.model_executor.model_loader import base_loader

G = va.g


@pytest.fixture(autouse=True)
def ops(lib, monkeypatch):  # noqa: F811
    va._define()
    monkeypatch.setattr(base_loader, "process_weights_after_loading", base_loader.process_weights_after_loading)
    yield


def config(exact=False, compiled=False, plan=(True, True, None), fraction=1.0, layout="mma"):
    c = va.PelkConfig()
    c.opts = {"layout": layout, "exact": exact, "verify": True, "fraction": fraction, "kv": "off"}
    c._vc, c.compiled, c.plan = None, compiled, plan
    return c


def bf16(rows, cols, seed=0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(rows, cols, generator=g) * 0.02).to(torch.bfloat16)


def records(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "vllm.pelk"]


# ---- the hook and the pass ----------------------------------------------------------------------

def test_the_hook_wraps_vllm_s_step_once(monkeypatch):
    seen = []
    monkeypatch.setattr(base_loader, "process_weights_after_loading", lambda m, c, d: seen.append(("vllm", m)))
    monkeypatch.setattr(va, "_after_load", lambda model: seen.append(("pass", model)))
    va._hook_load()
    wrapper = base_loader.process_weights_after_loading
    va._hook_load()
    assert base_loader.process_weights_after_loading is wrapper and wrapper.pelk is True
    assert wrapper.__qualname__ == "_hook_load.<locals>.process_weights_after_loading"
    assert wrapper(model="m", model_config=None, target_device="cpu") is None
    assert seen == [("vllm", "m"), ("pass", "m")]


class Holder(torch.nn.Module):
    def __init__(self, qc, *children):
        super().__init__()
        self.quant_config = qc
        self.parts = torch.nn.ModuleList(children)


@pytest.mark.parametrize("tables, lins, line", [
    (["model.embed_tokens and lm_head (one pack)", "x"], ["a", "b", "c"],
     "model.embed_tokens and lm_head (one pack), x; 3 Linears"),
    ([], ["a"], "1 Linears"),
    (["lm_head"], [], "lm_head"),
    ([], [], None),
])
def test_the_report_lines(monkeypatch, caplog, tables, lins, line):
    caplog.set_level(logging.INFO)
    c = config()
    order = []
    monkeypatch.setattr(va, "_after_load_tables", lambda model, cfg: order.append(("tables", cfg,
                                                                                  torch.is_grad_enabled())) or tables)
    monkeypatch.setattr(va, "_after_load_linears", lambda model, cfg: order.append(("linears", cfg,
                                                                                   torch.is_grad_enabled())) or lins)
    big = VocabParallelEmbedding(4096, 64, params_dtype=torch.bfloat16)
    small = VocabParallelEmbedding(4095, 64, params_dtype=torch.bfloat16)
    va._after_load(Holder(None, Holder(c, big, small)))
    want = [] if line is None else [f"pelk: packed once loaded (vLLM builds them without a quantization config): "
                                    f"{line}"]
    assert records(caplog) == want + ["pelk: as vLLM runs them: parts.0.parts.0"]
    assert order == [("tables", c, False), ("linears", c, False)] and torch.is_grad_enabled()


def test_a_table_that_is_the_model_is_named_by_its_class(monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    monkeypatch.setattr(va, "_after_load_tables", lambda model, cfg: [])
    monkeypatch.setattr(va, "_after_load_linears", lambda model, cfg: [])
    e = ParallelLMHead(8192, 64, params_dtype=torch.bfloat16)
    e.quant_config = config()
    va._after_load(e)
    assert records(caplog) == ["pelk: as vLLM runs them: ParallelLMHead"]


def test_the_configuration_behind_the_layers(monkeypatch, caplog):
    caplog.set_level(logging.INFO)
    passes = []
    monkeypatch.setattr(va, "_after_load_tables", lambda model, cfg: passes.append(cfg) or [])
    monkeypatch.setattr(va, "_after_load_linears", lambda model, cfg: [])

    class Quant:
        pass
    inner, later = config(), config()
    q = Quant()
    q.pelk = inner
    monkeypatch.setattr(va, "vllm_weights", module("vllm_weights", PelkQuantConfig=Quant))
    # the first module with a configuration decides; an unresolved one means no pass
    for first, found in ((q, inner), (None, later), (object(), later), (va.PelkConfig(), None)):
        passes.clear()
        va._after_load(Holder(None, Holder(first), Holder(later)))
        assert passes == ([] if found is None else [found])
    assert va._pelk_config(inner) is inner and va._pelk_config(q) is inner and va._pelk_config(None) is None
    monkeypatch.setattr(va, "vllm_weights", None)
    assert va._pelk_config(q) is None
    assert records(caplog) == []


# ---- the mixers' Linears ------------------------------------------------------------------------

class MambaMixer(torch.nn.Module):
    def __init__(self, *layers):
        super().__init__()
        for i, layer in enumerate(layers):
            setattr(self, f"proj{i}", layer)


class OtherMixer(MambaMixer):
    pass


class Block(torch.nn.Module):
    def __init__(self, layer):
        super().__init__()
        self.proj0 = layer


class Picky(UnquantizedLinearMethod):
    pass


def mixer_linear(O=1024, K=1024, bias=False, skip=False):
    lin = RowParallelLinear(K, O, bias=bias, skip_bias_add=skip, params_dtype=torch.bfloat16, return_bias=False)
    lin.weight.data.copy_(bf16(O, K))
    return lin


class Model(torch.nn.Module):
    def __init__(self, **parts):
        super().__init__()
        for k, v in parts.items():
            setattr(self, k, v)


@pytest.mark.parametrize("make, kw, packed", [
    (MambaMixer, {}, True),
    (MambaMixer, {"K": 1008}, False),
    (MambaMixer, {"K": 1000, "O": 1088}, False),
    (OtherMixer, {}, False),
    (Block, {}, False),
    ("picky", {}, False),
    ("exact compiled bias", {}, False),
    ("exact compiled bias skipped", {}, True),
    ("exact eager bias", {}, True),
    ("outside the fraction", {}, False),
])
def test_which_mixer_linears_are_packed(monkeypatch, make, kw, packed):
    took = []
    monkeypatch.setattr(va.PelkLinearMethod, "pack_loaded", lambda self, layer, name: took.append(name))
    exact = isinstance(make, str) and make.startswith("exact")
    lin = mixer_linear(bias="bias" in str(make), skip="skipped" in str(make), **kw)
    if make == "picky":
        lin.quant_method = Picky()
    parent = make if isinstance(make, type) else MambaMixer
    c = config(exact=exact, compiled="compiled" in str(make), fraction=0.5 if make == "outside the fraction" else 1.0)
    model = Model(layers=torch.nn.ModuleList([Model(mixer=parent(lin)), Model(mixer=MambaMixer())]))
    name = "layers.0.mixer.proj0"  # layer 0 lies outside fraction 0.5
    assert va._after_load_linears(model, c) == ([name] if packed else [])
    assert took == ([name] if packed else [])
    assert isinstance(lin.quant_method, va.PelkLinearMethod) is packed


def test_a_plain_linear_stays_while_the_towers_are_off(monkeypatch):
    monkeypatch.setattr(va.PelkLinearMethod, "pack_loaded", lambda self, layer, name: pytest.fail(name))
    plain = torch.nn.Linear(2048, 2048, dtype=torch.bfloat16)
    lm = Model(mixer=MambaMixer())
    model = Model(tower=plain, lm=lm)
    model.get_language_model = lambda: lm
    assert va._towers_on() is False and va._after_load_linears(model, config()) == []


@pytest.mark.parametrize("get, want", [(None, None), ("raises", None), ("itself", None), ("lm", "lm"),
                                       ("not a module", None)])
def test_language_model(get, want):
    lm = Model()
    model = Model(lm=lm)

    def raises():
        raise RuntimeError("no")
    if get is not None:
        model.get_language_model = {"raises": raises, "itself": lambda: model, "lm": lambda: lm,
                                    "not a module": lambda: "x"}[get]
    assert va._language_model(model) is (lm if want else None)


@pytest.mark.parametrize("w, cols, want", [
    (None, 16, False), (torch.zeros(32, dtype=torch.bfloat16), 16, False),
    (torch.zeros(0, 32, dtype=torch.bfloat16), 16, False), (torch.zeros(4, 32, dtype=torch.float16), 16, False),
    (torch.zeros(4, 32), 16, False), (torch.zeros(4, 24, dtype=torch.bfloat16), 16, False),
    (torch.zeros(4, 24, dtype=torch.bfloat16), 8, True), (torch.zeros(4, 32, dtype=torch.bfloat16), 16, True),
])
def test_bf16_matrix(w, cols, want):
    assert va._bf16_matrix(w, cols) is want


def test_bf16_matrix_wants_the_gpu(monkeypatch):
    monkeypatch.setattr(va._device, "simulated", lambda: False)
    assert va._bf16_matrix(torch.zeros(4, 32, dtype=torch.bfloat16)) is False


def test_a_mixer_linear_computes_from_its_pack_after_load(caplog):
    caplog.set_level(logging.INFO)
    lin = mixer_linear()
    w = lin.weight.data.clone()
    model = Model(layers=torch.nn.ModuleList([Model(mixer=MambaMixer(lin))]))
    model.quant_config = config()
    va._hook_load()
    base_loader.process_weights_after_loading(model, None, torch.device("cpu"))
    assert isinstance(lin.quant_method, va.PelkLinearMethod) and lin.weight.numel() == 0 and lin.pelk_out == 1024
    x = bf16(3, 1024, seed=1)
    torch.testing.assert_close(lin(x), F.linear(x, w), rtol=2 ** -7, atol=2 ** -7)
    assert records(caplog) == ["pelk: packed once loaded (vLLM builds them without a quantization config): 1 Linears"]
    base_loader.process_weights_after_loading(model, None, torch.device("cpu"))  # nothing to pack again
    assert len(records(caplog)) == 1


# ---- the tables ---------------------------------------------------------------------------------

def tied(rows=4096, dim=64, head_first=False):
    e = VocabParallelEmbedding(rows, dim, params_dtype=torch.bfloat16)
    head = ParallelLMHead(rows, dim, params_dtype=torch.bfloat16)
    e.weight.data.copy_(bf16(rows, dim))
    head.tie_weights(e)
    if head_first:
        return Model(lm_head=head, model=Model(embed_tokens=e)), e, head
    return Model(model=Model(embed_tokens=e), lm_head=head), e, head


@pytest.mark.parametrize("head_first", [False, True])
def test_a_tied_pair_is_packed_once(caplog, head_first):
    caplog.set_level(logging.INFO)
    model, e, head = tied(head_first=head_first)
    w = e.weight.data.clone()
    c = config()
    assert va._after_load_tables(model, c) == ["model.embed_tokens and lm_head (one pack)"]
    assert e.quant_method.head is False and head.quant_method.head is True
    assert head.pelk_data is e.pelk_data and head.pelk_words == e.pelk_words and list(va._PACKS) == [
        "model.embed_tokens", "lm_head"]
    assert [r() for r in c.tables] == [e, head] and e.use_fused_embedding is False
    ids = torch.tensor([0, 4095, 7])
    assert torch.equal(e(ids), F.embedding(ids, w))
    assert records(caplog) == []


def test_tables_that_stay_are_noted_once(caplog):
    caplog.set_level(logging.INFO)
    c = config()
    head = ParallelLMHead(2048, 64, params_dtype=torch.bfloat16)
    head.weight.data.copy_(bf16(2048, 64))
    model = Model(lm_head=head)
    assert va._after_load_tables(model, c) == [] and va._after_load_tables(model, c) == []
    assert records(caplog) == ["pelk: lm_head stays as vLLM runs it (its 2048 rows are too few to gain from packing)"]
    assert type(head.quant_method).__name__ == "UnquantizedEmbeddingMethod"


@pytest.mark.parametrize("flag, stays", [(True, True), (1, False), ("yes", False)])
def test_a_table_the_model_gathers_itself(caplog, flag, stays):
    caplog.set_level(logging.INFO)
    model, e, head = tied()
    model.model.replicated_embed = flag
    got = va._after_load_tables(model, config())
    if stays:
        assert got == [] and records(caplog) == [
            "pelk: model.embed_tokens, lm_head stay as vLLM runs them (the model gathers its rows from the bf16 table "
            "itself)"]
    else:
        assert got == ["model.embed_tokens and lm_head (one pack)"]


def test_a_group_whose_reason_is_the_plan_s_stays_without_a_note(caplog):
    caplog.set_level(logging.INFO)
    model, e, head = tied()
    assert va._after_load_tables(model, config(plan=(True, False, "the plan's reason"))) == []
    assert records(caplog) == [] and getattr(e, "pelk_words", None) is None


def test_tables_the_pass_leaves_to_others():
    e = VocabParallelEmbedding(4096, 64, params_dtype=torch.float16)
    cols = VocabParallelEmbedding(4096, 24, params_dtype=torch.bfloat16)
    assert va._after_load_tables(Model(a=e, b=cols), config()) == []


def test_same_rows_decodes_in_whole_blocks_and_stops_at_the_first_difference(monkeypatch):
    w = bf16(512, 64)
    w[300, 3] = 0.0
    e = VocabParallelEmbedding(512, 64, params_dtype=torch.bfloat16)
    e.weight.data.copy_(w)
    va.PelkEmbeddingMethod(config(), False, None, "e").pack_loaded(e, "e")
    asked = []
    real = G.mma_unpack
    monkeypatch.setattr(G, "mma_unpack", lambda p, out, r, n: asked.append((r, n, out.numel())) or real(p, out, r, n))
    assert va._same_rows(e, w) is True and asked == [(0, 512, 512 * 64)]
    monkeypatch.setattr(va, "ROWS_AT_ONCE", 128 * 64 + 5)
    asked.clear()
    other = w.clone()
    other[300, 3] = -0.0
    assert va._same_rows(e, other) is False and asked == [(0, 128, 128 * 64), (128, 128, 128 * 64),
                                                          (256, 128, 128 * 64)]
    monkeypatch.setattr(va, "ROWS_AT_ONCE", 10)
    asked.clear()
    assert va._same_rows(e, w) is True and [a[:2] for a in asked] == [(r, 64) for r in range(0, 512, 64)]


def test_pack_of():
    t = torch.zeros(1, dtype=torch.uint8)
    layer = types.SimpleNamespace(pelk_out=64, embedding_dim=128, pelk_data=t, pelk_a=t, pelk_b=t,
                                  pelk_words=[589505315, 0, 0, 0])
    p = va._pack_of(layer)
    assert isinstance(p, G.Mma12) and p.hb == 35 and p.shape == (64, 128) and p.data is t
