"""The GPU inventory and choice, the driver check and the machine set-up checks: canned nvidia-smi
answers where only they show a case, and the simulated nvidia-smi through the real runner."""

import os
import sys

import pytest

from pelk_gpu import preflight as pf
from tests.conftest import BUILD, ROOT
from tests.e2e.machines import MACHINES

SIM = BUILD / "sim"
SET1, SET2, SET3 = pf.FIELD_SETS
BANNER = "| NVIDIA-SMI 580.95.05   Driver Version: 580.95.05   CUDA Version: 13.0 |\n"


def runner(answers, calls=None):
    """A runner answering nvidia-smi by the field set asked (missing sets fail), and the banner."""
    def run(cmd):
        if calls is not None:
            calls.append(cmd)
        if cmd == ["nvidia-smi"]:
            return answers.get("banner", BANNER)
        if cmd[1].startswith("--query-compute-apps"):
            return answers.get("apps")
        return answers.get(cmd[1][len("--query-gpu="):])
    return run


def test_first_answering_set_is_the_only_one_asked():
    calls = []
    gpus = pf.probe_gpus(runner({SET1: "0, NVIDIA A100, 81920, 80000, 512, 580.95.05, 8.0, Enabled, Enabled\n"},
                                calls))
    assert gpus == [pf.Gpu(0, "NVIDIA A100", (81920 - 512) * 1048576, 80000 * 1048576, (8, 0), "580.95.05", (13, 0),
                           True, True)]
    assert calls == [["nvidia-smi", "--query-gpu=" + SET1, "--format=csv,noheader,nounits"], ["nvidia-smi"]]


@pytest.mark.parametrize("answers, want", [
    ({SET3: "0, RTX 4090, 24576, 20000, 580.1, 8.9\n"},
     [pf.Gpu(0, "RTX 4090", 25177098290, 20000 * 1048576, (8, 9), "580.1", (13, 0))]),
    ({SET2: "0, A, 1024, [N/A], [N/A], 580.1, 12.0, Disabled\n1, B, 1024.7, 10, 0, 580.1, [N/A], Enabled\n"
            "2, C, 1024, 10, 0\n3, D, 2048, [Not Supported], 24, 580.1, 8.6, [N/A]\n", "banner": None},
     [pf.Gpu(0, "A", 1073741824, 0, (12, 0), "580.1", ()),
      pf.Gpu(3, "D", (2048 - 24) * 1048576, 0, (8, 6), "580.1", ())]),
])
def test_lines_to_records(answers, want):
    assert pf.probe_gpus(runner(answers)) == want


@pytest.mark.parametrize("answers", [{SET1: ""}, {SET1: "0, A, 1024, 10, 0, 580.1, [N/A], Enabled, Disabled\n"}])
def test_no_usable_line_is_refused(answers):
    with pytest.raises(pf.Refusal, match="^nvidia-smi listed no usable GPU$"):
        pf.probe_gpus(runner(answers))


@pytest.mark.parametrize("platform, what, fix", [
    ("darwin", "pelk run needs Linux and an NVIDIA GPU, and this computer is a Mac",
     "pelk fit MODEL, which tells whether a model fits a GPU, works here."),
    ("cygwin", "pelk run needs Linux and an NVIDIA GPU, and this computer runs Windows",
     "Run pelk inside WSL2, which uses the NVIDIA driver of Windows. pelk fit MODEL, which tells whether a model "
     "fits a GPU, works here."),
    ("linux", "no NVIDIA GPU answered: nvidia-smi is missing or failed",
     "pelk run needs an NVIDIA GPU (Ampere or newer) on Linux; pelk fit MODEL, which tells whether a model fits "
     "a GPU, works without one.\nIf this computer has one, install its driver, 580 or newer (Ubuntu: sudo apt "
     f"install nvidia-driver-580, then reboot; other systems: {pf.DRIVER_PAGE}), then run: pelk doctor"),
])
def test_no_gpu_refusal(platform, what, fix):
    with pytest.raises(pf.Refusal) as e:
        pf.probe_gpus(runner({}), platform)
    assert (e.value.what, e.value.fix) == (what, fix)


def test_other_users_largest_first():
    apps = "1, /usr/bin/python3, 2048\n2, /opt/x/server, 8192\n3, game, 2048\n4, odd, [N/A]\n5, short\n"
    assert pf.other_users(runner({"apps": apps})) == [("server", 8192 * 1048576), ("python3", 2048 * 1048576),
                                                       ("game", 2048 * 1048576)]
    assert pf.other_users(runner({})) == []


