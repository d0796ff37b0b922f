"""Our JSON reader and writers (through format_tool) against Python's json module."""

import json
import random
import subprocess

import pytest

from conftest import BUILD

TOOL = BUILD / "tests" / "engine" / "packer" / "format_tool"


def tool(*args, stdin=b""):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built")
    out = subprocess.run([str(TOOL), *args], input=stdin, capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr
    status, _, payload = out.stdout.partition(b"\n")
    return status == b"ok", payload.decode("utf-8")


REFUSED = object()


def python_reads(data: bytes):
    """Python's strict reading, pairs kept in order; REFUSED when it refuses."""
    try:
        text = data.decode("utf-8")
        return json.loads(text, object_pairs_hook=list, parse_constant=_refuse)
    except (ValueError, UnicodeDecodeError, RecursionError):
        return REFUSED


def _refuse(name):
    raise ValueError(f"not JSON: {name}")


def has_lone_surrogate(value):
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, list):
        return any(has_lone_surrogate(v) for v in value)
    if isinstance(value, tuple):
        return any(has_lone_surrogate(v) for v in value)
    return False


VALID = [
    b"null", b"true", b"false", b"0", b"-0", b"12", b"-1.5e-3", b"1E+9", b"1e999", b"18446744073709551616",
    b'""', b'"abc"', b'"\\u00e9\\ud83d\\ude00"', b'"\\/\\b\\f\\n\\r\\t\\"\\\\"', b'"\x7f"', "\"é日本\"".encode(),
    b"[]", b"{}", b" [1, [2, [3]], {\"a\": {}}] ", b'{"a":1,"a":2}', b'{"":null}',
    b'\t\r\n{"k" : [ true , false ] }\n', b"[" * 128 + b"1" + b"]" * 128,
    b'"\xf0\x9f\x98\x80"', b'"\\u0000\\u001f"',
]

INVALID = [
    b"", b"   ", b"1 2", b"[1,]", b"[1 2]", b"[", b"{,}", b'{"a" 1}', b'{"a":1,}', b"nul", b"True",
    b"-", b"1e", b"1.2.3", b"1-2", b"x", b"\xff", b'"\\u12"', b'"\\x"', b'"a\tb"', b'"\xff"', b'"\xc0\x80"',
    b'"\xed\xa0\x80"', b'"abc', b"nullx", b"[" * 129 + b"1" + b"]" * 129, b"NaN", b"Infinity", b"-Infinity",
    b"'a'", b"{a:1}", b"[1]]", b'{"a":1}}', b"\xef\xbb\xbf1", b"\x0c1", b"01x", b"[,1]", b'"\\ud83d"',
    b'"\\ude00"', b'"\\ud83d\\u0041"',
]

# Where the reader keeps the number text it was given though Python refuses it.
OURS_ONLY = [b"+5", b".5", b"5.", b"007", b"-01"]


@pytest.mark.parametrize("data", VALID)
def test_valid_texts_read_alike(data):
    ok, compact = tool("json-parse", stdin=data)
    assert ok, compact
    expected = python_reads(data)
    assert expected is not REFUSED
    assert json.loads(compact, object_pairs_hook=list) == expected


@pytest.mark.parametrize("data", INVALID)
def test_invalid_texts_are_refused_alike(data):
    ok, message = tool("json-parse", stdin=data)
    assert not ok
    assert message.startswith("JSON: ") and " at byte " in message
    offset = int(message.rsplit(" ", 1)[1])
    assert 0 <= offset <= len(data) + 4
    expected = python_reads(data)
    # Python reads lone surrogates and nests deeper than 128; both are refused here on purpose.
    assert expected is REFUSED or has_lone_surrogate(expected) or data.startswith(b"[" * 129)


@pytest.mark.parametrize("data", OURS_ONLY)
def test_lenient_numbers_keep_their_text(data):
    assert python_reads(data) is REFUSED
    assert tool("json-parse", stdin=data) == (True, data.decode())


def random_value(rng, depth=0):
    kind = rng.randrange(7 if depth < 6 else 4)
    if kind == 0:
        return rng.choice([None, True, False])
    if kind == 1:
        return rng.randrange(-(2**70), 2**70)
    if kind == 2:
        return rng.choice([0.5, -1e-7, 1e300, 3.25])
    if kind == 3:
        alphabet = "ab\"\\/\n\t\x00\x1f\x7f é€😀\u2028"
        return "".join(rng.choice(alphabet) for _ in range(rng.randrange(8)))
    if kind in (4, 5):
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(4))]
    return {rng.choice(["k", "é", "a\"b", "\n", ""]) + str(rng.randrange(3)): random_value(rng, depth + 1)
            for _ in range(rng.randrange(4))}


def test_writers_match_python_dumps():
    rng = random.Random(7)
    for _ in range(150):
        value = random_value(rng)
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":"))
        ok, compact = tool("json-parse", stdin=text.encode())
        assert ok, (text, compact)
        assert compact == text
        for indent in (0, 1, 2):
            ok, pretty = tool("json-parse", "pretty", str(indent), stdin=text.encode())
            assert ok
            assert pretty == json.dumps(value, ensure_ascii=True, indent=indent)
