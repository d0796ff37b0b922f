"""Packed saves: the directory a packed transformers model is saved as, its manifest, the writer
and the checker.

A save holds safetensors weight files ("model.safetensors", or "model-00001-of-0000N.safetensors"
with "model.safetensors.index.json"), the manifest pelk.json, and copies of the source model's
configuration and tokenizer files. Linear layers, expert stacks and, when asked, large tables are
stored as the buffers of their mma or mma12 packs; every other tensor is stored as it is, with its
SHA-256 in the manifest.
"""

import glob
import hashlib
import json
import os
import re
import shutil
import warnings

import torch

MANIFEST = "pelk.json"

OLD_FORMATS = ("pelk-v1", "pelk-v2")
FORMAT = "pelk-v4"
TABLES = "pelk-v5"
COMPACT = "pelk-v6"
INT = "pelk-v7"
FORMATS = (*OLD_FORMATS, "pelk-v3", FORMAT, TABLES, COMPACT, INT)

KEYS = ("format", "pelk", "source", "layout", "packs", "tensors", "level", "calibration")

BUFFERS = ("data", "blocks", "block_base")
LAYOUTS = {
    "mma": BUFFERS,
    "mma12": ("data", "exc", "exc_base"),
    "i6": BUFFERS,
    "i5": BUFFERS,
}
# safetensors element types of each layout's buffers, in the order of LAYOUTS.
DTYPES = {
    "mma": ("U8", "U8", "I32"),
    "mma12": ("U8", "I32", "I32"),
    "i6": ("U8", "U8", "I32"),
    "i5": ("U8", "U8", "I32"),
}
# The pack entry's key that holds a layout's words.
WORDS = {"mma": "tiers", "mma12": "hb", "i6": "tiers", "i5": "tiers"}
LEVELS = {"i6": "kestrel", "i5": "swift"}

TABLE_MIN = 1048576
MAP_FROM = (0, 25)
GROUPS = (("q_proj", "k_proj", "v_proj"), ("gate_proj", "up_proj"))
FILES = ("config.json", "generation_config.json", "tokenizer*", "special_tokens_map.json", "added_tokens.json",
         "vocab*", "merges.txt", "*.model", "chat_template*", "preprocessor_config.json", "processor_config.json")

INDEX = "model.safetensors.index.json"
SHARD_BYTES = 5000000000
PART_PREFIX = "pelk-part-"
# The index and the manifest are written under these names first and moved into place last.
_NEW_INDEX = PART_PREFIX + "index.json"
_NEW_MANIFEST = PART_PREFIX + "manifest.json"

HEADER_MAX = 100000000
READ_BYTES = 16777216


# ---- names and headers ------------------------------------------------------------------------

def shard_names(n):
    """The final weight-file names of a save of `n` shards."""
    if n == 1:
        return ["model.safetensors"]
    return [f"model-{i:05d}-of-{n:05d}.safetensors" for i in range(1, n + 1)]


def key(module, buffer, weight=None):
    """The tensor name of a pack buffer: module.pelk_[weight_]buffer."""
    middle = f"{weight}_" if isinstance(weight, str) and weight else ""
    return f"{module}.pelk_{middle}{buffer}"


def header(path):
    """The JSON header of a safetensors file as a mapping (tensor data is not read)."""
    with open(path, "rb") as f:
        return _read_header(f, os.fstat(f.fileno()).st_size, path)[1]


def _read_header(f, size, path):
    """(length, parsed header) of the open file `f`; a length past the file is refused unread."""
    n = int.from_bytes(f.read(8), "little")
    if n > min(size - 8, HEADER_MAX):
        raise ValueError(f"{path}: a header of {n} bytes, past the file's {size} (or 100 MB)")
    return n, json.loads(f.read(n))


def stored(paths):
    """Every pack buffer named in the headers of the files: name -> (shape, dtype)."""
    found = {}
    for path in paths:
        for name, info in header(path).items():
            if name != "__metadata__" and ".pelk_" in name:
                found[name] = (info["shape"], info["dtype"])
    return found


