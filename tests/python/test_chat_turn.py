"""The terminal chat's turn, loop and thinking splitter, over scripted answers and scripted typing."""

import http.client
import io
import random

import pytest

from pelk_gpu import chat

D, R = "\x1b[2m", "\x1b[0m"


# ---- the splitter -------------------------------------------------------------------------------

THINK = [
    (["Hello"], [[("content", "Hello")]]),
    (["  \nHello"], [[("content", "  \nHello")]]),
    (["<", "b>"], [[], [("content", "<b>")]]),
    (["<think>\nplan</think>\n\nAnswer"], [[("reasoning", "plan"), ("content", "Answer")]]),
    (["<th", "ink>a", "b</th", "ink>", "\n", "\nX"],
     [[], [("reasoning", "a")], [("reasoning", "b")], [], [], [("content", "X")]]),
    (["<think></think>Answer"], [[("content", "Answer")]]),
    (["<think>abc</thi"], [[("reasoning", "abc")]]),
    (["  <thi"], [[]]),
    (["  \n "], [[]]),
    (["Answer <think>x</think>"], [[("content", "Answer <think>x</think>")]]),
    ([" \n<think>\n\n a</think>b<think>c"], [[("reasoning", " a"), ("content", "b<think>c")]]),
]
FINAL = {"<think>abc</thi": [("reasoning", "</thi")], "  <thi": [("content", "  <thi")],
         "  \n ": [("content", "  \n ")]}


@pytest.mark.parametrize("pieces, calls", THINK)
def test_think_piece_by_piece(pieces, calls):
    t = chat.Think()
    assert [t.feed(p) for p in pieces] == calls
    assert t.feed("", final=True) == FINAL.get("".join(pieces), [])
    assert t.buf == ""


def test_think_random_cuts():
    rng = random.Random(5)
    words = ["a", " ", "\n", "<", ">", "/", "think", "<think>", "</think>", "th", "é", "\t"]

    def text(n):
        return "".join(rng.choice(words) for _ in range(rng.randrange(n)))
    for _ in range(3000):
        inner, rest = text(6), text(8)
        while "</think>" in inner:
            inner = inner.replace("</think>", "")
        tagged = rng.random() < 0.7
        if tagged:
            lead = "".join(rng.choice(" \n\t") for _ in range(rng.randrange(3)))
            reply = lead + "<think>" + "\n" * rng.randrange(3) + inner + "</think>" + "\n" * rng.randrange(3) + rest
        else:
            reply = "x" + rest if rest.lstrip().startswith("<think>") else rest
        cuts = sorted(rng.sample(range(len(reply) + 1), min(len(reply) + 1, rng.randrange(1, 6))))
        pieces = [reply[a:b] for a, b in zip([0] + cuts, cuts + [len(reply)])]
        t = chat.Think()
        got = [p for piece in pieces for p in t.feed(piece)] + t.feed("", final=True)
        reasoning = "".join(p for k, p in got if k == "reasoning")
        content = "".join(p for k, p in got if k == "content")
        # line feeds right after "<think>" go only when they came with the tag
        assert (reasoning.lstrip("\n"), content) == ((inner.lstrip("\n"), rest.lstrip("\n")) if tagged
                                                      else ("", reply)), pieces
        assert all(p for _, p in got) and t.buf == ""


# ---- the turn -----------------------------------------------------------------------------------

class Stream(io.StringIO):
    def __init__(self, tty=False):
        super().__init__()
        self.tty = tty

    def isatty(self):
        return self.tty


class FakeApi:
    """Hands out the scripted events; an exception in the script is raised at its place."""

    def __init__(self, *turns):
        self.turns = list(turns)
        self.sent = []

    def stream(self, model, messages, think=True):
        self.sent.append((model, [dict(m) for m in messages], think))
        for e in self.turns.pop(0):
            if isinstance(e, BaseException):
                raise e
            yield e


def make(*turns, tty=False, window=0, log="", **kw):
    out, err = Stream(tty), Stream(tty)
    c = chat.Chat(FakeApi(*turns), "tiny", window=window, out=out, err=err, log=log, **kw)
    return c, out, err


