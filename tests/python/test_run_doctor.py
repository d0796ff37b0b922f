"""pelk doctor: the checklist's rows for canned machines, the engine row against script engines, the
engine module's choice and reason, and the model table and verdict."""

import os
import subprocess
import sys

import pytest

from pelk_gpu import engine
from pelk_gpu import preflight as pf
from pelk_gpu import run

GiB = 1 << 30
RTX = pf.Gpu(0, "NVIDIA GeForce RTX 3090", 24 * GiB, 20 * GiB, (8, 6), "580.95.05", (13, 0))


@pytest.fixture
def machine(monkeypatch, tmp_path):
    """A sound machine whose checks answer from `state`; a test changes what it shows."""
    state = dict(gpus=[RTX], built=(13, 0), versions={"torch": "2.9.0", "vllm": "0.30.1"},
                 lib="/x/libpelk_gpu_cuda13.so",
                 zig=False, headers=True, nvcc=True, users=[], free=30 * 10 ** 9, twin=None, driver=None,
                 which={"gcc": "/usr/bin/gcc"}, engine=(True, None), prog=None)

    def probe(run_, platform):
        if isinstance(state["gpus"], pf.Refusal):
            raise state["gpus"]
        return state["gpus"]

    def driver(gpu, built):
        if isinstance(state["driver"], pf.Refusal):
            raise state["driver"]
        return state["driver"]

    monkeypatch.setattr(pf, "probe_gpus", probe)
    monkeypatch.setattr(pf, "check_driver", driver)
    monkeypatch.setattr(pf, "path_twin", lambda env, mine: state["twin"])
    monkeypatch.setattr(pf, "torch_cuda", lambda: state["built"])
    monkeypatch.setattr(pf, "package_version", lambda name: state["versions"].get(name))
    monkeypatch.setattr(pf, "gpu_library", lambda built, env: state["lib"])
    monkeypatch.setattr(pf, "have_zig", lambda: state["zig"])
    monkeypatch.setattr(pf, "python_headers", lambda: state["headers"])
    monkeypatch.setattr(pf, "compiler_hint", lambda: "Install them: sudo apt install gcc python3-dev")
    monkeypatch.setattr(pf, "headers_hint", lambda: "Install this Python's headers: sudo apt install python3.11-dev")
    monkeypatch.setattr(pf, "have_nvcc", lambda env: state["nvcc"])
    monkeypatch.setattr(pf, "other_users", lambda run_: state["users"])
    monkeypatch.setattr(pf, "hub_cache", lambda: "/cache/hub")
    monkeypatch.setattr(pf, "disk_free", lambda path: state["free"])
    monkeypatch.setattr(run.shutil, "which", lambda name: state["which"].get(name))
    monkeypatch.setattr(engine, "choice", lambda env: state["engine"])
    monkeypatch.setattr(engine, "find", lambda named: state["prog"])
    return state


def rows_of(environ=None):
    return {label: (status, text) for status, label, text in run.doctor_lines(environ or {})[0]}


def test_a_sound_machine(machine):
    rows, gpu = run.doctor_lines({})
    assert gpu is RTX
    assert [label for _, label, _ in rows] == ["Pelk", "GPU", "Driver", "PyTorch", "vLLM", "Pelk GPU library",
                                               "Pelk engine", "C compiler", "CUDA compiler", "Disk"]
    assert rows[0] == ("ok", "Pelk", f"{run.__version__}, Python {sys.version_info.major}.{sys.version_info.minor} "
                                     f"({sys.executable})")
    assert rows[1:] == [
        ("ok", "GPU", "NVIDIA GeForce RTX 3090: 25.8 GB, 21.5 GB free, compute capability 8.6"),
        ("ok", "Driver", "580.95.05, runs CUDA 13.0"),
        ("ok", "PyTorch", "2.9.0, built for CUDA 13.0"),
        ("ok", "vLLM", "0.30.1"),
        ("ok", "Pelk GPU library", "libpelk_gpu_cuda13.so"),
        ("info", "Pelk engine", "not in this install: pelk run uses vLLM for every model"),
        ("ok", "C compiler", "/usr/bin/gcc, and Python.h (vLLM builds its Triton launchers with them)"),
        ("ok", "CUDA compiler", "found"),
        ("ok", "Disk", "30.0 GB free for models, in /cache/hub")]


