import atexit
import os
import pathlib
import shutil
import signal
import sys
import tempfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
BUILD = pathlib.Path(os.environ.get("PELK_BUILD", ROOT / "build"))

# The Hugging Face cache the user had before the run: read-only for the checks that look for real
# downloads there; everything the tests write goes to the worker's own folders below.
USER_HF_HUB = os.environ.get("HF_HUB_CACHE") or os.path.join(
    os.environ.get("HF_HOME", os.path.expanduser("~/.cache/huggingface")), "hub")

# Under CI every part of the build is there, so a skip for a missing tool, library or program is a
# failure; only a skip whose reason starts so (what this machine lacks, like a CPU level) stays one.
CI = bool(os.environ.get("CI"))
MACHINE_LACKS = "this machine"


def own_folders():
    """Each test process (one per xdist worker) gets caches, state and a tmux folder of its own, and
    the programs the tests start inherit them: two workers never share a cache, and no test writes
    to the user's."""
    # A program a test starts may import this file again (through the test fixtures): it keeps the
    # folders, and the settings, that the test gave it.
    worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
    if os.environ.get("PELK_TEST_FOLDERS", "").split(":")[0] == worker:
        return
    base = tempfile.mkdtemp(prefix=f"pelk-tests-{worker}-")
    os.environ["PELK_TEST_FOLDERS"] = f"{worker}:{base}"
    atexit.register(shutil.rmtree, base, ignore_errors=True)
    for name, folder in (("PELK_CACHE", "pelk"), ("HF_HOME", "huggingface"), ("XDG_CACHE_HOME", "cache"),
                         ("XDG_STATE_HOME", "state"), ("TMUX_TMPDIR", "tmux")):
        os.makedirs(os.path.join(base, folder))
        os.environ[name] = os.path.join(base, folder)
    # COLUMNS and LINES come from the parallel run's workers: a program started in a terminal of
    # the tests measures that terminal itself.
    for name in ("HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_TOKEN", "TMUX", "COLUMNS", "LINES"):
        os.environ.pop(name, None)


own_folders()


def quiet_threads():
    """Settings of the test processes and of what they start, made before torch is imported.
    OpenMP's threads (torch's) otherwise spin after each parallel region: beside a simulated device
    busy in a tool, or another worker, that was up to half of a test's CPU time for nothing."""
    os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
    # Started as a background job, the run inherits an ignored Ctrl-C, and so would every program a
    # test starts: the tests that send one need it back.
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


quiet_threads()


# The files that take longest, longest first (minutes of a worker on a quiet machine, roughly): the
# parallel run hands them out first, so that no long file starts last and holds up the end.
LONG_FILES = [
    "tests/e2e/test_qwen4x_generate.py", "tests/e2e/test_qwen4x_speculate.py", "tests/e2e/test_qwen4x_layers.py",
    "tests/e2e/test_gemma4_draft.py", "tests/python/test_tokenizer_diff.py", "tests/python/test_docs.py",
    "tests/e2e/test_qwen4x_layer_step.py", "tests/e2e/test_run_vllm.py", "tests/e2e/test_engine_handoff.py",
    "tests/e2e/test_qwenbench.py", "tests/python/test_vllm_contract.py", "tests/e2e/test_chat_client.py",
    "tests/e2e/test_serve_soak.py", "tests/python/test_streaming_prefill.py", "tests/e2e/test_qwen4x_graphs.py",
    "tests/e2e/test_nemotron_forward.py", "tests/e2e/test_offload_runner_start.py", "tests/e2e/test_run_nemotron.py",
    "tests/e2e/test_qwen35_forward.py", "tests/e2e/test_run_serve.py", "tests/e2e/test_qwen4x_weights.py",
    "tests/e2e/test_qwen4x_engine.py", "tests/e2e/test_vuzivirir_http.py", "tests/e2e/test_run_by_hub_name.py",
]
LONG_FILE_TIMEOUT = 2400


def pytest_collection_modifyitems(config, items):
    # With --dist loadgroup a file's tests go to one worker together, so that its module-scoped
    # fixtures (a model, a server) are made once; an explicit xdist_group joins tests across files.
    for item in items:
        if item.get_closest_marker("xdist_group") is None:
            item.add_marker(pytest.mark.xdist_group(item.location[0]))
    # The groups go out in the order of the items (pytest.ini: --no-loadscope-reorder).
    rank = {name: i for i, name in enumerate(LONG_FILES)}
    # A long file's module fixture (a model, its reference, a tool's whole run) is timed with its
    # first test: on a small or busy machine it alone may take many minutes.
    for item in items:
        if item.location[0] in rank and item.get_closest_marker("timeout") is None:
            item.add_marker(pytest.mark.timeout(LONG_FILE_TIMEOUT))
    first = {}
    for i, item in enumerate(items):
        first.setdefault(item.location[0], i)
    items.sort(key=lambda item: (rank.get(item.location[0], len(rank)), first[item.location[0]]))


def skip_reason(report):
    if isinstance(report.longrepr, tuple):
        return report.longrepr[2].removeprefix("Skipped: ")
    return str(report.longrepr)


def failed_in_ci(report):
    if CI and report.skipped and not hasattr(report, "wasxfail"):
        reason = skip_reason(report)
        if not reason.startswith(MACHINE_LACKS):
            report.outcome = "failed"
            report.longrepr = f"skipped under CI, where the whole build and its tools are present: {reason}"


# The files with a failed test: their folders are kept for a look afterwards.
FAILED_FILES = set()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    failed_in_ci(report)
    if report.failed:
        FAILED_FILES.add(item.nodeid.split("::")[0])


@pytest.fixture(scope="module", autouse=True)
def file_folders_removed(request, tmp_path_factory):
    """What a file's fixtures write (a model, its packs, a Hub: up to half a gigabyte each) goes
    once the file's tests have passed: kept to the end of the run, it came to some 4 GB, and a small
    CI disk ran out of the room that the room checks under test ask for."""
    base = tmp_path_factory.getbasetemp()
    before = set(base.iterdir())
    yield
    if request.node.nodeid in FAILED_FILES:
        return
    for path in set(base.iterdir()) - before:
        shutil.rmtree(path, ignore_errors=True)


FREE_ROOM_SHIM = BUILD / "tests" / "engine" / "libpelk_test_free_room.so"


def free_room_env(free_bytes):
    """Settings under which a started program sees {free_bytes} free on every disk (the test
    build's preloaded statvfs), so that a room check is tested apart from the machine's own disk."""
    if not FREE_ROOM_SHIM.exists():
        pytest.skip(f"{FREE_ROOM_SHIM} is not built")
    preload = " ".join(p for p in (str(FREE_ROOM_SHIM), os.environ.get("LD_PRELOAD", "")) if p)
    return {"LD_PRELOAD": preload, "PELK_TEST_FREE_BYTES": str(free_bytes)}


@pytest.hookimpl(hookwrapper=True)
def pytest_make_collect_report(collector):
    outcome = yield
    failed_in_ci(outcome.get_result())