# ---- the manifest ----------------------------------------------------------------------------

def entry(shape, tiers, tensors, experts=None, transposed=False, layout="mma", table=False):
    """One pack entry of pelk.json."""
    words = int(tiers) if layout == "mma12" else [int(t) for t in tiers]
    records = []
    for name, member_shape, digest in tensors:
        records.append({"name": name, "shape": [int(d) for d in member_shape], "sha256": digest})
    e = {"layout": layout, "shape": [int(d) for d in shape], WORDS[layout]: words, "tensors": records}
    if table:
        e["table"] = True
    if experts is not None:
        e["experts"] = int(experts)
        e["transposed"] = bool(transposed)
    return e


def _compact(e):
    if e.get("layout") != "mma":
        return False
    first = int(e["tiers"][0]) if "tiers" in e else 0
    return first >> 24 == 3


def manifest(source, packs, version, layout="mma", tensors=None, tables=False):
    """The pelk.json mapping, with the format tag its packs and layout call for."""
    compact = any(_compact(e) for e in packs.values())
    if layout in LEVELS:
        tag = INT
    elif compact:
        tag = COMPACT
    elif tables:
        tag = TABLES
    elif layout == "mma12":
        tag = "pelk-v3"
    else:
        tag = FORMAT
    m = {"format": tag, "pelk": version, "source": source, "layout": layout, "packs": packs}
    if layout in LEVELS:
        m["level"] = LEVELS[layout]
    if tensors is not None:
        m = {**m, "tensors": tensors}
    return m


def members(e):
    """(module paths, row counts) of the projections a pack holds."""
    return [t["name"][:-7] for t in e["tensors"]], [t["shape"][0] for t in e["tensors"]]


_VERSION = re.compile(r"([0-9]+)\.([0-9]+)(?:\.([0-9]+))?")


def version(v):
    """(major, minor, patch) of a version text, or None."""
    if not isinstance(v, str):
        return None
    found = _VERSION.match(v)
    if found is None:
        return None
    return int(found.group(1)), int(found.group(2)), int(found.group(3) or 0)


def _quoted(value):
    """A text between single quotes; any other JSON value as JSON."""
    return f"'{value}'" if isinstance(value, str) else json.dumps(value)


def _listed(names):
    return "[" + ", ".join(f"'{n}'" for n in names) + "]"


def read_manifest(directory):
    """The manifest of the save in `directory`, or None when it has no pelk.json."""
    path = os.path.join(directory, MANIFEST)
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        m = json.load(f)
    if m["format"] in FORMATS:
        return m
    raise ValueError(f"{path}: format {_quoted(m['format'])}; this pelk reads {' and '.join(FORMATS)}")


def refuse_int(m, where):
    """Refuses a level save, which only the engine program runs."""
    if m["format"] == INT:
        level = m.get("level", "lossy")
        raise ValueError(f"pelk: a pelk-v7 save (the {level} level, layout {m.get('layout')}) does not load in "
                         f"{where} yet: it runs on the Pelk engine (pelk run)")


# ---- source model files ----------------------------------------------------------------------

def source_dir(repo, revision=None):
    """The local directory of the source model's small files, fetched from the Hub when `repo` is
    not a directory; None when there is no source or the Hub lookup failed (reported as a warning)."""
    if not repo:
        return None
    if os.path.isdir(repo):
        return repo
    from huggingface_hub import snapshot_download
    try:
        return snapshot_download(repo, revision=revision, allow_patterns=list(FILES))
    except (OSError, ValueError) as e:
        warnings.warn(f"pelk: the config and tokenizer files of {repo} were not fetched from the Hub ({e}); "
                      "the save is written without them")
        return None


