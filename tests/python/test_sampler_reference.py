"""The engine's sampler against a numpy reference of the same rules, draw for draw.

Floats cross as bit patterns; f32 steps are done in numpy float32, f64 steps in Python floats
with the C library's exp and log (math), so both sides must agree exactly.
"""
import json
import math
import random
import subprocess

import numpy as np
import pytest

from conftest import BUILD

TOOL = BUILD / "tests" / "engine" / "core" / "sampler_tool"
MASK = (1 << 64) - 1
F32 = np.float32


def bits32(x):
    return int(np.array([x], dtype=np.float32).view(np.uint32)[0])


def bits64(x):
    return int(np.array([x], dtype=np.float64).view(np.uint64)[0])


def rotl(x, k):
    return ((x << k) | (x >> (64 - k))) & MASK


class Ref:
    """A sequence's sampler state, written from the rules."""

    def __init__(self, s, context, held_back):
        self.s = s
        self.held_back = held_back
        self.rep = {}
        if F32(s["repetition_penalty"]) != F32(1):
            for t in context:
                self.rep[t] = self.rep.get(t, 0) + 1
        self.out = {}
        self.recorded = 0
        z = s["seed"]
        words = []
        for _ in range(5):
            z = (z + 0x9E3779B97F4A7C15) & MASK
            y = z
            y = ((y ^ (y >> 30)) * 0xBF58476D1CE4E5B9) & MASK
            y = ((y ^ (y >> 27)) * 0x94D049BB133111EB) & MASK
            words.append(y ^ (y >> 31))
        self.g = words[1:]

    def next(self):
        s = self.g
        result = (rotl((s[0] + s[3]) & MASK, 23) + s[0]) & MASK
        t = (s[1] << 17) & MASK
        s[2] ^= s[0]
        s[3] ^= s[1]
        s[1] ^= s[2]
        s[0] ^= s[3]
        s[2] ^= t
        s[3] = rotl(s[3], 45)
        return result

    def uniform(self):
        return (self.next() >> 11) * 2.0**-53

    def prepare(self, row):
        s = self.s
        l = np.array(row, dtype=np.float32)
        n = len(l)
        for tid, b in s["logit_bias"]:
            if tid < n:
                l[tid] = F32(l[tid] + F32(b))
        if s["allowed_token_ids"]:
            allowed = {t for t in s["allowed_token_ids"] if t < n}
            for i in range(n):
                if i not in allowed:
                    l[i] = -np.inf
        if self.recorded < s["min_tokens"]:
            for t in self.held_back:
                if t < n:
                    l[t] = -np.inf
        pen = F32(s["repetition_penalty"])
        if pen != F32(1):
            for t in self.rep:
                if t < n:
                    l[t] = l[t] / pen if l[t] > 0 else l[t] * pen
        pres, freq = F32(s["presence_penalty"]), F32(s["frequency_penalty"])
        if pres != 0 or freq != 0:
            for t, c in self.out.items():
                if t < n:
                    l[t] = l[t] - (F32(c) * freq + pres)
        return l

    def record(self, t):
        self.recorded += 1
        self.out[t] = self.out.get(t, 0) + 1
        if F32(self.s["repetition_penalty"]) != F32(1):
            self.rep[t] = self.rep.get(t, 0) + 1

    @staticmethod
    def greedy(l):
        best, result = -math.inf, 0
        for i, x in enumerate(l):
            if x > best:
                best, result = x, i
        return result

    @staticmethod
    def ranked(l, k):
        order = sorted(range(len(l)), key=lambda i: (1, 0.0, i) if math.isnan(l[i]) else (0, -float(l[i]), i))
        if 0 < k < len(l):
            order = order[:k]
        return order

    def probabilities(self, logits):
        s = self.s
        temp = F32(s["temperature"])
        with np.errstate(invalid="ignore"):
            w = [math.exp(float((F32(x) - F32(logits[0])) / temp)) for x in logits]
        total = 0.0
        for x in w:
            total += x
        kept = len(w)
        if F32(s["min_p"]) > 0:
            floor = float(F32(s["min_p"])) * (w[0] / total)
            i = 1
            while i < len(w) and w[i] / total >= floor:
                i += 1
            kept = i
        if F32(s["top_p"]) < 1:
            run = 0.0
            for i in range(kept):
                run += w[i] / total
                if run >= float(F32(s["top_p"])):
                    kept = i + 1
                    break
        return w[:kept]

    def draw(self, ids, w):
        total = 0.0
        for x in w:
            total += x
        g = self.uniform() * total
        for i, x in zip(ids, w):
            g -= x
            if g <= 0:
                return i
        return ids[-1]

    def token(self, row):
        l = self.prepare(row)
        if not F32(self.s["temperature"]) > 0:
            t = self.greedy(l)
        else:
            ids = self.ranked(l, self.s["top_k"])
            w = self.probabilities([l[i] for i in ids])
            t = self.draw(ids[: len(w)], w)
        self.record(t)
        return t

    def params(self, cands, nucleus, total):
        s = self.s
        m = len(cands)
        if (m == 0 or not F32(s["temperature"]) > 0 or F32(s["repetition_penalty"]) != F32(1)
                or F32(s["presence_penalty"]) != 0 or F32(s["frequency_penalty"]) != 0 or s["logit_bias"]
                or s["allowed_token_ids"] or (self.recorded < s["min_tokens"] and self.held_back)):
            return None
        k = s["top_k"]
        if 1 <= k <= m:
            w = self.probabilities([c[1] for c in cands[:k]])
            t = self.draw([c[0] for c in cands[: len(w)]], w)
        else:
            if k != 0 or F32(s["min_p"]) != 0 or not F32(s["top_p"]) < 1 or not nucleus:
                return None
            temp = F32(s["temperature"])
            w = [math.exp(float((F32(c[1]) - F32(cands[0][1])) / temp)) for c in cands]
            u = 0.0
            for x in w:
                u += x
            if not math.isfinite(total) or not u * 0.99999 <= total:
                return None

            def count(scale):
                run = 0.0
                for i, x in enumerate(w):
                    run += x / scale
                    if run >= float(F32(s["top_p"])):
                        return i + 1
                return None

            a, b = count(0.99999 * total), count(1.00001 * total)
            if a is None or b is None or a != b:
                return None
            t = self.draw([c[0] for c in cands[:a]], [x / total for x in w[:a]])
        self.recorded += 1
        self.out[t] = self.out.get(t, 0) + 1
        return t

    def draft(self, row, draft):
        l = self.prepare(row)
        if not F32(self.s["temperature"]) > 0:
            t = self.greedy(l)
        else:
            ids = self.ranked(l, self.s["top_k"])
            w = self.probabilities([l[i] for i in ids])
            ids = ids[: len(w)]
            total = 0.0
            for x in w:
                total += x
            accepted = False
            if draft in ids and w[ids.index(draft)] / total > 0:
                accepted = w[ids.index(draft)] / total > self.uniform()
            if accepted:
                t = draft
            else:
                rest = [(i, x) for i, x in zip(ids, w) if i != draft]
                t = self.draw([i for i, _ in rest], [x for _, x in rest]) if rest else draft
        self.record(t)
        return [t, t == draft]


