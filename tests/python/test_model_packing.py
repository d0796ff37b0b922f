"""Packing transformers models in place: merging the projections, the layout choice, replacing the
modules, sizing the scratch, and whole tiny Qwen3 and Llama models packed by `compress` computing
the logits of the unpacked transformers model (bit for bit when exact)."""

import subprocess

import pytest
import torch
from torch import nn

from conftest import BUILD
from pelk_gpu import _device
from pelk_gpu import format as fm
from pelk_gpu import kernels as K
from pelk_gpu import model as pm
from tests.fixtures import packed_models as F

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")
LAST = 2 ** 63 - 1
PROMPT = torch.tensor([[5, 17, 200, 3, 99, 42, 7]])


@pytest.fixture(scope="module", autouse=True)
def library():
    F.gpu_library()


def logits(model, ids=PROMPT):
    with torch.no_grad():
        return model(ids).logits.float()


@pytest.fixture(scope="module")
def references():
    """Logits of each unpacked tiny model in bf16 and in float32, by family and tying."""
    out = {}
    for family, tied in (("qwen3", False), ("llama", False), ("qwen3", True)):
        model = F.tiny_model(family, tie_word_embeddings=tied)
        out[family, tied] = logits(model), logits(model.float())
    return out


def tolerance(bf16, f32):
    return 2 * (bf16 - f32).abs().max().item() + 2 ** -9 * bf16.abs().max().item()


# ---- merging -----------------------------------------------------------------------------------------

def test_merging_a_decoder():
    model = F.tiny_model("qwen3", num_hidden_layers=3, num_key_value_heads=1, attention_bias=True)
    attn = model.model.layers[0].self_attn
    q, k, v = attn.q_proj.weight.clone(), attn.k_proj.weight.clone(), attn.v_proj.weight.clone()
    bias = torch.cat([attn.q_proj.bias, attn.k_proj.bias, attn.v_proj.bias]).clone()
    found = pm.groups(model)
    assert [(type(o).__name__, n) for o, n in found] == [("Qwen3Attention", fm.GROUPS[0]), ("Qwen3MLP", fm.GROUPS[1])] * 3
    assert pm.merge_linears(model) == 6 and pm.merge_linears(model) == 0
    merged = attn.merged
    assert merged.sizes == [256, 128, 128] and isinstance(attn.k_proj, pm.Part) and attn.k_proj.group == [merged]
    assert torch.equal(merged.lin.weight, torch.cat([q, k, v])) and torch.equal(merged.lin.bias, bias)
    assert not merged.lin.weight.requires_grad and model.model.layers[2].mlp.merged.sizes == [256, 256]


class OwnForward(nn.Linear):
    def forward(self, x):
        return super().forward(x)


def test_groups_that_do_not_merge():
    model = F.tiny_model("qwen3", num_hidden_layers=3)
    layers = model.model.layers
    old = layers[0].self_attn.q_proj
    layers[0].self_attn.q_proj = OwnForward(old.in_features, old.out_features, bias=False, dtype=torch.bfloat16)
    del layers[1].self_attn.v_proj
    del layers[2].mlp
    names = [(i, n) for i, layer in enumerate(layers) for o, n in pm.groups(model) if o in list(layer.modules())]
    assert names == [(0, fm.GROUPS[1]), (1, fm.GROUPS[1]), (2, fm.GROUPS[0])]
    layers[0].mlp.up_proj.bias = nn.Parameter(torch.zeros(256, dtype=torch.bfloat16))
    layers[2].self_attn.k_proj.weight.data = layers[2].self_attn.k_proj.weight.data.float()
    # found, but merged only where every member has a bias or none, and is packed (bf16, whole tiles)
    assert pm.merge_linears(model) == 1 and isinstance(layers[1].mlp.merged, pm.Merged)
    assert type(layers[0].mlp.gate_proj) is type(layers[2].self_attn.q_proj) is nn.Linear
    with pytest.raises(AssertionError):
        pm.stack([layers[0].mlp.gate_proj, layers[0].mlp.up_proj])
    assert pm.groups(nn.Module()) == [] and pm.merge_linears(nn.Linear(2, 2)) == 0


def test_multimodal_decoder():
    outer, inner = nn.Module(), nn.Module()
    outer.model = inner
    inner.language_model = F.tiny_model("llama", num_hidden_layers=1).model
    assert pm.merge_linears(outer) == 2


