"""The Nemotron-H engine on the simulated device beside transformers' NemotronHForCausalLM on the CPU,
for the same tiny model (tests/fixtures/tiny_models.py): prompt and decode tokens per second.

The engine is reached as a user reaches it: `pelk-engine serve MODEL:LEVEL` packs the plain
checkpoint into a fresh engine cache at the level and serves it; the openai client asks for one
token (the prompt's pass) and then for N tokens with the end ignored, and the decode rate is the
N - 1 further tokens over the time the longer request took beyond the shorter. transformers is
timed the same way with generate() of 1 and of N tokens over the same token ids.

    .venv/bin/python bench/engine/nemotron.py [BUILD_DIR] [--level kestrel|swift] [--words W]
        [--tokens N] [--repeat K] [--dtype float32|bfloat16]

Build first: ninja -C BUILD_DIR pelk-engine sim/all gpulib/all. The simulated device is a CPU: its
speed is that of the kernels run on fibers, not of a GPU.
"""

import argparse
import os
import pathlib
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve(build, model, level, context, place):
    """pelk-engine serve on the simulated RTX 3090, once its status file says ready."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("SIMGPU_", "PELK_", "HF_"))}
    env.update(HOME=str(place / "home"), HF_HUB_CACHE=str(place / "hub-cache"), PELK_CACHE=str(place / "cache"),
               HF_ENDPOINT="http://127.0.0.1:9", NO_PROXY="*", PELK_GPU_LIB=str(build / "gpulib" / "libpelk_gpu_cuda13.so"),
               LD_LIBRARY_PATH=str(build / "sim"), PATH=str(build / "sim") + ":" + os.environ.get("PATH", ""),
               SIMGPU_COUNT="1", SIMGPU_NAMES="NVIDIA GeForce RTX 3090", SIMGPU_CC="8.6", SIMGPU_MEMORY="24GiB",
               SIMGPU_FREE_MEMORY="20GiB")
    status, port = place / "status", free_port()
    log = open(place / "serve.log", "w")
    proc = subprocess.Popen([str(build / "engine" / "pelk-engine"), "serve", f"{model}:{level}", "--port", str(port),
                             "--ctx", str(context), "--status-file", str(status)],
                            env=env, stdout=subprocess.DEVNULL, stderr=log)
    end = time.monotonic() + 900
    while time.monotonic() < end and proc.poll() is None:
        if status.exists() and status.read_text() == "ready\n":
            return proc, f"http://127.0.0.1:{port}/v1"
        time.sleep(0.2)
    proc.kill()
    sys.exit("serve did not start: " + (place / "serve.log").read_text())


def best_time(call, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def ours(client, text, tokens, repeat):
    def ask(n):
        return client.chat.completions.create(model="x", messages=[{"role": "user", "content": text}], max_tokens=n,
                                              temperature=0, extra_body={"ignore_eos": True})

    prompt_tokens = ask(1).usage.prompt_tokens
    assert ask(tokens).usage.completion_tokens == tokens
    one = best_time(lambda: ask(1), repeat)
    many = best_time(lambda: ask(tokens), repeat)
    return prompt_tokens, prompt_tokens / one, (tokens - 1) / (many - one)


def reference(model_dir, text, tokens, repeat, dtype):
    import torch
    import transformers

    from tests.fixtures.tiny_models import nemotron_h_model

    model = nemotron_h_model(model_dir, getattr(torch, dtype))
    tok = transformers.AutoTokenizer.from_pretrained(str(model_dir))
    ids = torch.tensor([tok.apply_chat_template([{"role": "user", "content": text}], add_generation_prompt=True,
                                                tokenize=True, return_dict=False)])

    def generate(n):
        with torch.no_grad():
            model.generate(ids, max_new_tokens=n, min_new_tokens=n, do_sample=False)

    one = best_time(lambda: generate(1), repeat)
    many = best_time(lambda: generate(tokens), repeat)
    return ids.shape[1], ids.shape[1] / one, (tokens - 1) / (many - one), torch.get_num_threads()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=str(ROOT / "build"))
    ap.add_argument("--level", default="kestrel", choices=["kestrel", "swift"])
    ap.add_argument("--words", type=int, default=40, help="words of the prompt")
    ap.add_argument("--tokens", type=int, default=16)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--dtype", default="float32", choices=["float32", "bfloat16"])
    args = ap.parse_args()
    build = pathlib.Path(args.build).resolve()
    if not (build / "engine" / "pelk-engine").exists():
        sys.exit(f"{build}/engine/pelk-engine is missing: ninja -C {build} pelk-engine sim/all gpulib/all")
    import openai

    from tests.fixtures.tiny_models import make_tiny_model

    text = " ".join(["packed weights, lossless by default"] * (args.words // 5 + 1))
    with tempfile.TemporaryDirectory() as tmp:
        place = pathlib.Path(tmp)
        model = make_tiny_model("nemotron_h", place / "Nemotron-H-tiny", seed=1)
        proc, base = serve(build, model, args.level, 1024, place)
        try:
            client = openai.OpenAI(base_url=base, api_key="unused", max_retries=0, timeout=900)
            prompt_len, prompt_tps, decode_tps = ours(client, text, args.tokens, args.repeat)
        finally:
            proc.terminate()
            proc.wait(timeout=60)
        peer_len, peer_prompt, peer_decode, threads = reference(model, text, args.tokens, args.repeat, args.dtype)

    assert peer_len == prompt_len, (peer_len, prompt_len)
    print(f"tiny Nemotron-H (Mamba-2, attention, experts layers) at the {args.level} level: a prompt of "
          f"{prompt_len} tokens, {args.tokens} generated, best of {args.repeat}")
    print(f"{'tokens per second':<22}{'pelk (simulated)':>18}{'transformers':>16}{'ratio':>9}")
    print(f"  (pelk-engine serve, chunk 2048, decode graph; transformers {args.dtype}, {threads} threads)")
    for name, a, b in [("prompt", prompt_tps, peer_prompt), ("decode", decode_tps, peer_decode)]:
        print(f"  {name:<20}{a:>18.1f}{b:>16.1f}{a / b:>9.3f}")


if __name__ == "__main__":
    os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
    main()