def ref_logprobs(row, token, n, cands):
    finite = [float(x) for x in row if not math.isnan(x)]
    m = max(finite) if finite else -math.inf
    total = 0.0
    for x in row:
        d = float(x) - m
        if d <= -745:
            continue
        total += math.exp(d)
    lse = m + math.log(total)
    lp = float(row[token]) - lse if token < len(row) else -math.inf
    if cands and n <= len(cands):
        top = [[c[0], bits64(float(F32(c[1])) - lse)] for c in cands[:n]]
    elif n > 0:
        top = [[i, bits64(float(row[i]) - lse)] for i in Ref.ranked(np.array(row, dtype=np.float32), n)]
    else:
        top = []
    return [bits64(lp), top]


def random_row(rng, n):
    kind = rng.random()
    if kind < 0.3:
        row = [float(rng.randint(-4, 4)) / 2 for _ in range(n)]  # many ties
    else:
        row = [rng.gauss(0, 3) for _ in range(n)]
    for i in range(n):
        if rng.random() < 0.05:
            row[i] = -math.inf
    return [float(F32(x)) for x in row]


def random_settings(rng, n):
    def pick(*xs):
        return rng.choice(xs)

    return {
        "logit_bias": [[rng.randrange(n + 3), rng.uniform(-3, 3)] for _ in range(pick(0, 0, 1, 3))],
        "allowed_token_ids": rng.sample(range(n + 3), min(n + 3, pick(0, 0, 0, 2, 5))),
        "top_k": pick(0, 0, 1, 2, 5, n, n + 10),
        "min_tokens": pick(0, 0, 2),
        "seed": rng.randrange(1 << 64),
        "temperature": pick(0.0, 0.3, 0.7, 1.0, 1.5, -1.0),
        "top_p": pick(1.0, 1.0, 0.9, 0.5, 0.1),
        "min_p": pick(0.0, 0.0, 0.05, 0.3, 2.0),
        "repetition_penalty": pick(1.0, 1.0, 1.3, 0.8),
        "presence_penalty": pick(0.0, 0.0, 0.5),
        "frequency_penalty": pick(0.0, 0.0, 0.25, -0.5),
    }


def to_wire(settings):
    w = dict(settings)
    w["logit_bias"] = [[t, bits32(b)] for t, b in settings["logit_bias"]]
    for key in ("temperature", "top_p", "min_p", "repetition_penalty", "presence_penalty", "frequency_penalty"):
        w[key] = bits32(settings[key])
    return w


