"""The KV tables of the lossless KV cache: the file that holds a model's base tables and its meta.

A tables file is a compressed NumPy archive with the members "layers", "k", "v", "meta" (JSON text
with its keys sorted) and, optionally, "counts". It is written once under a temporary name and
renamed into place in one step, so a reader sees the old file or the new one, never a part.

Importing this module loads only the standard library: NumPy comes in with `save` and `Tables`.
"""

import json
import os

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
