"""pelk run and pelk serve on vLLM, end to end on a simulated machine: the fake vLLM server started by
`launch` exactly as vLLM would be, a model from the fake Hub, the real nvidia-smi probes, and the
child's record (argv, session, environment) checked after each start."""

import fcntl
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

from pelk_gpu import page
from pelk_gpu import preflight as pf
from pelk_gpu import run
from tests.conftest import ROOT
from tests.e2e.machines import GPU_LIB, SIM, environment, fake_hub, repos
from tests.fixtures.low_ports import LOW_PORT, without_low_ports

pytestmark = pytest.mark.skipif(not (SIM / "nvidia-smi").exists() or not GPU_LIB.exists(),
                                reason="the simulated nvidia-smi or the GPU library is not built")
pytest.importorskip("uvicorn")

FAKE = ROOT / "tests" / "fakes" / "vllm"
REPO = "org/tiny"


@pytest.fixture(scope="module")
def hub(tmp_path_factory):
    root = repos.write_hub(tmp_path_factory.mktemp("hub"))
    repos.write_model(root / "org" / "tiny", shards=2, weight_bytes=200_000)
    with fake_hub.FakeHub(root) as server:
        yield server


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Place:
    """One test's machine: its environment, the fake vLLM's record and scenario, the state folder."""

    def __init__(self, hub, tmp_path, machine="ampere"):
        self.tmp = tmp_path
        self.record = tmp_path / "launches.json"
        self.scenario = tmp_path / "scenario.json"
        self.state = tmp_path / "state" / "pelk"
        self.env = environment(tmp_path, machine)
        self.env.update(HF_ENDPOINT=hub.url, HF_HUB_DISABLE_XET="1", HF_HUB_DISABLE_TELEMETRY="1",
                        XDG_STATE_HOME=str(tmp_path / "state"), PYTHONPATH=f"{FAKE}:{ROOT}",
                        FAKE_VLLM_RECORD=str(self.record), FAKE_VLLM_SCENARIO=str(self.scenario),
                        PELK_ENGINE="0", NO_COLOR="1")
        self.env.pop("HF_HUB_CACHE")
        self.env["HF_HOME"] = str(tmp_path / "hf")

    def play(self, **by_launch):
        self.scenario.write_text(json.dumps({k.lstrip("_"): v for k, v in by_launch.items()}))

    def launches(self):
        """The record as the fake last wrote it: read under its lock, since the fake rewrites it in
        place, and empty while the first launch has made the file but not yet written it."""
        if not self.record.exists():
            return []
        with open(self.record) as f:
            fcntl.flock(f, fcntl.LOCK_SH)
            text = f.read()
        return json.loads(text) if text else []

    def logs(self):
        return sorted((self.state / "logs").glob("*.log"))

    def start(self, cmd, *args, **popen):
        return subprocess.Popen([sys.executable, "-m", "pelk_gpu", cmd, *args], cwd=ROOT, env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)

    def pelk(self, cmd, *args, timeout=240, **popen):
        p = self.start(cmd, *args, **popen)
        out, err = p.communicate(timeout=timeout)
        return p.returncode, out, err

    def wait_launched(self, p, n=1, timeout=120):
        end = time.monotonic() + timeout
        while time.monotonic() < end and len(self.launches()) < n:
            assert p.poll() is None, p.communicate()
            time.sleep(0.1)
        assert len(self.launches()) >= n
        return self.launches()[n - 1]


def gone(pid):
    try:
        os.killpg(pid, 0)
        return False
    except ProcessLookupError:
        return True


