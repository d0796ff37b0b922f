"""The dense road on simulated machines: preflight's line for a dense model and its memory
refusals, and prepare packing a tiny Qwen3 checkpoint (head size 128) into the engine cache, from a
folder and from the fake Hub, checked by pelk-engine verify; and run, serve and prepare refusing an
option they cannot take before anything is downloaded, packed or written; and a prepare that a
full disk stops in the middle of any file of the pack."""

import json
import re
import shutil
from pathlib import Path

import pytest
from safetensors.torch import load_file, save_file

from tests.conftest import free_room_env
from tests.e2e.machines import ENGINE, GPU_LIB, SIM, engine, fake_hub, qwen3_config, repos
from tests.fixtures.full_disk import full_disk, stages
from tests.fixtures.tiny_models import make_tiny_model

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists() or not GPU_LIB.exists(),
                                reason="pelk-engine, the simulated platform or the GPU library is not built")

QWEN3_8B = qwen3_config(hidden_size=4096, num_hidden_layers=36, num_attention_heads=32, intermediate_size=12288,
                        tie_word_embeddings=False)


def config_dir(tmp_path, name, config):
    model = tmp_path / name
    model.mkdir()
    (model / "config.json").write_text(json.dumps(config))
    return model


@pytest.mark.parametrize("machine, config, args, changes, code, out, err", [
    ("ampere", qwen3_config(), [], {}, 0, "NVIDIA GeForce RTX 3090: Qwen3-0.6B, 8192 tokens of context\n", ""),
    ("two gpus", qwen3_config(), ["--ctx", "32768"], {}, 0,
     "NVIDIA GeForce RTX 3090: Qwen3-0.6B, 32768 tokens of context\n", ""),
    ("ampere", qwen3_config(), ["--context", "50000"], {}, 1, "",
     "pelk: Qwen3-0.6B has a context of 40960 tokens at most, and 50000 were asked for.\n"
     "  Ask for up to 40960: --context 40960\n"),
    ("ampere", qwen3_config(max_position_embeddings=65536), ["--context", "65536"], {}, 3, "",
     "pelk: Qwen3-0.6B with 65536 tokens of context: the lossless KV cache's tables cover up to 40960.\n"
     "  Ask for up to 40960: --context 40960, or run the model with vLLM\n"),
    ("ampere", qwen3_config(head_dim=64), [], {}, 3, "",
     "pelk: Qwen3-0.6B: config.json: head_dim: 64, and the engine's KV cache takes 128.\n"
     "  Other models run with the vLLM-based pelk, which scripts/setup --vllm makes in pelk's checkout as "
     ".venv-vllm/bin/pelk\n"),
    ("ampere", QWEN3_8B, [], {"SIMGPU_FREE_MEMORY": "8GiB"}, 3, "",
     "pelk: Qwen3-0.6B does not fit this GPU: it needs about 13.4 GiB (the weights 11.5 GiB with Pelk, 4096 of "
     "context and the runtime), and 8.0 GiB are free.\n"
     "  Close programs that use the GPU (nvidia-smi lists them), or run a smaller model\n"),
    ("ampere", QWEN3_8B, ["--context", "40960"], {"SIMGPU_FREE_MEMORY": "14GiB"}, 3, "",
     "pelk: 40960 tokens of context do not fit this GPU with Qwen3-0.6B (14.0 GiB free; the weights take "
     "11.5 GiB).\n  Ask for less: --context 7936\n"),
])
def test_preflight_of_a_dense_model(tmp_path, machine, config, args, changes, code, out, err):
    model = config_dir(tmp_path, "Qwen3-0.6B", config)
    r = engine(tmp_path, machine, "preflight", str(model), *args, PELK_ENGINE_ASKED="1", **changes)
    assert (r.returncode, r.stdout, r.stderr) == (code, out, err)


def test_preflight_of_a_dense_model_not_asked_for(tmp_path):
    model = config_dir(tmp_path, "Qwen3-0.6B", qwen3_config())
    r = engine(tmp_path, "ampere", "preflight", str(model))
    assert (r.returncode, r.stdout) == (3, "")
    assert "is not a GPU the engine is measured at least as fast as vLLM on" in r.stderr


@pytest.fixture(scope="module")
def tiny(tmp_path_factory):
    return make_tiny_model("qwen3", tmp_path_factory.mktemp("tiny") / "Qwen3-tiny")


def verify(tmp_path, folder):
    return engine(tmp_path, "ampere", "verify", str(folder))


