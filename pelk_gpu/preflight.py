"""What a start needs to know before vLLM runs: the machine, the model, and the settings chosen.

The records of a GPU, a model and a start's settings, the refusal that stops a command with a
remedy, and the sizing of a model on a GPU from its configuration alone. `linear_bytes` counts the
bytes of a model's linear weights at 16 bits a weight (the part the packed layouts shrink), the
bytes of its embedding tables and whether it routes experts; the vLLM adapter sizes its memory
plan with it too. Loading the module binds names only: no file is read and no process started.
"""

import dataclasses
import errno
import glob
import importlib
import importlib.metadata
import importlib.util
import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import sysconfig

from pelk_gpu import _env, _library, _paths
from pelk_gpu.fit import (RATIO, HubError, _hub, _local, attention_heads, checkpoint, kv_parts,  # noqa: F401
                          mixers, text_config)
from pelk_gpu.format import MANIFEST  # noqa: F401
from pelk_gpu.page import own_origins  # noqa: F401
from pelk_gpu.vllm_register import TESTED, tested  # noqa: F401

# The package binds the name `fit` to its function; the module is what this needs. Importing the
# module set the package's `fit` to it: the package's own function goes back, as its loader does.
fit = importlib.import_module("pelk_gpu.fit")
_package = importlib.import_module("pelk_gpu")
vars(_package).update(_package._OWN)


class Refusal(Exception):
    """What cannot be done (`what`, one line) and what to do about it (`fix`, lines or empty)."""

    def __init__(self, what, fix=""):
        super().__init__(what)
        self.what = what
        self.fix = fix


@dataclasses.dataclass
class Gpu:
    index: int
    name: str
    total: int
    free: int
    cc: tuple
    driver: str
    cuda: tuple
    display: bool = False
    mig: bool = False


@dataclasses.dataclass
class Model:
    repo: str
    name: str
    config: dict
    bf16: int
    lin: int
    other: int
    moe: bool
    kv_token: int
    max_len: int
    buffer: int = 0
    files: list = dataclasses.field(default_factory=list)
    saved: bool = False
    local: bool = False
    dtype: str = "bf16"
    tables: int = 0
    kv_window: int = 0
    window: int = 0

    @property
    def text(self):
        """The language model's part of the configuration."""
        return text_config(self.config)


@dataclasses.dataclass
class Settings:
    util: float = 0.0
    context: int = 0
    eager: bool = True
    layout: str = "mma12"
    weights: int = 0
    needs: int = 0
    kv_tokens: int = 0
    context_why: str = ""
    tool_parser: str = ""
    reasoning_parser: str = ""
    env: dict = dataclasses.field(default_factory=dict)
    notes: list = dataclasses.field(default_factory=list)
    given: dict = dataclasses.field(default_factory=dict)
    max_seqs: int = 0
    local_only: bool = False


GiB = 1073741824
CTX = 0.55 * GiB
HEADROOM = 0.4 * GiB
NON_KV = 0.55 * GiB
NON_KV_COMPILED = 2.3 * GiB
HYBRID = 0.65 * GiB
EXTRA = 0.15 * GiB
UTIL_MAX = 0.92
MIN_CONTEXT = 4096
CONTEXT_WANT = 8192
KV_FIT = 0.97
BATCH = 5120
BITS = {"mma": 10.8, "mma12": 12.04}
MIN_CAPABILITY = (8, 0)
MIN_DRIVER = {(12, 4): "550", (12, 6): "560", (12, 8): "570", (12, 9): "575", (13, 0): "580"}
HUB = "https://huggingface.co"
# vLLM is an extra the installer leaves out: this installs the release line Pelk is tested with into the
# very environment pelk runs in.
VLLM_INSTALLER = f'{sys.executable} -m pip install "vllm=={TESTED}.*"'
# Where the machine has no C compiler, a start gives vLLM ziglang's as its compiler: this installs
# ziglang into the environment pelk runs in.
ZIG_REMEDY = ("Or add a C compiler from PyPI, which pelk uses where there is none: "
              f"{sys.executable} -m pip install ziglang")
DRIVER_PAGE = "https://www.nvidia.com/Download/index.aspx"
COMPRESSION = "pelk fit MODEL, which tells whether a model fits a GPU, works here."
DRIVER_PACKAGE = "sudo apt install nvidia-driver-{want}, then reboot"


def driver_remedy(want):
    """Where a driver of version `want` or newer comes from: Ubuntu's package, NVIDIA's page elsewhere."""
    return f"Ubuntu: {DRIVER_PACKAGE.format(want=want)}; other systems: {DRIVER_PAGE}"


def installer(package):
    """The command that installs a missing Python package into this Python, the way pelk was installed: a
    checkout's pinned set, which holds it, or the package itself."""
    root = _library.checkout()
    if root:
        return f"{sys.executable} -m pip install -r {root}/requirements.txt"
    return f"{sys.executable} -m pip install {package}"
PARSERS = {
    "qwen3_5": ("qwen3_coder", "qwen3"),
    "qwen3_5_moe": ("qwen3_coder", "qwen3"),
    "qwen3_next": ("qwen3_coder", ""),
    "gemma4": ("gemma4", "gemma4"),
    "gemma4_unified": ("gemma4", "gemma4"),
    "nemotron_h": ("qwen3_coder", "nemotron_v3"),
    "NemotronH_Nano_Omni_Reasoning_V3": ("qwen3_coder", "nemotron_v3"),
    "glm_moe_dsa": ("glm47", "glm47"),
    "glm5_next": ("glm47", "glm47"),
    "glm4_moe_lite": ("glm47", "glm45"),
    "minimax_m2": ("minimax_m2", "minimax_m2"),
    "minimax_m3_vl": ("minimax_m3", "minimax_m3"),
    "kimi_k25": ("kimi_k2", "kimi_k2"),
    "kimi_k3": ("kimi_k3", "kimi_k3"),
    "deepseek_v4": ("deepseek_v4", "deepseek_v4"),
    "deepseek_v41": ("deepseek_v41", "deepseek_v41"),
    "mimo_v2": ("mimo", "mimo"),
    "bailing_hybrid": ("ling3", "ling3"),
    "exaone4_5": ("hermes", "qwen3"),
    "lfm2": ("lfm2", ""),
    "lfm2_moe": ("lfm2", ""),
    "apertus": ("apertus", ""),
    "muse_glimmer": ("muse_glimmer", "muse_glimmer"),
    "inkling_mm_model": ("inkling", "inkling"),
    "jamba": ("hermes", ""),
    "mellum": ("hermes", ""),
    "cohere2_vision": ("cohere_command4", "cohere_command4"),
    "hy_v3": ("hy_v3", "hy_v3"),
    "hy_v4": ("hy_v4", "hy_v4"),
    "step3p5": ("step3p5", "step3p5"),
    "step3p7": ("step3p5", "step3p5"),
}


def gb(n):
    """A byte count as decimal gigabytes, the form every size is shown in."""
    return f"{n / 1000000000:.1f} GB"


def _set(t, key):
    """The value of `key` when it counts as set (present, and not null, false, zero or empty)."""
    v = t.get(key)
    return v if v else None


def _first(t, *keys, default=0):
    """The value of the first of `keys` that is set, else `default`."""
    for k in keys:
        v = _set(t, k)
        if v is not None:
            return v
    return default


def _experts(t):
    """Routed experts of a layer; 0 for a dense model."""
    return _first(t, "num_experts", "num_local_experts", "n_routed_experts")