def wait_gone(pid, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end and not gone(pid):
        time.sleep(0.05)
    return gone(pid)


def head_command(log_text):
    """The child's command line as the log's first line shows it."""
    first = log_text.splitlines()[0]
    words = shlex.split(first[2:])
    return words[next(i for i, w in enumerate(words) if "=" not in w):]


@pytest.fixture
def place(hub, tmp_path):
    return Place(hub, tmp_path)


def test_run_answers_a_prompt(place):
    port = free_port()
    code, out, err = place.pelk("run", REPO, "--prompt", "  Say hello ", "--port", str(port))
    assert code == 0, err
    assert out.startswith("You said: Say hello")
    lines = err.splitlines()
    assert any(line.startswith("Downloading tiny: 100% (") for line in lines), err
    assert any(line.startswith("Settings: ") for line in lines)
    assert "KV cache: vLLM's (PELK_KV=auto for Pelk's lossless cache on supported GPUs)" in lines
    assert any(line.startswith("Loading tiny with Pelk: ") for line in lines)
    assert any(line.startswith("Ready in ") for line in lines)
    assert "Note: listening" not in err

    (launch,) = place.launches()
    (log,) = place.logs()
    text = log.read_text()
    assert head_command(text)[1:] == ["-m", "vllm.entrypoints.cli.main"] + launch["argv"]
    argv = launch["argv"]
    assert argv[:2] == ["serve", REPO] and argv[argv.index("--port") + 1] == str(port)
    for flag, value in (("--quantization", "pelk"), ("--host", "127.0.0.1"),
                        ("--middleware", "pelk_gpu.page.ChatPage"), ("--max-num-seqs", "8"),
                        ("--allowed-origins", json.dumps(page.own_origins(port)))):
        assert argv[argv.index(flag) + 1] == value
    env = launch["env"]
    assert (env["PELK_KV"], env["PELK_LOCAL_ONLY"], env["HF_HUB_OFFLINE"]) == ("off", "1", "1")
    assert env["PELK_LAYOUT"] in pf.BITS and "CUDA_VISIBLE_DEVICES" not in env
    assert launch["pid"] == launch["pgid"] == launch["sid"]
    assert wait_gone(launch["pid"])
    assert text.splitlines()[-1].startswith("pelk startup seconds: {\"checks\": ")
    assert oct(log.stat().st_mode & 0o777) == "0o600" and oct(log.parent.stat().st_mode & 0o777) == "0o700"


def test_secrets_leave_the_command_line(place, hub):
    port = free_port()
    code, out, err = place.pelk("run", REPO, "-p", "hi", "--port", str(port), "--", "--api-key", "k-123",
                                "--hf_token", "hf_abc", "--enforce-eager")
    assert code == 0, err
    assert "Note: the API key was taken off the server's command line" in err
    assert "Note: the Hugging Face token was taken off the server's command line" in err
    (launch,) = place.launches()
    assert "k-123" not in json.dumps(launch) and "hf_abc" not in json.dumps(launch)
    assert launch["argv"][-1] == "--enforce-eager"
    assert launch["env"]["VLLM_API_KEY"] == "sha256:" + __import__("hashlib").sha256(b"k-123").hexdigest()
    assert launch["env"]["HF_TOKEN"].startswith("sha256:")
    text = place.logs()[0].read_text()
    assert "k-123" not in text and "hf_abc" not in text and "k-123" not in err + out


def test_the_restarts(place):
    """A context that does not fit starts again once with the context vLLM has room for; a second failure
    is the end (never a third launch)."""
    place.play(_1={"say": ["INFO estimated maximum model length is 20000"]},
               _2={"say": ["Free memory on device cuda:0 (10.5/24.0 GiB) on startup is less than desired (0.9)"]})
    code, out, err = place.pelk("run", REPO, "-p", "hi", "--context", "32768", "--port", str(free_port()))
    assert code == 1
    assert ("vLLM has room for 20,000 tokens of context here, not 32,768: starting again with 19,456.\n") in err
    assert "pelk: the server stopped while starting: another program holds GPU memory (only 11.3 GB was free" in err
    first, second = place.launches()
    assert first["argv"][first["argv"].index("--max-model-len") + 1] == "32768"
    assert second["argv"][second["argv"].index("--max-model-len") + 1] == "19456"
    assert len(place.logs()) == 1 and "The server's log: " + str(place.logs()[0]) in err


def test_a_free_memory_restart_then_ready(place):
    place.play(_1={"say": ["Free memory on device cuda:0 (10.5/24.0 GiB) on startup is less than desired (0.9)"]})
    code, out, err = place.pelk("run", REPO, "-p", "hi", "--port", str(free_port()))
    assert code == 0, err
    assert "Only 11.3 GB of GPU memory was free when the server started: starting again with less (" in err
    first, second = place.launches()
    util = [float(x["argv"][x["argv"].index("--gpu-memory-utilization") + 1]) for x in (first, second)]
    assert util[1] < util[0]


def test_a_flag_vllm_refuses(place):
    code, out, err = place.pelk("run", REPO, "-p", "hi", "--port", str(free_port()), "--", "--bogus", "1")
    assert code == 1
    assert "pelk: the server stopped while starting: vLLM did not accept the flags: unrecognized arguments: " \
           "--bogus 1.\n" in err
    assert "  Check what follows the lone -- (vllm serve --help lists the flags), or leave it out\n" in err


def test_ctrl_c_while_loading_leaves_no_child(place):
    place.play(_1={"ready_after": 60, "worker": True})
    p = place.start("run", REPO, "-p", "hi", "--port", str(free_port()))
    launch = place.wait_launched(p)
    time.sleep(1)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 130
    assert err.endswith("Stopping the server (it is still loading: up to half a minute)...\n\nStopped.\n")
    assert gone(launch["pgid"])


def test_serve_until_sigterm_and_the_marker(place):
    port = free_port()
    p = place.start("serve", REPO, "--port", str(port))
    launch = place.wait_launched(p)
    marker = place.state / "serving" / f"{port}.json"
    end = time.monotonic() + 120
    while not marker.exists() and time.monotonic() < end:
        time.sleep(0.1)
    doc = json.loads(marker.read_text())
    assert doc == {"pid": p.pid, "model": REPO, "base": f"http://127.0.0.1:{port}"}
    assert launch["ppid"] == p.pid

    # A second command for the same model on that port uses that server.
    code, out, err = place.pelk("run", REPO, "-p", "again", "--port", str(port))
    assert code == 0 and out.startswith("You said: again"), err
    assert f"{REPO} is already being served at http://127.0.0.1:{port}: using that server." in err
    assert len(place.launches()) == 1
    code, out, err = place.pelk("serve", REPO, "--port", str(port))
    assert (code, err.splitlines()[-1]) == (0, f"Nothing to start: http://localhost:{port} is up already.")

    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=120)
    assert p.returncode == 143
    block = err[err.index("\nServing "):]
    window = int(launch["argv"][launch["argv"].index("--max-model-len") + 1])
    assert block.startswith(f"\nServing {REPO} with Pelk ({window:,}-token window).\n"
                            f"  OpenAI API   http://localhost:{port}/v1   (model name: {REPO})\n"
                            f"  Chat page    http://localhost:{port}\n"
                            f"  Log          {place.logs()[0]}\n"
                            "Press Ctrl-C to stop.\n")
    assert not marker.exists() and gone(launch["pgid"])


