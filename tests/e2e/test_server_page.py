"""The built-in chat page in headless Chromium (driven over the DevTools protocol): it loads,
sends a question and shows the streamed answer; a page of another origin and a foreign Host
are refused."""
import base64
import contextlib
import http.server
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

import pytest

from conftest import BUILD, ROOT

sys.path.insert(0, str(ROOT / "tests/engine/server"))
from tiny_model import Server, make_tiny_model  # noqa: E402

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


class DevTools:
    """A minimal WebSocket client speaking the DevTools protocol to one page."""

    def __init__(self, ws_url):
        u = urllib.parse.urlparse(ws_url)
        self.sock = socket.create_connection((u.hostname, u.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            (
                f"GET {u.path} HTTP/1.1\r\nHost: {u.hostname}:{u.port}\r\nUpgrade: websocket\r\n"
                f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
            ).encode()
        )
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.sock.recv(1)
        assert b" 101 " in head.split(b"\r\n")[0], head
        self.next_id = 0

    def _read(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def _frame(self):
        payload = b""
        while True:
            b0, b1 = self._read(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._read(2), "big")
            elif n == 127:
                n = int.from_bytes(self._read(8), "big")
            payload += self._read(n)
            if b0 & 0x80:
                return payload.decode()

    def call(self, method, **params):
        self.next_id += 1
        data = json.dumps({"id": self.next_id, "method": method, "params": params}).encode()
        mask = os.urandom(4)
        n = len(data)
        head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + n.to_bytes(2, "big"))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))
        while True:
            msg = json.loads(self._frame())
            if msg.get("id") == self.next_id:
                return msg.get("result", {})

    def eval(self, expr):
        r = self.call("Runtime.evaluate", expression=expr, awaitPromise=True, returnByValue=True)
        return r.get("result", {}).get("value")

    def wait_for(self, expr, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            v = self.eval(expr)
            if v:
                return v
            time.sleep(0.1)
        raise AssertionError("timed out waiting for " + expr)


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    if not (BUILD / "tests/engine/server/server_test_engine").exists():
        pytest.skip("server_test_engine is not built")
    s = Server(BUILD, make_tiny_model(tmp_path_factory.mktemp("model")))
    yield s
    s.close()


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    if not CHROMIUM:
        pytest.skip("chromium is not installed")
    profile = tmp_path_factory.mktemp("profile")
    proc = subprocess.Popen(
        [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--remote-debugging-port=0",
         f"--user-data-dir={profile}", "about:blank"],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
    )
    port = None
    deadline = time.time() + 30
    while time.time() < deadline and port is None:
        line = proc.stderr.readline()
        m = re.search(r"DevTools listening on ws://[^:]+:(\d+)/", line)
        if m:
            port = int(m.group(1))
    if port is None:
        proc.kill()
        pytest.skip("chromium did not start")
    pages = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list"))
    page = next(p for p in pages if p["type"] == "page")
    tools = DevTools(page["webSocketDebuggerUrl"])
    tools.call("Runtime.enable")
    yield tools
    proc.kill()
    proc.wait()


def open_page(tools, url):
    tools.call("Page.navigate", url=url)
    tools.wait_for("document.readyState === 'complete'")


def test_page_sends_a_question_and_shows_the_streamed_answer(server, browser):
    open_page(browser, f"http://localhost:{server.port}/")
    assert browser.wait_for("document.title.startsWith('Pelk · ') && document.title") == "Pelk · test/tiny-chat"
    assert "4,096-token window" in browser.eval("document.getElementById('model').textContent")
    browser.eval("document.getElementById('box').value = 'THINK about <b>tags</b>'; "
                 "document.getElementById('send').click(); true")
    browser.wait_for("document.getElementById('status').textContent === 'Answer ready'")
    answer = browser.eval("document.querySelector('.model .answer').textContent")
    assert answer == "Hello after thinking."
    assert browser.eval("document.querySelector('details.think div').textContent") == "plan the answer"
    # Markup typed by the user shows as text, never as elements.
    assert browser.eval("document.querySelector('.user div').textContent") == "THINK about <b>tags</b>"
    assert browser.eval("document.querySelectorAll('.user b').length") == 0
    assert browser.eval("document.getElementById('meter').hidden") is False


@contextlib.contextmanager
def page_elsewhere(tools, folder):
    """The browser on a page of another origin: a plain file server on another loopback port."""
    (folder / "index.html").write_text("<!doctype html><title>other</title>")
    handler = lambda *a, **k: http.server.SimpleHTTPRequestHandler(*a, directory=str(folder), **k)  # noqa: E731
    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    try:
        open_page(tools, f"http://127.0.0.1:{other.server_address[1]}/index.html")
        yield other
    finally:
        other.shutdown()


def test_page_of_another_origin_is_refused(server, browser, tmp_path):
    with page_elsewhere(browser, tmp_path) as other:
        result = browser.eval(
            f"fetch('http://127.0.0.1:{server.port}/v1/models').then(r => 'status ' + r.status, e => 'blocked')"
        )
        assert result == "blocked"
    # What the browser saw: the server refuses the foreign origin outright.
    out = subprocess.run(["curl", "-s", "-i", "-H", f"Origin: http://127.0.0.1:{other.server_address[1]}",
                          f"http://127.0.0.1:{server.port}/v1/models"], capture_output=True, text=True).stdout
    assert out.startswith("HTTP/1.1 403 Forbidden")
    assert "this server answers to its own page, not to a script from" in out


def test_the_refusal_of_another_origin_names_a_way_in_that_works(server, tmp_path):
    origin = "http://localhost:5173"
    refused = subprocess.run(["curl", "-s", "-H", f"Origin: {origin}", f"http://127.0.0.1:{server.port}/v1/models"],
                             capture_output=True, text=True).stdout
    message = json.loads(refused)["error"]["message"]
    way_in = re.search(r"pelk serve MODEL --host (\S+) turns these checks off", message)
    assert way_in, message
    # The address the remedy names lets the same origin in (a loopback --host would keep the checks).
    other = Server(BUILD, make_tiny_model(tmp_path / "model"), "--host", way_in.group(1))
    try:
        out = subprocess.run(["curl", "-s", "-i", "-H", f"Origin: {origin}", f"http://127.0.0.1:{other.port}/v1/models"],
                             capture_output=True, text=True).stdout
    finally:
        other.close()
    assert out.startswith("HTTP/1.1 200 OK"), out
    assert "Access-Control-Allow-Origin: *" in out


def test_foreign_host_is_refused(server):
    out = subprocess.run(["curl", "-s", "-i", "-H", "Host: evil.example", f"http://127.0.0.1:{server.port}/"],
                         capture_output=True, text=True).stdout
    assert out.startswith("HTTP/1.1 421 Misdirected Request")
    assert "not to 'evil.example'" in out


def test_page_carries_its_security_headers(server):
    out = subprocess.run(["curl", "-s", "-I", f"http://127.0.0.1:{server.port}/"], capture_output=True, text=True).stdout
    assert "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'" in out
    assert "X-Content-Type-Options: nosniff" in out


def test_stop_before_any_answer_puts_the_question_back(server, browser):
    open_page(browser, f"http://localhost:{server.port}/")
    browser.wait_for("document.title.startsWith('Pelk · ')")
    browser.eval("document.getElementById('box').value = 'SLOW question'; document.getElementById('send').click(); true")
    browser.wait_for("!document.getElementById('stop').hidden")
    browser.eval("document.getElementById('stop').click(); true")
    browser.wait_for("document.getElementById('status').textContent === 'Stopped'")
    assert browser.eval("document.getElementById('box').value") == "SLOW question"
    assert browser.eval("document.querySelectorAll('.turn').length") == 0
    assert browser.eval("document.querySelector('.empty h1').textContent") == "Ask anything"


def test_page_of_a_server_with_a_key(model_dir_for_key, browser):
    s = Server(BUILD, model_dir_for_key, "--api-key", "sesame")
    try:
        open_page(browser, f"http://127.0.0.1:{s.port}/")
        browser.wait_for("document.getElementById('model').textContent === 'needs an API key'")
        assert "This server wants an API key" in browser.eval("document.getElementById('notice-text').textContent")
    finally:
        s.close()


@pytest.fixture(scope="module")
def model_dir_for_key(tmp_path_factory):
    return make_tiny_model(tmp_path_factory.mktemp("keymodel"))


def test_answer_markdown_becomes_elements_and_markup_stays_text(server, browser):
    open_page(browser, f"http://localhost:{server.port}/")
    browser.wait_for("document.title.startsWith('Pelk · ')")
    question = "**bold** `code` <img src=x onerror=alert(1)> [site](https://example.org/a)"
    browser.eval(f"document.getElementById('box').value = {json.dumps(question)}; "
                 "document.getElementById('send').click(); true")
    browser.wait_for("document.getElementById('status').textContent === 'Answer ready'")
    answer = "document.querySelector('.model .answer')"
    assert browser.eval(f"{answer}.querySelector('strong').textContent") == "bold"
    assert browser.eval(f"{answer}.querySelector('code').textContent") == "code"
    link = browser.eval(f"(a => [a.href, a.title, a.target, a.rel])({answer}.querySelector('a'))")
    assert link == ["https://example.org/a", "example.org", "_blank", "noopener noreferrer"]
    assert browser.eval("document.querySelectorAll('img').length") == 0
    assert "<img src=x onerror=alert(1)>" in browser.eval(f"{answer}.textContent")


def test_reply_cut_by_the_window(model_dir_for_key, browser):
    s = Server(BUILD, model_dir_for_key, "--context", "100")
    try:
        open_page(browser, f"http://127.0.0.1:{s.port}/")
        browser.wait_for("document.title.startsWith('Pelk · ')")
        browser.eval("document.getElementById('box').value = 'LONG'; document.getElementById('send').click(); true")
        browser.wait_for("document.getElementById('status').textContent === 'Answer ready'")
        notes = browser.eval("[...document.querySelectorAll('.model .note')].map(n => n.textContent)")
        assert notes == ["(The answer was cut off: the conversation reached the model\u2019s window.)"]
        assert browser.eval("document.getElementById('notice-text').textContent") == (
            "This conversation is longer than the model's window (100 tokens). Start a new chat.")
        assert browser.eval("document.getElementById('meter').hidden") is False
    finally:
        s.close()


def test_a_message_too_long_alone_says_so_and_by_how_much(model_dir_for_key, browser):
    """Alone, as the first message or after a turn, it gets its own advice: a new chat would fail
    the same way. The server counts it 168 tokens (its refusal of the whole request says so)."""
    s = Server(BUILD, model_dir_for_key, "--context", "100")
    told = ("This message alone does not fit the model's window of 100 tokens: it comes to 168, 69 more than fit "
            "with room for a reply. Shorten it.")
    notice = "document.getElementById('notice-text').textContent"
    long = json.dumps("word " * 150)
    try:
        open_page(browser, f"http://127.0.0.1:{s.port}/")
        browser.wait_for("document.title.startsWith('Pelk · ')")
        for earlier in ([], ["hi"]):
            browser.eval("document.getElementById('new').click(); true")
            for text in earlier:
                browser.eval(f"document.getElementById('box').value = {json.dumps(text)}; "
                             "document.getElementById('send').click(); true")
                browser.wait_for("document.getElementById('status').textContent === 'Answer ready'")
            browser.eval(f"document.getElementById('box').value = {long}; document.getElementById('send').click(); true")
            browser.wait_for("document.getElementById('status').textContent === 'The request failed'")
            assert browser.eval(notice) == told
            assert browser.eval("document.getElementById('box').value") == "word " * 150
            assert browser.eval("document.querySelectorAll('.turn.user').length") == len(earlier)
    finally:
        s.close()


@contextlib.contextmanager
def window_of(tools, width, height=740):
    """The page in a window `width` px wide, a phone's below 600 px."""
    tools.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
               mobile=width < 600)
    try:
        yield
    finally:
        tools.call("Emulation.clearDeviceMetricsOverride")