def gpu(index, free, cc=(8, 6), mig=False):
    return pf.Gpu(index, f"G{index}", 24 << 30, free, cc, "580", (13, 0), mig=mig)


@pytest.mark.parametrize("gpus, visible, want", [
    ([gpu(0, 20), gpu(1, 10)], "1", 1), ([gpu(0, 10), gpu(1, 20)], "0,2", 0), ([gpu(0, 10), gpu(1, 20)], "5", 1),
    ([gpu(0, 10), gpu(1, 20)], "GPU-abc,GPU-def", 1), ([gpu(0, 20), gpu(1, 10)], " 1 ,x", 1),
    ([gpu(0, 20, mig=True), gpu(1, 10)], "", 1), ([gpu(0, 20, mig=True), gpu(1, 10)], "MIG-abc", 0),
    ([gpu(0, 10, mig=True), gpu(1, 20, mig=True)], "", 1),
    ([gpu(0, 20, (7, 5)), gpu(1, 10)], "", 1), ([gpu(0, 10, (7, 5)), gpu(1, 20, (7, 5))], "", 1),
    ([gpu(0, 10, (12, 0)), gpu(1, 5)], "", 0), ([gpu(0, 10), gpu(1, 10)], "", 0),
])
def test_pick_gpu(gpus, visible, want):
    assert pf.pick_gpu(gpus, visible).index == want


def driver_gpu(cuda, driver="550.54.14"):
    return pf.Gpu(0, "G", 1, 1, (8, 0), driver, cuda)


def test_check_driver():
    assert pf.check_driver(driver_gpu((12, 8)), (12, 8)) is None
    assert pf.check_driver(driver_gpu((12, 8)), (12, 4)) is None
    assert pf.check_driver(driver_gpu(()), (12, 8)) is None
    assert pf.check_driver(driver_gpu((12, 4)), None) is None
    assert pf.check_driver(driver_gpu((12, 4)), (12, 8)) == (
        "your NVIDIA driver 550.54.14 runs CUDA 12.4, and the PyTorch installed here was built for CUDA 12.8. It may "
        "work through CUDA's minor-version compatibility; if it does not: update the NVIDIA driver to 570 or newer "
        f"(Ubuntu: sudo apt install nvidia-driver-570, then reboot; other systems: {pf.DRIVER_PAGE})")
    with pytest.raises(pf.Refusal) as e:
        pf.check_driver(driver_gpu((12, 9)), (13, 0))
    assert "Update the NVIDIA driver to 580 or newer" in e.value.fix
    assert "driver to 550 or newer" in pf.check_driver(driver_gpu((12, 4), "535.183.01"), (12, 5))
    assert "to one that runs CUDA 12.5" in pf.check_driver(driver_gpu((12, 4)), (12, 5))
    with pytest.raises(pf.Refusal) as e:
        pf.check_driver(driver_gpu((12, 9)), (13, 1))
    assert "nvidia-driver-580" in e.value.fix
    assert pf.check_driver(driver_gpu((11, 4)), (11, 8)).endswith(f"update the NVIDIA driver ({pf.DRIVER_PAGE})")
    # A driver at the table's minimum already is never told to update to it.
    with pytest.raises(pf.Refusal) as e:
        pf.check_driver(driver_gpu((12, 9), "580.95.05"), (13, 1))
    assert e.value.fix == f"Update the NVIDIA driver to one that runs CUDA 13.1 ({pf.DRIVER_PAGE})"
    assert "to 580" not in pf.check_driver(driver_gpu((13, 0), "580.95.05"), (13, 1))


@pytest.mark.parametrize("text, want", [("580.95.05", (580, 95, 5)), ("580", (580,)), ("1000.1", (1000, 1)),
                                        ("", ())])
def test_driver_versions_compare_as_numbers(text, want):
    assert pf.driver_number(text) == want
    assert (pf.driver_number("580.95") > pf.driver_number("580")) and pf.driver_number("1000") > pf.driver_number("999")


@pytest.mark.parametrize("text, want", [
    ('ID=rocky\nID_LIKE="rhel centos fedora"\n', "dnf"), ('ID=linuxmint\nID_LIKE="ubuntu debian"\n', "apt"),
    ("ID=arch\n", "pacman"), ('ID="opensuse-tumbleweed"\nID_LIKE="opensuse suse"\n', "generic"),
    ("ID=Ubuntu\n", "apt"), ("ID='ubuntu'\n", "generic"), ('ID=fedora\nID_LIKE="debian"\n', "apt"),
    ("VERSION_ID=debian\n", "generic"), ("", "generic")])
