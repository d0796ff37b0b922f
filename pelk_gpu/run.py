"""The run module: pelk's run, serve, doctor and login commands around a vLLM server.

This holds the module's records and constants, its terminal output, and `main`, the entry that turns
every way a command ends (a refusal, Ctrl-C, a closed pipe, a signal, an unexpected error) into an
exit status and a short message. The server start and the run and serve commands come with their
own functions.
"""

import argparse  # noqa: F401
import ctypes  # noqa: F401
import errno  # noqa: F401
import glob  # noqa: F401
import json  # noqa: F401
import os
import re  # noqa: F401
import select  # noqa: F401
import shlex  # noqa: F401
import shutil
import signal
import subprocess  # noqa: F401
import sys
import tempfile  # noqa: F401
import threading  # noqa: F401
import time  # noqa: F401
from time import monotonic  # noqa: F401
from dataclasses import dataclass, replace  # noqa: F401

from pelk_gpu import engine
from pelk_gpu import preflight as pf
from pelk_gpu.chat import Api, ApiError, Chat, clean  # noqa: F401
from pelk_gpu import __version__  # noqa: F401

ISSUES = "https://github.com/pelk-project/pelk/issues"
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
                             f"drive: HF_HOME=/path/on/that/drive pelk run {m.repo}") from None
        raise pf.Refusal(f"the download of {m.repo} stopped ({type(e).__name__}: {clean(str(e))})",
                         "Check the network connection and run the same command again: it resumes where it stopped")
    bar.update(total, final=True)
    ui.line(f"Downloaded {m.name} ({pf.gb(total)}).")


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


@dataclass
class Failure:
    kind: str
    what: str
    fix: str = ""
    value: object = None


READY_WAIT = 1800

CHOSEN_LOOPBACK = ("listening on the address you chose: the checks that keep another web page's script, and a name "
                   "that DNS points at this computer, away from the server are off for it (vLLM answers every "
                   "origin unless -- --allowed-origins limits them). For this computer's own programs and page, "
                   "leave --host out.")


def open_note(host, key):
    """The note for a server listening beyond this computer."""
    guard = (" The API key guards /v1 only. " if key else
             " There is no API key: start it with  VLLM_API_KEY=KEY pelk serve ...  (the key goes in the "
             "environment, not on the command line, where ps and a log show it). ")
    return (f"listening on {host}: anyone who can reach this computer's network address can send the model "
            "prompts, and the traffic is plain HTTP, not encrypted (use a VPN or an SSH tunnel, or add  -- "
            "--ssl-keyfile FILE --ssl-certfile FILE )." + guard + "The chat page, /health, /metrics, /version, "
            "/tokenize, /detokenize and the API's /docs stay open without a key.")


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


def _commands():
    this = sys.modules[__name__]
    return {"run": getattr(this, "cmd_run", None), "serve": getattr(this, "cmd_serve", None),
            "doctor": getattr(this, "cmd_doctor", None), "login": getattr(this, "cmd_login", None)}


def main(cmd, argv):
    """Run one of the commands run, serve, doctor and login; the exit status."""
    install_signal_handlers()
    ui = Ui()
    try:
        if cmd in ("run", "serve"):
            served = engine.handoff(cmd, argv)
            if served is not None:
                return served
            argv = engine.level_of(argv)[0]
        return _commands()[cmd](argv)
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


MARKS = {"ok": " ok ", "warn": " !! ", "fail": " NO ", "info": " -- "}
_ENGINE_LABEL = "Pelk engine"
_PYTORCH, _VLLM, _LIBRARY, _CC = "PyTorch", "vLLM", "Pelk GPU library", "C compiler"