OUTSIDE = """[...document.querySelectorAll('header *, footer *, .empty *, .turn, .turn *, #notice *')]
  .filter(e => e.offsetParent !== null)
  .filter(e => { const r = e.getBoundingClientRect(); return r.left < 0 || r.right > innerWidth + 0.5; })
  .map(e => e.id || e.className || e.tagName)"""


@pytest.mark.parametrize("width", [360, 1280])
def test_page_is_whole_at_phone_and_desktop_widths(server, browser, width):
    with window_of(browser, width):
        open_page(browser, f"http://localhost:{server.port}/")
        browser.wait_for("document.title.startsWith('Pelk · ')")
        question = "LONG " + "x" * 120 + " and a link https://example.org/" + "y" * 80
        browser.eval(f"document.getElementById('box').value = {json.dumps(question)}; true")
        assert browser.eval("(b => { const r = b.getBoundingClientRect();"
                            " return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b; })"
                            "(document.getElementById('send'))")
        browser.eval("document.getElementById('send').click(); true")
        browser.wait_for("document.getElementById('status').textContent === 'Answer ready'")
        assert browser.eval("document.documentElement.scrollWidth") <= width
        assert browser.eval(OUTSIDE) == []
        for control in ("send", "new", "think", "box", "model"):
            assert browser.eval(f"document.getElementById('{control}').getBoundingClientRect().width") > 0, control
        if width > 780:
            assert browser.eval("document.getElementById('log').getBoundingClientRect().width") == 780