def test_compiler_hint(monkeypatch, text, want):
    """The distribution's packages, with the headers of the running Python's version."""
    monkeypatch.setattr(pf, "this_python", lambda: ("3.12", True))
    assert pf.compiler_hint(text) == {
        "dnf": "Install one: sudo dnf install gcc python3.12-devel",
        "apt": "Install one: sudo apt install build-essential python3.12-dev",
        "pacman": "Install one: sudo pacman -S base-devel python",
        "generic": "Install gcc (or clang) and this Python's development headers with your distribution's package "
                   "manager"}[want]
    # the headers alone, for a machine with a compiler: the same distribution's package of them
    assert pf.headers_hint(text) == {
        "dnf": "Install this Python's headers: sudo dnf install python3.12-devel",
        "apt": "Install this Python's headers: sudo apt install python3.12-dev",
        "pacman": "Install this Python's headers: sudo pacman -S python",
        "generic": "Install this Python's headers: your distribution's python3.12-dev or python3.12-devel "
                   "package"}[want]


def test_a_python_not_the_distributions(monkeypatch):
    """A Python of pyenv, conda or python.org: no distribution package holds its headers."""
    monkeypatch.setattr(pf, "this_python", lambda: ("3.11", False))
    foreign = (f"This Python ({sys.executable}) is not the distribution's, whose packages do not hold its headers: "
               "install them the way this Python came (pyenv, conda and python.org's builds carry them), or make "
               "pelk's environment with the distribution's Python")
    assert pf.headers_hint("ID=debian\n") == pf.headers_hint("") == foreign
    assert pf.compiler_hint("ID=debian\n") == "Install one: sudo apt install build-essential. " + foreign


def test_this_python():
    version, own = pf.this_python()
    assert version == f"{sys.version_info.major}.{sys.version_info.minor}"
    assert own == (sys.base_prefix == "/usr")


@pytest.mark.parametrize("built, env, checkout, what, fix", [
    ((11, 8), {}, True, "this PyTorch is built for CUDA 11.8, and Pelk's GPU library is made for CUDA 12 and 13 only",
     f"Install a PyTorch built for CUDA 12 or 13 into this Python: {sys.executable} -m pip install torch "
     "--index-url URL, with the URL that pytorch.org gives for that CUDA"),
    (None, {}, True, "this PyTorch is built without CUDA, and Pelk's GPU library is made for CUDA 12 and 13 only",
     f"Install a PyTorch built for CUDA 12 or 13 into this Python: {sys.executable} -m pip install torch "
     "--index-url URL, with the URL that pytorch.org gives for that CUDA"),
    ((13, 0), {"PELK_GPU_LIB": "/x/lib.so"}, True, "PELK_GPU_LIB names /x/lib.so, and there is no such file",
     "Name the built libpelk_gpu_cuda13.so there (a build makes it in build/gpulib), or unset PELK_GPU_LIB"),
    ((12, 9), {"PELK_BUILD": "/nowhere/build"}, True, "Pelk's GPU library for CUDA 12 is not in this install",
     f"pelk is installed from its checkout ({ROOT}): build the library there and link it beside the package: "
     f"{ROOT}/scripts/configure /nowhere/build && ninja -C /nowhere/build pelk_gpu_cuda12 && ln -sf "
     f"/nowhere/build/gpulib/libpelk_gpu_cuda12.so {ROOT}/pelk_gpu/"),
    ((13, 0), {}, False, "Pelk's GPU library for CUDA 13 is not in this install",
     f"Put libpelk_gpu_cuda13.so beside the package ({ROOT}/pelk_gpu), or name it in PELK_GPU_LIB: a build of "
     "pelk's checkout makes it (ninja -C build pelk_gpu_cuda13, in build/gpulib)"),
])
def test_what_puts_the_gpu_library_back(monkeypatch, built, env, checkout, what, fix):
    """No "pip install --upgrade pelk": pelk comes from its checkout, which builds the library."""
    from pelk_gpu import _library
    if not checkout:
        monkeypatch.setattr(_library, "checkout", lambda: None)
    assert pf.library_missing(built, env) == (what, fix)


