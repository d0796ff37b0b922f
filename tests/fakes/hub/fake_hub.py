"""A fake Hugging Face Hub on loopback, for tests.

It serves the repositories found under a root folder (ROOT/ORG/NAME/...) with the parts
of the Hub protocol that the engine and huggingface_hub use:

- GET /api/models/ORG/NAME/tree/REV[/FOLDER][?recursive=true]: the files and folders directly
  in a folder (everything below it when recursive);
- GET /api/models/ORG/NAME[/revision/REV]: the model's details, with "sha", "siblings"
  (rfilename, size, blobId, and lfs {sha256, size} for large files) and "safetensors";
- GET and HEAD /ORG/NAME/resolve/REV/PATH: small files served directly (ETag = blob id),
  large files redirected to /cdn/SHA256 on another host name (localhost against 127.0.0.1)
  with the X-Linked-Etag and X-Linked-Size headers; byte ranges are served with 206;
- GET /api/whoami-v2: the token check;
- gated repositories (403 without a known token) and missing ones (404, RepoNotFound).

Faults are set through POST /_control and every request is logged (GET /_log), so tests
can inject 5xx answers, cut or slow bodies, servers without ranges, corrupt bytes, redirect
loops and wrong sizes, and then check what the client asked for.

Run as a program: python fake_hub.py ROOT [--port N] [--port-file FILE]; the port goes to
standard output (and the file) once the server listens.
"""

from __future__ import annotations

import argparse
import hashlib
import http.server
import json
import os
import re
import socket
import threading
import time
import urllib.parse
from pathlib import Path

LFS_SUFFIXES = (".safetensors", ".bin", ".pt", ".gguf", ".npz", ".pth")


def git_blob_id(data: bytes) -> str:
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class Repo:
    def __init__(self, name: str, folder: Path, settings: dict):
        self.name = name
        self.folder = folder
        self.gated = settings.get("gated", False)
        self.parameters = settings.get("parameters")
        self.files = {}  # name -> dict(data, blob, sha256, lfs)
        for path in sorted(folder.rglob("*")):
            if path.is_file():
                rel = path.relative_to(folder).as_posix()
                data = path.read_bytes()
                lfs = rel.endswith(LFS_SUFFIXES)
                self.files[rel] = {
                    "data": data,
                    "blob": git_blob_id(data),
                    "sha256": hashlib.sha256(data).hexdigest(),
                    "lfs": lfs,
                }
        ids = "".join(f"{n}\0{f['blob']}\n" for n, f in self.files.items())
        self.commit = hashlib.sha1((name + "\n" + ids).encode()).hexdigest()

    def listing(self, size_override: dict) -> dict:
        siblings = []
        for n, f in self.files.items():
            size = size_override.get(n, len(f["data"]))
            entry = {"rfilename": n, "size": size, "blobId": f["blob"]}
            if f["lfs"]:
                entry["lfs"] = {"sha256": f["sha256"], "size": size, "pointerSize": 134}
            siblings.append(entry)
        doc = {
            "_id": "fake" + self.commit[:20],
            "id": self.name,
            "modelId": self.name,
            "author": self.name.split("/")[0],
            "sha": self.commit,
            "lastModified": "2026-01-01T00:00:00.000Z",
            "createdAt": "2026-01-01T00:00:00.000Z",
            "private": False,
            "gated": "manual" if self.gated else False,
            "disabled": False,
            "downloads": 0,
            "likes": 0,
            "tags": [],
            "library_name": "transformers",
            "siblings": siblings,
        }
        if self.parameters is not None:
            doc["safetensors"] = {"parameters": self.parameters, "total": sum(
                v for v in self.parameters.values() if isinstance(v, int))}
        return doc


