"""The package's command line: python -m pelk_gpu COMMAND [ARGS].

run, serve, doctor and login go to the run module and kvplan to the KV-tables module, unparsed;
fit, pack and verify are parsed here. verify of a save in the engine's newest format goes to the
engine program.
"""

import argparse
import contextlib
import importlib
import os
import subprocess
import sys

from pelk_gpu import _env, _paths
from pelk_gpu._words import Parser

GPU = ("run", "serve", "doctor", "login")

USAGE = """\
python -m pelk_gpu fit MODEL [--gpu 48GB] [--context 8192]
    will MODEL (a Hugging Face repo id or a directory) fit the GPU, bf16 against Pelk
python -m pelk_gpu pack MODEL OUT [--no-merge] [--layout mma|mma12] [--tables] [--device cuda:0]
    MODEL packed on the GPU, each pack checked against its weights, and saved in OUT as pelk-v4 (each matrix in the smaller of its two layouts;
    --layout mma12: the faster layout, pelk-v3, which an A10, A100 or H100 loads without packing again; --tables: its embeddings and
    other large tables packed in the save too, a smaller save, pelk-v5, which pelk 0.29 and before do not load)
python -m pelk_gpu verify PATH [--device cuda:0]
    a saved checkpoint loaded, every packed tensor decoded and its sha256 checked against pelk.json, and every tensor
    saved as it is by its own there (a save of pelk 0.25 on)
python -m pelk_gpu run MODEL | serve MODEL | doctor | login
    the local chat (pelk run --help)
python -m pelk_gpu kvplan MODEL [--positions N] [--out FILE] [--engine JSON]
    the lossless KV cache's tables for MODEL, made on vLLM itself (the vLLM plugin makes them on a first start)
"""


# Every command, one line each, for `pelk --help`; run, serve, doctor, login and kvplan are handed on
# before the parser runs, and answer their own --help.
COMMANDS = (
    ("run", "chat with MODEL in the terminal and at a web page (pelk run --help)"),
    ("serve", "serve MODEL's OpenAI-style API and chat page on this computer (pelk serve --help)"),
    ("doctor", "check this computer for pelk run: the GPU, driver, engine, vLLM and the models that fit"),
    ("login", "save a Hugging Face token, for models that ask you to accept a licence first"),
    ("fit", "will MODEL fit a GPU, in bf16 and packed (from its metadata; no weight is read)"),
    ("pack", "pack MODEL on the GPU, check each pack against its weights, and save it in OUT (a save for vLLM "
             "and transformers; pelk-engine makes its own: pelk-engine prepare MODEL)"),
    ("verify", "check a packed save: every packed tensor decoded and checked against pelk.json's sha256"),
    ("kvplan", "make the lossless KV cache's tables for MODEL on vLLM"),
)
_OWN_HELP = {name: text for name, text in COMMANDS}
_RUN_MODULE = ("run", "serve", "doctor", "login", "kvplan")


class _NotBuilt(Exception):
    pass


class _Refused(Exception):
    """A user error of fit, pack or verify: what is wrong (one line) and what to do."""

    def __init__(self, what, fix):
        super().__init__(what)
        self.what = what
        self.fix = fix


def _module(name):
    """The package module `name`; a module this build does not have yet is said so plainly."""
    full = f"pelk_gpu.{name}"
    try:
        return importlib.import_module(full)
    except ModuleNotFoundError as e:
        if e.name == full:
            raise _NotBuilt(f"pelk: the module {name} is not part of this build yet") from None
        raise


def _version():
    from pelk_gpu import __version__
    return __version__


