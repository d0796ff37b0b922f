"""One judgement of config.json in every engine command: a broken or unrunnable configuration is
refused by supports, preflight, prepare, run and fetch alike, at their start and in the same words,
naming the field, with nothing downloaded or packed; a family is told by config.json, never by the
name a model is published under."""

import json
import subprocess

import pytest

from tests.conftest import ROOT
from tests.e2e.machines import ENGINE, GPU_LIB, SIM, engine, environment, fake_hub, qwen3_config, repos

pytestmark = [pytest.mark.skipif(not ENGINE.exists(), reason="pelk-engine is not built"),
              pytest.mark.skipif(not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                 reason="the simulated platform is not built")]

GEMMA4 = json.loads((ROOT / "tests" / "engine" / "weights" / "configs" / "gemma4.json").read_text())
BROKEN = "Check config.json against the one the model was published with"
VLLM = "Other models run with the vLLM-based pelk, which scripts/setup --vllm makes in pelk's checkout as " \
       ".venv-vllm/bin/pelk"


def gemma4(**text):
    config = json.loads(json.dumps(GEMMA4))
    config["text_config"].update(text)
    return config


# (name, config.json, the refusal after "pelk: NAME: config.json: ", its remedy)
CASES = [
    ("kv-none", qwen3_config(num_key_value_heads=0),
     "num_key_value_heads: 0, so the attention has no keys or values", BROKEN),
    ("kv-more", qwen3_config(num_attention_heads=2, num_key_value_heads=4),
     "num_key_value_heads: 4, which does not share out 2 query heads evenly", BROKEN),
    ("kv-uneven", qwen3_config(num_attention_heads=3, num_key_value_heads=2),
     "num_key_value_heads: 2, which does not share out 3 query heads evenly", BROKEN),
    ("kv-sixteen", qwen3_config(num_attention_heads=16, num_key_value_heads=1),
     "num_key_value_heads: 1 for 16 query heads, and the engine takes up to 8 query heads to a KV head", VLLM),
    ("head-none", qwen3_config(head_dim=0), "head_dim: 0, where a model has at least 1", BROKEN),
    ("head-64", qwen3_config(head_dim=64), "head_dim: 64, and the engine's KV cache takes 128", VLLM),
    ("layers-none", qwen3_config(num_hidden_layers=0), "num_hidden_layers: 0, so the model has no layers", BROKEN),
    ("vocab-none", qwen3_config(vocab_size=0), "vocab_size: 0, where a model has at least 1", BROKEN),
    ("ffn-none", qwen3_config(intermediate_size=0), "intermediate_size: 0, where a model has at least 1", BROKEN),
    ("positions-none", qwen3_config(max_position_embeddings=0),
     "max_position_embeddings: 0, and the engine runs a context of at least 16 tokens", BROKEN),
    ("positions-8", qwen3_config(max_position_embeddings=8),
     "max_position_embeddings: 8, and the engine runs a context of at least 16 tokens", BROKEN),
    ("rope-none", qwen3_config(rope_theta=0), "rope_theta: 0, where the rotary base is above 0", BROKEN),
    ("gemma-heads-none", gemma4(num_attention_heads=0), "num_attention_heads: 0, where a model has at least 1",
     BROKEN),
    ("gemma-kv-none", gemma4(num_key_value_heads=0),
     "num_key_value_heads: 0, so the attention has no keys or values", BROKEN),
    ("gemma-vocab-none", gemma4(vocab_size=0), "vocab_size: 0, where a model has at least 1", BROKEN),
    ("gemma-positions-8", gemma4(max_position_embeddings=8),
     "max_position_embeddings: 8, and the engine runs a context of at least 16 tokens", BROKEN),
]


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    """The fake Hub with every broken model under org/NAME, and a Gemma 4 model under a name of its
    owner's choosing."""
    root = repos.write_hub(tmp_path_factory.mktemp("hub") / "hub",
                           {"repos": {**{f"org/{name}": {} for name, *_ in CASES}, "someone/my-finetune": {}}})
    for name, config, *_ in CASES:
        repos.write_model(root / "org" / name, extra={"config.json": json.dumps(config)})
    repos.write_model(root / "someone" / "my-finetune", extra={"config.json": json.dumps(GEMMA4)})
    with fake_hub.FakeHub(root) as server:
        yield server