WIN = " (32,768 tokens)"
TURNS = [
    # events, window, interactive, tty -> out, err, result, used
    ("answer", [("content", "\nHi"), ("content", " there"), ("usage", 12), ("finish", "stop")], 0, True, False,
     "Hi there\n", "", "Hi there", 12),
    ("inline thinking", [("content", "<think>\n"), ("content", "plan</think>\n\nAnswer"), ("finish", "stop")],
     0, True, False, "Thinking...\nplan\n...done thinking.\n\nAnswer\n", "", "Answer", 0),
    ("reasoning events, faint on a terminal", [("reasoning", "\n\n"), ("reasoning", "a"), ("reasoning", "\nb"),
                                               ("content", "X"), ("finish", "stop")], 0, True, True,
     f"{D}Thinking...{R}\n{D}a{R}{D}\nb{R}\n{D}...done thinking.{R}\n\nX\n", "", "X", 0),
    ("thinking without an answer", [("reasoning", "hm"), ("finish", "stop")], 0, True, False,
     "Thinking...\nhm\n...done thinking.\n", "\n(The model sent no answer. Ask again.)\n", "", 0),
    ("still thinking at the window", [("reasoning", "hm"), ("usage", 99), ("finish", "length")], 32768, True, False,
     "Thinking...\nhm\n...done thinking.\n",
     f"\n(The model was still thinking when the conversation reached the model's window{WIN}: turn thinking off "
     "with /think, or start a new chat with /clear.)\n", "", 99),
    ("cut off with an answer", [("content", "part"), ("finish", "length")], 32768, False, False, "part\n",
     f"\n(The answer was cut off: the conversation reached the model's window{WIN}. Ask for less, or start pelk "
     "with a larger --context.)\n", "part", 0),
    ("usage note at 80%", [("content", "a"), ("usage", 26215), ("finish", "stop")], 32768, True, True, "a\n",
     f"{D}(26,215 of 32,768 tokens of this conversation used; /clear starts a new chat){R}\n", "a", 26215),
    ("no note below it", [("content", "a"), ("usage", 26214), ("finish", "stop")], 32768, True, False, "a\n", "",
     "a", 26214),
    ("control characters", [("content", "a\x1b[31mb\r\n\tc\x85"), ("finish", "stop")], 0, True, False,
     "a[31mb\n\tc\n", "", "a[31mb\n\tc", 0),
    ("context refusal", [chat.ApiError(400, "maximum context length is 8")], 32768, True, False, "",
     "\nThis conversation is longer than the model's window (32,768 tokens). Start a new chat with /clear.\n", "", 0),
    ("prompt refusal", [chat.ApiError(400, "max_model_len")], 0, False, False, "",
     "\nThis prompt is longer than the model's window. Shorten it, or start pelk with a larger --context.\n", "", 0),
    ("key refusal", [chat.ApiError(401, "no key")], 0, True, False, "", "\n" + chat.KEY_ASKED + "\n", "", 0),
    ("other refusal", [chat.ApiError(500, "oops\x1b")], 0, True, False, "",
     "\nThe server refused the request: oops\n", "", 0),
    ("Ctrl-C", [("usage", 5), ("content", "par"), KeyboardInterrupt()], 0, True, False, "par", "\n(stopped)\n", "", 0),
    ("server error", [("reasoning", "x"), chat.StreamError("boom. . ", server=True)], 0, True, False,
     "Thinking...\nx", "\nThe server could not finish the answer: boom. See its log: /tmp/s.log Ask again.\n", "", 0),
    ("broken stream", [chat.StreamError(chat.EARLY)], 0, True, False, "",
     f"\nThe server stopped answering in the middle of the answer ({chat.EARLY}). See its log: /tmp/s.log "
     "Ask again.\n", "", 0),
    ("lost connection", [ConnectionResetError("reset.")], 0, True, False, "",
     "\nThe server stopped answering (reset.). See its log: /tmp/s.log\n", "", 0),
    ("protocol error", [http.client.IncompleteRead(b"")], 0, True, False, "",
     "\nThe server stopped answering (IncompleteRead(0 bytes read)). See its log: /tmp/s.log\n", "", 0),
]


@pytest.mark.parametrize("what, events, window, interactive, tty, out, err, result, used", TURNS,
                         ids=[t[0] for t in TURNS])
def test_turn(monkeypatch, what, events, window, interactive, tty, out, err, result, used):
    monkeypatch.delenv("NO_COLOR", raising=False)
    log = "/tmp/s.log" if what in ("server error", "broken stream", "lost connection", "protocol error") else ""
    c, o, e = make(events, window=window, tty=tty, log=log)
    c.interactive = interactive
    c.messages = [{"role": "user", "content": "before"}, {"role": "assistant", "content": "b"}]
    before = list(c.messages)
    assert c.turn("ask") == result
    assert (o.getvalue(), e.getvalue()) == (out, err)
    assert c.used == used
    assert c.messages == (before + [{"role": "user", "content": "ask"}, {"role": "assistant", "content": result}]
                          if result else before)
    assert c.api.sent[0][1][-1] == {"role": "user", "content": "ask"}