# ---- the layout and the modules -------------------------------------------------------------------

@pytest.mark.parametrize("cc, memory, experts, want", [
    ((8, 6), 80 << 30, 0, "mma12"), ((8, 9), 80 << 30, 0, "mma"), ((8, 6), 80 << 30, 10, "mma"),
    ((9, 0), 80 << 30, 10, "mma12"), ((9, 0), None, 0, "mma")])
def test_auto_layout(monkeypatch, cc, memory, experts, want):
    from pelk_gpu import moe
    model = F.tiny_model("qwen3", tie_word_embeddings=True)
    linear = 2 * sum(m.weight.numel() for m in model.modules() if isinstance(m, nn.Linear)) + experts
    params = sum(p.numel() * p.element_size() for n, p in model.named_parameters()) - linear
    if memory is None:  # room for the mma layout only
        memory = 2 ** 31 + int(linear * 11.5 / 16 + params)
    monkeypatch.setattr(_device, "properties", lambda d=0: (memory, cc))
    monkeypatch.setattr(moe, "packable_bytes", lambda m: experts)
    seen = []
    real = K.best_layout
    monkeypatch.setattr(K, "best_layout", lambda *a, **k: seen.append((a, k)) or real(*a, **k))
    layout, why = pm.auto_layout(model)
    assert layout == want and (memory > 2 ** 32 or why.startswith("only the mma layout fits"))
    assert seen == [((linear, params, 1, 0), {"moe": experts > 0})]
    assert "lm_head.weight" not in dict(model.named_parameters())  # the tied copy is named once


def test_auto_layout_counts_tied_names_and_odd_shapes(monkeypatch):
    model = F.tiny_model("qwen3", num_hidden_layers=1)
    model.extra = nn.Linear(16, 96, bias=False, dtype=torch.bfloat16)  # 96 rows: not packable
    seen = []
    monkeypatch.setattr(K, "best_layout", lambda *a, **k: seen.append(a) or ("mma", ""))
    pm.auto_layout(model, 2, 1)
    plain = 2 * sum(m.weight.numel() for m in model.modules() if type(m) is nn.Linear and m is not model.extra)
    total = sum(p.numel() * 2 for p in model.parameters())
    model.all_tied_weights_keys = {"lm_head.weight": "model.embed_tokens.weight"}
    pm.auto_layout(model, 2, 1)
    assert seen == [(plain, total - plain, 2, 1), (plain, total - plain - 256 * 128 * 2, 2, 1)]


def test_pack_modules_shares_and_declines():
    model = F.tiny_model("qwen3", num_hidden_layers=1, tie_word_embeddings=True)
    layer = model.model.layers[0]
    layer.mlp.up_proj.weight = layer.mlp.gate_proj.weight  # two Linears on one tensor
    layer.self_attn.o_proj = OwnForward(256, 128, bias=False, dtype=torch.bfloat16)
    layer.self_attn.q_proj.weight.data = layer.self_attn.q_proj.weight.data.float()
    made = []

    def pack_fn(w, linear):
        made.append((tuple(w.shape), linear))
        return pm.pack(w, linear, "mma12")
    cache = pm.pack_modules(model, pack_fn, lambda m: m.weight.device, exact=True)
    assert type(model.model.embed_tokens) is pm.GEmbedding and type(model.lm_head) is pm.GLinear
    assert type(model.lm_head.p) is K.Mma12 and type(model.model.embed_tokens.p) is K.Fast
    assert layer.mlp.up_proj is not layer.mlp.gate_proj and layer.mlp.up_proj.p is layer.mlp.gate_proj.p
    assert type(layer.self_attn.o_proj) is OwnForward and type(layer.self_attn.q_proj) is nn.Linear
    assert layer.mlp.down_proj.exact and None in cache.values() and len(made) == len(cache)
    assert made.count(((256, 128), False)) == 1 and model.lm_head.p is not model.model.embed_tokens.p
    assert pm.pack_modules(model, pack_fn, lambda m: m.weight.device) == {(
        layer.self_attn.q_proj.weight.data_ptr(), layer.self_attn.q_proj.weight.device, True): None}


