"""The fake vLLM held to the real vLLM 0.30.0: every name the fake holds is described (kind,
signature, bases, enum members, the defaults of the fields the plug-in reads, by attribute or by
name) and checked in .venv-vllm, where the real vLLM is installed; and the comparer itself is shown
to catch a renamed parameter and a missing name."""

import json
import os
import re
import subprocess
import sys

import pytest

from tests.conftest import ROOT

sys.path.insert(0, str(ROOT / "tests" / "contract"))
sys.path.insert(0, str(ROOT / "tests" / "fakes" / "vllm"))
import fakevllm  # noqa: E402
import surface  # noqa: E402

REAL = ROOT / ".venv-vllm" / "bin" / "python"
SCRIPT = ROOT / "tests" / "contract" / "vllm_surface.py"
# Names vLLM binds only where it finds CUDA.
# Private names of vLLM's that the fake mirrors because vLLM's own order runs through them.
PRIVATE = ("vllm.config.VllmConfig._get_quantization_config", "vllm.config.model.ModelConfig._verify_quantization",
           "vllm.v1.engine.input_processor.InputProcessor._validate_model_input",
           # the scheduler hooks of the lossless KV cache
           "vllm.v1.core.sched.scheduler.Scheduler._preempt_request")
CUDA_ONLY = ("vllm.v1.attention.backends.fa_utils.flash_attn_varlen_func",
             "vllm.v1.attention.backends.fa_utils.get_scheduler_metadata")
# Fields whose default vLLM replaces while it builds its configuration, before the plug-in's readers
# of them run (the engine arguments' usage context, VllmConfig's own post-init and the platform's
# check): the fake holds the value a run sees there. The block size is read at configuration time
# too, where the plug-in takes vLLM's None.
RESOLVED = ("vllm.config.CacheConfig.block_size", "vllm.config.SchedulerConfig.max_num_batched_tokens",
            "vllm.config.SchedulerConfig.max_num_seqs", "vllm.config.SchedulerConfig.async_scheduling",
            "vllm.config.CompilationConfig.mode", "vllm.config.CompilationConfig.backend",
            "vllm.config.CompilationConfig.cudagraph_mode")
PLUGIN = "\n".join(p.read_text() for p in (ROOT / "pelk_gpu").glob("*.py"))


def read_by_the_plugin(path):
    """Whether the plug-in reads the field: as an attribute, or by its name (getattr, hasattr, a mapping)."""
    name = re.escape(path.rsplit(".", 1)[1])
    return re.search(r"\." + name + r"\b|[\"']" + name + r"[\"']", PLUGIN) is not None


def check(tmp_path, fake, known=(), resolved=()):
    asked = tmp_path / "fake.json"
    asked.write_text(json.dumps({"fake": fake, "known": list(known), "resolved": list(resolved)}))
    run = subprocess.run([str(REAL), str(SCRIPT), str(asked)], capture_output=True, text=True, timeout=900)
    assert run.stdout, run.stderr[-3000:]
    return json.loads(run.stdout)["problems"]


def test_the_fake_is_the_real_vllm_s_surface(tmp_path):
    if not REAL.exists():
        if os.environ.get("CI") == "true":
            pytest.fail(f"{REAL} is missing: scripts/setup makes it")
        pytest.skip(f"{REAL} is missing: scripts/setup makes it")
    fakevllm.install()
    names = surface.names("vllm") + list(PRIVATE)
    fake = surface.describe(names)
    assert fake["vllm.config.VllmConfig._get_quantization_config"]["kind"] == "staticmethod"
    assert "vllm.config.VllmConfig.additional_config" in fake and len(fake) > 250
    # the defaults of the fields the plug-in reads are the real vLLM's
    for path, d in fake.items():
        if d["kind"] == "field" and not read_by_the_plugin(path):
            del d["default"]
    assert fake["vllm.config.AttentionConfig.backend_per_kind"] == {"kind": "field", "default": "{}"}
    # a field the plug-in reads by getattr alone is held to the real default too
    assert fake["vllm.config.CacheConfig.gpu_memory_utilization"] == {"kind": "field", "default": "0.92"}
    assert check(tmp_path, fake, CUDA_ONLY, RESOLVED) == []


REAL_MODULE = '''
import dataclasses
import enum
@dataclasses.dataclass
class Options:
    kinds: dict = dataclasses.field(default_factory=dict)
    size: int = 16
class Mode(enum.Enum):
    ON = 1
    OFF = 0
class Base:
    def get(self, layer, prefix=""):
        pass
class Config(Base):
    def __init__(self, size, *, dtype=None):
        self.size = size
    @classmethod
    def make(cls, config):
        pass
def load(path, revision=None):
    pass
'''

# the same with a name the real one lacks, one it has left out, a renamed parameter, a default of
# its own and a gap
FAKE_MODULE = (REAL_MODULE.replace("    OFF = 0\n", "").replace("dataclasses.field(default_factory=dict)", "None").replace("revision=None", "rev=None")
               .replace("self.size = size\n", "self.size = size\n        self.shape = None\n")
               + "def gone():\n    pass\n")