@pytest.mark.parametrize("refusal, text", [
    (pf.Refusal("no NVIDIA GPU answered"), "no NVIDIA GPU answered."),
    (pf.Refusal("no GPU\nat all", "first\nsecond"), "no GPU\n    at all.\n        first\n    second"),
])
def test_a_refused_probe_ends_the_checklist(machine, refusal, text):
    machine["gpus"] = refusal
    machine["twin"] = ("/usr/bin/pelk", "/home/u/.local/bin/pelk")
    rows, gpu = run.doctor_lines({})
    assert gpu is None
    assert [r[1] for r in rows] == ["Pelk", "pelk on PATH", "GPU"]
    assert rows[1][2] == ("another program named pelk comes first on your PATH (/usr/bin/pelk): the compression "
                          "program, which takes `run` for a file name.\n    Run this one as /home/u/.local/bin/pelk, "
                          "or put its folder first: export PATH=\"/home/u/.local/bin:$PATH\" (and add that line to "
                          "your shell's startup file)")
    assert rows[2] == ("info", "GPU", text)


AMPERE = "compute capability {}.{}"
OLD = ". Pelk needs Ampere or newer (RTX 30 series, A10, A100, L4, RTX 40 series, H100 and later)"
MIG = (". MIG is on: CUDA sees one slice, and pelk does not size a slice; use the whole GPU, or set the memory by hand "
       "with -- --gpu-memory-utilization")


@pytest.mark.parametrize("cc, mig, display, status, tail", [
    ((8, 0), False, False, "ok", ""),
    ((8, 6), False, True, "ok", ", a display is attached"),
    ((7, 5), False, False, "fail", OLD),
    ((7, 5), True, False, "fail", OLD + MIG),
    ((8, 6), True, False, "fail", MIG),
])
def test_gpu_rows(machine, cc, mig, display, status, tail):
    machine["gpus"] = [pf.Gpu(0, "G", 10 ** 10, 10 ** 10, cc, "580", (13, 0), display, mig)]
    assert rows_of()["GPU"] == (status, f"G: 10.0 GB, 10.0 GB free, compute capability {cc[0]}.{cc[1]}" + tail)


def test_every_gpu_a_row_and_the_picked_one_the_rest(machine):
    turing = pf.Gpu(0, "Tesla T4", 16 * GiB, 15 * GiB, (7, 5), "570.1", (12, 8))
    busy = pf.Gpu(1, "RTX", 10 ** 10, 10 ** 9, (8, 6), "580.2", (13, 0))
    machine["gpus"] = [turing, busy]
    machine["users"] = [(f"p{i}", (6 - i) * 10 ** 8) for i in range(6)]
    rows, gpu = run.doctor_lines({})
    assert gpu is busy
    assert [r[0] for r in rows if r[1] == "GPU"] == ["fail", "ok"]
    got = {label: text for _, label, text in rows}
    assert got["Driver"] == "580.2, runs CUDA 13.0"
    assert got["GPU in use"] == ("p0 (0.6 GB), p1 (0.5 GB), p2 (0.4 GB), p3 (0.3 GB): 9.0 GB of the GPU's 10.0 GB is "
                                 "held by other programs, and is not free for a model")
    assert run.doctor_lines({"CUDA_VISIBLE_DEVICES": "0"})[1] is turing


@pytest.mark.parametrize("free, users, row", [
    (8 * 10 ** 9, [], None),
    (8 * 10 ** 9 - 1, [],
     ("warn", "2.0 GB of the GPU's 10.0 GB is held by other programs, and is not free for a model")),
    (5 * 10 ** 9, [("game", 4 * 10 ** 9)],
     ("warn", "game (4.0 GB): 5.0 GB of the GPU's 10.0 GB is held by other programs, and is not free for a model")),
])
def test_gpu_in_use(machine, free, users, row):
    machine["gpus"] = [pf.Gpu(0, "G", 10 ** 10, free, (8, 6), "580", (13, 0))]
    machine["users"] = users
    assert rows_of().get("GPU in use") == row


