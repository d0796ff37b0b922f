"""Packed saves under vLLM, through the fake vLLM's configuration build: saves the package wrote,
found in a local directory or on the fake Hub (huggingface_hub against it, online and offline),
refused where vLLM cannot load them, and their files checked once when verify is on."""

import json
import logging
import shutil
import subprocess
import sys

import pytest
import transformers

from tests.conftest import ROOT
from tests.fixtures import packed_models as F
from tests.python import vllm_standins as S
from tests.python.vllm_standins import fakevllm, fresh, va  # noqa: F401 (fresh: autouse)

from vllm.model_executor.layers import quantization as vq

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402
import repos  # noqa: E402

pytestmark = pytest.mark.skipif(not F.have_gpu_library(), reason="needs the simulator and the GPU library built")


@pytest.fixture(scope="module")
def saves(tmp_path_factory):
    """Saves the package wrote of one tiny Qwen3: in the mma layout (pelk-v4) and with its tables
    packed (pelk-v5), and the manifest of a level save (pelk-v7)."""
    F.gpu_library()
    from pelk_gpu import format as fm
    root = tmp_path_factory.mktemp("saves")
    model = F.pack_in_place(F.tiny_model("qwen3", num_hidden_layers=1))
    v4 = fm.save_pretrained(model, root / "v4")
    v5 = fm.save_pretrained(F.pack_in_place(F.tiny_model("qwen3", num_hidden_layers=1, vocab_size=8192)), root / "v5",
                            tables=True)
    v7 = root / "v7"
    v7.mkdir()
    (v7 / "pelk.json").write_text(json.dumps(fm.manifest({"repo": "org/tiny"}, {}, "0.31.1", layout="i6")))
    return {"v4": v4, "v5": v5, "v7": v7}


@pytest.fixture
def calls(monkeypatch):
    vq.register_quantization_config("pelk")(va.PelkConfig)
    return S.stand_in(monkeypatch)


def config_of(path, **more):
    cfg = transformers.AutoConfig.from_pretrained(path)
    cfg.architectures = cfg.architectures or ["Qwen3ForCausalLM"]  # as vLLM reads a saved model's
    for k, v in more.items():
        setattr(cfg, k, v)
    return cfg


def test_a_save_found_in_its_directory(saves, calls):
    vc = fakevllm.serve(saves["v4"], hf_config=config_of(saves["v4"]))
    c = vc.quant_config
    assert c.manifest["format"] == "pelk-v4" and c.dir == str(saves["v4"]) and c.manifest["layout"] == "mma"
    assert c.saved("model.layers.0.self_attn.qkv_proj") is c.manifest["packs"]["model.layers.0.self_attn.q_proj"]
    assert "_kv_prepare" in calls.names()


@pytest.mark.parametrize("which, more, text", [
    ("v5", {}, "pelk: a pelk save with its tables packed (pelk-v5, pack --tables) does not load in vLLM yet: save it "
               "without --tables, or serve its bf16 checkpoint with --quantization pelk"),
    ("v7", {}, "pelk: a pelk-v7 save (the kestrel level, layout i6) does not load in vLLM yet: it runs on the Pelk "
               "engine (pelk run)"),
    ("v4", {"architectures": ["MistralForCausalLM"]},
     "pelk: a pelk save of MistralForCausalLM does not load in vLLM yet (saves of Qwen3ForCausalLM, LlamaForCausalLM "
     "do): serve its bf16 checkpoint{repo} with --quantization pelk, which packs it as it loads"),
    ("v4", {"architectures": []},
     "pelk: a pelk save of None does not load in vLLM yet (saves of Qwen3ForCausalLM, LlamaForCausalLM do): serve its "
     "bf16 checkpoint{repo} with --quantization pelk, which packs it as it loads"),
])
def test_saves_vllm_cannot_load(saves, calls, which, more, text):
    hf = config_of(saves["v4"], **more)
    source = json.loads((saves["v4"] / "pelk.json").read_text())["source"]
    repo = f" ({source['repo']})" if isinstance(source, dict) and source.get("repo") else ""
    with pytest.raises(ValueError) as e:
        fakevllm.serve(saves[which], hf_config=hf)
    assert str(e.value) == text.format(repo=repo)


def test_a_save_s_source_named_only_when_it_has_one(saves, calls, tmp_path):
    for source, tail in ((None, ""), ({"repo": "Qwen/Qwen3-0.6B"}, " (Qwen/Qwen3-0.6B)")):
        save = tmp_path / f"save-{bool(source)}"
        shutil.copytree(saves["v4"], save)
        m = json.loads((save / "pelk.json").read_text())
        m["source"] = source
        (save / "pelk.json").write_text(json.dumps(m))
        with pytest.raises(ValueError) as e:
            fakevllm.serve(save, hf_config=config_of(save, architectures=["GraniteForCausalLM"]))
        assert f"serve its bf16 checkpoint{tail} with --quantization pelk" in str(e.value)


