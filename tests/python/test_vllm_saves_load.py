"""Packed saves the package wrote, served through the fake vLLM's layers: placeholders take the
save's buffers whole, the loaded buffers are held to pelk.json's shape before any decode, and every
packed layer decodes bit for bit to the original weights (checked by each tensor's SHA-256 under
verify); a save's table that stays as vLLM runs it is decoded once into vLLM's weight."""

import pytest
import torch
import torch.nn.functional as F
from safetensors import safe_open

from tests.fixtures import packed_models as P
from tests.python.vllm_standins import fresh, va  # noqa: F401 (fresh: autouse)
from vllm.model_executor.layers.linear import MergedColumnParallelLinear, QKVParallelLinear, RowParallelLinear
from vllm.model_executor.layers.vocab_parallel_embedding import ParallelLMHead, VocabParallelEmbedding
from vllm.model_executor.model_loader import base_loader

pytestmark = pytest.mark.skipif(not P.have_gpu_library(), reason="needs the simulator and the GPU library built")
G = va.g
MERGED = {"q_proj": ("qkv_proj", "q"), "gate_proj": ("gate_up_proj", 0)}
PARTS = {"qkv_proj": ("q_proj", "k_proj", "v_proj"), "gate_up_proj": ("gate_proj", "up_proj")}


@pytest.fixture(scope="module")
def saves(tmp_path_factory):
    """{name: (save directory, transformers config, original weights)}: a Qwen3 in the mma layout with its
    tables packed, a Llama in the mma12 layout; q/k/v and gate/up merged in both."""
    P.gpu_library()
    from pelk_gpu import format as fm
    from pelk_gpu import kernels
    root = tmp_path_factory.mktemp("saves")
    out = {}
    for name, family, packer, layout, more in (("qwen3", "qwen3", kernels.pack_mma, "mma", {"vocab_size": 8192}),
                                               ("llama", "llama", kernels.pack_mma12, "mma12", {})):
        model = P.tiny_model(family, num_hidden_layers=1, **more)
        weights = {k: v.detach().clone() for k, v in model.state_dict().items()}
        P.pack_in_place(model, packer=packer)
        path = fm.save_pretrained(model, root / name, layout=layout, tables=name == "qwen3")
        out[name] = (path, model.config, weights)
    return out


@pytest.fixture(autouse=True)
def ops(saves):
    va._define()
    yield


def config(path, layout, verify=True, plan=(True, True, None)):
    from pelk_gpu import format as fm
    c = va.PelkConfig()
    c.manifest, c.dir = fm.read_manifest(str(path)), str(path)
    c.opts = {"layout": layout, "exact": False, "verify": verify, "fraction": 1.0, "kv": "off"}
    c._vc, c.plan = None, plan
    return c


def layers(c, tc):
    """The model's layers as vLLM builds them, asking `c` for each one's method, by their names."""
    H, I, hd = tc.hidden_size, tc.intermediate_size, tc.head_dim
    b = dict(params_dtype=torch.bfloat16, quant_config=c)
    out = {"model.embed_tokens": VocabParallelEmbedding(tc.vocab_size, H, prefix="model.embed_tokens", **b),
           "lm_head": ParallelLMHead(tc.vocab_size, H, prefix="lm_head", **b)}
    p = "model.layers.0."
    out[p + "self_attn.qkv_proj"] = QKVParallelLinear(H, hd, tc.num_attention_heads, tc.num_key_value_heads,
                                                      bias=False, prefix=p + "self_attn.qkv_proj", return_bias=False,
                                                      **b)
    out[p + "self_attn.o_proj"] = RowParallelLinear(tc.num_attention_heads * hd, H, bias=False,
                                                    prefix=p + "self_attn.o_proj", return_bias=False, **b)
    out[p + "mlp.gate_up_proj"] = MergedColumnParallelLinear(H, [I, I], bias=False, prefix=p + "mlp.gate_up_proj",
                                                             return_bias=False, **b)
    out[p + "mlp.down_proj"] = RowParallelLinear(I, H, bias=False, prefix=p + "mlp.down_proj", return_bias=False, **b)
    return out


