"""pelk-engine supports: the answer from config.json alone, for a directory and for Hub names on
the fake Hub, offline and with the Hub out of reach."""

import json

import pytest

from tests.conftest import ROOT
from tests.e2e.machines import ENGINE, GPU_LIB, SIM, engine, fake_hub, qwen3_config, repos

pytestmark = pytest.mark.skipif(not ENGINE.exists(), reason="pelk-engine is not built")

VLLM = "Run it with the vLLM-based pelk, which scripts/setup --vllm makes in pelk's checkout as .venv-vllm/bin/pelk\n"
FAMILIES = "Qwen3 and Gemma 4 models, and Qwen 3.5 and Nemotron-H models at a lossy level so far"


@pytest.fixture()
def hub(tmp_path):
    root = repos.write_hub(tmp_path / "hub", {"repos": {"Qwen/Qwen3-8B": {}, "meta/Llama-3-8B": {},
                                                        "org/gated": {"gated": True}}})
    repos.write_model(root / "Qwen" / "Qwen3-8B", extra={"config.json": json.dumps(qwen3_config())})
    repos.write_model(root / "meta" / "Llama-3-8B")
    repos.write_model(root / "org" / "gated")
    with fake_hub.FakeHub(root) as server:
        yield server


@pytest.mark.parametrize("changes, code, err", [
    ({}, 0, ""),
    ({"rope_scaling": {"type": "yarn", "factor": 4}}, 3, "pelk: m uses rope scaling, which this engine does not run "
                                                          "yet.\n  " + VLLM),
    ({"sliding_window": 4096, "use_sliding_window": True}, 3,
     "pelk: m has a sliding window, which this engine does not run yet.\n  " + VLLM),
    ({"layer_types": ["full_attention", "sliding_attention"]}, 3,
     "pelk: m has layers that are not full attention, which this engine does not run yet.\n  " + VLLM),
    ({"hidden_act": "gelu"}, 3, "pelk: m has an activation other than silu, which this engine does not run yet.\n  " + VLLM),
    ({"architectures": []}, 3, "pelk: m: its config.json does not say what kind of model it is.\n"
                               "  The engine runs " + FAMILIES + "\n"),
])
def test_a_local_directory(tmp_path, changes, code, err):
    model = tmp_path / "m"
    model.mkdir()
    (model / "config.json").write_text(json.dumps(qwen3_config(**changes)))
    r = engine(tmp_path, "no driver", "supports", str(model))
    if code == 0:  # the verdict, on standard output
        assert (r.returncode, r.stdout, r.stderr) == (0, "m: Pelk's engine runs it lossless\n", "")
    else:
        assert (r.returncode, r.stdout, r.stderr) == (code, "", err)


GEMMA4 = json.loads((ROOT / "tests" / "engine" / "weights" / "configs" / "gemma4.json").read_text())


def test_a_gemma4_model_is_read_as_its_road_reads_it(tmp_path):
    model = tmp_path / "m"
    model.mkdir()
    (model / "config.json").write_text(json.dumps(GEMMA4))
    r = engine(tmp_path, "no driver", "supports", str(model))
    assert (r.returncode, r.stdout, r.stderr) == (0, "m: Pelk's engine runs it, lossless or at the kestrel and swift "
                                                     "levels\n", "")
    # A configuration that only says Gemma 4 has nothing the engine could size it by.
    (model / "config.json").write_text(json.dumps({"model_type": "gemma4"}))
    r = engine(tmp_path, "no driver", "supports", str(model))
    assert (r.returncode, r.stdout, r.stderr) == (3, "", "pelk: m: config.json: no layer_types.\n")


# One reading of config.json: what preflight refuses, supports refuses in the same words; a size
# far past any GPU saturates, and is refused, rather than wrapping round to a small one.
@pytest.mark.skipif(not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                    reason="the simulated platform is not built")
@pytest.mark.parametrize("change, message", [
    ({"hidden_size": None}, "config.json: no hidden_size"),
    ({"num_hidden_layers": -3}, "config.json: num_hidden_layers: not an integer"),
    ({"num_hidden_layers": 2.5}, "config.json: num_hidden_layers: not an integer"),
    ({"hidden_size": "1024"}, "config.json: hidden_size: not an integer"),
    ({"num_attention_heads": 0}, "config.json: num_attention_heads: 0, so there is no head size"),
    ({"vocab_size": 2 ** 62}, None),
    ({"vocab_size": 2 ** 63 - 1}, None),
    ({"vocab_size": 2 ** 40}, None),
], ids=["no hidden size", "negative layers", "fractional layers", "a string hidden size", "no heads",
        "vocab 2^62", "vocab 2^63-1", "vocab 2^40"])
