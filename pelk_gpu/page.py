"""ASGI middleware of the vLLM server that pelk starts: the chat page at "/", and in local-only
mode (PELK_LOCAL_ONLY=1) the refusal of a Host that is not this machine's loopback name and of
an Origin that is not the server's own page. vLLM loads it as "pelk_gpu.page.ChatPage"."""

import json
import os

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "chat.html"), "rb") as _f:
    HTML = _f.read()

LOOPBACK = ("localhost", "127.0.0.1", "[::1]")

HEADERS = [
    (b"content-type", b"text/html; charset=utf-8"),
    (b"cache-control", b"no-store"),
    (b"x-content-type-options", b"nosniff"),
    (b"referrer-policy", b"no-referrer"),
    (b"content-security-policy", b"default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                                  b"connect-src 'self'; img-src data:; base-uri 'none'; form-action 'none'; "
                                  b"frame-ancestors 'none'"),
]

QUOTED = 80
POLICY_VIOLATION = 1008


def own_origins(port):
    """The origins of the server's own page on `port`."""
    return [f"http://{name}:{port}" for name in LOOPBACK]


def _hostname(host):
    host = host.strip().lower()
    if host.startswith("[") and "]" in host:
        return host[:host.index("]") + 1]
    return host.split(":", 1)[0]


def refusal(headers):
    """None for an accepted request, else (status, why)."""
    host = headers.get(b"host", b"").decode("latin-1")
    origin = headers.get(b"origin", b"").decode("latin-1")
    if host and _hostname(host) not in LOOPBACK:
        return 421, ("this server answers to localhost, 127.0.0.1 and [::1], not to " + repr(host[:QUOTED])
                     + " (pelk serve --host sets another address)")
    if origin and origin.lower() != "http://" + host.strip().lower():
        return 403, ("this server answers to its own page, not to a script from " + repr(origin[:QUOTED])
                     + " (to let a web app of your own in: pelk serve MODEL --host 127.0.0.1 -- --allowed-origins "
                       "'[\"http://localhost:5173\"]', which leaves the origins to vLLM)")
    return None


class ChatPage:
    """The chat page and the local-only checks in front of the wrapped ASGI application."""

    def __init__(self, app):
        self.app = app
        self.local_only = os.environ.get("PELK_LOCAL_ONLY") == "1"

    async def __call__(self, scope, receive, send):
        kind = scope["type"]
        if self.local_only and kind in ("http", "websocket"):
            refused = refusal(dict(scope.get("headers") or ()))
            if refused:
                status, why = refused
                if kind == "websocket":
                    await send({"type": "websocket.close", "code": POLICY_VIOLATION})
                    return
                body = json.dumps({"error": {"message": why, "type": "Forbidden", "code": status}}).encode()
                await send({"type": "http.response.start", "status": status,
                            "headers": [(b"content-type", b"application/json"),
                                        (b"content-length", str(len(body)).encode())]})
                await send({"type": "http.response.body", "body": body})
                return
        if kind == "http" and scope.get("method") in ("GET", "HEAD") and scope.get("path") == "/":
            await send({"type": "http.response.start", "status": 200,
                        "headers": HEADERS + [(b"content-length", str(len(HTML)).encode())]})
            await send({"type": "http.response.body", "body": HTML if scope["method"] == "GET" else b""})
            return
        await self.app(scope, receive, send)
