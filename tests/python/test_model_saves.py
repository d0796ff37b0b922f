"""transformers' own `model.save_pretrained` of a packed model (packed by `compress` or loaded by
`pelk_gpu.from_pretrained`) writes its packed save, which a fresh process loads back to the same
logits; the options a packed save cannot honour are refused in words, and an unpacked model of the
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

RELOAD = """
import sys, torch
sys.path[:0] = [sys.argv[1], sys.argv[1] + "/tests"]
from tests.fixtures import packed_models as F
F.gpu_library()
import pelk_gpu
model = pelk_gpu.from_pretrained(sys.argv[2], exact=True, verify=True, compile=False)
with torch.no_grad():
    torch.save(model(torch.tensor(%r)).logits.float(), sys.argv[3])
print(model.config.quantization_config.verified)
"""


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


@pytest.mark.parametrize("road", ["compress", "from_pretrained"])
def test_transformers_save_pretrained_writes_the_packed_save(qwen3, tmp_path, road):
    path, want = qwen3
    model = packed(road, path)
    out = tmp_path / "saved"
    model.save_pretrained(out)
    manifest = json.loads((out / "pelk.json").read_text())
    assert len(manifest["packs"]) == 2 * 4 + 1 and (out / "config.json").is_file()  # merged q/k/v and gate/up
    got = tmp_path / "logits.pt"
    env = {**os.environ, "PELK_BUILD": str(BUILD)}
    run = subprocess.run([sys.executable, "-c", RELOAD % PROMPT.tolist(), str(ROOT), str(out), str(got)], env=env,
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    assert int(run.stdout.split()[-1]) == 2 * 7 + 1 + 1  # every Linear weight and the table, bit for bit
    assert torch.equal(torch.load(got), want)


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