def nothing_fetched_or_packed(place):
    assert not any(place.rglob("*.safetensors")), sorted(place.rglob("*.safetensors"))
    assert not any(place.rglob("pelk.json"))


@pytest.mark.parametrize("name, config, refusal, remedy", CASES, ids=[c[0] for c in CASES])
def test_every_command_refuses_a_broken_config_at_its_start(tmp_path, hub, name, config, refusal, remedy):
    folder = tmp_path / "models" / name
    folder.mkdir(parents=True)
    (folder / "config.json").write_text(json.dumps(config))
    want = f"pelk: {name}: config.json: {refusal}.\n  {remedy}\n"
    place = tmp_path / "place"
    place.mkdir()
    runs = [("no driver", "supports", str(folder)), ("ampere", "preflight", str(folder)),
            ("ampere", "prepare", str(folder)), ("ampere", "run", str(folder), "--prompt", "Hi"),
            ("no driver", "supports", f"org/{name}"), ("ampere", "preflight", f"org/{name}"),
            ("ampere", "prepare", f"org/{name}"), ("ampere", "run", f"org/{name}", "--prompt", "Hi"),
            ("no driver", "fetch", f"org/{name}")]
    for machine, *args in runs:
        r = engine(place, machine, *args, HF_ENDPOINT=hub.url, PELK_ENGINE_ASKED="1")
        assert (r.returncode, r.stdout, r.stderr) == (3, "", want), args
    nothing_fetched_or_packed(place)


def test_a_gemma_4_model_is_known_by_its_config_under_any_name(tmp_path, hub):
    """Published as someone/my-finetune, a Gemma 4 model is read by its config.json: preflight takes
    the Gemma 4 road, as supports says, and nothing is downloaded to tell."""
    r = engine(tmp_path, "no driver", "supports", "someone/my-finetune", HF_ENDPOINT=hub.url)
    assert (r.returncode, r.stdout) == (0, "my-finetune: Pelk's engine runs it, lossless or at the kestrel and swift "
                                           "levels\n"), r.stderr
    r = engine(tmp_path, "ampere", "preflight", "someone/my-finetune", HF_ENDPOINT=hub.url, PELK_ENGINE_ASKED="1")
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("NVIDIA GeForce RTX 3090: my-finetune, ") and r.stdout.endswith(", zuzuviv level\n")
    nothing_fetched_or_packed(tmp_path)


@pytest.mark.parametrize("command, machine", [("supports", "no driver"), ("preflight", "ampere"),
                                              ("prepare", "ampere"), ("run", "ampere")])
def test_a_folder_without_config_json_is_no_model_folder(tmp_path, command, machine):
    folder = tmp_path / "org" / "empty"
    folder.mkdir(parents=True)
    extra = ["--prompt", "Hi"] if command == "run" else []
    for reference in (str(folder), "org/empty"):
        r = subprocess.run([str(ENGINE), command, reference, *extra], cwd=tmp_path, capture_output=True, text=True,
                           env=environment(tmp_path, machine, PELK_ENGINE_ASKED="1"), timeout=120)
        assert (r.returncode, r.stdout, r.stderr) == (
            1, "", f"pelk: {reference}: not a model folder: it has no config.json.\n"
                   "  Give the folder that holds the model's config.json, or its Hub name (ORG/NAME)\n"), reference


NEMOTRON_H = (ROOT / "tests" / "engine" / "weights" / "configs" / "nemotron_h.json").read_text()


def test_nemotron_h_is_sent_to_a_pre_packed_download_only_where_there_is_one(tmp_path):
    """The lossless refusal of a Nemotron-H model of the Hub names MODEL:zurezuzizud only once the
    pre-packed download is found; nothing is downloaded to tell."""
    root = repos.write_hub(tmp_path / "hub", {"repos": {"org/NH-alone": {}, "org/NH-coded": {},
                                                        "pelk/NH-coded-zurezuzizud": {}}})
    for name in ("NH-alone", "NH-coded"):
        repos.write_model(root / "org" / name, extra={"config.json": NEMOTRON_H})
    repos.write_model(root / "pelk" / "NH-coded-zurezuzizud",
                      extra={"config.json": NEMOTRON_H,
                             "pelk.json": json.dumps({"format": "pelk-v7", "level": "zurezuzizud", "layout": "hb"})})
    with fake_hub.FakeHub(root) as hub:
        for name, offered in (("NH-alone", False), ("NH-coded", True)):
            r = engine(tmp_path, "no driver", "supports", f"org/{name}", HF_ENDPOINT=hub.url)
            assert (r.returncode, r.stdout) == (3, ""), r.stderr
            levels = "kestrel, swift and zurezuzizud" if offered else "kestrel and swift"
            assert r.stderr.startswith(f"pelk: {name} is a Nemotron-H model: this engine runs it at the {levels} "
                                       "levels, not lossless.\n"), r.stderr
            assert ("MODEL:zurezuzizud, a pre-packed download" in r.stderr) == offered, r.stderr
    assert not any((tmp_path / "hub-cache").rglob("*.safetensors"))


