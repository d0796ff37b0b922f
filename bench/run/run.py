"""pelk run and serve around their children, as ratios of one run on a simulated machine:

- the hand-off: `PELK_ENGINE=1 python -m pelk_gpu run PACK --prompt ...` beside `pelk-engine run` by hand;
- the serve start: `python -m pelk_gpu serve` on the fake vLLM to its "Ready in" line beside the fake
  started by hand to its first /health 200;
- the stop: pelk's stop of a served fake (SIGTERM to pelk until it has exited) beside the fake's own exit
  at SIGTERM.

    PELK_BUILD=build .venv/bin/python bench/run/run.py
"""

import json
import pathlib
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))

from tests.e2e.machines import ENGINE, environment, fake_hub, repos  # noqa: E402
from tests.e2e.test_run_serve import tiny_chat_model  # noqa: E402
from tests.fixtures.kv_tables import write_kv_tables  # noqa: E402

FAKE = ROOT / "tests" / "fakes" / "vllm"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def seconds(cmd, env):
    start = time.perf_counter()
    r = subprocess.run(cmd, cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    if r.returncode != 0:
        raise SystemExit(f"{cmd} failed ({r.returncode}): {r.stderr[-2000:]}")
    return time.perf_counter() - start


def healthy(port):
    try:
        return urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=2).status == 200
    except OSError:
        return False


def main():
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        env = environment(tmp, "ampere")
        model = tiny_chat_model(tmp / "Qwen3-tiny")
        r = subprocess.run([str(ENGINE), "prepare", str(model)], env=env, capture_output=True, text=True)
        pack = pathlib.Path(r.stdout.strip())
        write_kv_tables(pack / "kv-tables.safetensors", layers=2, heads=1)
        ask = ["run", str(pack), "--prompt", "Say hello", "--no-think"]
        by_hand = seconds([str(ENGINE), *ask], dict(env, PELK_ENGINE_ASKED="1"))
        handed = seconds([sys.executable, "-m", "pelk_gpu", *ask], dict(env, PELK_ENGINE="1"))
        print(f"hand-off: {handed:.2f} s beside pelk-engine run {by_hand:.2f} s ({handed / by_hand:.2f}x)")

        root = repos.write_hub(tmp / "hub")
        repos.write_model(root / "org" / "tiny", shards=2, weight_bytes=200_000)
        with fake_hub.FakeHub(root) as hub:
            env.update(HF_ENDPOINT=hub.url, HF_HUB_DISABLE_XET="1", PYTHONPATH=f"{FAKE}:{ROOT}", PELK_ENGINE="0",
                       XDG_STATE_HOME=str(tmp / "state"), HF_HOME=str(tmp / "hf"))
            env.pop("HF_HUB_CACHE")
            port = free_port()
            start = time.perf_counter()
            p = subprocess.Popen([sys.executable, "-m", "pelk_gpu", "serve", "org/tiny", "--port", str(port)],
                                 cwd=ROOT, env=env, stderr=subprocess.PIPE, text=True)
            for line in p.stderr:
                if line.startswith("Ready in "):
                    break
            ready = time.perf_counter() - start
            start = time.perf_counter()
            p.send_signal(signal.SIGTERM)
            p.communicate(timeout=120)
            stop = time.perf_counter() - start

            port = free_port()
            start = time.perf_counter()
            fake = subprocess.Popen([sys.executable, "-m", "vllm.entrypoints.cli.main", "serve", "org/tiny", "--port",
                                     str(port), "--host", "127.0.0.1"], cwd=ROOT, env=env, stdout=subprocess.DEVNULL)
            while not healthy(port):
                time.sleep(0.05)
            alone = time.perf_counter() - start
            start = time.perf_counter()
            fake.send_signal(signal.SIGTERM)
            fake.wait(60)
            own_exit = time.perf_counter() - start
        print(f"serve to ready: {ready:.2f} s beside the fake alone {alone:.2f} s ({ready / alone:.2f}x)")
        print(f"stop: {stop:.2f} s beside the fake's own exit {own_exit:.2f} s ({stop / own_exit:.2f}x)")
        print(json.dumps({"handoff": handed / by_hand, "serve_ready": ready / alone, "stop": stop / own_exit}))


if __name__ == "__main__":
    main()