@pytest.mark.parametrize("how, code, tail", [
    ("SIGHUP", 129, "Stopping the server (a few seconds)...\n"),
    ("child dies", 1, "pelk: the server stopped: RuntimeError: the engine core died.\n  The server's log: "),
])
def test_serve_ends(place, how, code, tail):
    place.play(_1={"die_after": 2} if how == "child dies" else {})
    port = free_port()
    p = place.start("serve", REPO, "--port", str(port))
    launch = place.wait_launched(p)
    if how == "SIGHUP":
        marker = place.state / "serving" / f"{port}.json"
        while not marker.exists() and p.poll() is None:
            time.sleep(0.1)
        p.send_signal(signal.SIGHUP)
    out, err = p.communicate(timeout=120)
    assert p.returncode == code and tail in err, err
    assert not (place.state / "serving" / f"{port}.json").exists() and wait_gone(launch["pgid"])


def test_a_marker_that_cannot_be_written_stops_the_server(place):
    place.state.mkdir(parents=True)
    (place.state / "serving").write_text("")  # a file where the markers' folder goes (root writes anywhere else)
    code, out, err = place.pelk("serve", REPO, "--port", str(free_port()))
    assert code == 1, err
    # the user's folders, said as such: no "unexpected error", no "report it"
    assert err.endswith(f"pelk: cannot write {place.state / 'serving'}: File exists.\n  pelk keeps its server logs and "
                        f"serve markers in {place.state}: make that a folder you can write to, or set XDG_STATE_HOME "
                        "to one\n"), err
    assert "Stopping the server" in err and "Serving " not in err
    (launch,) = place.launches()
    assert wait_gone(launch["pgid"])


def start_into_a_closed_pipe(place, cmd, *args):
    """The command with its standard output read by nobody, as `| head -c1` leaves it once head has its byte."""
    read, write = os.pipe()
    os.close(read)
    try:
        return subprocess.Popen([sys.executable, "-m", "pelk_gpu", cmd, *args], cwd=ROOT, env=place.env,
                                stdout=write, stderr=subprocess.PIPE, text=True)
    finally:
        os.close(write)


