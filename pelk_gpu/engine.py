"""The engine program pelk-engine: whether it is wanted, where it is, and why it declined."""

import os
import re
import shutil
import signal
from pathlib import Path

from pelk_gpu.chat import clean

PROGRAM = "pelk-engine"

# The engine's own preflight reads the machine and the model's metadata; a slow Hub gets this long.
PREFLIGHT_SECONDS = 60


def vllm_installed():
    """Whether this Python environment has vLLM, the other road of run and serve."""
    import importlib.metadata
    try:
        importlib.metadata.version("vllm")
    except importlib.metadata.PackageNotFoundError:
        return False
    return True


def choice(env):
    """(whether the engine program is wanted, the program `find` looks for).

    PELK_ENGINE=0 switches the engine off; PELK_ENGINE=1 asks for it on any GPU it runs on, and so does
    an environment without vLLM, where the engine is the only road. The engine's preflight reads that
    answer from PELK_ENGINE_ASKED, set here in `env` for the children that inherit it.
    """
    value = (env.get("PELK_ENGINE") or "").strip()
    asked = value == "1" or (value != "0" and not vllm_installed())
    env["PELK_ENGINE_ASKED"] = "1" if asked else "0"
    return value != "0", None


def find(named=None):
    """The engine program's path: `named` (default pelk-engine) on PATH, else beside this Python (the
    environment's bin, where setup links it), else in this source tree's build folder; None when there
    is none."""
    import sys
    name = named or PROGRAM
    path = shutil.which(name)
    if path:
        return path
    build = os.environ.get("PELK_BUILD") or Path(__file__).resolve().parents[1] / "build"
    for candidate in (Path(sys.executable).parent / name, Path(build) / "engine" / name):
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    return None


_ESCAPE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")


def refusal(stderr):
    """The engine's last failure as it showed it: its "pelk: ..." line and the remedy lines indented
    under it, without the status line's redraws; [] when it wrote none."""
    lines = [clean(_ESCAPE.sub("", line.rsplit("\r", 1)[-1])) for line in (stderr or "").splitlines()]
    starts = [i for i, line in enumerate(lines) if line.startswith("pelk: ")]
    if not starts:
        return []
    out = [lines[starts[-1]]]
    for line in lines[starts[-1] + 1:]:
        if not line.startswith("  "):
            break
        out.append(line)
    return out


def reason(stderr):
    """The engine's last "pelk: ..." line, without its prefix and full stop; "" when it wrote none."""
    lines = refusal(stderr)
    if not lines:
        return ""
    return lines[0][len("pelk: "):].strip().removesuffix(".").strip()


LOSSLESS = "zuzuviv"
# The options of pelk run and pelk serve, every one of which the engine program takes for that command
# too; True: the option has a value.
_TAKES = {"run": {"-p": True, "--prompt": True, "--no-think": False, "--lossy": False, "--port": True,
                  "--context": True},
          "serve": {"--port": True, "--host": True, "--context": True}}
_VALUED = {name for takes in _TAKES.values() for name, valued in takes.items() if valued}
_LONG = {"-p": "--prompt"}


def _level_word(model):
    """(model, level word) split as the engine does: after the last ":", a run of ASCII letters."""
    head, sep, tail = model.rpartition(":")
    if sep and tail and tail.isascii() and tail.isalpha():
        return head, tail
    return model, ""


def _model_index(argv):
    """Where MODEL stands among pelk's own words (before a lone "--"); None when it is missing."""
    i = 0
    while i < len(argv) and argv[i] != "--":
        word = argv[i]
        if word.startswith("-") and word != "-":
            i += 2 if word in _VALUED else 1
            continue
        return i
    return None


def level_of(argv):
    """(the argument list with MODEL's ":LEVEL" suffix taken off, the level word or "")."""
    i = _model_index(argv)
    if i is None:
        return list(argv), ""
    model, level = _level_word(argv[i])
    return list(argv[:i]) + [model] + list(argv[i + 1:]), level


def _option(word, takes):
    """(name, value written into the word or None) of an option word, as pelk's parser reads it: --name=VALUE,
    and -pVALUE or -p=VALUE for the one short option; None when the command has no such option."""
    name, sep, value = word.partition("=")
    if word.startswith("--"):
        return (name, value if sep else None) if name in takes else None
    short, rest = word[:2], word[2:]
    if short not in takes:
        return None
    return short, (rest.removeprefix("=") if rest else None)


def _engine_argv(cmd, argv):
    """pelk's words as the engine takes them, each valued option written --name=VALUE in one word, so that
    the engine reads a value as the value it is, whatever it begins with; None when one of them is not the
    engine's."""
    takes = _TAKES[cmd]
    i, out, model = 0, [], None
    while i < len(argv):
        word = argv[i]
        if word.startswith("-") and word != "-":
            found = _option(word, takes)
            if found is None:
                return None
            name, value = found
            if not takes[name]:
                if value is not None:
                    return None
                out.append(name)
            elif value is not None:
                out.append(f"{_LONG.get(name, name)}={value}")
            elif i + 1 < len(argv):
                out.append(f"{_LONG.get(name, name)}={argv[i + 1]}")
                i += 1
            else:
                return None
        elif model is None:
            model = word
            out.append(word)
        else:
            return None
        i += 1
    return out if model is not None else None


