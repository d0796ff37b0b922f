"""The chat client's stream reader beside the openai client on the same scripted event stream:
pieces per second and time to the first piece, as ratios measured in the same run.

    .venv/bin/python bench/chat/run.py [--pieces N] [--repeat K]

The server plays one byte transcript from memory on loopback, so the figures are the readers' own
cost (HTTP parsing, one JSON document a line), not a model's.
"""

import argparse
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

import openai  # noqa: E402

from pelk_gpu.chat import Api  # noqa: E402
from tests.fixtures.scripted_http import ScriptedServer, delta, events  # noqa: E402


def ours(url):
    start = time.perf_counter()
    first, n = None, 0
    for kind, _ in Api(url).stream("m", [{"role": "user", "content": "hi"}]):
        if kind == "content":
            first = first or time.perf_counter() - start
            n += 1
    return n, first, time.perf_counter() - start


def theirs(url):
    client = openai.OpenAI(base_url=url + "/v1", api_key="k", max_retries=0)
    start = time.perf_counter()
    first, n = None, 0
    for event in client.chat.completions.create(model="m", messages=[{"role": "user", "content": "hi"}], stream=True):
        for c in event.choices:
            if c.delta.content:
                first = first or time.perf_counter() - start
                n += 1
    return n, first, time.perf_counter() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pieces", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    transcript = events(*[delta(f"w{i} ") for i in range(args.pieces)], delta(finish="stop"))
    with ScriptedServer() as server:
        best = {}
        for name, reader in (("pelk_gpu.chat", ours), ("openai", theirs)):
            runs = []
            for _ in range(args.repeat):
                server.play(transcript)
                n, first, total = reader(server.url)
                assert n == args.pieces, (name, n)
                runs.append((n / total, first))
            best[name] = (max(r[0] for r in runs), min(r[1] for r in runs))
            print(f"{name:14} {best[name][0]:12.0f} pieces/s   first piece after {best[name][1] * 1e3:7.2f} ms")
        (a, fa), (b, fb) = best["pelk_gpu.chat"], best["openai"]
        print(f"ratio (pelk_gpu.chat / openai): {a / b:.2f}x the pieces per second, {fa / fb:.2f}x the time to the first")


if __name__ == "__main__":
    main()
