"""The fake `vllm serve`: takes the flags pelk gives vLLM, records each launch, plays the scenario of
the test (stages in the log, a failure, a stubborn or killed process, a worker in its group) and
serves /health, /v1/models and /v1/chat/completions under uvicorn, wrapped in each --middleware.

Environment of the test:
    FAKE_VLLM_RECORD    a JSON file: the list of launches, one entry appended per start
    FAKE_VLLM_SCENARIO  a JSON file: {"1": {...}, "2": {...}, "*": {...}} by launch number, each with
                        ready_after (seconds), say (lines printed, then exit with `exit`), ignore_term,
                        worker (a child in the group that outlives the server), kill_self, die_after
                        (seconds of serving before the server ends), max_model_len
"""

import argparse
import asyncio
import fcntl
import hashlib
import importlib
import json
import os
import signal
import sys
import threading
import time

SECRETS = ("VLLM_API_KEY", "HF_TOKEN")
KEPT = ("PELK_", "CUDA_", "VLLM_")
STAGES = ["INFO Starting vLLM API server 0.30.0 on http://{host}:{port}",
          "INFO Resolved architecture: Qwen3ForCausalLM",
          "INFO Initializing a V1 LLM engine (v0.30.0) with config: model='{model}'",
          "INFO Loading weights took 0.01 seconds",
          "Loading safetensors checkpoint shards:  25% Completed | 1/4",
          "Loading safetensors checkpoint shards:  50% Completed | 2/4",
          "INFO Model loading took 0.0 GiB and 0.1 seconds",
          "INFO Capturing CUDA graph shapes: 100%"]


def parser():
    p = argparse.ArgumentParser(prog="vllm serve")
    p.add_argument("model")
    for flag in ("--quantization", "--host", "--max-model-len", "--gpu-memory-utilization", "--max-num-seqs",
                 "--tool-call-parser", "--reasoning-parser", "--allowed-origins", "--additional-config",
                 "--kv-cache-dtype", "--tensor-parallel-size", "--served-model-name", "--ssl-keyfile",
                 "--ssl-certfile", "--dtype"):
        p.add_argument(flag)
    p.add_argument("--port", type=int, default=8000)
    p.add_argument("--middleware", action="append", default=[])
    p.add_argument("--enforce-eager", action="store_true")
    p.add_argument("--enable-auto-tool-choice", action="store_true")
    return p


