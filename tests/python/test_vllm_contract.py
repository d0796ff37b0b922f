"""The fake vLLM held to the real vLLM 0.30.0: every name the fake holds is described (kind,
signature, bases, enum members) and checked in .venv-vllm, where the real vLLM is installed; and the
comparer itself is shown to catch a renamed parameter and a missing name."""

import json
import os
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
PRIVATE = ("vllm.config.VllmConfig._get_quantization_config", "vllm.config.model.ModelConfig._verify_quantization")
CUDA_ONLY = ("vllm.v1.attention.backends.fa_utils.flash_attn_varlen_func",
             "vllm.v1.attention.backends.fa_utils.get_scheduler_metadata")


def check(tmp_path, fake, known=()):
    asked = tmp_path / "fake.json"
    asked.write_text(json.dumps({"fake": fake, "known": list(known)}))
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
    assert check(tmp_path, fake, CUDA_ONLY) == []


REAL_MODULE = '''
import enum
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

# the same with a name the real one lacks, one it has left out, a renamed parameter and a gap
FAKE_MODULE = (REAL_MODULE.replace("    OFF = 0\n", "").replace("revision=None", "rev=None")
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
    assert surface.compare(fake, real) == [
        "lib.Config.shape: not in the real package",
        "lib.load: signature (path, rev=None) in the fake, (path, revision=None) in the real package",
        "lib.gone: not in the real package",
    ]
    assert surface.compare(fake, real, known=("lib.gone", "lib.Config.shape")) == [
        "lib.load: signature (path, rev=None) in the fake, (path, revision=None) in the real package"]
