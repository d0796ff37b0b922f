"""The terminal chat of the run command: an OpenAI-style client, a turn that streams one answer
with the model's thinking shown faint, and the >>> loop with its commands.

Everything runs on the caller's thread, so Ctrl-C reaches a read that blocks on the server as
KeyboardInterrupt; a streamed answer's connection closes when its generator ends, fails or is
dropped.
"""

import contextlib
import http.client
import json
import os
import re
import sys
import urllib.parse

CUT = "a message arrived cut in two"
EARLY = "the connection closed before the answer was finished"
SHAPE = "a message of a shape the chat does not read"


# ---- the server's API ---------------------------------------------------------------------------

class ApiError(Exception):
    """The server refused a request: its status and what it said."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message

    @property
    def context_full(self):
        return re.search(r"maximum context length|max_model_len|context (length|window)", self.message,
                         re.IGNORECASE) is not None


class OutputGone(BrokenPipeError):
    """The reader of the chat's own output went away (as with `| head -c1`): not the server's failure."""


class StreamError(Exception):
    """A streamed answer broke off (`server` false) or carried the server's own error (true)."""

    def __init__(self, message, server=False):
        super().__init__(message)
        self.server = server


def _text(value):
    return value if isinstance(value, str) else json.dumps(value)


def _message(body):
    """The error text of a refused answer's body."""
    text = body.decode("utf-8", "replace")
    try:
        d = json.loads(text)
    except ValueError:
        d = None
    if not isinstance(d, dict) or (d.get("error") and not isinstance(d["error"], dict)):
        return text[:300]
    return _text((d.get("error") or {}).get("message") or d.get("message") or d)


def full_message(window, chat=True):
    size = f" ({window:,} tokens)" if window else ""
    if chat:
        return f"This conversation is longer than the model's window{size}. Start a new chat with /clear."
    return f"This prompt is longer than the model's window{size}. Shorten it, or start pelk with a larger --context."


def _items(doc):
    """The (kind, value) items of one event; an error event raises."""
    if not isinstance(doc, dict):
        raise StreamError(SHAPE)
    error = doc.get("error")
    if error:
        if isinstance(error, dict):
            raise StreamError(_text(error.get("message") or error), server=True)
        raise StreamError(_text(error), server=True)
    try:
        items = []
        if doc.get("usage"):
            items.append(("usage", int(doc["usage"].get("total_tokens") or 0)))
        for choice in doc.get("choices") or []:
            delta = choice.get("delta") or {}
            thought = delta.get("reasoning_content") or delta.get("reasoning")
            if thought:
                items.append(("reasoning", thought))
            if delta.get("content"):
                items.append(("content", delta["content"]))
            if choice.get("finish_reason"):
                items.append(("finish", choice["finish_reason"]))
        return items
    except (AttributeError, TypeError, ValueError) as e:
        raise StreamError(SHAPE) from e


class Api:
    """A plain-HTTP client of the OpenAI-style server; each call opens and closes its own connection."""

    def __init__(self, base, token=None, timeout=3600):
        url = urllib.parse.urlsplit(base)
        # Plain HTTP only: an https address would send the key in the clear to its port 80.
        if url.scheme != "http":
            raise ValueError(f"{base}: the chat speaks plain http, not {url.scheme or 'an address without a scheme'}")
        self.host = url.hostname or ""
        self.port = url.port or 80
        self.timeout = timeout
        self.token = token

    def _conn(self, timeout=None):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout or self.timeout)

    def _headers(self, extra=None):
        headers = dict(extra or {})
        if isinstance(self.token, str) and self.token:
            headers["Authorization"] = "Bearer " + self.token
        return headers

    def _answer(self, path, timeout):
        conn = self._conn(timeout)
        try:
            conn.request("GET", path, headers=self._headers())
            response = conn.getresponse()
            return response.status, response.read()
        finally:
            conn.close()

    def get(self, path, timeout=5):
        status, body = self._answer(path, timeout)
        if status != 200:
            raise ApiError(status, _message(body))
        return json.loads(body)

    def status(self, path, timeout=5):
        return self._answer(path, timeout)[0]

    def model(self):
        first = self.get("/v1/models")["data"][0]
        return first["id"], int(first.get("max_model_len") or 0)

    def stream(self, model, messages, think=True):
        """The items of one streamed answer: ("usage"|"reasoning"|"content"|"finish", value)."""
        body = json.dumps({"model": model, "messages": messages, "stream": True,
                           "stream_options": {"include_usage": True},
                           "chat_template_kwargs": {"enable_thinking": bool(think)}}).encode("ascii")
        conn = self._conn()
        try:
            conn.request("POST", "/v1/chat/completions", body=body,
                         headers=self._headers({"Content-Type": "application/json"}))
            response = conn.getresponse()
            if response.status != 200:
                raise ApiError(response.status, _message(response.read()))
            ended = False
            while line := response.readline():
                line = line.strip()
                if not line.startswith(b"data:"):
                    continue
                payload = line[5:].strip()
                if payload == b"[DONE]":
                    ended = True
                    break
                try:
                    doc = json.loads(payload.decode("utf-8"))
                except ValueError:
                    raise StreamError(CUT) from None
                for item in _items(doc):
                    ended = ended or item[0] == "finish"
                    yield item
            if not ended:
                raise StreamError(EARLY)
        finally:
            conn.close()