FIRST_PIECE_STOPS = """(() => {
  window.sent = [];
  const plain = window.fetch;
  window.fetch = async (url, options) => {
    if (options && options.body) sent.push(JSON.parse(options.body).messages);
    const answer = await plain(url, options);
    if (!window.stopAtFirstPiece || !(options && options.body)) return answer;
    window.stopAtFirstPiece = false;
    const from = answer.body.getReader();
    let pressed = false;
    // Stop is pressed the moment the first piece of answer text arrives, before the page sees it.
    const body = new ReadableStream({
      async pull(to) {
        const {value, done} = await from.read();
        if (done) return to.close();
        if (!pressed && /"content":"[^"]/.test(new TextDecoder().decode(value))) {
          pressed = true;
          document.getElementById('stop').click();
        }
        try { to.enqueue(value); } catch (e) {}
      },
      cancel() { from.cancel().catch(() => {}); },
    });
    return new Response(body, {status: answer.status, headers: answer.headers});
  };
  return true;
})()"""


def test_stop_before_the_answer_shows_leaves_the_conversation_clean(server, browser):
    open_page(browser, f"http://localhost:{server.port}/")
    browser.wait_for("document.title.startsWith('Pelk · ')")
    browser.eval(FIRST_PIECE_STOPS)
    browser.eval("window.stopAtFirstPiece = true; document.getElementById('box').value = 'first question';"
                 "document.getElementById('send').click(); true")
    browser.wait_for("document.getElementById('status').textContent === 'Stopped'")
    assert browser.eval("document.getElementById('box').value") == "first question"
    assert browser.eval("document.querySelectorAll('.turn').length") == 0
    assert browser.eval("S.messages") == []
    browser.eval("document.getElementById('box').value = 'hi'; document.getElementById('send').click(); true")
    browser.wait_for("document.getElementById('status').textContent === 'Answer ready'")
    assert browser.eval("sent[1]") == [{"role": "user", "content": "hi"}]
    assert browser.eval("[...document.querySelectorAll('.model .answer')].map(a => a.textContent)") == [
        "Hello! You said: hi"]
    assert browser.eval("S.messages") == [{"role": "user", "content": "hi"},
                                          {"role": "assistant", "content": "Hello! You said: hi"}]


