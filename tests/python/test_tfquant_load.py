"""A bf16 checkpoint loaded by transformers under the quantization method "pelk": its weights are
packed as they arrive and the model computes from the packs, held to transformers' own load of the
same directory."""

import json
import os
import subprocess
import sys

import pytest
import torch
import transformers as tf

from conftest import BUILD, ROOT
from pelk_gpu import kernels as K
from pelk_gpu import model as pm
from pelk_gpu import tfquant as tq
from tests.fixtures import packed_models as F

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")
PROMPT = torch.tensor([[5, 17, 200, 3, 99, 42, 7]])


@pytest.fixture(scope="module", autouse=True)
def library():
    F.gpu_library()


@pytest.fixture(scope="module")
def qwen3(tmp_path_factory):
    """A tiny Qwen3 saved as a bf16 checkpoint, with transformers' own load's logits (bf16, float32)."""
    path = tmp_path_factory.mktemp("qwen3")
    return (path, *F.saved_bf16("qwen3", path, PROMPT))


def logits(model, ids=PROMPT):
    with torch.no_grad():
        return model(ids).logits.float()


@pytest.mark.parametrize("layout", ["mma", "mma12"])
def test_exact_loads_give_transformers_logits(qwen3, layout):
    path, bf16, _ = qwen3
    model = tq.from_pretrained(path, layout=layout, exact=True, verify=True)
    q = model.config.quantization_config
    assert type(q) is tq.PelkConfig and q.layout == layout
    linears = [m for m in model.modules() if isinstance(m, pm.GLinear)]
    assert len(linears) == 2 * 7 + 1 and not any(isinstance(m, pm.Merged) for m in model.modules())
    assert isinstance(model.model.embed_tokens, pm.GEmbedding)
    assert q.verified == 2 * 7 + 1 + 1  # every Linear weight and the embedding table, checked bit for bit
    assert "pelk_fast" not in model.__dict__
    assert torch.equal(logits(model), bf16)


def test_default_load_merges_and_stays_within_tolerance(qwen3):
    path, bf16, f32 = qwen3
    model = tq.from_pretrained(path, layout="mma12", verify=True)
    attn = model.model.layers[0].self_attn
    assert isinstance(attn.merged, pm.Merged) and isinstance(attn.q_proj, pm.Part)
    assert attn.merged.sizes == [256, 128, 128]
    assert isinstance(model.model.layers[1].mlp.merged.lin.p, K.Mma12)
    assert model.config.quantization_config.verified == 2 * 7 + 1 + 1
    assert model.__dict__.get("pelk_fast")
    tolerance = 2 * (bf16 - f32).abs().max().item() + 2 ** -9 * bf16.abs().max().item()
    assert (logits(model) - bf16).abs().max().item() <= tolerance
    for m in model.modules():
        assert not any(p.numel() and p.dim() == 2 and p.shape[0] % 64 == 0 for p in m.parameters(recurse=False)), m
    out = model.generate(PROMPT, max_new_tokens=3, do_sample=False)
    assert out.shape == (1, PROMPT.shape[1] + 3)


def test_the_default_layout_is_chosen_for_the_model_and_its_gpu(qwen3, monkeypatch):
    path, bf16, f32 = qwen3
    asked = []

    def choosing(model, gpus=1, device=0):
        asked.append((gpus, device))
        asked.append(real(model, gpus, device))
        return asked[-1]
    real = pm.auto_layout
    monkeypatch.setattr(pm, "auto_layout", choosing)
    model = tq.from_pretrained(path, compile=False)
    from pelk_gpu import _device
    assert len(asked) == 2 and asked[0] == (1, _device.place(0))  # one GPU, the first (the host standing in)
    layout = asked[1][0]
    q = model.config.quantization_config
    assert q.layout == layout in ("mma", "mma12")
    packs = {type(m.p) for m in model.modules() if isinstance(m, pm.GLinear)}
    assert packs == {K.Mma if layout == "mma" else K.Mma12}
    tolerance = 2 * (bf16 - f32).abs().max().item() + 2 ** -9 * bf16.abs().max().item()
    assert (logits(model) - bf16).abs().max().item() <= tolerance


