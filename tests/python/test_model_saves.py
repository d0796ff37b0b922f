"""transformers' own `model.save_pretrained` of a packed model (packed by `compress` or loaded by
`pelk_gpu.from_pretrained`) writes its packed save, whole and in shards when asked, which a fresh
process loads back to the same logits, whatever shapes `compress` met; the options a packed save
cannot honour, and a save of the model inside it, are refused in words; an unpacked model of the
same class still saves as transformers saves it."""

import json
import os
import subprocess
import sys

import pytest
import torch
import transformers as tf
from safetensors import safe_open

from conftest import BUILD, ROOT
from pelk_gpu import model as pm
from pelk_gpu import tfquant as tq
from tests.fixtures import packed_models as F

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")
PROMPT = torch.tensor([[5, 17, 200, 3, 99, 42, 7]])

# Each save given loads in turn: a packed save through the package, checked; any other through
# transformers alone. Their logits and verified counts go to the file given first.
RELOAD = """
import os, sys, torch
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests"]
from tests.fixtures import packed_models as F
F.gpu_library()
import pelk_gpu, transformers
found = []
for path in sys.argv[3:]:
    if os.path.exists(os.path.join(path, "pelk.json")):
        model = pelk_gpu.from_pretrained(path, exact=True, verify=True, compile=False)
        verified = model.config.quantization_config.verified
    else:
        model, verified = transformers.AutoModelForCausalLM.from_pretrained(path, dtype=torch.bfloat16), 0
    with torch.no_grad():
        found.append((model(torch.tensor(%r)).logits.float(), verified))
torch.save(found, sys.argv[2])
""" % PROMPT.tolist()


