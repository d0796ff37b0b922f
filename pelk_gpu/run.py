"""The run module: pelk's run, serve, doctor and login commands around a vLLM server.

This holds the module's records and constants, its terminal output, and `main`, the entry that turns
every way a command ends (a refusal, Ctrl-C, a closed pipe, a signal, an unexpected error) into an
exit status and a short message. The server start and the run and serve commands come with their
own functions.
"""

import argparse
import ctypes
import errno
import glob
import json
import os
import re
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from time import monotonic
from dataclasses import dataclass, replace

from pelk_gpu import engine
from pelk_gpu._words import Parser
from pelk_gpu import preflight as pf
from pelk_gpu.chat import Api, ApiError, Chat, clean
from pelk_gpu import __version__

# Where reports go: pyproject.toml's Issues, which names the home page until a tracker is published.
ISSUES = "the project's home page: see README.md"
STOP_API_WAIT = 30
STOP_LOADING_WAIT = 5
STOP_WAIT = (5, 5, 10)
LOOPBACK = ("127.0.0.1", "localhost", "::1")
SECRET_ENV = ("VLLM_API_KEY", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN")

_ERASE = "\r\x1b[K"


class Ui:
    """The commands' terminal output: permanent lines, notes, and one status line rewritten in place."""

    def __init__(self, f=None):
        self.f = f or sys.stderr
        try:
            terminal = self.f.isatty()
        except (OSError, ValueError, AttributeError):
            terminal = False
        self.tty = bool(terminal) and os.environ.get("TERM") != "dumb"
        self.live = False

    def _write(self, text):
        try:
            self.f.write(text)
            self.f.flush()
        except (OSError, ValueError):
            pass

    def _clear(self):
        if self.live:
            self._write(_ERASE)
            self.live = False

    def line(self, text=""):
        self._clear()
        self._write(clean(text) + "\n")

    def note(self, text):
        self.line("Note: " + text)

    def status(self, text):
        if not self.tty:
            return
        self._write(_ERASE + clean(text)[:_width() - 1])
        self.live = True


def _width():
    """Columns of the terminal: COLUMNS, else the terminal on standard output, else 80."""
    columns = os.environ.get("COLUMNS", "")
    if columns.isdigit() and int(columns) > 0:
        return int(columns)
    try:
        return os.get_terminal_size(sys.stdout.fileno()).columns
    except (OSError, ValueError, AttributeError):
        return 80


def fmt_time(s):
    """Seconds as short text: "59s", "1m01s"."""
    s = int(s)
    return f"{s // 60}m{s % 60:02d}s" if s >= 60 else f"{s}s"


def say_refusal(r, ui):
    """A refusal as the user sees it: "pelk: {what}." and each line of its fix after two spaces."""
    ui.line(f"pelk: {r.what}.")
    for line in r.fix.splitlines():
        ui.line("  " + line)


class Bar:
    """A download's progress: a bar rewritten in place on a terminal, else a line per tenth."""

    def __init__(self, ui, title, total):
        self.ui = ui
        self.title = title
        self.total = max(total, 1)
        self.tick = []
        self.tenth = 0
        self.done = 0

    def update(self, done, final=False):
        now = time.time()
        self.done = min(self.total, max(self.done, done))
        self.tick = [(t, n) for t, n in self.tick if now - t < 8] + [(now, self.done)]
        first_t, first_n = self.tick[0]
        rate = (self.done - first_n) / (now - first_t) if now > first_t else 0
        frac = self.done / self.total
        shown = f"{pf.gb(self.done)} of {pf.gb(self.total)}"
        if self.ui.tty:
            if self.done >= self.total and not final:
                tail = "  finishing..."
            else:
                tail = f"  {round(rate / 1000000.0)} MB/s" if rate > 100000.0 else ""
                if rate > 100000.0 and self.done < self.total:
                    tail += f", {fmt_time((self.total - self.done) / rate)} left"
            bar = ("#" * int(frac * 24)).ljust(24)
            self.ui.status(f"{self.title}  [{bar}] {round(frac * 100):3d}%  {shown}{tail}")
        elif int(frac * 10) > self.tenth:
            self.tenth = int(frac * 10)
            self.ui.line(f"{self.title}: {self.tenth * 10}% ({shown})")


def progress_bytes(repo):
    """Bytes of the repository's blobs in the Hub cache; a file being written counts by what it holds."""
    have = 0
    folder = "/".join([pf.hub_cache(), "models--" + repo.replace("/", "--"), "blobs"])
    for path in glob.glob(os.path.join(glob.escape(folder), "*")):
        try:
            st = os.stat(path)
        except OSError:
            continue
        have += min(st.st_blocks * 512, st.st_size) if path.endswith(".incomplete") else st.st_size
    return have


def _pattern(path):
    """An allow-pattern that matches the path itself, whatever characters its name holds."""
    return re.sub(r"([*?\[])", r"[\1]", path)


def _gated(e):
    """Whether the Hub refused the repository: gated, missing, or a 401 answer (not a text holding 401)."""
    if type(e).__name__ in ("GatedRepoError", "RepositoryNotFoundError"):
        return True
    response = getattr(e, "response", None)
    return getattr(response, "status_code", None) == 401 or getattr(e, "status", None) == 401


def download(m, ui):
    """Bring the model's files into the Hub cache, with a progress bar; refusals for what stops it."""
    total = sum(size for _, size in m.files)
    base = pf.cached_bytes(m.repo, m.files)
    if not m.files or base >= total:
        if m.files:
            ui.line(f"{m.name} is downloaded already.")
        return
    from huggingface_hub import snapshot_download
    from huggingface_hub.utils import logging, tqdm
    logging.set_verbosity_error()
    bars, failed, lock = [], [], threading.Lock()

    class Quiet(tqdm):
        def __init__(self, *args, **kwargs):
            self.pelk_name = kwargs.get("name") or ""
            kwargs["disable"] = False
            kwargs["leave"] = False
            super().__init__(*args, **kwargs)
            with lock:
                bars.append(self)

        def display(self, *args, **kwargs):
            pass

    def work():
        try:
            snapshot_download(m.repo, allow_patterns=[_pattern(path) for path, _ in m.files], tqdm_class=Quiet)
        except BaseException as e:  # the calling thread reports it
            failed.append(e)

    def done():
        with lock:
            live = [b for b in bars if getattr(b, "unit", "") == "B" and b.n]
        sizes = [b.n for b in live if not b.pelk_name.endswith("transfer")] or [b.n for b in live]
        return base + max(sizes) if sizes else progress_bytes(m.repo)

    worker = threading.Thread(target=work, daemon=True)
    worker.start()
    bar = Bar(ui, "Downloading " + m.name, total)
    try:
        while worker.is_alive():
            bar.update(done())
            worker.join(0.25)
    except KeyboardInterrupt:
        raise KeyboardInterrupt("download") from None
    if failed:
        e = failed[0]
        if _gated(e):
            raise pf.hub_refusal(m.repo, pf.HubError(type(e).__name__, 401)) from None
        if isinstance(e, KeyboardInterrupt):
            raise e
        cache = pf.hub_cache()
        if isinstance(e, OSError) and e.errno == errno.ENOSPC:
            raise pf.Refusal(f"the disk holding {cache} is full ({pf.gb(pf.disk_free(cache))} left)",
                             f"Free some space ({pf.gb(total - base)} to download), or keep the models on another "
                             f"drive: {pf.hub_cache_variable()}=/path/on/that/drive pelk run {m.repo}") from None
        unfit = pf.cache_refusal(m.repo, e) if isinstance(e, OSError) else None
        if unfit:
            raise unfit from None
        raise pf.Refusal(f"the download of {m.repo} stopped ({type(e).__name__}: {clean(str(e))})",
                         "Check the network connection and run the same command again: it resumes where it stopped")
    bar.update(total, final=True)
    ui.line(f"Downloaded {m.name} ({pf.gb(total)}).")


def state_dir():
    """Where run and serve keep their logs, serve markers and the compiler wrapper."""
    base = os.environ.get("XDG_STATE_HOME") or os.path.join(os.path.expanduser("~"), ".local", "state")
    return os.path.join(base, "pelk")


def _unwritable(path, e):
    """The refusal for a state file or folder that cannot be made: the user's folders, not a fault of pelk's."""
    return pf.Refusal(f"cannot write {path}: {e.strerror or e}",
                      f"pelk keeps its server logs and serve markers in {state_dir()}: make that a folder you can "
                      "write to, or set XDG_STATE_HOME to one")


def state_folder(*parts, mode=0o700):
    """The state folder (or one in it), made when missing; a refusal when it cannot be."""
    folder = os.path.join(state_dir(), *parts)
    try:
        os.makedirs(folder, mode=mode, exist_ok=True)
    except OSError as e:
        raise _unwritable(folder, e) from None
    return folder


def new_log(kind):
    """The path of a new server log; the logs folder keeps the nine newest old logs beside it."""
    folder = state_folder("logs")
    try:
        os.chmod(folder, 0o700)
    except OSError:
        pass
    logs = sorted(glob.glob(os.path.join(glob.escape(folder), "*.log")), key=os.path.getmtime)
    for old in logs[:-9]:
        try:
            os.remove(old)
        except OSError:
            pass
    return os.path.join(folder, f"{kind}-{time.strftime('%Y%m%d-%H%M%S')}.log")


def marker_path(port):
    return os.path.join(state_dir(), "serving", f"{port}.json")


def write_marker(port, model, base):
    """Record that this process serves `model` at `base`. The marker appears whole or not at all: it is
    written to a file of its own and renamed over the old one."""
    path = marker_path(port)
    folder = state_folder(os.path.basename(os.path.dirname(path)))
    try:
        fd, temporary = tempfile.mkstemp(prefix=f".{port}-", suffix=".json", dir=folder)
    except OSError as e:
        raise _unwritable(folder, e) from None
    try:
        with os.fdopen(fd, "w") as f:
            f.write(json.dumps({"pid": os.getpid(), "model": model, "base": base}))
        os.replace(temporary, path)
    except BaseException as e:
        try:
            os.remove(temporary)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise _unwritable(path, e) from None
        raise


def read_marker(port):
    """The marker of a server that is alive on `port`, else None."""
    try:
        with open(marker_path(port)) as f:
            doc = json.load(f)
        os.kill(int(doc["pid"]), 0)
        return doc
    except (OSError, ValueError, KeyError, TypeError):
        return None


def drop_marker(port):
    try:
        os.remove(marker_path(port))
    except OSError:
        pass


def _with_parent():
    """In the child before exec: the kernel sends it SIGTERM when pelk ends, also when pelk ended first."""
    parent = _parent[0]
    try:
        libc = ctypes.CDLL("libc.so.6", use_errno=True)
        libc.prctl(1, signal.SIGTERM)
    except (OSError, AttributeError):
        return None
    if parent and os.getppid() != parent:
        os.kill(os.getpid(), signal.SIGTERM)
    return None


# The parent's pid, taken before the fork: a child whose parent died in between is an orphan already.
_parent = [0]


def base_url(host, port):
    """The server's address; a server on every address is reached through the loopback one."""
    if host in ("0.0.0.0", "::", ""):
        host = "127.0.0.1"
    if ":" in host and not host.startswith("["):
        return f"http://[{host}]:{port}"
    return f"http://{host}:{port}"


@dataclass
class Server:
    base: str
    log: str = ""
    proc: object = None
    log_start: int = 0
    model: str = ""
    token: str = ""
    ready: bool = False

    @property
    def url(self):
        """The address shown to users."""
        return self.base.replace("//127.0.0.1:", "//localhost:")

    def stop(self, ui=None):
        """End the child and every process of its group: TERM, a wait, then the group's TERM and KILL.
        A Ctrl-C meanwhile does nothing."""
        proc = self.proc
        if proc is None or proc.pid <= 1:
            return
        pgid = proc.pid
        try:
            before = signal.signal(signal.SIGINT, signal.SIG_IGN)
        except (ValueError, OSError):
            before = None
        try:
            if proc.poll() is None:
                if ui is not None:
                    ui.line("Stopping the server (a few seconds)..." if self.ready else
                            "Stopping the server (it is still loading: up to half a minute)...")
                try:
                    os.kill(pgid, signal.SIGTERM)
                    proc.wait(STOP_API_WAIT if self.ready else STOP_LOADING_WAIT)
                except ProcessLookupError:
                    pass
                except subprocess.TimeoutExpired:
                    pass
            _end_group(proc)
            try:
                proc.wait(1)
            except subprocess.TimeoutExpired:
                pass
        finally:
            if before is not None:
                signal.signal(signal.SIGINT, before)


def _end_group(proc):
    """Watch the child's group, then TERM it, then KILL it, each step until the group is gone or its wait
    ends. The child itself is reaped as it goes: a zombie would keep the group alive to the probe."""
    pgid = proc.pid
    for sig, seconds in zip((None, signal.SIGTERM, signal.SIGKILL), STOP_WAIT):
        try:
            if sig is not None:
                os.killpg(pgid, sig)
            end = time.time() + seconds
            while time.time() < end:
                proc.poll()
                os.killpg(pgid, 0)
                time.sleep(0.1)
        except (ProcessLookupError, PermissionError):
            return


ZIGCC = """#!/bin/sh
exec {python} -c 'import os, sys
a = sys.argv[1:]
d = [x[2:] for x in a if x.startswith("-L")]
o = [next((os.path.join(p, x[3:]) for p in d if os.path.exists(os.path.join(p, x[3:]))), x) if x.startswith("-l:") else x for x in a]
os.execv(sys.executable, [sys.executable, "-m", "ziglang", "cc", "-w"] + o)' "$@"
"""


def zig_cc():
    """Write the wrapper that makes ziglang's compiler vLLM's C compiler; its path."""
    folder = state_folder(mode=0o777)
    path = os.path.join(folder, "zigcc")
    try:
        fd, temporary = tempfile.mkstemp(prefix=".zigcc-", dir=folder)
        with os.fdopen(fd, "w") as f:
            f.write(ZIGCC.replace("{python}", shlex.quote(sys.executable)))
        os.chmod(temporary, 0o755)
        os.replace(temporary, path)
    except OSError as e:
        raise _unwritable(path, e) from None
    return path


def log_head(env, cmd):
    """The line a launch writes first in the log: the added environment (secrets as ***) and the command."""
    shown = " ".join(f"{k}={'***' if k in SECRET_ENV else shlex.quote(v)}" for k, v in env.items())
    return ("$ " + shown + " " + " ".join(shlex.quote(x) for x in cmd) + "\n").encode("utf-8")


def launch(m, s, host, port, extra, log, environ=None):
    """Start vLLM's server for one attempt, in a session of its own, its output appended to the log."""
    env = dict(os.environ if environ is None else environ)
    env.update(s.env)
    env.setdefault("HF_HUB_OFFLINE", "1")
    cmd = [sys.executable, "-m", "vllm.entrypoints.cli.main", "serve"] + pf.vllm_args(m, s, host, port, extra)
    try:
        log_start = os.path.getsize(log)
    except OSError:
        log_start = 0
    fd = os.open(log, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    with os.fdopen(fd, "ab") as out:
        out.write(log_head(s.env, cmd))
        out.flush()
        _parent[0] = os.getpid()
        child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env,
                                 start_new_session=True,
                                 preexec_fn=_with_parent if sys.platform.startswith("linux") else None)
    return Server(base_url(host, port), log, child, log_start, m.repo)


STAGES = (
    ("Capturing CUDA graph", "capturing CUDA graphs"),
    ("Dynamo bytecode transform", "compiling"),
    ("Model loading took", "warming up"),
    ("Loading safetensors checkpoint shards", "loading the weights"),
    ("Loading weights", "loading the weights"),
    ("Initializing a V1 LLM engine", "starting the engine"),
    ("Resolved architecture", "reading the model's details"),
    ("Starting vLLM", "starting"),
    ("the lossless KV cache takes tables", "making the KV cache's tables for this model (first start only)"),
)
_SHARDS = re.compile(r"Loading safetensors checkpoint shards:\s+\d+% Completed \| (\d+)/(\d+)")


def _tail(log, n, start=0):
    with open(log, "rb") as f:
        size = f.seek(0, os.SEEK_END)
        f.seek(max(size - n, start))
        return f.read().decode("utf-8", errors="replace")


def stage(log):
    """The loading stage the server's log shows last, for the status line; "" for none."""
    try:
        text = _tail(log, 8192)
    except OSError:
        return ""
    position, label = max(((text.rfind(pattern), label) for pattern, label in STAGES), default=(-1, ""))
    if position < 0:
        return ""
    if label == "loading the weights":
        shards = _SHARDS.findall(text)
        if shards:
            return f"loading the weights, {shards[-1][0]} of {shards[-1][1]} parts"
    return label


@dataclass
class Failure:
    kind: str
    what: str
    fix: str = ""
    value: object = None


VLLM_MODELS = "https://docs.vllm.ai/en/latest/models/supported_models.html"
_ERROR_LINE = re.compile(r"\b\w*(Error|Exception)\b: ")
_PROCESS_PREFIX = re.compile(r"^\(\w+ pid=\d+\)\s*")
_GPU_FIX = "Close programs that use the GPU (nvidia-smi lists them), or run a smaller model"


def _error_lines(text):
    return [line for line in text.splitlines() if _ERROR_LINE.search(line)]


def diagnose(text, rc=None):
    """What vLLM's log says went wrong, from a table of the failures it is known to print."""
    def found(pattern, flags=0):
        return re.search(pattern, text, flags)

    if g := found(r"estimated maximum model length is (\d+)"):
        return Failure("context", "the conversation cache did not fit the context chosen", "", int(g[1]))
    if g := found(r"Free memory on device \S+ \(([\d.]+)/([\d.]+) GiB\) on startup is less than desired"):
        free = f"{float(g[1]) * 2 ** 30 / 1e9:.1f}"
        return Failure("free", f"another program holds GPU memory (only {free} GB was free when the server started)",
                       _GPU_FIX, (float(g[1]), float(g[2])))
    if g := found(r"\b(?:main\.py|vllm(?: serve)?): error: (.+)"):
        return Failure("args", "vLLM did not accept the flags: " + g[1].strip()[:200],
                       "Check what follows the lone -- (vllm serve --help lists the flags), or leave it out")
    if g := found(r"User-specified max_model_len \((\d+)\) is greater than the derived max_model_len \([^)]*?=(\d+)"):
        own = f"{int(g[2]):,}"
        return Failure("window", f"the context asked for ({int(g[1]):,} tokens) is longer than the model's own "
                                 f"window ({own})", f"Use --context {own} or less")
    if g := found(r"Model architectures \[([^\]]*)\] (?:are not supported|failed to be inspected)"):
        return Failure("arch", f"vLLM cannot run this model's architecture ({g[1].replace(chr(39), '')[:80]})",
                       f"Pelk runs the models vLLM runs: {VLLM_MODELS} lists them")
    if "No available memory for the cache blocks" in text:
        return Failure("kv", "no GPU memory was left for the conversation cache after the model's weights",
                       "Close programs that use the GPU, or run a smaller model")
    if found(r"CUDA out of memory|OutOfMemoryError"):
        return Failure("oom", "the GPU ran out of memory while loading the model", _GPU_FIX)
    if found(r"address already in use", re.I):
        return Failure("port", "the port is taken by another program", "Choose another with --port")
    if "Failed to find C compiler" in text:
        return Failure("compiler", "vLLM needs a C compiler, and this machine has none", pf.compiler_hint())
    if found(r"Python\.h"):
        return Failure("headers", "this Python has no C headers (Python.h)", pf.headers_hint())
    if found(r"Could not find nvcc|nvcc.*not found|CUDA_HOME"):
        return Failure("nvcc", "a CUDA compiler was asked for and is not installed",
                       f"Report this with the log at {ISSUES}")
    if found(r"driver on your system is too old|Insufficient driver|driver version is insufficient", re.I):
        return Failure("driver", "the NVIDIA driver is older than this PyTorch needs",
                       f"Update the driver to 580 or newer ({pf.driver_remedy('580')})")
    errors = _error_lines(text)
    if rc == -9 and not errors:
        return Failure("killed", "the system killed the server (exit status -9), which usually means this computer "
                                 "ran out of memory (RAM, not the GPU's)",
                       "Close other programs, or run a smaller model. As an administrator, "
                       "dmesg | grep -i 'killed process' shows what was killed")
    what = _PROCESS_PREFIX.sub("", errors[-1]).strip()[:240] if errors else "it exited without saying why"
    return Failure("other", what, f"If it persists, report it with the log at {ISSUES}")


def log_tail(log, n=60000, start=0):
    """At most the last `n` bytes of the log from `start` on, as text; "" when it cannot be read."""
    try:
        return _tail(log, n, start)
    except OSError:
        return ""


READY_WAIT = 1800


def wait_ready(server, ui, name, detail, timeout=None):
    """Wait until the server answers /health, showing its loading stage; None, else what went wrong."""
    timeout = READY_WAIT if timeout is None else timeout
    api = Api(server.base)
    t0 = time.time()
    if not ui.tty:
        ui.line(f"Loading {name} with Pelk: {detail}...")
    while True:
        if server.proc.poll() is not None:
            time.sleep(0.5)
            return diagnose(log_tail(server.log, start=server.log_start), server.proc.returncode)
        try:
            if api.status("/health", timeout=2) == 200:
                return None
        except Exception:  # not listening yet, or half an answer: the next cycle asks again
            pass
        elapsed = time.time() - t0
        if elapsed > timeout:
            server.stop()
            return Failure("other", f"the server did not come up in {fmt_time(timeout)}", "See the log")
        where = stage(server.log)
        ui.status(f"Loading {name} with Pelk: {detail}... {fmt_time(elapsed)}" + (f" ({where})" if where else ""))
        time.sleep(0.5)


def pass_args(argv):
    """(pelk's own words, the vLLM flags after the first lone "--")."""
    if "--" in argv:
        i = argv.index("--")
        return argv[:i], argv[i + 1:]
    return argv, []


def port_arg(v):
    try:
        return pf.parse_port(v)
    except pf.Refusal as r:
        raise argparse.ArgumentTypeError(f"{r.what}. {r.fix}") from None


def context_arg(v):
    """--context: a number of tokens, 1 or more (0 would leave vLLM and the engine to choose without a word)."""
    try:
        tokens = int(v)
    except ValueError:
        tokens = None
    if tokens is None or tokens < 1:
        raise argparse.ArgumentTypeError(f"{v!r} is not a context length. It is a number of tokens, 1 or more "
                                         "(without --context: the most that fits the GPU)")
    return tokens


_USAGE = ("MODEL is a Hugging Face name (Qwen/Qwen3.5-9B) or a folder. Memory, context and parsers are chosen from "
          "your GPU; any vLLM\n"
          "flag after a lone -- is passed on and wins:  pelk %s MODEL -- --max-model-len 4096\n"
          "pelk run uses Pelk's own engine for a Qwen3 model on a GPU where it is measured at least as fast as vLLM "
          "and will certainly run the model (checked before anything is downloaded), and vLLM runs the rest; pelk "
          "serve uses vLLM. Without vLLM in this Python environment, Pelk's own engine runs the model for pelk run "
          "and pelk serve alike. PELK_ENGINE=1 uses the engine on any GPU it runs on, PELK_ENGINE=0 runs any model "
          "with vLLM.\n")
_KV_NOTE = {
    "run": "The KV cache is vLLM's own in pelk run; PELK_KV=auto pelk run MODEL uses Pelk's lossless cache on an "
           "A100, an L4, an H100 or a GH200, after a first start that makes the model's tables (minutes).",
    "serve": "The KV cache is Pelk's lossless cache on an A100, an L4, an H100 or a GH200, after a first start that "
             "makes the model's tables (minutes); PELK_KV=off keeps vLLM's own.",
}
_DESCRIPTION = {
    "run": "Download a model, start it with Pelk, and chat with it in the terminal and at a web page.",
    "serve": "Download a model, start it with Pelk, and leave it up as an OpenAI API (and the chat page).",
}


def parser(cmd):
    """The parser of pelk run's or pelk serve's own options."""
    p = Parser(prog="pelk " + cmd, description=_DESCRIPTION[cmd],
                                epilog=_USAGE % cmd + _KV_NOTE[cmd], formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("model", metavar="model", help="a Hugging Face name such as Qwen/Qwen3.5-9B, or a folder" + (
        " (add :kestrel or :swift for a lossy level on Pelk's own engine, :zuzuviv is the lossless default)"
        if cmd == "run" else ""))
    p.add_argument("--context", type=context_arg, metavar="TOKENS",
                   help="the longest conversation, in tokens (default: the most that fits the GPU)")
    p.add_argument("--port", type=port_arg, metavar="PORT",
                   help="the port (default 8000; pelk run takes the next free one if it is taken)")
    if cmd == "run":
        p.add_argument("-p", "--prompt", metavar="TEXT",
                       help="answer this once on stdout and exit (a prompt on stdin works too)")
        p.add_argument("--no-think", action="store_true", dest="no_think",
                       help="ask the model not to think before it answers")
        p.add_argument("--lossy", action="store_true",
                       help="the same as MODEL:kestrel: Qwen3.5, Qwen3.6 and Qwen3.8 models at about 6.5 bits per "
                            "weight on Pelk's own engine, one user at a time (not lossless; about 27%% less GPU "
                            "memory for the weights than FP8); MODEL:swift takes about 5.5 bits per weight")
    else:
        p.add_argument("--host", metavar="HOST",
                       help="the address to listen on (default 127.0.0.1: this computer only, and only its own page "
                            "and programs). Another address opens the server to the network: set an API key with "
                            "VLLM_API_KEY=KEY pelk serve ...")
    return p


def parse(cmd, argv):
    """The options of pelk run or pelk serve (the words before a lone "--")."""
    a = parser(cmd).parse_args(argv)
    a.host = getattr(a, "host", None) or None
    return a


CHOSEN_LOOPBACK = ("listening on this computer with the origins you chose: the checks that keep another web page's "
                   "script, and a name that DNS points at this computer, away from the server (its Host and Origin "
                   "checks) are off, and vLLM answers only the origins that -- --allowed-origins names. For this "
                   "computer's own programs and page alone, leave -- --allowed-origins out.")


def open_note(host, key):
    """The note for a server listening beyond this computer."""
    guard = (" The API key guards /v1 only. " if key else
             " There is no API key: start it with  VLLM_API_KEY=KEY pelk serve ...  (the key goes in the "
             "environment, not on the command line, where ps and a log show it). ")
    return (f"listening on {host}: anyone who can reach this computer's network address can send the model "
            "prompts, and the traffic is plain HTTP, not encrypted (use a VPN or an SSH tunnel, or add  -- "
            "--ssl-keyfile FILE --ssl-certfile FILE )." + guard + "The chat page, /health, /metrics, /version, "
            "/tokenize, /detokenize and the API's /docs stay open without a key.")


def _startup_line(log, timings):
    try:
        with open(log, "a", encoding="utf-8") as f:
            f.write("pelk startup seconds: " + json.dumps({k: round(v, 3) for k, v in timings.items()},
                                                          sort_keys=True) + "\n")
    except OSError:
        pass


def start(a, extra, mode, ui, environ=None, before_download=None):
    """The whole server start on vLLM: checks, settings, download, the child, the wait, one restart."""
    started = monotonic()
    env = os.environ if environ is None else environ
    key, rest = pf.take_api_key(extra, env)
    if rest != list(extra):
        ui.note("the API key was taken off the server's command line and goes to it in VLLM_API_KEY. It is still "
                "in pelk's own command line, which ps shows: next time set VLLM_API_KEY=KEY yourself.")
    token, rest = pf.take_secret(rest, ("--hf-token", "--hf_token"), "Hugging Face token")
    if token:
        ui.note("the Hugging Face token was taken off the server's command line and goes to it in HF_TOKEN, which "
                "pelk's own download uses too. It is still in pelk's own command line, which ps shows: next time "
                "set HF_TOKEN=TOKEN yourself, or run pelk login.")
        env["HF_TOKEN"] = token
    given = pf.flags_given(rest)
    gpus = pf.probe_gpus()
    gpu, warnings = pf.setup_checks(gpus=gpus)
    for warning in warnings:
        ui.note(warning)
    ui.status("Reading the model's details...")
    m = pf.load_model(a.model)
    pf.check_dtype(m, given)

    host = str(given["host"]) if "host" in given else a.host or "127.0.0.1"
    port = pf.parse_port(given["port"]) if "port" in given else a.port or 8000
    # Local-only (the chat page's Host and Origin checks, vLLM's own origins) on every loopback host;
    # a network address, or the user's own origins list, leaves the origins to vLLM.
    strict = host in LOOPBACK and "allowed-origins" not in given
    base = base_url(host, port)

    served = read_marker(port)
    if isinstance(served, dict) and served.get("model") == m.repo:
        try:
            if Api(base, token=key, timeout=REUSE_WAIT).model()[0] == m.repo:
                ui.line(f"{m.repo} is already being served at {base}: using that server.")
                return Server(base, model=m.repo, token=key or "")
        except ApiError as e:
            if e.status == 401:
                raise pf.Refusal(f"the pelk server for {m.repo} at {base} asks for an API key",
                                 "Give it the key: VLLM_API_KEY=KEY pelk run ...") from None
        except Exception:  # not that server after all: start one of our own
            pass

    zig = ""
    if "CC" not in env and not pf.have_cc(env) and pf.have_zig():
        zig = zig_cc()

    def settings(g):
        s = pf.settings(m, g, mode, a.context, nvcc=pf.have_nvcc(env), environ=env, given=given, cc=zig)
        if len(gpus) >= 2 and "CUDA_VISIBLE_DEVICES" not in env:
            s.env["CUDA_VISIBLE_DEVICES"] = str(gpu.index)
            if "CUDA_DEVICE_ORDER" not in env:
                s.env["CUDA_DEVICE_ORDER"] = "PCI_BUS_ID"
        if strict:
            s.local_only = True
            s.env["PELK_LOCAL_ONLY"] = "1"
        return s

    try:
        s = settings(gpu)
    except pf.Refusal as r:
        if r.fix:
            raise
        raise pf.refusal_with_fix(m, gpu, r, mode, pf.other_users()) from None
    pf.check_disk(m)
    if "port" not in given:
        wanted = port
        port = pf.pick_port(host, wanted, a.port is not None or mode == "serve")
        if port != wanted:
            ui.note(f"port {wanted} is in use; using {port}")
            base = base_url(host, port)
    elif (error := pf.port_error(host, port)) is not None:
        raise pf.port_refusal(host, port, error, "-- --port")
    if before_download is not None:
        before_download()

    bf16 = pf.gb(m.bf16)
    weights = pf.gb(s.weights)
    free = pf.gb(gpu.free)
    fits = pf.need(m.bf16, m, gpu) <= gpu.free
    ui.line(f"{m.name}: {weights} on the GPU with Pelk, instead of {bf16}"
            + (f"; your GPU has {free} free." if fits else f", which does not fit the {free} your GPU has free."))
    download_started = monotonic()
    download(m, ui)
    download_finished = monotonic()
    ui.line("Settings: " + pf.summary(s, gpu))
    if s.env.get("PELK_KV") == "off":
        ui.line("KV cache: vLLM's (PELK_KV=auto for Pelk's lossless cache on supported GPUs)")
    if host not in LOOPBACK:
        ui.note(open_note(host, key))
    elif not strict:
        ui.note(CHOSEN_LOOPBACK)
    log = new_log(mode)
    detail = f"{weights} instead of {bf16}"
    child = dict(env)
    if key:
        child["VLLM_API_KEY"] = key

    for attempt in (1, 2):
        server = launch(m, s, host, port, rest, log, child)
        server.token = key or ""
        try:
            failure = wait_ready(server, ui, m.name, detail)
        except BaseException:
            server.stop(ui)
            raise
        if failure is None:
            server.ready = True
            finished = monotonic()
            timings = {"checks": download_started - started, "download_cache": download_finished - download_started,
                       "loading_warmup": finished - download_finished, "total": finished - started}
            _startup_line(log, timings)
            ui.line(f"Ready in {fmt_time(timings['total'])}. (The server's log: {log})")
            ui.line(f"Startup: checks {fmt_time(timings['checks'])}; download/cache "
                    f"{fmt_time(timings['download_cache'])}; loading and warmup {fmt_time(timings['loading_warmup'])}.")
            return server
        server.stop()
        again = None
        if attempt == 1 and failure.kind == "context" and "max-model-len" not in given:
            ctx = int(failure.value) // 1024 * 1024
            if ctx >= pf.MIN_CONTEXT and (not a.context or a.context > ctx):
                again = replace(s, context=ctx)
                ui.line(f"vLLM has room for {int(failure.value):,} tokens of context here, not {s.context:,}: "
                        f"starting again with {ctx:,}.")
        elif attempt == 1 and failure.kind == "free" and "gpu-memory-utilization" not in given:
            reported = int(failure.value[0] * pf.GiB)
            try:
                again = settings(replace(gpu, free=reported + int(pf.CTX)))
            except pf.Refusal:
                again = None
            if again is not None:
                ui.line(f"Only {pf.gb(reported)} of GPU memory was free when the server started: starting again "
                        f"with less ({again.util * 100:.0f}%, {again.context:,}-token context).")
        if again is None:
            raise stopped(failure, m, gpu, mode, log)
        s = again
        time.sleep(RESTART_PAUSE)
    raise AssertionError("unreachable")


RESTART_PAUSE = 2
# The question to a server found through its marker: a live server answers at once.
REUSE_WAIT = 30
_MEMORY_KINDS = ("context", "free", "kv", "oom")


def stopped(failure, m, gpu, mode, log):
    """The refusal for a server that stopped while starting: what happened, what to do, and the log."""
    fix = []
    if failure.fix or failure.kind in _MEMORY_KINDS:
        fix.append(failure.fix or _GPU_FIX)
    if failure.kind in _MEMORY_KINDS:
        fix += pf.memory_fixes(m, gpu, mode, pf.other_users())
    fix.append("The server's log: " + log)
    return pf.Refusal("the server stopped while starting: " + str(failure.what), "\n".join(fix))


def stdin_now():
    """What waits on standard input now, without waiting for more; None when nothing is ready."""
    try:
        ready = select.select([sys.stdin], [], [], 0)[0]
    except (OSError, ValueError, TypeError):
        return None
    return sys.stdin.read() if ready else None


_EMPTY_STDIN = ("no prompt: standard input is empty", "Give one with --prompt TEXT, or run pelk in a terminal to chat")


def _stdin_tty():
    try:
        return sys.stdin.isatty()
    except (OSError, ValueError, AttributeError):
        return False


def _token(server):
    return server.token or None


def cmd_run(argv):
    """pelk run on vLLM: one answer, or the terminal chat, and the server stopped on every way out."""
    own, extra = pass_args(argv)
    a = parse("run", own)
    if a.lossy:
        raise pf.Refusal("--lossy runs on Pelk's own engine, which did not start here",
                         "Run it again without PELK_ENGINE=0, or leave out --lossy")
    ui = Ui()
    prompt = a.prompt
    if prompt is not None and not prompt.strip():
        raise pf.Refusal("the prompt is empty", 'Give one: --prompt "Say hello"')

    def look_at_stdin():
        nonlocal prompt
        if prompt is not None or _stdin_tty():
            return
        prompt = stdin_now()
        if prompt is not None and not prompt.strip():
            raise pf.Refusal(*_EMPTY_STDIN)

    server = start(a, extra, "run", ui, before_download=look_at_stdin)
    try:
        api = Api(server.base, token=_token(server))
        try:
            name, window = api.model()
        except ApiError as e:
            if e.status == 401:
                raise pf.Refusal(f"the server at {server.base} asks for an API key",
                                 "Give it the key: VLLM_API_KEY=KEY pelk run ...") from None
            raise
        chat = Chat(api, name, window, think=not a.no_think, log=server.log)
        if prompt is None and not _stdin_tty():
            prompt = sys.stdin.read()
            if not prompt.strip():
                raise pf.Refusal(*_EMPTY_STDIN)
        if prompt is not None:
            return chat.once(prompt.strip())
        ui.line(f"Chat here, or open {server.url} in a browser.")
        return chat.loop()
    finally:
        server.stop(ui)


def _port_of(base):
    return int(base.rsplit(":", 1)[1])


def cmd_serve(argv):
    """pelk serve on vLLM: the server's addresses, then a watch until Ctrl-C, a signal or its end."""
    own, extra = pass_args(argv)
    a = parse("serve", own)
    ui = Ui()
    server = start(a, extra, "serve", ui)
    if server.proc is None:
        ui.line(f"Nothing to start: {server.url} is up already.")
        return 0
    port = None
    try:  # from here every way out stops the child, a failed marker write or a signal included
        port = _port_of(server.base)
        write_marker(port, server.model, server.base)
        name, window = Api(server.base, token=_token(server)).model()
        name = clean(name)
        ui.line("\n".join([
            "",
            f"Serving {name} with Pelk" + (f" ({window:,}-token window)" if window else "") + ".",
            f"  OpenAI API   {server.url}/v1   (model name: {name})" + ("   (asks for the API key)" if server.token
                                                                          else ""),
            f"  Chat page    {server.url}",
            f"  Log          {server.log}",
            "Press Ctrl-C to stop."]))
        while server.proc.poll() is None:
            time.sleep(1)
        failure = diagnose(log_tail(server.log, start=server.log_start), server.proc.returncode)
        raise pf.Refusal(f"the server stopped: {failure.what}", f"The server's log: {server.log}")
    finally:
        if port is not None:
            drop_marker(port)
        server.stop(ui)


MARKS = {"ok": " ok ", "warn": " !! ", "fail": " NO ", "info": " -- "}
_ENGINE_LABEL = "Pelk engine"
_PYTORCH, _VLLM, _LIBRARY, _CC = "PyTorch", "vLLM", "Pelk GPU library", "C compiler"
# The rows of what vLLM (and pelk pack) need, which Pelk's engine does without.
_VLLM_ROAD = (_PYTORCH, _VLLM, _LIBRARY, _CC)
_ENGINE_DOES_WITHOUT = "\n    Not needed for pelk run and pelk serve: they use Pelk's engine here, which does without it"


def _engine_is_the_road(rows):
    """Whether the engine runs the models here and vLLM, the other road, is not installed."""
    return ("ok", _ENGINE_LABEL) in [(status, label) for status, label, _ in rows] and not pf.package_version("vllm")


def engine_row(prog):
    """The doctor's row for the engine program: its own preflight, run as a child under a time limit."""
    alone = not engine.vllm_installed()
    failed = ("; vLLM, the other road, is not installed either" if alone
              else ": pelk run and pelk serve use vLLM")
    try:
        r = subprocess.run([prog, "preflight"], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=engine.PREFLIGHT_SECONDS)
    except (OSError, subprocess.SubprocessError) as e:
        return ("info", _ENGINE_LABEL, f"{prog} did not start ({e}){failed}")
    if r.returncode == 0:
        if alone:
            return ("ok", _ENGINE_LABEL, f"{prog}: pelk run and pelk serve start it here (vLLM, the other road, is "
                                         "not installed)")
        return ("ok", _ENGINE_LABEL, f"{prog}: pelk run starts it for Qwen3 models here (PELK_ENGINE=0: vLLM "
                                     "instead); pelk serve uses vLLM (PELK_ENGINE=1: the engine)")
    why = engine.reason(r.stderr.decode("utf-8", errors="replace"))
    if not why:
        why = f"it did not start (exit status {r.returncode})"
    if alone:
        return ("info", _ENGINE_LABEL, f"{prog} is here, and runs no model on this computer: {why}; vLLM, the "
                                       "other road, is not installed")
    return ("info", _ENGINE_LABEL, f"{prog} is here, and pelk run uses vLLM on this computer: {why}; pelk serve "
                                   "uses vLLM (PELK_ENGINE=1: the engine)")


def _twin_text(first, own):
    folder = os.path.dirname(own)
    return (f"another program named pelk comes first on your PATH ({first}): the compression program, which takes "
            f"`run` for a file name.\n    Run this one as {own}, or put its folder first: "
            f"export PATH=\"{folder}:$PATH\" (and add that line to your shell's startup file)")


def _gpu_text(g):
    text = (f"{g.name}: {pf.gb(g.total)}, {pf.gb(g.free)} free, compute capability {g.cc[0]}.{g.cc[1]}"
            + (", a display is attached" if g.display else ""))
    if tuple(g.cc) < pf.MIN_CAPABILITY:
        text += ". Pelk needs Ampere or newer (RTX 30 series, A10, A100, L4, RTX 40 series, H100 and later)"
    if g.mig:
        text += (". MIG is on: CUDA sees one slice, and pelk does not size a slice; use the whole GPU, or set the "
                 "memory by hand with -- --gpu-memory-utilization")
    return text


def _compiler_row(env):
    cc = shutil.which(env["CC"]) if env.get("CC") else shutil.which("gcc")
    cc = cc or shutil.which("clang")
    zig = pf.have_zig()
    headers = pf.python_headers()
    if (cc or zig) and headers:
        if cc:
            return ("ok", _CC, f"{cc}, and Python.h (vLLM builds its Triton launchers with them)")
        return ("ok", _CC, "ziglang (a C compiler from PyPI), and Python.h: vLLM builds its Triton launchers with them")
    if cc or zig:
        return ("fail", _CC, f"{cc or 'ziglang'}, but no Python.h: vLLM cannot start without them. {pf.headers_hint()}")
    text = f"no C compiler: vLLM cannot start without them. {pf.compiler_hint()}. {pf.ZIG_REMEDY}"
    return ("fail", _CC, text)


def doctor_lines(environ=None, run=pf._run, platform=None, mine=None):
    """The doctor's checklist as (status, label, text) rows, and the GPU a start would use (None when no
    GPU answered). It only looks: the child processes are nvidia-smi's and the engine's preflight."""
    env = os.environ if environ is None else environ
    rows = [("ok", "Pelk", f"{__version__}, Python {sys.version_info.major}.{sys.version_info.minor} "
                           f"({sys.executable})")]
    twin = pf.path_twin(env, mine)
    if twin:
        first, own = twin
        rows.append(("warn", "pelk on PATH", _twin_text(first, own)))
    try:
        gpus = pf.probe_gpus(run, platform)
    except pf.Refusal as r:
        text = f"{r.what}." if not r.fix else f"{r.what}.\n    {r.fix}".replace("\n", "\n    ")
        rows.append(("info", "GPU", text))
        return rows, None
    gpu = pf.pick_gpu(gpus, env.get("CUDA_VISIBLE_DEVICES", ""))
    for g in gpus:
        ok = tuple(g.cc) >= pf.MIN_CAPABILITY and not g.mig
        rows.append(("ok" if ok else "fail", "GPU", _gpu_text(g)))
    built = pf.torch_cuda()
    driver = gpu.driver + (f", runs CUDA {gpu.cuda[0]}.{gpu.cuda[1]}" if gpu.cuda else "")
    try:
        warn = pf.check_driver(gpu, built)
        rows.append(("warn", "Driver", f"{driver}\n    {warn}") if warn else ("ok", "Driver", driver))
    except pf.Refusal as r:
        rows.append(("fail", "Driver", f"{driver}\n    {r.what}.\n    {r.fix}"))
    tv = pf.package_version("torch")
    if tv and built:
        rows.append(("ok", _PYTORCH, f"{tv}, built for CUDA {built[0]}.{built[1]}"))
    elif tv:
        rows.append(("fail", _PYTORCH, f"{tv}: built without CUDA"))
    else:
        rows.append(("fail", _PYTORCH, "not installed: install it: " + pf.installer("torch")))
    vv = pf.package_version("vllm")
    if vv and pf.tested(vv):
        rows.append(("ok", _VLLM, vv))
    elif vv:
        rows.append(("fail", _VLLM, f"{vv} is not the vLLM {pf.TESTED} that Pelk is tested with"))
    else:
        rows.append(("fail", _VLLM, f"not installed (Pelk is tested with vLLM {pf.TESTED}): install it: "
                                    + pf.VLLM_INSTALLER))
    lib = pf.gpu_library(built, env)
    if lib:
        rows.append(("ok", _LIBRARY, os.path.basename(lib)))
    else:
        what, fix = pf.library_missing(built, env)
        rows.append(("fail", _LIBRARY, f"{what}.\n    {fix}"))
    wanted, named = engine.choice(env)
    prog = engine.find(named)
    if not wanted:
        rows.append(("info", _ENGINE_LABEL, "PELK_ENGINE=0: pelk run and pelk serve use vLLM for every model"))
    elif prog:
        rows.append(engine_row(prog))
    else:
        rows.append(("info", _ENGINE_LABEL, "not in this install: pelk run uses vLLM for every model"))
    engine_alone = _engine_is_the_road(rows)
    rows.append(_compiler_row(env))
    rows.append(("ok", "CUDA compiler", "found" if pf.have_nvcc(env) else
                 "not found: not needed (pelk run turns FlashInfer's sampler off, which would compile)"))
    if engine_alone:
        # Without vLLM the engine runs every model: what only vLLM and the package's packing need is no fault.
        rows = [("info", label, text + _ENGINE_DOES_WITHOUT) if status == "fail" and label in _VLLM_ROAD
                else (status, label, text) for status, label, text in rows]
    if gpu.free < 0.8 * gpu.total:
        users = pf.other_users(run)
        named_users = ", ".join(f"{n} ({pf.gb(size)})" for n, size in users[:4])
        rows.append(("warn", "GPU in use", (named_users + ": " if named_users else "")
                     + f"{pf.gb(gpu.total - gpu.free)} of the GPU's {pf.gb(gpu.total)} is held by other programs, "
                       "and is not free for a model"))
    cache = pf.hub_cache()
    free = pf.disk_free(cache)
    rows.append(("ok" if free > 20000000000 else "warn", "Disk", f"{pf.gb(free)} free for models, in {cache}"))
    return rows, gpu


def _fits(gpu, m):
    """The start settings of pelk run for the model on the GPU, or None when it does not fit."""
    try:
        return pf.settings(m, gpu, "run")
    except pf.Refusal:
        return None


def _model_lines(gpu):
    """The suggested models' lines, and (the largest ladder model that fits now, the largest on an idle GPU)."""
    idle = replace(gpu, free=gpu.total)
    layouts = ["mma"] if tuple(gpu.cc) == (8, 9) else ["mma", "mma12"]
    lines = []
    for name in pf.COMMON:
        m = pf.ladder_model(name)
        weights, needed = pf.footprint(m, gpu, layouts)
        head = f"  {name:<16} "
        now = _fits(gpu, m)
        if now:
            lines.append(f"{head}{pf.gb(now.weights):>8} on the GPU (bf16 {pf.gb(m.bf16)}): fits, a "
                         f"{now.context:,}-token context")
            continue
        later = _fits(idle, m)
        if later:
            lines.append(f"{head}{pf.gb(weights):>8} on the GPU (bf16 {pf.gb(m.bf16)}): not now ({pf.gb(gpu.free)} "
                         f"free, it needs {pf.gb(needed)}); on an idle GPU a {later.context:,}-token context")
        else:
            lines.append(f"{head}{pf.gb(weights):>8} on the GPU (bf16 {pf.gb(m.bf16)}): does not fit; it needs "
                         f"{pf.gb(needed)} free")
    fits_now = fits_idle = None
    for name, config in pf.LADDERS["qwen"]:
        for g in (gpu, idle):
            try:
                pf.settings(pf.model_of(name, config, config.get("safetensors_bytes")), g, "run")
            except pf.Refusal:
                continue
            if g is gpu:
                fits_now = name
            fits_idle = name
    return lines, fits_now, fits_idle


_AT_A_LEVEL = " (Pelk's engine runs Qwen 3.5 at its lossy levels; vLLM runs it lossless)"


def cmd_doctor(argv):
    """pelk doctor: the machine's checklist, the suggested models that fit its GPU, and a verdict."""
    Parser(prog="pelk doctor", description="Check this machine for pelk run: the GPU, driver, "
           "compilers, and which models fit.").parse_args(argv)
    rows, gpu = doctor_lines()
    for status, label, text in rows:
        print(clean(f"{MARKS[status]} {label:<17}{text}"), flush=True)
    ready = all(status != "fail" for status, _, _ in rows)
    # Without vLLM the engine runs the suggested Qwen 3.5 models, at its lossy levels only.
    level = ":kestrel" if _engine_is_the_road(rows) else ""
    if gpu is not None:
        print("\nModels that fit this GPU with Pelk (a chat as long as the GPU allows):", flush=True)
        lines, fits_now, fits_idle = _model_lines(gpu)
        for line in lines:
            print(clean(line), flush=True)
    print()
    if gpu is None:
        print("pelk run cannot run models on this computer (it needs Linux and an NVIDIA GPU). " + pf.COMPRESSION)
    elif not ready:
        print("Not ready: fix the lines marked NO.")
    elif fits_now:
        print("Ready: pelk run " + fits_now + level + (_AT_A_LEVEL if level else ""))
    elif fits_idle:
        print(f"Only {pf.gb(gpu.free)} of the GPU's {pf.gb(gpu.total)} is free now: other programs hold the rest "
              f"(nvidia-smi lists them). With the GPU to itself: pelk run {fits_idle}{level}"
              + (_AT_A_LEVEL if level else ""))
    else:
        print("This GPU has room for no model Pelk suggests.")
    sys.stdout.flush()
    # Without a usable GPU pelk run cannot start, whatever the rows say.
    return 0 if ready and gpu is not None else 1


def _private(paths):
    """Owner-only modes on the token files, also on those that were there before."""
    for path in paths:
        try:
            os.chmod(path, 0o600)
        except OSError:
            pass


def _unsaved(e):
    """The refusal for a token the Hub took that cannot be kept on disk (a read-only or odd token file)."""
    where = f" in {e.filename}" if e.filename else ""
    return pf.Refusal(f"cannot save the token{where}: {e.strerror or e}", "Set HF_TOKEN=TOKEN in the environment instead")


def _refused_token(e, tokens):
    """The refusal for a token the Hub did not take, or a Hub that did not answer."""
    status = getattr(getattr(e, "response", None), "status_code", None)
    unreached = any(c.__name__ in ("TransportError", "ConnectionError", "TimeoutError") for c in type(e).__mro__)
    if status is None and unreached:
        return pf.Refusal(f"cannot reach the Hugging Face Hub ({type(e).__name__})",
                          "Check the network connection and run this again")
    return pf.Refusal(f"Hugging Face did not accept that token ({type(e).__name__})",
                      f"Make a new one at {tokens} with read access, and run: pelk login")


def _file_error(e):
    """Whether an error is the file system's (saving the token), not the Hub's, whose errors are OSErrors too."""
    return isinstance(e, OSError) and e.errno is not None and getattr(e, "response", None) is None


def cmd_login(argv):
    """pelk login: Hugging Face's own login in a terminal, else the token read from standard input as
    pelk-engine login reads it; the token kept for the owner alone."""
    Parser(prog="pelk login", description="Save a Hugging Face token, for models that ask you to "
           "accept a licence first (in a terminal, Hugging Face's own login; else one line of "
           "standard input).").parse_args(argv)
    try:
        from huggingface_hub import constants, login, whoami
    except ImportError:
        raise pf.Refusal("huggingface_hub is not installed", "Install it: " + pf.installer("huggingface_hub")) from None
    tokens = f"{pf.HUB}/settings/tokens"
    piped = None
    if not _stdin_tty():
        piped = sys.stdin.readline().strip()
        if not piped:
            raise pf.Refusal("no token was given", "Run pelk login again and paste one")
    else:
        print(f"Hugging Face's own login follows. A token with read access comes from {tokens} "
              "(nothing shows as you paste it).", flush=True)
    stored = [constants.HF_TOKEN_PATH, getattr(constants, "HF_STORED_TOKENS_PATH", None)]
    stored = [p for p in stored if p]
    mask = os.umask(0o077)
    try:
        if piped is not None:
            try:
                whoami(piped)  # the Hub's answer first: a failure after it is the saving's
            except Exception as e:
                raise _refused_token(e, tokens) from None
            login(token=piped, add_to_git_credential=False)
        else:
            login(add_to_git_credential=False, skip_if_logged_in=False)
        details = whoami()
    except (KeyboardInterrupt, pf.Refusal):
        raise
    except Exception as e:
        if _file_error(e):
            raise _unsaved(e) from None
        raise _refused_token(e, tokens) from None
    finally:
        os.umask(mask)
        _private(stored)
    name = details.get("name") or details.get("fullname") or "your account"
    print(f"Logged in to Hugging Face as {clean(str(name))}.")
    return 0


def install_signal_handlers():
    """SIGTERM and SIGHUP end the command through SystemExit, so its clean-up runs; a process started
    immune to hang-ups stays so."""
    def exit_with(code):
        def handler(signum, frame):
            raise SystemExit(code)
        return handler
    signal.signal(signal.SIGTERM, exit_with(143))
    if hasattr(signal, "SIGHUP") and signal.getsignal(signal.SIGHUP) != signal.SIG_IGN:
        signal.signal(signal.SIGHUP, exit_with(129))


def main(cmd, argv):
    """Run one of the commands run, serve, doctor and login; the exit status."""
    install_signal_handlers()
    ui = Ui()
    try:
        if cmd in ("run", "serve"):
            parse(cmd, pass_args(argv)[0])  # pelk's own options judged once, for the engine and vLLM alike
            served = engine.handoff(cmd, argv)
            if served is not None:
                return served
            argv = engine.level_of(argv)[0]
        return {"run": cmd_run, "serve": cmd_serve, "doctor": cmd_doctor, "login": cmd_login}[cmd](argv)
    except pf.Refusal as r:
        say_refusal(r, ui)
        return 1
    except KeyboardInterrupt as e:
        ui.line("\nStopped." + (" The download resumes where it stopped, next time." if "download" in str(e) else ""))
        return 130
    except BrokenPipeError:
        try:
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        return 0
    except SystemExit as e:
        if e.code in (129, 143):
            return e.code
        raise
    except Exception as e:
        if os.environ.get("PELK_DEBUG"):
            raise
        ui.line(f"pelk: unexpected error: {type(e).__name__}: {e}")
        ui.line("  Set PELK_DEBUG=1 for the traceback, and report it at " + ISSUES)
        return 1