def _ffn(t):
    """The intermediate width of a dense feed-forward block."""
    f = _first(t, "intermediate_size", "moe_intermediate_size")
    if not _set(t, "block_auto_adjust_ff_dim"):
        return f
    k1 = _first(t, "block_ffn_dim_multiplier", default=1)
    f = int(int(2 * f / 3) * k1)
    k2 = _first(t, "block_multiple_of", default=1)
    return k2 * -(-f // k2)


def _tables(t):
    """bf16 bytes of the input embedding, the output head unless tied, and per-layer input tables."""
    per_layer = (_first(t, "vocab_size_per_layer_input", default=None) or t["vocab_size"]) \
        * t["num_hidden_layers"] * _first(t, "hidden_size_per_layer_input")
    tie = t["tie_word_embeddings"] if "tie_word_embeddings" in t else t.get("tie_embedding")
    heads = 1 if tie else 2
    return 2 * (t["vocab_size"] * t["hidden_size"] * heads + per_layer)


def _ffn_kind(t, i, E):
    """"dense", "moe", "both" or "" (no feed-forward block) for layer i of a model with E experts."""
    pattern = t.get("hybrid_override_pattern")
    if isinstance(pattern, str) and len(pattern) == t["num_hidden_layers"]:
        return {"-": "dense", "E": "moe"}.get(pattern[i], "")
    blocks = t.get("layers_block_type")
    if isinstance(blocks, list) and len(blocks) == t["num_hidden_layers"]:
        return {"mlp": "dense", "moe": "moe"}.get(blocks[i], "") if isinstance(blocks[i], str) else ""
    if E <= 1:
        return "dense"
    if _set(t, "enable_moe_block"):
        return "both"
    kinds = t.get("mlp_layer_types")
    if isinstance(kinds, list) and len(kinds) == t["num_hidden_layers"]:
        return "dense" if kinds[i] == "dense" else "moe"
    if i in (_set(t, "mlp_only_layers") or ()):
        return "dense"
    period = _set(t, "expert_layer_period")
    if period:
        return "moe" if i % period == _first(t, "expert_layer_offset") else "dense"
    if i < _first(t, "first_k_dense_replace", "num_dense_layers"):
        return "dense"
    return "moe" if (i + 1) % _first(t, "decoder_sparse_step", default=1) == 0 else "dense"


def _mixer(t, k, i, h, H, L):
    """Linear weights of one layer's mixer of kind k."""
    if k in ("full", "sliding"):
        if _set(t, "kv_lora_rank"):
            N, R, V = _first(t, "qk_nope_head_dim"), _first(t, "qk_rope_head_dim"), _first(t, "v_head_dim")
            r, q = t["kv_lora_rank"], _set(t, "q_lora_rank")
            query = h * q + q * H * (N + R) if q else h * H * (N + R)
            return query + h * (r + R) + r * H * (N + V) + H * V * h
        d, g = fit.attention_heads(t, k)
        gate = 2 if _set(t, "attn_output_gate") else 1
        return h * H * d * gate + (2 * h * g * d if i < L else 0) + H * d * h
    if k == "linear":
        def width(key):
            return _first(t, key, "head_dim", default=None) or h // H
        K = _first(t, "linear_num_key_heads", default=H) * width("linear_key_head_dim")
        W = _first(t, "linear_num_value_heads", default=H) * width("linear_value_head_dim")
        return h * (2 * K + 2 * W) + W * h
    if k == "mamba":
        if _set(t, "mamba_num_heads"):
            heads = t["mamba_num_heads"]
            P = heads * t["mamba_head_dim"]
            return h * (2 * P + 2 * _first(t, "n_groups", default=1) * t["ssm_state_size"] + heads) + P * h
        I = _first(t, "mamba_expand", default=2) * h  # noqa: E741
        T = _first(t, "mamba_dt_rank", default=None) or -(-h // 16)
        Z = _first(t, "mamba_d_state", default=16)
        return 3 * h * I + I * (T + 2 * Z) + T * I
    if k == "conv":
        return 4 * h * h
    return 0


def linear_bytes(t):
    """(bf16 bytes of the linear weights, bf16 bytes of the tables, whether experts are routed) of a
    model's text configuration; (0, 0, False) for a configuration it cannot read."""
    try:
        h, n, H = t["hidden_size"], t["num_hidden_layers"], t["num_attention_heads"]
        E = _experts(t)
        F = _first(t, "moe_intermediate_size", "expert_intermediate_size", "intermediate_size")
        S = _first(t, "shared_expert_intermediate_size", "moe_shared_expert_intermediate_size")
        if not S:
            S = _first(t, "n_shared_experts") * F or _first(t, "shared_intermediate_size")
        m = 2 if any(t.get(k) in ("relu2", "xielu") for k in ("mlp_hidden_act", "hidden_act")) else 3
        D = _ffn(t)
        L = n - _first(t, "num_kv_shared_layers")
        total = 0
        for i, k in enumerate(fit.mixers(t)):
            total += _mixer(t, k, i, h, H, L)
            f = _ffn_kind(t, i, E)
            if f in ("dense", "both"):
                total += m * h * D * (2 if _set(t, "use_double_wide_mlp") and i >= L else 1)
            if f in ("moe", "both"):
                total += m * h * (E * F + S)
            total += 2 * h * _first(t, "hidden_size_per_layer_input")
        return 2 * total, _tables(t), E > 1
    except (KeyError, TypeError, ZeroDivisionError):
        return 0, 0, False


def table_bytes(t):
    """bf16 bytes of the embedding tables that pack like Linear weights; 0 when they cannot."""
    try:
        return 0 if t["hidden_size"] % 64 else _tables(t)
    except (KeyError, TypeError):
        return 0


def buffer_bytes(t):
    """Bytes of the largest scratch buffer (4-byte elements) of a text configuration."""
    try:
        n = _experts(t)
        wide = 2 if _set(t, "use_double_wide_mlp") and _set(t, "num_kv_shared_layers") else 1
        dense = _ffn(t) * wide
        experts = _first(t, "moe_intermediate_size", default=None) or t["intermediate_size"] if n > 1 else 0
        return 4 * max(dense, experts * n) * t["hidden_size"]
    except (KeyError, TypeError):
        return 0


def model_of(repo, config, bf16=None, files=(), saved=False, local=False, dtype="bf16"):
    """The `Model` of a configuration; `bf16`, the measured checkpoint size, wins when given."""
    t = text_config(config)
    if "tie_word_embeddings" not in t and "tie_embedding" not in t and "tie_word_embeddings" in config:
        t = {**t, "tie_word_embeddings": config["tie_word_embeddings"]}
    lin, other, moe = linear_bytes(t)
    if bf16 is None:
        bf16 = lin + other
    else:
        lin = min(lin, bf16)
        other = bf16 - lin
    try:
        full, sliding, win = kv_parts(config)
    except (KeyError, TypeError, ZeroDivisionError):
        full, sliding, win = 0, 0, 0
    return Model(repo, repo.rstrip("/").split("/")[-1], config, bf16, lin, other, moe,
                 kv_token=full + sliding, max_len=int(_first(t, "max_position_embeddings")),
                 buffer=buffer_bytes(t), files=list(files), saved=saved, local=local, dtype=dtype,
                 tables=min(table_bytes(t), other), kv_window=sliding,
                 window=win + BATCH if sliding else 0)


def mamba2(m):
    """Whether the model is a Mamba-2 hybrid (its state layers have heads)."""
    t = m.text
    if "mamba" not in mixers(t):
        return False
    return bool(_first(t, "mamba_num_heads", "mamba_n_heads"))


def _cfg(kind, h, L, I, nh, nkv, hd, V, tie, pos, nbytes=None, **more):  # noqa: E741
    """A built-in configuration with the fields the memory estimates read."""
    c = {"model_type": kind, "hidden_size": h, "num_hidden_layers": L, "intermediate_size": I,
         "num_attention_heads": nh, "num_key_value_heads": nkv, "head_dim": hd, "vocab_size": V,
         "tie_word_embeddings": tie, "max_position_embeddings": pos}
    if nbytes:
        c["safetensors_bytes"] = nbytes
    c.update(more)
    return c


def check_dtype(m, given=None):
    """Refuse a float16 checkpoint unless the user asked vLLM to convert it to bfloat16."""
    if m.dtype != "f16":
        return
    if str((given or {}).get("dtype", "")).lower() in ("bfloat16", "bf16"):
        return
    raise Refusal(f"{m.name} is stored in float16, and Pelk packs bfloat16 weights",
                  "Use the model's bf16 version if it has one, or add  -- --dtype bfloat16  and vLLM "
                  "converts the weights (the result is then not bit for bit the checkpoint's)")


def kv_need(m, tokens):
    """KV-cache bytes of a `tokens`-token context: windowed layers stop growing at their window."""
    return (m.kv_token - m.kv_window) * tokens + m.kv_window * min(m.window, tokens)


def need(weights, m, gpu, context=MIN_CONTEXT, non_kv=NON_KV):
    """GPU bytes a start needs with `weights` bytes of weights and a `context`-token chat."""
    return int(weights + non_kv + kv_need(m, context) / KV_FIT + CTX + HEADROOM + 0.01 * gpu.total)


def kv_fit(m, room):
    """Tokens whose KV cache fits in `room` bytes (the inverse of `kv_need`)."""
    if not m.kv_token or room <= 0:
        return 0
    edge = m.kv_token * m.window
    if room <= edge:
        return int(room // m.kv_token)
    if m.kv_token == m.kv_window:
        return 1073741824  # every layer is windowed: past the window nothing grows
    return int(m.window + (room - edge) // (m.kv_token - m.kv_window))


def footprint(m, gpu, layouts=None, context=MIN_CONTEXT, non_kv=NON_KV):
    """(bytes of the smallest weights over `layouts`, the need with them)."""
    weights = min(weights_on_gpu(m, layout) for layout in (layouts or ("mma", "mma12")))
    return int(weights), need(weights, m, gpu, context, non_kv)


def layout_for(cc, lin, other, total, moe=False):
    """"mma" when only the smaller layout fits or the GPU runs it faster, else "mma12"."""
    room = total - 2 * GiB
    small = lin * BITS["mma"] / 16 + other
    big = lin * BITS["mma12"] / 16 + other
    if big > room >= small:
        return "mma"
    if tuple(cc) == (8, 9) or (tuple(cc) == (8, 6) and moe):
        return "mma"
    return "mma12"


_NUMBER = re.compile(r"(\d+(?:\.\d+)?)([kKmM]?)")
_SUFFIX = {"": 1, "k": 1000, "K": 1024, "m": 1000000, "M": 1048576}


def number(v):
    """A number written with an optional k/K/m/M suffix, as a float; None when it is not one."""
    match = _NUMBER.fullmatch(str(v).strip())
    if not match:
        return None
    return float(match[1]) * _SUFFIX[match[2]]


def weights_on_gpu(m, layout):
    """Bytes the model's weights take on the GPU in `layout` ("mma" or "mma12")."""
    if m.saved:
        return m.bf16 + m.buffer + EXTRA
    if not m.lin:
        return m.bf16 * RATIO + 0.3 * GiB
    return (m.lin + m.tables) * BITS[layout] / 16 + m.other - m.tables + m.buffer + EXTRA


def _QWEN35(nv):
    return {"full_attention_interval": 4, "attn_output_gate": True, "linear_num_key_heads": 16,
            "linear_key_head_dim": 128, "linear_num_value_heads": nv, "linear_value_head_dim": 128}


def _qwen(name, h, L, I, nh, nkv, tie, nbytes, nv):  # noqa: E741
    return name, _cfg("qwen3_5", h, L, I, nh, nkv, 256, 248320, tie, 262144, nbytes, **_QWEN35(nv))


def _gemma(name, kind, h, L, I, nh, nkv, pos, sw, pattern, nbytes, **more):  # noqa: E741
    return name, {"model_type": kind, "hidden_size": h, "num_hidden_layers": L, "intermediate_size": I,
                  "num_attention_heads": nh, "num_key_value_heads": nkv, "head_dim": 256,
                  "vocab_size": 262144, "tie_word_embeddings": True, "max_position_embeddings": pos,
                  "global_head_dim": 512, "sliding_window": sw, "sliding_window_pattern": pattern,
                  **more, "safetensors_bytes": nbytes}


def _granite(name, h, L, I, nh, nkv, nbytes):  # noqa: E741
    return name, {"model_type": "granite", "hidden_size": h, "num_hidden_layers": L, "intermediate_size": I,
                  "num_attention_heads": nh, "num_key_value_heads": nkv, "vocab_size": 100352,
                  "max_position_embeddings": 131072, "safetensors_bytes": nbytes}


def _lfm(name, kind, h, L, I, nh, nkv, V, tie, pos, full, nbytes, **more):  # noqa: E741
    return name, {"model_type": kind, "hidden_size": h, "num_hidden_layers": L, "intermediate_size": I,
                  "num_attention_heads": nh, "num_key_value_heads": nkv, "vocab_size": V, **tie,
                  "max_position_embeddings": pos, **more,
                  "layer_types": ["full_attention" if i in full else "conv" for i in range(L)],
                  "safetensors_bytes": nbytes}


def _nemotron(name, h, L, I, nh, nkv, heads, head_dim, nbytes, **more):  # noqa: E741
    return name, {"model_type": "nemotron_h", "hidden_size": h, "num_hidden_layers": L, "intermediate_size": I,
                  "num_attention_heads": nh, "num_key_value_heads": nkv, "head_dim": 128,
                  "vocab_size": 131072, "max_position_embeddings": 262144, "n_groups": 8,
                  "ssm_state_size": 128, "mlp_hidden_act": "relu2", "mamba_num_heads": heads,
                  "mamba_head_dim": head_dim, **more, "safetensors_bytes": nbytes}


def _minicpm(name, h, L, I, nh, nkv, nbytes):  # noqa: E741
    return name, {"model_type": "llama", "hidden_size": h, "num_hidden_layers": L, "intermediate_size": I,
                  "num_attention_heads": nh, "num_key_value_heads": nkv, "head_dim": 128,
                  "vocab_size": 130560, "max_position_embeddings": 131072, "safetensors_bytes": nbytes}


def _blocks_30b():
    attention = {5, 12, 19, 26, 33, 42}
    mamba = {0, 2, 4, 7, 9, 11, 14, 16, 18, 21, 23, 25, 28, 30, 32, 35, 37, 39, 41, 44, 46, 48, 50}
    return ["attention" if i in attention else "mamba" if i in mamba else "moe" for i in range(52)]


_BLOCK_FFN = {"block_ffn_dim_multiplier": 1.0, "block_multiple_of": 256}
_LFM_SMALL = (2, 5, 8, 10, 12, 14)

LADDERS = {
    "qwen": [
        _qwen("Qwen/Qwen3.5-0.8B", 1024, 24, 3584, 8, 2, True, 1746942600, 16),
        _qwen("Qwen/Qwen3.5-2B", 2048, 24, 6144, 8, 2, True, 4548221488, 16),
        _qwen("Qwen/Qwen3.5-4B", 2560, 32, 9216, 16, 4, True, 9319828096, 32),
        _qwen("Qwen/Qwen3.5-9B", 4096, 32, 12288, 16, 4, False, 19306310880, 32),
        _qwen("Qwen/Qwen3.5-27B", 5120, 64, 17408, 24, 4, False, 55563022432, 48),
    ],
    "gemma": [
        _gemma("google/gemma-4-E2B-it", "gemma4", 1536, 35, 6144, 8, 1, 131072, 512, 5, 10246357958,
               num_kv_shared_layers=20, use_double_wide_mlp=True, hidden_size_per_layer_input=256,
               vocab_size_per_layer_input=262144),
        _gemma("google/gemma-4-E4B-it", "gemma4", 2560, 42, 10240, 8, 2, 131072, 512, 6, 15992314836,
               num_kv_shared_layers=18, hidden_size_per_layer_input=256, vocab_size_per_layer_input=262144),
        _gemma("google/gemma-4-12B-it", "gemma4_unified", 3840, 48, 15360, 16, 8, 262144, 1024, 6, 23919460448,
               attention_k_eq_v=True, num_global_key_value_heads=1, vocab_size_per_layer_input=262144),
        _gemma("google/gemma-4-31B-it", "gemma4", 5376, 60, 21504, 32, 16, 262144, 1024, 6, 62546177752,
               attention_k_eq_v=True, num_global_key_value_heads=4, vocab_size_per_layer_input=262144),
    ],
    "granite": [
        _granite("ibm-granite/granite-4.2-3b", 2560, 40, 8192, 40, 8, 7319475200),
        _granite("ibm-granite/granite-4.2-8b", 4096, 40, 12800, 32, 8, 17583185920),
        _granite("ibm-granite/granite-4.2-30b", 4096, 64, 32768, 32, 8, 58553540608),
    ],
    "lfm": [
        _lfm("LiquidAI/LFM2.5-350M", "lfm2", 1024, 16, 6656, 16, 8, 65536, {"tie_embedding": True}, 128000,
             _LFM_SMALL, 708967936, block_auto_adjust_ff_dim=True, **_BLOCK_FFN),
        _lfm("LiquidAI/LFM2.5-1.2B-Instruct", "lfm2", 2048, 16, 12288, 32, 8, 65536, {"tie_embedding": True},
             128000, _LFM_SMALL, 2340681216, block_auto_adjust_ff_dim=True, **_BLOCK_FFN),
        _lfm("LiquidAI/LFM2.5-2.6B", "lfm2", 2048, 30, 10752, 32, 8, 128000, {"tie_word_embeddings": True},
             131072, (2, 5, 9, 13, 17, 21, 24, 27), 5394397184, **_BLOCK_FFN),
        _lfm("LiquidAI/LFM2.5-8B-A1B", "lfm2_moe", 2048, 24, 7168, 32, 8, 128000, {"tie_word_embeddings": True},
             128000, (2, 6, 10, 14, 18, 21), 16935715072, num_experts=32, moe_intermediate_size=1792,
             num_dense_layers=2),
    ],
    "nemotron": [
        _nemotron("nvidia/NVIDIA-Nemotron-3-Nano-4B-BF16", 3136, 42, 12544, 40, 8, 96, 80, 7947113664,
                  hybrid_override_pattern="M-M-M-MM-M-M*-M-M*-M-M-M*-M-M-MM*-MMM-M-M-"),
        _nemotron("nvidia/NVIDIA-Nemotron-3.5-Lightning-30B-A3B-BF16", 2688, 52, 1856, 32, 2, 64, 64, 65826538624,
                  moe_intermediate_size=1856, n_routed_experts=128, moe_shared_expert_intermediate_size=3712,
                  n_shared_experts=1, layers_block_type=_blocks_30b()),
    ],
    "minicpm": [
        _minicpm("openbmb/MiniCPM5-1B", 1536, 24, 4608, 16, 2, 2161265664),
        _minicpm("openbmb/MiniCPM5-2B", 2048, 42, 6144, 16, 2, 5033512960),
    ],
    "llama": [
        ("meta-llama/Llama-3.2-1B-Instruct", _cfg("llama", 2048, 16, 8192, 32, 8, 64, 128256, True, 131072)),
        ("meta-llama/Llama-3.2-3B-Instruct", _cfg("llama", 3072, 28, 8192, 24, 8, 128, 128256, True, 131072)),
        ("meta-llama/Llama-3.1-8B-Instruct", _cfg("llama", 4096, 32, 14336, 32, 8, 128, 128256, False, 131072)),
    ],
    "mistral": [
        ("mistralai/Mistral-7B-Instruct-v0.3", _cfg("mistral", 4096, 32, 14336, 32, 8, 128, 32768, False, 32768)),
    ],
}

COMMON = ["Qwen/Qwen3.5-4B", "Qwen/Qwen3.5-9B", "Qwen/Qwen3.5-27B"]


def ladder_model(repo):
    """The `Model` of a suggested model by its Hub name (same case), without the network; else None."""
    for rungs in LADDERS.values():
        for name, config in rungs:
            if name == repo:
                return model_of(name, config, config.get("safetensors_bytes"))
    return None


def family(m):
    """The key of `LADDERS` whose suggestions apply to the model."""
    types = {m.config.get("model_type"), m.text.get("model_type")}
    name = m.name.lower()
    if types & {"gemma4", "gemma4_unified", "gemma4_text", "gemma4_unified_text"}:
        return "gemma"
    if "granite" in types and "granite-4" in name:
        return "granite"
    if types & {"lfm2", "lfm2_moe"}:
        return "lfm"
    if types & {"nemotron_h", "NemotronH_Nano_Omni_Reasoning_V3"}:
        return "nemotron"
    if "minicpm5" in name:
        return "minicpm"
    if "llama" in types and "llama" in name:
        return "llama"
    if "mistral" in types:
        return "mistral"
    return "qwen"


def parsers(m):
    """(vLLM's tool-call parser, its reasoning parser) for the model; "" for none."""
    name = m.name.lower()
    if "deepseek-r1-distill" in name:
        return "", "deepseek_r1"
    types = (m.config.get("model_type") or "", m.text.get("model_type") or "")
    known = next((k for k in types if k in PARSERS), "")
    if known:
        tool, reasoning = PARSERS[known]
        if known.startswith("lfm2") and "thinking" in name:
            reasoning = "qwen3"
        return tool, reasoning
    if "granite-4.2" in name:
        return "qwen3_coder", "nemotron_v3"
    if "granite-4.1" in name:
        return "granite4", ""
    if "minicpm5" in name:
        return "minicpm5", "qwen3"
    t = types[1] or types[0]
    if t in ("qwen3", "qwen3_moe"):
        if "coder" in name:
            return "qwen3_coder", ""
        return ("hermes", "") if "instruct-2507" in name else ("hermes", "qwen3")
    if t == "qwen2" and "qwen2.5" in name:
        return "hermes", ""
    if t == "llama" and re.search(r"llama-3\.[123]", name):
        return "llama3_json", ""
    if t == "mistral":
        return "mistral", ""
    return "", ""


def _count(n):
    """A token count with a comma between groups of three digits."""
    return f"{n:,}"


def _flag_number(given, flag):
    """The integer the user's flag stands for; 0 when it is no number."""
    return int(number(given[flag]) or 0)


def _settings(m, gpu, mode, context, nvcc, environ, given, cc, eager):
    """The settings of one start in one mode (eager or compiled), or the refusal of it."""
    env = os.environ if environ is None else environ
    s = Settings(given=given, max_seqs=8 if mode == "run" else 0)
    s.tool_parser, s.reasoning_parser = parsers(m)
    if "VLLM_USE_FLASHINFER_SAMPLER" not in env:
        s.env["VLLM_USE_FLASHINFER_SAMPLER"] = "0"
        if not nvcc:
            s.notes.append("PyTorch sampler (no CUDA toolkit)")
    if "VLLM_NO_USAGE_STATS" not in env and "DO_NOT_TRACK" not in env:
        s.env["VLLM_NO_USAGE_STATS"] = "1"
    if cc and "CC" not in env:
        s.env["CC"] = cc
        s.notes.append("ziglang as the C compiler (no gcc)")
    if mode == "run" and "PELK_KV" not in env and "additional-config" not in given:
        s.env["PELK_KV"] = "off"

    kv, T, F = m.kv_token, gpu.total, gpu.free
    asked = (env.get("PELK_LAYOUT") or "").strip().lower()
    if asked in BITS:
        layouts = [asked]
    else:
        auto = layout_for(gpu.cc, m.lin + m.tables, m.other - m.tables, T, m.moe)
        layouts = [auto] + (["mma"] if auto == "mma12" and not m.saved else [])
    table = {layout: int(weights_on_gpu(m, layout)) for layout in layouts}
    s.eager = eager
    non_kv = NON_KV if eager else NON_KV_COMPILED
    kinds = mixers(m.text)
    if "linear" in kinds or "mamba" in kinds:
        non_kv += HYBRID
    requested = _flag_number(given, "max-model-len") if "max-model-len" in given else (context or 0)
    least = min(requested, MIN_CONTEXT) if requested > 0 else MIN_CONTEXT

    def fits(layout, share):
        return kv_fit(m, (share * T - table[layout] - non_kv) * KV_FIT)

    s.layout = layouts[0]
    s.weights = table[s.layout]
    base, s.needs = footprint(m, gpu, layouts, least, non_kv)
    if any((number(given.get(f, 1)) or 1) > 1
           for f in ("tensor-parallel-size", "pipeline-parallel-size", "data-parallel-size")):
        s.notes.append("several GPUs: memory settings are yours")
        return s

    own_share = "gpu-memory-utilization" in given
    if own_share:
        share = float(number(given["gpu-memory-utilization"]) or 0.0)
        s.notes.append("memory use as you set it")
    elif s.needs > F:
        raise Refusal(f"{m.name} needs about {gb(s.needs)} of GPU memory with Pelk ({gb(base)} of weights "
                      f"and room for a {_count(least)}-token chat); your GPU has {gb(F)} free")
    else:
        share = min(int((F - CTX - HEADROOM) / T * 100) / 100, UTIL_MAX)

    want = min(m.max_len, CONTEXT_WANT) if m.max_len else CONTEXT_WANT
    if len(layouts) == 2 and fits("mma12", share) < want and fits("mma", share) > fits("mma12", share):
        s.layout = "mma"
        s.notes.append("the smallest layout (mma): smaller weights, room for a longer chat")
    s.weights = table[s.layout]
    s.util = round(share, 2)
    s.kv_tokens = fits(s.layout, share)
    if kv and not own_share and s.kv_tokens < least:
        raise Refusal(f"{m.name} with Pelk ({gb(base)} of weights) and a {_count(least)}-token chat need more "
                      f"than the {round(UTIL_MAX * 100)}% of this GPU's memory that vLLM uses "
                      f"({gb(UTIL_MAX * T)}); your GPU has {gb(F)} free")
    fitting = s.kv_tokens // 1024 * 1024

    if "max-model-len" in given:
        s.context, s.context_why = _flag_number(given, "max-model-len"), "as you set it"
    elif context:
        if m.max_len and context > m.max_len:
            raise Refusal(f"{m.name}'s own window is {_count(m.max_len)} tokens, and --context "
                          f"{_count(context)} is more", f"Use --context {_count(m.max_len)} or less")
        if kv and context > s.kv_tokens:
            raise Refusal(f"a {_count(context)}-token context needs more memory than is free: at most "
                          f"{_count(fitting)} tokens fit beside {m.name}", f"Use --context {_count(fitting)} or less")
        s.context, s.context_why = context, "as you asked"
    elif kv:
        s.context = min(fitting, m.max_len) if m.max_len else fitting
        s.context_why = "the model's own limit" if m.max_len and m.max_len <= fitting else "the most that fits"
    else:
        s.notes.append("context: vLLM's choice (the config does not say enough to size it)")

    if (mode == "run" or mamba2(m)) and kv and s.context and not own_share:
        held = (s.weights + non_kv + 2 * kv_need(m, s.context) / KV_FIT) / T * 100
        s.util = min(math.ceil(held) / 100, s.util)
        s.kv_tokens = fits(s.layout, s.util)
    if not m.saved and "PELK_LAYOUT" not in env and "additional-config" not in given:
        s.env["PELK_LAYOUT"] = s.layout
    return s


def settings(m, gpu, mode="run", context=None, nvcc=True, environ=None, given=None, cc=""):
    """The settings of a start: compiled mode unless eager mode gives a longer chat."""
    given = given or {}
    if "enforce-eager" in given:
        return _settings(m, gpu, mode, context, nvcc, environ, given, cc, bool(given["enforce-eager"]))
    try:
        c = _settings(m, gpu, mode, context, nvcc, environ, given, cc, False)
    except Refusal:
        c = None
    want = m.max_len if m.max_len and m.max_len < CONTEXT_WANT else CONTEXT_WANT
    if c and (context or "max-model-len" in given or not c.context or c.context >= want):
        return c
    e = _settings(m, gpu, mode, context, nvcc, environ, given, cc, True)
    if c and e.context <= c.context:
        return c
    e.notes.append("eager: compiled leaves room for a shorter chat")
    return e


def summary(s, gpu):
    """The one line that tells the user the chosen settings."""
    if s.context:
        phrases = [f"{_count(s.context)}-token context" + (f" ({s.context_why})" if s.context_why else "")]
    else:
        phrases = ["context chosen by vLLM"]
    phrases.append("eager mode" if s.eager else "compiled mode (CUDA graphs)")
    if s.util:
        phrases.append(f"{s.util * 100:.0f}% of GPU memory ({gb(s.util * gpu.total)})")
    if s.tool_parser:
        phrases.append(f"tool calls ({s.tool_parser})")
    if s.reasoning_parser:
        phrases.append(f"thinking shown apart ({s.reasoning_parser})")
    return ", ".join(phrases) + "".join("; " + n for n in s.notes) + "."


def suggest(m, gpu, mode="run"):
    """(Hub name, settings) of the largest smaller model of the family that starts on this GPU; else None."""
    best = None
    for repo, cfg in LADDERS[family(m)]:
        cand = model_of(repo, cfg, bf16=cfg.get("safetensors_bytes"))
        if cand.bf16 < m.bf16:
            try:
                best = (repo, settings(cand, gpu, mode))
            except Refusal:
                pass
    return best


def memory_fixes(m, gpu, mode="run", users=()):
    """Remedy lines for a model that does not fit: the programs holding memory, a smaller model."""
    lines = []
    if users:
        lines.append("Close what holds GPU memory now: "
                     + ", ".join(f"{name} ({gb(n)})" for name, n in list(users)[:3]))
    found = suggest(m, gpu, mode)
    if found:
        repo, s = found
        lines.append(f"Or try {repo}, which needs about {gb(s.needs)}: pelk {mode} {repo}")
    return lines


def refusal_with_fix(m, gpu, refusal, mode="run", users=()):
    """The refusal `refusal` with the memory remedies as its fix."""
    lines = memory_fixes(m, gpu, mode, users) or [
        "No model Pelk suggests fits this GPU's free memory; run pelk doctor to see what it has"]
    return Refusal(refusal.what, "\n".join(lines))


_SHORT_FLAGS = {"q": "quantization", "tp": "tensor-parallel-size", "pp": "pipeline-parallel-size",
                "dp": "data-parallel-size"}


def flags_given(extra):
    """The user's vLLM flags by name (no dashes, "_" as "-"): a text, True, or False when negated."""
    given = {}
    i = 0
    while i < len(extra):
        w = extra[i]
        i += 1
        if not w.startswith("-") or w in ("-", "--"):
            continue
        name, sep, value = w.lstrip("-").partition("=")
        name = name.replace("_", "-")
        negated = w.startswith("--") and name.startswith("no-")
        if negated:
            name = name[3:]
        elif not w.startswith("--"):
            name = _SHORT_FLAGS.get(name, name)
        if not negated and not sep and i < len(extra) and not extra[i].startswith("-"):
            value, sep = extra[i], "="
            i += 1
        given[name] = False if negated else value if sep else True
    return given


def vllm_args(m, s, host, port, extra=()):
    """vLLM's server arguments for the settings, the user's own flags last and unchanged."""
    given = s.given
    args = [m.repo]
    rows = [("quantization", "pelk"), ("host", host or ""), ("port", str(port)),
            ("middleware", "pelk_gpu.page.ChatPage"), ("max-model-len", str(s.context) if s.context else "auto"),
            ("gpu-memory-utilization", "%.2f" % s.util if s.util else ""),
            ("max-num-seqs", str(s.max_seqs) if s.max_seqs else "")]
    for name, value in rows:
        if value and name not in given:
            args += ["--" + name, value]
    if s.eager and "enforce-eager" not in given:
        args.append("--enforce-eager")
    if s.tool_parser and "enable-auto-tool-choice" not in given and "tool-call-parser" not in given:
        args += ["--enable-auto-tool-choice", "--tool-call-parser", s.tool_parser]
    if s.reasoning_parser and "reasoning-parser" not in given:
        args += ["--reasoning-parser", s.reasoning_parser]
    if s.local_only and "allowed-origins" not in given:
        args += ["--allowed-origins", json.dumps(own_origins(port))]
    return args + list(extra)


def take_secret(extra, names, what):
    """(the secret's value or None, the flags without it), so that it never reaches a command line."""
    args, out, value, i = list(extra), [], None, 0
    while i < len(args):
        name, sep, v = args[i].partition("=")
        if name in names:
            vals = [v] if sep else []
            j = i + 1
            if not sep:
                while j < len(args) and not args[j].startswith("-"):
                    vals.append(args[j])
                    j += 1
            if len(vals) > 1:
                raise Refusal(f"pelk passes one {what}, and {name} was given {len(vals)}",
                              "Give one (VLLM_API_KEY=KEY pelk serve ... for an API key), or start vLLM yourself "
                              "for several keys: see \"Advanced: vllm serve by hand\" in gpu/vllm/README.md")
            if vals:
                value, i = vals[0], j
                continue
        out.append(args[i])
        i += 1
    return value, out


def take_api_key(extra, environ=None):
    """(the server's API key from the flags, else VLLM_API_KEY, else None; the flags without it)."""
    env = os.environ if environ is None else environ
    key, out = take_secret(extra, ("--api-key", "--api_key"), "API key")
    if key == "":
        # An empty key would serve with no key at all: an open server the user did not ask for.
        raise Refusal("--api-key is empty",
                      "Give the key, better in the environment (VLLM_API_KEY=KEY), or leave --api-key out to serve "
                      "without a key")
    return key or env.get("VLLM_API_KEY") or None, out


def _run(cmd):
    """The output of an outside tool run without a shell, when it exits with 0 within 30 s; else None."""
    try:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
                              timeout=30)
    except (OSError, subprocess.SubprocessError, ValueError):
        return None
    return done.stdout if done.returncode == 0 else None


def python_headers():
    """Whether this interpreter's C headers (Python.h) are installed."""
    return os.path.exists(os.path.join(sysconfig.get_paths().get("include") or "", "Python.h"))


def have_zig():
    """Whether the ziglang package (a C compiler) is installed, found without importing it."""
    return importlib.util.find_spec("ziglang") is not None


def have_cc(environ=None, which=shutil.which):
    """Whether a C compiler is found: CC when set, else gcc or clang."""
    env = os.environ if environ is None else environ
    if env.get("CC"):
        return which(env["CC"]) is not None
    return which("gcc") is not None or which("clang") is not None


def have_nvcc(environ=None, which=shutil.which):
    """Whether NVIDIA's CUDA compiler is found, under a CUDA home or on PATH."""
    env = os.environ if environ is None else environ
    for home in (env.get("CUDA_HOME"), env.get("CUDA_PATH"), "/usr/local/cuda"):
        if home and os.path.exists(os.path.join(home, "bin", "nvcc")):
            return True
    return which("nvcc") is not None


def package_version(name):
    """The installed version of distribution `name`, or None."""
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return None


_TORCH_CUDA = re.compile(r"^cuda\b[^=\n]*=\s*'(\d+)\.(\d+)", re.M)


def torch_cuda():
    """(major, minor) of the CUDA the installed PyTorch was built for, read from its version file."""
    spec = importlib.util.find_spec("torch")
    for folder in (spec.submodule_search_locations or []) if spec else []:
        try:
            with open(os.path.join(folder, "version.py"), encoding="utf-8") as f:
                text = f.read()
        except OSError:
            continue
        match = _TORCH_CUDA.search(text)
        return (int(match[1]), int(match[2])) if match else None
    return None


def gpu_library(built, environ=None):
    """The path of Pelk's GPU library for CUDA `built`, when the file is there; else None."""
    path = _library.path(built[0] if built else 0, environ)
    return path if os.path.exists(path) else None


def vllm_ready():
    """The installed vLLM version when it is the one Pelk is tested with; otherwise a refusal."""
    v = package_version("vllm")
    if v is None:
        raise Refusal("vLLM is not installed in this Python environment",
                      f"Install the vLLM Pelk is tested with: {VLLM_INSTALLER}")
    if tested(v):
        return v
    raise Refusal(f"this is vLLM {v}, and Pelk is tested with vLLM {TESTED}",
                  f"Install the vLLM Pelk is tested with: {VLLM_INSTALLER}")


_HEAD = "index,name,memory.total,memory.free"
FIELD_SETS = (_HEAD + ",memory.reserved,driver_version,compute_cap,display_active,mig.mode.current",
              _HEAD + ",memory.reserved,driver_version,compute_cap,display_active",
              _HEAD + ",driver_version,compute_cap")
_MIB = re.compile(r"\d+(\.\d+)?")


def query(fields, run=_run):
    """nvidia-smi's CSV answer for one field set, or None."""
    return run(["nvidia-smi", "--query-gpu=" + fields, "--format=csv,noheader,nounits"])


def mib(row, k):
    """The memory cell `k` of a row in bytes; placeholders, empty and missing cells give 0."""
    cell = row.get(k, "")
    return int(float(cell)) * 1048576 if _MIB.fullmatch(cell) else 0


def _gpu_of(fields, line, cuda):
    row = dict(zip(fields.split(","), (cell.strip() for cell in line.split(","))))
    total = mib(row, "memory.total")
    reserve = mib(row, "memory.reserved") if "memory.reserved" in row else int(total * 0.023)
    return Gpu(int(row["index"]), row["name"], total - reserve, mib(row, "memory.free"),
               tuple(int(part) for part in row["compute_cap"].split(".")), row["driver_version"], cuda,
               row.get("display_active", "").lower() == "enabled", row.get("mig.mode.current", "").lower() == "enabled")


def probe_gpus(run=_run, platform=None):
    """The GPUs nvidia-smi lists, in its order; a refusal when none answers."""
    for fields in FIELD_SETS:
        answer = query(fields, run)
        if answer is not None:
            break
    else:
        raise no_gpu_refusal(platform)
    banner = re.search(r"CUDA Version:\s*(\d+)\.(\d+)", run(["nvidia-smi"]) or "")
    cuda = (int(banner[1]), int(banner[2])) if banner else ()
    gpus = []
    for line in answer.strip().splitlines():
        try:
            gpus.append(_gpu_of(fields, line, cuda))
        except (KeyError, ValueError):
            continue
    if not gpus:
        raise Refusal("nvidia-smi listed no usable GPU",
                      "Check that the driver is loaded (run nvidia-smi), or reboot after installing it")
    return gpus


def other_users(run=_run):
    """(program name, bytes) of the processes holding GPU memory, largest first."""
    answer = run(["nvidia-smi", "--query-compute-apps=pid,process_name,used_memory",
                  "--format=csv,noheader,nounits"]) or ""
    users = []
    for line in answer.strip().splitlines():
        cells = [cell.strip() for cell in line.split(",")]
        if len(cells) == 3 and cells[2].isdecimal() and cells[2].isascii():
            users.append((os.path.basename(cells[1]), int(cells[2]) * 1048576))
    return sorted(users, key=lambda user: -user[1])


def pick_gpu(gpus, visible=None):
    """The GPU a start uses: among those CUDA_VISIBLE_DEVICES names, a capable one with the most free memory."""
    if visible is None:
        visible = os.environ.get("CUDA_VISIBLE_DEVICES", "")
    wanted = {int(p.strip()) for p in visible.split(",") if re.fullmatch(r"[0-9]+", p.strip())}
    candidates = [g for g in gpus if g.index in wanted] or list(gpus)
    capable = [g for g in candidates if tuple(g.cc) >= MIN_CAPABILITY]
    usable = [g for g in capable if not g.mig or "MIG-" in visible]
    pool = usable or capable or candidates
    return max(pool, key=lambda g: g.free)  # the first of equals wins


def no_gpu_refusal(platform=None):
    """The refusal for a computer on which no NVIDIA GPU answered."""
    platform = sys.platform if platform is None else platform
    if platform == "darwin":
        return Refusal("pelk run needs Linux and an NVIDIA GPU, and this computer is a Mac", COMPRESSION)
    if platform in ("win32", "cygwin"):
        return Refusal("pelk run needs Linux and an NVIDIA GPU, and this computer runs Windows",
                       "Run pelk inside WSL2, which uses the NVIDIA driver of Windows. " + COMPRESSION)
    want = MIN_DRIVER[max(MIN_DRIVER)]
    return Refusal("no NVIDIA GPU answered: nvidia-smi is missing or failed",
                   "pelk run needs an NVIDIA GPU (Ampere or newer) on Linux; pelk fit MODEL, which tells "
                   f"whether a model fits a GPU, works without one.\nIf this computer has one, install its driver, "
                   f"{want} or newer ({driver_remedy(want)}), then run: pelk doctor")


def driver_number(text):
    """A driver version as numbers, compared part by part: 580.95.05 is (580, 95, 5), after 580."""
    return tuple(int(part) for part in re.findall(r"\d+", text or ""))


def check_driver(gpu, built):
    """None when the driver runs PyTorch's CUDA; a warning for an older minor; a refusal for an older major."""
    if not built or not gpu.cuda or tuple(gpu.cuda) >= tuple(built):
        return None
    keys = [k for k in MIN_DRIVER if k <= tuple(built)]
    want = MIN_DRIVER[max(keys)] if keys else None
    if want and driver_number(gpu.driver) >= driver_number(want):
        # The driver is at the table's minimum already, which does not go as far as this CUDA.
        fix = f"Update the NVIDIA driver to one that runs CUDA {built[0]}.{built[1]} ({DRIVER_PAGE})"
    elif want:
        fix = f"Update the NVIDIA driver to {want} or newer ({driver_remedy(want)})"
    else:
        fix = f"Update the NVIDIA driver ({DRIVER_PAGE})"
    what = (f"your NVIDIA driver {gpu.driver} runs CUDA {gpu.cuda[0]}.{gpu.cuda[1]}, and the PyTorch installed "
            f"here was built for CUDA {built[0]}.{built[1]}")
    if gpu.cuda[0] < built[0]:
        raise Refusal(what, fix)
    return (what + ". It may work through CUDA's minor-version compatibility; if it does not: "
            + fix[0].lower() + fix[1:])


_OS_ID = re.compile(r'^ID(?:_LIKE)?="?([^"\n]*)', re.M)
# Per distribution: the words os-release names it by, its install command, its C compiler's packages, and
# the package of a Python's C headers ({v}: the Python's version, 3.11).
_DISTRIBUTIONS = ((("debian", "ubuntu"), "sudo apt install", "build-essential", "python{v}-dev"),
                  (("fedora", "rhel", "centos"), "sudo dnf install", "gcc", "python{v}-devel"),
                  (("arch",), "sudo pacman -S", "base-devel", "python"))


def _distribution(os_release):
    """The row of _DISTRIBUTIONS that an os-release text names (None reads this machine's), or None."""
    if os_release is None:
        try:
            with open("/etc/os-release", encoding="utf-8", errors="replace") as f:
                os_release = f.read()
        except OSError:
            os_release = ""
    words = set(" ".join(_OS_ID.findall(os_release)).lower().split())
    return next((row for row in _DISTRIBUTIONS if words & set(row[0])), None)


def this_python():
    """(this Python's version as 3.11, whether it is the distribution's own, installed under /usr)."""
    return f"{sys.version_info.major}.{sys.version_info.minor}", sys.base_prefix == "/usr"


def _foreign_headers():
    return (f"This Python ({sys.executable}) is not the distribution's, whose packages do not hold its headers: "
            "install them the way this Python came (pyenv, conda and python.org's builds carry them), or make "
            "pelk's environment with the distribution's Python")


def compiler_hint(os_release=None):
    """The one-line remedy for a missing C compiler (and this Python's headers) on this distribution."""
    row = _distribution(os_release)
    version, own = this_python()
    if not row:
        return ("Install gcc (or clang) and this Python's development headers with your distribution's package "
                "manager")
    if not own:
        return f"Install one: {row[1]} {row[2]}. {_foreign_headers()}"
    return f"Install one: {row[1]} {row[2]} {row[3].format(v=version)}"


def headers_hint(os_release=None):
    """The remedy for this Python's missing C headers (Python.h), on a machine that has a compiler."""
    row = _distribution(os_release)
    version, own = this_python()
    if not own:
        return _foreign_headers()
    if not row:
        return (f"Install this Python's headers: your distribution's python{version}-dev or python{version}-devel "
                "package")
    return f"Install this Python's headers: {row[1]} {row[3].format(v=version)}"


def library_missing(built, environ=None):
    """(what, fix) for Pelk's GPU library missing for PyTorch's CUDA `built`."""
    return _library.missing(built, environ)


def setup_checks(need_vllm=True, gpus=None):
    """(the GPU a start uses, warnings) after the machine checks; the first failing check refuses."""
    gpus = gpus or probe_gpus()
    gpu = pick_gpu(gpus)
    if tuple(gpu.cc) < MIN_CAPABILITY:
        more = f" (none of this computer's {len(gpus)} GPUs is)" if len(gpus) > 1 else ""
        raise Refusal(f"{gpu.name} is too old for Pelk (compute capability {gpu.cc[0]}.{gpu.cc[1]}); it needs an "
                      f"NVIDIA Ampere GPU or newer{more}",
                      "RTX 30 series, A10, A100, L4, RTX 40 series, H100 and newer work")
    if gpu.mig and "MIG-" not in os.environ.get("CUDA_VISIBLE_DEVICES", ""):
        raise Refusal(f"MIG is on for {gpu.name}: CUDA sees one slice of it, and pelk does not size a slice",
                      f"Use the whole GPU (an administrator turns MIG off with: sudo nvidia-smi -i {gpu.index} -mig 0), "
                      "or name a slice with CUDA_VISIBLE_DEVICES=MIG-... and set the memory by hand:\n"
                      "pelk run MODEL -- --gpu-memory-utilization 0.8")
    if gpu.total <= 0:
        raise Refusal(f"nvidia-smi did not say how much memory {gpu.name} has",
                      "Run nvidia-smi to see what it prints; a driver in an odd state (or MIG) can leave the memory out")
    if need_vllm:
        vllm_ready()
        if not have_cc() and not have_zig():
            raise Refusal("vLLM needs a C compiler to start (Triton builds its GPU launchers with one), and this "
                          "machine has none",
                          compiler_hint() + ". " + ZIG_REMEDY)
        if not python_headers():
            raise Refusal("this Python has no C headers (Python.h), which vLLM's Triton launchers need",
                          headers_hint())
    built = torch_cuda()
    warning = check_driver(gpu, built)
    if built and gpu_library(built) is None:
        raise Refusal(*library_missing(built))
    return gpu, [warning] if warning else []


def _env_set(name):
    return os.environ.get(name) or None


def _expanded(path):
    """A folder named in the environment with ~ and $VAR expanded, in huggingface_hub's order."""
    return os.path.expandvars(os.path.expanduser(path))


def hub_cache():
    """The Hugging Face Hub cache folder, as huggingface_hub works it out: its home expanded, then the
    cache folder (the one named, or hub in that home) expanded again."""
    home = _expanded(_env_set("HF_HOME") or os.path.join(
        _env_set("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "huggingface"))
    return _expanded(_env_set("HF_HUB_CACHE") or _env_set("HUGGINGFACE_HUB_CACHE") or os.path.join(home, "hub"))


def hub_cache_variable():
    """The variable that chose the Hub cache, for the remedy that moves it: HF_HUB_CACHE (or the older
    HUGGINGFACE_HUB_CACHE) wins over HF_HOME, as huggingface_hub reads them; HF_HOME when none is set."""
    for name in ("HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE"):
        if _env_set(name):
            return name
    return "HF_HOME"


def cache_refusal(repo, error=None, again=None):
    """The refusal for a Hub cache that cannot take a download (a file where a folder of it would be, a
    read-only file system, a folder this user cannot write), judged on the disk, or from the `error` the
    download met; None when nothing is wrong with it. `again` is the command its remedy shows (pelk run
    REPO)."""
    cache, name = hub_cache(), hub_cache_variable()
    again = again or f"pelk run {repo}"
    p = cache
    while p and not os.path.exists(p) and os.path.dirname(p) != p:
        p = os.path.dirname(p)
    where = cache if p == cache else f"{p}, where {cache} goes,"
    move = f"keep the models on another drive: {name}=/path/on/that/drive {again}"
    if os.path.exists(p) and not os.path.isdir(p):
        what = (f"the Hugging Face cache {cache} is a file" if p == cache else
                f"{p}, where the Hugging Face cache {cache} goes, is a file")
        return Refusal(what + ", not a folder", f"Keep the models in a folder: {name}=/path/to/a/folder {again}")
    code = getattr(error, "errno", None)
    if error is None and os.path.isdir(p) and not os.access(p, os.W_OK | os.X_OK):
        code = errno.EROFS if os.statvfs(p).f_flag & os.ST_RDONLY else errno.EACCES
    if code == errno.EROFS:
        return Refusal(f"the Hugging Face cache {where} is on a read-only file system", f"Make it writable, or {move}")
    if code in (errno.EACCES, errno.EPERM):
        return Refusal(f"the Hugging Face cache {where} cannot be written by this user",
                       f"Make it writable, or {move}")
    return None


def _snapshots(repo):
    """The repository's snapshots folder in the Hub cache (it need not exist)."""
    return "/".join([hub_cache(), "models--" + repo.replace("/", "--"), "snapshots"])


def _whole(path):
    """Whether a snapshot file is there in full: its link resolves to a blob that is not half downloaded."""
    return os.path.isfile(path) and not os.path.realpath(path).endswith(".incomplete")


def _complete(folder):
    """Whether a snapshot holds config.json and every weight file the checkpoint names, each in full."""
    if not _whole(os.path.join(folder, "config.json")):
        return False
    index = os.path.join(folder, "model.safetensors.index.json")
    if os.path.lexists(index):
        if not _whole(index):
            return False
        try:
            with open(index, encoding="utf-8") as f:
                weights = set(json.load(f)["weight_map"].values())
        except (OSError, ValueError, KeyError, TypeError, AttributeError):
            return False
        return bool(weights) and all(_whole(os.path.join(folder, w)) for w in weights)
    shards = glob.glob(os.path.join(glob.escape(folder), "*.safetensors"))  # dangling links included
    return bool(shards) and all(_whole(p) for p in shards)


def cached_snapshot(repo):
    """The cached snapshot an offline start reads: the one refs/main names, else the one whose config.json
    is newest; None unless that snapshot is complete."""
    snapshots = _snapshots(repo)
    try:
        with open(os.path.join(os.path.dirname(snapshots), "refs", "main"), encoding="utf-8") as f:
            revision = f.read().strip()
    except OSError:
        revision = None
    if revision:
        folder = os.path.join(snapshots, revision)
        return folder if "/" not in revision and _complete(folder) else None
    configs = glob.glob("/".join([glob.escape(snapshots), "*", "config.json"]))
    if not configs:
        return None
    newest = max(configs, key=os.path.getmtime)  # the first of equal times wins
    folder = os.path.dirname(newest)
    return folder if _complete(folder) else None


def download_files(files):
    """The pairs of a Hub file list that a start downloads: the weights and the small top-level files."""
    weights = {path for path, _ in checkpoint(files)}
    return [(path, size) for path, size in files
            if path in weights or ("/" not in path and (path.endswith((".json", ".txt", ".model", ".jinja"))
                                                        or path.startswith("tokenizer")))]


def hub_refusal(repo, e):
    """The refusal for a failure of the Hub reader (returned, not raised)."""
    if getattr(e, "status", None) in (401, 403, 404):
        return Refusal(f"the Hugging Face Hub would not show {repo}: the name is wrong, or it is a gated or private model",
                       f"Check the name (OWNER/NAME, as in Qwen/Qwen3.5-9B). For a gated model, accept its licence at "
                       f"{HUB}/{repo}, then run: pelk login   (it takes a token from {HUB}/settings/tokens)")
    if _env.offline():
        return Refusal(f"{repo} is not downloaded, and HF_HUB_OFFLINE is set", "Unset HF_HUB_OFFLINE to download it")
    return Refusal(f"cannot read {repo} from the Hugging Face Hub ({e})", "Check the network connection and run this again")


def load_model(name, hub=_hub, local=_local):
    """The `Model` of a local folder or a Hub repository, from its metadata alone; refusals for what Pelk
    cannot serve."""
    missing = _paths.not_a_model(name)  # a path is never asked of the Hub
    if missing:
        raise Refusal(*missing)
    cached = False
    try:
        if os.path.isdir(name):
            config, params, files = local(name)
        else:
            try:
                config, params, files = hub(name)
            except HubError as e:
                raise hub_refusal(name, e) from e
            except OSError as e:
                snap = cached_snapshot(name)
                if snap is None:
                    raise hub_refusal(name, e) from e
                config, params, files = local(snap)
                cached = True
    except (OSError, ValueError, KeyError) as e:
        raise Refusal(f"cannot read {name}: {e}", "Check the path, or give a Hugging Face name (OWNER/NAME)") from e
    weights = sum(size for _, size in checkpoint(files))
    if not weights:
        raise Refusal(f"{name} has no safetensors weights",
                      "Pelk reads .safetensors checkpoints, which most models on the Hub have")
    saved = any(path == MANIFEST for path, _ in files)
    count = {k: params.get(k, 0) for k in ("BF16", "F16", "F32", "F8_E4M3", "I8", "U8")}
    bf16 = 2 * (count["BF16"] + count["F16"]) if params else weights
    if not saved and weights - bf16 >= 0.05 * weights:
        if 4 * count["F32"] > 0.5 * weights:
            raise Refusal(f"{name} is stored in 32-bit floats, and Pelk packs bf16 weights",
                          "Run a bf16 version of the model if there is one (most models publish one)")
        kind = "FP8" if count["F8_E4M3"] > max(count["I8"], count["U8"]) else "4-bit"
        raise Refusal(f"{name} is already quantized ({kind}), and Pelk packs bf16 weights",
                      "Run the model's bf16 version: usually the same name without -FP8, -AWQ or -GPTQ")
    local_copy = os.path.isdir(name) or cached
    dtype = "bf16" if saved or count["F16"] <= count["BF16"] else "f16"
    return model_of(name, config, weights if saved else bf16, [] if local_copy else download_files(files),
                    saved, local_copy, dtype)


def cached_bytes(repo, files):
    """The bytes of `files` already complete in the Hub cache, each file counted once."""
    have = 0
    for path, size in files:
        for match in glob.glob("/".join([glob.escape(_snapshots(repo)), "*", glob.escape(path)])):
            try:
                if os.stat(match).st_size == size:
                    have += size
                    break
            except OSError:
                continue
    return have


def check_disk(m, free=None):
    """Refuse a download that does not fit, with 1 GiB to spare, on the disk holding the Hub cache."""
    if not m.files:
        return
    need = sum(size for _, size in m.files) - cached_bytes(m.repo, m.files)
    if free is None:
        free = disk_free(hub_cache())
    if need > 0:
        unfit = cache_refusal(m.repo)
        if unfit:
            raise unfit
    if need > 0 and need + GiB > free:
        raise Refusal(f"{m.name} needs {gb(need)} of disk to download, and {hub_cache()} has {gb(free)} free",
                      f"Free some space, or keep the models on another drive: {hub_cache_variable()}=/path/on/that/drive "
                      f"pelk run {m.repo}")


def disk_free(path):
    """Bytes an unprivileged user may fill on the file system of `path`, or of its nearest existing parent."""
    p = path
    while p and not os.path.exists(p) and os.path.dirname(p) != p:
        p = os.path.dirname(p)
    st = os.statvfs(p or ".")
    return st.f_bavail * st.f_frsize


def parse_port(v):
    """The port number the user wrote; a refusal for anything but a whole number from 1 to 65535."""
    n = number(v)
    if n is None or n != int(n) or not 1 <= n <= 65535:
        raise Refusal(f"{v!r} is not a port number", "A port is a whole number from 1 to 65535: --port 8000")
    return int(n)


def port_error(host, port):
    """The error that keeps a listening socket off `port` on `host` (both loopback addresses for a loopback
    host), or None when it can bind there."""
    addresses = ["127.0.0.1", "::1"] if host in ("127.0.0.1", "localhost", "::1") else [host]
    for address in addresses:
        try:
            s = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM)
        except OSError:
            continue
        with s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((address, port))
            except OSError as e:
                if e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                    continue
                return e
    return None


def port_free(host, port):
    """Whether a listening socket can bind `port` on `host`."""
    return port_error(host, port) is None


def _another_port(port):
    """The port a remedy offers in place of `port`: the next one, or the one below the last port."""
    return port + 1 if port < 65535 else port - 1


def port_refusal(host, port, error, flag="--port"):
    """The refusal for a port that a server cannot listen on, by what the bind answered; `flag` is how
    the user gives another port."""
    if isinstance(error, socket.gaierror):
        return Refusal(f"the host {host} does not resolve to any address",
                       "Check its spelling, or give an address of this computer, such as 127.0.0.1")
    if error.errno == errno.EACCES and port < 1024:
        return Refusal(f"port {port} is below 1024, where only the administrator may listen",
                       f"Choose one from 1024 up: {flag} 8000")
    if error.errno == errno.EACCES:
        return Refusal(f"this user may not listen on port {port}", f"Choose another: {flag} {_another_port(port)}")
    return Refusal(f"port {port} is in use by another program", f"Choose another: {flag} {_another_port(port)}")


def pick_port(host, port, explicit, tries=20):
    """`port` when free; otherwise, unless it was asked for, the next free one of the `tries` from it. A
    port kept from this user, or a host that does not resolve, is refused at once with its own reason."""
    error = port_error(host, port)
    if error is None:
        return port
    # Only a port that another program holds sends the search on: the other reasons hold for the ports
    # above it too.
    if not explicit and not isinstance(error, socket.gaierror) and error.errno != errno.EACCES:
        for p in range(port + 1, min(port + tries, 65536)):
            if port_free(host, p):
                return p
    raise port_refusal(host, port, error)


def path_twin(environ=None, me=None):
    """(another `pelk` that stands earlier on PATH, the path that starts the package's own), or None."""
    env = os.environ if environ is None else environ
    me = os.path.realpath(me if me else os.path.join(os.path.dirname(sys.executable), "pelk"))
    first = ours = None
    for entry in (env.get("PATH") or "").split(os.pathsep):
        if not entry:
            continue
        candidate = os.path.join(entry, "pelk")
        if not (os.path.isfile(candidate) and os.access(candidate, os.X_OK)):
            continue
        if os.path.realpath(candidate) == me:
            ours = ours or candidate
        elif not first and not ours:
            first = candidate
    return (first, ours or me) if first else None
