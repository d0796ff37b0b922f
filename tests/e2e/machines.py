"""Simulated machines for the end-to-end checks of doctor and preflight, and the environment that
runs pelk-engine on one of them (never reaching an outside address)."""

import os
import subprocess
import sys

from tests.conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests" / "fakes" / "hub"))
import fake_hub  # noqa: E402,F401
import repos  # noqa: E402,F401

ENGINE = BUILD / "engine" / "pelk-engine"
SIM = BUILD / "sim"


def vllm_in_a_fresh_python():
    """Whether pelk, started as a program, finds vLLM: asked of a fresh Python, since the test run's
    own path may hold the fake vLLM that other test files put on it."""
    asked = "from pelk_gpu import engine; raise SystemExit(0 if engine.vllm_installed() else 3)"
    return subprocess.run([sys.executable, "-c", asked], cwd=ROOT, capture_output=True).returncode == 0
GPU_LIB = BUILD / "gpulib" / "libpelk_gpu_cuda13.so"

# The machines by name: None has no NVIDIA driver at all.
MACHINES = {
    "no driver": None,
    "ampere": dict(SIMGPU_COUNT="1", SIMGPU_NAMES="NVIDIA GeForce RTX 3090", SIMGPU_CC="8.6",
                   SIMGPU_MEMORY="24GiB", SIMGPU_FREE_MEMORY="20GiB"),
    "two gpus": dict(SIMGPU_COUNT="2", SIMGPU_NAMES="NVIDIA A10,NVIDIA GeForce RTX 3090", SIMGPU_CC="8.6,8.6",
                     SIMGPU_MEMORY="24GiB,24GiB", SIMGPU_FREE_MEMORY="10GiB,20GiB"),
    "too old": dict(SIMGPU_COUNT="1", SIMGPU_NAMES="Tesla T4", SIMGPU_CC="7.5",
                    SIMGPU_MEMORY="16GiB", SIMGPU_FREE_MEMORY="15GiB"),
}

# A loopback port nobody listens on: a Hub there cannot be reached.
CLOSED_HUB = "http://127.0.0.1:9"


def environment(tmp_path, machine, **extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("SIMGPU_", "HF_", "HUGGING", "PELK_", "CUDA_"))}
    env.update({"HOME": str(tmp_path / "home"), "HF_HUB_CACHE": str(tmp_path / "hub-cache"),
                "PELK_CACHE": str(tmp_path / "engine-cache"), "HF_ENDPOINT": CLOSED_HUB,
                "PELK_HUB_TIMEOUT_MS": "2000", "PELK_HUB_BACKOFF_MS": "1", "NO_PROXY": "*",
                "PELK_GPU_LIB": str(GPU_LIB)})
    paths = [p for p in env.get("LD_LIBRARY_PATH", "").split(":") if p and "sim" not in p]
    if MACHINES[machine] is not None:
        env.update(MACHINES[machine])
        paths.insert(0, str(SIM))
        env["PATH"] = str(SIM) + ":" + env.get("PATH", "")
    env["LD_LIBRARY_PATH"] = ":".join(paths)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def engine(tmp_path, machine, *args, **extra):
    return subprocess.run([str(ENGINE), *args], env=environment(tmp_path, machine, **extra),
                          capture_output=True, text=True, timeout=120)


def qwen3_config(**changes):
    config = {"architectures": ["Qwen3ForCausalLM"], "model_type": "qwen3", "hidden_size": 1024,
              "num_hidden_layers": 28, "num_attention_heads": 16, "num_key_value_heads": 8, "head_dim": 128,
              "intermediate_size": 3072, "vocab_size": 151936, "max_position_embeddings": 40960,
              "rope_theta": 1000000, "rms_norm_eps": 1e-6, "tie_word_embeddings": True, "hidden_act": "silu",
              "rope_scaling": None, "sliding_window": None, "use_sliding_window": False,
              "attention_bias": False}
    config.update(changes)
    return config
