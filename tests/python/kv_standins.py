"""The KV-tables module and the lossless cache's module as the load hooks, the KV decision and the
admission check use them, for as long as the package has neither: `kv_modules` installs these
stand-ins only where the real module is absent, so the same tests run against the real ones once
they land. Their arithmetic is the cache's own (leaf sizes, the second memory's share); their
tables are NumPy archives the tests write."""

import importlib.util
import json
import os
import types

import numpy as np
import pytest

BANDS = (4096, 8192, 16384, 32768, 40960)
REFUSED = 0.0015


def _kvplan(made):
    m = types.ModuleType("pelk_gpu.kvplan")
    m.BANDS, m.REFUSED, m.VERSION = BANDS, REFUSED, 8
    m.ensured = []

    def band(max_model_len):
        return next((b for b in BANDS if b >= max_model_len), None)

    def key(model, revision, hf_config, tp, pp, positions, extra=None):
        import hashlib
        text = json.dumps([model, revision, tp, pp, positions, extra], sort_keys=True, default=str)
        return hashlib.sha256(text.encode()).hexdigest()[:16]

    def cache_dir():
        base = os.environ.get("PELK_CACHE")
        return os.path.join(base, "kv") if base else os.path.join(os.path.expanduser("~"), ".cache", "pelk", "kv")

    def ensure(model, key_of, engine, log, revision, need):
        m.ensured.append((model, key_of, engine, log, revision, need))
        if made.get("error") is not None:
            raise made["error"]
        if band(need) is None:
            raise ValueError(f"pelk: the KV cache's tables cover up to {BANDS[-1]:,} positions, and {need:,} are asked: "
                             f"use --max-model-len {BANDS[-1]} or less, or PELK_KV=off")
        os.makedirs(cache_dir(), exist_ok=True)
        for b in BANDS:
            if b >= need:
                path = os.path.join(cache_dir(), f"kvtab-{key_of(b)}.npz")
                if os.path.exists(path):
                    return path
        b = band(need)
        path = os.path.join(cache_dir(), f"kvtab-{key_of(b)}.npz")
        write_tables(path, {"positions": b, **made.get("meta", {})})
        return path

    class Tables:
        def __init__(self, path):
            with np.load(path, allow_pickle=False) as z:
                self.meta = json.loads(str(z["meta"]))
                self.exc = z["counts"] if "counts" in z else None
            self.path = path

    def refusal(meta):
        r = meta["held_out_rate"]
        return (f"the model's values compress too poorly (worst kind of text left out: K {r['k'] * 100:.3f}%, "
                f"V {r['v'] * 100:.3f}%, the limit {REFUSED * 100:.2f}%)")

    class Predictor:
        SLACK, INLINE = 0.9, 3

        def __init__(self, exc, heads, capacity):
            self.exc = np.asarray(exc)
            self.emax = self.exc.reshape(len(self.exc), -1).max(axis=1).astype(np.int32)
            self.thr = int(self.SLACK * capacity) + self.INLINE * heads
            self.active = bool(16 * int(self.emax.max(initial=0)) > self.thr)

        def blocks(self, ids):
            ids = np.minimum(np.asarray(ids, dtype=np.int64), len(self.emax) - 1)
            if not self.active or ids.size == 0:
                return np.zeros((ids.size + 15) // 16, dtype=np.int32)
            return np.array([self.emax[ids[i:i + 16]].sum() for i in range(0, ids.size, 16)], dtype=np.int32)

    m.band, m.bands, m.key, m.cache_dir, m.ensure = band, (lambda: BANDS), key, cache_dir, ensure
    m.Tables, m.refusal, m.Predictor = Tables, refusal, Predictor
    return m


def _vllm_cache(kvplan):
    m = types.ModuleType("pelk_gpu.vllm_cache")
    m.PT, m.HEAD_SIZES, m.MAX_GROUP, m.ND, m.CH, m.SECOND_MIN = 16, (128, 256), 8, 16, 64, 256
    m.BACKEND_PATH = "pelk_gpu.vllm_cache.PelkBackend"
    m.SECOND_K, m.SECOND_K_NONE = 1.5, 0.25
    m.used = []

    def register():
        from vllm.v1.attention.backends.registry import AttentionBackendEnum, register_backend
        custom = AttentionBackendEnum.CUSTOM
        if custom.is_overridden() and custom.get_path() != m.BACKEND_PATH:
            return False
        register_backend(custom, m.BACKEND_PATH)
        return True

    def leaf_bytes(H, bay):
        return (16 * H + 4 * (1 + m.ND + bay) + 127) // 128 * 128 + 6144 * H

    def free_bay(H):
        return (leaf_bytes(H, 0) - 6144 * H - 16 * H) // 4 - 1 - m.ND

    def second_percent(meta, H=0):
        meta = meta or {}
        H = H or meta["heads"]
        K = m.SECOND_K if meta.get("hard_tokens", 0) else m.SECOND_K_NONE
        L = max(int(meta.get("layers", 1)), 1)
        return round(100.0 * K * H * 2048 / (L * leaf_bytes(H, free_bay(H))), 2)

    def use_tables(path, verify=False, exact=False):
        t = kvplan.Tables(path)
        m.used.append((path, verify, exact))
        return t

    m.register, m.leaf_bytes, m.free_bay, m.second_percent, m.use_tables = (register, leaf_bytes, free_bay,
                                                                            second_percent, use_tables)
    return m


def write_tables(path, meta, counts=None):
    """A tables file of this meta (and per-token counts), as the KV-tables module writes one."""
    meta = {"positions": 8192, "held_out_rate": {"k": 0.0004, "v": 0.0004}, "heads": 8, "layers": 2, **meta}
    arrays = {"meta": np.array(json.dumps(meta))}
    if counts is not None:
        arrays["counts"] = np.asarray(counts, dtype=np.int16)
    with open(path, "wb") as f:
        np.savez(f, **arrays)
    return str(path)


class KV(types.SimpleNamespace):
    """The installed modules (`kvplan`, `vllm_cache`) and what the tables `ensure` makes hold (`made`)."""


@pytest.fixture
def kv_modules(monkeypatch, tmp_path):
    """kvplan and vllm_cache, the package's own where it has them, else the stand-ins; the tables
    folder under tmp_path."""
    import pelk_gpu
    monkeypatch.setenv("PELK_CACHE", str(tmp_path / "cache"))
    made = {}
    found = {}
    stand_kvplan = _kvplan(made)
    stands = {"kvplan": stand_kvplan, "vllm_cache": _vllm_cache(stand_kvplan)}
    for name in ("kvplan", "vllm_cache"):
        if importlib.util.find_spec(f"pelk_gpu.{name}") is not None:
            own = importlib.import_module(f"pelk_gpu.{name}")
            # a module still being built stands aside until it has every name the stand-in offers
            if all(hasattr(own, n) for n in vars(stands[name]) if not n.startswith("_") and n != "used"):
                found[name] = own
    kvplan = found.get("kvplan") or stand_kvplan
    cache = found.get("vllm_cache") or _vllm_cache(kvplan)
    for name, mod in (("kvplan", kvplan), ("vllm_cache", cache)):
        monkeypatch.setitem(__import__("sys").modules, f"pelk_gpu.{name}", mod)
        monkeypatch.setattr(pelk_gpu, name, mod, raising=False)
    return KV(kvplan=kvplan, vllm_cache=cache, made=made, standing_in="vllm_cache" not in found)