def test_page_asks_for_the_key_and_keeps_it_for_the_tab_only(model_dir_for_key, browser):
    s = Server(BUILD, model_dir_for_key, "--api-key", "sesame")
    try:
        with window_of(browser, 360):
            open_page(browser, f"http://127.0.0.1:{s.port}/")
            browser.wait_for("document.getElementById('model').textContent === 'needs an API key'")
            assert browser.eval("(k => !k.hidden && k.type === 'password')(document.getElementById('key'))")
            assert browser.eval(OUTSIDE) == []

            def use(key):
                browser.eval(f"document.getElementById('key').value = {json.dumps(key)};"
                             "document.getElementById('key-use').click(); true")

            use("wrong")
            browser.wait_for("document.getElementById('notice-text').textContent.includes('did not accept')")
            use("sesame")
            browser.wait_for("document.title.startsWith('Pelk · ')")
            assert browser.eval("document.getElementById('notice').hidden")
            assert browser.eval("sessionStorage.getItem('pelk.key')") == "sesame"
            assert browser.eval("Object.values(localStorage).includes('sesame')") is False
            browser.eval("document.getElementById('box').value = 'hi'; document.getElementById('send').click(); true")
            browser.wait_for("document.getElementById('status').textContent === 'Answer ready'")
            assert browser.eval("document.querySelector('.model .answer').textContent") == "Hello! You said: hi"
            # A reload of the tab keeps the key; the key is not in the page's address or title.
            open_page(browser, f"http://127.0.0.1:{s.port}/")
            browser.wait_for("document.title.startsWith('Pelk · ')")
            assert "sesame" not in browser.eval("location.href + document.title")
            browser.eval("sessionStorage.clear(); true")
    finally:
        s.close()