def test_another_method_is_refused(tmp_path, qwen3):
    path, _, _ = qwen3
    other = tmp_path / "fp8"
    other.mkdir()
    config = json.loads((path / "config.json").read_text())
    config["quantization_config"] = {"quant_method": "fp8"}
    (other / "config.json").write_text(json.dumps(config))
    with pytest.raises(ValueError, match=r"^pelk: .*fp8 is quantized already \(fp8\); pelk packs a bf16 checkpoint's "
                                         r"weights, bit for bit: load its bf16 release$"):
        tq.from_pretrained(str(other))


# ---- before loading: what is packed as it arrives -----------------------------------------------------

class OwnForward(torch.nn.Linear):
    def forward(self, x):
        return super().forward(x)


class Inherits(torch.nn.Linear):
    pass


def prepared(tied=None, merge=True, exact=False, edit=None):
    """A tiny Qwen3 on the meta device with extra layers, after the hook of a bf16 load."""
    with torch.device("meta"):
        model = tf.Qwen3ForCausalLM(F.tiny_config("qwen3")).to(torch.bfloat16)
        model.extra = torch.nn.ModuleDict({"wide": torch.nn.Linear(4100, 4096), "tall": torch.nn.Linear(4096, 4100),
                                          "square": torch.nn.Linear(4096, 4096), "own": OwnForward(64, 64),
                                          "kept": Inherits(64, 64)})
    if edit:
        edit(model)
    model.all_tied_weights_keys = dict(tied or {})
    q = tq.PelkQuantizer(tq.PelkConfig("mma", exact=exact, merge=merge))
    assert q._process_model_before_weight_loading(model, device_map={"": 0}, checkpoint_files=None) is model
    return model, q


def target_names(q):
    return {record[0] for record in q.targets.values()}


def test_targets_by_shape_kind_and_ties():
    model, q = prepared(tied={"lm_head.weight": "model.embed_tokens.weight"})
    names = target_names(q)
    assert {"extra.square", "extra.kept"} <= names and not names & {"extra.wide", "extra.tall", "extra.own", "lm_head"}
    assert q.stored is None and q.experts == {} and q.quantization_config.layout == "mma"
    _, q = prepared(tied={"model.embed_tokens.weight": "lm_head.weight"})
    assert "lm_head" not in target_names(q)
    assert "lm_head" in target_names(prepared()[1])


def test_merge_groups():
    model, q = prepared()
    attn = model.model.layers[0].self_attn
    assert [g[0] for g in q.groups[:2]] == [["model.layers.0.self_attn.q_proj", "model.layers.0.self_attn.k_proj",
                                            "model.layers.0.self_attn.v_proj"],
                                           ["model.layers.0.mlp.gate_proj", "model.layers.0.mlp.up_proj"]]
    assert len(q.groups) == 4 and q.targets[attn.k_proj][1] is q.groups[0] and q.targets[attn.k_proj][2] == 1
    for options in ({"merge": False}, {"exact": True}):
        _, q = prepared(**options)
        assert q.groups == [] and all(r[1:] == [None, 0] for r in q.targets.values())

    def biased(model):  # q and k with biases, v without: that attention block merges nothing
        for name in ("q_proj", "k_proj"):
            lin = getattr(model.model.layers[0].self_attn, name)
            lin.bias = torch.nn.Parameter(torch.empty(lin.out_features, device="meta"))
    _, q = prepared(edit=biased)
    assert len(q.groups) == 3 and q.groups[0][0][0].endswith("layers.0.mlp.gate_proj")


@pytest.fixture
def loading():
    """A tiny Qwen3 on the host after the hook, with its bf16 weights to hand over as a loader does."""
    model = F.tiny_model("qwen3")
    weights = {k: v.detach().clone() for k, v in model.state_dict().items()}
    q = tq.PelkQuantizer(tq.PelkConfig("mma12", verify=True))
    q._process_model_before_weight_loading(model, device_map={"": 0}, checkpoint_files=None)
    return model, q, weights