def test_prepare_packs_a_local_checkpoint_once(tmp_path, tiny):
    first = engine(tmp_path, "ampere", "prepare", str(tiny))
    assert first.returncode == 0, first.stderr
    pack = first.stdout.strip()
    assert first.stdout == pack + "\n"
    assert pack.startswith(str(tmp_path / "engine-cache" / "engine") + "/")
    assert "Qwen3-tiny: " in first.stderr and " on the GPU with Pelk, instead of " in first.stderr
    assert "; layout mma12: mma12, the faster layout, on this GPU (measured)." in first.stderr
    checked = verify(tmp_path, pack)
    assert checked.returncode == 0, checked.stdout + checked.stderr

    # Packed already: the same folder, the plan line again, no new pack.
    stamp = (tmp_path / "engine-cache" / "engine").stat().st_mtime_ns
    again = engine(tmp_path, "ampere", "prepare", str(tiny))
    assert (again.returncode, again.stdout) == (0, first.stdout)
    assert "Qwen3-tiny: " in again.stderr
    assert (tmp_path / "engine-cache" / "engine").stat().st_mtime_ns == stamp


def test_the_pack_of_a_folder_follows_the_folder(tmp_path, tiny):
    """The folder's weights saved again in place (a model trained further), then a small file of
    it removed: the next prepare packs again, saying why, and the pack is the folder's as it is now
    (run reads the cache by the same judgement); a prepare of the folder as it was packed packs
    nothing."""
    model = shutil.copytree(tiny, tmp_path / "Qwen3-tiny")
    first = engine(tmp_path, "ampere", "prepare", str(model))
    assert first.returncode == 0, first.stderr
    pack = first.stdout.strip()
    weights = load_file(model / "model.safetensors")
    weights["model.norm.weight"] = weights["model.norm.weight"] * 2
    save_file(weights, str(model / "model.safetensors"), metadata={"format": "pt"})

    again = engine(tmp_path, "ampere", "prepare", str(model))
    assert (again.returncode, again.stdout) == (0, first.stdout), again.stderr
    assert f"{model} changed since it was packed (model.safetensors was written again): packing it again for this " \
           f"GPU (mma12), once: {pack}\n" in again.stderr
    checked = verify(tmp_path, pack)
    assert checked.returncode == 0, checked.stderr
    assert "every weight is " in checked.stdout and "bit for bit" in checked.stdout

    (model / "chat_template.jinja").unlink()
    gone = engine(tmp_path, "ampere", "prepare", str(model))
    assert (gone.returncode, gone.stdout) == (0, first.stdout), gone.stderr
    assert f"{model} changed since it was packed (chat_template.jinja is gone): packing it again" in gone.stderr
    assert not (Path(pack) / "chat_template.jinja").exists()
    assert verify(tmp_path, pack).returncode == 0

    same = engine(tmp_path, "ampere", "prepare", str(model))
    assert (same.returncode, same.stdout) == (0, first.stdout), same.stderr
    assert "changed since" not in same.stderr and "Packing" not in same.stderr

    # A pack an earlier pelk made records nothing of its folder: it is packed again, once.
    (Path(pack) / ".source-files").unlink()
    older = engine(tmp_path, "ampere", "prepare", str(model))
    assert (older.returncode, older.stdout) == (0, first.stdout), older.stderr
    assert "The packed copy of Qwen3-tiny records none of its folder's files (an earlier pelk made it): packing it " \
           "again for this GPU (mma12), once: " in older.stderr


def test_prepare_with_the_layout_asked(tmp_path, tiny):
    r = engine(tmp_path, "ampere", "prepare", str(tiny), "--layout", "mma")
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("-mma")
    assert "; layout mma: as asked." in r.stderr
    assert verify(tmp_path, r.stdout.strip()).returncode == 0


def test_prepare_of_a_save_prints_the_save(tmp_path, tiny):
    packed = engine(tmp_path, "ampere", "prepare", str(tiny))
    assert packed.returncode == 0, packed.stderr
    save = tmp_path / "Qwen3-tiny-save"
    shutil.copytree(packed.stdout.strip(), save)
    (save / "config.json").exists() or shutil.copy(tiny / "config.json", save / "config.json")
    r = engine(tmp_path, "ampere", "prepare", str(save))
    assert (r.returncode, r.stdout) == (0, f"{save}\n"), r.stderr


