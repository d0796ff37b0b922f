"""The KV tables of the lossless KV cache: the file that holds a model's base tables and its meta,
the block predictor made from them, and their making on vLLM.

A tables file is a compressed NumPy archive with the members "layers", "k", "v", "meta" (JSON text
with its keys sorted) and, optionally, "counts". It is written once under a temporary name and
renamed into place in one step, so a reader sees the old file or the new one, never a part. Tables
are named by a key of the model, its configuration, the band of positions and the software stack,
and kept in the engine cache's "kv" folder; `ensure` makes missing ones once per key, in a child
process (`python -m pelk_gpu kvplan`) that runs the model on vLLM over the built-in corpus in three
passes through hooks on its attention layers.

Importing this module loads only the standard library: NumPy, PyTorch, transformers and vLLM come in
with the functions that use them.
"""

import hashlib
import json
import os
import zlib

VERSION = 8
BANDS = (4096, 8192, 16384, 32768, 40960)
CHUNKED = 16384
STEP = 4096
SWEEP_STEPPED = 256
SWEEP_SEQS = 1024
LAP = 211
WINDOW = 8
REFUSED = 0.0015
INLINE = 3
CH = 64
SLACK = 0.9
CHUNK = 512

# What the table maker and its per-layer hooks share while tables are made.
_STATE = {
    "mode": None,
    "segs": [],
    "off": [],
    "hist": {},
    "loo": {},
    "ex": {},
    "ex_layer": {},
    "leaves": [],
    "layers": [],
    "base": None,
    "bay": 0,
    "sweep": None,
}


def _meta_text(meta):
    return json.dumps(meta, sort_keys=True, separators=(", ", ": "), ensure_ascii=True)


def save(path, layers, k, v, meta, exc=None):
    """Writes a tables file at `path`: a temporary file of this process first, then one rename."""
    import numpy as np

    tmp = f"{path}.{os.getpid()}.tmp.npz"
    members = {"layers": np.array([str(n) for n in layers]), "k": k, "v": v, "meta": np.array(_meta_text(meta))}
    if exc is not None:
        members["counts"] = np.ascontiguousarray(np.asarray(exc).astype(np.int16))
    np.savez_compressed(tmp, **members)
    os.replace(tmp, path)


class Tables:
    """A loaded tables file; every member is read at once and no file stays open."""

    def __init__(self, path):
        import numpy as np

        self.path = path
        with np.load(path, allow_pickle=False) as z:
            self.layers = [str(n) for n in z["layers"]]
            self.k = z["k"]
            self.v = z["v"]
            self.meta = json.loads(str(z["meta"]))
            self.exc = z["counts"] if "counts" in z.files else None
        self.index = {name: i for i, name in enumerate(self.layers)}

    def layer(self, name):
        """The (k, v) base rows of the layer `name`, views of the loaded arrays."""
        i = self.index[name]
        return self.k[i], self.v[i]


# ---- the block predictor and the exception counts of leaves --------------------------------------

def leaf_shape(H, head_size):
    """(leaf heads, channels of a leaf head) of a layer with H KV heads: a 256-wide head is two leaf heads."""
    if head_size == 256:
        return 2 * H, head_size // 2
    return H, head_size


def outside(x, base):
    """The exceptions of x (bf16 bit patterns as int16, [tokens, leaf heads, channels]) against the
    layer's bases ([leaf heads, channels]): values whose exponent class leaves the base's window."""
    import torch

    e7 = (x.to(torch.int32) >> 8) & 127
    b = base.to(torch.int32).unsqueeze(0)
    return (e7 < b) | (e7 >= b + WINDOW)


def leaf_needs(ek, ev):
    """(total, bay need) of every complete 16-token leaf of the marks ek, ev: all exceptions of the leaf,
    and those past the ones each leaf head keeps inline."""
    import torch

    n = ek.shape[0] // 16
    if n == 0:
        empty = torch.zeros(0, dtype=torch.int64, device=ek.device)
        return empty, empty

    def per_head(e):
        return e[:16 * n].reshape(n, 16, *e.shape[1:]).sum(dim=(1, 3), dtype=torch.int64)

    hp = per_head(ek) + per_head(ev)
    return hp.sum(dim=1), (hp - INLINE).clamp(min=0).sum(dim=1)