def test_convert_packs_holds_and_hands_back(loading):
    model, q, w = loading
    op = q.get_quantize_ops()
    assert type(op) is tq._Pack and op.quantizer is q and q.get_quantize_ops() is not op
    attn = "model.layers.0.self_attn."
    missing = {attn + "v_proj.weight", attn + "q_proj.weight", attn + "o_proj.weight", "model.norm.weight"}
    half = w[attn + "o_proj.weight"].float()
    out = op.convert({attn + "o_proj.weight": half}, model=model, missing_keys=missing)
    assert torch.equal(out[attn + "o_proj.weight"], half) and attn + "o_proj.weight" in missing  # not bf16
    out = op.convert({attn + "v_proj.weight": [w[attn + "v_proj.weight"]], "model.norm.weight": w["model.norm.weight"]},
                     full_layer_name="x", model=model, missing_keys=missing)
    assert list(out) == ["model.norm.weight"] and missing == {attn + "q_proj.weight", attn + "o_proj.weight",
                                                              "model.norm.weight"}
    group = q.targets[model.model.layers[0].self_attn.v_proj][1]
    assert group[2] is None and model.model.layers[0].self_attn.v_proj.weight.numel() == 0
    for name in ("q_proj", "k_proj"):  # any order; the pack is made when the last arrives
        assert op.convert({attn + name + ".weight": w[attn + name + ".weight"]}, model=model) == {}
    whole = torch.cat([w[attn + n + ".weight"] for n in ("q_proj", "k_proj", "v_proj")])
    assert group[1] == {} and torch.equal(pm.unpack(group[2]), whole) and q.quantization_config.verified == 3
    assert not hasattr(model.model.layers[0].self_attn.q_proj, "pelk")
    down = model.model.layers[0].mlp.down_proj
    name = "model.layers.0.mlp.down_proj.weight"
    assert op.convert({name: w[name]}, model=model) == {}
    assert isinstance(down.pelk, K.Mma12) and down._is_hf_initialized and not down.weight.requires_grad


def test_several_tensors_for_one_parameter_are_handed_back_whole(loading):
    """transformers joins the tensors of one parameter itself (experts stored one by one, a matrix in
    shards): taking the first would drop the others, so the list goes back as it came."""
    model, q, w = loading
    name = "model.layers.1.self_attn.o_proj.weight"
    halves = list(w[name].chunk(2))
    missing = {name}
    out = q.get_quantize_ops().convert({name: halves}, model=model, missing_keys=missing)
    assert list(out) == [name] and out[name] is halves and missing == {name}
    o_proj = model.model.layers[1].self_attn.o_proj
    assert o_proj.weight.shape == (128, 256) and getattr(o_proj, "pelk", None) is None and q.quantization_config.verified == 0


def test_a_group_cut_short_is_refused(loading):
    model, q, w = loading
    mlp = "model.layers.1.mlp."
    q.take(model, mlp + "gate_proj.weight", w[mlp + "gate_proj.weight"])
    with pytest.raises(ValueError, match=r"^pelk: model.layers.0.self_attn.q_proj, model.layers.0.self_attn.k_proj, "
                                         r"model.layers.0.self_attn.v_proj not all in the checkpoint$"):
        q._process_model_after_weight_loading(model)