def _parser(prog):
    p = Parser(prog=prog, description=USAGE.replace("python -m pelk_gpu", prog),
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--version", action="version", version=f"pelk {_version()}")
    p.add_argument("--debug", action="store_true", help="show the traceback of an error (also PELK_DEBUG=1)")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND", title="commands")
    own = {}
    for name, text in COMMANDS:
        if name in _RUN_MODULE:
            sub.add_parser(name, help=text, add_help=False)
        else:
            own[name] = sub.add_parser(name, help=text, description=text[0].upper() + text[1:] + ".")
    f = own["fit"]
    f.add_argument("model")
    f.add_argument("--gpu", default="48GB",
                   help="16GB, 24GB, 32GB, 48GB, 80GB, 96GB, 141GB, or the memory in bytes")
    f.add_argument("--context", type=int, default=8192, help="tokens in the KV cache")
    k = own["pack"]
    k.add_argument("model")
    k.add_argument("out")
    k.add_argument("--no-merge", action="store_true", dest="no_merge",
                   help="q, k, v and gate, up saved as packs of their own")
    k.add_argument("--layout", default="mma", choices=["mma", "mma12"],
                   help="the packs' layout: mma, the smallest (pelk-v4); mma12, the faster (pelk-v3)")
    k.add_argument("--tables", action="store_true",
                   help="embeddings and other large tables packed in the save too "
                        "(pelk-v5: smaller; pelk 0.29 and before do not load it)")
    k.add_argument("--device", default="cuda:0")
    v = own["verify"]
    v.add_argument("path")
    v.add_argument("--device", default="cuda:0")
    return p


_HUB_NAME = _paths.HUB_NAME


def _source(name, what="model"):
    """Refuses a MODEL that is neither a model folder nor a Hub name, before anything is loaded."""
    if os.path.isdir(name):
        if what == "save" and not os.path.isfile(os.path.join(name, "pelk.json")):
            if os.path.isfile(os.path.join(name, "config.json")):
                raise _Refused(f"{name}: a model folder, not a packed save (it has no pelk.json)",
                               f"Pack it first, then check the save: pelk pack {name} OUT && pelk verify OUT")
            raise _Refused(f"{name}: not a packed save (it has no pelk.json)",
                           "Give the folder that pelk pack wrote")
        if what == "save":
            return
    missing = _paths.not_a_model(name)
    if missing:
        raise _Refused(*missing)


def _causes(e):
    seen = []
    while e is not None and e not in seen:
        seen.append(e)
        e = e.__cause__ or e.__context__
    return seen


_UNREACHABLE = ("couldn't connect", "name or service not known", "connection refused", "timed out",
                "network is unreachable", "temporary failure in name resolution")


def _hub_refusal(name, e):
    """A Hub failure of MODEL in the user's words, or None when `e` is no Hub failure."""
    import urllib.error
    for x in _causes(e):
        kind = type(x).__name__
        if (kind == "HubError" and getattr(x, "status", None) in (401, 403, 404)) or kind in (
                "RepositoryNotFoundError", "GatedRepoError", "RevisionNotFoundError"):
            return _Refused(f"{name}: no such model on the Hugging Face Hub, or a gated or private one",
                            "Check its name as huggingface.co shows it (ORG/NAME); for a gated one, accept its "
                            "licence there and run: pelk login")
        text = str(x).lower()
        if isinstance(x, (urllib.error.URLError, ConnectionError, TimeoutError)) or kind in (
                "LocalEntryNotFoundError", "OfflineModeIsEnabled", "ConnectTimeout", "ReadTimeout") or any(
                w in text for w in _UNREACHABLE):
            if _env.offline():
                return _Refused(f"{name} is not in the Hugging Face cache, and HF_HUB_OFFLINE is set",
                                "Unset HF_HUB_OFFLINE to download it, or give the folder of a downloaded model")
            why = getattr(x, "reason", None)
            return _Refused(f"{name}: the Hugging Face Hub cannot be reached" + (f" ({why})" if why else ""),
                            "Check the network connection and run this again, or give the folder of a "
                            "downloaded model")
    return None


def _issues():
    try:
        from pelk_gpu.run import ISSUES
    except Exception:
        return "the project's issue tracker"
    return ISSUES


def _said(e):
    """An exception's own sentence, without the "pelk: " our modules begin theirs with."""
    return str(e).removeprefix("pelk: ").rstrip(".") or type(e).__name__


def _refusal(args, e):
    """What fit, pack or verify says about an exception that left it: (what, fix)."""
    if isinstance(e, _Refused) or (hasattr(e, "what") and hasattr(e, "fix")):
        return e.what, e.fix
    name = getattr(args, "model", None) or getattr(args, "path", None)
    if name is not None:
        hub = _hub_refusal(name, e)
        if hub is not None:
            return hub.what, hub.fix
    command = getattr(args, "command", None)
    if command == "fit" and isinstance(e, ValueError) and str(e).startswith("gpu: "):
        return (f"--gpu {args.gpu}: not a GPU size this estimate knows",
                f"Give {str(e).removeprefix('gpu: ')}: --gpu 24GB")
    if command == "fit" and isinstance(e, ValueError) and str(e).startswith("context: "):
        return (f"--context {args.context}: not a context length",
                f"Give {str(e).removeprefix('context: ')}: --context 8192")
    if isinstance(e, RuntimeError) and "CUDA" in str(e) and command in ("pack", "verify"):
        return _said(e), ("Run it on a computer with an NVIDIA GPU (pelk doctor checks this one), or choose "
                          "another with --device cuda:N")
    if isinstance(e, AssertionError) and str(e) and command == "pack":
        return (f"{name}: {_said(e)}", "Pelk does not pack this model's matrices: run it unpacked, or report the "
                                       f"model at {_issues()}")
    if isinstance(e, ValueError) and str(e):
        if command == "verify":
            return (f"{name} does not check out: {_said(e)}",
                    f"Make the save again from its model: pelk pack MODEL {name}")
        if command in ("fit", "pack"):
            return _said(e), f"{'pelk ' + command} --help shows what it takes"
    return (f"unexpected error: {type(e).__name__}: {e}",
            f"Run it again with --debug (or PELK_DEBUG=1) for the traceback, and report it at {_issues()}")


def _newest_format(path):
    if not os.path.isdir(path):
        return True
    manifest = os.path.join(path, "pelk.json")
    if not os.path.isfile(manifest):
        return False
    with open(manifest, encoding="utf-8") as f:
        return '"pelk-v7"' in f.read(4096)


@contextlib.contextmanager
def _one_framework_thread():
    """Without a GPU the host stands in for it, and the library's host codec packs and decodes on
    threads of its own: the framework's pool of threads, which waits busily between its small
    operations, would only take their cores, so it gets one thread while the command runs."""
    from pelk_gpu import _device
    if not _device.simulated():
        yield
        return
    import torch
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        yield
    finally:
        torch.set_num_threads(before)


def _own(args, top):
    """fit, pack and verify: the exit status."""
    if args.command == "fit":
        gpu = int(args.gpu) if args.gpu.isdigit() else args.gpu
        _source(args.model)
        print(top.fit(args.model, gpu=gpu, context=args.context))
        return 0
    fmt = _module("format")
    if args.command == "pack":
        # The packer's settings (PELK_COMPILE_MAX) are read as it loads: judged before the model and OUT are.
        _module("model")
        _source(args.model)
        if not os.path.isdir(args.model):
            # Judged before the download: a cache that cannot take it is said so with the variable that chose it.
            unfit = _module("preflight").cache_refusal(args.model, again=f"pelk pack {args.model} {args.out}")
            if unfit:
                raise unfit
        fmt.judge_pack(args.model, args.out, args.layout, args.tables)
        # OUT is held from before the load: a second pack into it is refused before it packs.
        with fmt.saving_into(args.out), _one_framework_thread():
            model = top.from_pretrained(args.model, device=args.device, layout=args.layout,
                                        merge=not args.no_merge, verify=True)
            top.save_pretrained(model, args.out, layout=args.layout, tables=args.tables)
        # The count verify gives: the tensors the save's packs hold.
        packed = fmt.packed_count(fmt.read_manifest(args.out))
        print(f"{args.model}: {packed} tensors packed and checked, saved in {args.out}")
        return 0

    path = args.path
    _source(path, "save")
    if _newest_format(path):
        engine = _module("engine").find()
        if engine:
            return subprocess.call([engine, "verify", path])
    # The files the load would stumble on are judged first, in words; the load then decodes the packs.
    m = fmt.check_save(path)
    with _one_framework_thread():
        model = top.from_pretrained(path, device=args.device, verify=True)
        fmt.check_engine_file(path, m, args.device)
    fmt.check_source_files(path, m)
    q = model.config.quantization_config
    if q.unhashed:
        tail = f"{q.unhashed} saved as they are not checked (saved before pelk 0.25: no sha256 for them)"
    else:
        tail = f"{q.hashed} saved as they are match theirs"
    print(f"{path}: {fmt.packed_count(m)} tensors decode to pelk.json's sha256, {tail}")
    return 0


def _say(what, fix):
    lines = [f"pelk: {what}."] + [f"  {line}" for line in fix.splitlines() if line]
    sys.stderr.write("".join(line + "\n" for line in lines))
    sys.stderr.flush()


def _debug(argv):
    """argv without --debug among pelk's own words (before a lone "--"); --debug sets PELK_DEBUG, which
    the run module reads too."""
    end = argv.index("--") if "--" in argv else len(argv)
    if "--debug" in argv[:end]:
        os.environ["PELK_DEBUG"] = "1"
        argv = [a for a in argv[:end] if a != "--debug"] + argv[end:]
    return argv


def _main(argv, prog):
    if argv and argv[0] in GPU:
        run = _module("run")
        code = run.main(argv[0], argv[1:])
        if code in (129, 130, 143):
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
        return code
    if argv and argv[0] == "kvplan":
        return _module("kvplan").main(argv[1:])

    import pelk_gpu as top
    args = _parser(prog).parse_args(argv)
    try:
        return _own(args, top)
    except (_NotBuilt, KeyboardInterrupt):
        raise
    except Exception as e:
        if os.environ.get("PELK_DEBUG"):
            raise
        _say(*_refusal(args, e))
        return 1


def main(argv=None, prog="python -m pelk_gpu"):
    argv = _debug(list(sys.argv[1:] if argv is None else argv))
    try:
        return _main(argv, prog)
    except _NotBuilt as e:
        sys.stderr.write(f"{e}\n")
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("\nStopped.\n")
        return 130
    except Exception as e:
        if os.environ.get("PELK_DEBUG"):
            raise
        _say(*_refusal(None, e))
        return 1


def console():
    """The installed `pelk` command: main under the name the user typed."""
    return main(prog="pelk")
