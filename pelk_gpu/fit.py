"""Will a model fit a GPU, in bf16 and packed, with the KV cache of a context?

Answered from the model's configuration, its dtype counts and its file sizes, taken from the
Hub's metadata or from a local directory's headers; no weight is read. The preflight checks
use the pieces (the shape rules, the checkpoint's files, the two model descriptions).
"""

import dataclasses
import json
import os
import urllib.error
import urllib.parse
import urllib.request

from pelk_gpu.format import MANIFEST, judge_config, need_count, read_config, tensor_places, text_config
from pelk_gpu.measured import RATIOS, TOTALS

RATIO = 0.673
MEASURED = {k.lower(): v for k, v in RATIOS.items()}
WHOLE = {k.lower(): v for k, v in TOTALS.items()}
RUNTIME = 1610612736.0
GPUS = {
    "16GB": 16376,
    "24GB": 24564,
    "32GB": 32607,
    "48GB": 49140,
    "80GB": 81559,
    "96GB": 97887,
    "141GB": 143771,
}


@dataclasses.dataclass
class Fit:
    model: str
    gpu: str
    gpu_bytes: int
    context: int
    format: str
    measured: bool
    bf16_weights: float
    pelk_weights: float
    kv_cache: float
    runtime: float
    bf16_needs: float
    pelk_needs: float
    bf16_fits: bool
    pelk_fits: bool

    def __str__(self):
        def verdict(fits):
            return "fits" if fits else "no"
        return (f"{self.model} on a {self.gpu} GPU: bf16 needs {self.bf16_needs / 1e9:.1f} GB, "
                f"{verdict(self.bf16_fits)}; Pelk {self.pelk_needs / 1e9:.1f} GB, {verdict(self.pelk_fits)}")


Fit.__doc__ = None  # the generated signature text is not wanted


# ---- the model's shape and its KV cache ---------------------------------------------------------

def mixers(t):
    n = t.get("num_hidden_layers") or 0
    pattern = t.get("hybrid_override_pattern")
    kinds = t.get("layer_types")
    if isinstance(pattern, str) and len(pattern) == n:
        return ["mamba" if c == "M" else "full" if c == "*" else "" for c in pattern]
    blocks = t.get("layers_block_type")
    if isinstance(blocks, list) and len(blocks) == n:
        return ["mamba" if b == "mamba" else "full" if b == "attention" else "" for b in blocks]
    if isinstance(kinds, list) and len(kinds) == n:
        words = (("sliding", "sliding"), ("chunk", "sliding"), ("linear", "linear"),
                 ("mamba", "mamba"), ("conv", "conv"))

        def word(entry):
            text = entry if isinstance(entry, str) else str(entry)
            return next((kind for w, kind in words if w in text), "full")
        return [word(k) for k in kinds]
    if t.get("attn_layer_period"):
        period, offset = t["attn_layer_period"], t.get("attn_layer_offset") or 0
        return ["full" if i % period == offset else "mamba" for i in range(n)]
    every = t.get("full_attention_interval") or t.get("layer_group_size")
    if every:
        return ["full" if (i + 1) % every == 0 else "linear" for i in range(n)]
    pattern = t.get("sliding_window_pattern")
    if isinstance(pattern, int) and pattern > 0:
        return ["full" if (i + 1) % pattern == 0 else "sliding" for i in range(n)]
    if isinstance(pattern, str) and pattern:
        return ["full" if pattern[i % len(pattern)] == "G" else "sliding" for i in range(n)]
    return ["full"] * n


def attention_heads(t, kind):
    hd = t.get("head_dim") or t["hidden_size"] // t["num_attention_heads"]
    nkv = t.get("num_key_value_heads") or t.get("num_attention_heads") or 0
    if kind == "full" and t.get("global_head_dim"):
        hd = t["global_head_dim"]
        if t.get("attention_k_eq_v") and t.get("num_global_key_value_heads"):
            nkv = t["num_global_key_value_heads"]
    return hd, nkv