def record(argv):
    """Append this launch to the record; its number (1 for the first)."""
    path = os.environ.get("FAKE_VLLM_RECORD")
    if not path:
        return 1
    env = {}
    for name, value in os.environ.items():
        if name in SECRETS:
            env[name] = "sha256:" + hashlib.sha256(value.encode()).hexdigest()
        elif name.startswith(KEPT) or name in ("CC", "HF_HUB_OFFLINE"):
            env[name] = value
        else:
            env[name] = None
    with open(path, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        launches = json.loads(f.read() or "[]")
        launches.append({"argv": argv, "pid": os.getpid(), "pgid": os.getpgid(0), "sid": os.getsid(0),
                         "ppid": os.getppid(), "env": env})
        f.seek(0)
        f.truncate()
        f.write(json.dumps(launches))
    return len(launches)


def scenario(n):
    path = os.environ.get("FAKE_VLLM_SCENARIO")
    if not path or not os.path.exists(path):
        return {}
    with open(path) as f:
        plays = json.load(f)
    return plays.get(str(n), plays.get("*", {}))


def say(line):
    print(line, flush=True)


async def read_body(receive):
    """The whole body of an ASGI request."""
    body = b""
    while True:
        event = await receive()
        body += event.get("body", b"")
        if not event.get("more_body"):
            return body


async def lifespan(receive, send):
    """An ASGI application's answer to the server's start and shutdown."""
    while True:
        kind = (await receive())["type"]
        await send({"type": kind + ".complete"})
        if kind == "lifespan.shutdown":
            return


class State:
    ready = False


def app_for(args, state, key):
    model, window = args.model, int(args.max_model_len or 0) if (args.max_model_len or "auto") != "auto" else 4096

    async def app(scope, receive, send):
        if scope["type"] == "lifespan":
            return await lifespan(receive, send)
        if scope["type"] != "http":
            return

        async def answer(status, body, kind=b"application/json"):
            await send({"type": "http.response.start", "status": status, "headers": [(b"content-type", kind)]})
            await send({"type": "http.response.body", "body": body if isinstance(body, bytes) else
                        json.dumps(body).encode()})
        path = scope["path"]
        if path == "/health":
            return await answer(200 if state.ready else 503, b"")
        if path.startswith("/v1") and key:
            headers = dict(scope["headers"])
            if headers.get(b"authorization", b"").decode("latin-1") != "Bearer " + key:
                return await answer(401, {"error": {"message": "Unauthorized", "code": 401}})
        if path == "/v1/models":
            return await answer(200, {"object": "list", "data": [{"id": model, "object": "model",
                                                                   "max_model_len": window}]})
        if path == "/v1/chat/completions" and scope["method"] == "POST":
            doc = json.loads(await read_body(receive) or b"{}")
            last = next((m.get("content") for m in reversed(doc.get("messages", [])) if m.get("role") == "user"), "")
            reply = f"You said: {last}"
            if not doc.get("stream"):
                return await answer(200, {"id": "x", "object": "chat.completion", "model": model, "choices": [
                    {"index": 0, "message": {"role": "assistant", "content": reply}, "finish_reason": "stop"}],
                    "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}})
            await send({"type": "http.response.start", "status": 200,
                        "headers": [(b"content-type", b"text/event-stream")]})
            chunks = [{"choices": [{"index": 0, "delta": {"content": t}, "finish_reason": None}]}
                      for t in ("You said: ", last)]
            chunks += [{"choices": [{"index": 0, "delta": {}, "finish_reason": "stop"}]},
                       {"choices": [], "usage": {"prompt_tokens": 5, "completion_tokens": 3, "total_tokens": 8}}]
            for c in chunks:
                await send({"type": "http.response.body", "body": b"data: " + json.dumps(c).encode() + b"\n\n",
                            "more_body": True})
                await asyncio.sleep(0)
            await send({"type": "http.response.body", "body": b"data: [DONE]\n\n"})
            return
        await answer(404, {"error": {"message": "Not Found"}})

    for dotted in args.middleware:
        module, _, name = dotted.rpartition(".")
        app = getattr(importlib.import_module(module), name)(app)
    return app


def main():
    argv = sys.argv[1:]
    if not argv or argv[0] != "serve":
        print("usage: vllm [-h] {serve} ...\nvllm: error: the fake knows serve only", file=sys.stderr)
        sys.exit(2)
    args = parser().parse_args(argv[1:])
    n = record(argv)
    play = scenario(n)
    if play.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    if play.get("worker"):
        if os.fork() == 0:
            signal.signal(signal.SIGTERM, signal.SIG_IGN) if play.get("worker") == "stubborn" else None
            time.sleep(600)
            os._exit(0)
    host, port = args.host or "0.0.0.0", args.port
    lines = [s.format(host=host, port=port, model=args.model) for s in STAGES]
    if "say" in play:
        for line in lines[:2] + play["say"]:
            say(line)
        if play.get("kill_self"):
            os.kill(os.getpid(), signal.SIGKILL)
        sys.exit(play.get("exit", 1))
    if play.get("kill_self"):
        say(lines[0])
        os.kill(os.getpid(), signal.SIGKILL)

    import uvicorn
    state = State()
    key = os.environ.get("VLLM_API_KEY") or None
    server = uvicorn.Server(uvicorn.Config(app_for(args, state, key), host=host, port=port, lifespan="on",
                                           log_level="warning", ws="websockets-sansio"))
    thread = threading.Thread(target=server.run, daemon=True)
    thread.start()
    ready_after = float(play.get("ready_after", 0.3))
    for line in lines:
        say(line)
        time.sleep(ready_after / len(lines))
    while not server.started:
        if not thread.is_alive():
            say(f"ERROR [Errno 98] error while attempting to bind on address ('{host}', {port}): address already "
                "in use")
            sys.exit(1)
        time.sleep(0.02)
    state.ready = True
    say("INFO Application startup complete.")
    if "die_after" in play:
        time.sleep(float(play["die_after"]))
        say("RuntimeError: the engine core died")
        os._exit(1)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
