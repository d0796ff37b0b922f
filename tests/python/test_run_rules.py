"""The suite's own rules, run on a small suite of their own with the suite's conftest: under CI a skip
for a missing part of the build fails and one for what the machine lacks stays a skip; each xdist
worker has caches of its own, never the user's; a file's tests stay on one worker."""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT

CASES = textwrap.dedent("""
    import pytest

    def test_runs():
        pass

    def test_without_a_tool():
        pytest.skip("tool_x is not built")

    @pytest.mark.skipif(True, reason="needs the library built")
    def test_without_a_library():
        pass

    def test_on_a_smaller_machine():
        pytest.skip("this machine does not run AVX-512F")

    @pytest.mark.xfail(reason="known", strict=True)
    def test_expected_to_fail():
        assert False
""")

MISSING_MODULE = "import pytest\nnot_here = pytest.importorskip('no_such_module_here')\n\ndef test_x():\n    pass\n"

WHERE = textwrap.dedent("""
    import json, os
    import pytest

    @pytest.mark.parametrize("case", ["a", "b"])
    def test_where(case):
        names = ("PELK_CACHE", "HF_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "TMUX_TMPDIR")
        with open(os.path.join(os.environ["OUT"], f"{__name__}-{case}.json"), "w") as f:
            json.dump({"worker": os.environ.get("PYTEST_XDIST_WORKER"), **{n: os.environ[n] for n in names}}, f)
""")


def suite(tmp_path, files):
    tmp_path.mkdir(exist_ok=True)
    (tmp_path / "conftest.py").write_text((ROOT / "tests" / "conftest.py").read_text())
    shutil.copy(ROOT / "pytest.ini", tmp_path / "pytest.ini")
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    return tmp_path


def pytest_in(folder, *args, **env):
    clean = {k: v for k, v in os.environ.items()
             if k not in ("CI", "PYTEST_XDIST_WORKER", "PYTEST_ADDOPTS", "PELK_TEST_FOLDERS")}
    r = subprocess.run([sys.executable, "-m", "pytest", "-q", *args, "."], cwd=folder,
                       env={**clean, **env}, capture_output=True, text=True, timeout=300)
    return r.returncode, r.stdout


CI_SKIP = "skipped under CI, where the whole build and its tools are present: "


@pytest.mark.parametrize("ci, code, lines", [
    ("", 0, ["SKIPPED [1] test_cases.py:8: tool_x is not built", "SKIPPED [1] test_cases.py:10: needs the library built",
             "SKIPPED [1] test_cases.py:15: this machine does not run AVX-512F",
             "1 passed, 3 skipped, 1 xfailed in "]),
    ("true", 1, ["SKIPPED [1] test_cases.py:15: this machine does not run AVX-512F",
                 "ERROR test_cases.py::test_without_a_library - " + CI_SKIP + "needs the library built",
                 "FAILED test_cases.py::test_without_a_tool - " + CI_SKIP + "tool_x is not built",
                 "1 failed, 1 passed, 1 skipped, 1 xfailed, 1 error in "]),
])
def test_skips_under_ci(tmp_path, ci, code, lines):
    got, out = pytest_in(suite(tmp_path, {"test_cases.py": CASES}), "-rA", CI=ci)
    assert got == code, out
    for line in lines:
        assert any(o.startswith(line) for o in out.splitlines()), (line, out)


def test_a_module_skipped_at_collection_is_an_error_under_ci(tmp_path):
    folder = suite(tmp_path, {"test_missing.py": MISSING_MODULE})
    code, out = pytest_in(folder, "-rA")
    assert code == 5 and "1 skipped" in out, out  # 5: no test ran
    code, out = pytest_in(folder, "-rA", CI="1")
    assert code != 0 and "no_such_module_here" in out and "1 error" in out, out


def test_each_worker_has_folders_of_its_own(tmp_path):
    names = ("one", "two", "three", "four")
    folder = suite(tmp_path / "suite", {f"test_{name}.py": WHERE for name in names})
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    code, out = pytest_in(folder, "-n", "2", OUT=str(out_dir))
    assert code == 0, out
    seen = {p.stem: json.loads(p.read_text()) for p in out_dir.iterdir()}
    assert len(seen) == 8
    workers = {}
    for name in names:
        a, b = seen[f"test_{name}-a"], seen[f"test_{name}-b"]
        assert a == b, "a file's tests ran on one worker, with its folders"
        workers[a.pop("worker")] = a
    assert sorted(workers) == ["gw0", "gw1"]
    first, second = workers.values()
    assert set(first.values()).isdisjoint(second.values())
    home = os.path.expanduser("~")
    assert not any(p.startswith(home + os.sep) for p in [*first.values(), *second.values()])