@pytest.mark.parametrize("change, label, row", [
    (dict(free=20000000000), "Disk", ("warn", "20.0 GB free for models, in /cache/hub")),
    (dict(free=20000000001), "Disk", ("ok", "20.0 GB free for models, in /cache/hub")),
    (dict(driver="the driver is a minor behind"), "Driver",
     ("warn", "580.95.05, runs CUDA 13.0\n    the driver is a minor behind")),
    (dict(driver=pf.Refusal("too old a driver", "Update it")), "Driver",
     ("fail", "580.95.05, runs CUDA 13.0\n    too old a driver.\n    Update it")),
    (dict(gpus=[pf.Gpu(0, "G", 10 ** 10, 10 ** 10, (8, 6), "535.1", ())]), "Driver", ("ok", "535.1")),
    (dict(built=None), "PyTorch", ("fail", "2.9.0: built without CUDA")),
    (dict(versions={}), "PyTorch", ("fail", "not installed: install it: " + pf.installer("torch"))),
    (dict(versions={"torch": "2.9.0", "vllm": "0.30.0+cu129"}), "vLLM", ("ok", "0.30.0+cu129")),
    (dict(versions={"torch": "2.9.0", "vllm": "0.31.0"}), "vLLM",
     ("fail", "0.31.0 is not the vLLM 0.30 that Pelk is tested with")),
    (dict(versions={"torch": "2.9.0"}), "vLLM",
     ("fail", "not installed (Pelk is tested with vLLM 0.30): install it: " + pf.VLLM_INSTALLER)),
    (dict(lib=None), "Pelk GPU library", ("fail", "{}.\n    {}".format(*pf.library_missing((13, 0), {})))),
    (dict(lib=None, built=None), "Pelk GPU library",
     ("fail", "this PyTorch is built without CUDA, and Pelk's GPU library is made for CUDA 12 and 13 only.\n    "
              f"Install a PyTorch built for CUDA 12 or 13 into this Python: {sys.executable} -m pip install torch "
              "--index-url URL, with the URL that pytorch.org gives for that CUDA")),
    (dict(engine=(False, None), prog="/bin/pelk-engine"), "Pelk engine",
     ("info", "PELK_ENGINE=0: pelk run and pelk serve use vLLM for every model")),
    (dict(nvcc=False), "CUDA compiler",
     ("ok", "not found: not needed (pelk run turns FlashInfer's sampler off, which would compile)")),
    (dict(which={"clang": "/usr/bin/clang"}), "C compiler",
     ("ok", "/usr/bin/clang, and Python.h (vLLM builds its Triton launchers with them)")),
    (dict(which={}, zig=True), "C compiler",
     ("ok", "ziglang (a C compiler from PyPI), and Python.h: vLLM builds its Triton launchers with them")),
    # a compiler is there: only the headers are missing, and a compiler again (or ziglang) is no remedy
    (dict(headers=False), "C compiler",
     ("fail", "/usr/bin/gcc, but no Python.h: vLLM cannot start without them. Install this Python's headers: sudo "
              "apt install python3.11-dev")),
    (dict(which={}, zig=True, headers=False), "C compiler",
     ("fail", "ziglang, but no Python.h: vLLM cannot start without them. Install this Python's headers: sudo apt "
              "install python3.11-dev")),
    (dict(which={}), "C compiler",
     ("fail", "no C compiler: vLLM cannot start without them. Install them: sudo apt install gcc python3-dev. Or "
              f"add a C compiler from PyPI, which pelk uses where there is none: {sys.executable} -m pip install "
              "ziglang")),
])
def test_rows(machine, change, label, row):
    machine.update(change)
    assert rows_of()[label] == row


ENGINE_RUNS = ("ok", "/bin/pelk-engine: pelk run and pelk serve start it here (vLLM, the other road, is not "
                     "installed)")