def _context(engine_argv):
    """The --context word of the engine's command line, for its preflight to judge the same context."""
    given = [word for word in engine_argv if word.startswith("--context=")]
    return given[-1:]


def _lossy(cmd, argv):
    """The lossy ask of the command (":kestrel", "--lossy", an unknown level word), or ""."""
    _, level = level_of(argv)
    if level and level.lower() != LOSSLESS:
        return ":" + level
    return "--lossy" if cmd == "run" and "--lossy" in argv[:_end(argv)] else ""


def _end(argv):
    return argv.index("--") if "--" in argv else len(argv)


def _declined(ask, why, fix):
    from pelk_gpu import preflight
    return preflight.Refusal(f"{ask} runs on Pelk's own engine, which did not start here ({why})", fix)


# The stop signals pelk passes on to the engine, and the engine's end, waited for together.
_STOPS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
_WAITED = set(_STOPS) | {signal.SIGCHLD}
# The si_code of a signal the kernel sent: the terminal's Ctrl-C, which reaches the engine as well.
_SI_KERNEL = 0x80


def _engine_child():
    """In the engine's process before exec: it ends when pelk ends (the parent-death signal, on Linux), and
    the signals pelk holds back while it waits reach the engine again."""
    from pelk_gpu import run
    run._with_parent()
    signal.pthread_sigmask(signal.SIG_UNBLOCK, _WAITED)


def _run_engine(cmd):
    """Run the engine on this terminal; its exit status (a signal death as 128 + n). Ctrl-C reaches it from
    the terminal; SIGTERM and SIGHUP sent to pelk are passed on, and a SIGINT sent to pelk alone ends the
    engine in order (SIGTERM) and pelk with 130. Killed, pelk takes the engine with it."""
    import subprocess
    from pelk_gpu import run
    held = signal.pthread_sigmask(signal.SIG_BLOCK, _WAITED)
    interrupted = False
    try:
        run._parent[0] = os.getpid()
        child = subprocess.Popen(cmd, preexec_fn=_engine_child)
        while child.poll() is None:
            info = signal.sigtimedwait(_WAITED, 1.0)
            if info is None or info.si_signo == signal.SIGCHLD:
                continue
            sig = info.si_signo
            if sig == signal.SIGINT:
                if info.si_code == _SI_KERNEL:
                    continue
                interrupted, sig = True, signal.SIGTERM
            try:
                child.send_signal(sig)
            except OSError:
                pass
        code = child.returncode
    finally:
        # What came while the engine ended is dropped: its exit status is the answer.
        while signal.sigtimedwait(_WAITED, 0) is not None:
            pass
        signal.pthread_sigmask(signal.SIG_SETMASK, held)
    if interrupted:
        return 128 + signal.SIGINT
    return 128 - code if code < 0 else code


def handoff(cmd, argv):
    """Serve run or serve with the engine program when it takes the command; its exit status, else None
    (the command goes on with vLLM)."""
    import subprocess
    import sys
    wanted, named = choice(os.environ)
    asked = os.environ["PELK_ENGINE_ASKED"] == "1"
    only = asked and os.environ.get("PELK_ENGINE", "").strip() != "1"  # no vLLM: the engine or nothing
    lossy = _lossy(cmd, argv)
    own, extra = argv[:_end(argv)], argv[_end(argv) + 1:]
    if "--help" in own or "-h" in own:
        return None
    prog = find(named) if wanted else None
    engine_argv = _engine_argv(cmd, own) if not extra else None
    if not wanted or prog is None or engine_argv is None or (cmd == "serve" and not asked):
        if lossy:
            if not wanted:
                raise _declined(lossy, "PELK_ENGINE=0", "Run it again without PELK_ENGINE=0, or leave out " + lossy)
            if prog is None:
                raise _declined(lossy, "it is not in this install",
                                "Install Pelk with its engine program, or leave out " + lossy)
            if engine_argv is None:
                raise _declined(lossy, "it takes none of the vLLM flags after --",
                                "Leave those out, or leave out " + lossy)
            raise _declined(lossy, "pelk serve uses it with PELK_ENGINE=1 only",
                            "Run it again with PELK_ENGINE=1, or leave out " + lossy)
        return None
    model = engine_argv[_model_index(engine_argv)]
    if cmd == "run" and not lossy:
        try:
            checked = subprocess.run([prog, "preflight", model] + _context(engine_argv), stdin=subprocess.DEVNULL,
                                     capture_output=True, timeout=PREFLIGHT_SECONDS)
        except (OSError, subprocess.SubprocessError):
            return None
        if checked.returncode != 0:
            if only:
                # Nothing else would run it: the engine's own refusal, with its remedy, is the answer.
                said = refusal(checked.stderr.decode("utf-8", errors="replace"))
                sys.stderr.write("\n".join(said or [f"pelk: {model}: Pelk's engine refused it (exit status "
                                                     f"{checked.returncode})."]) + "\n")
                sys.stderr.flush()
                return checked.returncode
            if asked:
                why = reason(checked.stderr.decode("utf-8", errors="replace")) or "its preflight refused"
                sys.stderr.write(clean(f"Note: Pelk's engine does not run {model} here ({why}): vLLM runs it.")
                                 + "\n")
                sys.stderr.flush()
            return None
    return _run_engine([prog, cmd] + engine_argv)