def test_the_installer_of_a_missing_package(monkeypatch):
    from pelk_gpu import _library
    assert pf.installer("torch") == f"{sys.executable} -m pip install -r {ROOT}/requirements.txt"
    monkeypatch.setattr(_library, "checkout", lambda: None)
    assert pf.installer("torch") == f"{sys.executable} -m pip install torch"


APT = "Install one: sudo apt install build-essential python3-dev"
APT_HEADERS = "Install this Python's headers: sudo apt install python3-dev"


def gpu_of(cc=(8, 6), total=24 << 30, name="NVIDIA GeForce RTX 3090", index=0):
    return pf.Gpu(index, name, total, total // 2, cc, "580.95.05", (13, 0))


@pytest.mark.parametrize("gpus, tools, what, fix", [
    ([gpu_of((7, 5), name="Tesla T4"), gpu_of((7, 5), name="Tesla T4", index=1)], {},
     "Tesla T4 is too old for Pelk (compute capability 7.5); it needs an NVIDIA Ampere GPU or newer (none of this "
     "computer's 2 GPUs is)", "RTX 30 series, A10, A100, L4, RTX 40 series, H100 and newer work"),
    ([gpu_of(total=0)], {}, "nvidia-smi did not say how much memory NVIDIA GeForce RTX 3090 has",
     "Run nvidia-smi to see what it prints; a driver in an odd state (or MIG) can leave the memory out"),
    ([gpu_of()], {"have_cc": False, "have_zig": False},
     "vLLM needs a C compiler to start (Triton builds its GPU launchers with one), and this machine has none",
     f"{APT}. Or add a C compiler from PyPI, which pelk uses where there is none: {sys.executable} -m pip install "
     "ziglang"),
    ([gpu_of()], {"have_cc": False, "python_headers": False},
     "this Python has no C headers (Python.h), which vLLM's Triton launchers need", APT_HEADERS),
])
def test_machine_refusals(monkeypatch, gpus, tools, what, fix):
    monkeypatch.setattr(pf, "compiler_hint", lambda os_release=None: APT)
    monkeypatch.setattr(pf, "headers_hint", lambda os_release=None: APT_HEADERS)
    monkeypatch.setattr(pf, "vllm_ready", lambda: None)
    monkeypatch.setattr(pf, "torch_cuda", lambda: None)
    for name in ("have_cc", "have_zig", "python_headers"):
        monkeypatch.setattr(pf, name, lambda answer=tools.get(name, True): answer)
    with pytest.raises(pf.Refusal) as e:
        pf.setup_checks(True, gpus)
    assert (e.value.what, e.value.fix) == (what, fix)


def test_without_vllm_neither_compiler_nor_headers_are_asked_for(monkeypatch):
    for name in ("vllm_ready", "have_cc", "have_zig", "python_headers"):
        monkeypatch.setattr(pf, name, lambda: pytest.fail("asked"))
    monkeypatch.setattr(pf, "torch_cuda", lambda: None)
    one = gpu_of()
    assert pf.setup_checks(False, [one]) == (one, [])


# The simulated machines of the end-to-end checks, through the real runner and the simulated
# nvidia-smi first on PATH.
@pytest.fixture
def machine(monkeypatch, tmp_path):
    if not (SIM / "nvidia-smi").exists():
        pytest.skip("the simulated nvidia-smi is not built")
    for k in list(os.environ):
        if k.startswith(("SIMGPU_", "CUDA_")):
            monkeypatch.delenv(k)
    monkeypatch.setenv("PATH", f"{SIM}:{os.environ['PATH']}")
    lib = tmp_path / "libpelk_gpu_cuda13.so"
    lib.write_text("")
    monkeypatch.setenv("PELK_GPU_LIB", str(lib))
    monkeypatch.setattr(pf, "torch_cuda", lambda: (13, 0))

    def on(name, **more):
        for k, v in {**MACHINES[name], **more}.items():
            monkeypatch.setenv(k, v)
    return on


def test_simulated_machines(machine, monkeypatch):
    machine("ampere")
    gpu, warnings = pf.setup_checks(need_vllm=False)
    assert (gpu.name, gpu.cc, gpu.cuda, gpu.free, warnings) == ("NVIDIA GeForce RTX 3090", (8, 6), (13, 0),
                                                                20 << 30, [])
    machine("two gpus")
    assert pf.setup_checks(need_vllm=False)[0].index == 1
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", "0")
    assert pf.setup_checks(need_vllm=False)[0].name == "NVIDIA A10"
    monkeypatch.delenv("CUDA_VISIBLE_DEVICES")
    machine("too old")
    with pytest.raises(pf.Refusal, match=r"^Tesla T4 is too old for Pelk \(compute capability 7.5\); it needs an "
                                         r"NVIDIA Ampere GPU or newer$"):
        pf.setup_checks(need_vllm=False)


def test_simulated_mig_drivers_and_library(machine, monkeypatch, tmp_path):
    machine("ampere", SIMGPU_MIG="1")
    if not pf.probe_gpus()[0].mig:
        pytest.skip("this simulated nvidia-smi does not show MIG")
    with pytest.raises(pf.Refusal, match="^MIG is on for NVIDIA GeForce RTX 3090"):
        pf.setup_checks(need_vllm=False)
    monkeypatch.setenv("CUDA_VISIBLE_DEVICES", "MIG-1234")
    pf.setup_checks(need_vllm=False)


def test_simulated_older_drivers(machine, monkeypatch, tmp_path):
    machine("ampere", SIMGPU_DRIVER_VERSION="575.57.08", SIMGPU_CUDA_VERSION="12.9")
    monkeypatch.setattr(pf, "torch_cuda", lambda: (12, 9))
    assert pf.setup_checks(need_vllm=False)[1] == []
    monkeypatch.setattr(pf, "torch_cuda", lambda: (13, 0))
    with pytest.raises(pf.Refusal) as e:
        pf.setup_checks(need_vllm=False)
    assert "nvidia-driver-580" in e.value.fix
    machine("ampere", SIMGPU_DRIVER_VERSION="570.1", SIMGPU_CUDA_VERSION="12.8")
    monkeypatch.setattr(pf, "torch_cuda", lambda: (12, 9))
    monkeypatch.setenv("PELK_GPU_LIB", str(tmp_path / "libpelk_gpu_cuda13.so"))
    warnings = pf.setup_checks(need_vllm=False)[1]
    assert len(warnings) == 1 and warnings[0].startswith("your NVIDIA driver 570.1 runs CUDA 12.8")
    monkeypatch.setenv("PELK_GPU_LIB", str(tmp_path / "gone.so"))
    with pytest.raises(pf.Refusal) as e:
        pf.setup_checks(need_vllm=False)
    assert e.value.what == f"PELK_GPU_LIB names {tmp_path / 'gone.so'}, and there is no such file"
    monkeypatch.delenv("PELK_GPU_LIB")
    monkeypatch.setattr(pf._library, "PACKAGE", str(tmp_path))
    with pytest.raises(pf.Refusal) as e:
        pf.setup_checks(need_vllm=False)
    assert e.value.what == "Pelk's GPU library for CUDA 12 is not in this install"
    assert "ninja -C" in e.value.fix and "pip install" not in e.value.fix


def test_simulated_no_driver(machine, monkeypatch):
    monkeypatch.setenv("PATH", "/nonexistent")
    with pytest.raises(pf.Refusal, match="^no NVIDIA GPU answered"):
        pf.setup_checks(need_vllm=False)


def test_simulated_processes(machine):
    machine("ampere", SIMGPU_PROCESSES="11,/usr/bin/python3,2048;12,/opt/game,8192")
    assert pf.other_users() == [("game", 8192 * 1048576), ("python3", 2048 * 1048576)]


def test_path_twin(tmp_path):
    def program(folder, name="pelk", mode=0o755):
        folder.mkdir(parents=True, exist_ok=True)
        (folder / name).write_text("#!/bin/sh\n")
        (folder / name).chmod(mode)
        return str(folder / name)
    other = program(tmp_path / "usr")
    mine = program(tmp_path / "venv")
    (tmp_path / "link").mkdir()
    os.symlink(mine, tmp_path / "link" / "pelk")
    program(tmp_path / "plain", mode=0o644)
    (tmp_path / "dir" / "pelk").mkdir(parents=True)
    usr, venv, link = str(tmp_path / "usr"), str(tmp_path / "venv"), str(tmp_path / "link")
    cases = [(f"{usr}:{venv}", (other, mine)), (f"{venv}:{usr}", None), (usr, (other, mine)),
             (f"{usr}:{link}:{venv}", (other, str(tmp_path / "link" / "pelk"))), ("", None),
             (f"{tmp_path / 'plain'}:{tmp_path / 'dir'}", None), (f"{tmp_path / 'plain'}:{usr}", (other, mine))]
    assert [pf.path_twin({"PATH": path}, mine) for path, _ in cases] == [want for _, want in cases]
    assert pf.path_twin({}, mine) is None
