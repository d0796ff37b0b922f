"""The package's command line: python -m pelk_gpu COMMAND [ARGS].

run, serve, doctor and login go to the run module and kvplan to the KV-tables module, unparsed;
fit, pack and verify are parsed here. verify of a save in the engine's newest format goes to the
engine program.
"""

import argparse
import importlib
import os
import subprocess
import sys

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


class _NotBuilt(Exception):
    pass


def _module(name):
    """The package module `name`; a module this build does not have yet is said so plainly."""
    full = f"pelk_gpu.{name}"
    try:
        return importlib.import_module(full)
    except ModuleNotFoundError as e:
        if e.name == full:
            raise _NotBuilt(f"pelk: the module {name} is not part of this build yet") from None
        raise


def _parser(prog):
    p = argparse.ArgumentParser(prog=prog, description=USAGE.replace("python -m pelk_gpu", prog),
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    f = sub.add_parser("fit")
    f.add_argument("model")
    f.add_argument("--gpu", default="48GB",
                   help="16GB, 24GB, 32GB, 48GB, 80GB, 96GB, 141GB, or the memory in bytes")
    f.add_argument("--context", type=int, default=8192, help="tokens in the KV cache")
    k = sub.add_parser("pack")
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
    v = sub.add_parser("verify")
    v.add_argument("path")
    v.add_argument("--device", default="cuda:0")
    return p


def _newest_format(path):
    if not os.path.isdir(path):
        return True
    manifest = os.path.join(path, "pelk.json")
    if not os.path.isfile(manifest):
        return False
    with open(manifest, encoding="utf-8") as f:
        return '"pelk-v7"' in f.read(4096)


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
    if args.command == "fit":
        gpu = int(args.gpu) if args.gpu.isdigit() else args.gpu
        print(top.fit(args.model, gpu=gpu, context=args.context))
        return 0
    if args.command == "pack":
        model = top.from_pretrained(args.model, device=args.device, layout=args.layout,
                                    merge=not args.no_merge, verify=True)
        top.save_pretrained(model, args.out, layout=args.layout, tables=args.tables)
        q = model.config.quantization_config
        print(f"{args.model}: {q.verified} tensors packed and checked, saved in {args.out}")
        return 0

    path = args.path
    if _newest_format(path):
        engine = _module("engine").find()
        if engine:
            return subprocess.call([engine, "verify", path])
    model = top.from_pretrained(path, device=args.device, verify=True)
    q = model.config.quantization_config
    if q.unhashed:
        tail = f"{q.unhashed} saved as they are not checked (saved before pelk 0.25: no sha256 for them)"
    else:
        tail = f"{q.hashed} saved as they are match theirs"
    print(f"{path}: {q.verified} tensors decode to pelk.json's sha256, {tail}")
    return 0


def main(argv=None, prog="python -m pelk_gpu"):
    argv = list(sys.argv[1:] if argv is None else argv)
    try:
        return _main(argv, prog)
    except _NotBuilt as e:
        sys.stderr.write(f"{e}\n")
        return 1


def console():
    """The installed `pelk` command: main under the name the user typed."""
    return main(prog="pelk")