class HubState:
    def __init__(self, root: Path):
        self.root = root
        self.lock = threading.Lock()
        self.faults: list[dict] = []
        self.log: list[dict] = []
        self.size_override: dict[str, dict] = {}
        settings_path = root / "_hub.json"
        self.settings = json.loads(settings_path.read_text()) if settings_path.exists() else {}
        self.tokens = self.settings.get("tokens", {})
        self.repos: dict[str, Repo] = {}
        self.reload()

    def reload(self):
        repos = {}
        per_repo = self.settings.get("repos", {})
        for org in sorted(self.root.iterdir()):
            if not org.is_dir() or org.name.startswith("_"):
                continue
            for model in sorted(org.iterdir()):
                if model.is_dir():
                    name = f"{org.name}/{model.name}"
                    repos[name] = Repo(name, model, per_repo.get(name, {}))
        with self.lock:
            self.repos = repos

    def take_fault(self, method: str, path: str, self_range: str | None = None):
        """The first armed fault whose pattern matches, counted down."""
        with self.lock:
            for f in self.faults:
                if f.get("times", 1) == 0:
                    continue
                if f.get("method") and f["method"] != method:
                    continue
                if f.get("range") and not re.search(f["range"], self_range or ""):
                    continue
                if re.search(f.get("path", ""), path):
                    if f.get("times", 1) > 0:
                        f["times"] = f.get("times", 1) - 1
                    f["hits"] = f.get("hits", 0) + 1
                    return dict(f)
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeHub/1.0"
    state: HubState

    def log_message(self, *args):  # quiet
        pass

    # -- plumbing ------------------------------------------------------------------

    def record(self):
        entry = {
            "method": self.command,
            "path": self.path,
            "host": self.headers.get("Host"),
            "authorization": self.headers.get("Authorization"),
            "range": self.headers.get("Range"),
            "user_agent": self.headers.get("User-Agent"),
        }
        with self.state.lock:
            self.state.log.append(entry)

    def send_bytes(self, status: int, body: bytes, headers: dict | None = None, ctype="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_json(self, status: int, doc, headers: dict | None = None):
        self.send_bytes(status, json.dumps(doc).encode(), headers)

    def error(self, status: int, code: str, message: str):
        self.send_json(status, {"error": message}, {"X-Error-Code": code, "X-Error-Message": message})

    def token(self):
        """The bearer token when the fake knows it, else None."""
        auth = self.headers.get("Authorization") or ""
        token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
        return token if token in self.state.tokens else None

    def other_host(self) -> str:
        host = self.headers.get("Host") or f"127.0.0.1:{self.server.server_address[1]}"
        name, _, port = host.rpartition(":")
        other = "localhost" if name != "localhost" else "127.0.0.1"
        return f"{other}:{port}"

    # -- verbs ---------------------------------------------------------------------

    def do_HEAD(self):
        self.dispatch()

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/_control":
            cmd = json.loads(body or b"{}")
            with self.state.lock:
                if cmd.get("clear_faults"):
                    self.state.faults = []
                if cmd.get("clear_log"):
                    self.state.log = []
                self.state.faults.extend(cmd.get("faults", []))
                for repo, sizes in cmd.get("size_override", {}).items():
                    self.state.size_override.setdefault(repo, {}).update(sizes)
            if cmd.get("reload"):
                self.state.reload()
            self.send_json(200, {"ok": True})
            return
        self.error(404, "EntryNotFound", "no such route")

    def dispatch(self):
        self.record()
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if path == "/_log":
            with self.state.lock:
                doc = {"log": list(self.state.log), "faults": list(self.state.faults)}
            self.send_json(200, doc)
            return
        fault = self.state.take_fault(self.command, path, self.headers.get("Range"))
        if fault and fault.get("delay"):
            time.sleep(fault["delay"])
        if fault and fault.get("status"):
            self.send_json(fault["status"], {"error": "injected"})
            return
        if fault and fault.get("no_location"):
            self.send_bytes(302, b"", {})
            return
        if fault and fault.get("redirect_loop"):
            self.send_bytes(302, b"", {"Location": self.path})
            return
        if fault and fault.get("redirect_to"):
            self.send_bytes(302, b"", {"Location": fault["redirect_to"]})
            return
        if path == "/api/whoami-v2":
            token = self.token()
            if token is None:
                self.error(401, "Unauthorized", "Invalid credentials in Authorization header")
            else:
                user = self.state.tokens[token]  # None: a document without a name
                doc = {"type": "user", "id": "u-" + str(user),
                       "auth": {"type": "access_token", "accessToken": {"role": "read"}}}
                if user is not None:
                    doc.update({"name": user, "fullname": user})
                self.send_json(200, doc)
            return
        m = re.fullmatch(r"/api/models/([^/]+/[^/]+)/tree/([^/]+)(?:/(.*))?", path)
        if m:
            recursive = urllib.parse.parse_qs(url.query).get("recursive", [""])[0].lower() in ("1", "true")
            self.tree(m.group(1), m.group(2), m.group(3) or "", recursive)
            return
        m = re.fullmatch(r"/api/models/([^/]+/[^/]+)(?:/revision/([^/]+))?", path)
        if m:
            self.model_info(m.group(1), m.group(2) or "main")
            return
        m = re.fullmatch(r"/cdn/([0-9a-f]{64})", path)
        if m:
            self.serve_cdn(m.group(1), fault)
            return
        m = re.fullmatch(r"/([^/]+/[^/]+)/resolve/([^/]+)/(.+)", path)
        if m:
            self.resolve(m.group(1), m.group(2), m.group(3), fault)
            return
        self.error(404, "EntryNotFound", "no such route")

    # -- routes --------------------------------------------------------------------

    def find_repo(self, name: str):
        repo = self.state.repos.get(name)
        if repo is None:
            self.error(404, "RepoNotFound", "Repository not found")
            return None
        if repo.gated and self.token() is None:
            self.error(403, "GatedRepo", "Access to model " + name + " is restricted")
            return None
        return repo

    def model_info(self, name: str, revision: str):
        repo = self.find_repo(name)
        if repo is None:
            return
        if revision not in ("main", repo.commit):
            self.error(404, "RevisionNotFound", "Invalid rev id: " + revision)
            return
        self.send_json(200, repo.listing(self.state.size_override.get(name, {})))

    def tree(self, name: str, revision: str, prefix: str, recursive: bool):
        """The entries of one folder, as the Hub lists them; all below it when `recursive`."""
        repo = self.find_repo(name)
        if repo is None:
            return
        if revision not in ("main", repo.commit):
            self.error(404, "RevisionNotFound", "Invalid rev id: " + revision)
            return
        base = prefix.strip("/")
        depth = len(base.split("/")) if base else 0
        entries, folders = [], set()
        for n, f in repo.files.items():
            if base and not n.startswith(base + "/"):
                continue
            parts = n.split("/")
            for i in range(depth + 1, len(parts) if recursive else min(depth + 2, len(parts))):
                folders.add("/".join(parts[:i]))
            if not recursive and len(parts) > depth + 1:
                continue
            entry = {"type": "file", "oid": f["blob"], "size": len(f["data"]), "path": n}
            if f["lfs"]:
                entry["lfs"] = {"oid": f["sha256"], "size": len(f["data"]), "pointerSize": 134}
            entries.append(entry)
        entries += [{"type": "directory", "oid": "0" * 40, "size": 0, "path": d} for d in sorted(folders)]
        self.send_json(200, entries)

    def resolve(self, name: str, revision: str, file: str, fault):
        repo = self.find_repo(name)
        if repo is None:
            return
        if revision not in ("main", repo.commit):
            self.error(404, "RevisionNotFound", "Invalid rev id: " + revision)
            return
        f = repo.files.get(file)
        if f is None:
            self.error(404, "EntryNotFound", file + " does not exist")
            return
        common = {"X-Repo-Commit": repo.commit, "Accept-Ranges": "bytes"}
        if f["lfs"]:
            size = self.state.size_override.get(name, {}).get(file, len(f["data"]))
            location = f"http://{self.other_host()}/cdn/{f['sha256']}?repo={urllib.parse.quote(name)}"
            headers = dict(common)
            headers.update({"Location": location, "ETag": '"' + f["blob"] + '"',
                            "X-Linked-Etag": '"' + f["sha256"] + '"', "X-Linked-Size": str(size)})
            self.send_bytes(302, b"", headers)
            return
        self.serve_data(f["data"], {**common, "ETag": '"' + f["blob"] + '"'}, fault)

    def serve_cdn(self, sha256: str, fault):
        for repo in self.state.repos.values():
            for f in repo.files.values():
                if f["sha256"] == sha256:
                    self.serve_data(f["data"], {"ETag": '"' + sha256 + '"', "Accept-Ranges": "bytes"}, fault)
                    return
        self.error(404, "EntryNotFound", "no such blob")

    def serve_data(self, data: bytes, headers: dict, fault):
        if fault and fault.get("corrupt"):
            data = bytes(b ^ 0xFF for b in data[:1]) + data[1:]
        status, body = 200, data
        rng = self.headers.get("Range")
        if rng and not (fault and fault.get("ignore_range")):
            m = re.fullmatch(r"bytes=(\d+)-(\d*)", rng.strip())
            if m:
                first = int(m.group(1))
                last = int(m.group(2)) if m.group(2) else len(data) - 1
                if first >= len(data):
                    self.send_bytes(416, b"", {"Content-Range": f"bytes */{len(data)}"})
                    return
                last = min(last, len(data) - 1)
                status, body = 206, data[first:last + 1]
                headers = {**headers, "Content-Range": f"bytes {first}-{last}/{len(data)}"}
        cut = fault.get("cut_after") if fault else None
        stall = fault.get("stall_after") if fault else None
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command == "HEAD":
            return
        if cut is not None:
            self.wfile.write(body[:cut])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(socket.SHUT_RDWR)
            return
        if stall is not None:
            self.wfile.write(body[:stall])
            self.wfile.flush()
            time.sleep(fault.get("stall", 5))
            body = body[stall:]
        self.wfile.write(body)


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


class FakeHub:
    """The server on a thread of this process: `with FakeHub(root) as hub: hub.url`."""

    def __init__(self, root, port: int = 0):
        self.state = HubState(Path(root))
        handler = type("BoundHandler", (Handler,), {"state": self.state})
        self.server = QuietServer(("127.0.0.1", port), handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def add_faults(self, *faults):
        with self.state.lock:
            self.state.faults.extend(dict(f) for f in faults)

    def clear(self):
        with self.state.lock:
            self.state.faults = []
            self.state.log = []
            self.state.size_override = {}

    def requests(self):
        with self.state.lock:
            return list(self.state.log)


def reach_from_tests(server: FakeHub, monkeypatch, cache) -> None:
    """Points huggingface_hub (and the code under test) in this test at `server`, with its cache
    in `cache`, no token and no telemetry, online."""
    monkeypatch.setenv("HF_ENDPOINT", server.url)
    monkeypatch.setenv("HF_HUB_CACHE", str(cache))
    monkeypatch.setenv("HF_HUB_DISABLE_TELEMETRY", "1")
    monkeypatch.setenv("HF_HUB_DISABLE_XET", "1")
    monkeypatch.delenv("HF_TOKEN", raising=False)
    monkeypatch.delenv("HF_HUB_OFFLINE", raising=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("root")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file")
    args = ap.parse_args()
    hub = FakeHub(args.root, args.port)
    if args.port_file:
        tmp = args.port_file + ".tmp"
        Path(tmp).write_text(str(hub.port))
        os.replace(tmp, args.port_file)
    print(hub.port, flush=True)
    try:
        hub.server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
