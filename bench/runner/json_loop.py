"""The runner's JSON request loop, requests a second, over the scripted engine of the tests
(build/tests/engine/runner/qx_loop_tool): generation requests of the plain and draft roads, scoring
requests and malformed lines, as one stream on standard input. The figure is the loop's whole cost
a line (parse, dispatch, engine face, reply and log lines) with an engine that costs nearly nothing;
the tool's start is taken out by timing an empty run. Beside it, in the same run, a Python loop
that parses each of the same lines with `json.loads` and writes a reply with `json.dumps`.

    PELK_BUILD=build .venv/bin/python bench/runner/json_loop.py [--lines N] [--repeat K]
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("PELK_BUILD", ROOT / "build"))
TOOL = BUILD / "tests" / "engine" / "runner" / "qx_loop_tool"

KINDS = [
    '{"ids":[1,2,3,4,5,6,7,8],"max_new":8,"ignore_eos":true}',
    '{"ids":[1,2,3,4,5,6,7,8],"max_new":8,"ignore_eos":true,"mtp":3}',
    '{"ids":[1,2,3,4,5,6,7,8],"max_new":4,"temperature":0.7,"seed":%d,"top":5}',
    '{"ids":[4,8,15,16,23,42,9,1],"score_from":2}',
    '{"ids":[1,2.0]}',
    "not json",
]


def lines(n):
    out = []
    for i in range(n):
        kind = KINDS[i % len(KINDS)]
        out.append(kind % i if "%d" in kind else kind)
    return out


def run_tool(data):
    t = time.perf_counter()
    p = subprocess.run([str(TOOL), "--limit", "4096"], input=data, stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t, p.stdout.count(b"\n")


def python_loop(texts):
    t = time.perf_counter()
    replies = 0
    for line in texts:
        try:
            value = json.loads(line)
            reply = json.dumps({"ids": value.get("ids", []), "reused": 0}, separators=(",", ":"))
        except (ValueError, AttributeError) as e:
            reply = json.dumps({"error": str(e)})
        replies += reply.count("\n") + 1
    return time.perf_counter() - t, replies


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lines", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if not TOOL.exists():
        sys.exit(f"{TOOL}: build it first (ninja -C build qx_loop_tool)")
    texts = lines(args.lines)
    data = ("\n".join(texts) + "\n").encode()
    empty = min(run_tool(b"")[0] for _ in range(args.repeat))
    loop = min(run_tool(data)[0] for _ in range(args.repeat)) - empty
    peer = min(python_loop(texts)[0] for _ in range(args.repeat))
    print(f"{args.lines} lines, {len(KINDS)} kinds in turn, best of {args.repeat}")
    print(f"{'':32} {'requests/s':>12} {'us a line':>10}")
    print(f"{'request loop (scripted engine)':32} {args.lines / loop:12.0f} {loop * 1e6 / args.lines:10.2f}")
    print(f"{'python json loads and dumps':32} {args.lines / peer:12.0f} {peer * 1e6 / args.lines:10.2f}")
    print(f"ratio (loop / python): {peer / loop:.2f}")


if __name__ == "__main__":
    main()
