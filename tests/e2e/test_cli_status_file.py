"""The status file protocol as a watching program sees it, on the real clock and file system."""
import os
import subprocess
import time

import pytest

from conftest import BUILD

DRIVER = (BUILD / "tests" / "engine" / "ui" / "ui_driver").absolute()
OLD = 1000000000  # the driver's "age" step sets this time


def drive(*steps):
    if not DRIVER.exists():
        pytest.skip(f"{DRIVER} is not built")
    return subprocess.run([str(DRIVER), *steps], capture_output=True, text=True, timeout=30)


@pytest.fixture
def status(tmp_path):
    path = tmp_path / "status"
    path.write_text("")  # the watcher makes the file
    return path


def test_heartbeat_touches_at_once_then_at_most_once_a_second(status):
    s = str(status)
    start = time.time()
    r = drive(f"status-file:{s}", f"age:{s}", "println:loading", f"age:{s}", "sleep:300", "println:still")
    assert r.returncode == 0
    assert os.stat(s).st_mtime == OLD  # 0.3 s after the first touch: skipped
    r = drive(f"status-file:{s}", f"age:{s}", "show:loading")
    st = os.stat(s)
    assert st.st_mtime >= start - 1 and st.st_atime == OLD  # the first touch at once, access time kept
    r = drive(f"status-file:{s}", "println:a", f"age:{s}", "sleep:1100", "show:b")
    assert os.stat(s).st_mtime >= start - 1  # 1.1 s later: touched again
    assert status.read_text() == ""  # only the time changes
    assert r.stderr == "a\n"  # not a terminal: no transient text


def test_heartbeat_never_creates_the_file(tmp_path):
    s = tmp_path / "status"
    drive(f"status-file:{s}", "println:loading")
    assert not s.exists()


def test_ready_ends_heartbeat_and_failure_lines(status):
    s = str(status)
    r = drive(f"status-file:{s}", "ready", f"age:{s}", "println:serving", "error:late failure|Try again")
    assert status.read_text() == "ready\n"
    assert os.stat(s).st_mtime == OLD
    assert r.stderr == "serving\npelk: late failure.\n  Try again\n"


def test_a_failure_before_ready_replaces_the_file_with_its_line_and_remedy(status):
    s = str(status)
    r = drive(f"status-file:{s}", "show:loading", "error:the GPU has too little memory.|Use --context 4096")
    assert status.read_text() == "the GPU has too little memory\nUse --context 4096\n"
    assert r.stderr == ""


def test_a_watcher_reads_only_whole_states(status):
    """A launcher that reads the file while the server goes from state to state sees each one whole,
    never an empty or half-written file between them."""
    import threading
    s = str(status)
    status.write_text("stopped\n")
    seen, done = set(), threading.Event()

    def watch():
        while not done.is_set():
            seen.add(status.read_text())
    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        r = drive(f"status-file:{s}", "states:150")
    finally:
        done.set()
        watcher.join()
    assert r.returncode == 0, r.stderr
    assert seen == {"stopping\n", "stopped\n"}