def test_a_reader_that_went_away(place):
    # run: the answer meets the closed pipe; the command ends quietly with 0 and stops its server.
    p = start_into_a_closed_pipe(place, "run", REPO, "-p", "hi", "--port", str(free_port()))
    _, err = p.communicate(timeout=240)
    assert p.returncode == 0 and "Traceback" not in err and "pelk:" not in err, err
    assert wait_gone(place.launches()[0]["pgid"])

    # serve writes nothing on standard output: it goes on serving until it is told to stop.
    port = free_port()
    p = start_into_a_closed_pipe(place, "serve", REPO, "--port", str(port))
    launch = place.wait_launched(p, n=2)
    marker = place.state / "serving" / f"{port}.json"
    while not marker.exists() and p.poll() is None:
        time.sleep(0.1)
    time.sleep(1.5)
    assert p.poll() is None and marker.exists()
    p.send_signal(signal.SIGTERM)
    _, err = p.communicate(timeout=120)
    assert p.returncode == 143 and "Press Ctrl-C to stop." in err, err
    assert not marker.exists() and wait_gone(launch["pgid"])


def test_kill_9_of_pelk_ends_the_child(place):
    port = free_port()
    p = place.start("serve", REPO, "--port", str(port))
    launch = place.wait_launched(p)
    p.kill()
    p.communicate(timeout=60)
    assert wait_gone(launch["pid"])


def test_hosts_and_the_page_checks(place):
    """Every loopback host stays local-only; the user's own origins list, or a network address, leaves the
    origins to vLLM."""
    def serve(*args):
        port = free_port()
        p = place.start("serve", REPO, "--port", str(port), *args)
        n = len(place.launches()) + 1
        launch = place.wait_launched(p, n)
        marker = place.state / "serving" / f"{port}.json"
        while not marker.exists() and p.poll() is None:
            time.sleep(0.1)
        return p, port, launch

    def status(port, **headers):
        q = urllib.request.Request(f"http://127.0.0.1:{port}/v1/models", headers=headers)
        try:
            return urllib.request.urlopen(q, timeout=10).status
        except urllib.error.HTTPError as e:
            return e.code

    p, port, launch = serve("--host", "localhost")
    try:
        assert launch["env"].get("PELK_LOCAL_ONLY") == "1"
        assert json.loads(launch["argv"][launch["argv"].index("--allowed-origins") + 1]) == page.own_origins(port)
        assert status(port, Origin="http://evil.example") == 403
        assert status(port, Host="evil.example") == 421
        assert status(port) == 200
    finally:
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=120)
    assert p.returncode == 130
    assert "Note: listening" not in err

    own = json.dumps(["http://app.example:5173"])
    p, port, launch = serve("--host", "127.0.0.1", "--", "--allowed-origins", own)
    try:
        assert "PELK_LOCAL_ONLY" not in launch["env"] and launch["argv"].count("--allowed-origins") == 1
        assert status(port, Origin="http://app.example:5173") == 200
    finally:
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=120)
    assert "Note: " + run.CHOSEN_LOOPBACK in err

    p, port, launch = serve("--host", "0.0.0.0")
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=120)
    assert "PELK_LOCAL_ONLY" not in launch["env"]
    assert "Note: " + run.open_note("0.0.0.0", None) in err


@pytest.mark.xdist_group("port 8000")  # the default port: one test at a time holds it
def test_the_port_taken_by_another_program(place):
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", 8000))
        except OSError:
            pytest.skip("this machine has port 8000 in use")
        s.listen()
        taken = free_port()
        with socket.socket() as t:
            t.bind(("127.0.0.1", taken))
            t.listen()
            code, out, err = place.pelk("serve", REPO)
            assert code == 1 and "pelk: port 8000 is in use by another program.\n" in err
            code, out, err = place.pelk("run", REPO, "-p", "x", "--", "--port", str(taken))
            assert code == 1 and err.endswith(f"pelk: port {taken} is in use by another program.\n"
                                              f"  Choose another: -- --port {taken + 1}\n")
            if pf.port_free("127.0.0.1", 8001):
                code, out, err = place.pelk("run", REPO, "-p", "x")
                assert code == 0 and "Note: port 8000 is in use; using 8001\n" in err, err
    assert not place.launches() or len(place.launches()) == 1


LOW = (f"pelk: port {LOW_PORT} is below 1024, where only the administrator may listen.\n"
       "  Choose one from 1024 up: {flag} 8000\n")


