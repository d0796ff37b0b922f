"""The package as a distribution: a wheel of a copy of the sources installs into a new, empty
virtual environment, whose `pelk` command and `import pelk_gpu` work from a folder outside the
repository; its metadata names the console script, asks for versions the pinned set satisfies,
and points vLLM at no module that is missing.

The wheel goes in without its dependencies: installing torch again takes minutes, and neither
`pelk --help` nor the import needs it. The dependencies are checked against the pinned set instead."""
import json
import os
import shutil
import subprocess
import sys
import tomllib

import pytest
from packaging.requirements import Requirement

from conftest import ROOT

PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())


def run(*args, cwd, **kw):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "VIRTUAL_ENV")}
    r = subprocess.run([str(a) for a in args], cwd=cwd, env=env, capture_output=True, text=True, timeout=300, **kw)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """(the new environment's python, a folder outside the repository)"""
    place = tmp_path_factory.mktemp("wheel")
    src = place / "src"
    src.mkdir()
    for name in ("pyproject.toml", "README.md"):
        shutil.copy(ROOT / name, src / name)
    shutil.copytree(ROOT / "pelk_gpu", src / "pelk_gpu", ignore=shutil.ignore_patterns("__pycache__"))
    run(sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation", "-w", place / "dist", src,
        cwd=place)
    [wheel] = (place / "dist").glob("pelk-*.whl")
    run(sys.executable, "-m", "venv", place / "env", cwd=place)
    python = place / "env" / "bin" / "python"
    run(python, "-m", "pip", "install", "-q", "--no-deps", "--no-index", wheel, cwd=place)
    away = place / "elsewhere"
    away.mkdir()
    return python, away


def test_pelk_command_prints_the_usage_from_outside_the_repository(installed):
    python, away = installed
    out = run(python.parent / "pelk", "--help", cwd=away)
    assert out.startswith("usage: pelk ")
    assert "pelk fit MODEL" in out and "python -m pelk_gpu" not in out


def test_the_package_imports_from_the_environment(installed):
    python, away = installed
    out = run(python, "-c", "import pelk_gpu; print(pelk_gpu.__file__); print(pelk_gpu.__version__)", cwd=away)
    where, version = out.split()
    assert where.startswith(str(python.parent.parent)) and version == "0.31.1"


def test_pip_show_names_the_console_script(installed):
    python, away = installed
    out = run(python, "-m", "pip", "show", "--verbose", "pelk", cwd=away)
    assert "Version: 0.31.1" in out
    assert "[console_scripts]\n  pelk = pelk_gpu._console:console" in out


METADATA = """
import json
from importlib import metadata
d = metadata.distribution("pelk")
print(json.dumps({"requires": d.requires, "python": d.metadata["Requires-Python"],
                  "urls": d.metadata.get_all("Project-URL"),
                  "entries": [[e.group, e.name, e.value] for e in d.entry_points]}))
"""


@pytest.fixture(scope="module")
def metadata(installed):
    python, away = installed
    return json.loads(run(python, "-c", METADATA, cwd=away))


def pinned():
    pins = {}
    for line in (ROOT / "requirements.txt").read_text().splitlines():
        if "==" in line and not line.startswith("#"):
            name, version = line.split("==")
            pins[name.strip().lower().replace("_", "-")] = version.strip()
    return pins


def test_the_pinned_set_satisfies_the_dependencies(metadata):
    pins = pinned()
    plain = [Requirement(r) for r in metadata["requires"] if "extra ==" not in r]
    assert {r.name.lower().replace("_", "-") for r in plain} == {"torch", "numpy", "safetensors", "huggingface-hub",
                                                                "transformers"}
    for r in plain:
        assert r.specifier.contains(pins[r.name.lower().replace("_", "-")]), (str(r), pins)
    assert metadata["python"] == ">=3.11"


def test_the_vllm_extra_takes_the_release_line_the_plugins_are_written_for(metadata):
    [vllm] = [Requirement(r) for r in metadata["requires"] if "extra ==" in r]
    assert vllm.name == "vllm" and vllm.marker.evaluate({"extra": "vllm"})
    assert [v for v in ("0.29.9", "0.30.0", "0.30.2", "0.31.0") if vllm.specifier.contains(v)] == ["0.30.0", "0.30.2"]


def test_every_entry_point_is_there_and_vllm_is_told_of_no_missing_module(installed, metadata):
    python, away = installed
    assert "vllm.general_plugins" in PYPROJECT["project"]["entry-points"]
    for group, name, value in metadata["entries"]:
        module, _, attr = value.partition(":")
        if group == "vllm.general_plugins":  # it imports vllm: only its module is looked for here
            run(python, "-c", f"import importlib.util, sys; sys.exit(importlib.util.find_spec({module!r}) is None)",
                cwd=away)
        else:
            run(python, "-c", f"import {module}; {module}.{attr}", cwd=away)
