"""The save checker on saves made here with Python safetensors and hashlib (a merged pack, an expert
stack, plain tensors over two shards and an index), damaged one way at a time; and on saves that
the engine program writes."""

import hashlib
import json
import subprocess

import pytest
import torch
from safetensors.torch import save_file

import pelk_gpu
from conftest import BUILD
from pelk_gpu import format as fm

TOOL = BUILD / "tests" / "engine" / "packer" / "save_tool"
QKV = "model.layers.0.self_attn.q_proj"
EXPERTS = "model.layers.0.mlp.experts.gate_up_proj"
K_PROJ = "model.layers.0.self_attn.k_proj"


def digest(t):
    return hashlib.sha256(t.contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()).hexdigest()


def write_save(path, big=None):
    """Two shards: the packs' buffers in the first, plain tensors in the second."""
    path.mkdir()
    g = torch.Generator().manual_seed(3)
    buffers = {}
    for owner, weight in ((QKV, None), ("model.layers.0.mlp.experts", "gate_up_proj")):
        buffers[fm.key(owner, "data", weight)] = torch.randint(0, 255, (1280,), dtype=torch.uint8, generator=g)
        buffers[fm.key(owner, "blocks", weight)] = torch.zeros(384, dtype=torch.uint8)
        buffers[fm.key(owner, "block_base", weight)] = torch.tensor([128, 128], dtype=torch.int32)
    plain = {"model.norm.weight": torch.randn(64, generator=g).to(torch.bfloat16),
             "model.embed_tokens.weight": torch.randn(8, 64, generator=g).to(torch.bfloat16)}
    if big is not None:
        plain["big"] = big
    save_file(buffers, str(path / "model-00001-of-00002.safetensors"), metadata={"format": "pt"})
    save_file(plain, str(path / "model-00002-of-00002.safetensors"), metadata={"format": "pt"})
    weight_map = {**{k: "model-00001-of-00002.safetensors" for k in buffers},
                  **{k: "model-00002-of-00002.safetensors" for k in plain}}
    (path / fm.INDEX).write_text(json.dumps({"metadata": {"total_size": 0}, "weight_map": weight_map}))
    member = lambda n: {"name": n, "shape": [64, 64], "sha256": "0" * 64}  # noqa: E731 (members are not read here)
    packs = {QKV: fm.entry([192, 64], [2 << 24, 0, 0], [(f"model.layers.0.self_attn.{c}.weight", [64, 64], "0" * 64)
                                                        for c in ("q_proj", "k_proj", "v_proj")]),
             EXPERTS: {**fm.entry([64, 16], [2 << 24, 0, 0], [], experts=2), "tensors": [member(EXPERTS)]}}
    m = fm.manifest({"repo": None, "revision": None}, packs, pelk_gpu.__version__, tensors={k: digest(t) for k, t in plain.items()})
    (path / "pelk.json").write_text(json.dumps(m, indent=1))
    return path


@pytest.fixture
def save(tmp_path):
    return write_save(tmp_path / "save")


def manifest(path):
    return json.loads((path / "pelk.json").read_text())


def check(path, m=None):
    return fm.check_files(str(path), manifest(path) if m is None else m)


def data_range(path, name):
    raw = path.read_bytes()
    n = int.from_bytes(raw[:8], "little")
    begin, end = json.loads(raw[8:8 + n])[name]["data_offsets"]
    return 8 + n + begin, 8 + n + end


def test_a_sound_save_passes(save):
    assert check(save) == (2, 0)