@pytest.mark.parametrize("args, low, tail", [
    (("serve", REPO, "--port", str(LOW_PORT)), True, LOW.format(flag="--port")),
    (("run", REPO, "-p", "x", "--", "--port", str(LOW_PORT)), True, LOW.format(flag="-- --port")),
    # no port asked for: told at once, not after 20 ports that "are in use"
    (("run", REPO, "-p", "x", "--", "--host", "nohost.invalid"), False,
     "pelk: the host nohost.invalid does not resolve to any address.\n"
     "  Check its spelling, or give an address of this computer, such as 127.0.0.1\n"),
], ids=["serve --port", "run -- --port", "run -- --host"])
def test_a_port_that_is_not_taken_but_cannot_be_had(place, args, low, tail):
    """A port below 1024 without the right to it, and a host name that does not resolve: their own
    reason and remedy, before anything is downloaded or launched."""
    prefix = without_low_ports() if low else []
    p = subprocess.run([*prefix, sys.executable, "-m", "pelk_gpu", *args], cwd=ROOT, env=place.env,
                       capture_output=True, text=True, timeout=240)
    assert p.returncode == 1 and p.stderr.endswith(tail), p.stderr
    assert not place.launches()


def test_two_gpus_name_the_chosen_one(hub, tmp_path):
    place = Place(hub, tmp_path, "two gpus")
    code, out, err = place.pelk("run", REPO, "-p", "hi", "--port", str(free_port()))
    assert code == 0, err
    env = place.launches()[0]["env"]
    assert (env["CUDA_VISIBLE_DEVICES"], env["CUDA_DEVICE_ORDER"]) == ("1", "PCI_BUS_ID")


def test_piped_prompts(place):
    port = free_port()
    code, out, err = place.pelk("run", REPO, "--port", str(port), stdin=subprocess.DEVNULL)
    assert code == 1 and err.endswith("pelk: no prompt: standard input is empty.\n  Give one with --prompt TEXT, or "
                                      "run pelk in a terminal to chat\n")
    assert not place.launches() and not (place.tmp / "hf").exists()
    p = place.start("run", REPO, "--port", str(port), stdin=subprocess.PIPE)
    out, err = p.communicate("  a piped question \n", timeout=240)
    assert p.returncode == 0 and out.startswith("You said: a piped question"), err


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_run_in_a_terminal(place):
    from tests.e2e.test_cli_terminal import Pane
    place.play(_1={"ready_after": 8})
    port = free_port()
    exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in place.env.items() if not k.startswith("TMUX"))
    p = Pane(f"cd {shlex.quote(str(ROOT))} && env -i {exports} {shlex.quote(sys.executable)} -m pelk_gpu run {REPO} "
             f"--port {port}", width=200, height=50)
    try:
        p.wait_for("(loading the weights, 2 of 4 parts)", timeout=240)
        screen = p.wait_for(f"Chat here, or open http://localhost:{port} in a browser.", timeout=120)
        assert sum("Loading tiny with Pelk" in line for line in screen) == 0  # the status line went away
        assert any(line.startswith("Downloaded tiny (") for line in screen)
        p.keys("hello there", "Enter")
        p.wait_for("You said: hello there", timeout=60)
        p.keys("C-c")
        p.wait_for("(/bye or Ctrl-D to leave)", timeout=30)
        launch = place.launches()[0]
        assert not gone(launch["pgid"])
        p.keys("/bye", "Enter")
        p.wait_for("EXIT=0", timeout=120)
        assert wait_gone(launch["pgid"])
    finally:
        p.close()


def test_a_keyed_server_found_through_its_marker(place):
    port = free_port()
    place.env["VLLM_API_KEY"] = "key-42"
    p = place.start("serve", REPO, "--port", str(port))
    try:
        launch = place.wait_launched(p)
        marker = place.state / "serving" / f"{port}.json"
        while not marker.exists() and p.poll() is None:
            time.sleep(0.1)
        del place.env["VLLM_API_KEY"]
        code, out, err = place.pelk("run", REPO, "-p", "hi", "--port", str(port))
        assert (code, err.splitlines()[-2:]) == (1, [f"pelk: the pelk server for {REPO} at http://127.0.0.1:{port} "
                                                     "asks for an API key.",
                                                     "  Give it the key: VLLM_API_KEY=KEY pelk run ..."])
        assert p.poll() is None and len(place.launches()) == 1
    finally:
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=120)
    assert f"  OpenAI API   http://localhost:{port}/v1   (model name: {REPO})   (asks for the API key)\n" in err
    assert p.returncode == 130 and err.endswith("\nStopped.\n") and wait_gone(launch["pgid"])
