"""The native folders keep their order: a file includes headers of its own folder and of the
folders before it in engine/layers.txt, never of one after it, and nothing of sim/."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
SOURCE_SUFFIXES = {".h", ".cpp", ".cu", ".cuh"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# Where a quoted include is looked for after the including file's own folder, as the build's
# include path has it.
SEARCH_ROOTS = ("engine", "libs", ".")
SCANNED = ("engine", "gpulib", "libs")
# engine/'s own files that belong to no folder.
ENGINE_TOP_FILES = {"main.cpp", "CMakeLists.txt", "layers.txt"}


def read_layers(root: Path) -> list[str]:
    lines = (root / "engine" / "layers.txt").read_text().splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


def folder_of(path: str, layers: list[str]) -> str | None:
    """The table's folder holding a repository path: the longest entry it lies under."""
    best = None
    for layer in layers:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def resolve(root: Path, including_dir: str, header: str) -> str | None:
    for base in (including_dir, *SEARCH_ROOTS):
        candidate = (root / base / header).resolve()
        if candidate.is_file() and candidate.is_relative_to(root):
            return candidate.relative_to(root).as_posix()
    return None


def layering_faults(root: Path) -> list[str]:
    """Every include that reaches a later folder or leaves the table, and every engine file
    outside the table's folders, each as one line."""
    layers = read_layers(root)
    rank = {layer: i for i, layer in enumerate(layers)}
    faults = []
    for top in SCANNED:
        for path in sorted((root / top).rglob("*")):
            if not path.is_file():
                continue
            rel = path.relative_to(root).as_posix()
            own = folder_of(rel, layers)
            if top == "engine" and path.parent == root / "engine":
                if path.name not in ENGINE_TOP_FILES:
                    faults.append(f"{rel}: lies in engine/ outside the folders of engine/layers.txt")
                continue
            if path.suffix not in SOURCE_SUFFIXES:
                continue
            if own is None:
                faults.append(f"{rel}: lies outside the folders of engine/layers.txt")
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(root, path.parent.relative_to(root).as_posix(), match.group(1))
                if target is None:
                    continue  # a header of the system or of a package
                theirs = folder_of(target, layers)
                if theirs is None:
                    faults.append(f"{rel}:{number}: includes {target}, which lies outside the folders of "
                                  f"engine/layers.txt ({own} may use only the folders before it)")
                elif rank[theirs] > rank[own]:
                    faults.append(f"{rel}:{number}: includes {target}: {own} may not use {theirs}, "
                                  f"which comes after it")
    return faults


def test_the_tree_keeps_its_layers():
    faults = layering_faults(ROOT)
    assert not faults, "\n".join(faults)


def test_the_readme_shows_the_same_order():
    readme = (ROOT / "docs" / "layout.md").read_text()
    assert "\n## Layout\n" in readme
    section = readme.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    shown = re.findall(r"^- `([^`]+)/`", section, flags=re.MULTILINE)
    assert shown == [layer for layer in read_layers(ROOT) if (ROOT / layer).is_dir()]


def write_tree(root: Path, files: dict[str, str]) -> Path:
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


LAYERS = "# lowest first\nengine/base\nengine/core\nengine/models\nengine/server\n"


def test_a_made_up_tree_shows_each_kind_of_fault(tmp_path):
    root = write_tree(tmp_path, {
        "engine/layers.txt": LAYERS,
        "engine/main.cpp": '#include "server/server.h"\n',
        "engine/base/text.h": "#pragma once\n",
        "engine/core/engine.h": '#pragma once\n#include <vector>\n#include "base/text.h"\n\n#include "server/server.h"\n',
        "engine/core/engine.cpp": '#include "core/engine.h"\n#include "engine.h"\n',
        "engine/models/dense/model.cpp": '#include "core/engine.h"\n#include "../../base/text.h"\n',
        "engine/server/server.h": '#pragma once\n#include "core/engine.h"\n#include "sim/cuda.h"\n',
        "engine/stray.cpp": "",
        "sim/cuda.h": "#pragma once\n",
        "gpulib/api.cpp": '#include "base/text.h"\n',
    })
    assert layering_faults(root) == [
        "engine/core/engine.h:5: includes engine/server/server.h: engine/core may not use engine/server, "
        "which comes after it",
        "engine/server/server.h:3: includes sim/cuda.h, which lies outside the folders of engine/layers.txt "
        "(engine/server may use only the folders before it)",
        "engine/stray.cpp: lies in engine/ outside the folders of engine/layers.txt",
        "gpulib/api.cpp: lies outside the folders of engine/layers.txt",
    ]


def test_a_made_up_tree_in_order_has_no_fault(tmp_path):
    root = write_tree(tmp_path, {
        "engine/layers.txt": LAYERS,
        "engine/core/engine.h": '#include "base/text.h"\n#include "missing/elsewhere.h"\n',
        "engine/base/text.h": "",
        "engine/server/server.h": '#include "core/engine.h"\n#include "models/dense/model.h"\n',
        "engine/models/dense/model.h": '#include "core/engine.h"\n',
    })
    assert layering_faults(root) == []
