"""pelk-engine preflight on simulated machines: the GPU line without a model, each machine's
refusal, the levels, and the family road of a lossy level from a directory and from the fake Hub."""

import json
import shutil
import subprocess

import pytest

from tests.conftest import ROOT
from tests.e2e.machines import ENGINE, GPU_LIB, SIM, engine, environment, fake_hub, qwen3_config, repos

pytestmark = pytest.mark.skipif(not ENGINE.exists() or not (SIM / "libcuda.so.1").exists(),
                                reason="pelk-engine or the simulated platform is not built")

NOT_MEASURED = ("pelk: NVIDIA GeForce RTX 3090 is not a GPU the engine is measured at least as fast as vLLM on.\n"
                "  pelk run hands the model to vLLM on this GPU when vLLM is installed; PELK_ENGINE=1 keeps it on "
                "this engine, which pelk-engine run always uses\n")
QWEN35 = {"architectures": ["Qwen3_5ForCausalLM"], "model_type": "qwen3_5_text", "hidden_act": "silu",
          "attention_bias": False, "attn_output_gate": True, "hidden_size": 1024, "num_hidden_layers": 8,
          "num_attention_heads": 8, "num_key_value_heads": 2, "head_dim": 256, "intermediate_size": 3072,
          "vocab_size": 4096, "max_position_embeddings": 262144,
          "rope_parameters": {"rope_type": "default", "rope_theta": 10000000}, "linear_num_key_heads": 16,
          "linear_num_value_heads": 32, "linear_key_head_dim": 128, "linear_value_head_dim": 128,
          "linear_conv_kernel_dim": 4, "rms_norm_eps": 1e-6, "eos_token_id": 248044, "tie_word_embeddings": True}


@pytest.mark.parametrize("machine, asked, code, out, err", [
    ("ampere", None, 3, "", NOT_MEASURED),
    ("ampere", "yes", 3, "", NOT_MEASURED),
    ("ampere", "true", 3, "", NOT_MEASURED),
    ("ampere", " 1\t", 0, "NVIDIA GeForce RTX 3090 (20.0 GiB free)\n", ""),
    ("two gpus", "1", 0, "NVIDIA GeForce RTX 3090 (20.0 GiB free)\n", ""),
    ("too old", "1", 3, "", "pelk: Tesla T4 (compute capability 7.5) is older than the engine runs on.\n"
                            "  pelk run needs the Ampere generation or newer: RTX 30 and 40 series, A10, A100, L4, "
                            "L40S, H100\n"),
    ("no driver", "1", 3, "", "pelk: no NVIDIA driver was found on this computer.\n"
                              "  pelk run needs an NVIDIA GPU of the Ampere generation or newer and its driver "
                              "(https://www.nvidia.com/Download/index.aspx). On a computer without one, pelk fit "
                              "MODEL tells which GPU a model needs: pelk --help\n"),
])
def test_without_a_model(tmp_path, machine, asked, code, out, err):
    extra = {} if asked is None else {"PELK_ENGINE_ASKED": asked}
    r = engine(tmp_path, machine, "preflight", **extra)
    assert (r.returncode, r.stdout, r.stderr) == (code, out, err)


@pytest.mark.parametrize("value, code", [("1", 0), (" 1 ", 0), ("0", 3), ("yes", 3)])
def test_the_remedy_it_names_works(tmp_path, value, code):
    """The refusal's PELK_ENGINE=1 keeps the model on this engine, here too."""
    r = engine(tmp_path, "ampere", "preflight", PELK_ENGINE=value)
    assert (r.returncode, r.stdout, r.stderr) == ((0, "NVIDIA GeForce RTX 3090 (20.0 GiB free)\n", "") if code == 0
                                                  else (3, "", NOT_MEASURED))


@pytest.mark.parametrize("changes, err", [
    ({"SIMGPU_CUDA_VERSION": "12.8"},
     "pelk: the NVIDIA driver here runs CUDA 12.8, and this engine's kernels need CUDA 13 (driver 580 or newer).\n"
     "  Update the NVIDIA driver to 580 or newer (https://www.nvidia.com/Download/index.aspx), or run the model "
     "with vLLM\n"),
    ({"SIMGPU_NAMES": "NVIDIA A100-SXM4-40GB MIG 3g.20gb"},
     "pelk: NVIDIA A100-SXM4-40GB MIG 3g.20gb is a MIG slice of a GPU, which this engine does not size.\n"
     "  Use the whole GPU\n"),
])
def test_driver_and_mig_refusals(tmp_path, changes, err):
    r = engine(tmp_path, "ampere", "preflight", PELK_ENGINE_ASKED="1", **changes)
    assert (r.returncode, r.stdout, r.stderr) == (3, "", err)