def copy_source_files(src, path):
    """Copies the files of `src` that match FILES into `path` (contents only, links followed)."""
    found = set()
    for pattern in FILES:
        found.update(p for p in glob.glob(os.path.join(glob.escape(str(src)), pattern)) if os.path.isfile(p))
    for p in sorted(found):
        shutil.copyfile(p, os.path.join(path, os.path.basename(p)))


def fetch_manifest(name_or_path, **kwargs):
    """Brings the pelk.json of a Hub model into the Hub cache; a local directory needs nothing."""
    if os.path.isdir(name_or_path):
        return None
    from huggingface_hub import hf_hub_download
    try:
        hf_hub_download(name_or_path, MANIFEST, **kwargs)
    except (OSError, ValueError):
        pass
    return None


# ---- the writer ------------------------------------------------------------------------------

def _part_name(number):
    return f"{PART_PREFIX}{number:05d}.safetensors"


def _fsync(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _write_json(path, value, **options):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(value, f, **options)
        f.flush()
        os.fsync(f.fileno())


class _Save:
    """The state of one save call and the operations that stage its tensors and write its parts."""

    def __init__(self, path, shard_bytes, layout, tables, tied):
        self.path = path
        self.shard_bytes = shard_bytes
        self.layout = layout
        self.tables = tables
        self.tied = tied
        self.packs = {}
        self.hashes = {}
        self.shards = []
        self.part = {}
        self.size = 0

    def as_saved(self, p, w=None):
        """(the pack saved for the layout, its layout name): a pack of another class than the
        layout's is packed again from its matrix."""
        from pelk_gpu import kernels, model
        wanted = kernels.Mma12 if self.layout == "mma12" else kernels.Mma
        if p is None or type(p) is not wanted:
            if w is None:
                w = model.unpack(p)
            p = kernels.pack_mma12(w) if self.layout == "mma12" else kernels.pack_smallest(w)
        return p, "mma12" if type(p) is kernels.Mma12 else "mma"

    def put(self, name, t, buffer=False):
        """Stages a host copy of `t` under `name`; the part is written once it is full."""
        from pelk_gpu import model
        copy = t.detach().to("cpu", copy=True).contiguous()
        self.part[name] = copy
        if not buffer:
            self.hashes[name] = model.sha256(copy)
        self.size += t.numel() * t.element_size()
        if self.size >= self.shard_bytes:
            self.flush()

    def flush(self):
        """Writes the staged tensors as the next pelk-part- file."""
        from safetensors.torch import save_file
        if not self.part:
            return
        name = _part_name(len(self.shards) + 1)
        save_file(self.part, os.path.join(self.path, name), metadata={"format": "pt"})
        self.shards.append((name, list(self.part), self.size))
        self.part = {}
        self.size = 0

    def table(self, name, w):
        """Packs a large bf16 table when tables are asked for; False when `w` is to be stored as it is."""
        from pelk_gpu import _device, model
        if not (self.tables and w.dtype == torch.bfloat16 and w.dim() == 2 and _device.on_gpu(w)
                and w.numel() >= TABLE_MIN and w.shape[0] % 64 == 0 and w.shape[1] % 16 == 0
                and name not in self.tied):
            return False
        module = name[:-7]
        q, lay = self.as_saved(None, w)
        model.check(q, w, name)
        for b in LAYOUTS[lay]:
            self.put(key(module, b), getattr(q, b), buffer=True)
        self.packs[module] = entry(w.shape, getattr(q, WORDS[lay]), [(name, w.shape, model.sha256(w))],
                                   layout=lay, table=True)
        return True

    def pack(self, name, q, lay, member_records, experts=None, transposed=False, weight=None, shape=None):
        """Stages the buffers of pack `q` and records its entry under `name`."""
        owner = name.rpartition(".")[0] if weight else name
        for b in LAYOUTS[lay]:
            self.put(key(owner, b, weight), getattr(q, b), buffer=True)
        self.packs[name] = entry(shape, getattr(q, WORDS[lay]), member_records, experts=experts,
                                 transposed=transposed, layout=lay)


def _linear(m, name, model_root, merged_lins):
    """(lin, projection paths, row counts) of a packed linear module, or None."""
    from pelk_gpu import model
    if isinstance(m, model.Merged):
        parent = name.rpartition(".")[0]
        owner = model_root.get_submodule(parent)
        parts = sorted((child.i, f"{parent}.{child_name}" if parent else child_name)
                       for child_name, child in owner.named_children()
                       if isinstance(child, model.Part) and child.group[0] is m)
        return m.lin, [path for _, path in parts], list(m.sizes)
    if isinstance(m, model.GLinear) and id(m) not in merged_lins:
        return m, [name], [int(m.p.shape[0])]
    return None


def _walk(save, net, tied, sources):
    """Stages every pack and tensor of the model."""
    from pelk_gpu import model, moe
    merged_lins = {id(m.lin) for m in net.modules() if isinstance(m, model.Merged)}
    expert_names = set()
    for name, m in net.named_modules():
        for k, p in (getattr(m, "pelk_packs", None) or {}).items():
            full = f"{name}.{k}"
            expert_names.add(full)
            if full in tied:
                continue
            if full in sources:
                save.put(full, moe.decoded(m, p, k, model.unpack(p)))
                continue
            q, lay = save.as_saved(p)
            shape, transposed = m.pelk_held[k]
            record = (full, shape, moe.sha256(m, p, k))
            save.pack(full, q, lay, [record], experts=moe.held(m)[1], transposed=transposed, weight=k,
                      shape=p.shape)
        if isinstance(m, model.GEmbedding):
            w = model.unpack(m.p)
            if not save.table(f"{name}.weight", w):
                save.put(f"{name}.weight", w)
            continue
        found = _linear(m, name, net, merged_lins)
        if found is None:
            continue
        lin, paths, sizes = found
        first = paths[0]
        if f"{first}.weight" in tied:
            continue
        w = model.unpack(lin.p)
        if f"{first}.weight" in sources:
            save.put(f"{first}.weight", w)
            if lin.bias is not None:
                save.put(f"{first}.bias", lin.bias)
            continue
        q, lay = save.as_saved(lin.p, w)
        records = [(f"{n}.weight", t.shape, model.sha256(t)) for n, t in zip(paths, torch.split(w, sizes))]
        save.pack(first, q, lay, records, shape=w.shape)
        if lin.bias is not None:
            for n, b in zip(paths, torch.split(lin.bias, sizes)):
                save.put(f"{n}.bias", b)

    parameters = {n for n, _ in net.named_parameters(remove_duplicate=False)}
    for k, t in net.state_dict().items():
        # A tied weight is made again from its source when the save loads: it is never written.
        if k in expert_names or k in tied:
            continue
        if k.endswith(".weight") and k in parameters and save.table(k, t):
            continue
        save.put(k, t)


def _source(config):
    q = getattr(config, "quantization_config", None)
    given = q.get("source") if isinstance(q, dict) else getattr(q, "source", None)
    if given:
        return given
    return {"repo": getattr(config, "name_or_path", None) or None, "revision": getattr(config, "_commit_hash", None)}


def _swap(path, save, old):
    """Moves the new save's parts, index and manifest into place, replacing the old save only now
    that the new one is complete on disk."""
    names = shard_names(len(save.shards))
    for part, _, _ in save.shards:
        _fsync(os.path.join(path, part))
    manifest_path = os.path.join(path, MANIFEST)
    if os.path.exists(manifest_path):
        os.remove(manifest_path)
    keep = set(names) | ({INDEX} if len(names) > 1 else set())
    for f in old:
        if os.path.basename(f) not in keep and os.path.exists(f):
            os.remove(f)
    for (part, _, _), final in zip(save.shards, names):
        os.replace(os.path.join(path, part), os.path.join(path, final))
    if len(names) > 1:
        os.replace(os.path.join(path, _NEW_INDEX), os.path.join(path, INDEX))
    elif os.path.exists(os.path.join(path, INDEX)):
        os.remove(os.path.join(path, INDEX))
    os.replace(os.path.join(path, _NEW_MANIFEST), manifest_path)
    _fsync(path)


def save_pretrained(model, path, shard_bytes=SHARD_BYTES, layout="mma", tables=False):
    """Writes packed `model` as a packed save directory at `path` and returns `path`."""
    import pelk_gpu
    target = os.fspath(path)
    old = sorted(glob.glob(os.path.join(glob.escape(target), "model*.safetensors")))
    if os.path.exists(os.path.join(target, INDEX)):
        old.append(os.path.join(target, INDEX))
    if old and not os.path.exists(os.path.join(target, MANIFEST)) \
            and not stored([f for f in old if f.endswith(".safetensors")]):
        raise ValueError(f"pelk: {path} holds another checkpoint; save into a directory of its own")
    for stale in glob.glob(os.path.join(glob.escape(target), f"{PART_PREFIX}*.safetensors")) + \
            [os.path.join(target, _NEW_INDEX), os.path.join(target, _NEW_MANIFEST)]:
        if os.path.exists(stale):
            os.remove(stale)
    os.makedirs(target, exist_ok=True)

    ties = getattr(model, "all_tied_weights_keys", None) or {}
    tied, sources = set(ties), set(ties.values())
    save = _Save(target, shard_bytes, layout, tables, tied)
    with torch.no_grad():
        _walk(save, model, tied, sources)
        save.flush()

    # Everything new is written before anything old goes.
    names = shard_names(len(save.shards))
    if len(names) > 1:
        weight_map = {t: final for (_, tensors, _), final in zip(save.shards, names) for t in tensors}
        _write_json(os.path.join(target, _NEW_INDEX),
                    {"metadata": {"total_size": sum(s for _, _, s in save.shards)}, "weight_map": weight_map},
                    indent=2)
    config = model.config
    tables_packed = any(e.get("table") for e in save.packs.values())
    _write_json(os.path.join(target, _NEW_MANIFEST),
                manifest(_source(config), save.packs, pelk_gpu.__version__, layout, save.hashes, tables_packed),
                indent=1)
    _swap(target, save, old)

    src = source_dir(getattr(config, "name_or_path", None), getattr(config, "_commit_hash", None))
    if src and os.path.realpath(src) != os.path.realpath(target):
        copy_source_files(src, target)
    if not os.path.exists(os.path.join(target, "config.json")):
        diff = config.to_diff_dict()
        diff.pop("quantization_config", None)
        with open(os.path.join(target, "config.json"), "w", encoding="utf-8") as f:
            json.dump(diff, f, indent=2, sort_keys=True)
        generation = getattr(model, "generation_config", None)
        if generation is not None:
            generation.save_pretrained(target)
    return path


# ---- the checker -----------------------------------------------------------------------------

def _digest(path, offset, length, name):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        f.seek(offset)
        while length:
            piece = f.read(min(length, READ_BYTES))
            if not piece:
                raise ValueError(f"{path}: cut short in {name}")
            h.update(piece)
            length -= len(piece)
    return h.hexdigest()


def check_files(directory, m):
    """Checks the save in `directory` against its manifest `m` without decoding packs; returns
    (tensors saved as they are and matched by SHA-256, tensors saved as they are without one)."""
    import pelk_gpu
    writer = version(m.get("pelk"))
    if writer is None:
        shown = _quoted(m["pelk"]) if "pelk" in m else "missing"
        raise ValueError(f"pelk.json: pelk {shown}, not a version")
    own = version(pelk_gpu.__version__)
    for k in m:
        if k in KEYS:
            continue
        if own is None or writer <= own:
            raise ValueError(f"pelk.json: '{k}', a key pelk.json does not have (damaged?)")
        warnings.warn(f"pelk.json: '{k}', a key of pelk {m['pelk']}, newer than this one "
                      f"({pelk_gpu.__version__}): skipped, the rest checked")

    hashes = m.get("tensors")
    if "tensors" in m and not isinstance(hashes, dict):
        raise ValueError('pelk.json: "tensors" is not an object of sha256')
    if "tensors" not in m and (m.get("format") not in OLD_FORMATS or writer[:2] >= MAP_FROM):
        raise ValueError(f"pelk.json: no sha256 for the tensors saved as they are, which a {m.get('format')} "
                         f"of pelk {m.get('pelk')} has")

    index = os.path.join(directory, INDEX)
    weight_map = None
    if os.path.exists(index):
        with open(index, encoding="utf-8") as f:
            weight_map = json.load(f)["weight_map"]
    files = list(dict.fromkeys(weight_map.values())) if weight_map is not None else ["model.safetensors"]

    where = {}
    for s in files:
        if s in ("", ".", "..") or os.path.basename(s) != s:
            raise ValueError(f"{index}: a shard not a file of its directory: '{s}'")
        path = os.path.join(directory, s)
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            n, head = _read_header(f, size, path)
        spans = sorted((info["data_offsets"][0], info["data_offsets"][1], name)
                       for name, info in head.items() if name != "__metadata__")
        pos = 0
        for begin, end, name in spans:
            if begin != pos or end < begin:
                raise ValueError(f"{path}: {name}'s bytes do not follow the tensor's before (at {pos}): "
                                 f"[{begin}, {end}]")
            if name in where:
                raise ValueError(f"{path}: {name}, in two of the shards")
            where[name] = (path, 8 + n + begin, end - begin)
            pos = end
            if weight_map is not None and weight_map.get(name) != s:
                raise ValueError(f"{index}: {name} not named in {s}, its shard")
        if 8 + n + pos != size:
            raise ValueError(f"{path}: {size - 8 - n - pos} bytes past its last tensor")
    if weight_map is not None and set(weight_map) != set(where):
        missing = sorted(set(weight_map) - set(where))[:3]
        raise ValueError(f"{index}: names {_listed(missing)} that no shard holds")

    buffers, names = set(), []
    for p, e in m["packs"].items():
        owner, _, weight = p.rpartition(".")
        for b in LAYOUTS.get(e.get("layout"), ()):
            buffers.add(key(owner, b, weight) if "experts" in e else key(p, b))
        held = [t["name"] for t in e.get("tensors", ())]
        if "experts" in e:
            own_names = [p]
        elif len(held) == 1:
            own_names = [f"{p}.weight"]
        else:
            own_names = [f"{owner}.{c}.weight" for g in GROUPS if g[0] == weight and len(g) == len(held) for c in g]
        if held != own_names:
            raise ValueError(f"pelk.json: {p}'s tensors are not its own: {_listed(held[:3])}")
        names.extend(held)
    if len(set(names)) != len(names):
        raise ValueError("pelk.json: a tensor held by two packs, or twice by one")
    both = set(names) & set(hashes or ())
    if both:
        raise ValueError(f"pelk.json: {min(both)} both packed and saved as it is")
    absent = sorted(buffers - set(where))
    if absent:
        raise ValueError(f"{absent[0]}: a pack's buffer, not in the safetensors")

    unchecked = 0
    for name in where:
        if name in buffers:
            continue
        if hashes is None:
            unchecked += 1
        elif name not in hashes:
            raise ValueError(f"{name}: in the safetensors, but pelk.json neither packs it nor holds its sha256")
    for k, want in (hashes or {}).items():
        if k not in where:
            raise ValueError(f"{k}: pelk.json's sha256, but not in the safetensors")
        if _digest(*where[k], k) != want:
            raise ValueError(f"{k} is other bytes than pelk.json's sha256")
    return (len(hashes) if hashes is not None else 0), unchecked