# ---- one turn -----------------------------------------------------------------------------------

_CONTROL = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")


def clean(text):
    """`text` without control characters (tab and line feed stay): outside text for the terminal."""
    return _CONTROL.sub("", text)


class Think:
    """Splits one reply's answer text, as it streams, into its <think> section and the answer."""

    def __init__(self):
        self.mode = "start"
        self.buf = ""
        self.lead = False

    def feed(self, text, final=False):
        self.buf += text
        out = []
        while True:
            if self.mode == "start":
                s = self.buf.lstrip()
                if s.startswith("<think>"):
                    self.buf = s[7:].lstrip("\n")
                    self.mode = "inside"
                    continue
                if not final and "<think>".startswith(s):
                    return out
                self.mode = "done"
            elif self.mode == "inside":
                i = self.buf.find("</think>")
                if i >= 0:
                    if i > 0:
                        out.append(("reasoning", self.buf[:i]))
                    self.buf = self.buf[i + 8:]
                    self.mode, self.lead = "done", True
                    continue
                # the tail that may still become "</think>" waits for the next piece
                hold = 0 if final else next((h for h in range(7, 0, -1) if self.buf.endswith("</think>"[:h])), 0)
                cut = len(self.buf) - hold
                if cut:
                    out.append(("reasoning", self.buf[:cut]))
                self.buf = self.buf[cut:]
                return out
            else:
                if self.lead:
                    self.buf = self.buf.lstrip("\n")
                    self.lead = not self.buf
                if self.buf:
                    out.append(("content", self.buf))
                    self.buf = ""
                return out


HELP = "\n".join([
    "  /bye           leave (or Ctrl-D)",
    "  /clear         start a new chat",
    "  /think         turn the model's thinking on or off",
    '  """            start and end a message of several lines',
])

KEY_ASKED = ("The server asks for an API key, and none was sent or it was not accepted. "
             "Start pelk with the key in the environment: VLLM_API_KEY=KEY pelk run ...")