def test_the_comparer_catches_a_renamed_parameter_and_a_gap(tmp_path, monkeypatch):
    for side, text in (("real", REAL_MODULE), ("fake", FAKE_MODULE)):
        (tmp_path / side / "lib").mkdir(parents=True)
        (tmp_path / side / "lib" / "__init__.py").write_text(text)

    def describe(side):
        monkeypatch.syspath_prepend(str(tmp_path / side))
        for name in [n for n in sys.modules if n == "lib" or n.startswith("lib.")]:
            del sys.modules[name]
        try:
            return surface.describe(surface.names("lib"))
        finally:
            sys.path.remove(str(tmp_path / side))
            del sys.modules["lib"]

    fake = describe("fake")
    assert fake["lib.Config.shape"] == {"kind": "attribute"}
    assert fake["lib.Config"]["bases"] == ["lib.Base"] and fake["lib.Mode"]["enum"] == ["ON"]
    monkeypatch.syspath_prepend(str(tmp_path / "real"))
    real = surface.describe(list(fake))
    del sys.modules["lib"]
    assert fake["lib.Options.kinds"] == {"kind": "field", "default": "None"} and real["lib.Options.kinds"]["default"] == "{}"
    assert surface.compare(fake, real) == [
        "lib.Options.kinds: default None in the fake, {} in the real package",
        "lib.Config.shape: not in the real package",
        "lib.load: signature (path, rev=None) in the fake, (path, revision=None) in the real package",
        "lib.gone: not in the real package",
    ]
    assert surface.compare(fake, real, known=("lib.gone", "lib.Config.shape"), resolved=("lib.Options.kinds",)) == [
        "lib.load: signature (path, rev=None) in the fake, (path, revision=None) in the real package"]


# ---- the plug-in in the real vLLM ------------------------------------------------------------------

LOADED = r'''
import json, os, pickle, sys
sys.path[:0] = sys.argv[1:3]
from vllm.plugins import load_general_plugins
load_general_plugins()
from vllm.config.model import ModelConfig
from vllm.model_executor.layers.quantization import get_quantization_config
from vllm.model_executor.model_loader import base_loader
from pelk_gpu import vllm_adapter as va
from pelk_gpu import vllm_weights as vw
found = {"pelk": get_quantization_config("pelk") is va.PelkConfig,
         "loader": getattr(base_loader.process_weights_after_loading, "pelk", False),
         "nvfp4": getattr(ModelConfig.is_nvfp4_quantized, "pelk", False)}
picked = {}
for cfg in json.loads(sys.argv[4]):
    obj = vw.config(cfg)
    picked[cfg["quant_method"]] = [vw.claims(cfg), type(obj).pelk_inner is get_quantization_config(cfg["quant_method"]),
                                   type(obj).__name__]
    with open(os.path.join(sys.argv[3], cfg["quant_method"] + ".pickle"), "wb") as f:
        pickle.dump(obj, f)
print(json.dumps({"found": found, "picked": picked}))
'''

UNPICKLED = r'''
import json, pickle, sys
sys.path.insert(0, sys.argv[1])
objs = []
for path in sys.argv[2:]:
    with open(path, "rb") as f:
        objs.append(pickle.load(f))
from pelk_gpu import vllm_weights as vw
print(json.dumps([[type(o).__name__, isinstance(o, vw.PelkQuantConfig), o.pelk_method, o.pelk.quantized] for o in objs]))
'''

CHECKPOINTS = [{"quant_method": "fp8", "activation_scheme": "dynamic"},
               {"quant_method": "modelopt", "quantization": {"quant_algo": "FP8", "exclude_modules": ["lm_head"]}}]


def test_the_real_vllm_loads_the_plug_in_by_its_entry_point(tmp_path):
    """vLLM's own plug-in loader in .venv-vllm finds the entry point that pyproject.toml declares
    (from the package's metadata there, or from a copy of it on the path), and pickled configurations of
    pre-quantised checkpoints come back in a fresh process."""
    if not REAL.exists():
        pytest.skip(f"{REAL} is missing: scripts/setup makes it")
    import tomllib
    entries = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["entry-points"]["vllm.general_plugins"]
    info = tmp_path / "pelk_entry-0.dist-info"
    info.mkdir()
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: pelk-entry\nVersion: 0\n")
    (info / "entry_points.txt").write_text("[vllm.general_plugins]\n" +
                                           "".join(f"{k} = {v}\n" for k, v in entries.items()))
    have = subprocess.run([str(REAL), "-c", "import importlib.metadata as m; print(any(e.value == "
                           "'pelk_gpu.vllm_register:register' for e in m.entry_points(group='vllm.general_plugins')))"],
                          capture_output=True, text=True, timeout=300)
    extra = str(tmp_path) if have.stdout.strip() != "True" else str(ROOT)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    run = subprocess.run([str(REAL), "-c", LOADED, str(ROOT), extra, str(tmp_path), json.dumps(CHECKPOINTS)],
                         capture_output=True,
                         text=True, timeout=900, env=env, cwd=tmp_path)
    assert run.returncode == 0, run.stderr[-3000:]
    got = json.loads(run.stdout.strip().splitlines()[-1])
    assert got["found"] == {"pelk": True, "loader": True, "nvfp4": True}
    want = []
    for cfg in CHECKPOINTS:
        claims, inner, name = got["picked"][cfg["quant_method"]]
        assert claims and inner and name.startswith("PelkQuant"), cfg
        want.append([name, True, cfg["quant_method"], True])
    back = subprocess.run([str(REAL), "-c", UNPICKLED, str(ROOT)] +
                          [str(tmp_path / (cfg["quant_method"] + ".pickle")) for cfg in CHECKPOINTS],
                          capture_output=True, text=True, timeout=900, env=env, cwd=tmp_path)
    assert back.returncode == 0, back.stderr[-3000:]
    assert json.loads(back.stdout.strip().splitlines()[-1]) == want