class Predictor:
    """How many layers of each 16-token block of a sequence will need a lump of the second extra
    memory, from the tables' per-token exception counts (rows x layers) alone."""

    def __init__(self, exc, heads, capacity):
        import numpy as np

        given = np.asarray(exc)
        rows, layers = given.shape
        self.exc = np.ascontiguousarray(np.concatenate([given.astype(np.int16), np.zeros((1, layers), np.int16)]))
        self.rows, self.layers = int(rows), int(layers)
        self.emax = self.exc.max(axis=1).astype(np.int32)
        self.thr = int(SLACK * int(capacity)) + INLINE * int(heads)
        self.active = bool(16 * int(self.emax.max()) > self.thr)

    def blocks(self, ids):
        import numpy as np

        ids = np.minimum(np.asarray(ids, dtype=np.int64).reshape(-1), self.rows - 1)
        n = ids.shape[0]
        nb = -(-n // 16)
        out = np.zeros(nb, dtype=np.int32)
        if nb == 0 or not self.active:
            return out
        grid = np.full(nb * 16, self.rows, dtype=np.int64)
        grid[:n] = ids
        grid = grid.reshape(nb, 16)
        # a block's sum of per-token maxima bounds each of its layer sums: most blocks stop here
        cand = np.flatnonzero(self.emax[grid].sum(axis=1, dtype=np.int32) > self.thr)
        if cand.size == 0:
            return out
        t = self.exc[grid[cand]].sum(axis=1, dtype=np.int32)
        out[cand] = (t > self.thr).sum(axis=1, dtype=np.int32)
        return out


# ---- the calibration corpus ------------------------------------------------------------------

MARK = "@@@ "


def corpus_path():
    return os.path.join(os.path.dirname(os.path.abspath(__file__)), "kvcorpus.bin")


def corpus_text():
    """The corpus's bytes, inflated; read anew at every call."""
    with open(corpus_path(), "rb") as f:
        return zlib.decompress(f.read())


def corpus():
    """The corpus's documents as (kind, name, body); a body is a JSON list of messages for kind "chat"."""
    docs = []
    for piece in corpus_text().decode("utf-8").split(MARK)[1:]:
        header, _, rest = piece.partition("\n")
        kind, name = header.split(" ", 1)
        docs.append((kind, name, rest.strip()))
    return docs


def corpus_digest():
    return hashlib.sha256(corpus_text()).hexdigest()[:16]


# ---- the table key and the cache folder -------------------------------------------------------

WEIGHT_SUFFIXES = (".safetensors", ".bin", ".pt", ".json")


def cache_dir():
    """The engine cache's root joined with "kv"; not created here."""
    root = os.environ.get("PELK_CACHE")
    if not root:
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        root = os.path.join(base, "pelk")
    return os.path.join(root, "kv")


def weights_fingerprint(model):
    """[name, size] of the model folder's own weight and JSON files, sorted; empty for a Hub name."""
    if not os.path.isdir(model):
        return []
    out = []
    for name in os.listdir(model):
        path = os.path.join(model, name)
        if name.endswith(WEIGHT_SUFFIXES) and os.path.isfile(path):
            out.append((name, os.path.getsize(path)))
    return sorted(out)


def _vllm_version():
    from importlib import metadata
    try:
        return metadata.version("vllm")
    except Exception:
        return "?"


def key(model, revision, config, tp=1, pp=1, positions=8192, extra=None):
    """The 16 hexadecimal characters that name a model's tables for one band, layout and software stack."""
    import pelk_gpu

    version = pelk_gpu.__version__
    if hasattr(config, "to_dict"):
        conf = config.to_dict()
    else:
        conf = dict(config) if config else {}
    conf.pop("_name_or_path", None)
    conf.pop("transformers_version", None)
    record = {"config": conf, "corpus": corpus_digest(), "extra": extra, "files": weights_fingerprint(model),
              "model": model, "pelk": version, "positions": positions, "pp": pp, "revision": revision, "tp": tp,
              "version": VERSION, "vllm": _vllm_version()}
    text = json.dumps(record, sort_keys=True, separators=(", ", ": "), ensure_ascii=True, default=str)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:16]


# ---- bands and the calibration sequences -----------------------------------------------------

def bands():
    return BANDS


def band(max_model_len):
    """The smallest band that covers max_model_len; None above the largest."""
    return next((b for b in bands() if b >= max_model_len), None)


def lengths(positions, window=None):
    """(model length of the calibration engine, length of each calibration sequence)."""
    mml = positions + 64 if not window or positions + 64 <= window else int(window)
    return mml, min(mml - 1, positions)