def kv_parts(config):
    t = text_config(config)
    kinds = mixers(t)
    own = len(kinds) - (t.get("num_kv_shared_layers") or 0)
    window = t.get("sliding_window") or 0
    full = slide = 0
    for i, kind in enumerate(kinds):
        if kind not in ("full", "sliding") or i >= own:
            continue
        if t.get("kv_lora_rank"):
            per = (t["kv_lora_rank"] + (t.get("qk_rope_head_dim") or 0)) * 2
        else:
            hd, nkv = attention_heads(t, kind)
            per = 2 * hd * nkv * 2
        if kind == "sliding" and 0 < window < 32768:
            slide += per
        else:
            full += per
    return full, slide, window if slide else 0


def kv_bytes(config, context):
    full, slide, window = kv_parts(config)
    return full * context + slide * min(context, window)


# ---- the configuration judged before the arithmetic ---------------------------------------------

class ConfigError(ValueError):
    # A refusal in words: what is wrong with the model's files (naming the field or the file) and what to do.
    def __init__(self, what, fix="Check the model's config.json: the estimate reads the model's shape from it"):
        super().__init__(what)
        self.what = what
        self.fix = fix


def _shape(config, name):
    # Every field of config.json that the estimate reads, judged (as every command judges them)
    # before the arithmetic reads them.
    where = f"{name}: its config.json"
    try:
        t = judge_config(where, config)
        if any(kind in ("full", "sliding") for kind in mixers(t)) and not t.get("kv_lora_rank") \
                and not t.get("head_dim"):
            need_count(where, t, "hidden_size")
            need_count(where, t, "num_attention_heads")
    except ValueError as e:
        raise ConfigError(str(e)) from None


# ---- the checkpoint's weight files --------------------------------------------------------------

def checkpoint(files):
    st = [(name, size) for name, size in files if name.endswith(".safetensors") and "/" not in name]
    if any(not name.startswith("consolidated") for name, _ in st):
        st = [(name, size) for name, size in st if not name.startswith("consolidated")]
    return st


# ---- the Hub's metadata -------------------------------------------------------------------------

class HubError(ValueError):
    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


def _token():
    try:
        from huggingface_hub import get_token
        return get_token()
    except Exception:
        pass
    token = os.environ.get("HF_TOKEN")
    # Where huggingface_hub keeps it: its folders with ~ and $VAR expanded, the home first.
    expanded = lambda path: os.path.expandvars(os.path.expanduser(path))  # noqa: E731
    home = expanded(os.environ.get("HF_HOME") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "huggingface"))
    path = expanded(os.environ.get("HF_TOKEN_PATH") or os.path.join(home, "token"))
    if not token and os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            token = f.read().strip()
    return token