def test_one_prompt_mode_keeps_the_answer_alone_on_standard_output(monkeypatch):
    monkeypatch.delenv("NO_COLOR", raising=False)
    c, o, e = make([("reasoning", "plan"), ("content", "Yes"), ("finish", "stop")], tty=True)
    assert c.once("q") == 0 and c.interactive is False
    assert o.getvalue() == "Yes\n"
    assert e.getvalue() == f"{D}Thinking...{R}\n{D}plan{R}\n{D}...done thinking.{R}\n\n"
    c, o, e = make([("finish", "stop")])
    assert c.once("q") == 1 and o.getvalue() == ""


class GoneReader(Stream):
    def write(self, text):
        raise BrokenPipeError(32, "Broken pipe")


def test_a_broken_pipe_of_our_own_output_is_not_the_servers():
    c = chat.Chat(FakeApi([("content", "Hi"), ("finish", "stop")]), "tiny", window=0, out=GoneReader(),
                  err=Stream(), log="")
    with pytest.raises(BrokenPipeError):
        c.once("q")
    # The same error from the server's connection is the server's.
    c, o, e = make([BrokenPipeError(32, "Broken pipe")])
    assert c.once("q") == 1 and e.getvalue() == "\nThe server stopped answering ([Errno 32] Broken pipe).\n"


def test_no_color_set_empty(monkeypatch):
    monkeypatch.setenv("NO_COLOR", "")
    c, o, _ = make([("reasoning", "a"), ("content", "b"), ("finish", "stop")], tty=True)
    c.turn("q")
    assert "\x1b" not in o.getvalue() and c.dim("x", True) == "x"


# ---- the loop -----------------------------------------------------------------------------------

def typing(*lines):
    """A `read` that plays the lines (exceptions are raised) and records the prompts."""
    prompts, queue = [], list(lines)

    def read(prompt):
        prompts.append(prompt)
        if not queue:
            raise EOFError
        line = queue.pop(0)
        if isinstance(line, BaseException):
            raise line
        return line
    return read, prompts


OK = [("content", "fine"), ("finish", "stop")]
GREETING = "Chatting with tiny. /bye to leave, /clear for a new chat, /? for more.\n"

LOOPS = [
    # typed lines, answers -> output after the greeting, messages sent
    (["   ", "  hello  ", "/bye", "never"], [OK], "fine\n\n", ["hello"]),
    (["/THINK", "/Bye", "/", "/think about it"], [OK],
     "Unknown command /THINK. /? lists them.\nUnknown command /Bye. /? lists them.\n"
     "Unknown command /. /? lists them.\nfine\n\n\n", ["/think about it"]),
    (["/think", "/think", "/?", "/help", "/h", "/exit"], [],
     "Thinking off.\nThinking on.\n" + (chat.HELP + "\n") * 3, []),
    (['"""one line"""', "/quit"], [OK], "fine\n\n", ["one line"]),
    (['"""', "  first ", " second", 'third  """  ', "/bye"], [OK], "fine\n\n", ["first \n second\nthird"]),
    (['"""', '"""', "/bye"], [], "", []),
    (['"""/bye"""', "x"], [], "", []),
    (["a", KeyboardInterrupt(), '"""', "half", KeyboardInterrupt(), "b"], [OK, OK],
     "fine\n\n\n(/bye or Ctrl-D to leave)\n\n(/bye or Ctrl-D to leave)\nfine\n\n\n", ["a", "b"]),
    (['"""', "unfinished"], [], "\n", []),
    (["a", "/clear", "b"], [OK, OK], "fine\n\nStarted a new chat.\nfine\n\n\n", ["a", "b"]),
]


@pytest.mark.parametrize("lines, answers, shown, sent", LOOPS)
def test_loop(lines, answers, shown, sent):
    read, prompts = typing(*lines)
    c, o, _ = make(*answers)
    assert c.loop(read) == 0
    assert o.getvalue() == GREETING + shown
    assert [m[1][-1]["content"] for m in c.api.sent] == sent


def test_loop_prompts_and_commands_keep_state():
    read, prompts = typing('"""', "a", "b", 'c"""', "/think", "/clear")
    c, o, _ = make(OK)
    c.used = 7
    c.loop(read)
    assert prompts == [">>> ", "... ", "... ", "... ", ">>> ", ">>> ", ">>> "]
    assert (c.messages, c.used, c.think) == ([], 0, False)


def test_greeting_cleans_the_model_id():
    c, o, _ = make()
    c.model = "ti\x1bny"
    c.loop(typing()[0])
    assert o.getvalue() == GREETING + "\n"


def test_help_and_loop_description():
    assert chat.HELP.splitlines()[3] == '  """            start and end a message of several lines'
    assert not chat.HELP.endswith("\n")
    assert chat.Chat.loop.__doc__ == "The terminal's chat: >>> prompts until /bye or Ctrl-D."


def test_clean():
    assert chat.clean("a\x00\x08\t\n\x0b\x1f\x7f\x80\x9f\xa0é") == "a\t\n\xa0é"