def test_a_local_checkpoint_is_no_save_and_the_kv_cache_is_still_prepared(calls, tmp_path):
    folder = repos.write_model(tmp_path / "bf16")
    vc = fakevllm.serve(folder, hf_config=config_of(folder))
    assert (vc.quant_config.manifest, vc.quant_config.dir) == (None, None)
    assert calls.names().count("_kv_prepare") == 1
    off = fakevllm.serve(folder, hf_config=config_of(folder), additional_config={"pelk": {"kv": "off"}})
    assert off.quant_config.manifest is None and calls.names().count("_kv_prepare") == 1


def test_a_refused_vllm_feature_stops_the_configuration(calls, saves):
    with pytest.raises(ValueError, match="^pelk: fraction 0.5 leaves some layers bf16"):
        fakevllm.serve(saves["v4"], hf_config=config_of(saves["v4"]), additional_config={"pelk": {"fraction": 0.5}})


def test_check_files_once_when_verify_is_on(saves, calls, caplog):
    vc = fakevllm.serve(saves["v4"], hf_config=config_of(saves["v4"]))
    c = vc.quant_config
    c.opts = {"verify": False}
    c.check_files()
    assert not c.files_checked
    c.opts = {"verify": True}
    m = c.manifest
    count = len(m["tensors"])
    with caplog.at_level(logging.INFO, logger="vllm.pelk"):
        c.check_files()
        c.check_files()
    assert c.files_checked
    assert [r.getMessage() for r in caplog.records] == [
        f"pelk: {saves['v4']}: {count} tensors saved as they are checked by sha256"]


@pytest.fixture
def hub(tmp_path, monkeypatch, saves):
    root = repos.write_hub(tmp_path / "hub")
    repos.write_model(root / "org" / "bf16")
    shutil.copytree(saves["v4"], root / "org" / "saved")
    with fake_hub.FakeHub(root) as server:
        fake_hub.reach_from_tests(server, monkeypatch, tmp_path / "cache")
        forget_hub()
        yield server
    forget_hub()


def forget_hub():
    # huggingface_hub reads HF_ENDPOINT and HF_HUB_OFFLINE when it is imported
    for name in list(sys.modules):
        if name.startswith("huggingface_hub"):
            del sys.modules[name]


def test_saves_on_the_hub(hub, saves, calls, monkeypatch):
    vc = fakevllm.serve("org/saved", hf_config=config_of(saves["v4"]))
    c = vc.quant_config
    assert c.manifest == json.loads((saves["v4"] / "pelk.json").read_text())
    assert (c.dir.rpartition("/")[0].endswith("snapshots")) and (c.dir + "/pelk.json").endswith("pelk.json")
    bf16 = fakevllm.serve("org/bf16", hf_config=config_of(saves["v4"]))
    assert (bf16.quant_config.manifest, bf16.quant_config.dir) == (None, None)

    # offline: the save's cached pelk.json is found, a bf16 repo is still no save
    monkeypatch.setenv("HF_HUB_OFFLINE", "1")
    forget_hub()
    again = fakevllm.serve("org/saved", hf_config=config_of(saves["v4"]))
    assert again.quant_config.manifest == c.manifest and again.quant_config.dir == c.dir
    assert fakevllm.serve("org/bf16", hf_config=config_of(saves["v4"])).quant_config.manifest is None


def test_a_hub_failure_other_than_a_missing_file_reaches_vllm(hub, saves, calls):
    with pytest.raises(Exception) as e:
        fakevllm.serve("org/nonesuch", hf_config=config_of(saves["v4"]))
    assert type(e.value).__name__ in ("RepositoryNotFoundError", "GatedRepoError", "HfHubHTTPError")


DEVICE = """
import ctypes, sys
ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
from pelk_gpu import _device
print(_device.available(), _device.mem_get_info(0), _device.name(0), _device.memory_reserved(0),
      _device.memory_allocated(0))
"""


def test_the_memory_plan_reads_the_simulated_driver(tmp_path):
    env = {"SIMGPU_MEMORY": "8GiB", "SIMGPU_FREE_MEMORY": "3GiB", "SIMGPU_NAMES": "NVIDIA L4", "PATH": "/usr/bin:/bin"}
    out = subprocess.run([sys.executable, "-c", DEVICE, str(F.SIM)], capture_output=True, text=True, timeout=120,
                         env=env, cwd=ROOT)
    assert out.stdout.split("\n")[0] == f"True ({3 * 2 ** 30}, {8 * 2 ** 30}) NVIDIA L4 0 0", out.stderr