@pytest.mark.parametrize("reference, lossy, err", [
    ("org/m:bogus", False, "pelk: :bogus is not a level.\n  The levels available now: zuzuviv, kestrel, swift, "
                           "zurezuzizud\n"),
    ("org/m:Wren", False, "pelk: :wren is not built yet.\n  The levels available now: zuzuviv, kestrel, swift, "
                          "zurezuzizud\n"),
    ("org/m:swift", True, "pelk: --lossy is :kestrel, not :swift.\n  Give one or the other\n"),
])
def test_level_refusals(tmp_path, reference, lossy, err):
    r = engine(tmp_path, "ampere", "preflight", reference, *(["--lossy"] if lossy else []), HF_HUB_OFFLINE="1")
    assert (r.returncode, r.stdout, r.stderr) == (1, "", err)


def test_a_save_asked_at_another_level(tmp_path):
    save = tmp_path / "Qwen3.5-9B-swift"
    save.mkdir()
    (save / "pelk.json").write_text(json.dumps({"format": "pelk-v7", "layout": "i5"}))
    r = engine(tmp_path, "ampere", "preflight", f"{save}:kestrel")
    assert r.returncode == 1
    assert r.stderr == f"pelk: {save} is packed at the swift level, not :kestrel.\n  Run it as it is: pelk run {save}\n"


def test_a_dense_model_the_engine_does_not_run(tmp_path):
    model = tmp_path / "Llama-3-8B"
    model.mkdir()
    (model / "config.json").write_text(json.dumps({"architectures": ["LlamaForCausalLM"]}))
    r = engine(tmp_path, "ampere", "preflight", str(model), PELK_ENGINE_ASKED="1")
    assert r.returncode == 3 and r.stdout == ""
    assert r.stderr.startswith("pelk: Llama-3-8B is a LlamaForCausalLM model, and this engine runs Qwen3 and Gemma 4 "
                               "models, and Qwen 3.5 and Nemotron-H models at a lossy level so far.\n"
                               "  Other models run with the vLLM-based pelk, which scripts/setup --vllm makes in pelk's "
                               "checkout as .venv-vllm/bin/pelk (")


@pytest.mark.skipif(not GPU_LIB.exists(), reason="the GPU library is not built")
def test_a_lossy_level_of_a_local_model(tmp_path):
    model = tmp_path / "Qwen3.5-9B"
    model.mkdir()
    (model / "config.json").write_text(json.dumps(QWEN35))
    # The family road counts as asked whatever the package says.
    r = engine(tmp_path, "ampere", "preflight", f"{model}:kestrel", PELK_ENGINE_ASKED="0")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "NVIDIA GeForce RTX 3090: Qwen3.5-9B, 32768 tokens of context, kestrel level\n"


@pytest.fixture()
def hub(tmp_path):
    root = repos.write_hub(tmp_path / "hub", {"repos": {"org/Qwen3.5-9B": {}, "pelk/Qwen3.5-9B-swift": {}}})
    for name in ("org/Qwen3.5-9B", "pelk/Qwen3.5-9B-swift"):
        repos.write_model(root / name, extra={"config.json": json.dumps(QWEN35)})
    with fake_hub.FakeHub(root) as server:
        yield server


@pytest.mark.skipif(not GPU_LIB.exists(), reason="the GPU library is not built")
@pytest.mark.parametrize("level", ["kestrel", "swift"])
def test_a_lossy_level_from_the_hub_downloads_nothing(tmp_path, hub, level):
    """kestrel has no pre-packed download (the model itself is sized), swift has one."""
    r = engine(tmp_path, "ampere", "preflight", f"org/Qwen3.5-9B:{level}", HF_ENDPOINT=hub.url)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"NVIDIA GeForce RTX 3090: Qwen3.5-9B, 32768 tokens of context, {level} level\n"
    assert not (tmp_path / "hub-cache").exists() or not any((tmp_path / "hub-cache").rglob("*.safetensors"))