def test_the_pack_command(qwen3, tmp_path):
    """`python -m pelk_gpu pack DIR OUT` as a new user runs it; the engine verifies the save."""
    path, _, _ = qwen3
    out = tmp_path / "packed"
    env = {**os.environ, "LD_LIBRARY_PATH": str(BUILD / "sim"), "PELK_GPU_LIB": str(F.LIB)}
    run = subprocess.run([sys.executable, "-m", "pelk_gpu", "pack", str(path), str(out)], cwd=ROOT, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    # the count both verifies give (below)
    assert run.stdout.splitlines()[-1] == f"{path}: 15 tensors packed and checked, saved in {out}"
    engine = BUILD / "engine" / "pelk-engine"
    if not engine.exists():
        pytest.skip(f"{engine} is not built")
    check = subprocess.run([str(engine), "verify", str(out)], capture_output=True, text=True, timeout=300)
    assert check.returncode == 0, check.stdout + check.stderr
    run = subprocess.run([sys.executable, "-m", "pelk_gpu", "verify", str(out)], cwd=ROOT, env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    # the 15 linear members pelk.json holds, each by its sha256 (the table the load packs again is not the save's)
    want = f"{out}: 15 tensors decode to pelk.json's sha256, 10 saved as they are match theirs"
    assert run.stdout.splitlines()[-1] == want


def test_what_the_pinned_loader_hands_the_quantizer(qwen3, monkeypatch):
    """The loader facts the quantizer is built on, as transformers 5.27.1 has them: the hook gets the
    device map and the checkpoint files, and each claimed tensor reaches convert by keyword with the
    model and the missing keys, as a list."""
    path, _, _ = qwen3
    seen = {"hook": [], "convert": []}
    hook, convert = tq.PelkQuantizer._process_model_before_weight_loading, tq._Pack.convert

    def spy_hook(self, model, **kwargs):
        seen["hook"].append(sorted(kwargs))
        files = kwargs["checkpoint_files"]
        assert [os.path.basename(f) for f in files] == ["model.safetensors"] and os.path.dirname(files[0]) == str(path)
        return hook(self, model, **kwargs)

    def spy_convert(self, input_dict, **kwargs):
        seen["convert"].append(({k: type(v) for k, v in input_dict.items()}, sorted(kwargs)))
        assert kwargs["model"] is not None and isinstance(kwargs["missing_keys"], set)
        return convert(self, input_dict, **kwargs)
    monkeypatch.setattr(tq.PelkQuantizer, "_process_model_before_weight_loading", spy_hook)
    monkeypatch.setattr(tq._Pack, "convert", spy_convert)
    tq.from_pretrained(path, layout="mma", exact=True)
    assert len(seen["hook"]) == 1 and {"checkpoint_files", "device_map"} <= set(seen["hook"][0])
    assert len(seen["convert"]) == 2 * 7 + 1
    for types, keys in seen["convert"]:
        assert set(types.values()) == {list} and {"missing_keys", "model"} <= set(keys)


# ---- packed saves ---------------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def saved(qwen3, tmp_path_factory):
    """A packed save of the tiny Qwen3 compressed in the mma layout, with the saved model's logits."""
    from pelk_gpu import format as fm
    path, _, _ = qwen3
    model = pm.compress(tf.AutoModelForCausalLM.from_pretrained(path, dtype=torch.bfloat16), layout="mma",
                        compile=False)
    out = fm.save_pretrained(model, tmp_path_factory.mktemp("saved") / "save")
    return out, logits(model)


@pytest.mark.parametrize("options, layout, merged", [({"layout": "mma"}, K.Mma, True),
                                                     ({"layout": "mma12"}, K.Mma12, True),
                                                     ({"layout": "mma", "exact": True}, K.Mma, False),
                                                     ({"layout": "mma12", "merge": False}, K.Mma12, False)])
def test_packed_saves_load_as_saved(saved, options, layout, merged):
    from pelk_gpu import format as fm
    out, want = saved
    model = tq.from_pretrained(str(out), verify=True, compile=False, **options)
    q = model.config.quantization_config
    assert (q.hashed, q.unhashed) == fm.check_files(str(out), fm.read_manifest(out))
    assert q.verified == 2 * 7 + 1 + 1  # the linear packs' member tensors by sha256, the table packed again
    packs = {type(m.p) for m in model.modules() if isinstance(m, pm.GLinear)}
    assert packs == {layout} and hasattr(model.model.layers[0].self_attn, "merged") is merged
    assert not [n for n, _ in model.named_buffers() if ".pelk_" in n]
    assert torch.equal(logits(model), want)


def edited(saved, tmp_path, change=None, drop_manifest=False):
    """A copy of the packed save with its manifest changed (or gone)."""
    import shutil
    out, _ = saved
    copy = tmp_path / "edited"
    shutil.copytree(out, copy)
    manifest = copy / "pelk.json"
    if drop_manifest:
        manifest.unlink()
    elif change:
        m = json.loads(manifest.read_text())
        change(m)
        manifest.write_text(json.dumps(m))
    return copy


def tamper(m):
    entry = m["packs"]["model.layers.0.self_attn.q_proj"]
    entry["tensors"][1]["sha256"] = "0" * 64


def v7(m):
    m["format"] = "pelk-v7"


@pytest.mark.parametrize("change, drop, options, message", [
    (tamper, False, {"verify": True},
     r"^pelk: model.layers.0.self_attn.k_proj.weight decodes to other bytes than pelk.json's sha256$"),
    (None, True, {}, r"^pelk: .*edited holds packs but no pelk.json: a save cut short; save it again$"),
    (v7, False, {}, r"^pelk: a pelk-v7 save \(the lossy level, layout mma\) does not load in transformers yet: it "
                    r"runs on the Pelk engine \(pelk run\)$")])
def test_bad_saves_are_refused(saved, tmp_path, change, drop, options, message):
    path = edited(saved, tmp_path, change, drop)
    with pytest.raises(ValueError, match=message):
        tq.from_pretrained(str(path), layout="mma", compile=False, **options)


def test_an_mma12_entry_without_hb():
    with pytest.raises(ValueError, match=r"^pelk.json: an mma12 pack with no hb \(saved by an unreleased version\): "
                                         r"save it again$"):
        tq._saved({"layout": "mma12", "shape": [64, 64]}, [])


def test_a_tied_table_loads_as_one_frozen_parameter(tmp_path):
    from pelk_gpu import format as fm
    src = tmp_path / "tied"
    # A vocabulary of 8192 rows: a table of the 2^20 elements from which a save packs tables.
    F.tiny_model("qwen3", tie_word_embeddings=True, vocab_size=8192).save_pretrained(src)
    model = pm.compress(tf.AutoModelForCausalLM.from_pretrained(src, dtype=torch.bfloat16), layout="mma",
                        compile=False)
    out = fm.save_pretrained(model, tmp_path / "save", tables=True)
    m = fm.read_manifest(out)
    tables = [name for name, e in m["packs"].items() if e.get("table")]
    assert tables == ["model.embed_tokens"]
    loaded = tq.from_pretrained(str(out), layout="mma", verify=True, compile=False)
    # The table came back as one plain weight for both names, which the after-loading step packed
    # again: the head as a Linear, the embedding as a table, both from the same bits.
    head, table = loaded.lm_head, loaded.model.embed_tokens
    assert isinstance(head, pm.GLinear) and isinstance(table, pm.GEmbedding)
    assert torch.equal(pm.unpack(head.p), pm.unpack(table.p))
    assert loaded.all_tied_weights_keys == {"lm_head.weight": "model.embed_tokens.weight"}
    assert torch.equal(logits(loaded), logits(model))


def test_the_callers_options_win_over_a_saved_pelk_config(saved, tmp_path):
    path = edited(saved, tmp_path)
    config = json.loads((path / "config.json").read_text())
    config["quantization_config"] = {"quant_method": "pelk", "layout": "mma", "verify": False}
    (path / "config.json").write_text(json.dumps(config))
    model = tq.from_pretrained(str(path), layout="mma12", verify=True, compile=False)
    q = model.config.quantization_config
    assert q.layout == "mma12" and q.verify and q.verified == 2 * 7 + 1 + 1
    assert {type(m.p) for m in model.modules() if isinstance(m, pm.GLinear)} == {K.Mma12}
