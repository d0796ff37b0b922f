"""pelk doctor beside pelk-engine doctor on one simulated machine (seconds a run), and run.download's
MB/s from the fake Hub beside bare snapshot_download and pelk-engine fetch, as ratios of one run.

    PELK_BUILD=build .venv/bin/python bench/preflight/run.py [--mb N] [--repeat K]

Every download goes into a fresh Hub cache over loopback, so the figures are the clients' own cost
(requests, hashing, writing, the progress bar's polling), not a network's.
"""

import argparse
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.e2e.machines import ENGINE, environment, fake_hub, repos  # noqa: E402

REPO = "org/bench"

PELK_DOWNLOAD = """
import io
from pelk_gpu import preflight as pf, run
run.download(pf.load_model("{repo}"), run.Ui(io.StringIO()))
"""
BARE_DOWNLOAD = """
from huggingface_hub import snapshot_download
snapshot_download("{repo}")
"""


def best_seconds(repeat, make_cmd, env_of):
    """The fastest of `repeat` runs, each with a fresh folder for its caches."""
    runs = []
    for _ in range(repeat):
        with tempfile.TemporaryDirectory() as tmp:
            env = env_of(pathlib.Path(tmp))
            start = time.perf_counter()
            r = subprocess.run(make_cmd(), cwd=ROOT, env=env, capture_output=True, text=True)
            runs.append(time.perf_counter() - start)
            if r.returncode not in (0, 1):
                raise SystemExit(f"{make_cmd()} failed ({r.returncode}): {r.stderr[-2000:]}")
    return min(runs)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=256, help="megabytes of weights in the fake Hub's model")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if not ENGINE.exists():
        raise SystemExit(f"{ENGINE} is not built (PELK_BUILD names the build folder)")

    doctor = {}
    for name, cmd in (("pelk doctor", [sys.executable, "-m", "pelk_gpu", "doctor"]),
                      ("pelk-engine doctor", [str(ENGINE), "doctor"])):
        doctor[name] = best_seconds(args.repeat, lambda cmd=cmd: cmd, lambda tmp: environment(tmp, "ampere"))
    print("doctor on the simulated machine \"ampere\", best of", args.repeat)
    for name, seconds in doctor.items():
        print(f"  {name:<22} {seconds:7.3f} s  ({seconds / doctor['pelk-engine doctor']:.2f}x pelk-engine's)")

    with tempfile.TemporaryDirectory() as tmp:
        root = repos.write_hub(pathlib.Path(tmp) / "hub", {"repos": {REPO: {}}})
        repos.write_model(root / REPO, shards=2, weight_bytes=args.mb * 1000000 // 2)
        total = sum(p.stat().st_size for p in (root / REPO).rglob("*") if p.is_file())
        with fake_hub.FakeHub(root) as hub:
            def env_of(cache):
                env = environment(cache, "ampere", HF_ENDPOINT=hub.url, HF_HUB_DISABLE_TELEMETRY="1",
                                  HF_HUB_DISABLE_XET="1")
                env.pop("NO_PROXY", None)
                env["NO_PROXY"] = "127.0.0.1"
                return env
            clients = {
                "run.download": lambda: [sys.executable, "-c", PELK_DOWNLOAD.format(repo=REPO)],
                "snapshot_download": lambda: [sys.executable, "-c", BARE_DOWNLOAD.format(repo=REPO)],
                "pelk-engine fetch": lambda: [str(ENGINE), "fetch", REPO],
            }
            rates = {name: total / 1e6 / best_seconds(args.repeat, cmd, env_of) for name, cmd in clients.items()}
    print(f"download of {total / 1e6:.0f} MB from the fake Hub, best of {args.repeat}")
    for name, rate in rates.items():
        print(f"  {name:<22} {rate:8.1f} MB/s  ({rate / rates['snapshot_download']:.2f}x snapshot_download's)")


if __name__ == "__main__":
    main()