@pytest.mark.parametrize("machine, args, code, err_start", [
    ("no driver", ["prepare", "Qwen/Qwen3-8B"], 3, "pelk: no NVIDIA driver was found on this computer.\n"),
    ("too old", ["prepare", "Qwen/Qwen3-8B"], 3, "pelk: Tesla T4 (compute capability 7.5) is older than the engine"),
    ("ampere", ["prepare"], 1, "pelk: missing MODEL (pelk-engine --help).\n"),
])
def test_prepare_checks_the_gpu_first(tmp_path, machine, args, code, err_start):
    r = engine(tmp_path, machine, *args)
    assert (r.returncode, r.stdout) == (code, "")
    assert r.stderr.startswith(err_start)


def test_a_driver_without_gpus(tmp_path):
    r = engine(tmp_path, "ampere", "preflight", PELK_ENGINE_ASKED="1", SIMGPU_COUNT="0")
    assert (r.returncode, r.stdout) == (3, "")
    assert r.stderr.startswith("pelk: the GPU cannot be used: ")
    assert r.stderr.endswith(".\n  Check that nvidia-smi shows it\n")


@pytest.mark.skipif(not GPU_LIB.exists(), reason="the GPU library is not built")
@pytest.mark.parametrize("positions, args, line", [
    (131072, ["--context", "1000"], "1000 tokens of context"),  # once "does not fit", with figures that fit
    (1024, [], "1024 tokens of context"),  # once the default 4096, refused after the packing
])
def test_gemma4_s_context_is_the_one_its_engine_holds(tmp_path, positions, args, line):
    config = json.loads((ROOT / "tests" / "engine" / "weights" / "configs" / "gemma4.json").read_text())
    config["text_config"]["max_position_embeddings"] = positions
    model = tmp_path / "gemma-4-tiny"
    model.mkdir()
    (model / "config.json").write_text(json.dumps(config))
    r = engine(tmp_path, "ampere", "preflight", str(model), *args)
    assert (r.returncode, r.stdout, r.stderr) == (0, f"NVIDIA GeForce RTX 3090: gemma-4-tiny, {line}, zuzuviv level\n",
                                                  "")


def dense_folder(tmp_path):
    model = tmp_path / "m"
    model.mkdir()
    (model / "config.json").write_text(json.dumps(qwen3_config()))
    return model


@pytest.mark.skipif(not GPU_LIB.exists(), reason="the GPU library is not built")
@pytest.mark.parametrize("under", [False, True], ids=["the cache", "a folder above it"])
def test_an_engine_cache_that_is_a_file_is_named_with_its_variable(tmp_path, under):
    taken = tmp_path / "afile"
    taken.write_text("not a folder")
    cache = taken / "pelk" if under else taken
    r = engine(tmp_path, "ampere", "preflight", str(dense_folder(tmp_path)), PELK_ENGINE_ASKED="1",
               PELK_CACHE=str(cache))
    where = f"{cache} is under {taken}, a file" if under else f"{cache} is a file"
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"pelk: the engine's cache {where}, not a folder.\n"
                                                        "  Set PELK_CACHE to a folder: PELK_CACHE=/path/to/a/folder\n")


@pytest.mark.skipif(not GPU_LIB.exists() or shutil.which("unshare") is None, reason="no GPU library, or no unshare")
def test_an_engine_cache_that_cannot_be_written_is_said_so(tmp_path):
    """Once measured as a disk with no room left."""
    holder = tmp_path / "ro"
    holder.mkdir()
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("this machine allows no private mounts")
    model = dense_folder(tmp_path)
    script = f'mount -t tmpfs -o ro,size=1m tmpfs "{holder}" && exec "$@"'
    r = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", str(ENGINE), "preflight", str(model)],
                       env=environment(tmp_path, "ampere", PELK_ENGINE_ASKED="1", PELK_CACHE=str(holder / "pelk")),
                       capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (
        1, "", f"pelk: the engine's cache {holder}, where {holder / 'pelk'} goes, is on a read-only file system.\n"
               "  Make it writable, or set PELK_CACHE to a folder this user can write\n")


def test_an_empty_gpu_library_variable_counts_as_unset(tmp_path):
    """PELK_GPU_LIB= once named a library of no path, refused as "C API version 1"."""
    r = engine(tmp_path, "ampere", "doctor", PELK_GPU_LIB="")
    line = next(line for line in r.stdout.splitlines() if line.startswith("  GPU library"))
    assert line.split()[-1].endswith("libpelk_gpu_cuda13.so"), r.stdout