def test_supports_and_preflight_read_config_json_alike(tmp_path, change, message):
    model = tmp_path / "m"
    model.mkdir()
    config = qwen3_config()
    for key, value in change.items():
        if value is None:
            config.pop(key)
        else:
            config[key] = value
    (model / "config.json").write_text(json.dumps(config))
    preflight = engine(tmp_path, "ampere", "preflight", str(model), PELK_ENGINE_ASKED="1")
    assert preflight.returncode == 3 and preflight.stdout == "", preflight.stderr
    if message is None:  # too large for any GPU
        assert preflight.stderr.startswith("pelk: m does not fit this GPU: it needs about "), preflight.stderr
        return
    assert preflight.stderr == f"pelk: {message}.\n"
    supports = engine(tmp_path, "no driver", "supports", str(model))
    assert (supports.returncode, supports.stdout, supports.stderr) == (3, "", preflight.stderr)


def test_without_a_model(tmp_path):
    r = engine(tmp_path, "no driver", "supports")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "pelk: missing MODEL (pelk-engine --help).\n")


def test_hub_names(tmp_path, hub):
    r = engine(tmp_path, "no driver", "supports", "Qwen/Qwen3-8B", HF_ENDPOINT=hub.url)
    assert (r.returncode, r.stdout, r.stderr) == (0, "Qwen3-8B: Pelk's engine runs it lossless\n", "")
    r = engine(tmp_path, "no driver", "supports", "meta/Llama-3-8B", HF_ENDPOINT=hub.url)
    assert r.returncode == 3
    assert r.stderr.startswith("pelk: Llama-3-8B is a LlamaForCausalLM model, and this engine runs " + FAMILIES + ".\n")
    # Nothing but the configuration was read: no weights in the Hub cache.
    assert not any((tmp_path / "hub-cache").rglob("*.safetensors"))


@pytest.mark.parametrize("model", ["org/gated", "org/unknown"])
def test_a_model_the_hub_will_not_show(tmp_path, hub, model):
    r = engine(tmp_path, "no driver", "supports", model, HF_ENDPOINT=hub.url)
    assert r.returncode == 1
    assert r.stderr == (f"pelk: the Hugging Face Hub would not show {model}: the name is wrong, or it is a gated or "
                        "private model.\n  Check the name (ORG/NAME, as in Qwen/Qwen3.5-9B). For a gated model, accept "
                        f"its licence at https://huggingface.co/{model}, then run: pelk login   (it takes a token from "
                        "https://huggingface.co/settings/tokens)\n")


def test_offline_and_out_of_reach(tmp_path):
    r = engine(tmp_path, "no driver", "supports", "Qwen/Qwen3-8B", HF_HUB_OFFLINE="1")
    assert (r.returncode, r.stderr) == (1, "pelk: Qwen/Qwen3-8B: no such directory, and not a model on the Hugging "
                                           "Face Hub.\n  Give a directory with the model, or its Hub name (ORG/NAME)\n")
    r = engine(tmp_path, "no driver", "supports", "Qwen/Qwen3-8B")
    assert r.returncode == 1
    assert r.stderr.startswith("pelk: cannot read Qwen/Qwen3-8B from the Hugging Face Hub (")
    assert r.stderr.endswith(").\n  Check the network connection\n")


def test_offline_from_the_hub_cache(tmp_path):
    commit = "0123456789abcdef0123456789abcdef01234567"
    repo = tmp_path / "hub-cache" / "models--Qwen--Qwen3-8B"
    (repo / "snapshots" / commit).mkdir(parents=True)
    (repo / "refs").mkdir()
    (repo / "refs" / "main").write_text(commit)
    (repo / "snapshots" / commit / "config.json").write_text(json.dumps(qwen3_config(attention_bias=True)))
    r = engine(tmp_path, "no driver", "supports", "Qwen/Qwen3-8B", HF_HUB_OFFLINE="1")
    assert (r.returncode, r.stderr) == (3, "pelk: Qwen3-8B has biases in the attention, which this engine does not run "
                                           "yet.\n  " + VLLM)


# prepare judges a model as supports does, before any weights are fetched.
def test_prepare_refuses_before_the_weights(tmp_path, hub):
    r = engine(tmp_path, "ampere", "prepare", "meta/Llama-3-8B", HF_ENDPOINT=hub.url)
    assert (r.returncode, r.stdout) == (3, "")
    assert r.stderr.startswith("pelk: Llama-3-8B is a LlamaForCausalLM model, and this engine runs " + FAMILIES + ".\n")
    assert not any((tmp_path / "hub-cache").rglob("*.safetensors"))
    r = engine(tmp_path, "ampere", "prepare", "org/gated", HF_ENDPOINT=hub.url)
    assert r.returncode == 1 and r.stderr.startswith("pelk: the Hugging Face Hub would not show org/gated: ")


def test_prepare_refuses_an_old_save(tmp_path):
    save = tmp_path / "old-save"
    save.mkdir()
    (save / "pelk.json").write_text(json.dumps({"packs": {"model.embed_tokens": {"tiers": [0xFF000000]}}}))
    r = engine(tmp_path, "ampere", "prepare", str(save))
    assert (r.returncode, r.stdout) == (3, "")
    assert r.stderr == (f"pelk: {save} is packed by pelk 0.27 or before, in a layout the library no longer reads.\n"
                        "  Pack the model again, from its source: pelk-engine prepare MODEL\n")