def load(path, built, change=None):
    """vLLM's loader over the save's files, tensor by tensor; `change(name, tensor)` may alter a
    tensor or drop it (None) on its way. Then vLLM's after-load step."""
    for f in sorted(path.glob("*.safetensors")):
        with safe_open(str(f), "pt") as st:
            for name in st.keys():
                t = st.get_tensor(name)
                if change is not None:
                    t = change(name, t)
                    if t is None:
                        continue
                module, _, leaf = name.rpartition(".")
                owner, _, proj = module.rpartition(".")
                shard = ()
                if proj in MERGED:
                    module, shard = f"{owner}.{MERGED[proj][0]}", (MERGED[proj][1],)
                layer = built.get(module)
                if layer is None:
                    continue
                param = getattr(layer, leaf, None)
                if isinstance(param, torch.nn.Parameter):
                    param.weight_loader(param, t, *shard)
    base_loader.process_weights_after_loading(torch.nn.ModuleDict({k.replace(".", "_"): v for k, v in built.items()}),
                                              None, torch.device("cpu"))


def original(weights, name):
    owner, _, leaf = name.rpartition(".")
    if leaf in PARTS:
        return torch.cat([weights[f"{owner}.{p}.weight"] for p in PARTS[leaf]])
    return weights[name + ".weight"]


def decoded(layer, rows, cols):
    data, a, b = layer.pelk_data, layer.pelk_a, layer.pelk_b
    words = layer.pelk_words
    p = G.Mma12((rows, cols), data, a, b, int(words[0]) & 255) if len(words) == 4 else G.Mma((rows, cols), data, a, b,
                                                                                              words)
    return G.mma_unpack(p)


@pytest.mark.parametrize("name, layout", [("qwen3", "mma"), ("llama", "mma12"), ("llama", "mma")])
def test_a_save_serves_its_original_weights_bit_for_bit(saves, name, layout):
    path, tc, weights = saves[name]
    c = config(path, layout)
    built = layers(c, tc)
    load(path, built)
    for lname, layer in built.items():
        w = original(weights, lname)
        if isinstance(layer, VocabParallelEmbedding):
            ids = torch.tensor([0, 7, tc.vocab_size - 1])
            if isinstance(layer.quant_method, va.PelkEmbeddingMethod):
                assert torch.equal(decoded(layer, layer.pelk_out, w.shape[1])[:w.shape[0]].view(torch.int16),
                                   w.view(torch.int16)), lname
                if not isinstance(layer, ParallelLMHead):
                    assert torch.equal(layer(ids), w[ids]), lname
            else:
                assert torch.equal(layer.weight[:w.shape[0]], w), lname
            continue
        assert isinstance(layer.quant_method, va.PelkLinearMethod) and layer.weight.numel() == 0, lname
        assert (len(layer.pelk_words) == 4) is (layout == "mma12"), lname
        assert torch.equal(decoded(layer, *w.shape).view(torch.int16), w.view(torch.int16)), lname
        x = (torch.randn(5, w.shape[1], generator=torch.Generator().manual_seed(1)) * 0.5).to(torch.bfloat16)
        got = layer(x)
        assert torch.equal(got, F.linear(x, w)), lname


def test_a_save_s_table_that_stays_is_decoded_into_vllm_s_weight(saves):
    path, tc, weights = saves["qwen3"]
    c = config(path, "mma", plan=(True, False, "exact mode keeps the LM head's matrix"))
    built = layers(c, tc)
    head = built["lm_head"]
    assert type(head.quant_method) is va.PelkSavedEmbeddingMethod
    load(path, built)
    w = weights["lm_head.weight"]
    assert torch.equal(head.weight[:w.shape[0]].view(torch.int16), w.view(torch.int16))
    assert getattr(head, "pelk_words", None) is None and "pelk_data" not in dict(head.named_parameters())


O_PROJ = "model.layers.0.self_attn.o_proj"


def broken(how):
    def change(name, t):
        if not name.startswith(O_PROJ + "."):
            return t
        leaf = name.rsplit(".", 1)[1]
        if how == "missing" and leaf == "pelk_data":
            return None
        if how == "flipped" and leaf == "pelk_data":
            t = t.clone()
            t[100] ^= 0x10
        if how == "short" and leaf == "pelk_data":
            return t[:-1]
        if how == "mistyped" and leaf.endswith("_base"):
            return t.to(torch.int64)
        if how == "beyond" and leaf.endswith("_base"):
            t = t.clone()
            t[-1] = 2 ** 30
        return t
    return change