def engine_row(prog):
    """The doctor's row for the engine program: its own preflight, run as a child under a time limit."""
    try:
        r = subprocess.run([prog, "preflight"], stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=engine.PREFLIGHT_SECONDS)
    except (OSError, subprocess.SubprocessError) as e:
        return ("info", _ENGINE_LABEL, f"{prog} did not start ({e}): pelk run and pelk serve use vLLM")
    if r.returncode == 0:
        return ("ok", _ENGINE_LABEL, f"{prog}: pelk run starts it for Qwen3 models here (PELK_ENGINE=0: vLLM "
                                     "instead); pelk serve uses vLLM (PELK_ENGINE=1: the engine)")
    why = engine.reason(r.stderr.decode("utf-8", errors="replace"))
    if not why:
        why = f"it did not start (exit status {r.returncode})"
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
    why = f"{cc or 'ziglang'}, but no Python.h" if cc or zig else "no C compiler"
    text = f"{why}: vLLM cannot start without them. {pf.compiler_hint()}"
    if not cc:
        text += ". Or run the installer again, which adds a compiler from PyPI where there is none"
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
        rows.append(("fail", _PYTORCH, "not installed: run the installer: " + pf.INSTALLER))
    vv = pf.package_version("vllm")
    if vv and pf.tested(vv):
        rows.append(("ok", _VLLM, vv))
    elif vv:
        rows.append(("fail", _VLLM, f"{vv} is not the vLLM {pf.TESTED} that Pelk is tested with"))
    else:
        rows.append(("fail", _VLLM, f"not installed (Pelk is tested with vLLM {pf.TESTED}): run the installer: "
                                    + pf.INSTALLER))
    lib = pf.gpu_library(built, env)
    if lib:
        rows.append(("ok", _LIBRARY, os.path.basename(lib)))
    else:
        rows.append(("fail", _LIBRARY, f"libpelk_gpu_cuda{built[0] if built else 'N'}.so is not in this install: "
                                       "run the installer again"))
    wanted, named = engine.choice(env)
    prog = engine.find(named)
    if not wanted:
        rows.append(("info", _ENGINE_LABEL, "PELK_ENGINE=0: pelk run and pelk serve use vLLM for every model"))
    elif prog:
        rows.append(engine_row(prog))
    else:
        rows.append(("info", _ENGINE_LABEL, "not in this install: pelk run uses vLLM for every model"))
    rows.append(_compiler_row(env))
    rows.append(("ok", "CUDA compiler", "found" if pf.have_nvcc(env) else
                 "not found: not needed (pelk run turns FlashInfer's sampler off, which would compile)"))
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


def cmd_doctor(argv):
    """pelk doctor: the machine's checklist, the suggested models that fit its GPU, and a verdict."""
    argparse.ArgumentParser(prog="pelk doctor", description="Check this machine for pelk run: the GPU, driver, "
                            "compilers, and which models fit.").parse_args(argv)
    rows, gpu = doctor_lines()
    for status, label, text in rows:
        print(clean(f"{MARKS[status]} {label:<17}{text}"), flush=True)
    ready = all(status != "fail" for status, _, _ in rows)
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
        print("Ready: pelk run " + fits_now)
    elif fits_idle:
        print(f"Only {pf.gb(gpu.free)} of the GPU's {pf.gb(gpu.total)} is free now: other programs hold the rest "
              f"(nvidia-smi lists them). With the GPU to itself: pelk run {fits_idle}")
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


def cmd_login(argv):
    """pelk login: Hugging Face's own login, the token kept for the owner alone."""
    argparse.ArgumentParser(prog="pelk login", description="Save a Hugging Face token, for models that ask you to "
                            "accept a licence first.").parse_args(argv)
    try:
        from huggingface_hub import constants, login, whoami
    except ImportError:
        raise pf.Refusal("huggingface_hub is not installed", "Run the installer: " + pf.INSTALLER) from None
    tokens = f"{pf.HUB}/settings/tokens"
    print(f"Hugging Face's own login follows. A token with read access comes from {tokens} "
          "(nothing shows as you paste it).", flush=True)
    stored = [constants.HF_TOKEN_PATH, getattr(constants, "HF_STORED_TOKENS_PATH", None)]
    stored = [p for p in stored if p]
    mask = os.umask(0o077)
    try:
        login(add_to_git_credential=False, skip_if_logged_in=False)
        details = whoami()
    except KeyboardInterrupt:
        raise
    except Exception as e:
        raise pf.Refusal(f"Hugging Face did not accept that token ({type(e).__name__})",
                         f"Make a new one at {tokens} with read access, and run: pelk login") from None
    finally:
        os.umask(mask)
        _private(stored)
    name = details.get("name") or details.get("fullname") or "your account"
    print(f"Logged in to Hugging Face as {clean(str(name))}.")
    return 0
