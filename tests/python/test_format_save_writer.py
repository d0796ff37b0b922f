"""The save writer on tiny Qwen3 models (dense with biases, and with experts) packed in place, their
packs decoded by the GPU library on the simulated device. A save is judged by independent means:
every part opened by Python safetensors, digests recomputed with hashlib over the unpacked source
model's tensors, packs rebuilt from the saved buffers and decoded back to the source weights, the
package's checker and the engine's verify."""

import hashlib
import json
import subprocess

import pytest
import torch
from safetensors import safe_open
from safetensors.torch import save_file

from conftest import BUILD
from pelk_gpu import format as fm
from pelk_gpu import kernels as K
from tests.fixtures import packed_models as F

ENGINE = BUILD / "engine" / "pelk-engine"
pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")


@pytest.fixture(scope="module", autouse=True)
def library():
    F.gpu_library()


def digest(t):
    return hashlib.sha256(t.detach().contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()).hexdigest()


DENSE = dict(family="qwen3", num_hidden_layers=1, attention_bias=True)
MOE = dict(family="qwen3_moe", num_hidden_layers=1)


def source_and_packed(spec, packer=None, **options):
    """The source model's tensors and the same model packed in place."""
    spec = dict(spec)
    family = spec.pop("family")
    source = {k: v.clone() for k, v in F.tiny_model(family, **spec).state_dict().items()}
    return source, F.pack_in_place(F.tiny_model(family, **spec), packer=packer, **options)


@pytest.fixture(scope="module")
def dense():
    return source_and_packed(DENSE)


@pytest.fixture(scope="module")
def experts():
    return source_and_packed(MOE)


def read_all(path):
    """Every tensor of the save's weight files, by Python safetensors, and the file of each."""
    tensors, where = {}, {}
    for f in sorted(path.glob("model*.safetensors")):
        with safe_open(str(f), "pt") as st:
            assert st.metadata() == {"format": "pt"}
            for k in st.keys():
                assert k not in tensors
                tensors[k], where[k] = st.get_tensor(k), f.name
    return tensors, where


def rebuilt(m, tensors, name, e):
    """The pack of entry `e` made again from the saved buffers."""
    owner, _, weight = name.rpartition(".")
    buf = {b: tensors[fm.key(owner, b, weight) if "experts" in e else fm.key(name, b)] for b in fm.LAYOUTS[e["layout"]]}
    if e["layout"] == "mma12":
        return K.Mma12(tuple(e["shape"]), buf["data"], buf["exc"], buf["exc_base"], e["hb"])
    return K.Mma(tuple(e["shape"]), buf["data"], buf["blocks"], buf["block_base"], e["tiers"])