@pytest.mark.parametrize("name, how, text", [
    ("qwen3", "missing", f"pelk: {O_PROJ}: the save's pack did not load"),
    ("qwen3", "flipped", f"pelk: {O_PROJ}.weight decodes to other bits than pelk.json's sha256"),
    ("llama", "flipped", f"pelk: {O_PROJ}.weight decodes to other bits than pelk.json's sha256"),
    ("qwen3", "short", f"pelk: {O_PROJ}: the save's pack buffers are not its pelk.json shape's (pelk_data: {{n}}, "
                       "{n1} wanted)"),
    ("llama", "mistyped", f"pelk: {O_PROJ}: the save's pack buffers are not its pelk.json shape's (pelk_exc_base: "
                          "int64 of shape [{b}], a row of int32 wanted)"),
    ("qwen3", "beyond", f"pelk: {O_PROJ}: the save's pack buffers are not its pelk.json shape's (pelk_block_base: "
                        "offsets up to 1073741824, rising offsets within the {s} entries of pelk_blocks wanted)"),
])
def test_a_save_s_buffers_that_do_not_hold_their_pack(saves, monkeypatch, name, how, text):
    path, tc, weights = saves[name]
    c = config(path, "mma12" if name == "llama" else "mma")
    e = c.manifest["packs"][O_PROJ]
    rows, cols = e["shape"]
    blocks = rows * cols // 1024
    per = 1536 if name == "llama" else {2: 1280, 3: 768}[int(e["tiers"][0]) >> 24] if "tiers" in e else 1536
    decodes = []
    real = G.mma_unpack
    monkeypatch.setattr(G, "mma_unpack", lambda p, *a, **k: decodes.append(p.shape) or real(p, *a, **k))
    stream = {}

    def keep(n, t):
        if n.startswith(O_PROJ + ".pelk_") and not n.endswith(("_data", "_base")):
            stream["n"] = t.numel()
        return broken(how)(n, t)
    with pytest.raises(ValueError) as err:
        load(path, layers(c, tc), keep)
    want = text.format(n=blocks * per - 1, n1=blocks * per, b=blocks + 1, s=stream.get("n"))
    assert str(err.value) == want
    if how in ("short", "mistyped", "beyond", "missing"):
        assert (rows, cols) not in decodes  # refused before any decode of that pack


def test_take_whole_and_the_placeholders():
    layer = torch.nn.Module()
    va._placeholders(layer, "mma12")
    got = {n: (p.dtype, tuple(p.shape), p.requires_grad) for n, p in layer.named_parameters()}
    assert got == {"pelk_data": (torch.uint8, (0,), False), "pelk_exc": (torch.int32, (0,), False),
                   "pelk_exc_base": (torch.int32, (0,), False)}
    va._placeholders(layer, "mma")
    assert layer.pelk_blocks.dtype == torch.uint8 and layer.pelk_block_base.dtype == torch.int32
    t = torch.arange(10, dtype=torch.int32)
    layer.pelk_exc.weight_loader(layer.pelk_exc, t, "q")
    assert torch.equal(layer.pelk_exc.data, t)
    with pytest.raises(KeyError):
        va._placeholders(layer, "i6")
    assert va._ignore_load(layer.pelk_exc, t) is None


def test_an_hb_stored_as_a_float_is_taken_as_an_int(monkeypatch):
    made = []
    monkeypatch.setattr(va, "_pack_fits", lambda *a: None)
    monkeypatch.setattr(G, "Mma12", lambda shape, data, exc, base, hb: made.append(hb) or "pack")
    layer = torch.nn.Module()
    va._placeholders(layer, "mma12")
    layer.pelk_data.data = torch.ones(1536, dtype=torch.uint8)
    e = {"layout": "mma12", "shape": [64, 16], "hb": 35.0, "tensors": []}
    assert va._saved_pack(layer, e, False) == "pack" and made == [35] and type(made[0]) is int
