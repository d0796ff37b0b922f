"""The README and the pages of docs/: every page they point to is there, and every command they show is
run, here or by the test named beside it."""

import os
import re
import shlex
import subprocess

import pytest

from conftest import BUILD, ROOT

PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# The commands the pages show, by their first words, and what runs them: "here" for this file's own
# run of them, or the file whose tests run them.
COVERED = {
    "scripts/demo": "tests/python/test_docs.py::test_the_demo",
    "scripts/test": ".ci/run",
    "scripts/setup --help": "here",
    ".venv/bin/pelk --help": "here",
    ".venv/bin/pelk doctor": "here",
    "build/engine/pelk-engine --help": "here",
    "export LD_LIBRARY_PATH=$PWD/build/sim": "here",
    ".venv/bin/pelk run": "tests/e2e/test_engine_handoff.py",
    "cmake -S . -B build-asan": "tests/python/test_streaming_prefill.py",
    "scripts/fuzz": "tests/fuzz/CMakeLists.txt",
}


def shown_commands():
    """(page, command) for each line of the pages' indented code blocks, without its comment (what a
    command prints is shown in fenced blocks)."""
    found = []
    for page in PAGES:
        block = False
        for line in page.read_text().splitlines():
            if line.startswith("    ") and (block or not line.strip().startswith("-")):
                block = True
                command = line.strip().split("  #", 1)[0].strip()
                if command and not command.startswith(("+ ", "demo:", "usage:")) and page.name != "state.md":
                    found.append((page.name, command))
            elif line.strip():
                block = False
    return found


def covering(command):
    keys = [k for k in COVERED if command == k or command.startswith(k + " ")]
    return COVERED[max(keys, key=len)] if keys else None


def test_every_page_pointed_to_is_there():
    for page in PAGES:
        for target in re.findall(r"\]\(([^)#]+)\)", page.read_text()):
            assert (page.parent / target).exists(), f"{page.name} points to {target}, which is not there"


def test_every_command_shown_is_run_by_a_test():
    missing = [f"{page}: {command}" for page, command in shown_commands() if covering(command) is None]
    assert not missing, "commands no test runs:\n" + "\n".join(missing)
    for place in set(COVERED.values()) - {"here"}:
        assert (ROOT / place.split("::")[0]).exists(), place


def test_the_readme_is_read_in_five_minutes():
    readme = (ROOT / "README.md").read_text()
    assert len(readme.splitlines()) <= 80
    assert "scripts/demo" in readme.split("\n## ", 2)[1] and "minutes" in readme


ENGINE = BUILD / "engine" / "pelk-engine"


@pytest.mark.parametrize("command", [c for _, c in shown_commands() if covering(c) == "here"])
def test_a_command_shown(command, tmp_path):
    if ("pelk-engine" in command or "build/sim" in command) and not ENGINE.exists():
        pytest.skip("pelk-engine is not built")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("PELK_", "HF_"))}
    env.update(HOME=str(tmp_path), PELK_CACHE=str(tmp_path / "cache"), HF_HUB_OFFLINE="1", PYTHONPATH=str(ROOT))
    words = command.replace("$PWD/build/", f"{BUILD}/").replace("$PWD", str(ROOT))
    words = re.sub(r"(?<![\w/])build/", f"{BUILD}/", words)
    if words.startswith("export "):
        assigned = dict(a.split("=", 1) for a in shlex.split(words)[1:])
        assert all(os.path.exists(p.split(":")[0]) for p in assigned.values()), assigned
        return
    if words.startswith(".venv/bin/pelk"):
        words = words.replace(".venv/bin/pelk", f"{shlex.quote(os.sys.executable)} -m pelk_gpu", 1)
    r = subprocess.run(words, shell=True, cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
    # doctor's status says whether this computer is ready; what matters here is that it answers.
    assert r.returncode in ((0, 1) if command.endswith(" doctor") else (0,)), r.stderr
    assert "Traceback" not in r.stderr and r.stdout


@pytest.mark.slow
def test_the_demo(tmp_path):
    """The README's first command, whole: it answers its prompt (a few minutes on the simulated device)."""
    env = dict(os.environ, PELK_CACHE=str(tmp_path / "cache"), PELK_BUILD=str(BUILD))
    r = subprocess.run(["bash", "scripts/demo"], cwd=ROOT, env=env, capture_output=True, text=True, timeout=1800)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr[-3000:]
    assert "the simulated device" in r.stdout or "its GPU" in r.stdout
    assert "demo: done in" in r.stdout
