"""The runner's JSON request loop over the scripted engine (tests/engine/runner/qx_loop_tool): every
line of a table of good and bad requests gets exactly its reply, one JSON line whose keys come in
their order, and a good request is still answered after it; the loop's ends (EOF, a broken standard
output); reuse of the held prefix; the sampling defaults and seeds against a SplitMix64 written here;
top candidates, scoring and its dump against numpy; the census lines.

The scripted engine's logits at position p after id `last` are (7i + 5p + 3 last) mod V / 8 - 4 for
entry i (exact in bf16), unless a test hands its own rows; its made token is their argmax, unless a
test scripts the tokens.
"""
import json
import os
import subprocess

import numpy as np
import pytest

from tests.conftest import BUILD

TOOL = BUILD / "tests" / "engine" / "runner" / "qx_loop_tool"
pytestmark = pytest.mark.skipif(not TOOL.exists(), reason="needs the request loop's tool")

V, LIMIT = 64, 64
GAMMA = 0x9E3779B97F4A7C15
MASK = (1 << 64) - 1


def mix(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & MASK
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & MASK
    return z ^ (z >> 31)


def run(lines, *args, tmp_path=None):
    """The tool over the lines (bytes joined as given); (replies, log lines, calls, exit code)."""
    calls = None
    extra = list(args)
    if tmp_path is not None:
        calls = tmp_path / "calls.txt"
        extra += ["--calls", str(calls)]
    data = lines if isinstance(lines, bytes) else b"".join(
        (x if isinstance(x, bytes) else x.encode()) + b"\n" for x in lines)
    p = subprocess.run([str(TOOL), *extra], input=data, capture_output=True, timeout=60)
    out = p.stdout.decode().split("\n")
    assert out[-1] == "", "the last reply ends with a line feed"
    log = [line.split("] ", 1)[1] for line in p.stderr.decode().splitlines() if line.startswith("[")]
    recorded = calls.read_text().splitlines() if calls is not None and calls.exists() else []
    return out[:-1], log, recorded, p.returncode


def parsed(line):
    """The reply as ordered pairs; one JSON value on the line, nothing else."""
    return json.loads(line, object_pairs_hook=lambda pairs: pairs)


def keys(line):
    return [k for k, _ in parsed(line)]


def as_dict(line):
    return json.loads(line)


GOOD = '{"ids":[1,2]}'
NO_IDS = {"error": "a request with no ids"}

# (line, the reply: a dict, a prefix of the error text, or None for no reply)
TABLE = [
    ("", None),
    ("   \t ", None),
    ("\u3000\u2028", None),
    ("{}", NO_IDS),
    ("[1,2,3]", NO_IDS),
    ("7", NO_IDS),
    ("not json", "a request: JSON: "),
    (b'{"ids":[1],"x":"\xff"}', "a request: JSON: "),
    (b"\xff\xfe{", "a request: JSON: "),
    ('{"ids":[1,-2]}', NO_IDS),
    ('{"ids":[2.0]}', NO_IDS),
    ('{"ids":[1e3]}', NO_IDS),
    ('{"ids":["1"]}', NO_IDS),
    ('{"ids":1}', NO_IDS),
    ('{"ids":[4294967296]}', {"error": "token 4294967296: the vocabulary has 64"}),
    ('{"ids":[4294967297]}', {"error": "token 4294967297: the vocabulary has 64"}),
    ('{"ids":[18446744073709551616]}', NO_IDS),
    ('{"ids":[]}', {"error": "0 prompt tokens and 1 to make, where a sequence may reach 64"}),
    ('{"ids":[1,64]}', {"error": "token 64: the vocabulary has 64"}),
    ('{"ids":[1,2,64],"score_from":1}', {"error": "token 64: the vocabulary has 64"}),
    ('{"ids":[1,2,3],"max_new":61}', {"error": "3 prompt tokens and 61 to make, where a sequence may reach 64"}),
    ('{"ids":[1,2,3],"max_new":18446744073709551615}',
     {"error": "3 prompt tokens and 18446744073709551615 to make, where a sequence may reach 64"}),
    ('{"ids":[1,2,3],"score_from":1,"dump":"/nonexistent/dir/d.bin"}',
     {"error": "/nonexistent/dir/d.bin: No such file or directory (os error 2)"}),
    ('{"ids":[1,2,3],"score_from":1,"dump":"/nonexistent/\\"q\\n\\t"}',
     {"error": "/nonexistent/\"q\n : No such file or directory (os error 2)"}),
    ('{"set":7}', "ok"),
    ('{"set":{},"ids":"x"}', "ok"),
    ('{"set":{"draft_min_p":"x"}}', "ok"),
    ('{"set":{"mode":"fast"}}', {"error": "mode fast: copy, cpu, split or auto"}),
    ('{"set":{"mode":"a\\"b\\u0001\\n"}}', {"error": "mode a\"b \n: copy, cpu, split or auto"}),
]
OK_KEYS = ["ok", "promote", "window", "mode", "cpu_threads", "skip", "skip_rank", "async", "topk", "skinny",
           "segmented", "stream"]


def test_every_line_of_the_table_gets_its_reply_and_the_loop_serves_on():
    lines = []
    for line, _ in TABLE:
        lines += [line, GOOD]
    replies, log, _, code = run(lines)
    assert code == 0
    expected = []
    for line, reply in TABLE:
        if reply is not None:
            expected.append(reply)
        expected.append("good")
    assert len(replies) == len(expected)
    for got, want in zip(replies, expected):
        value = as_dict(got)
        if want == "ok":
            assert keys(got) == OK_KEYS and value["ok"] is True
        elif want == "good":
            assert keys(got) == ["ids", "prefill_ms", "decode_ms", "token_ms", "reused"]
            assert len(value["ids"]) == 1
        elif isinstance(want, str):
            assert keys(got) == ["error"] and value["error"].startswith(want), got
        else:
            assert value == want, got
    failed = [x for x in log if x.startswith("a request failed: ")]
    assert len(failed) == sum(1 for _, r in TABLE if r not in (None, "ok"))
    assert "a request failed: a request with no ids" in failed


@pytest.mark.parametrize("score_from", ["0", "3", "4", '"1"', "1.0", "-1"])
def test_a_score_from_outside_the_ids_makes_a_generation_request(score_from):
    replies, _, _, _ = run(['{"ids":[1,2,3],"score_from":%s}' % score_from])
    assert keys(replies[0]) == ["ids", "prefill_ms", "decode_ms", "token_ms", "reused"]


def test_line_ends_duplicate_keys_and_a_last_line_without_its_line_feed():
    data = b'{"ids":[1,2,3],"score_from":1,"score_from":5}\r\n{"ids":[1,2,3,4],"score_from":2}'
    replies, _, _, code = run(data)
    assert code == 0
    assert [as_dict(r)["n"] for r in replies] == [2, 2]
    assert keys(replies[0]) == ["n", "nll", "miss", "low", "lps"]
    # A lone CR stays part of the line (and is white space to JSON); CR CR LF loses only one.
    replies, _, _, _ = run(b'{"ids":[1]}\r\r\n')
    assert "ids" in as_dict(replies[0])


def test_stream_parts_come_before_their_reply_and_only_when_asked():
    replies, _, _, _ = run(['{"ids":[1,2,3],"max_new":3,"stream":true,"ignore_eos":true}',
                            '{"ids":[1,2,3],"max_new":2,"stream":1}',
                            '{"ids":[1,2,3,4],"score_from":1,"stream":true}'], "--tokens", "10,11,12")
    assert replies[:4] == ['{"part":[10]}', '{"part":[11]}', '{"part":[12]}', replies[3]]
    assert as_dict(replies[3])["ids"] == [10, 11, 12]
    assert "part" not in as_dict(replies[4])
    assert keys(replies[5]) == ["n", "nll", "miss", "low", "lps"]  # a score makes no parts
    assert len(replies) == 6
    replies, _, _, _ = run(['{"ids":[1,2,3],"max_new":5,"stream":true}'], "--tokens", "10,11,12", "--mtp", "--right", "1")
    assert replies == ['{"part":[10]}', '{"part":[11,12]}', '{"part":[10,11]}', replies[-1]]
    assert keys(replies[-1]) == ["ids", "passes", "drafted", "accepted", "ms", "reused"]


def test_a_broken_standard_output_ends_the_loop_with_1_and_its_end_with_0():
    p = subprocess.Popen([str(TOOL)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdout.close()
    _, err = p.communicate(b'{"ids":[1]}\n' * 3, timeout=60)
    assert p.returncode == 1
    assert err.decode().endswith("pelk-engine: standard output: Broken pipe (os error 32)\n")
    _, _, _, code = run(b"")
    assert code == 0


def test_free_memory_lines_follow_a_change_of_more_than_5_mib():
    _, log, _, _ = run([GOOD] * 4, "--free", "8,8.004,8.1,-,7")
    assert log[0] == "the GPU's free memory after the load: 8.000 GiB"
    assert [x for x in log if x.startswith("the GPU's free memory:")] == [
        "the GPU's free memory: 8.100 GiB", "the GPU's free memory: 7.000 GiB"]


def test_stop_ids_eos_and_max_new():
    t = ("--tokens", "10,11,12,13,14,15", "--eos", "12")
    cases = [
        ('{"ids":[1,2,3]}', [10]),
        ('{"ids":[1,2,3],"max_new":0}', [10]),
        ('{"ids":[1,2,3],"max_new":6}', [10, 11, 12]),
        ('{"ids":[1,2,3],"max_new":6,"ignore_eos":true}', [10, 11, 12, 13, 14, 15]),
        ('{"ids":[1,2,3],"max_new":6,"ignore_eos":true,"stop":[11]}', [10, 11]),
        ('{"ids":[1,2,3],"max_new":6,"ignore_eos":true,"stop":[11.0]}', [10, 11, 12, 13, 14, 15]),
        ('{"ids":[1,2,3],"max_new":6,"ignore_eos":true,"stop":[4294967307]}', [10, 11, 12, 13, 14, 15]),
        ('{"ids":[1,2,3],"max_new":6,"ignore_eos":true,"stop":[4294967307,13]}', [10, 11, 12, 13]),
        ('{"ids":[1,2,3],"max_new":6,"ignore_eos":"yes"}', [10, 11, 12]),
    ]
    for line, ids in cases:
        replies, _, _, _ = run([line], *t)
        value = as_dict(replies[0])
        assert value["ids"] == ids, line
        assert len(value["token_ms"]) == len(ids) - 1
        replies, _, _, _ = run([line[:-1] + ',"mtp":2}'], *t)
        assert as_dict(replies[0])["ids"] == ids, line


def test_the_held_prefix_is_reused_only_when_the_prompt_extends_it(tmp_path):
    first = '{"ids":[1,2,3],"max_new":4}'
    replies, _, _, _ = run([first])
    made = as_dict(replies[0])["ids"]
    longer = [1, 2, 3] + made[:3] + [7]
    ask = json.dumps({"ids": longer})
    cases = [
        ([first, ask], 6),
        ([first, ask[:-1] + ',"reuse":false}'], 0),
        ([first, ask[:-1] + ',"reuse":0}'], 6),
        ([first, '{"ids":[1,2,3,4],"score_from":1}', ask], 0),
        ([first, json.dumps({"ids": [1, 2, 3] + made[:3]})], 0),  # not longer than the held ids
        ([first, json.dumps({"ids": [1, 2, 4] + made[:3] + [7]})], 0),
        ([first, '{"ids":[1,2,3],"max_new":61}', ask], 6),  # a refused request leaves them
        ([first, '{"ids":[1,2,3],"max_new":2,"mtp":0}', ask], 4),  # the newer request's held ids
    ]
    for lines, reused in cases:
        replies, _, calls, _ = run(lines, tmp_path=tmp_path)
        assert as_dict(replies[-1])["reused"] == reused, lines
        if reused:
            assert calls[-3:] == [calls[-3], "greedy", "prefill %d" % (7 - reused)]
            assert calls[-3] not in ("rewind", "reset")
        else:
            assert calls[-4:] == ["rewind", "reset", "greedy", "prefill %d" % len(json.loads(lines[-1])["ids"])]
    replies, _, calls, _ = run([first + "", ask[:-1] + ',"mtp":3}'], "--mtp", tmp_path=tmp_path)
    assert as_dict(replies[0])["ids"] == made
    # the first request took the draft road too (mtp 6 by default), with its own held ids
    assert keys(replies[1]) == ["ids", "passes", "drafted", "accepted", "ms", "reused"]
    assert [c for c in calls if c.startswith("generate")] == ["generate 3 4 6 reuse 0", "generate 7 1 3 reuse 6"]


def expected_words(seed):
    return [mix((seed + k * GAMMA) & MASK) for k in (2, 3, 4, 5)]


def sampler_lines(calls):
    return [c for c in calls if c.startswith("sampler") or c == "greedy"]


def sampler_fields(line):
    parts = line.split()
    seed = int(parts[2])
    words = [int(x) for x in parts[4:8]]
    rest = dict(zip(parts[8::2], parts[9::2]))
    return seed, words, rest


def test_sampling_defaults_and_seeds(tmp_path):
    lines = [
        '{"ids":[1,2]}',
        '{"ids":[1,2],"temperature":0.7,"seed":-5}',
        '{"ids":[1,2],"temperature":0.7,"seed":2.9}',
        '{"ids":[1,2],"temperature":0.7,"seed":1e30}',
        '{"ids":[1,2],"temperature":0.7,"seed":"3"}',
        '{"ids":[1,2],"temperature":0.7}',
        '{"ids":[1,2],"repetition_penalty":1.0}',
        '{"ids":[1,2],"repetition_penalty":1.1,"seed":7}',
        '{"ids":[5,7,5,5],"repetition_penalty":1.1,"seed":7}',
        '{"ids":[1,2],"presence_penalty":0.5,"top_p":5,"min_p":-1,"top_k":2.9}',
        '{"ids":[1,2],"frequency_penalty":0.5,"top_p":0,"min_p":0.25,"top_k":-3}',
        '{"ids":[1,2],"temperature":1,"top_k":1e30,"top_p":"x"}',
    ]
    replies, _, calls, _ = run(lines, tmp_path=tmp_path)
    assert len(replies) == len(lines)
    s = sampler_lines(calls)
    assert s[0] == "greedy" and s[6] == "greedy"
    seeds = [sampler_fields(x)[0] for x in s[1:6]]
    assert seeds[:4] == [0, 2, MASK, seeds[3]]
    assert seeds[3] != seeds[4]  # a string counts as absent: fresh each time
    for line in s[1:6] + s[7:]:
        seed, words, _ = sampler_fields(line)
        assert words == expected_words(seed)
    assert sampler_fields(s[7])[2]["counts"] == "2"
    assert sampler_fields(s[8])[2]["counts"] == "2"  # {5: 3, 7: 1}
    f = sampler_fields(s[9])[2]
    assert (f["top_p"], f["min_p"], f["top_k"], f["temperature"]) == ("1", "0", "2", "0")
    assert f["counts"] == "0"
    f = sampler_fields(s[10])[2]
    assert (f["top_p"], f["min_p"], f["top_k"]) == ("9.99999997e-07", "0.25", "0")
    f = sampler_fields(s[11])[2]
    assert (f["top_k"], f["top_p"], f["temperature"]) == (str(MASK), "1", "1")


def bf16(x):
    """Round f32 values to bf16 (nearest even), kept as f32."""
    b = np.asarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    b = ((b + 0x7FFF + ((b >> 16) & 1)) >> 16) << 16
    return b.astype(np.uint32).view(np.float32)


def rule_logits(p, last):
    i = np.arange(V)
    return ((i * 7 + p * 5 + last * 3) % V).astype(np.float32) / 8 - 4


def test_top_candidates_against_numpy():
    replies, _, _, _ = run(['{"ids":[5],"top":5}', '{"ids":[5],"top":0}', '{"ids":[5],"top":1000}',
                            '{"ids":[5],"top":"5"}'])
    logits = rule_logits(0, 5).astype(np.float64)
    prob = np.exp(logits - logits.max()) / np.exp(logits - logits.max()).sum()
    order = np.argsort(-logits)
    first = as_dict(replies[0])
    assert keys(replies[0]) == ["ids", "prefill_ms", "decode_ms", "token_ms", "top", "reused"]
    assert [t[0] for t in first["top"]] == order[:5].tolist()
    assert replies[0].split('"top":')[1].startswith("[[%d,%.6f]" % (order[0], np.float32(prob[order[0]])))
    for (tok, p), want in zip(first["top"], prob[order[:5]]):
        assert p == pytest.approx(float(np.float32(want)), abs=1e-6)
    assert first["ids"] == [int(order[0])]
    assert "top" not in as_dict(replies[1]) and "top" not in as_dict(replies[3])
    assert len(as_dict(replies[2])["top"]) == V


def lp_reference(row, token):
    m = row.max()
    z = np.exp((row - m).astype(np.float32).astype(np.float64)).sum()
    return float(np.float64(row[token]) - (np.log(z) + np.float64(m)))


def test_scoring_against_numpy_with_its_dump(tmp_path):
    rng = np.random.default_rng(3)
    rows = bf16(rng.normal(0, 2, size=(6, V)).astype(np.float32))
    rows[3] = 0
    rows[3, 9] = 20  # the -0.000 case: lp = -ln(1 + 63 e^-20)
    rows_path = tmp_path / "rows.bin"
    rows.astype(np.float32).tofile(rows_path)
    dump = tmp_path / "dump.bin"
    ids = [4, 8, 15, 16, 9, 42]
    s = 2
    line = json.dumps({"ids": ids, "score_from": s, "dump": str(dump)})
    replies, _, calls, _ = run([line, line], "--rows", str(rows_path), tmp_path=tmp_path)
    reply = as_dict(replies[0])
    assert keys(replies[0]) == ["n", "nll", "miss", "low", "lps"]
    texts = replies[0].split('"lps":[')[1].rstrip("]}").split(",")
    # the logits after feeding ids[:p] are those of position p - 1
    lps = [lp_reference(rows[p - 1], ids[p]) for p in range(s, len(ids))]
    assert [float(t) for t in texts] == pytest.approx(lps, abs=0.0011)
    assert texts[2] == "-0.000"
    printed = [float("%.3f" % x) for x in lps]
    assert reply["nll"] == pytest.approx(-sum(float(t) for t in texts) / len(texts), abs=5e-5)
    assert reply["nll"] == pytest.approx(-sum(printed) / len(printed), abs=5e-5)
    assert reply["miss"] == sum(rows[p - 1].max() > rows[p - 1][ids[p]] for p in range(s, len(ids)))
    assert reply["low"] == sum(x < np.log(0.1) for x in lps)
    assert reply["n"] == len(ids) - s
    dumped = np.fromfile(dump, dtype=np.float32).reshape(-1, V)
    assert dumped.shape == (2 * (len(ids) - s), V)  # appended by the second request
    np.testing.assert_array_equal(dumped[: len(ids) - s], rows[s - 1: len(ids) - 1])
    assert calls[:4] == ["rewind", "reset", "greedy", "prefill 2"]
    assert calls.count("decode 9") == 2  # the last id is scored but never fed


def test_a_failing_engine_step_is_the_requests_error_and_later_requests_start_over(tmp_path):
    for fail, line in [("reset", GOOD), ("prefill", GOOD), ("decode", '{"ids":[1,2],"max_new":3,"ignore_eos":true}'),
                       ("logits", '{"ids":[1,2],"top":2}'), ("logits", '{"ids":[1,2,3],"score_from":1}'),
                       ("generate", '{"ids":[1,2],"mtp":1}')]:
        replies, log, _, code = run([line, GOOD], "--fail", fail + "#1=the step failed: \"x\"")
        assert replies[0] == '{"error":"the step failed: \\"x\\""}', fail
        assert "ids" in as_dict(replies[1]) and code == 0


def test_census_lines_after_a_census_request():
    replies, log, _, _ = run(['{"set":{"kprof":true}}', '{"ids":[1,2],"max_new":3,"ignore_eos":true}',
                              '{"ids":[1,2],"max_new":3}'])
    census = [x for x in log if x.startswith("kernel census")]
    assert census == ["kernel census: 2 steps, 0 us a step in 0 launches a step (each timed alone)"]
    replies, log, calls, _ = run(['{"set":{"kprof":true}}', '{"ids":[1,2],"max_new":5,"ignore_eos":true,"mtp":2}'],
                                 "--right", "1")
    census = [x for x in log if x.startswith("kernel census")]
    assert census == ["kernel census: 2 passes (2.50 tokens a pass), 0 us a pass in 0 launches a pass (each timed alone)"]


def test_log_lines_of_both_roads():
    _, log, _, _ = run(['{"ids":[1,2],"max_new":3,"ignore_eos":true}', '{"ids":[1,2],"max_new":3,"mtp":2}'],
                       "--right", "1")
    plain = [x for x in log if "prompt tokens in" in x]
    assert len(plain) == 1 and plain[0].startswith("2 prompt tokens in ")
    assert plain[0].endswith("the cache: 0.0 expert reads a token, 0.0% in places, 0.00 pairs on the host (0.00 ms), "
                             "0.00 copied (0.00 ms)")
    draft = [x for x in log if "made in" in x]
    assert len(draft) == 1 and draft[0].startswith("2 prompt tokens, 3 made in ")
    assert ": 1 passes, 1 of 2 guesses right (50%), 2.00 tokens a pass; the cache: 0.0% in places, 0.0 pairs on the " \
           "host a pass (0.0 experts, 0.00 ms)" in draft[0]