def reloaded(tmp_path, *saves):
    """[(logits, tensors verified)] of the saves loaded in one fresh process."""
    got = tmp_path / "logits.pt"
    env = {**os.environ, "PELK_BUILD": str(BUILD)}
    run = subprocess.run([sys.executable, "-c", RELOAD, str(ROOT), str(got), *map(str, saves)], env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    return torch.load(got)


@pytest.fixture(autouse=True)
def unhooked(monkeypatch):
    """Each case starts from transformers' own classes: what a road hooks, it hooks itself, whatever
    ran before it in this process."""
    for cls in (tf.Qwen3ForCausalLM, tf.Qwen3Model):
        if "save_pretrained" in vars(cls):
            monkeypatch.delattr(cls, "save_pretrained")


@pytest.fixture(scope="module", autouse=True)
def library():
    F.gpu_library()


@pytest.fixture(scope="module")
def qwen3(tmp_path_factory):
    """A tiny Qwen3 saved as a bf16 checkpoint, with transformers' own load's bf16 logits."""
    path = tmp_path_factory.mktemp("qwen3")
    return path, F.saved_bf16("qwen3", path, PROMPT)[0]


def packed(road, path):
    if road == "compress":
        return pm.compress(tf.AutoModelForCausalLM.from_pretrained(path, dtype=torch.bfloat16))
    return tq.from_pretrained(path)


@pytest.mark.parametrize("road, shard", [("compress", None), ("from_pretrained", "100KB")])
def test_transformers_save_pretrained_writes_the_packed_save(qwen3, tmp_path, road, shard):
    path, want = qwen3
    model = packed(road, path)
    out = tmp_path / "saved"
    model.save_pretrained(out, **({} if shard is None else {"max_shard_size": shard}))
    manifest = json.loads((out / "pelk.json").read_text())
    assert len(manifest["packs"]) == 2 * 4 + 1 and (out / "config.json").is_file()  # merged q/k/v and gate/up
    files = sorted(p.name for p in out.glob("model*.safetensors"))
    if shard is None:
        assert files == ["model.safetensors"] and not (out / "model.safetensors.index.json").exists()
    else:
        index = json.loads((out / "model.safetensors.index.json").read_text())
        assert len(files) > 2 and sorted(set(index["weight_map"].values())) == files
        assert all(os.path.getsize(out / f) < 2 * 100000 for f in files)
    [(logits, verified)] = reloaded(tmp_path, out)
    assert verified == 2 * 7 + 1 + 1  # every Linear weight and the table, bit for bit
    assert torch.equal(logits, want)


# Shapes the packs cannot take (rows a multiple of 64, columns of 16): the groups of such projections
# stay apart and plain, and the rest is packed (and merged) as usual. Per case: the overrides of the
# tiny Qwen3, the blocks merged, whether anything is packed.
ODD = {"hidden 72": ({"hidden_size": 72}, [], False),
       "head size 36": ({"head_dim": 36}, ["mlp"], True),
       "intermediate 100": ({"intermediate_size": 100}, ["self_attn"], True)}


def test_compress_of_odd_shapes_saves_whole(tmp_path):
    wants, outs, models = [], [], []
    for i, (overrides, _, _) in enumerate(ODD.values()):
        source, out = tmp_path / f"source{i}", tmp_path / f"saved{i}"
        wants.append(F.saved_bf16("qwen3", source, PROMPT, **overrides)[0])
        with pytest.warns(UserWarning, match="^pelk: left plain, as they were: "):
            models.append(pm.compress(tf.AutoModelForCausalLM.from_pretrained(source, dtype=torch.bfloat16)))
        models[-1].save_pretrained(out)
        outs.append(out)
    for case, want, (got, _) in zip(ODD, wants, reloaded(tmp_path, *outs)):
        assert torch.equal(got, want), case
    for (_, merged, packs), out, model in zip(ODD.values(), outs, models):
        assert (out / "pelk.json").exists() == packs
        with safe_open(str(out / "model.safetensors"), "pt") as f:
            assert not any(".merged." in k for k in f.keys())
        layer = model.model.layers[0]
        assert [n for n in ("self_attn", "mlp") if hasattr(getattr(layer, n), "merged")] == merged


@pytest.mark.parametrize("road", ["compress", "from_pretrained"])
def test_the_model_inside_a_packed_model_refuses_its_own_save(qwen3, tmp_path, road):
    path, _ = qwen3
    model = packed(road, path)
    out = tmp_path / "inner"
    with pytest.raises(ValueError) as e:
        model.model.save_pretrained(out)
    assert str(e.value) == ("pelk: this Qwen3Model is a part of a packed Qwen3ForCausalLM, and a save of a part does "
                            "not load: save the whole model with pelk_gpu.save_pretrained(model, path)")
    assert not out.exists()
    plain = tf.AutoModelForCausalLM.from_pretrained(path, dtype=torch.bfloat16)
    plain.model.save_pretrained(out)  # an unpacked one of the same class saves as transformers does
    with safe_open(str(out / "model.safetensors"), "pt") as f:
        assert set(f.keys()) == set(plain.model.state_dict())


@pytest.mark.parametrize("options, named", [({"push_to_hub": True}, "push_to_hub"),
                                            ({"safe_serialization": False}, "safe_serialization"),
                                            ({"variant": "v2", "state_dict": {}}, "state_dict, variant")])
def test_what_a_packed_save_cannot_honour_is_refused(qwen3, tmp_path, options, named):
    path, _ = qwen3
    model = pm.compress(F.tiny_model("qwen3"), compile=False)
    out = tmp_path / "saved"
    with pytest.raises(ValueError) as e:
        model.save_pretrained(out, **options)
    assert str(e.value) == (f"pelk: a packed model's save_pretrained writes its packed save to a directory and takes "
                            f"no {named}: save it with pelk_gpu.save_pretrained(model, path)")
    assert not out.exists()


def test_an_unpacked_model_of_a_hooked_class_saves_as_transformers_does(tmp_path):
    pm.compress(F.tiny_model("qwen3"), compile=False)
    plain = F.tiny_model("qwen3")
    assert getattr(type(plain).save_pretrained, "pelk_own", None) is not None
    plain.save_pretrained(tmp_path / "plain", max_shard_size="50GB")
    assert not (tmp_path / "plain" / "pelk.json").exists()
    with safe_open(str(tmp_path / "plain" / "model.safetensors"), "pt") as f:
        assert set(f.keys()) == set(plain.state_dict())