def tokens(tok, kind, body):
    """The token ids of one corpus document; a chat goes through the model's chat template when it has one."""
    if kind == "chat":
        msgs = json.loads(body)
        if getattr(tok, "chat_template", None):
            ids = tok.apply_chat_template(msgs, tokenize=True, add_generation_prompt=False)
            if hasattr(ids, "keys"):
                ids = ids["input_ids"]
            return list(ids)
        body = "\n".join(f"{m['role']}: {m['content']}" for m in msgs)
    return list(tok.encode(body))


def sequences(docs_ids, length):
    """Two calibration sequences of `length` tokens: chunks of each kind in turn, kinds ascending from
    offset 0 and descending from CHUNK // 2, each further lap shifted by LAP so that repeated text falls
    on other chunk boundaries. Returns [(ids, segments (kind, start, end))] * 2."""
    streams = {}
    for kind, _name, ids in docs_ids:
        streams.setdefault(kind, []).extend(ids)
    kinds = sorted(streams)
    out = []
    for order, shift in ((kinds, 0), (kinds[::-1], CHUNK // 2)):
        seq, segs, lap = [], [], 0
        while len(seq) < length:
            at = {k: shift if lap == 0 else (shift + lap * LAP) % max(1, len(streams[k])) for k in order}
            had = len(seq)
            while len(seq) < length and any(at[k] < len(streams[k]) for k in order):
                for k in order:
                    take = streams[k][at[k]:at[k] + CHUNK][:length - len(seq)]
                    if not take:
                        continue
                    segs.append((k, len(seq), len(seq) + len(take)))
                    seq.extend(take)
                    at[k] += CHUNK
            if len(seq) == had:
                break
            lap += 1
        out.append((seq, segs))
    return out


# ---- what users are told ------------------------------------------------------------------

def refusal(meta):
    h = meta["held_out_rate"]
    return (f"the model's values compress too poorly (worst kind of text left out: K {h['k'] * 100:.3f}%, "
            f"V {h['v'] * 100:.3f}%, the limit {REFUSED * 100:.2f}%)")


def heavy(meta):
    """The vocabulary tokens that need the second extra memory, as the tables' meta records them."""
    store = (meta or {}).get("store") or {}
    return {"text": store.get("hard_text_ids", []), "ids": store.get("hard_ids_sample", []),
            "count": store.get("hard_ids"), "worst": store.get("worst_token", 1)}


def minutes(positions):
    """A first making of tables for the band, in minutes on an L4."""
    if positions <= 4096:
        return "1-2"
    if positions <= 8192:
        return "2-3"
    return "3-4"


# ---- value histograms and the choice of bases -------------------------------------------------

def histogram(x):
    """Exponent-class counts [leaf heads, channels, 128] of x (bf16 bit patterns as int16, [tokens, H, D])."""
    import torch

    T, H, D = x.shape
    e = (x.to(torch.int32) >> 8) & 127
    i = (torch.arange(H * D, dtype=torch.int32, device=x.device).view(1, H, D) * 128 + e).reshape(-1)
    return torch.bincount(i, minlength=H * D * 128).view(H, D, 128)


def best_base(hist):
    """The start (0..120) of each channel's window of WINDOW classes that holds the most values; the
    first one wins a tie."""
    import torch

    h = hist.to(torch.int64)
    c = torch.cat([torch.zeros(*h.shape[:-1], 1, dtype=torch.int64, device=h.device), h.cumsum(-1)], dim=-1)
    s = c[..., WINDOW:] - c[..., :129 - WINDOW]
    # argmax on ties is not promised first: take the first index that reaches the maximum
    top = s.max(dim=-1, keepdim=True).values
    first = (s == top).to(torch.int8).argmax(dim=-1)
    return first.to(torch.uint8)


# ---- the vocabulary sweep of the second extra memory ------------------------------------------

def sweep_needs(ek, ev):
    """Per token: the entries beyond the inline ones that a leaf of 16 copies of it needs."""
    import torch

    hp = (ek.sum(dim=-1) + ev.sum(dim=-1)) * 16
    return (hp - INLINE).clamp(min=0).sum(dim=-1).to(torch.int32)


def sweep_exc(ek, ev):
    """Per token: its key and value exceptions, saturated at the 16-bit counts' largest value."""
    import torch

    return (ek.sum(dim=(1, 2)) + ev.sum(dim=(1, 2))).clamp(max=32767).to(torch.int16)


def sweep_stats(need, bay, capacity):
    """(mean chunks over the layers, layers over the capacity, largest need) of each swept token."""
    import torch

    over = need > capacity
    chunks = torch.where(over, torch.zeros_like(need), ((need - bay).clamp(min=0) + CH - 1) // CH)
    return chunks.to(torch.float32).mean(dim=1), over.sum(dim=1, dtype=torch.int64), need.max(dim=1).values


def _skip(tok):
    """The ids the tokenizer reserves: its special ids and its added vocabulary."""
    added = tok.get_added_vocab() if hasattr(tok, "get_added_vocab") else {}
    return {i for i in tok.all_special_ids if i is not None} | set(added.values())


def reach(tok, skip):
    """Whether ordinary text can produce token i: not reserved, and its text encodes back to it alone."""
    def reach(i):
        return i not in skip and list(tok.encode(tok.decode([i]), add_special_tokens=False)) == [i]
    return reach


def decode(tok):
    def decode(i):
        return tok.decode([i])
    return decode


# ---- the store block of the meta -------------------------------------------------------------

def store_meta(chunks, over, maxneed, bay, capacity, rows, reach=lambda i: True, decode=str):
    """The "store" block: chunks a leaf needs (worst, median, top), and the hard tokens that need the
    second extra memory, those ordinary text can produce apart."""
    import torch

    chunks, over, maxneed = chunks.detach().cpu(), over.detach().cpu(), maxneed.detach().cpu()
    hard = torch.nonzero(over > 0).flatten().tolist()
    text = [i for i in hard if reach(i)]
    shown = set(text)
    ids = [i for i in hard if i not in shown]
    worst = float(chunks.max())
    k = min(len(chunks), 8)
    # the stable sort keeps the lowest id first among equal values
    order = torch.sort(chunks, descending=True, stable=True).indices[:k].tolist()
    store = {
        "swept": rows,
        "bay": bay,
        "capacity": capacity,
        "worst_chunks_per_layer_leaf": round(worst, 4),
        "worst_token": int(torch.nonzero(chunks == chunks.max()).flatten()[0]),
        "median_chunks_per_layer_leaf": round(float(chunks.median()), 4),
        "top": [[i, round(float(chunks[i]), 4)] for i in order],
        "hard": len(hard),
        "hard_text": len(text),
        "hard_ids": len(ids),
        "hard_text_ids": text[:32],
        "hard_text_tokens": [decode(i) for i in text[:8]],
        "hard_ids_sample": ids[:64],
        "hard_worst_leaf_need": int(maxneed[hard].max()) if hard else 0,
        "second_layers": int(over.max()),
    }
    return {"store": store}


# ---- the calibration hooks and passes -----------------------------------------------------------

def _hook(mod, args, kwargs, li):
    """What a decoder attention layer's keys and values add to the pass the calibration state is in."""
    mode = _STATE["mode"]
    if mode is None:
        return None
    K = args[1] if len(args) >= 2 else kwargs.get("key")
    V = args[2] if len(args) >= 3 else kwargs.get("value")
    if K is None or V is None:
        return None
    import torch

    hp, d = leaf_shape(mod.num_kv_heads, mod.head_size)
    k = K.detach().reshape(-1, hp, d).contiguous().view(torch.int16)
    v = V.detach().reshape(-1, hp, d).contiguous().view(torch.int16)
    if mode == "sweep":
        sw = _STATE["sweep"]
        ek_ = outside(k, _STATE["base"]["k"][li])
        ev_ = outside(v, _STATE["base"]["v"][li])
        need = sweep_needs(ek_, ev_)
        r0 = sw["rows"][li]
        sw["need"][r0:r0 + need.numel(), li] = need.to(torch.int32)
        sw["counts"][r0:r0 + need.numel(), li] = sweep_exc(ek_, ev_)
        sw["rows"][li] = r0 + need.numel()
        return None
    off = _STATE["off"][li]
    n = k.shape[0]
    _STATE["off"][li] = off + n
    for kind, s0, e0 in _STATE["segs"]:
        s0, e0 = max(s0, off), min(e0, off + n)
        if s0 >= e0:
            continue
        ks, vs = k[s0 - off:e0 - off], v[s0 - off:e0 - off]
        if mode == "hist":
            for w, x in (("k", ks), ("v", vs)):
                key_ = (kind, w, li)
                _STATE["hist"][key_] = _STATE["hist"].get(key_, 0) + histogram(x)
            continue
        ek = outside(ks, _STATE["loo"][(kind, "k", li)])
        ev = outside(vs, _STATE["loo"][(kind, "v", li)])
        nk, nv, seen = int(ek.sum()), int(ev.sum()), ek.numel()
        for acc in (_STATE["ex"].setdefault(kind, [0, 0, 0]), _STATE["ex_layer"].setdefault((kind, li), [0, 0, 0])):
            acc[0] += nk
            acc[1] += nv
            acc[2] += seen
        j0, j1 = -((-s0) // 16), e0 // 16
        if j1 > j0:
            tot, need = leaf_needs(ek[16 * j0 - s0:16 * j1 - s0], ev[16 * j0 - s0:16 * j1 - s0])
            _STATE["leaves"].append((kind, torch.arange(j0, j1) * 16, tot.cpu(), need.cpu()))
    return None


def _install(model):
    """Hooks every decoder attention layer of the model; returns their names in layer-index order."""
    import torch  # noqa: F401 (the hooks use it)
    from vllm.model_executor.layers.attention import Attention
    from vllm.v1.attention.backend import AttentionType

    names = []
    for m in model.modules():
        if not isinstance(m, Attention) or m.attn_type != AttentionType.DECODER:
            continue
        if m.sliding_window is not None:
            raise ValueError(f"pelk kv: {m.layer_name} is a sliding window layer: the lossless KV cache does not "
                             "hold those yet")
        li = len(names)
        names.append(m.layer_name)

        def hook(mod, args, kwargs, li=li):
            return _hook(mod, args, kwargs, li)

        m.register_forward_pre_hook(hook, with_kwargs=True)
    _STATE["layers"] = names
    _STATE["off"] = [0] * len(names)
    return names


def _run_pass(engine_, mode, seqs, names):
    """Runs each calibration sequence alone as one prompt, the hooks acting for `mode`."""
    from vllm import SamplingParams
    from vllm.inputs import TokensPrompt

    _STATE["mode"] = mode
    for ids, segs in seqs:
        _STATE["segs"], _STATE["off"] = segs, [0] * len(names)
        engine_.generate([TokensPrompt(prompt_token_ids=ids)], SamplingParams(max_tokens=1, temperature=0.0),
                         use_tqdm=False)
    _STATE["mode"] = None


def q(x, p):
    """The p-quantile of x as an integer truncated toward zero; 0 for no element."""
    import torch

    if x.numel() == 0:
        return 0
    return int(torch.quantile(x.to(torch.float32), p).item())


# ---- the served model's vocabulary rows ------------------------------------------------------

def _embed_norms(model):
    from vllm.model_executor.layers.vocab_parallel_embedding import VocabParallelEmbedding

    for m in model.modules():
        if isinstance(m, VocabParallelEmbedding):
            return _norms_of(m)
    return None


def _norms_of(m):
    """One entry per vocabulary row the layer holds (a packed table may hold more rows than that)."""
    import torch

    if getattr(m, "pelk_words", None) is None:
        w = m.weight
        return torch.linalg.vector_norm(w.detach().to(torch.float32), dim=-1).cpu()
    return torch.zeros(int(m.num_embeddings_per_partition), dtype=torch.float32)


# ---- the table maker ---------------------------------------------------------------------------

NO_KEYS = ("pelk kvplan: the calibration hooks saw no keys or values: the model must run in this process "
           "(VLLM_ENABLE_V1_MULTIPROCESSING=0)")


def engine_kwargs(positions, mml, engine):
    """vLLM's LLM keywords of a calibration run: eager, no prefix cache, whole sequences per step up to
    CHUNKED positions and chunked prefill of STEP tokens beyond."""
    stepped = positions > CHUNKED
    kw = {"dtype": "bfloat16", "enforce_eager": True, "enable_prefix_caching": False, "max_num_seqs": SWEEP_SEQS,
          "gpu_memory_utilization": 0.92 if positions > 8192 else 0.85, "seed": 0}
    kw.update(engine)
    kw.update(enable_chunked_prefill=stepped, max_model_len=mml, max_num_batched_tokens=STEP if stepped else mml)
    if stepped:
        kw["max_num_seqs"] = SWEEP_STEPPED
    return kw


def make_tables(model, engine, out, positions, log=print):
    """Makes the model's KV tables on vLLM in this process and writes them to `out`; returns the meta."""
    os.environ.setdefault("VLLM_ENABLE_V1_MULTIPROCESSING", "0")
    import time

    import torch
    from transformers import AutoTokenizer
    from vllm import LLM, SamplingParams
    from vllm.inputs import TokensPrompt

    t0 = time.time()
    docs = corpus()
    stepped = positions > CHUNKED
    loader = {k: engine[k] for k in ("revision", "trust_remote_code") if k in engine}
    tok = AutoTokenizer.from_pretrained(model, **loader)
    try:
        from transformers import AutoConfig
        text = AutoConfig.from_pretrained(model, **dict(loader)).get_text_config()
        window = getattr(text, "max_position_embeddings", None)
    except Exception:
        window = None
    mml, length = lengths(positions, window)
    kw = engine_kwargs(positions, mml, engine)
    seqs = sequences([(kind, name, tokens(tok, kind, body)) for kind, name, body in docs], length)
    llm = LLM(model, **kw)
    names = llm.apply_model(_install)[0]
    log("pelk kvplan: {} documents, sequences of {:,} tokens, {} layers ({:.0f} s to load)".format(
        len(docs), positions, len(names), time.time() - t0))

    def run_pass(engine_, mode):
        _run_pass(engine_, mode, seqs, names)

    # pass 1: histograms of each kind of text
    t_pass = time.time()
    run_pass(llm, "hist")
    log("pelk kvplan: pass 1 of 3 ({:.0f} s)".format(time.time() - t_pass))
    kinds = sorted({d[0] for d in docs})
    hist = _STATE["hist"]
    tot = {(w, li): sum(hist[(kd, w, li)] for kd in kinds if (kd, w, li) in hist)
           for w in ("k", "v") for li in range(len(names))}
    if any(isinstance(t, int) for t in tot.values()):
        raise RuntimeError(NO_KEYS)

    # the bases, and each kind's bases made without it
    base = {w: torch.stack([best_base(tot[(w, li)]) for li in range(len(names))]) for w in ("k", "v")}
    for kd in kinds:
        for w in ("k", "v"):
            for li in range(len(names)):
                _STATE["loo"][(kd, w, li)] = best_base(tot[(w, li)] - hist.get((kd, w, li), 0))

    # pass 2: how each kind fares under bases it was not part of
    t_pass = time.time()
    run_pass(llm, "eval")
    log("pelk kvplan: pass 2 of 3 ({:.0f} s)".format(time.time() - t_pass))
    per_kind = {}
    for kd in kinds:
        if kd in _STATE["ex"]:
            a, b, n = _STATE["ex"][kd]
            per_kind[kd] = {"k": a / max(n, 1), "v": b / max(n, 1), "values": n}
    if not _STATE["leaves"] or not per_kind:
        raise RuntimeError(NO_KEYS)
    pos = torch.cat([e[1] for e in _STATE["leaves"]])
    pt = torch.cat([e[2] for e in _STATE["leaves"]])
    pn = torch.cat([e[3] for e in _STATE["leaves"]])
    per_tensor = {"k": [0.0, ""], "v": [0.0, ""]}
    for (kd, li), (nk, nv, nn) in _STATE["ex_layer"].items():
        for w, x in (("k", nk), ("v", nv)):
            r = x / max(nn, 1)
            if r > per_tensor[w][0]:
                per_tensor[w] = [r, names[li] + " (" + kd + ")"]

    # pass 3: every vocabulary row alone, under the tables' bases
    from pelk_gpu import _device
    from pelk_gpu.vllm_cache import ND, free_bay
    t1 = time.time()
    bay = free_bay(int(base["k"].shape[1]))
    _STATE["base"] = base
    capacity = bay + ND * CH
    norms = llm.apply_model(_embed_norms)[0]
    rows = len(tok) if norms is None else int(norms.numel())
    _STATE["mode"] = "sweep"
    where = _device.place(0)
    L = len(names)
    _STATE["sweep"] = {"need": torch.zeros(rows, L, dtype=torch.int32, device=where),
                       "counts": torch.zeros(rows, L, dtype=torch.int16, device=where), "rows": [0] * L}
    nb = SWEEP_STEPPED if stepped else SWEEP_SEQS
    for b0 in range(0, rows, nb):
        llm.generate([TokensPrompt(prompt_token_ids=[i]) for i in range(b0, min(b0 + nb, rows))],
                     SamplingParams(max_tokens=1, temperature=0.0), use_tqdm=False)
    _STATE["mode"] = None
    chunks, over, maxneed = sweep_stats(_STATE["sweep"]["need"], bay, capacity)
    exc = _STATE["sweep"]["counts"].cpu().numpy()
    _STATE["sweep"] = None

    by_depth = []
    for lo in range(0, positions, 4096):
        m = (pos >= lo) & (pos < lo + 4096)
        if not bool(m.any()):
            continue
        band_ = pn[m]
        by_depth.append({"from": lo, "leaves": int(m.sum()), "bay_need_mean": round(float(band_.float().mean()), 3),
                         "bay_need_p999": q(band_, 0.999), "bay_need_max": int(band_.max())})
    meta = {
        "positions": positions,
        "held_out_rate": {"k": max(p["k"] for p in per_kind.values()), "v": max(p["v"] for p in per_kind.values())},
        "per_kind": per_kind,
        "leaves": {"n": int(pt.numel()), "total_mean": float(pt.float().mean()), "total_p99": q(pt, 0.99),
                   "total_max": int(pt.max()), "bay_need_p99": q(pn, 0.99), "bay_need_p999": q(pn, 0.999),
                   "bay_need_max": int(pn.max())},
        "by_depth": by_depth,
        "per_tensor": {w: {"rate": per_tensor[w][0], "worst": per_tensor[w][1]} for w in ("k", "v")},
    }
    meta.update(store_meta(chunks, over, maxneed, bay, capacity, rows, reach(tok, _skip(tok)), decode(tok)))
    meta["store"]["seconds"] = round(time.time() - t1, 1)
    meta["refused"] = max(meta["held_out_rate"]["k"], meta["held_out_rate"]["v"]) > REFUSED
    meta.update(model=model, layers=L, heads=int(base["k"].shape[1]), channels=int(base["k"].shape[2]),
                tokens=sum(len(ids) for ids, _ in seqs), corpus=corpus_digest(), version=VERSION,
                seconds=round(time.time() - t0, 1), vllm=_vllm_module_version())
    save(out, names, base["k"].cpu().numpy(), base["v"].cpu().numpy(), meta, exc)
    pl = meta["store"]
    h = meta["held_out_rate"]
    line = (f"pelk kvplan: {out}: {positions:,} positions; values that compress poorly, worst kind left out: "
            f"K {100 * h['k']:.4f}%, V {100 * h['v']:.4f}%; {rows:,} tokens checked ({pl['seconds']:.0f} s): "
            f"{pl['hard']} need the lossless cache's second extra memory ({pl['hard_text']} made from text)")
    if meta["refused"]:
        line += "; REFUSED: " + refusal(meta)
    log(line + f" ({time.time() - t0:.0f} s)")
    return meta


def _vllm_module_version():
    import vllm
    return vllm.__version__


# ---- the command and the tables on demand ----------------------------------------------------

def _log_line(s):
    print(s, flush=True)


def main(argv=None):
    """python -m pelk_gpu kvplan MODEL: makes the model's KV tables; 1 when they are refused."""
    import argparse

    def engine_arguments(text):
        try:
            value = json.loads(text)
        except ValueError:
            value = None
        if not isinstance(value, dict):
            raise argparse.ArgumentTypeError(f"{text!r} is not a JSON object of vLLM's engine arguments")
        return value

    from pelk_gpu._words import Parser
    p = Parser(prog="python -m pelk_gpu kvplan", description="The lossless KV cache's tables for a model, made on vLLM.")
    p.add_argument("model")
    p.add_argument("--out", help="the tables file (default: the cache's, by the model's name)")
    p.add_argument("--engine", default={}, type=engine_arguments,
                   help="vLLM LLM keyword arguments, a JSON object (quantization, trust_remote_code, ...)")
    p.add_argument("--revision")
    # Judged here, before vLLM loads the model: a band the tables cannot be made for is refused at once.
    p.add_argument("--positions", type=int, default=8192, choices=BANDS, metavar="N",
                   help="the positions to make tables for: one of {} (8192)".format(", ".join(map(str, BANDS))))
    a = p.parse_args(argv)
    import sys

    from pelk_gpu import _paths, preflight

    try:
        missing = _paths.not_a_model(a.model)  # a path is never asked of the Hub
        if missing:
            raise preflight.Refusal(*missing)
        no_tokenizer = _no_tokenizer(a.model)
        if no_tokenizer:
            raise preflight.Refusal(*no_tokenizer)
        preflight.vllm_ready()  # the tables are made on vLLM: without it, say so before anything is written
        _judge_hub(a.model, a.revision)
        try:
            return _made(a)
        except Exception as e:
            _hub_words(a.model, e)
            raise
    except preflight.Refusal as r:
        sys.stderr.write(f"pelk: {r.what}.\n" + "".join(f"  {line}\n" for line in r.fix.splitlines()))
        sys.stderr.flush()
        return 1


def _no_tokenizer(model):
    """(what, fix) for a model folder without a tokenizer, which the tables' documents are encoded
    with; None otherwise (a folder with one, or a Hub name)."""
    from pelk_gpu import format as fmt
    if not os.path.isdir(model) or fmt.has_tokenizer(model):
        return None
    return (f"{model}: no tokenizer: the folder has none of its files ({', '.join(fmt.TOKENIZER_FILES)})",
            "Copy the model's tokenizer files into it (they come with the model on the Hub), or give its Hub name")


def _hub_words(model, e):
    """Raises the refusal in words of a Hub failure `e` of MODEL; returns when `e` is no Hub failure."""
    from pelk_gpu import _console, preflight
    hub = _console._hub_refusal(model, e)
    if hub is not None:
        raise preflight.Refusal(hub.what, hub.fix) from None


def _judge_hub(model, revision=None):
    """A Hub model that is not in the Hugging Face cache is looked up once, before the tokenizer's
    download retries for a minute: a Hub that cannot be reached, or that has no such model, is said
    at once."""
    from huggingface_hub import constants, try_to_load_from_cache
    if os.path.isdir(model) or constants.HF_HUB_OFFLINE:
        return
    if isinstance(try_to_load_from_cache(model, "config.json", revision=revision), str):
        return
    from pelk_gpu.fit import _get
    try:
        _get("/api/models/" + model)
    except Exception as e:
        _hub_words(model, e)


def _made(a):
    """The tables of the command's model made and stored; the command's exit status."""
    engine = dict(a.engine)
    if a.revision:
        engine["revision"] = a.revision
    out = a.out or os.path.join(cache_dir(), "kvtab-" + hashlib.sha256(a.model.encode("utf-8")).hexdigest()[:16]
                                + ".npz")
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    meta = make_tables(a.model, engine, out, a.positions, log=_log_line)
    return 1 if meta["refused"] else 0


def _refused(path):
    """Whether a tables file that exists says its model is refused."""
    try:
        return bool(Tables(path).meta.get("refused"))
    except Exception:
        return False


def ensure(model, key_of, engine, log, revision=None, need=4096):
    """The path of the model's tables for the smallest band that covers `need`, made first when missing:
    once per key, by a child process under the key's lock."""
    import fcntl
    import subprocess
    import sys
    import time

    bands_ = [t for t in bands() if t >= need]
    if not bands_:
        top = bands()[-1]
        raise ValueError(f"pelk: the KV cache's tables cover up to {top:,} positions, and {need:,} are asked: use "
                         f"--max-model-len {top} or less, or PELK_KV=off")
    d = cache_dir()
    os.makedirs(d, exist_ok=True)
    for t in bands_:
        if os.path.exists(os.path.join(d, f"kvtab-{key_of(t)}.npz")):
            return os.path.join(d, f"kvtab-{key_of(t)}.npz")
    band_ = bands_[0]
    key_ = str(key_of(band_))
    path = os.path.join(d, f"kvtab-{key_}.npz")
    with open(os.path.join(d, f"kvtab-{key_}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(path):
            return path
        log(f"pelk: the lossless KV cache takes tables of {model} for {band_:,} positions, made once on vLLM itself "
            f"(first start: about {minutes(band_)} minutes on an L4, then kept in {d}); its log: kvtab-{key_}.log")
        env = dict(os.environ, PELK_KV="off", VLLM_ENABLE_V1_MULTIPROCESSING="0")
        cmd = [sys.executable, "-m", "pelk_gpu", "kvplan", model, "--out", path, "--positions", str(band_),
               "--engine", json.dumps(engine)]
        if revision:
            cmd += ["--revision", revision]
        t0 = time.time()
        log_path = os.path.join(d, f"kvtab-{key_}.log")
        with open(log_path, "w") as out:
            rc = subprocess.run(cmd, env=env, stdout=out, stderr=subprocess.STDOUT, close_fds=True).returncode
        if rc != 0 or not os.path.exists(path):
            if rc == 1 and os.path.exists(path) and _refused(path):
                return path  # a refused model: its tables say why, and the caller refuses with that
            with open(log_path, encoding="utf-8", errors="replace") as f:
                tail = f.read()[-1500:]
            raise RuntimeError(f"pelk: the KV cache's tables for {model} could not be made for {band_:,} positions "
                               f"(exit {rc}; a smaller --max-model-len needs less of the GPU); its log {log_path} "
                               f"ends:\n{tail}")
        log(f"pelk: the KV cache's tables for {model} made in {time.time() - t0:.0f} s: {path}")
        return path


if __name__ == "__main__":
    import sys

    # Run as a script this file is a second copy of the module: the command runs in the package's own,
    # whose calibration state the table maker shares with the hooks it puts on the model, and through the
    # package's command line, which words its failures as `python -m pelk_gpu kvplan` does.
    from pelk_gpu import _console

    sys.exit(_console.main(["kvplan"] + sys.argv[1:]))
