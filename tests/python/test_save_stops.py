"""A save stopped in the middle of any of its files, by a disk that fills up there, leaves the save
that stood in its folder before (whole, and verifying) or, in a folder that held none, no manifest:
a folder with a pelk.json is always a whole save. Both writers: the engine's (its save tool) and
the package's (its writer in a process of its own, and `python -m pelk_gpu pack`). The disk is the
test build's preloaded write shim, which cuts the write that passes the room it is given."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD, ROOT
from tests.fixtures.full_disk import full_disk, stages
from tests.fixtures.tiny_models import make_tiny_model

TOOL = BUILD / "tests" / "engine" / "packer" / "save_tool"
ENGINE = BUILD / "engine" / "pelk-engine"
SIM = BUILD / "sim"
LIB = BUILD / "gpulib" / "libpelk_gpu_cuda13.so"


def tree(directory):
    return {p.name: p.read_bytes() for p in sorted(directory.iterdir())} if directory.exists() else {}


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    root = tmp_path_factory.mktemp("stops")
    return root, make_tiny_model("qwen3", root / "old-model", seed=1), make_tiny_model("qwen3", root / "model")


def engine_pack(model, out, env=None):
    return subprocess.run([str(TOOL), "pack", str(model), str(out), "mma"], capture_output=True, text=True,
                          timeout=300, env={**os.environ, **(env or {})})


def test_the_engine_writer_stopped_at_each_file(models):
    """(The engine's writer keeps a current save it finds in its folder, so it is stopped in a new
    folder here: a stop leaves no manifest, and the next packing there makes the whole save.)"""
    root, _, model = models
    if not TOOL.exists() or not ENGINE.exists():
        pytest.fail("save_tool and pelk-engine must be built")
    disk = root / "engine" / "disk"
    log = root / "engine" / "log"
    assert engine_pack(model, disk / "first", full_disk(disk, log=log)).stdout.strip() == "ok"
    files = stages(log, disk)
    assert {f.split("/", 1)[1] for f, _ in files} >= {"pelk-part-00001.safetensors", "tokenizer.json", "config.json",
                                                     "engine.tmp", "pelk.tmp"}
    for file, room in files:
        target = disk / "save"
        shutil.rmtree(target, ignore_errors=True)
        r = engine_pack(model, target, full_disk(disk, room))
        assert r.stdout.strip().endswith("No space left on device (os error 28)"), (file, r.stdout)
        assert "pelk.json" not in tree(target), f"{file}: a manifest beside a save cut short"
        v = subprocess.run([str(ENGINE), "verify", str(target)], capture_output=True, text=True, timeout=120)
        assert v.returncode == 1, file
        assert engine_pack(model, target).stdout.strip() == "ok"
        assert tree(target) == tree(disk / "first"), f"{file}: the next packing did not make the whole save"


# Saves the old model, then the new one into a copy of that save with the disk filling up in the
# middle of each file the new save writes; says what each stop left.
SCRIPT = r"""
import json, os, shutil, sys
import pelk_gpu
from pelk_gpu import format as fmt
root, old_model, model = sys.argv[1:4]
stages = json.loads(sys.argv[4])
disk = os.path.join(root, "package", "disk")
def tree(d):
    return {n: open(os.path.join(d, n), "rb").read().hex() for n in sorted(os.listdir(d))} if os.path.isdir(d) else {}
old = os.path.join(root, "package", "old-save")
pelk_gpu.save_pretrained(pelk_gpu.from_pretrained(old_model, verify=True), old)
new = pelk_gpu.from_pretrained(model, verify=True)
report = []
if not stages:
    os.environ["PELK_TEST_DISK_LOG"] = os.path.join(root, "package", "log")
    pelk_gpu.save_pretrained(new, os.path.join(disk, "first"))
for k, (file, room, start) in enumerate(stages):
    target = os.path.join(disk, "save")
    shutil.rmtree(target, ignore_errors=True)
    if start == "old":
        shutil.copytree(old, target)
    else:
        os.makedirs(target)
    os.environ["PELK_TEST_DISK_RUN"] = str(k)
    os.environ["PELK_TEST_DISK_BYTES"] = str(room)
    try:
        pelk_gpu.save_pretrained(new, target)
        said = None
    except fmt.Refusal as e:
        said = [e.what, e.fix]
    os.environ.pop("PELK_TEST_DISK_BYTES")
    left = tree(target)
    verified = None
    if "pelk.json" in left:
        fmt.check_files(target, fmt.check_save(target))
        verified = True
    report.append({"file": file, "start": start, "said": said, "old": left == tree(old), "manifest": "pelk.json" in left,
                   "left": sorted(left), "verified": verified})