@pytest.mark.parametrize("change, vllm_road", [
    (dict(built=None, lib=None, versions={"torch": "2.15.0"}, which={}), True),
    (dict(versions={}, which={}, lib=None), True),
    (dict(built=None, versions={"torch": "2.15.0", "vllm": "0.30.0"}), False),
])
def test_without_vllm_the_engine_is_enough(machine, monkeypatch, change, vllm_road):
    """With the engine as the road of run and serve, what only vLLM (and pelk pack) need is noted, not NO:
    the verdict agrees with the engine's row."""
    machine.update(change, prog="/bin/pelk-engine")
    monkeypatch.setattr(run, "engine_row", lambda prog: ("ok", "Pelk engine", prog + ENGINE_RUNS[1][16:]))
    rows = rows_of()
    assert rows["Pelk engine"] == ENGINE_RUNS
    failed = [label for label, (status, _) in rows.items() if status == "fail"]
    if vllm_road:
        assert failed == []
        for label in ("PyTorch", "vLLM", "Pelk GPU library", "C compiler"):
            status, text = rows[label]
            assert status == "info" and text.endswith(run._ENGINE_DOES_WITHOUT), label
    else:
        assert "PyTorch" in failed  # vLLM is there, and needs a PyTorch with CUDA


def test_a_cc_not_on_path_skips_gcc(machine):
    assert rows_of({"CC": "/opt/missing-cc"})["C compiler"][0] == "fail"
    machine["zig"] = True
    assert rows_of({"CC": "/opt/missing-cc"})["C compiler"][0] == "ok"


def test_a_malformed_answer_passes_through(machine):
    machine["twin"] = ("/usr/bin/pelk",)
    with pytest.raises(ValueError):
        run.doctor_lines({})


# The engine row against engine programs that are shell scripts.
def script(tmp_path, body, name="pelk-engine"):
    path = tmp_path / name
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)
    return str(path)


ON_VLLM = " is here, and pelk run uses vLLM on this computer: "
SERVE = "; pelk serve uses vLLM (PELK_ENGINE=1: the engine)"


@pytest.mark.parametrize("body, status, tail", [
    ('echo "pelk: just noise" >&2; exit 0', "ok",
     ": pelk run starts it for Qwen3 models here (PELK_ENGINE=0: vLLM instead)" + SERVE),
    ('[ "$1" = preflight ] && [ $# = 1 ] || exit 7\nread line; echo "pelk: early." >&2\n'
     'printf "pelk: RTX 3090 is not measured \\033[31mfast.\\n  vLLM runs it\\n" >&2; exit 3', "info",
     ON_VLLM + "RTX 3090 is not measured fast" + SERVE),
    ('echo "warning: something" >&2; exit 1', "info", ON_VLLM + "it did not start (exit status 1)" + SERVE),
    ("printf 'pelk: caf\\377 closed.\\n' >&2; exit 2", "info", ON_VLLM + "caf\ufffd closed" + SERVE),
    ("kill -9 $$", "info", ON_VLLM + "it did not start (exit status -9)" + SERVE),
])
def test_engine_row(tmp_path, body, status, tail, monkeypatch):
    monkeypatch.setattr(engine, "vllm_installed", lambda: True)
    prog = script(tmp_path, body)
    assert run.engine_row(prog) == (status, "Pelk engine", prog + tail)


@pytest.mark.parametrize("body, status, tail", [
    ("exit 0", "ok", ": pelk run and pelk serve start it here (vLLM, the other road, is not installed)"),
    ('echo "pelk: RTX 3090 is too old." >&2; exit 3', "info",
     " is here, and runs no model on this computer: RTX 3090 is too old; vLLM, the other road, is not installed"),
])
def test_engine_row_without_vllm(tmp_path, body, status, tail, monkeypatch):
    monkeypatch.setattr(engine, "vllm_installed", lambda: False)
    prog = script(tmp_path, body)
    assert run.engine_row(prog) == (status, "Pelk engine", prog + tail)
    assert run.engine_row(str(tmp_path / "gone"))[2].endswith("; vLLM, the other road, is not installed either")


