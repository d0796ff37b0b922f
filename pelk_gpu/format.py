"""Packed saves: the directory a packed transformers model is saved as, its manifest, the writer
and the checker.

A save holds safetensors weight files ("model.safetensors", or "model-00001-of-0000N.safetensors"
with "model.safetensors.index.json"), the manifest pelk.json, and copies of the source model's
configuration and tokenizer files. Linear layers, expert stacks and, when asked, large tables are
stored as the buffers of their mma or mma12 packs; every other tensor is stored as it is, with its
SHA-256 in the manifest.
"""

import contextlib
import errno
import fcntl
import glob
import hashlib
import json
import os
import re
import shutil
import tempfile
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
# The index, the manifest and the small files (a folder of them) are written under these names
# first and moved into place last, the manifest after everything else.
_NEW_INDEX = PART_PREFIX + "index.json"
_NEW_MANIFEST = PART_PREFIX + "manifest.json"
_NEW_FILES = PART_PREFIX + "files"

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
    m = _json_file(path, once=True)
    if not isinstance(m, dict):
        raise ValueError(f"{path}: not a JSON object")
    if m.get("format") in FORMATS:
        return m
    raise ValueError(f"{path}: format {_quoted(m.get('format'))}; this pelk reads {' and '.join(FORMATS)}")


def _each_key_once(path):
    """An object hook that refuses a key given twice (readers would disagree on which one holds)."""
    def pairs(items):
        found = {}
        for k, v in items:
            if k in found:
                raise ValueError(f"{path}: the key '{k}' given twice in one object")
            found[k] = v
        return found
    return pairs


def _json_file(path, once=False):
    """The parsed JSON file; a file cut short or not JSON is said with its name (and the line and
    column where it breaks), and so is one nested deeper than the reader goes. `once`: a key given
    twice in one object is refused."""
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f, object_pairs_hook=_each_key_once(path) if once else None)
    except UnicodeDecodeError:
        raise ValueError(f"{path}: not UTF-8 text") from None
    except json.JSONDecodeError as e:
        raise ValueError(f"{path}: not JSON ({e}): cut short or damaged") from None
    except RecursionError:
        raise ValueError(f"{path}: nested deeper than any file of a model is: damaged") from None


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


def companion_names(directory):
    """The names of the small files of a model or save folder (the FILES patterns), sorted."""
    found = set()
    for pattern in FILES:
        found.update(os.path.basename(p) for p in glob.glob(os.path.join(glob.escape(str(directory)), pattern))
                     if os.path.isfile(p))
    return sorted(found)


def copy_source_files(src, path):
    """Copies the files of `src` that match FILES into `path` (contents only, links followed)."""
    for name in companion_names(src):
        shutil.copyfile(os.path.join(src, name), os.path.join(path, name))


def _cached_snapshot(repo, revision=None):
    """The Hub cache's snapshot folder of `repo` at `revision` (main when None), or None."""
    from huggingface_hub import try_to_load_from_cache
    try:
        found = try_to_load_from_cache(repo, "config.json", revision=revision)
    except (OSError, ValueError):
        return None
    return os.path.dirname(found) if isinstance(found, str) else None


def local_source(m):
    """The folder of the source the manifest `m` records, as this machine has it, or None: the Hub
    cache's snapshot of the recorded revision (a folder of the same name in the working folder is
    another model), else the folder it names, else the cache's snapshot of main. A save is never
    its own source's folder."""
    source = m.get("source")
    repo = source.get("repo") if isinstance(source, dict) else None
    revision = source.get("revision") if isinstance(source, dict) else None
    if not isinstance(repo, str) or not repo:
        return None
    if isinstance(revision, str) and re.fullmatch("[0-9a-f]{40}", revision) and repo.count("/") == 1 \
            and not repo.startswith(("/", ".")):
        return _cached_snapshot(repo, revision)
    found = repo if os.path.isdir(repo) else _cached_snapshot(repo) if repo.count("/") == 1 else None
    return None if found is None or os.path.exists(os.path.join(found, MANIFEST)) else found


def check_source_files(directory, m):
    """The save's small files are its source's, when the source is on this machine: none is left
    out, none differs, and none is a file the source does not have (one an earlier save of another
    model left in the folder would be read as this model's)."""
    directory = os.fspath(directory)
    src = local_source(m)
    if src is None:
        return
    repo = m["source"]["repo"]
    theirs, ours = companion_names(src), companion_names(directory)
    for name in theirs:
        if name not in ours:
            raise ValueError(f"{name}: a file of {repo} that the save left out")
        with open(os.path.join(src, name), "rb") as a, open(os.path.join(directory, name), "rb") as b:
            if a.read() != b.read():
                raise ValueError(f"{os.path.join(directory, name)} is other bytes than {repo}'s")
    if "config.json" not in theirs:
        return  # no longer a model's folder: what it lacks says nothing of the save
    for name in ours:
        if name not in theirs:
            raise ValueError(f"{os.path.join(directory, name)}: not a file of {repo} (left there by an earlier save "
                             "of another model?)")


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


# safetensors element types of the tensor types a save stores.
_ST_DTYPES = {torch.bool: "BOOL", torch.uint8: "U8", torch.int8: "I8", torch.int16: "I16", torch.int32: "I32",
              torch.int64: "I64", torch.float16: "F16", torch.bfloat16: "BF16", torch.float32: "F32",
              torch.float64: "F64", torch.float8_e4m3fn: "F8_E4M3", torch.float8_e5m2: "F8_E5M2"}
for _name, _tag in (("uint16", "U16"), ("uint32", "U32"), ("uint64", "U64"), ("float8_e8m0fnu", "F8_E8M0")):
    if hasattr(torch, _name):
        _ST_DTYPES[getattr(torch, _name)] = _tag