@pytest.fixture()
def hub(tmp_path, tiny):
    root = repos.write_hub(tmp_path / "hub", {"repos": {"org/Qwen3-tiny": {}, "org/Llama-tiny": {}}})
    shutil.copytree(tiny, root / "org" / "Qwen3-tiny")
    repos.write_model(root / "org" / "Llama-tiny", weight_bytes=1 << 16)
    with fake_hub.FakeHub(root) as server:
        yield server


def test_prepare_from_the_hub(tmp_path, hub):
    r = engine(tmp_path, "ampere", "prepare", "org/Qwen3-tiny", HF_ENDPOINT=hub.url)
    assert r.returncode == 0, r.stderr
    pack = r.stdout.strip()
    assert pack.startswith(str(tmp_path / "engine-cache" / "engine") + "/")
    assert verify(tmp_path, pack).returncode == 0


def test_prepare_refuses_a_hub_model_before_its_weights(tmp_path, hub):
    r = engine(tmp_path, "ampere", "prepare", "org/Llama-tiny", HF_ENDPOINT=hub.url)
    assert (r.returncode, r.stdout) == (3, "")
    assert r.stderr.startswith("pelk: Llama-tiny is a LlamaForCausalLM model, and this engine runs Qwen3 and Gemma 4 models")
    assert not list((tmp_path / "hub-cache").rglob("*.safetensors"))


def test_preflight_of_a_dense_hub_model_downloads_nothing(tmp_path, hub):
    r = engine(tmp_path, "ampere", "preflight", "org/Qwen3-tiny", PELK_ENGINE_ASKED="1", HF_ENDPOINT=hub.url)
    assert (r.returncode, r.stdout) == (0, "NVIDIA GeForce RTX 3090: Qwen3-tiny, 512 tokens of context\n"), r.stderr
    assert not list((tmp_path / "hub-cache").rglob("*.safetensors"))
    assert not (tmp_path / "engine-cache").exists()


def test_prepare_of_a_save_without_its_configuration(tmp_path):
    save = tmp_path / "Qwen3-save"
    save.mkdir()
    (save / "pelk.json").write_text(json.dumps({"format": "pelk-v6", "packs": {}}))
    r = engine(tmp_path, "ampere", "prepare", str(save))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"pelk: {save}: not a model folder: it has no config.json.\n"
                                                         "  Give the folder that holds the model's config.json, or "
                                                         "its Hub name (ORG/NAME)\n")


WHOSE = " (the levels run Qwen3.5, Qwen3.6, Qwen3.8, Gemma 4 and Nemotron 3 Super models)"
LAYOUT_I6 = ("pelk: --layout i6: at the lossless default level the engine packs in mma or mma12.\n"
             "  For i6, ask for its level: pelk run MODEL:kestrel" + WHOSE + "\n")
USERS_HINT = "  Give a number from 1 to 8: --users 4\n"

# A value that run, serve or prepare cannot take, refused where the command starts with exit code 1:
# (command, its arguments with {model} for the Hub name, standard error).
REFUSED = [
    ("run", ["{model}", "--layout", "i6", "-p", "hi"], LAYOUT_I6),
    ("serve", ["{model}", "--layout", "i6", "--port", "0"], LAYOUT_I6),
    ("prepare", ["{model}", "--layout", "i6"], LAYOUT_I6),
    ("serve", ["{model}", "--layout=i5", "--port", "0"],
     "pelk: --layout i5: at the lossless default level the engine packs in mma or mma12.\n"
     "  For i5, ask for its level: pelk run MODEL:swift" + WHOSE + "\n"),
    ("run", ["{model}", "--layout", "auto", "-p", "hi"], "pelk: --layout auto: not a layout (mma or mma12).\n"),
    ("prepare", ["{model}", "--context", "4k"], "pelk: --context 4k: not a number.\n"),
    ("serve", ["{model}", "--ctx", "-1", "--port", "0"], "pelk: --ctx -1: not a number.\n"),
    ("run", ["{model}", "--temp", "warm", "-p", "hi"], "pelk: --temp warm: not a number.\n"),
    ("serve", ["{model}", "--users", "9", "--port", "0"], "pelk: --users 9: 1 to 8 sequences at once.\n" + USERS_HINT),
    ("run", ["{model}", "--chat", "--users", "many"], "pelk: --users many: not a number.\n" + USERS_HINT),
    ("run", ["{model}", "--chat", "--port", "65536"], "pelk: --port 65536: not a port: 1 to 65535.\n"),
    ("serve", ["{model}", "--port", "http"], "pelk: --port http: not a number.\n"),
    ("run", ["{model}:kestrel", "--cpu-threads", "x", "-p", "hi"],
     "pelk: --cpu-threads x: not a number.\n  --cpu-threads takes a number of threads: --cpu-threads 8\n"),
    ("serve", ["{model}:kestrel", "--expert-cache", "0", "--port", "0"],
     "pelk: --expert-cache 0: not a number of GiB.\n  Give the GPU memory for the experts, in GiB: --expert-cache 12\n"),
    ("run", ["{model}:swift", "--host-memory", "lots", "-p", "hi"],
     "pelk: --host-memory lots: not a number of GiB.\n  Give the computer's memory the experts may take, in GiB: "
     "--host-memory 20 (auto: what the computer has free, less 6 GiB for the system)\n"),
    ("serve", ["{model}:kestrel", "--temp=", "--port", "0"], "pelk: --temp : not a number.\n"),
]