def test_engine_row_when_it_does_not_start(tmp_path, monkeypatch):
    monkeypatch.setattr(engine, "vllm_installed", lambda: True)
    missing = str(tmp_path / "gone")
    status, label, text = run.engine_row(missing)
    assert (status, label) == ("info", "Pelk engine")
    assert text.startswith(missing + " did not start ([Errno 2]")
    assert text.endswith("): pelk run and pelk serve use vLLM")
    monkeypatch.setattr(engine, "PREFLIGHT_SECONDS", 0.5)
    hanging = script(tmp_path, "exec sleep 30", "slow")
    status, _, text = run.engine_row(hanging)
    assert status == "info" and text.startswith(hanging + " did not start (Command ") and "timed out after 0.5" in text


@pytest.mark.parametrize("value, wanted, asked", [
    (None, True, "0"), ("", True, "0"), ("0", False, "0"), (" 0 ", False, "0"), ("1", True, "1"), ("yes", True, "0"),
])
def test_engine_choice(value, wanted, asked, monkeypatch):
    monkeypatch.setattr(engine, "vllm_installed", lambda: True)
    env = {"PELK_ENGINE_ASKED": "stale"} if value is None else {"PELK_ENGINE": value}
    assert engine.choice(env) == (wanted, None)
    assert env["PELK_ENGINE_ASKED"] == asked


@pytest.mark.parametrize("value, asked", [(None, "1"), ("", "1"), ("0", "0"), ("1", "1")])
def test_without_vllm_the_engine_counts_as_asked(value, asked, monkeypatch):
    monkeypatch.setattr(engine, "vllm_installed", lambda: False)
    env = {} if value is None else {"PELK_ENGINE": value}
    engine.choice(env)
    assert env["PELK_ENGINE_ASKED"] == asked


@pytest.mark.parametrize("stderr, want", [
    ("", ""), ("warning: x\n", ""), ("pelk: one.\n  fix\n", "one"), ("pelk: a.\npelk: b\x1b[0m.\n  fix\n", "b"),
    ("  pelk: indented.\n", ""),
])
def test_engine_reason(stderr, want):
    assert engine.reason(stderr) == want


def test_find_looks_on_path_then_in_the_build(tmp_path, monkeypatch):
    (tmp_path / "bin").mkdir()
    prog = script(tmp_path / "bin", "exit 0")
    monkeypatch.setenv("PATH", str(tmp_path / "bin"))
    monkeypatch.setenv("PELK_BUILD", str(tmp_path / "nobuild"))
    assert engine.find() == prog and engine.find("other") is None
    built = tmp_path / "nobuild" / "engine"
    built.mkdir(parents=True)
    assert engine.find("other") is None
    other = script(built, "exit 0", "other")
    assert engine.find("other") == other


# The model table and verdict over canned checklists.
def doctor(monkeypatch, capsys, rows, gpu):
    monkeypatch.setattr(run, "doctor_lines", lambda: (rows, gpu))
    code = run.cmd_doctor([])
    return code, capsys.readouterr().out.splitlines()


OK_ROW = ("ok", "Pelk", "0.31.1")


def test_row_marks_and_labels(monkeypatch, capsys):
    rows = [OK_ROW, ("warn", "W", "w\n    more"), ("info", "I" * 17, "i"), ("info", "L" * 18, "l")]
    code, out = doctor(monkeypatch, capsys, rows, None)
    assert code == 1
    assert out == [" ok  Pelk             0.31.1", " !!  W                w", "    more", " --  " + "I" * 17 + "i",
                   " --  " + "L" * 18 + "l", "",
                   "pelk run cannot run models on this computer (it needs Linux and an NVIDIA GPU). " + pf.COMPRESSION]


def gpu_of(total_gib, free_gib, cc=(8, 6)):
    return pf.Gpu(0, "G", int(total_gib * GiB), int(free_gib * GiB), cc, "580", (13, 0))