@pytest.mark.parametrize("change", [{"vocab_size": 2 ** 62}, {"intermediate_size": 2 ** 58},
                                    {"intermediate_size": 2 ** 62}], ids=["vocab 2^62", "ffn 2^58", "ffn 2^62"])
def test_gemma_4_sizes_past_any_gpu_do_not_fit(tmp_path, change):
    """The sizes saturate, the embedding counted: refused at the start, where a sum that wrapped round
    once read as a model that fits and was packed."""
    folder = tmp_path / "g"
    folder.mkdir()
    (folder / "config.json").write_text(json.dumps(gemma4(**change)))
    for command in (["preflight", str(folder)], ["prepare", str(folder)], ["run", str(folder), "--prompt", "Hi"]):
        r = engine(tmp_path, "ampere", *command, PELK_ENGINE_ASKED="1")
        assert (r.returncode, r.stdout) == (3, ""), command
        assert r.stderr.startswith("pelk: g does not fit this GPU: at the zuzuviv level it takes about "), r.stderr
        assert r.stderr.endswith("  Close programs that use the GPU (nvidia-smi lists them), or use a GPU with more "
                                 "memory\n"), r.stderr
    assert not any(tmp_path.rglob("pelk.json"))


def test_the_qwen_3_5_road_holds_no_more_than_the_model_s_positions(tmp_path):
    """The model reads no further than its positions: the context is cut to them, never raised to 4096."""
    from tests.e2e.test_preflight_machines import QWEN35
    config = json.loads(json.dumps(QWEN35))
    (config.get("text_config") or config)["max_position_embeddings"] = 1024
    folder = tmp_path / "q"
    folder.mkdir()
    (folder / "config.json").write_text(json.dumps(config))
    for args, context in (([], 1024), (["--context", "8192"], 1024), (["--context", "512"], 512)):
        r = engine(tmp_path, "ampere", "preflight", f"{folder}:kestrel", *args, PELK_ENGINE_ASKED="1")
        assert (r.returncode, r.stdout) == (0, f"NVIDIA GeForce RTX 3090: q, {context} tokens of context, kestrel "
                                               "level\n"), r.stderr


@pytest.mark.parametrize("family, change, refusal", [
    ("qwen35", {"vocab_size": 0}, "vocab_size: 0, where a model has at least 1"),
    ("qwen35", {"max_position_embeddings": 8},
     "max_position_embeddings: 8, and the engine runs a context of at least 16 tokens"),
    ("nemotron_h", {"vocab_size": 0}, "vocab_size: 0, where a model has at least 1"),
    ("nemotron_h", {"ssm_state_size": 0}, "ssm_state_size: 0, where a model has at least 1"),
], ids=["qwen35 vocab 0", "qwen35 8 positions", "nemotron vocab 0", "nemotron no state"])
def test_the_lossy_roads_judge_the_figures_alike(tmp_path, family, change, refusal):
    from tests.e2e.test_preflight_machines import QWEN35
    config = json.loads(json.dumps(QWEN35)) if family == "qwen35" else json.loads(NEMOTRON_H)
    config.update(change)
    folder = tmp_path / "m"
    folder.mkdir()
    (folder / "config.json").write_text(json.dumps(config))
    for command in (["preflight", f"{folder}:kestrel"], ["run", f"{folder}:kestrel", "--prompt", "Hi"]):
        r = engine(tmp_path, "ampere", *command, PELK_ENGINE_ASKED="1")
        assert (r.returncode, r.stdout, r.stderr) == (3, "", f"pelk: m: config.json: {refusal}.\n  {BROKEN}\n"), command
    assert not any(tmp_path.rglob("pelk.json"))