print(json.dumps(report))
"""


def package_env(disk, **extra):
    env = {**os.environ, "LD_LIBRARY_PATH": str(SIM), "PELK_GPU_LIB": str(LIB), "HF_HUB_OFFLINE": "1",
           **full_disk(disk, **extra)}
    return env


def run_script(root, old_model, model, stage_list):
    disk = root / "package" / "disk"
    r = subprocess.run([sys.executable, "-c", SCRIPT, str(root), str(old_model), str(model), json.dumps(stage_list)],
                       cwd=ROOT, capture_output=True, text=True, timeout=600, env=package_env(disk))
    assert r.returncode == 0, r.stderr[-3000:]
    return json.loads(r.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def package_stages(models):
    root, old_model, model = models
    (root / "package" / "disk").mkdir(parents=True)
    run_script(root, old_model, model, [])
    return stages(root / "package" / "log", root / "package" / "disk")


def test_the_package_writer_stopped_at_each_file(models, package_stages):
    root, old_model, model = models
    files = {f.split("/", 1)[1] for f, _ in package_stages}
    assert files >= {"pelk-part-files/tokenizer.json", "pelk-part-files/config.json", "pelk-part-manifest.json"}
    assert any(f.startswith("pelk-part-0") for f in files) and not any(f.startswith(".tmp") for f in files)
    report = run_script(root, old_model, model, [(f, room, start) for start in ("old", "empty")
                                                 for f, room in package_stages])
    for stop in report:
        where = f"{stop['file']} ({stop['start']})"
        assert stop["said"] == [f"{root}/package/disk/save: its disk filled up while the save was written, so it was "
                                "not written", "Free some space, or save on another drive (a save there before stays "
                                               "as it was)"], where
        if stop["start"] == "old":
            # The old save as it was, every file of the cut one gone.
            assert stop["old"] and stop["verified"], where
        else:
            assert not stop["manifest"] and stop["left"] == [], where


def test_the_pack_command_on_a_full_disk_keeps_the_old_save(models, package_stages, tmp_path):
    """`python -m pelk_gpu pack` stopped by the disk in the tokenizer's file: the words and the exit
    status, and the old save still verifying with the engine."""
    root, _, model = models
    room = dict(package_stages)["first/pelk-part-files/tokenizer.json"]
    disk = root / "package" / "disk"
    target = disk / "save"
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(root / "package" / "old-save", target)
    r = subprocess.run([sys.executable, "-m", "pelk_gpu", "pack", str(model), str(target)], cwd=ROOT,
                       capture_output=True, text=True, timeout=600, env=package_env(disk, room=room, run="pack"))
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr.endswith(f"pelk: {target}: its disk filled up while the save was written, so it was not "
                             "written.\n  Free some space, or save on another drive (a save there before stays as it "
                             "was)\n")
    assert tree(target) == tree(root / "package" / "old-save")
    v = subprocess.run([str(ENGINE), "verify", str(target)], capture_output=True, text=True, timeout=120)
    assert v.returncode == 0, v.stderr


# Saves the old model, then the new one into a copy of that save stopped at each of the writer's
# removals and renames in turn (as a kill there would leave it: nothing of the writer runs after
# the stop), then once more into what the stop left; says what each stop left.
RENAMES = r"""
import json, os, shutil, sys
import pelk_gpu
from pelk_gpu import format as fmt
root, old_model, model = sys.argv[1:4]
def tree(d):
    return {n: open(os.path.join(d, n), "rb").read().hex() for n in sorted(os.listdir(d)) if os.path.isfile(os.path.join(d, n))}
old, whole, target = (os.path.join(root, "renames", n) for n in ("old-save", "whole", "save"))
pelk_gpu.save_pretrained(pelk_gpu.from_pretrained(old_model, verify=True), old)
new = pelk_gpu.from_pretrained(model, verify=True)
shutil.copytree(old, whole)
pelk_gpu.save_pretrained(new, whole)

class Stop(BaseException):
    pass
calls = {"n": 0, "at": None}
def stopping(f):
    def call(*a, **k):
        if calls["at"] is not None:
            if calls["n"] == calls["at"]:
                raise Stop()
            calls["n"] += 1
        return f(*a, **k)
    return call
for name in ("replace", "rename", "remove", "unlink", "rmdir"):
    setattr(os, name, stopping(getattr(os, name)))
swap = fmt._swap
def stopped_swap(*a):
    calls["n"], calls["at"] = 0, stop_at
    try:
        swap(*a)
    finally:
        calls["at"] = None
fmt._swap = stopped_swap
report, at = [], 0
while True:
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(old, target)
    stop_at = at
    try:
        pelk_gpu.save_pretrained(new, target)
        break
    except Stop:
        pass
    left = tree(target)
    kept = {n: v for n, v in left.items() if not n.startswith(fmt.PART_PREFIX)}
    stop_at = None
    pelk_gpu.save_pretrained(new, target)
    report.append({"at": at, "manifest": "pelk.json" in left, "old": kept == tree(old), "new": left == tree(whole),
                   "recovered": tree(target) == tree(whole)})
    at += 1
print(json.dumps({"stops": report, "whole": sorted(tree(whole)), "old": sorted(tree(old))}))
"""


def test_the_package_writer_stopped_between_its_renames(models):
    """Over a save of another model whose small files the new one lacks: a stop at any removal or
    rename leaves the old save whole (its manifest still there, only the new save's temporaries
    beside it), or no manifest, or the whole new save; the next save makes the whole new save."""
    root, old_model, model = models
    (root / "renames").mkdir()
    (old_model / "added_tokens.json").write_text(json.dumps({"<|old-only|>": 9}))
    env = {**os.environ, "LD_LIBRARY_PATH": str(SIM), "PELK_GPU_LIB": str(LIB), "HF_HUB_OFFLINE": "1"}
    r = subprocess.run([sys.executable, "-c", RENAMES, str(root), str(old_model), str(model)], cwd=ROOT,
                       capture_output=True, text=True, timeout=600, env=env)
    (old_model / "added_tokens.json").unlink()
    assert r.returncode == 0, r.stderr[-3000:]
    found = json.loads(r.stdout.splitlines()[-1])
    assert "added_tokens.json" in found["old"] and "added_tokens.json" not in found["whole"]
    stops = found["stops"]
    # The old manifest, the old weights and the old small files go, then the parts, the small files
    # and the manifest come: a stop at each.
    assert len(stops) >= 5
    for stop in stops:
        if stop["manifest"]:
            assert stop["old"] or stop["new"], stop
        assert stop["recovered"], stop
    assert stops[0]["old"] and not any(s["manifest"] for s in stops[1:])