def test_a_large_tensor_is_digested_in_pieces(tmp_path):
    big = torch.arange(fm.READ_BYTES // 4 + 3, dtype=torch.int32)
    assert check(write_save(tmp_path / "s", big=big)) == (3, 0)


def flip_byte(save):
    shard = save / "model-00002-of-00002.safetensors"
    begin, _ = data_range(shard, "model.norm.weight")
    raw = bytearray(shard.read_bytes())
    raw[begin + 5] ^= 1
    shard.write_bytes(bytes(raw))


def truncate(save):
    shard = save / "model-00002-of-00002.safetensors"
    shard.write_bytes(shard.read_bytes()[:-16])


def extend(save):
    shard = save / "model-00002-of-00002.safetensors"
    shard.write_bytes(shard.read_bytes() + b"\0")


def big_header(save):
    shard = save / "model-00002-of-00002.safetensors"
    shard.write_bytes((100000001).to_bytes(8, "little") + shard.read_bytes()[8:])


def edit_manifest(change):
    def edit(save):
        m = manifest(save)
        change(m)
        (save / "pelk.json").write_text(json.dumps(m))
    return edit


def edit_index(change):
    def edit(save):
        index = json.loads((save / fm.INDEX).read_text())
        change(index["weight_map"])
        (save / fm.INDEX).write_text(json.dumps(index))
    return edit


def drop_buffer(save):
    shard = save / "model-00001-of-00002.safetensors"
    from safetensors.torch import load_file
    tensors = load_file(str(shard))
    del tensors[fm.key(QKV, "blocks")]
    save_file(tensors, str(shard))
    edit_index(lambda w: w.pop(fm.key(QKV, "blocks")))(save)


def swap_members(m):
    t = m["packs"][QKV]["tensors"]
    t[0], t[1] = t[1], t[0]


SHARD1 = "model-00001-of-00002.safetensors"
SHARD2 = "model-00002-of-00002.safetensors"

DAMAGES = [
    ("flipped byte", flip_byte, "model.norm.weight is other bytes than pelk.json's sha256"),
    ("wrong digest", edit_manifest(lambda m: m["tensors"].update({"model.norm.weight": "f" * 64})),
     "model.norm.weight is other bytes than pelk.json's sha256"),
    ("truncated file", truncate, "{save}/" + SHARD2 + ": cut short, 16 bytes before the end of its last tensor"),
    ("a byte more", extend, "{save}/" + SHARD2 + ": 1 bytes past its last tensor"),
    ("header past the bound", big_header, "{save}/" + SHARD2 + ": a header of 100000001 bytes, past the file's {size} "
                                          "(or 100 MB)"),
    ("missing buffer", drop_buffer, QKV + ".pelk_blocks: a pack's buffer, not in the safetensors"),
    ("digest of no tensor", edit_manifest(lambda m: m["tensors"].update({"gone.weight": "0" * 64})),
     "gone.weight: pelk.json's sha256, but not in the safetensors"),
    ("tensor without digest", edit_manifest(lambda m: m["tensors"].pop("model.norm.weight")),
     "model.norm.weight: in the safetensors, but pelk.json neither packs it nor holds its sha256"),
    ("members out of order", edit_manifest(swap_members),
     "pelk.json: " + QKV + "'s tensors are not its own: ['model.layers.0.self_attn.k_proj.weight', "
                           "'model.layers.0.self_attn.q_proj.weight', 'model.layers.0.self_attn.v_proj.weight']"),
    ("packed and plain", edit_manifest(lambda m: m["tensors"].update({EXPERTS: "0" * 64})),
     "pelk.json: " + EXPERTS + " both packed and saved as it is"),
    ("held by two packs", edit_manifest(lambda m: m["packs"].update({K_PROJ: {**m["packs"][QKV], "tensors": [
        {"name": K_PROJ + ".weight", "shape": [64, 64], "sha256": "0" * 64}]}})),
     "pelk.json: a tensor held by two packs, or twice by one"),
    ("another pack's members", edit_manifest(lambda m: m["packs"].update({"x.gate_up_proj": {**m["packs"][EXPERTS]}})),
     "pelk.json: x.gate_up_proj's tensors are not its own: ['" + EXPERTS + "']"),
    ("unknown key", edit_manifest(lambda m: m.update(extra=1)),
     "pelk.json: 'extra', a key pelk.json does not have (damaged?)"),
    ("not a version", edit_manifest(lambda m: m.update(pelk="dev")), "pelk.json: pelk 'dev', not a version"),
    ("tensors not an object", edit_manifest(lambda m: m.update(tensors=None)),
     'pelk.json: "tensors" is not an object of sha256'),
    ("no digest map", edit_manifest(lambda m: m.pop("tensors")),
     "pelk.json: no sha256 for the tensors saved as they are, which a pelk-v4 of pelk " + pelk_gpu.__version__ + " has"),
    ("shard with a directory", edit_index(lambda w: w.update({"model.norm.weight": "../" + SHARD2})),
     "{save}/" + fm.INDEX + ": a shard not a file of its directory: '../" + SHARD2 + "'"),
    ("index names another shard", edit_index(lambda w: w.update({"model.norm.weight": SHARD1})),
     "{save}/" + fm.INDEX + ": model.norm.weight not named in " + SHARD2 + ", its shard"),
    ("index names a missing tensor", edit_index(lambda w: w.update({"b.weight": SHARD2, "a.weight": SHARD2})),
     "{save}/" + fm.INDEX + ": names ['a.weight', 'b.weight'] that no shard holds"),
]


@pytest.mark.parametrize("damage, text", [d[1:] for d in DAMAGES], ids=[d[0] for d in DAMAGES])
def test_a_damaged_save_is_named(save, damage, text):
    damage(save)
    size = (save / SHARD2).stat().st_size
    with pytest.raises(ValueError) as e:
        check(save)
    assert str(e.value) == text.format(save=save, size=size)


def test_a_missing_part(save, tmp_path):
    (save / SHARD2).unlink()
    with pytest.raises(ValueError) as e:
        check(save)
    assert str(e.value) == f"{save}/{fm.INDEX}: names the weight file {SHARD2}, which {save} does not hold"
    single = tmp_path / "single"
    single.mkdir()
    with pytest.raises(ValueError) as e:
        fm.check_files(str(single), fm.manifest({}, {}, pelk_gpu.__version__, tensors={}))
    assert str(e.value) == f"{single}/model.safetensors: not there, and it holds the weights (removed or renamed?)"


@pytest.mark.parametrize("text, said", [
    ('{"format": "pelk-v4", "format": "pelk-v6", "packs": {}}', "the key 'format' given twice in one object"),
    ('{"packs": {"a": {"layout": "mma", "layout": "mma12"}}}', "the key 'layout' given twice in one object"),
    ("[" * 100000 + "]" * 100000, "nested deeper than any file of a model is: damaged"),
    ('{"format": "pelk-v4",\n "packs": }', "not JSON (Expecting value: line 2 column 11 (char 32)): cut short or "
                                            "damaged"),
])
def test_a_manifest_readers_could_read_two_ways_is_refused(tmp_path, text, said):
    """A key given twice would be read as either value by one reader or another; a nesting past
    the reader's depth is damage, not an error of the reader."""
    (tmp_path / "pelk.json").write_text(text)
    with pytest.raises(ValueError) as e:
        fm.read_manifest(str(tmp_path))
    assert str(e.value) == f"{tmp_path}/pelk.json: {said}"


def packs_of(*tags, table=False):
    return {f"m.l{i}": {"layout": "mma12" if t is None else "mma", **({} if t is None else {"tiers": [t << 24, 0, 0]}),
                        **({"table": True} if table else {})} for i, t in enumerate(tags)}


@pytest.mark.parametrize("tag, layout, packs, said", [
    ("pelk-v6", "mma", packs_of(2, 2), "format pelk-v6, but no pack is of the compact mma form (tag 3), which a "
                                       "pelk-v6 save holds"),
    ("pelk-v7", "mma", packs_of(2), "format pelk-v7 with layout mma: a pelk-v7 save is in a level's layout (i6, i5, "
                                    "i4, i4x, i3, i6r, i5r, i4r, c3r, c2r, hb)"),
    ("pelk-v7", "mma12", packs_of(None), "format pelk-v7 with layout mma12: a pelk-v7 save is in a level's layout "
                                         "(i6, i5, i4, i4x, i3, i6r, i5r, i4r, c3r, c2r, hb)"),
    ("pelk-v1", None, packs_of(None), "m.l0: a mma12 pack, which a pelk-v1 save does not hold"),
    ("pelk-v2", "mma12", packs_of(None), "m.l0: a mma12 pack, which a pelk-v2 save does not hold"),
])
def test_a_format_label_is_held_to_the_packs(tag, layout, packs, said):
    m = {"format": tag, "layout": layout, "packs": packs}
    with pytest.raises(ValueError) as e:
        fm.check_format(m)
    assert str(e.value) == f"pelk.json: {said}"


@pytest.mark.parametrize("tag, layout, packs", [
    ("pelk-v6", "mma", packs_of(2, 3)), ("pelk-v4", "mma", packs_of(2, None)), ("pelk-v3", "mma12", packs_of(None)),
    ("pelk-v7", "i6", {}), ("pelk-v5", "mma", packs_of(2, table=True)), ("pelk-v1", None, packs_of(255)),
])
def test_labels_that_agree_pass(tag, layout, packs):
    fm.check_format({"format": tag, "layout": layout, "packs": packs})


def test_overlapping_tensors(tmp_path):
    head = json.dumps({"a": {"dtype": "I32", "shape": [1], "data_offsets": [0, 4]},
                       "b": {"dtype": "I32", "shape": [1], "data_offsets": [8, 12]}}).encode()
    (tmp_path / "model.safetensors").write_bytes(len(head).to_bytes(8, "little") + head + bytes(12))
    m = fm.manifest({}, {}, pelk_gpu.__version__, tensors={})
    with pytest.raises(ValueError) as e:
        fm.check_files(str(tmp_path), m)
    assert str(e.value) == f"{tmp_path}/model.safetensors: b's bytes do not follow the tensor's before (at 4): [8, 12]"


def test_writer_versions(save, monkeypatch):
    monkeypatch.setattr(pelk_gpu, "__version__", "1.4.2")
    m = {**manifest(save), "pelk": "1.5", "extra": 1, "calibration": {}}
    with pytest.warns(UserWarning) as seen:
        assert check(save, m) == (2, 0)
    assert [str(w.message) for w in seen] == [
        "pelk.json: 'extra', a key of pelk 1.5, newer than this one (1.4.2): skipped, the rest checked"]
    with pytest.raises(ValueError, match=r"^pelk\.json: 'extra', a key pelk\.json does not have \(damaged\?\)$"):
        check(save, {**m, "pelk": "1.4.2"})


def test_an_old_save_without_digests(save):
    m = {**manifest(save), "format": "pelk-v2", "pelk": "0.24"}
    del m["tensors"]
    assert check(save, m) == (0, 2)
    with pytest.raises(ValueError, match="which a pelk-v2 of pelk 0.25 has"):
        check(save, {**m, "pelk": "0.25"})


def test_without_an_index_only_model_safetensors_is_read(tmp_path):
    t = torch.arange(6, dtype=torch.int16)
    save_file({"w": t}, str(tmp_path / "model.safetensors"))
    (tmp_path / "model-00001-of-00002.safetensors").write_bytes(b"not read")
    m = fm.manifest({}, {"p": {"layout": "i9", "tensors": []}}, pelk_gpu.__version__, tensors={"w": digest(t)})
    assert fm.check_files(str(tmp_path), m) == (1, 0)


@pytest.mark.parametrize("layout", ["mma", "mma12", "i6", "mma-compact", "mma-parts"])
def test_engine_written_saves_pass(tmp_path, layout):
    from tests.fixtures.tiny_models import make_tiny_model
    if not TOOL.exists():
        pytest.skip(f"{TOOL} is not built")
    model = make_tiny_model("qwen3", tmp_path / "model", num_hidden_layers=1)
    options = ["--part-size", "100000"] if layout == "mma-parts" else []
    run = subprocess.run([str(TOOL), "pack", str(model), str(tmp_path / "out"), layout.split("-parts")[0], *options],
                         capture_output=True, text=True, timeout=300)
    assert run.stdout.strip() == "ok", run.stdout + run.stderr
    m = fm.read_manifest(tmp_path / "out")
    hashed, unchecked = fm.check_files(str(tmp_path / "out"), m)
    assert (hashed, unchecked) == (len(m["tensors"]), 0) and hashed > 0