def f32_settings(settings):
    s = dict(settings)
    s["logit_bias"] = [[t, float(F32(b))] for t, b in settings["logit_bias"]]
    return s


def make_case(rng):
    n = rng.choice([1, 2, 3, 8, 40])
    settings = random_settings(rng, n)
    if rng.random() < 0.4:  # settings the candidate path serves
        settings.update(logit_bias=[], allowed_token_ids=[], repetition_penalty=1.0, presence_penalty=0.0,
                        frequency_penalty=0.0, temperature=rng.choice([0.5, 1.0]))
        if rng.random() < 0.5:
            settings.update(top_k=0, min_p=0.0, top_p=rng.choice([0.3, 0.8, 0.95]))
    context = [rng.randrange(n) for _ in range(rng.choice([0, 3, 10]))]
    held_back = [rng.randrange(n + 1)] if settings["min_tokens"] else []
    ops = []
    for _ in range(8):
        row = random_row(rng, n)
        kind = rng.random()
        if kind < 0.5:
            ops.append({"op": "token", "row": row})
        elif kind < 0.75:
            order = Ref.ranked(np.array(row, dtype=np.float32), 0)
            cands = [[i + 100, row[i]] for i in order[: rng.choice([1, 4, 64])]]
            temp = F32(max(settings["temperature"], 0.1))
            with np.errstate(invalid="ignore"):
                total = sum(math.exp(float((F32(x) - F32(row[order[0]])) / temp)) for x in row)
            total *= rng.choice([1.0, 1.0000001, 0.5])
            ops.append({"op": "params", "cands": cands, "nucleus": rng.random() < 0.7, "total": total})
        elif kind < 0.9:
            ops.append({"op": "draft", "row": row, "draft": rng.randrange(n)})
        else:
            order = Ref.ranked(np.array(row, dtype=np.float32), 0)
            cands = [[i, row[i]] for i in order] if rng.random() < 0.5 else []
            ops.append({"op": "logprobs", "row": row, "token": rng.randrange(n + 1), "n": rng.choice([0, 1, 5, 64])})
            ops[-1]["cands"] = cands
    return {"settings": settings, "context": context, "held_back": held_back, "ops": ops}


def wire_case(case):
    ops = []
    for op in case["ops"]:
        w = dict(op)
        if "row" in op:
            w["row"] = [bits32(x) for x in op["row"]]
        if "cands" in op:
            w["cands"] = [[t, bits32(x)] for t, x in op["cands"]]
        if "total" in op:
            w["total"] = bits64(op["total"])
        ops.append(w)
    return {"settings": to_wire(case["settings"]), "context": case["context"], "held_back": case["held_back"],
            "ops": ops}


def run_reference(case):
    ref = Ref(f32_settings(case["settings"]), case["context"], case["held_back"])
    results = []
    for op in case["ops"]:
        if op["op"] == "token":
            results.append(ref.token(op["row"]))
        elif op["op"] == "params":
            results.append(ref.params(op["cands"], op["nucleus"], op["total"]))
        elif op["op"] == "draft":
            results.append(ref.draft(op["row"], op["draft"]))
        else:
            results.append(ref_logprobs(op["row"], op["token"], op["n"], op["cands"]))
    return {"results": results, "generator": ref.g, "recorded": ref.recorded}


def run_tool(cases):
    if not TOOL.exists():
        pytest.skip(f"{TOOL} is not built")
    proc = subprocess.run([str(TOOL)], input=json.dumps({"cases": [wire_case(c) for c in cases]}),
                          capture_output=True, text=True, check=True, timeout=60)
    return [json.loads(line) for line in proc.stdout.splitlines()]


def test_random_cases_match_the_reference():
    rng = random.Random(20261216)
    cases = [make_case(rng) for _ in range(400)]
    got = run_tool(cases)
    assert len(got) == len(cases)
    for i, (case, engine) in enumerate(zip(cases, got)):
        want = run_reference(case)
        assert engine == want, f"case {i}: {json.dumps(case)[:2000]}"


def test_seeded_sampling_is_spread_as_the_weights_say():
    # 3000 draws of one row: the engine's frequencies follow softmax(l / T) within a few sigma.
    row = [2.0, 1.0, 0.0, -1.0]
    settings = random_settings(random.Random(1), 4)
    settings.update(logit_bias=[], allowed_token_ids=[], top_k=0, min_tokens=0, temperature=0.7, top_p=1.0,
                    min_p=0.0, repetition_penalty=1.0, presence_penalty=0.0, frequency_penalty=0.0, seed=5)
    case = {"settings": settings, "context": [], "held_back": [], "ops": [{"op": "token", "row": row}] * 3000}
    (engine,) = run_tool([case])
    counts = np.bincount(engine["results"], minlength=4) / 3000
    p = np.exp(np.array(row) / 0.7)
    p /= p.sum()
    assert np.all(np.abs(counts - p) < 4 * np.sqrt(p * (1 - p) / 3000) + 1e-3), (counts, p)