def test_set_scratch(monkeypatch):
    model = F.tiny_model("qwen3", num_hidden_layers=1)
    pm.pack_modules(model, lambda w, linear: pm.pack(w, linear, "mma"), lambda m: m.weight.device)
    dev = model.lm_head.p.core.device
    made = []
    real = torch.empty
    monkeypatch.setattr(pm.torch, "empty", lambda *a, **k: made.append(a) or real(*a, **k))
    monkeypatch.setattr(pm.Scratch, "buf", {})
    monkeypatch.setattr(pm.Scratch, "graphed", set())
    monkeypatch.setattr(pm.Scratch, "replaced", [])
    pm.set_scratch(model, False)
    assert made == [(256 * 128 + pm.MARGIN,)]
    pm.set_scratch(model, True)
    assert len(made) == 1  # the same need: the tensor stays
    first = pm.Scratch.buf[dev]
    monkeypatch.setattr(pm, "SCRATCH", 1000)
    pm.Scratch.graphed.add(dev)
    pm.set_scratch(model, False)  # each layer needs SCRATCH at most: the tensor stays
    assert len(made) == 1
    pm.set_scratch(model, True)  # whole matrices; the tensor a graph may hold is kept
    assert len(made) == 1
    layer = model.model.layers[0]
    monkeypatch.setattr(layer.mlp.up_proj, "early", 100)  # may take the side stream: room for two
    monkeypatch.setattr(pm, "SCRATCH", 2 ** 27)
    pm.set_scratch(model, False)
    assert made[1:] == [(2 * 256 * 128 + pm.MARGIN,)] and pm.Scratch.replaced == [first] and not pm.Scratch.graphed


# ---- whole models ------------------------------------------------------------------------------------

@pytest.mark.parametrize("family, tied", [("qwen3", False), ("llama", False), ("qwen3", True)])
def test_exact_models_give_the_same_logits(references, family, tied):
    model = F.tiny_model(family, tie_word_embeddings=tied)
    assert pm.compress(model, exact=True) is model
    assert not hasattr(model.model.layers[0].self_attn, "merged")
    assert all(type(m) is not nn.Linear for m in model.modules())
    assert type(model.model.embed_tokens) is pm.GEmbedding and model.lm_head.exact
    assert torch.equal(logits(model), references[family, tied][0])


def script(bands):
    """Way answers for every matrix: the same bands by row count."""
    def way(p, gpu, M):
        for last, code in bands:
            if M <= last:
                return code, last
        return K.DECODE, LAST
    return way


@pytest.mark.parametrize("family, layout, bands", [
    ("qwen3", "auto", []), ("llama", "mma", [(2, K.GEMM), (4, K.X1), (LAST, K.DECODE)]),
    ("qwen3", "mma12", [(1, K.X2), (3, K.X3), (6, K.GEMM), (LAST, K.X1)])])
def test_default_models_within_tolerance(references, monkeypatch, family, layout, bands):
    if bands:
        monkeypatch.setattr(K, "way", script(bands))
    model = F.tiny_model(family)
    pm.compress(model, layout=layout)
    assert isinstance(model.model.layers[1].mlp.merged.lin, pm.GLinear)
    packs = {type(m.p) for m in model.modules() if isinstance(m, pm.GLinear)}
    assert packs == {K.Mma12} if layout != "mma" else packs <= {K.Mma, K.Mma12}
    bf16, f32 = references[family, False]
    for ids in (PROMPT, PROMPT[:, :1], PROMPT[:, :3]):
        got, want = logits(model, ids), bf16[:, :ids.shape[1]]
        assert (got - want).abs().max().item() <= tolerance(want, f32[:, :ids.shape[1]]), ids


def test_compressed_model_is_saved_and_verified(tmp_path):
    engine = BUILD / "engine" / "pelk-engine"
    from tests.fixtures.tiny_models import make_tiny_model
    import transformers as tf
    src = make_tiny_model("qwen3", tmp_path / "src", num_hidden_layers=1)
    model = pm.compress(tf.AutoModelForCausalLM.from_pretrained(str(src), dtype=torch.bfloat16))
    out = fm.save_pretrained(model, tmp_path / "save")
    assert fm.check_files(str(out), fm.read_manifest(out))[1] == 0
    if not engine.exists():
        pytest.skip(f"{engine} is not built")
    run = subprocess.run([str(engine), "verify", str(out)], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