def engine_verify(path):
    if not ENGINE.exists():
        pytest.skip(f"{ENGINE} is not built")
    run = subprocess.run([str(ENGINE), "verify", str(path)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("which, layout, shard_bytes", [
    ("dense", "mma", fm.SHARD_BYTES), ("dense", "mma12", 60000), ("experts", "mma", 100000),
])
def test_a_save_is_whole_and_lossless(request, tmp_path, which, layout, shard_bytes):
    source, model = request.getfixturevalue(which)
    out = fm.save_pretrained(model, tmp_path / "save", shard_bytes=shard_bytes, layout=layout)
    assert out == tmp_path / "save"
    text = (out / "pelk.json").read_text()
    m = json.loads(text)
    assert text == json.dumps(m, indent=1)
    assert list(m) == ["format", "pelk", "source", "layout", "packs", "tensors"]
    assert (m["format"], m["layout"]) == ({"mma": "pelk-v4", "mma12": "pelk-v3"}[layout], layout)

    tensors, where = read_all(out)
    parts = sorted(out.glob("model*.safetensors"))
    if len(parts) > 1:
        index = json.loads((out / fm.INDEX).read_text())
        assert index["weight_map"] == where
        assert index["metadata"]["total_size"] == sum(t.numel() * t.element_size() for t in tensors.values())
    else:
        assert [p.name for p in parts] == ["model.safetensors"] and not (out / fm.INDEX).exists()

    held = set()
    for name, e in m["packs"].items():
        if layout == "mma12":
            assert e["layout"] == "mma12"
        decoded = K.mma_unpack(rebuilt(m, tensors, name, e))
        rows = 0
        for t in e["tensors"]:
            want = source[t["name"]]
            assert t["sha256"] == digest(want) and t["shape"] == list(want.shape)
            if "experts" in e:
                assert e["experts"] == want.shape[0] and e["transposed"] is False
                assert torch.equal(decoded.reshape(want.shape), want)
            else:
                assert torch.equal(decoded[rows:rows + want.shape[0]], want)
                rows += want.shape[0]
            held.add(t["name"])
    for name, want in m["tensors"].items():
        assert want == digest(tensors[name]) == digest(source[name])
    assert held | set(m["tensors"]) == set(source)
    assert fm.check_files(str(out), fm.read_manifest(out)) == (len(m["tensors"]), 0)
    engine_verify(out)


def test_merged_packs_and_split_biases(dense, tmp_path):
    _, model = dense
    out = fm.save_pretrained(model, tmp_path / "save")
    m = json.loads((out / "pelk.json").read_text())
    qkv = m["packs"]["model.layers.0.self_attn.q_proj"]
    assert fm.members(qkv) == ([f"model.layers.0.self_attn.{c}" for c in ("q_proj", "k_proj", "v_proj")], [256, 128, 128])
    assert qkv["shape"] == [512, 128]
    assert fm.members(m["packs"]["model.layers.0.mlp.gate_proj"])[0] == ["model.layers.0.mlp.gate_proj",
                                                                         "model.layers.0.mlp.up_proj"]
    assert {"model.layers.0.self_attn.k_proj.bias", "model.layers.0.self_attn.o_proj.bias"} <= set(m["tensors"])


def test_tables(tmp_path):
    source, model = source_and_packed(dict(DENSE, vocab_size=8192), packer=K.pack_mma12)
    # The head, left plain, is a parameter large enough to be packed as a table too.
    model.lm_head = torch.nn.Linear(128, 8192, bias=False).to(torch.bfloat16)
    with torch.no_grad():
        model.lm_head.weight.copy_(source["lm_head.weight"])
    out = fm.save_pretrained(model, tmp_path / "tables", layout="mma12", tables=True)
    m = json.loads((out / "pelk.json").read_text())
    assert m["format"] == "pelk-v5"
    tensors, _ = read_all(out)
    for name in ("model.embed_tokens", "lm_head"):
        table = m["packs"][name]
        assert table["table"] is True and table["tensors"][0]["sha256"] == digest(source[f"{name}.weight"])
        assert torch.equal(K.mma_unpack(rebuilt(m, tensors, name, table)), source[f"{name}.weight"])
        assert f"{name}.weight" not in tensors
    assert fm.check_files(str(out), m) == (len(m["tensors"]), 0)
    engine_verify(out)


def test_tables_asked_but_none_packed(dense, tmp_path):
    m = json.loads((fm.save_pretrained(dense[1], tmp_path / "s", tables=True) / "pelk.json").read_text())
    assert m["format"] == "pelk-v4" and not any(e.get("table") for e in m["packs"].values())


@pytest.mark.parametrize("case", ["head packed", "head plain", "head a source"])
def test_tied_weights(tmp_path, case):
    spec = dict(DENSE, tie_word_embeddings=True)
    source, model = source_and_packed(spec, packer=K.pack_mma12, embedding=case != "head packed")
    if case == "head plain":
        model.lm_head = torch.nn.Linear(128, 256, bias=False).to(torch.bfloat16)
        model.lm_head.weight = torch.nn.Parameter(source["model.embed_tokens.weight"].clone())
    if case == "head a source":
        model.all_tied_weights_keys = {"model.embed_tokens.weight": "lm_head.weight"}
    out = fm.save_pretrained(model, tmp_path / "save", layout="mma12")
    m = json.loads((out / "pelk.json").read_text())
    tensors, _ = read_all(out)
    if case == "head a source":
        assert torch.equal(tensors["lm_head.weight"], source["lm_head.weight"])
        assert "lm_head" not in m["packs"] and "lm_head.weight" in m["tensors"]
    else:
        assert "lm_head.weight" not in tensors and "lm_head" not in m["packs"]
        assert "lm_head.weight" not in m["tensors"]
        assert torch.equal(tensors["model.embed_tokens.weight"], source["model.embed_tokens.weight"])
    assert fm.check_files(str(out), m) == (len(m["tensors"]), 0)


def test_the_target_directory(dense, tmp_path):
    _, model = dense
    foreign = tmp_path / "foreign"
    foreign.mkdir()
    save_file({"w": torch.zeros(2)}, str(foreign / "model.safetensors"))
    before = (foreign / "model.safetensors").read_bytes()
    with pytest.raises(ValueError) as e:
        fm.save_pretrained(model, foreign)
    assert str(e.value) == f"pelk: {foreign} holds another checkpoint; save into a directory of its own"
    assert [p.name for p in foreign.iterdir()] == ["model.safetensors"]
    assert (foreign / "model.safetensors").read_bytes() == before
    only_index = tmp_path / "index"
    only_index.mkdir()
    (only_index / fm.INDEX).write_text("{}")
    with pytest.raises(ValueError, match="holds another checkpoint"):
        fm.save_pretrained(model, only_index)

    target = tmp_path / "save"
    fm.save_pretrained(model, target, shard_bytes=50000)
    assert len(list(target.glob("model-*.safetensors"))) > 2
    (target / "notes.txt").write_text("mine")
    (target / "pelk-part-00007.safetensors").write_bytes(b"left from a crash")
    (target / "pelk.json").unlink()  # weight files that hold pack buffers still mark a packed save
    fm.save_pretrained(model, target)
    assert sorted(p.name for p in target.iterdir()) == ["config.json", "generation_config.json", "model.safetensors",
                                                        "notes.txt", "pelk.json"]
    assert fm.check_files(str(target), fm.read_manifest(target))[1] == 0


@pytest.mark.parametrize("where", ["while staging", "building the manifest"])
def test_a_failed_save_keeps_the_old_one(dense, tmp_path, monkeypatch, where):
    _, model = dense
    target = fm.save_pretrained(model, tmp_path / "save", shard_bytes=50000)
    before = {p.name: p.read_bytes() for p in target.iterdir()}
    with monkeypatch.context() as mp:
        if where == "while staging":
            calls = []

            def failing(self):
                calls.append(1)
                if len(calls) == 3:
                    raise OSError(28, "No space left on device")
                return original(self)
            original = fm._Save.flush
            mp.setattr(fm._Save, "flush", failing)
        else:
            mp.setattr(model.config, "quantization_config", {"source": {"repo": object()}}, raising=False)
        with pytest.raises((fm.Refusal, TypeError)):  # a full disk is said in words
            fm.save_pretrained(model, target, shard_bytes=50000)
    # The old save as it was; what was written of the new one is gone again.
    assert {p.name: p.read_bytes() for p in target.iterdir()} == before
    assert fm.check_files(str(target), fm.read_manifest(target))[1] == 0
    fm.save_pretrained(model, target)
    assert not list(target.glob("pelk-part-*"))


def test_parts_of_one_tensor_each(dense, tmp_path):
    _, model = dense
    out = fm.save_pretrained(model, tmp_path / "save", shard_bytes=1)
    index = json.loads((out / fm.INDEX).read_text())
    files = list(index["weight_map"].values())
    assert len(set(files)) == len(files) == len(list(out.glob("model-*.safetensors")))
    assert files[-1] == f"model-{len(files):05d}-of-{len(files):05d}.safetensors"


def test_state_of_one_save(tmp_path):
    save = fm._Save(str(tmp_path), 16, "mma", False, set())
    save.put("a", torch.zeros(2, dtype=torch.int32))
    save.put("b", torch.zeros(2, dtype=torch.int32), buffer=True)  # exactly 16 bytes: written at once
    assert save.shards == [("pelk-part-00001.safetensors", ["a", "b"], 16)] and save.size == 0
    assert list(save.hashes) == ["a"] and save.hashes["a"] == digest(torch.zeros(2, dtype=torch.int32))
    save.flush()
    save.put("c", torch.ones(1))
    save.flush()
    save.flush()
    assert [s[0] for s in save.shards] == ["pelk-part-00001.safetensors", "pelk-part-00002.safetensors"]
    save.shards.extend([("x", [], 0)] * 8)
    save.put("d", torch.ones(1))
    save.flush()
    assert save.shards[-1][0] == "pelk-part-00011.safetensors"
    with safe_open(str(tmp_path / "pelk-part-00001.safetensors"), "pt") as st:
        assert st.metadata() == {"format": "pt"} and list(st.keys()) == ["a", "b"]


def test_as_saved_and_table_refusals(tmp_path):
    w = F.tiny_model("qwen3", num_hidden_layers=1).model.layers[0].mlp.down_proj.weight.detach()
    mma, mma12 = K.pack_mma(w), K.pack_mma12(w)
    save = fm._Save(str(tmp_path), fm.SHARD_BYTES, "mma", True, {"tied.weight"})
    assert save.as_saved(mma) == (mma, "mma")
    again, lay = save.as_saved(mma12)
    assert again is not mma12 and lay == ("mma12" if type(again) is K.Mma12 else "mma")
    assert torch.equal(K.mma_unpack(again), w)
    save.layout = "mma12"
    twelve, lay = save.as_saved(mma)
    assert type(twelve) is K.Mma12 and lay == "mma12" and torch.equal(K.mma_unpack(twelve), w)
    assert save.as_saved(mma12) == (mma12, "mma12")
    save.layout = "mma"
    big = (torch.randn(2048, 512) * 0.02).to(torch.bfloat16)
    wide = (torch.randn(4096, 504) * 0.02).to(torch.bfloat16)
    for name, t in [("few.weight", big[:1984]), ("rows.weight", big[:2000].reshape(-1)[:2000 * 512].reshape(4000, 256)),
                    ("float.weight", big.float()), ("flat.weight", big.reshape(-1)), ("cols.weight", wide),
                    ("tied.weight", big)]:
        assert save.table(name, t) is False, name
    assert save.packs == {} and save.part == {}
    assert save.table("big.weight", big) is True
    lay = "mma12" if type(save.as_saved(None, big)[0]) is K.Mma12 else "mma"
    assert list(save.part) == [fm.key("big", b) for b in fm.LAYOUTS[lay]] and save.packs["big"]["layout"] == lay
    assert save.packs["big"]["table"] is True and save.hashes == {}
    save.tables = False
    assert save.table("big2.weight", big) is False


def test_source_files_and_configuration(tmp_path, monkeypatch):
    import transformers as tf
    from tests.fixtures.tiny_models import make_tiny_model
    src = make_tiny_model("qwen3", tmp_path / "src", num_hidden_layers=1)
    model = F.pack_in_place(tf.AutoModelForCausalLM.from_pretrained(str(src), dtype=torch.bfloat16))
    out = fm.save_pretrained(model, tmp_path / "save")
    names = sorted(p.name for p in out.iterdir())
    assert names == ["chat_template.jinja", "config.json", "generation_config.json", "model.safetensors", "pelk.json",
                     "tokenizer.json", "tokenizer_config.json"]
    assert (out / "config.json").read_bytes() == (src / "config.json").read_bytes()
    assert json.loads((out / "pelk.json").read_text())["source"] == {"repo": str(src), "revision": None}

    # A model that did not come from files gets its configuration written, without a quantization part.
    model.config.name_or_path = ""
    model.config.quantization_config = {"quant_method": "pelk"}
    out = fm.save_pretrained(model, tmp_path / "bare")
    written = (out / "config.json").read_text()
    assert json.loads(written) == {k: v for k, v in model.config.to_diff_dict().items() if k != "quantization_config"}
    assert written == json.dumps(json.loads(written), indent=2, sort_keys=True)
    assert (out / "generation_config.json").exists()

    # A Hub lookup that fails is reported, and the save is still whole.
    import huggingface_hub

    def offline(*args, **kwargs):
        raise OSError("offline")
    monkeypatch.setattr(huggingface_hub, "snapshot_download", offline)
    model.config.name_or_path = "org/tiny"
    with pytest.warns(UserWarning, match="files of org/tiny were not fetched from the Hub"):
        out = fm.save_pretrained(model, tmp_path / "hub")
    assert (out / "config.json").exists() and not (out / "tokenizer.json").exists()
    assert fm.check_files(str(out), fm.read_manifest(out))[1] == 0
    assert json.loads((out / "pelk.json").read_text())["source"] == {"repo": "org/tiny", "revision": None}


class Llama4TextExperts(torch.nn.Module):
    """Experts held input-major, [E, K, O] per matrix, as that family's own class holds them."""

    def __init__(self, E=2, K=128, O=128):
        super().__init__()
        g = torch.Generator().manual_seed(5)
        self.num_experts = E
        self.gate_up_proj = torch.nn.Parameter((torch.randn(E, K, 2 * O, generator=g) * 0.02).to(torch.bfloat16))
        self.down_proj = torch.nn.Parameter((torch.randn(E, O, K, generator=g) * 0.02).to(torch.bfloat16))


@pytest.mark.parametrize("tied_source", [False, True])
def test_transposed_experts(tmp_path, tied_source):
    model = F.tiny_model("qwen3", num_hidden_layers=1)
    model.model.layers[0].mlp.extra = Llama4TextExperts()
    source = {k: v.clone() for k, v in model.model.layers[0].mlp.extra.state_dict().items()}
    F.pack_in_place(model, packer=K.pack_mma12)
    name = "model.layers.0.mlp.extra.down_proj"
    if tied_source:
        model.all_tied_weights_keys = {"model.layers.0.mlp.extra.down_copy": name}
    out = fm.save_pretrained(model, tmp_path / "save", layout="mma12")
    m = json.loads((out / "pelk.json").read_text())
    tensors, _ = read_all(out)
    for k, want in source.items():
        full = f"model.layers.0.mlp.extra.{k}"
        if tied_source and full == name:
            assert torch.equal(tensors[full], want) and m["tensors"][full] == digest(want) and full not in m["packs"]
            continue
        e = m["packs"][full]
        assert (e["experts"], e["transposed"]) == (2, True)
        assert e["tensors"] == [{"name": full, "shape": list(want.shape), "sha256": digest(want)}]
        assert e["shape"] == [2 * want.shape[2], want.shape[1]]
        decoded = K.mma_unpack(rebuilt(m, tensors, full, e)).view(2, want.shape[2], want.shape[1])
        assert torch.equal(decoded.transpose(1, 2), want)
    assert fm.check_files(str(out), m) == (len(m["tensors"]), 0)
    engine_verify(out)


def test_a_table_that_decodes_to_other_bits_is_refused(tmp_path, monkeypatch):
    big = (torch.randn(2048, 512) * 0.02).to(torch.bfloat16)
    other = K.pack_mma12(torch.flip(big, [0]))
    monkeypatch.setattr(K, "pack_mma12", lambda w: other)
    save = fm._Save(str(tmp_path), fm.SHARD_BYTES, "mma12", True, set())
    with pytest.raises(ValueError) as e:
        save.table("model.embed_tokens.weight", big)
    assert str(e.value) == "pelk: model.embed_tokens.weight decoded to other bits than its weights"
    assert (save.part, save.size, save.hashes, save.packs) == ({}, 0, {}, {})


def test_a_model_with_nothing_to_store(tmp_path):
    import transformers as tf

    class Empty(torch.nn.Module):
        config = tf.PretrainedConfig()

    out = fm.save_pretrained(Empty(), tmp_path / "empty")
    assert sorted(p.name for p in out.iterdir()) == ["config.json", "pelk.json"]
    assert json.loads((out / "pelk.json").read_text())["tensors"] == {}