class _SameHostAuth(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        new = super().redirect_request(req, fp, code, msg, headers, newurl)
        if new is None:
            return None
        # Only the host the token was meant for sees it: once a hop leaves, it is gone for good.
        if urllib.parse.urlsplit(newurl).netloc != urllib.parse.urlsplit(req.full_url).netloc:
            new.remove_header("Authorization")
        return new


def _get(url):
    from pelk_gpu._env import offline  # here, so that the module's names stay its documented ones
    if offline():
        # As the Hugging Face libraries do offline: the Hub is not asked, and the caller reads its cache.
        raise ConnectionError(f"{url}: HF_HUB_OFFLINE is set, and the Hugging Face Hub is not asked")
    token = _token()
    headers = {"User-Agent": "pelk"}
    if token:
        headers["Authorization"] = f"Bearer {token}"
    opener = urllib.request.build_opener(_SameHostAuth)
    endpoint = os.environ.get("HF_ENDPOINT") or "https://huggingface.co"
    request = urllib.request.Request(endpoint + url, headers=headers, method="GET")
    try:
        with opener.open(request, timeout=60) as response:
            return json.loads(response.read())
    except urllib.error.HTTPError as e:
        if e.code in (401, 403, 404):
            raise HubError(f"{url}: no such repo on the Hub, or a gated or private one "
                           "(then run pelk login, or set HF_TOKEN)", e.code) from e
        raise


def _hub(repo):
    info = _get("/api/models/" + repo)
    tree = _get("/api/models/" + repo + "/tree/main")
    files = [(e["path"], e.get("size") or 0) for e in tree if e.get("type") == "file"]
    try:
        config = _get("/" + repo + "/resolve/main/config.json")
    except json.JSONDecodeError as e:
        raise ConfigError(f"{repo}: its config.json is not JSON ({e})",
                          "Pick another revision or a fixed copy of the model: the estimate reads its shape from "
                          "config.json") from None
    params = (info.get("safetensors") or {}).get("parameters") or {}
    return config, params, files


# ---- a local model directory --------------------------------------------------------------------

def _local(path):
    try:
        config = read_config(os.path.join(path, "config.json"))
    except ValueError as e:
        raise ConfigError(str(e), "Download or copy the model again, or mend its config.json") from None
    files = [(name, os.path.getsize(os.path.join(path, name)))
             for name in os.listdir(path) if os.path.isfile(os.path.join(path, name))]
    if MANIFEST in dict(files):
        return config, {}, files
    weights = [name for name, _ in checkpoint(files)]
    if not weights:
        raise ConfigError(f"{path}: no weights: the folder has no .safetensors file",
                          "Give the folder of a downloaded model (its config.json and .safetensors files), or its "
                          "Hub name")
    try:
        places = tensor_places(path, weights)
    except ValueError as e:
        raise ConfigError(f"{path}: a damaged checkpoint: {e}",
                          "Download or copy the model again: its safetensors files are not whole") from None
    params = {}
    for _, _, _, dtype, shape in places.values():
        elements = 1
        for d in shape:
            elements *= d
        params[dtype] = params.get(dtype, 0) + elements
    return config, params, files


# ---- the estimate -------------------------------------------------------------------------------

def fit(name_or_path, gpu="48GB", context=8192):
    if isinstance(gpu, bool) or (not isinstance(gpu, str) and (not isinstance(gpu, int) or gpu < 1)):
        raise ValueError(f"gpu: one of {', '.join(GPUS)}, or its memory in bytes")
    if isinstance(context, bool) or not isinstance(context, int) or context < 1:
        raise ValueError("context: the tokens of the KV cache, 1 or more")
    if isinstance(gpu, str):
        band = gpu.replace(" ", "").upper()
        if band not in GPUS:
            raise ValueError(f"gpu: one of {', '.join(GPUS)}, or its memory in bytes")
        label, memory = band[:-2] + " GB", GPUS[band] * 1048576
    else:
        label, memory = f"{gpu / 1e9:.1f} GB", gpu
    local = os.path.isdir(name_or_path)
    config, params, files = _local(name_or_path) if local else _hub(name_or_path)
    if any(name == MANIFEST for name, _ in files):
        raise ValueError(f"{name_or_path} is a packed save (its source is named in {MANIFEST}): "
                         "fit the source")
    _shape(config, name_or_path)
    weights = sum(size for _, size in checkpoint(files))
    bf16 = 2 * (params.get("BF16", 0) + params.get("F16", 0))
    other = max(weights - bf16, 0)
    if other < 0.05 * weights:
        fmt = "bf16"
    elif params.get("F8_E4M3", 0) > max(params.get("I8", 0), params.get("U8", 0)):
        fmt = "fp8"
    else:
        fmt = "4-bit"
    repo = "" if os.path.isdir(name_or_path) else name_or_path.lower()
    if repo in WHOLE:
        bf16_weights, pelk_weights = WHOLE[repo][0] * 1e9, WHOLE[repo][1] * 1e9
    else:
        bf16_weights, pelk_weights = weights, bf16 * MEASURED.get(repo, RATIO) + other
    kv_cache = kv_bytes(config, context)
    bf16_needs = bf16_weights + kv_cache + RUNTIME
    pelk_needs = pelk_weights + kv_cache + RUNTIME
    return Fit(name_or_path.rstrip("/").split("/")[-1], label, memory, context, fmt,
               repo in WHOLE or repo in MEASURED, bf16_weights, pelk_weights, kv_cache, RUNTIME,
               bf16_needs, pelk_needs, bf16_needs <= memory, pelk_needs <= memory)
