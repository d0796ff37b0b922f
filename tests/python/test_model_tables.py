"""Tables of packed models: the tied head and embedding of a model shaped like a 135M-parameter
checkpoint (576 wide) and a tied word table of 30522 rows, a count that is no whole number of
64-row bands. `compress` keeps the unpacked model's logits bit for bit, the save holds every part
once (the tied head not at all), and the table comes back bit for bit from its pack, from the save
(read by Python safetensors) and from transformers' load of the save."""

import pytest
import torch
import transformers as tf
from safetensors import safe_open

from pelk_gpu import format as fm
from pelk_gpu import kernels as K
from pelk_gpu import model as pm
from pelk_gpu import tfquant as tq
from tests.fixtures import packed_models as F
from tests.python.test_model_packing import PROMPT, library, logits  # noqa: F401 (library: autouse)

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")
SHAPES = {
    # A 135M-shaped layer: 9 heads of 64 over 3 key/value heads, a table too narrow for the fast layout.
    "135M": dict(hidden_size=576, intermediate_size=1536, num_attention_heads=9, num_key_value_heads=3,
                 head_dim=64, vocab_size=2048),
    # A word table of 30522 rows: the head cannot be packed, the table is packed with its rows as they are.
    "30522": dict(vocab_size=30522),
}
TABLE = "model.embed_tokens.weight"


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """By shape: the bf16 checkpoint's folder, its table, the unpacked model's logits and the model
    compressed in place in exact mode."""
    out = {}
    for shape, overrides in SHAPES.items():
        path = tmp_path_factory.mktemp(f"tied{shape}")
        F.tiny_model("qwen3", num_hidden_layers=1, tie_word_embeddings=True, **overrides).save_pretrained(path)
        model = tf.AutoModelForCausalLM.from_pretrained(path, dtype=torch.bfloat16)
        assert model.all_tied_weights_keys == {"lm_head.weight": TABLE}
        table, want = model.model.embed_tokens.weight.detach().clone(), logits(model)
        out[shape] = path, table, want, pm.compress(model, layout="mma12", exact=True)
    return out


def buffer_bytes(p, layout):
    return sum(getattr(p, b).numel() * getattr(p, b).element_size() for b in fm.LAYOUTS[layout])


def read_all(path):
    tensors = {}
    for f in sorted(path.glob("model*.safetensors")):
        with safe_open(str(f), "pt") as st:
            tensors.update({k: st.get_tensor(k) for k in st.keys()})
    return tensors


@pytest.mark.parametrize("shape", SHAPES)
def test_compressed_tables_keep_the_logits(models, shape):
    _, table, want, model = models[shape]
    embed, head = model.model.embed_tokens, model.lm_head
    if shape == "135M":
        # 576 columns are no whole number of the fast layout's 128: the table stays as it is, and the
        # head is packed as a Linear of its own.
        assert type(embed) is torch.nn.Embedding and isinstance(head, pm.GLinear)
    else:
        assert isinstance(embed, pm.GEmbedding) and type(embed.p) is K.Fast and embed.p.shape == (30522, 128)
        pm.check(embed.p, table, TABLE)
        ids = torch.tensor([[0, 63, 64, 30463, 30464, 30521]])
        assert torch.equal(embed.rows(ids).view(torch.int16), table[ids].view(torch.int16))
        # 30522 rows are no whole number of bands: the head computes in bf16 on the table's bits.
        assert type(head) is torch.nn.Linear and torch.equal(head.weight.view(torch.int16), table.view(torch.int16))
    assert torch.equal(logits(model), want)


@pytest.mark.parametrize("tables", [False, True])
@pytest.mark.parametrize("shape", SHAPES)
def test_a_tied_save_holds_each_part_once(models, tmp_path, shape, tables):
    _, table, want, model = models[shape]
    out = fm.save_pretrained(model, tmp_path / "save", layout="mma12", tables=tables)
    m = fm.read_manifest(out)
    tensors = read_all(out)
    assert not any(k.startswith("lm_head") for k in [*tensors, *m["packs"], *m["tensors"]])

    # The parts packed once: every linear pack but the tied head's, every norm, and the table once,
    # packed when tables are asked and its rows are whole bands of 64, else as it is.
    once = 0
    for lin in model.modules():
        if isinstance(lin, pm.GLinear) and lin is not model.lm_head:
            assert type(lin.p) is K.Mma12
            once += buffer_bytes(lin.p, "mma12")
    once += sum(p.numel() * p.element_size() for _, p in model.named_parameters() if p.dim() == 1)
    if tables and table.shape[0] % 64 == 0:
        once += buffer_bytes(K.pack_mma12(table), "mma12")
        entry = m["packs"]["model.embed_tokens"]
        assert entry["table"] is True and TABLE not in tensors
        buffers = [tensors[fm.key("model.embed_tokens", b)] for b in fm.LAYOUTS[entry["layout"]]]
        assert torch.equal(pm.unpack(tq._saved(entry, buffers)).view(torch.int16), table.view(torch.int16))
    else:
        once += table.numel() * table.element_size()
        assert "model.embed_tokens" not in m["packs"] and torch.equal(tensors[TABLE].view(torch.int16),
                                                                      table.view(torch.int16))
    assert sum(t.numel() * t.element_size() for t in tensors.values()) == once
    assert fm.check_files(str(out), m)[1] == 0

    loaded = tq.from_pretrained(str(out), layout="mma12", exact=True, verify=True, compile=False)
    assert loaded.all_tied_weights_keys == {"lm_head.weight": TABLE}
    assert torch.equal(logits(loaded), want)