def test_the_model_table(monkeypatch, capsys):
    gpu = gpu_of(80, 78)
    code, out = doctor(monkeypatch, capsys, [OK_ROW], gpu)
    assert code == 0
    assert out[1:3] == ["", "Models that fit this GPU with Pelk (a chat as long as the GPU allows):"]
    table = out[3:6]
    for line, name in zip(table, pf.COMMON):
        m = pf.ladder_model(name)
        s = pf.settings(m, gpu, "run")
        assert line == (f"  {name:<16} {pf.gb(s.weights):>8} on the GPU (bf16 {pf.gb(m.bf16)}): fits, a "
                        f"{s.context:,}-token context")
    assert out[6:] == ["", "Ready: pelk run Qwen/Qwen3.5-27B"]


def test_a_busy_gpu(monkeypatch, capsys):
    gpu = gpu_of(48, 30)
    code, out = doctor(monkeypatch, capsys, [OK_ROW], gpu)
    idle = pf.Gpu(**{**gpu.__dict__, "free": gpu.total})
    m = pf.ladder_model("Qwen/Qwen3.5-27B")
    weights, needed = pf.footprint(m, gpu, ["mma", "mma12"])
    later = pf.settings(m, idle, "run")
    assert out[5] == (f"  Qwen/Qwen3.5-27B {pf.gb(weights):>8} on the GPU (bf16 {pf.gb(m.bf16)}): not now (32.2 GB "
                      f"free, it needs {pf.gb(needed)}); on an idle GPU a {later.context:,}-token context")
    assert gpu.free == 30 * GiB and (code, out[-1]) == (0, "Ready: pelk run Qwen/Qwen3.5-9B")


@pytest.mark.parametrize("gpu, verdict", [
    (gpu_of(48, 0.5), "Only 0.5 GB of the GPU's 51.5 GB is free now: other programs hold the rest (nvidia-smi lists "
                      "them). With the GPU to itself: pelk run Qwen/Qwen3.5-27B"),
    (gpu_of(1, 1), "This GPU has room for no model Pelk suggests."),
])
def test_verdicts_without_a_model_now(monkeypatch, capsys, gpu, verdict):
    code, out = doctor(monkeypatch, capsys, [OK_ROW], gpu)
    assert (code, out[-1]) == (0, verdict)
    assert all("does not fit" in line for line in out[3:6]) == (gpu.total < 2 * GiB)


@pytest.mark.parametrize("vllm, verdict", [
    (None, "Ready: pelk run Qwen/Qwen3.5-27B:kestrel (Pelk's engine runs Qwen 3.5 at its lossy levels; vLLM runs it "
           "lossless)"),
    ("0.30.0", "Ready: pelk run Qwen/Qwen3.5-27B"),
])
def test_the_verdict_names_what_the_engine_runs(monkeypatch, capsys, vllm, verdict):
    """Without vLLM, pelk run Qwen/Qwen3.5-27B would be refused by the engine, which runs Qwen 3.5 lossy only."""
    monkeypatch.setattr(pf, "package_version", lambda name: vllm if name == "vllm" else None)
    rows = [OK_ROW, ("ok", "Pelk engine", "/bin/pelk-engine: pelk run and pelk serve start it here")]
    code, out = doctor(monkeypatch, capsys, rows, gpu_of(80, 78))
    assert (code, out[-1]) == (0, verdict)


def test_a_failed_row_is_not_ready(monkeypatch, capsys):
    code, out = doctor(monkeypatch, capsys, [OK_ROW, ("fail", "vLLM", "none")], gpu_of(24, 20))
    assert (code, out[-1]) == (1, "Not ready: fix the lines marked NO.")


def test_ada_sizes_the_mma_layout_alone(monkeypatch, capsys):
    gpu = gpu_of(1, 1, (8, 9))
    _, out = doctor(monkeypatch, capsys, [OK_ROW], gpu)
    m = pf.ladder_model("Qwen/Qwen3.5-4B")
    assert f" {pf.gb(pf.footprint(m, gpu, ['mma'])[0]):>8} on the GPU" in out[3]


@pytest.mark.parametrize("args, code", [(["--help"], 0), (["--bogus"], 2)])
def test_doctor_arguments(monkeypatch, args, code):
    monkeypatch.setattr(run, "doctor_lines", lambda: pytest.fail("checked before the arguments"))
    with pytest.raises(SystemExit) as e:
        run.cmd_doctor(args)
    assert e.value.code == code
