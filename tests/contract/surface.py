"""Describes the public surface of a Python package, name by name, and compares two descriptions.

A description maps a dotted name ("vllm.config.VllmConfig.model_config") to what it is there:
its kind (module, class, function, method, classmethod, staticmethod, property, enum member,
constant, field of a dataclass, or attribute: an instance attribute that the class, or a base,
assigns as `self.<name>` in its source), a signature for what can be called (each parameter's
name, kind and default, annotations aside), the bases of a class among the described classes and
the members of an enumeration. It runs in both interpreters of the contract test, so it uses the
standard library alone.
"""

import dataclasses
import enum
import importlib
import inspect
import pkgutil
import re
import types

SIMPLE = (type(None), bool, int, float, str)
DUNDERS = ("__init__", "__call__")


def _default(v):
    if v is inspect.Parameter.empty:
        return None
    if isinstance(v, enum.Enum):
        return f"{type(v).__name__}.{v.name}"
    if isinstance(v, SIMPLE) or isinstance(v, tuple) and all(isinstance(x, SIMPLE) for x in v):
        return repr(v)
    return f"<{type(v).__name__}>"


def signature(f):
    """[[name, kind, default], ...] of a callable; None when it has no signature to read."""
    try:
        s = inspect.signature(f, follow_wrapped=True)
    except (TypeError, ValueError):
        return None
    return [[p.name, p.kind.name, _default(p.default)] for p in s.parameters.values()]


def resolve(path):
    """The object at a dotted path: the longest importable module, then attributes."""
    parts = path.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:cut]))
        except ImportError:
            if cut == 1:
                raise
            continue
        owner = None
        for name in parts[cut:]:
            owner, obj = obj, _lookup(obj, name)
        return owner, obj
    raise ImportError(path)


class Missing(Exception):
    pass


def _lookup(obj, name):
    if isinstance(obj, type):
        for c in obj.__mro__:
            if name in vars(c):
                return vars(c)[name]
        if name in _fields(obj) or _assigned(obj, name):
            return _Instance(obj, name)
        if hasattr(obj, name):
            return getattr(obj, name)
        raise Missing(name)
    if not hasattr(obj, name):
        raise Missing(name)
    return getattr(obj, name)


class _Instance:
    """Stands for an attribute that exists on the instances of a class, not on the class."""

    def __init__(self, cls, name):
        self.cls, self.name = cls, name


def _fields(cls):
    try:
        return {f.name for f in dataclasses.fields(cls)}
    except TypeError:
        return set()


def _source(c):
    try:
        return inspect.getsource(c)
    except (OSError, TypeError):
        return ""


def _field_default(cls, name):
    """What a dataclass field holds when its constructor is not given it, described as a parameter's
    default is (an empty container that a factory makes is shown as such); None when it must be given."""
    f = next(f for f in dataclasses.fields(cls) if f.name == name)
    default, factory = f.default, f.default_factory
    if type(default).__name__ == "FieldInfo":  # a pydantic field: its own default or factory
        default = getattr(default, "default", dataclasses.MISSING)
        factory = getattr(f.default, "default_factory", None) or dataclasses.MISSING
        if type(default).__name__ == "PydanticUndefinedType":
            default = dataclasses.MISSING
    if default is not dataclasses.MISSING:
        return _default(default)
    if factory is dataclasses.MISSING:
        return None
    try:
        made = factory()
    except Exception as e:
        return f"<{type(e).__name__} from its factory>"
    if isinstance(made, (dict, list, set, tuple)) and not made:
        return repr(made)
    return _default(made)


def _assigned(cls, name, own=False):
    """Whether the class (or, unless `own`, a base) assigns self.<name> in its source."""
    pattern = re.compile(r"\bself\." + re.escape(name) + r"\s*(:[^=\n]*)?=(?!=)")
    for c in ([cls] if own else cls.__mro__):
        if c is not object and pattern.search(_source(c)):
            return True
    return False


def describe_one(path, classes=()):
    """The description of one dotted name, or {"kind": "missing"}. `classes` are the dotted names of
    the described classes, among which a class's bases are named."""
    try:
        owner, obj = resolve(path)
    except (ImportError, Missing):
        return {"kind": "missing"}
    except Exception as e:  # a module that fails to import here (a CUDA-only one) is reported as such
        return {"kind": "broken", "error": f"{type(e).__name__}: {e}"}
    d = _kind(owner, obj, path.rsplit(".", 1)[-1])
    if d["kind"] == "class":
        d["bases"] = sorted(b for b in classes if b != path and _is_sub(obj, b))
        if issubclass(obj, enum.Enum):
            d["enum"] = [m.name for m in obj]
    return d


def _is_sub(cls, base_path):
    try:
        _, base = resolve(base_path)
    except Exception:
        return False
    return isinstance(base, type) and base is not cls and issubclass(cls, base)


def _kind(owner, obj, name):
    if isinstance(obj, _Instance):
        if name in _fields(obj.cls):
            return {"kind": "field", "default": _field_default(obj.cls, name)}
        return {"kind": "attribute"}
    if isinstance(owner, type):
        if name in _fields(owner):
            return {"kind": "field", "default": _field_default(owner, name)}
        if isinstance(obj, classmethod):
            return {"kind": "classmethod", "signature": signature(obj.__func__)}
        if isinstance(obj, staticmethod):
            return {"kind": "staticmethod", "signature": signature(obj.__func__)}
        if isinstance(obj, property):
            return {"kind": "property"}
        if isinstance(obj, enum.Enum):
            return {"kind": "enum member"}
        if inspect.isfunction(obj):
            return {"kind": "method", "signature": signature(obj)}
    if isinstance(obj, types.ModuleType):
        return {"kind": "module"}
    if inspect.ismethod(obj):
        return {"kind": "method", "signature": signature(obj)}
    if isinstance(obj, type):
        return {"kind": "class"}
    if inspect.isfunction(obj) or inspect.isbuiltin(obj):
        return {"kind": "function", "signature": signature(obj)}
    if isinstance(obj, enum.Enum):
        return {"kind": "enum member"}
    d = {"kind": "constant"}
    if isinstance(obj, SIMPLE):
        d["type"] = type(obj).__name__
    return d