def nothing_written(place):
    for folder in ("engine-cache", "hub-cache"):
        assert not (place / folder).exists() or not any((place / folder).rglob("*")), folder


@pytest.mark.parametrize("command, args, err", REFUSED, ids=[" ".join([c, *a]) for c, a, _ in REFUSED])
def test_a_bad_option_is_refused_before_anything_is_downloaded(tmp_path, hub, command, args, err):
    hub.clear()
    r = engine(tmp_path, "ampere", command, *[a.format(model="org/Qwen3-tiny") for a in args], HF_ENDPOINT=hub.url)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", err)
    assert hub.requests() == []  # not even the model's configuration was asked for
    nothing_written(tmp_path)


def test_a_level_s_layout_on_the_dense_road_packs_nothing(tmp_path, tiny):
    """The tiny dense model asked for at i6: refused with the two layouts and the level, where it was
    once packed at i6 for an engine that cannot load it."""
    r = engine(tmp_path, "ampere", "run", str(tiny), "--layout", "i6", "-p", "hi")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", LAYOUT_I6)
    nothing_written(tmp_path)


def test_prepare_stopped_by_a_full_disk_at_each_file(tmp_path, tiny):
    """The engine's cache on a disk that has room enough for the room check (5 GB, as statvfs says)
    but fills up in the middle of each file the packing writes, in turn: each stop names the
    folder, what is left and what frees it, and leaves no pack, whole or half, in the cache; the
    next prepare with room packs the model whole."""
    cache = tmp_path / "engine-cache"
    logged = engine(tmp_path / "logged", "ampere", "prepare", str(tiny),
                    **full_disk(tmp_path / "logged" / "engine-cache", log=tmp_path / "log"))
    assert logged.returncode == 0, logged.stderr
    # The packing's own files (the record of the check made after it lies beside the pack, not in it).
    files = [(f, room) for f, room in stages(tmp_path / "log", tmp_path / "logged" / "engine-cache")
             if f.startswith("engine/.packing-")]
    assert {f.rsplit("/", 1)[1] for f, _ in files} >= {"pelk-part-00001.safetensors", "engine.tmp", "pelk.tmp",
                                                       "tokenizer.json", ".source-files.tmp"}
    engine_dir = cache / "engine"
    stopped = re.compile(rf"pelk: packing {re.escape(str(tiny))} stopped: "
                         rf"the disk holding {re.escape(str(engine_dir))} is full, 5\.0 GB left "
                         r"\((.*)No space left on device \(os error 28\)\)\.\n"
                         r"  Free some space, or put the cache on another drive: PELK_CACHE=/path/on/that/drive\n")
    for file, room in files:
        disk, seen = full_disk(cache, room), free_room_env(5_000_000_000)
        r = engine(tmp_path, "ampere", "prepare", str(tiny),
                   **{**disk, **seen, "LD_PRELOAD": seen["LD_PRELOAD"] + " " + disk["LD_PRELOAD"]})
        assert (r.returncode, r.stdout) == (3, ""), (file, r.stderr)
        said = r.stderr.splitlines(keepends=True)[-2:]
        assert stopped.fullmatch("".join(said)), (file, r.stderr)
        assert sorted(p.name for p in engine_dir.iterdir()) == [".lock"], file

    packed = engine(tmp_path, "ampere", "prepare", str(tiny))
    assert packed.returncode == 0, packed.stderr
    assert verify(tmp_path, packed.stdout.strip()).returncode == 0
