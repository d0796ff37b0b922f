"""Every script under scripts/ answers --help with its usage and stops, before any set-up or build, and
refuses a word it does not take. Each runs from a copy of the folder whose setup only records that it ran,
so that a script that went on would be seen going on, not install anything."""

import shutil
import subprocess
import sys

import pytest

from conftest import ROOT

SCRIPTS = sorted(p.name for p in (ROOT / "scripts").iterdir() if p.is_file() and p.name != "usage.sh")
STUB = """#!/usr/bin/env bash
# A stand-in for the set-up.
echo "setup ran" >> "$(dirname "$0")/../ran.log"
exit 1
"""


@pytest.fixture
def tree(tmp_path):
    shutil.copytree(ROOT / "scripts", tmp_path / "scripts")
    return tmp_path


def start(tree, name, *args):
    if name.endswith(".py"):
        argv = [sys.executable, f"scripts/{name}", *args]
    else:
        argv = ["bash", f"scripts/{name}", *args]
    return subprocess.run(argv, cwd=tree, capture_output=True, text=True, timeout=60,
                          env={"PATH": "/usr/bin:/bin", "HOME": str(tree), "PELK_BUILD": str(tree / "build")})


@pytest.mark.parametrize("name", SCRIPTS)
def test_help_prints_the_usage_and_stops(tree, name):
    if name != "setup":
        (tree / "scripts" / "setup").write_text(STUB)
    for ask in ("--help", "-h"):
        r = start(tree, name, ask)
        assert (r.returncode, r.stderr) == (0, ""), r.stderr
        assert f"scripts/{name}" in r.stdout or "usage:" in r.stdout, r.stdout
    assert sorted(p.name for p in tree.iterdir()) == ["scripts"]  # nothing set up, built or made


@pytest.mark.parametrize("name, args, said", [
    ("test", ["--bogus"], "test: takes no arguments, and was given: --bogus (scripts/test --help)"),
    ("demo", ["now"], "demo: takes no arguments, and was given: now (scripts/demo --help)"),
    ("configure", ["--fast"], "configure: takes one build folder, and was given: --fast (scripts/configure --help)"),
    ("setup", ["--vlm"], "setup: unknown option --vlm (scripts/setup --help)"),
    ("fuzz", ["-x"], "fuzz: unknown option -x (scripts/fuzz --help)"),
])
def test_a_word_the_script_does_not_take_is_refused(tree, name, args, said):
    if name != "setup":
        (tree / "scripts" / "setup").write_text(STUB)
    r = start(tree, name, *args)
    assert (r.returncode, r.stderr) == (2, said + "\n")
    assert sorted(p.name for p in tree.iterdir()) == ["scripts"]