def describe(paths):
    """The descriptions of all `paths`."""
    classes = [p for p in paths if _is_class(p)]
    return {p: describe_one(p, classes) for p in paths}


def _is_class(path):
    try:
        return isinstance(resolve(path)[1], type)
    except Exception:
        return False


# ---- the names a package defines ------------------------------------------------------------------

def names(package):
    """The public dotted names of an imported package: its modules (those whose names have no
    leading underscore), what each defines or takes from the package itself, and the public
    members of each class: methods, properties, enum members, dataclass fields and the attributes
    its own source assigns to self."""
    root = importlib.import_module(package)
    out = [package]
    mods = [root] + [importlib.import_module(m.name) for m in pkgutil.walk_packages(root.__path__, package + ".")
                     if not any(part.startswith("_") for part in m.name.split("."))]
    for mod in mods:
        if mod is not root:
            out.append(mod.__name__)
        defined = dict(vars(mod))
        if "__dir__" in defined:  # names a module answers through its __getattr__
            defined.update((n, getattr(mod, n)) for n in mod.__dir__() if n not in defined)
        for name, v in defined.items():
            if name.startswith("_") and name != "__version__" or isinstance(v, types.ModuleType):
                continue
            home = getattr(v, "__module__", None) or ""
            own = home == mod.__name__ or hasattr(mod, "__path__") and home.startswith(mod.__name__ + ".")
            if (inspect.isclass(v) or inspect.isfunction(v)) and not own:
                continue  # a name the module imported from elsewhere (a package may pass on its own)
            path = f"{mod.__name__}.{name}"
            out.append(path)
            if inspect.isclass(v):
                out.extend(f"{path}.{m}" for m in _members(v))
    return list(dict.fromkeys(out))


def _members(cls):
    own = vars(cls)
    found = []
    if issubclass(cls, enum.Enum):
        return [m.name for m in cls]
    fields = _fields(cls)
    for name, v in own.items():
        if name.startswith("_") and name not in DUNDERS:
            continue
        if name in ("__init__",) and fields:
            continue  # a dataclass's generated constructor: its fields are described instead
        if isinstance(v, (classmethod, staticmethod, property)) or inspect.isfunction(v) or name in fields:
            found.append(name)
    found.extend(f for f in fields if f not in found and not f.startswith("_") and f in _own_fields(cls))
    found.extend(sorted(set(re.findall(r"\bself\.([a-zA-Z]\w*)\s*(?::[^=\n]*)?=(?!=)", _source(cls))) - set(found)
                        - set(dir(cls))))
    return found


def _own_fields(cls):
    bases = set()
    for b in cls.__mro__[1:]:
        bases |= _fields(b)
    return _fields(cls) - bases


# ---- comparing ----------------------------------------------------------------------------------

def compare(fake, real, known=(), resolved=()):
    """The differences of the fake's description from the real one's, as sentences; a name listed in
    `known` may be missing from the real side (bound only where the real package finds CUDA). A field's
    default is compared where the fake describes one and the real package has one, except for the
    fields in `resolved` (whose default the real package replaces before anyone reads it)."""
    problems = []
    for path, f in fake.items():
        r = real.get(path, {"kind": "missing"})
        if r["kind"] in ("missing", "broken"):
            if path not in known:
                why = f" ({r['error']})" if r["kind"] == "broken" else ""
                problems.append(f"{path}: not in the real package{why}")
            continue
        if f["kind"] != r["kind"]:
            problems.append(f"{path}: a {f['kind']} in the fake, a {r['kind']} in the real package")
            continue
        if f.get("signature") != r.get("signature") and f["kind"] not in ("class", "constant"):
            problems.append(f"{path}: signature {_sig(f.get('signature'))} in the fake, "
                            f"{_sig(r.get('signature'))} in the real package")
        if ("default" in f and r.get("default") is not None and f["default"] != r["default"]
                and path not in resolved):
            problems.append(f"{path}: default {f.get('default') or '(none)'} in the fake, "
                            f"{r.get('default') or '(none)'} in the real package")
        for key in ("enum", "type"):
            if key in f and f[key] != r.get(key) and not (key == "enum" and set(f[key]) <= set(r.get(key) or ())):
                problems.append(f"{path}: {key} {f[key]} in the fake, {r.get(key)} in the real package")
        missing = set(f.get("bases", ())) - set(r.get("bases", ()))
        if missing:
            problems.append(f"{path}: the fake derives it from {', '.join(sorted(missing))}, the real package not")
    return problems


def _sig(s):
    if s is None:
        return "(none)"
    marks = {"POSITIONAL_ONLY": "/", "VAR_POSITIONAL": "*", "VAR_KEYWORD": "**", "KEYWORD_ONLY": "kw "}
    return "(" + ", ".join(f"{marks.get(k, '')}{n}{'=' + d if d is not None else ''}" for n, k, d in s) + ")"