class Chat:
    """One terminal conversation with the server: `loop` for the >>> chat, `once` for one prompt."""

    def __init__(self, api, model, window=0, think=True, out=None, err=None, log=""):
        self.api = api
        self.model = model
        self.window = window
        self.think = think
        self.out = out or sys.stdout
        self.err = err or sys.stderr
        self.log = log
        self.messages = []
        self.used = 0
        self.interactive = True
        self.color = "NO_COLOR" not in os.environ

    def say(self, text="", end="\n", err=False):
        stream = self.err if err else self.out
        try:
            stream.write(text + end)
            stream.flush()
        except BrokenPipeError as e:
            raise OutputGone(*e.args) from None

    def dim(self, text, err=False):
        if self.color and (self.err if err else self.out).isatty():
            return f"\x1b[2m{text}\x1b[0m"
        return text

    def once(self, prompt):
        self.interactive = False
        return 0 if self.turn(prompt, to_err=True) else 1

    def loop(self, read=input):
        """The terminal's chat: >>> prompts until /bye or Ctrl-D."""
        try:
            import readline  # noqa: F401  (gives input() line editing and a history)
        except ImportError:
            pass
        self.say(f"Chatting with {clean(self.model)}. /bye to leave, /clear for a new chat, /? for more.")
        while True:
            try:
                text = read(">>> ").strip()
                if text.startswith('"""'):
                    lines = [text[3:]]
                    while not lines[-1].rstrip().endswith('"""'):
                        lines.append(read("... "))
                    text = "\n".join(lines).rstrip()[:-3].strip()
            except EOFError:
                self.say()
                return 0
            except KeyboardInterrupt:
                self.say("\n(/bye or Ctrl-D to leave)")
                continue
            if not text:
                continue
            if text in ("/bye", "/exit", "/quit"):
                return 0
            if text == "/clear":
                self.messages, self.used = [], 0
                self.say("Started a new chat.")
            elif text == "/think":
                self.think = not self.think
                self.say("Thinking " + ("on" if self.think else "off") + ".")
            elif text in ("/?", "/help", "/h"):
                self.say(HELP)
            elif text.startswith("/") and " " not in text:
                self.say(f"Unknown command {text}. /? lists them.")
            else:
                self.turn(text)
                self.say()

    def turn(self, text, to_err=False):
        """One exchange: stream the answer, record it, and word every failure; the answer or ""."""
        self.messages.append({"role": "user", "content": text})
        answer, splitter = [], Think()
        thinking = said_think = False
        finish, used = None, self.used
        size = f" ({self.window:,} tokens)" if self.window else ""
        log = f" See its log: {self.log}" if self.log else ""

        def show(kind, piece):
            nonlocal thinking, said_think
            piece = clean(piece)
            if kind == "reasoning":
                if not said_think:
                    piece = piece.lstrip("\n")
                    if not piece:
                        return
                    said_think = thinking = True
                    self.say(self.dim("Thinking...", to_err), err=to_err)
                self.say(self.dim(piece, to_err), end="", err=to_err)
                return
            if not answer:
                piece = piece.lstrip("\n")
                if not piece:
                    return
            if thinking:
                thinking = False
                self.say("\n" + self.dim("...done thinking.", to_err) + "\n", err=to_err)
            self.say(piece, end="")
            answer.append(piece)

        def fail(message):
            self.messages.pop()
            self.say(message, err=True)
            return ""

        try:
            with contextlib.closing(self.api.stream(self.model, self.messages, self.think)) as events:
                for kind, value in events:
                    if kind == "usage":
                        used = value
                    elif kind == "finish":
                        finish = value
                    elif kind == "reasoning":
                        show("reasoning", value)
                    else:
                        for piece in splitter.feed(value):
                            show(*piece)
            for piece in splitter.feed("", final=True):
                show(*piece)
        except OutputGone:
            raise
        except ApiError as e:
            if e.context_full:
                return fail("\n" + full_message(self.window, self.interactive))
            if e.status == 401:
                return fail("\n" + KEY_ASKED)
            return fail("\nThe server refused the request: " + clean(e.message))
        except KeyboardInterrupt:
            return fail("\n(stopped)")
        except StreamError as e:
            why = clean(str(e)).rstrip(". ")
            if e.server:
                return fail(f"\nThe server could not finish the answer: {why}.{log} Ask again.")
            return fail(f"\nThe server stopped answering in the middle of the answer ({why}).{log} Ask again.")
        except (OSError, http.client.HTTPException) as e:
            return fail(f"\nThe server stopped answering ({clean(str(e))}).{log}")

        reply = "".join(answer)
        if thinking:
            self.say("\n" + self.dim("...done thinking.", to_err), err=to_err)
        if reply:
            self.say()
        if not reply:
            self.messages.pop()
            self.used = used
            what = "The model was still thinking" if finish == "length" else "The model sent no answer"
            if finish == "length":
                advice = ("turn thinking off with /think, or start a new chat with /clear" if self.interactive
                          else "ask for less, or start pelk with a larger --context")
                self.say(f"\n({what} when the conversation reached the model's window{size}: {advice}.)", err=True)
            else:
                self.say(f"\n({what}. Ask again.)", err=True)
            return ""
        self.messages.append({"role": "assistant", "content": reply})
        self.used = used
        if finish == "length":
            advice = "Start a new chat with /clear" if self.interactive else "Ask for less, or start pelk with a larger --context"
            self.say(f"\n(The answer was cut off: the conversation reached the model's window{size}. {advice}.)",
                     err=True)
        elif self.window and self.used >= 0.8 * self.window:
            note = f"({self.used:,} of {self.window:,} tokens of this conversation used; /clear starts a new chat)"
            self.say(self.dim(note, True), err=True)
        return reply