def _write_part(path, tensors, metadata):
    """Writes host tensors as the safetensors file `path`, tensor by tensor, under that very name:
    no temporary of another name (a kill leaves only the part, which the next save removes), and
    the modes of any file this process writes."""
    # Wider elements first, as safetensors orders them: every tensor's bytes start at a multiple
    # of its element's size.
    tensors = dict(sorted(tensors.items(), key=lambda kv: (-kv[1].element_size(), kv[0])))
    head, offset = {"__metadata__": metadata}, 0
    for name, t in tensors.items():
        n = t.numel() * t.element_size()
        head[name] = {"dtype": _ST_DTYPES[t.dtype], "shape": list(t.shape), "data_offsets": [offset, offset + n]}
        offset += n
    text = json.dumps(head, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(len(text).to_bytes(8, "little") + text)
        for t in tensors.values():
            if t.numel():
                f.write(memoryview(t.reshape(-1).view(torch.uint8).numpy()))
        f.flush()
        os.fsync(f.fileno())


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
        if not self.part:
            return
        name = _part_name(len(self.shards) + 1)
        _write_part(os.path.join(self.path, name), self.part, {"format": "pt"})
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


_SNAPSHOT = re.compile(r"/snapshots/([0-9a-f]{40})(?:/|$)")


def snapshot_revision(folder):
    """The commit of a Hub cache snapshot folder (…/snapshots/COMMIT), or None for another folder."""
    found = _SNAPSHOT.search(os.fspath(folder).replace(os.sep, "/")) if folder else None
    return found.group(1) if found else None


def _source(config, src):
    """What the manifest records as the save's source: a folder as the absolute path it was packed
    from, a Hub model with the commit of the snapshot its files came from (`src`)."""
    q = getattr(config, "quantization_config", None)
    given = q.get("source") if isinstance(q, dict) else getattr(q, "source", None)
    if given:
        return given
    repo = getattr(config, "name_or_path", None) or None
    if repo and os.path.isdir(repo):
        # A folder as typed names another one once the working folder changes.
        return {"repo": os.path.abspath(repo), "revision": None}
    return {"repo": repo, "revision": getattr(config, "_commit_hash", None) or snapshot_revision(src)}


def _stage_files(model, target, staged, src):
    """Writes the small files of the save into the folder `staged`: the source's copies, and the
    configuration when the source has none. True when the source is the target itself, whose own
    files then stay."""
    config = model.config
    os.makedirs(staged, exist_ok=True)
    own = bool(src) and os.path.realpath(src) == os.path.realpath(target)
    if src and not own:
        copy_source_files(src, staged)
    if not os.path.exists(os.path.join(staged, "config.json")) and not (
            own and os.path.exists(os.path.join(target, "config.json"))):
        diff = config.to_diff_dict()
        diff.pop("quantization_config", None)
        with open(os.path.join(staged, "config.json"), "w", encoding="utf-8") as f:
            json.dump(diff, f, indent=2, sort_keys=True)
        generation = getattr(model, "generation_config", None)
        if generation is not None:
            generation.save_pretrained(staged)
    for name in os.listdir(staged):
        _fsync(os.path.join(staged, name))
    return own


def _swap(path, save, old, own):
    """Moves the new save's parts, index, small files and manifest into place, replacing the old
    save only now that the new one is complete on disk; the manifest goes last, so that a save cut
    short anywhere has none. The old save's small files that the new source does not have go too
    (unless the source is this folder): they would be read as the new model's."""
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
    staged = os.path.join(path, _NEW_FILES)
    if not own:
        new_files = set(os.listdir(staged))
        for name in companion_names(path):
            if name not in new_files:
                os.remove(os.path.join(path, name))
    for (part, _, _), final in zip(save.shards, names):
        os.replace(os.path.join(path, part), os.path.join(path, final))
    if len(names) > 1:
        os.replace(os.path.join(path, _NEW_INDEX), os.path.join(path, INDEX))
    elif os.path.exists(os.path.join(path, INDEX)):
        os.remove(os.path.join(path, INDEX))
    for name in sorted(os.listdir(staged)):
        os.replace(os.path.join(staged, name), os.path.join(path, name))
    os.rmdir(staged)
    os.replace(os.path.join(path, _NEW_MANIFEST), manifest_path)
    _fsync(path)


def _write_new(save, model, tied, sources, layout):
    """Writes every file of the new save under its temporary name, the manifest last."""
    import pelk_gpu
    target = save.path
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
    src = source_dir(getattr(config, "name_or_path", None), getattr(config, "_commit_hash", None))
    own = _stage_files(model, target, os.path.join(target, _NEW_FILES), src)
    tables_packed = any(e.get("table") for e in save.packs.values())
    _write_json(os.path.join(target, _NEW_MANIFEST),
                manifest(_source(config, src), save.packs, pelk_gpu.__version__, layout, save.hashes, tables_packed),
                indent=1)
    return own


# The temporary names safetensors' own writer gave parts before this writer wrote them itself.
_OLD_TEMPORARY = re.compile(r"\.tmp[A-Za-z0-9]{6}")


def _old_temporary(path):
    """Whether `path` is a part an earlier writer left under safetensors' temporary name."""
    if not (_OLD_TEMPORARY.fullmatch(os.path.basename(path)) and os.path.isfile(path)):
        return False
    try:
        return header(path).get("__metadata__") == {"format": "pt"}
    except (OSError, ValueError, UnicodeDecodeError, AttributeError):
        return False


def _remove_new(target):
    """Removes the temporary files of a save that did not finish (this one's, or one a kill cut)."""
    for stale in glob.glob(os.path.join(glob.escape(target), f"{PART_PREFIX}*.safetensors")) + \
            [os.path.join(target, _NEW_INDEX), os.path.join(target, _NEW_MANIFEST)] + \
            [p for p in glob.glob(os.path.join(glob.escape(target), ".tmp*")) if _old_temporary(p)]:
        if os.path.exists(stale):
            os.remove(stale)
    shutil.rmtree(os.path.join(target, _NEW_FILES), ignore_errors=True)


# The folders this process saves into now (real path -> how many of its calls hold it).
_HELD = {}


@contextlib.contextmanager
def saving_into(out):
    """Holds the folder `out` (made when missing) for the saves inside: a save into it from another
    process is refused while they run, in words, rather than both writing and one's files standing
    under the other's report. The lock is the folder's own (no lock file), released when the
    process ends however it ends."""
    out = os.fspath(out)
    made = not os.path.exists(out)
    os.makedirs(out, exist_ok=True)
    key = os.path.realpath(out)
    if key in _HELD:
        _HELD[key] += 1
        try:
            yield
        finally:
            _HELD[key] -= 1
        return
    fd = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        raise Refusal(f"{out}: another pack is saving into it now",
                      "Wait for it to end and run this again, or save into another folder") from None
    except OSError:
        pass  # a file system that locks no folders (some network ones): the save goes on unheld
    _HELD[key] = 1
    try:
        yield
    finally:
        del _HELD[key]
        os.close(fd)
        if made and not os.listdir(out):
            os.rmdir(out)  # nothing was saved: the folder this call made goes again


def _disk_full(e):
    """Whether a failure is the disk's (no room left, or a quota), however the writer words it."""
    for x in (e, e.__cause__, e.__context__):
        if isinstance(x, OSError) and x.errno in (errno.ENOSPC, errno.EDQUOT):
            return True
        if x is not None and ("os error 28)" in str(x) or "os error 122)" in str(x)):
            return True
    return False


def save_pretrained(model, path, shard_bytes=SHARD_BYTES, layout="mma", tables=False):
    """Writes packed `model` as a packed save directory at `path` and returns `path`."""
    target = os.fspath(path)
    with saving_into(target):
        _refuse_other_checkpoint(target, path)
        _save_into(model, target, shard_bytes, layout, tables)
    return path


def _old_weights(target):
    """The weight files and index of what the folder holds now."""
    old = sorted(glob.glob(os.path.join(glob.escape(target), "model*.safetensors")))
    if os.path.exists(os.path.join(target, INDEX)):
        old.append(os.path.join(target, INDEX))
    return old


def _refuse_other_checkpoint(target, path):
    """Refuses a folder of another model's checkpoint, before anything in it changes."""
    old = _old_weights(target)
    if old and not os.path.exists(os.path.join(target, MANIFEST)) \
            and not stored([f for f in old if f.endswith(".safetensors")]):
        raise ValueError(f"pelk: {path} holds another checkpoint; save into a directory of its own")


def _save_into(model, target, shard_bytes, layout, tables):
    """The save, in a folder this process holds."""
    old = _old_weights(target)
    _remove_new(target)
    ties = getattr(model, "all_tied_weights_keys", None) or {}
    tied, sources = set(ties), set(ties.values())
    save = _Save(target, shard_bytes, layout, tables, tied)
    try:
        own = _write_new(save, model, tied, sources, layout)
    except BaseException as e:
        # What was written of the new save goes (the earlier save stays as it was): a disk that
        # filled up is left as full as it was found.
        _remove_new(target)
        if _disk_full(e):
            raise Refusal(f"{target}: its disk filled up while the save was written, so it was not written",
                          "Free some space, or save on another drive (a save there before stays as it was)") from e
        raise
    _swap(target, save, old, own)


# ---- the checker -----------------------------------------------------------------------------

# Bytes per element of the safetensors element types (the sub-byte floats are left unmeasured).
_ELEMENT = {"BOOL": 1, "U8": 1, "I8": 1, "F8_E5M2": 1, "F8_E4M3": 1, "F8_E8M0": 1, "I16": 2, "U16": 2, "F16": 2,
            "BF16": 2, "I32": 4, "U32": 4, "F32": 4, "F64": 8, "I64": 8, "U64": 8, "C64": 8}
_SUB_BYTE = ("F4", "F6_E2M3", "F6_E3M2")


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


def _is_count(v):
    return isinstance(v, int) and not isinstance(v, bool) and v >= 0


def _weight_files(directory, index):
    """(the weight files of a checkpoint folder, its index's weight map or None)."""
    weight_map = None
    if os.path.exists(index):
        found = _json_file(index)
        if not isinstance(found, dict) or "weight_map" not in found:
            raise ValueError(f"{index}: no weight_map")
        weight_map = found["weight_map"]
        if weight_map is not None and not (isinstance(weight_map, dict)
                                           and all(isinstance(v, str) for v in weight_map.values())):
            raise ValueError(f"{index}: its weight_map is not of tensor names and file names")
    files = list(dict.fromkeys(weight_map.values())) if weight_map is not None else ["model.safetensors"]
    return files, weight_map


def _spans(path, head):
    """(begin, end, name, dtype, shape) of every tensor of a parsed header, each entry judged."""
    spans = []
    for name, info in head.items():
        if name == "__metadata__":
            continue
        offsets = info.get("data_offsets") if isinstance(info, dict) else None
        shape = info.get("shape") if isinstance(info, dict) else None
        dtype = info.get("dtype") if isinstance(info, dict) else None
        if not (isinstance(offsets, list) and len(offsets) == 2 and all(_is_count(o) for o in offsets)
                and isinstance(shape, list) and all(_is_count(d) for d in shape) and isinstance(dtype, str)):
            raise ValueError(f"{path}: {name}: not a tensor's dtype, shape and data_offsets")
        spans.append((offsets[0], offsets[1], name, dtype, shape))
    return sorted(spans, key=lambda s: s[:3])


def _tensor_places(directory, files, weight_map, index):
    """name -> (path, offset, length, dtype, shape) of every tensor in the weight files, each file's
    header and tensor positions judged."""
    where = {}
    for s in files:
        if s in ("", ".", "..") or os.path.basename(s) != s:
            raise ValueError(f"{index}: a shard not a file of its directory: '{s}'")
        path = os.path.join(directory, s)
        if not os.path.isfile(path):
            if weight_map is not None:
                raise ValueError(f"{index}: names the weight file {s}, which {directory} does not hold")
            raise ValueError(f"{path}: not there, and it holds the weights (removed or renamed?)")
        size = os.path.getsize(path)
        with open(path, "rb") as f:
            try:
                n, head = _read_header(f, size, path)
            except (json.JSONDecodeError, UnicodeDecodeError) as e:
                raise ValueError(f"{path}: its header is not JSON ({e}): cut short or damaged") from None
        if not isinstance(head, dict):
            raise ValueError(f"{path}: its header is not a JSON object")
        pos = 0
        for begin, end, name, dtype, shape in _spans(path, head):
            if begin != pos or end < begin:
                raise ValueError(f"{path}: {name}'s bytes do not follow the tensor's before (at {pos}): "
                                 f"[{begin}, {end}]")
            if name in where:
                raise ValueError(f"{path}: {name}, in two of the shards")
            if dtype not in _ELEMENT and dtype not in _SUB_BYTE:
                raise ValueError(f"{path}: {name}: dtype {dtype}, which safetensors does not have")
            if dtype in _ELEMENT:
                want = _ELEMENT[dtype]
                for d in shape:
                    want *= d
                if end - begin != want:
                    raise ValueError(f"{path}: {name}: {end - begin} bytes, where {dtype} {shape} takes {want}")
            where[name] = (path, 8 + n + begin, end - begin, dtype, shape)
            pos = end
            if weight_map is not None and weight_map.get(name) != s:
                raise ValueError(f"{index}: {name} not named in {s}, its shard")
        past = size - 8 - n - pos
        if past < 0:
            raise ValueError(f"{path}: cut short, {-past} bytes before the end of its last tensor")
        if past:
            raise ValueError(f"{path}: {past} bytes past its last tensor")
    if weight_map is not None and set(weight_map) != set(where):
        missing = sorted(set(weight_map) - set(where))[:3]
        raise ValueError(f"{index}: names {_listed(missing)} that no shard holds")
    return where


def tensor_places(directory, files):
    """name -> (path, offset, length, dtype, shape) of the tensors of the named safetensors files
    of `directory`, their headers and positions judged as check_checkpoint judges them."""
    directory = os.fspath(directory)
    return _tensor_places(directory, files, None, os.path.join(directory, INDEX))


def check_checkpoint(directory):
    """Judges the safetensors files of a checkpoint folder by their headers alone (positions, sizes,
    the index), as a packing or a load reads them; returns name -> (path, offset, length, dtype,
    shape). A folder with neither model.safetensors nor an index gives an empty mapping."""
    directory = os.fspath(directory)
    index = os.path.join(directory, INDEX)
    if not os.path.exists(index) and not os.path.exists(os.path.join(directory, "model.safetensors")):
        return {}
    files, weight_map = _weight_files(directory, index)
    return _tensor_places(directory, files, weight_map, index)


def check_files(directory, m):
    """Checks the save in `directory` against its manifest `m` without decoding packs; returns
    (tensors saved as they are and matched by SHA-256, tensors saved as they are without one)."""
    return _check(directory, m, True)[:2]


def _check(directory, m, digests):
    """check_files, with or without reading the tensors saved as they are; also gives the tensors'
    places."""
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
    files, weight_map = _weight_files(directory, index)
    where = _tensor_places(directory, files, weight_map, index)

    if not isinstance(m.get("packs"), dict):
        raise ValueError("pelk.json: no packs")
    buffers, names = set(), []
    for p, e in m["packs"].items():
        if not isinstance(e, dict):
            raise ValueError(f"pelk.json: {p}: not an object")
        owner, _, weight = p.rpartition(".")
        for b in LAYOUTS.get(e.get("layout"), ()):
            buffers.add(key(owner, b, weight) if "experts" in e else key(p, b))
        records = e.get("tensors", ())
        if not isinstance(records, list) or not all(isinstance(t, dict) and isinstance(t.get("name"), str)
                                                    for t in records):
            raise ValueError(f"pelk.json: {p}: its tensors are not records of name, shape and sha256")
        held = [t["name"] for t in records]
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
        if digests and _digest(*where[k][:3], k) != want:
            raise ValueError(f"{k} is other bytes than pelk.json's sha256")
    return (len(hashes) if hashes is not None else 0), unchecked, where


# ---- what a verify checks beyond check_files ------------------------------------------------

# What the format tag says of a save: the save's "layout" (None: not said), and the layouts its
# packs may have; mma packs of the old formats are of the old encoding (tag 255).
_FORMAT_LAYOUT = {"pelk-v1": None, "pelk-v2": None, "pelk-v3": ("mma12",), FORMAT: ("mma",),
                  TABLES: ("mma", "mma12"), COMPACT: ("mma",)}
_MMA_TAGS = {"pelk-v1": (255,), "pelk-v2": (255,), "pelk-v3": (2,), FORMAT: (2,), TABLES: (2,), COMPACT: (2, 3)}
# The layouts of the packs each format holds: the old formats predate the mma12 layout.
_PACK_LAYOUTS = {"pelk-v1": ("mma",), "pelk-v2": ("mma",), "pelk-v3": ("mma12",)}
# The layouts of a level save (the engine's levels); no other layout is a pelk-v7 save's.
LEVEL_LAYOUTS = ("i6", "i5", "i4", "i4x", "i3", "i6r", "i5r", "i4r", "c3r", "c2r", "hb")
# Bytes per 1024 weights of a pack's data, by layout (and the compact mma form), and the bytes of
# its third buffer for n weights.
_DATA_PER_1024 = {"mma": 1280, "mma-compact": 768, "mma12": 1536, "i6": 768, "i5": 640}


def check_format(m):
    """The format tag agrees with the save's layout and its packs' layouts and words."""
    tag = m.get("format")
    layout = m.get("layout")
    if tag == INT:
        if layout not in LEVEL_LAYOUTS:
            shown = layout if isinstance(layout, str) else "none"
            raise ValueError(f"pelk.json: format {tag} with layout {shown}: a {tag} save is in a level's layout "
                             f"({', '.join(LEVEL_LAYOUTS)})")
        return
    wanted = _FORMAT_LAYOUT.get(tag)
    if wanted is not None and layout not in wanted:
        shown = layout if isinstance(layout, str) else "none"
        raise ValueError(f"pelk.json: format {tag} with layout {shown}: a {tag} save is in the "
                         f"{' or '.join(wanted)} layout")
    tables = compact = False
    for p, e in m["packs"].items():
        lay = e.get("layout")
        if lay not in _PACK_LAYOUTS.get(tag, ("mma", "mma12")):
            shown = lay if isinstance(lay, str) else "none"
            raise ValueError(f"pelk.json: {p}: a {shown} pack, which a {tag} save does not hold")
        tiers = e.get("tiers")
        if lay == "mma" and isinstance(tiers, list) and tiers and _is_count(tiers[0]):
            words = _MMA_TAGS[tag]
            if tiers[0] >> 24 not in words:
                raise ValueError(f"pelk.json: {p}: an mma pack of tag {tiers[0] >> 24}, which a {tag} save does "
                                 f"not hold (its mma packs are of tag {' or '.join(map(str, words))})")
            compact = compact or tiers[0] >> 24 == 3
        tables = tables or e.get("table") is True
    if tag == TABLES and not tables:
        raise ValueError(f"pelk.json: format {tag}, but no pack is a table (a {tag} save packs tables)")
    if tag == COMPACT and not compact:
        raise ValueError(f"pelk.json: format {tag}, but no pack is of the compact mma form (tag 3), which a {tag} "
                         "save holds")


def check_entries(m, where):
    """Every pack entry is whole (layout, shape, words, tensors) and agrees with its buffers' sizes."""
    for p, e in m["packs"].items():
        lay = e.get("layout")
        if lay not in LAYOUTS:
            raise ValueError(f"pelk.json: {p}: layout {lay}, which this pelk does not read")
        shape = e.get("shape")
        if not (isinstance(shape, list) and len(shape) == 2 and all(_is_count(d) and d for d in shape)):
            raise ValueError(f"pelk.json: {p}: no shape of two numbers")
        words = e.get(WORDS[lay])
        if lay == "mma12":
            if not (_is_count(words) and words <= 120):
                raise ValueError(f"pelk.json: {p}: its hb is not a number 0-120")
        elif not (isinstance(words, list) and len(words) == 3 and all(_is_count(w) and w < 1 << 32 for w in words)):
            raise ValueError(f"pelk.json: {p}: its tiers are not three 32-bit words")
        records = e.get("tensors")
        if not records or not all(isinstance(t.get("shape"), list) and all(_is_count(d) for d in t["shape"])
                                  and isinstance(t.get("sha256"), str) and re.fullmatch("[0-9a-f]{64}", t["sha256"])
                                  for t in records):
            raise ValueError(f"pelk.json: {p}: its tensors are not records of name, shape and sha256")
        rows, cols = shape
        shapes = [t["shape"] for t in records]
        if "experts" in e:
            held = shapes[0]
            fits = _is_count(e["experts"]) and len(held) == 3 and held[0] == e["experts"] and \
                held[0] * held[1] * held[2] == rows * cols
        else:
            fits = all(len(s) == 2 and s[1] == cols for s in shapes) and sum(s[0] for s in shapes) == rows
        if not fits:
            raise ValueError(f"pelk.json: {p}: its tensors' shapes {shapes} are not its shape {shape}")
        if rows % 64 or cols % 16:
            raise ValueError(f"pelk.json: {p}: shape {shape}, which a {lay} pack does not take")
        n = rows * cols
        compact = lay == "mma" and words[0] >> 24 == 3
        owner, _, weight = p.rpartition(".")
        names = [key(owner, b, weight) if "experts" in e else key(p, b) for b in LAYOUTS[lay]]
        for b, dtype in zip(names, DTYPES[lay]):
            if where[b][3] != dtype:
                raise ValueError(f"{b}: {where[b][3]}, where a {lay} pack's buffer is {dtype}")
        sizes = {names[0]: n // 1024 * _DATA_PER_1024["mma-compact" if compact else lay], names[2]: n // 256 + 4}
        for b, want in sizes.items():
            if where[b][2] != want:
                raise ValueError(f"{b}: {where[b][2]} bytes, where a {lay} pack of {rows} x {cols} holds {want}")


TOKENIZER_FILES = ("tokenizer.json", "tokenizer.model", "vocab*", "merges.txt", "*.model")


def has_tokenizer(directory):
    """Whether a model or save folder holds a tokenizer's files (TOKENIZER_FILES)."""
    return any(os.path.isfile(p) for pattern in TOKENIZER_FILES
               for p in glob.glob(os.path.join(glob.escape(os.fspath(directory)), pattern)))
_LAYER = re.compile(r"^(model\.(?:language_model\.)?|backbone\.)layers\.(\d+)\.")


# ---- the model's configuration --------------------------------------------------------------

# The counts that estimating, loading and running a model read from config.json (the language
# model's: its own, or its text_config's), each a whole number from its least value on; None or
# absent: not given. A context of fewer positions than one block of the KV cache (16) holds no prompt.
COUNTS = {"hidden_size": 1, "num_attention_heads": 1, "head_dim": 1, "num_key_value_heads": 1,
          "global_head_dim": 1, "num_global_key_value_heads": 1, "kv_lora_rank": 0, "qk_rope_head_dim": 0,
          "sliding_window": 0, "num_kv_shared_layers": 0, "attn_layer_period": 1, "attn_layer_offset": 0,
          "full_attention_interval": 1, "layer_group_size": 1, "vocab_size": 1, "intermediate_size": 1,
          "max_position_embeddings": 16}
# The counts a save's configuration must give besides the layers: a load reads them all.
NEEDED = ("hidden_size", "vocab_size")
# More layers than any model has: a larger count is a damaged file (a list of them would fill the memory).
MAX_LAYERS = 100000


def text_config(config):
    """The part of a configuration that describes the language model: its text_config or
    llm_config where it has one, else the configuration itself."""
    return config.get("text_config") or config.get("llm_config") or config


def read_config(path):
    """The parsed config.json at `path`; one that is not JSON is refused in words that name the file
    and the line and column where it breaks."""
    return _json_file(path)


def need_count(file, t, key, least=1):
    """Refuses a count of config.json that is missing, of another type or below `least`."""
    value = t.get(key)
    if value is None:
        raise ValueError(f"{file} has no {key}")
    if isinstance(value, bool) or not isinstance(value, int) or value < least:
        raise ValueError(f"{file}'s {key} is {json.dumps(value)[:40]}, not a whole number of {least} or more")


def judge_config(file, config, needed=()):
    """Refuses, naming the field, a configuration whose numbers no estimate, load or run can take:
    not an object, no layer count, a count of another type or below its least value, more KV heads
    than heads, or heads that do not share their KV heads alike; `needed`, counts it must give.
    `file` names config.json in the messages ("/m/config.json", "org/name: its config.json").
    Judged from config.json alone, before any weight is read; returns the language model's part."""
    if not isinstance(config, dict):
        raise ValueError(f"{file} is not a JSON object (it holds a {type(config).__name__})")
    for nested in ("text_config", "llm_config"):
        if config.get(nested) and not isinstance(config[nested], dict):
            raise ValueError(f"{file}'s {nested} is not a JSON object")
    t = text_config(config)
    need_count(file, t, "num_hidden_layers")
    if t["num_hidden_layers"] > MAX_LAYERS:
        raise ValueError(f"{file}'s num_hidden_layers is {t['num_hidden_layers']}, more than the {MAX_LAYERS:,} "
                         "layers any model has")
    for key, least in COUNTS.items():
        value = t.get(key)
        if key in needed or (value is not None and not (key == "intermediate_size" and isinstance(value, list))):
            need_count(file, t, key, least)
        elif value is not None:  # a size per layer
            for v in value:
                need_count(file, {key: v}, key, least)
    heads, kv = t.get("num_attention_heads"), t.get("num_key_value_heads")
    if heads is not None and kv is not None:
        if kv > heads:
            raise ValueError(f"{file}'s num_key_value_heads is {kv}, more KV heads than its {heads} attention heads")
        if heads % kv:
            raise ValueError(f"{file} gives {heads} attention heads to {kv} KV heads, which do not share them alike")
    return t


def _head_sizes(t):
    """The values per attention head a layer may have: head_dim (else hidden_size over the heads),
    and the sizes of the layers that configurations give apart (global, per layer)."""
    sizes = {t[k] for k in ("head_dim", "global_head_dim") if _is_count(t.get(k))}
    per_layer = t.get("per_layer_config")
    if isinstance(per_layer, dict):
        sizes.update(v["head_dim"] for v in per_layer.values() if isinstance(v, dict) and _is_count(v.get("head_dim")))
    if not sizes and _is_count(t.get("hidden_size")) and t.get("num_attention_heads"):
        sizes.add(t["hidden_size"] // t["num_attention_heads"])
    return sizes


_LAYER_NORM = re.compile(r"layers\.\d+\.(input|post_attention|pre_feedforward|post_feedforward)_layernorm\.weight")
_HEAD_NORM = re.compile(r"layers\.\d+\.self_attn\.[qk]_norm\.weight")
_PROJECTION = re.compile(r"layers\.(\d+)\.(self_attn\.[qkvo]_proj|mlp\.gate_proj|mlp\.up_proj|mlp\.down_proj)\.weight")


def check_config(config_path, config, shapes, layers_counted=True, holder="the save"):
    """The configuration's layers and sizes are those of the tensors (name -> shape): the layer
    count (unless not `layers_counted`: a checkpoint may hold a layer beyond it, to draft with),
    the hidden and vocabulary sizes, the MLP's intermediate size, and the attention heads and KV
    heads of every layer's projections."""
    layers = {}
    for name in shapes if layers_counted else ():
        found = _LAYER.match(name)
        if found:
            layers.setdefault(found.group(1), set()).add(int(found.group(2)))
    count = config.get("num_hidden_layers")
    for prefix, held in layers.items():
        if _is_count(count) and (max(held) + 1 != count or len(held) != count):
            raise ValueError(f"{config_path}: num_hidden_layers {count}, where the save holds {len(held)} layers "
                             f"({prefix}layers.{min(held)} to {max(held)})")
    hidden, vocab = config.get("hidden_size"), config.get("vocab_size")
    intermediate = config.get("intermediate_size")
    heads = config.get("num_attention_heads")
    kv = config.get("num_key_value_heads") or heads
    kv_heads = {n for n in (kv, config.get("num_global_key_value_heads")) if _is_count(n)}
    sizes = _head_sizes(config)
    latent = bool(config.get("kv_lora_rank"))  # latent attention: its projections are not of heads

    def agree(name, got, what, value, at):
        index = at if at >= 0 else len(got) + at
        if _is_count(value) and 0 <= index < len(got) and got[index] != value:
            raise ValueError(f"{config_path}: {what} {value}, where {holder}'s {name} is {got}")
    queries = {}
    for name, got in sorted(shapes.items()):
        base = name.removeprefix("model.language_model.").removeprefix("model.")
        if base in ("embed_tokens.weight", "lm_head.weight") and len(got) == 2:
            agree(name, got, "vocab_size", vocab, 0)
            agree(name, got, "hidden_size", hidden, 1)
            continue
        if base == "norm.weight" or _LAYER_NORM.fullmatch(base):
            if len(got) != 1:
                raise ValueError(f"{config_path}: hidden_size {hidden}, where {holder}'s {name} is {got}")
            agree(name, got, "hidden_size", hidden, 0)
            continue
        if _HEAD_NORM.fullmatch(base) and not latent and sizes and (len(got) != 1 or got[0] not in sizes):
            raise ValueError(f"{config_path}: head_dim {_sizes_text(sizes)}, where {holder}'s {name} is {got}")
        found = _PROJECTION.fullmatch(base)
        if not found or len(got) != 2:
            continue
        layer, part = int(found.group(1)), found.group(2)
        if part in ("self_attn.o_proj", "mlp.down_proj"):
            agree(name, got, "hidden_size", hidden, 0)
        else:
            agree(name, got, "hidden_size", hidden, -1)
        width = intermediate[layer] if isinstance(intermediate, list) and layer < len(intermediate) else intermediate
        if part in ("mlp.gate_proj", "mlp.up_proj") and _is_count(width) and got[0] != width and not (
                config.get("use_double_wide_mlp") and got[0] == 2 * width):
            agree(name, got, "intermediate_size", width, 0)
        if part == "mlp.down_proj" and _is_count(width) and got[1] != width and not (
                config.get("use_double_wide_mlp") and got[1] == 2 * width):
            agree(name, got, "intermediate_size", width, 1)
        if latent or not _is_count(heads) or not heads:
            continue
        if part == "self_attn.q_proj":
            queries[layer] = got[0] // heads if got[0] % heads == 0 else None
            if queries[layer] not in sizes:
                raise ValueError(f"{config_path}: num_attention_heads {heads} of {_sizes_text(sizes)} values, where "
                                 f"{holder}'s {name} is {got}")
    for name, got in sorted(shapes.items()):
        found = _PROJECTION.fullmatch(name.removeprefix("model.language_model.").removeprefix("model."))
        if latent or not found or len(got) != 2 or found.group(2) not in ("self_attn.k_proj", "self_attn.v_proj"):
            continue
        size = queries.get(int(found.group(1)))
        if size and not any(n * size == got[0] for n in kv_heads):
            raise ValueError(f"{config_path}: num_key_value_heads {kv} of {size} values, where {holder}'s {name} "
                             f"is {got}")


def _sizes_text(sizes):
    return " or ".join(map(str, sorted(sizes)))


def check_architecture(config_path, config):
    """The architecture config.json names is one transformers has, of the model_type it gives
    (the loader builds the model by the one, the engine by the other)."""
    names = config.get("architectures")
    if names is None:
        return
    if not (isinstance(names, list) and names and all(isinstance(n, str) for n in names)):
        raise ValueError(f"{config_path}: architectures: {json.dumps(names)[:60]}, not a list of class names")
    import transformers
    cls = getattr(transformers, names[0], None)
    kind = getattr(getattr(cls, "config_class", None), "model_type", None)
    if cls is None or kind is None:
        raise ValueError(f"{config_path}: architectures {names[0]}, a model this transformers does not have")
    if config.get("model_type") != kind:
        raise ValueError(f"{config_path}: architectures {names[0]}, a {kind} model, where its model_type is "
                         f"{_quoted(config.get('model_type'))}")


def check_config_fields(directory):
    """transformers' own reading of config.json: a field of a type its configuration refuses is
    said in words, naming the field."""
    from transformers import AutoConfig
    path = os.path.join(directory, "config.json")
    try:
        AutoConfig.from_pretrained(directory)
    except Exception as e:
        if type(e).__name__.startswith("StrictDataclass") or isinstance(e, (ValueError, KeyError, TypeError)):
            said = " ".join(str(e).split()) or type(e).__name__
            raise ValueError(f"{path}: {said}") from None
        raise


def check_kept_types(config_path, config, where):
    """The element type of every tensor saved as it is agrees with the model's: in a bf16 model
    (config.json's dtype), an f16 tensor is refused, since the same bytes read as f16 are other
    numbers. (A save of an f16 model holds bf16: the loader rounds its weights to bf16.)"""
    given = config.get("dtype") or config.get("torch_dtype")
    if given != "bfloat16":
        return
    for name, place in sorted(where.items()):
        if ".pelk_" not in name and place[3] == "F16":
            raise ValueError(f"{name}: F16 in the safetensors header, where the model's tensors are BF16 "
                             f"(config.json's dtype {given})")


def check_kept_against_source(m, where):
    """With the source folder the save records on this machine: every tensor saved as it is has the
    shape and element type of the source's (or bf16, which the loader rounds wider floats to)."""
    repo = (m.get("source") or {}).get("repo") if isinstance(m.get("source"), dict) else None
    if not isinstance(repo, str) or not os.path.isdir(repo) or os.path.exists(os.path.join(repo, MANIFEST)):
        return
    try:
        source = check_checkpoint(repo)
    except (OSError, ValueError):
        return  # a source that does not read is no measure
    for name, place in sorted(where.items()):
        theirs = source.get(name)
        if ".pelk_" in name or theirs is None:
            continue
        rounded = place[3] == "BF16" and theirs[3] in ("F16", "F32")
        if place[4] != theirs[4] or (place[3] != theirs[3] and not rounded):
            raise ValueError(f"{name}: {place[3]} {place[4]} in the safetensors header, where {repo}'s is "
                             f"{theirs[3]} {theirs[4]}")


def check_tokenizer(directory):
    """tokenizer.json loads as a tokenizer (its model, and merges of tokens its vocabulary has), and
    every chat template parses as a template."""
    path = os.path.join(directory, "tokenizer.json")
    if os.path.isfile(path):
        try:
            from tokenizers import Tokenizer
        except ImportError:
            Tokenizer = None
        if Tokenizer is not None:
            try:
                Tokenizer.from_file(path)
            except Exception as e:
                raise ValueError(f"{path}: not a tokenizer that loads ({' '.join(str(e).split())})") from None
    for where, template in _chat_templates(directory):
        try:
            import jinja2
        except ImportError:
            return
        try:
            jinja2.Environment().parse(template)
        except jinja2.TemplateError as e:
            said = " ".join(str(e.message or type(e).__name__).split()).rstrip(".")
            raise ValueError(f"{where}: a chat template that does not parse (line {getattr(e, 'lineno', '?')}: "
                             f"{said})") from None


def _chat_templates(directory):
    """(where, text) of every chat template the save's files hold."""
    found = []
    for path in sorted(glob.glob(os.path.join(glob.escape(directory), "chat_template*.jinja"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            found.append((path, f.read()))
    for name in ("tokenizer_config.json", "chat_template.json"):
        path = os.path.join(directory, name)
        if not os.path.isfile(path):
            continue
        value = _json_file(path).get("chat_template")
        if isinstance(value, str):
            found.append((path, value))
        elif isinstance(value, list):
            found.extend((path, t["template"]) for t in value if isinstance(t, dict)
                         and isinstance(t.get("template"), str))
        elif value is not None:
            raise ValueError(f"{path}: chat_template: not a template's text nor a list of named templates")
    return found


def check_companions(directory, m, where):
    """The small files the runners read are whole: config.json is there, every JSON file parses as
    an object, config.json's numbers are ones a run takes and agree with the save's tensors (and
    with the source's, where it is on this machine), tokenizer_config.json has the tokenizer's files
    beside it, and the tokenizer and chat template load."""
    directory = os.fspath(directory)
    config_path = os.path.join(directory, "config.json")
    if not os.path.isfile(config_path):
        raise ValueError(f"{config_path}: not in the save (its runners read the model's shape from it)")
    for path in (os.path.join(directory, n) for n in companion_names(directory) if n.endswith(".json")):
        if not isinstance(_json_file(path), dict):
            raise ValueError(f"{path}: not a JSON object")
    config = read_config(config_path)
    if os.path.isfile(os.path.join(directory, "tokenizer_config.json")) and not has_tokenizer(directory):
        raise ValueError(f"{os.path.join(directory, 'tokenizer.json')}: not in the save, whose "
                         "tokenizer_config.json needs the tokenizer's files")
    shapes = {name: place[4] for name, place in where.items() if ".pelk_" not in name}
    for e in m["packs"].values():
        if "experts" not in e:
            shapes.update((t["name"], t["shape"]) for t in e["tensors"])
    text = judge_config(config_path, config, NEEDED)
    check_config(config_path, text, shapes)
    check_architecture(config_path, config)
    check_config_fields(directory)
    check_kept_types(config_path, text, where)
    check_kept_against_source(m, where)
    check_tokenizer(directory)


def _check_engine_file(directory, m, device):
    """engine.safetensors, where the engine put one, decodes to the embedding pelk.json records."""
    path = os.path.join(directory, "engine.safetensors")
    if not os.path.exists(path) or m.get("format") == COMPACT:  # a compact save keeps its embedding rounded
        return
    places = _tensor_places(directory, ["engine.safetensors"], None, os.path.join(directory, INDEX))
    head = header(path).get("__metadata__") or {}
    digest = (m.get("tensors") or {}).get("model.embed_tokens.weight")
    try:
        embed = json.loads(head["embed"])
        lay, shape = embed["layout"], embed["shape"]
        words = embed[WORDS[lay]]
    except (KeyError, TypeError, ValueError):
        raise ValueError(f"{path}: its embed entry is not an embedding's layout, shape and words") from None
    if digest is None:
        return
    from pelk_gpu import _device, kernels, model
    from safetensors import safe_open
    device = torch.device(device)
    if device.type == "cuda":
        device = _device.place(device.index or 0)
    names = [f"embed.pelk_{b}" for b in LAYOUTS[lay]]
    for b, dtype in zip(names, DTYPES[lay]):
        if b not in places or places[b][3] != dtype:
            raise ValueError(f"{path}: {b}: not a {dtype} buffer of a {lay} pack")
    with safe_open(path, "pt", device="cpu") as f:
        buffers = [f.get_tensor(b).to(device) for b in names]
    cls = kernels.Mma12 if lay == "mma12" else kernels.Mma
    try:
        w = model.unpack(cls(tuple(shape), *buffers, words))
    except (RuntimeError, ValueError, AssertionError) as e:
        raise ValueError(f"{path}: its embedding does not decode ({e})") from None
    if model.sha256(w) != digest:
        raise ValueError(f"{path}: embed: model.embed_tokens.weight decodes to other bytes than pelk.json's sha256")


def check_save(directory):
    """What a verify checks before it loads the save: the manifest and the weight files (as
    check_files, without reading the tensors), the format tag against the packs, every pack entry
    against its buffers, and the small files the runners read. Returns the manifest."""
    directory = os.fspath(directory)
    m = read_manifest(directory)
    if m is None:
        raise ValueError(f"{os.path.join(directory, MANIFEST)}: not in the save")
    where = _check(directory, m, False)[2]
    check_format(m)
    check_entries(m, where)
    check_companions(directory, m, where)
    return m


def check_engine_file(directory, m, device):
    """engine.safetensors of an engine-written save, decoded on `device` and held to pelk.json."""
    _check_engine_file(os.fspath(directory), m, device)


def packed_count(m):
    """The tensors the packs of a manifest hold."""
    return sum(len(e["tensors"]) for e in m["packs"].values())


# ---- what a pack judges before it packs -----------------------------------------------------

class Refusal(ValueError):
    """A pack that cannot be made as asked: what is wrong (one line) and what to do."""

    def __init__(self, what, fix):
        super().__init__(what)
        self.what = what
        self.fix = fix


# Bits a weight takes in a save, by layout (a packable linear's; the rest is kept as it is).
_SAVED_BITS = {"mma": 10.8, "mma12": 12.04}
# Kept free beside a save, as the engine keeps beside its own.
ROOM_SPARE = 1 << 30


def _size_text(n):
    return f"{n / 1e6:.0f} MB" if n < 1000000000 else f"{n / 1e9:.1f} GB"


def save_bytes(tensors, layout="mma", tables=False):
    """About the bytes a save of the checkpoint's tensors (name -> (path, offset, length, dtype,
    shape)) writes: packable bf16 matrices at the layout's bits, the rest as it is."""
    total = 0
    for name, (_, _, length, dtype, shape) in tensors.items():
        packable = dtype == "BF16" and len(shape) >= 2 and shape[-1] % 16 == 0 and (tables or "embed" not in name)
        total += int(length * _SAVED_BITS.get(layout, 16) / 16) if packable else length
    return total


def judge_out(out):
    """Refuses an OUT that no save can be written in: empty, a file, a link to nothing, under a
    file, or on a folder or file system this process cannot write. Returns the folder that is
    there (OUT, or the nearest folder above it), whose disk takes the save."""
    out = os.fspath(out)
    if not out:
        raise Refusal("OUT is empty", "Give the folder to save in: pelk pack MODEL OUT")
    if os.path.islink(out) and not os.path.exists(out):
        raise Refusal(f"{out}: a link to {os.readlink(out)}, which is not there",
                      "Give a new folder as OUT, or make the folder the link names")
    if os.path.exists(out) and not os.path.isdir(out):
        raise Refusal(f"{out}: a file, not a folder", "Give a new folder, or the folder of an earlier save, as OUT")
    place = os.path.abspath(out)
    while not os.path.lexists(place):
        place = os.path.dirname(place)
    if not os.path.isdir(place):
        raise Refusal(f"{out}: under {place}, which is a file, not a folder", "Give OUT in a folder")
    try:
        os.rmdir(tempfile.mkdtemp(prefix=".pelk-probe-", dir=place))
    except OSError as e:
        why = "a read-only file system" if e.errno == errno.EROFS else (e.strerror or str(e)).lower()
        raise Refusal(f"{out}: cannot be written: {place} is on {why}" if e.errno == errno.EROFS
                      else f"{out}: cannot be written in {place} ({why})",
                      "Give OUT in a folder this user can write, on a disk that takes writes") from None
    return place


def judge_source(model):
    """Refuses, before anything is loaded, a local checkpoint whose config.json is not JSON or
    gives numbers no load takes, or whose safetensors headers lie (positions, sizes, element types,
    or shapes that are not the configuration's), naming the file. Returns its tensors (name ->
    (path, offset, length, dtype, shape)); a Hub name gives none."""
    if not os.path.isdir(model):
        _judge_hub_config(model)
        return {}
    config_path = os.path.join(model, "config.json")
    try:
        config = read_config(config_path)
        text = judge_config(config_path, config, NEEDED)
    except OSError as e:
        raise Refusal(f"{config_path}: {e.strerror or e}: the checkpoint cannot be read",
                      "Check the folder's files and their permissions") from None
    except ValueError as e:
        raise Refusal(str(e), "Download or copy the model again, or mend its config.json: every load reads "
                              "the model's shape from it") from None
    try:
        tensors = check_checkpoint(model)
        check_config(config_path, text, {name: place[4] for name, place in tensors.items()}, layers_counted=False,
                     holder="the checkpoint")
    except OSError as e:
        raise Refusal(f"{e.filename or model}: {e.strerror or e}: the checkpoint cannot be read",
                      "Check the folder's files and their permissions") from None
    except ValueError as e:
        raise Refusal(f"{model}: a damaged checkpoint: {e}",
                      "Download or copy the model again: its safetensors files are not whole") from None
    return tensors


def _judge_hub_config(repo):
    """The config.json of a Hub model, brought alone into the Hub cache and judged before its weights
    are downloaded. A Hub that fails is left to the load, which says what it said."""
    from huggingface_hub import hf_hub_download
    from huggingface_hub.errors import EntryNotFoundError, LocalEntryNotFoundError
    try:
        path = hf_hub_download(repo, "config.json")
    except LocalEntryNotFoundError:
        raise  # not in the cache, and the Hub not asked or not reached: the caller says which
    except EntryNotFoundError:
        raise Refusal(f"{repo}: not a model on the Hub: it has no config.json",
                      "Check its name as huggingface.co shows it (ORG/NAME)") from None
    where = f"{repo}: its config.json"
    try:
        judge_config(where, read_config(path), NEEDED)
    except ValueError as e:
        said = str(e).replace(path, where)
        raise Refusal(said, "Pack another revision or a fixed copy of the model: every load reads its shape from "
                            "config.json") from None


def judge_pack(model, out, layout="mma", tables=False):
    """Refuses, before anything is packed, an OUT that cannot take the save (judge_out, or a disk
    without room for it and the space kept free) and a local checkpoint that no load takes
    (judge_source)."""
    place = judge_out(out)
    tensors = judge_source(model)
    need = save_bytes(tensors, layout, tables)
    free = shutil.disk_usage(place).free
    if need and free < need + ROOM_SPARE:
        raise Refusal(f"the disk has {_size_text(free)} left, and the save of {model} writes {_size_text(need)} and "
                      "keeps 1 GiB free beside it",
                      "Free some space, or save on another drive")
