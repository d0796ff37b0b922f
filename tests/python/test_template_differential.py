"""The template engine against Python Jinja: the same templates, variables and settings give the
same text, or both refuse. Settings are the chat templates' (trim_blocks and lstrip_blocks on,
no trailing newline kept, default undefined values, no autoescape, break and continue), with
raise_exception, strftime_now, transformers' tojson filter (json.dumps with its options, no HTML
escaping) and a fixed clock."""
import ast
import copy
import datetime
import functools
import json
import pathlib
import re
import subprocess
import warnings

import jinja2
import jinja2.ext
import pytest
from jinja2.sandbox import ImmutableSandboxedEnvironment

from conftest import BUILD

TOOL = (BUILD / "tests" / "engine" / "jinja" / "pelk-jinja-render").absolute()
NOW = [1772669229, 0]  # 2026-03-05 00:07:09 UTC, a Thursday


def python_env(now):
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True, extensions=[jinja2.ext.loopcontrols])

    def raise_exception(message):
        raise jinja2.exceptions.TemplateError(message)

    def strftime_now(fmt):
        tz = datetime.timezone(datetime.timedelta(seconds=now[1]))
        return datetime.datetime.fromtimestamp(now[0], tz).strftime(fmt)

    def plain(o):
        if isinstance(o, jinja2.Undefined):
            return None
        raise TypeError("no JSON form")

    def tojson(value, ensure_ascii=False, indent=None, separators=None, sort_keys=False):
        # transformers' filter; undefined values are written as null, as the engine writes them
        return json.dumps(value, ensure_ascii=ensure_ascii, indent=indent, separators=separators,
                          sort_keys=sort_keys, default=plain)

    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    env.filters["tojson"] = tojson
    return env


_PY_ENV = python_env(NOW)


@functools.lru_cache(maxsize=None)
def _python_template(template):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", SyntaxWarning)  # Python's own remarks on odd constants
        return _PY_ENV.from_string(template)


def python_render(template, context):
    try:
        # A fresh copy each time: some Jinja filters change the lists they are given.
        text = _python_template(template).render(**copy.deepcopy(context))
        # A generator prints with its address, which no other program can reproduce.
        return True, re.sub(r"<generator object \S+ at 0x[0-9a-f]+>", "<generator object>", text)
    except Exception as e:  # any refusal counts the same
        return False, f"{type(e).__name__}: {e}"


def engine_render(cases, compile_only=False):
    if not TOOL.exists():
        pytest.fail(f"{TOOL} is not built: build the target pelk-jinja-render first")
    doc = {"cases": [{"template": t, "context": c, "now": NOW, "compile_only": compile_only} for t, c in cases]}
    proc = subprocess.run([str(TOOL)], input=json.dumps(doc), capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    rows = [json.loads(line) for line in proc.stdout.splitlines()]
    assert len(rows) == len(cases)
    return [(r["ok"], r.get("text") if r["ok"] else r["error"]) for r in rows]


def compare(cases, labels):
    """Asserts that both engines agree on every case; returns how many rendered."""
    ours = engine_render(cases)
    failures = []
    rendered = 0
    for label, (template, context), (ok, text) in zip(labels, cases, ours):
        p_ok, p_text = python_render(template, context)
        rendered += p_ok
        if ok != p_ok or (ok and text != p_text):
            failures.append(f"{label}: template {template!r}\n  jinja2: {p_ok} {p_text!r}\n  ours:   {ok} {text!r}")
    assert not failures, f"{len(failures)} of {len(cases)} differ:\n" + "\n".join(failures[:40])
    return rendered


CONVERSATIONS = {
    "user": [{"role": "user", "content": "Hello there"}],
    "system": [
        {"role": "system", "content": "  You are helpful.\n"},
        {"role": "user", "content": "What's 2+2?"},
        {"role": "assistant", "content": "4"},
        {"role": "user", "content": "Thanks — merci, ça va? <b>&amp;</b>"},
    ],
    "parts": [
        {"role": "user", "content": [{"type": "image"}, {"type": "text", "text": "What is this?"}]},
        {"role": "assistant", "content": [{"type": "text", "text": "A cat."}]},
    ],
    "tools": [
        {"role": "user", "content": "Weather in Paris?"},
        {"role": "assistant", "content": "", "tool_calls": [
            {"id": "call_1", "type": "function",
             "function": {"name": "get_weather", "arguments": {"city": "Paris", "unit": "c"}}}]},
        {"role": "tool", "tool_call_id": "call_1", "name": "get_weather", "content": "{\"temp\": 21.5}"},
        {"role": "assistant", "content": "It is 21.5 °C."},
    ],
    "alternation": [
        {"role": "user", "content": "a"},
        {"role": "user", "content": "b"},
    ],
    "empty": [],
}
TOOLS = [{"type": "function", "function": {
    "name": "get_weather", "description": "Get the weather",
    "parameters": {"type": "object", "properties": {"city": {"type": "string"}, "unit": {"enum": ["c", "f"]}},
                   "required": ["city"]}}}]

DATA = {
    "messages": CONVERSATIONS["system"],
    "s": "Hello, World",
    "u8": "héllo wörld ß",
    "n": 7,
    "f": 2.5,
    "neg": -3,
    "items": [3, 1, 2],
    "words": ["b", "A", "a", "c"],
    "d": {"b": 1, "a": 2, "items": "k"},
    "people": [{"name": "ann", "age": 30, "tags": ["x"]}, {"name": "Bob", "age": 25}, {"name": "cy", "age": 30}],
    "nested": {"a": {"b": {"c": [10, 20]}}},
    "none": None,
    "t": True,
    "big": 10**12,
    "ws": "  line one\n\tline two  \n",
    "intl": ["straße", "İstanbul", "ﬁne", "ΣΑΣ ΟΔΟΣ", "ǅemal", "١٢٣", "\u00a0nbsp\u2003", "zero\u200bwidth", "ŉ"],
}

# Our corpus: every construct, one or two lines each; bad ones must be refused by both.
CORPUS = [
    # text and whitespace control
    "plain text only",
    "a\n{% if t %}\n  yes\n{% endif %}\nb\n",
    "  {% if t %}x{% endif %}  \n  {{ n }}  ",
    "a  {%- if t -%}  b  {%- endif -%}  c",
    "a {%+ if t %} b {% endif +%}\nc",
    "{# comment #}\n  {# another -#}   x\n{#- trimmed #}y",
    "line\r\nwindows\r\nmac\rend\n",
    "keep\n\n",
    "{% raw %}{{ not parsed }} {% if %}{% endraw %}",
    "  {%- raw -%}  raw  {%- endraw -%}  !",
    "{{ '{{' }} and {{ '}}' }}",
    # expressions
    "{{ 1 + 2 * 3 - 4 / 2 }} {{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 2 ** 10 }} {{ 2 ** -1 }}",
    "{{ 7.5 // 2 }} {{ -7.5 % 2 }} {{ 1e20 }} {{ 1.0 }} {{ 0.1 + 0.2 }} {{ 1e16 }} {{ 1e15 }} {{ 0.0001 }} {{ 0.00001 }}",
    "{{ -2 ** 2 }} {{ (1, 2) }} {{ (1,) }} {{ () }} {{ [1, [2, (3,)]] }} {{ {'a': [1, none, true, 'x']} }}",
    "{{ 'a' ~ 1 ~ none ~ undefined_thing ~ [1] }}",
    "{{ 'a' 'b' \"c\" }} {{ 'it\\'s' }} {{ \"q\\\"q\" }} {{ 'tab\\tnl\\n' }} {{ '\\u00e9\\x41' }}",
    "{{ [\"it's\", 'say \"hi\"', 'both \\' \"', 'nl\\n', '\\\\'] }}",
    "{{ n > 3 and n < 10 }} {{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ not n == 7 }} {{ n != 7 or 'x' }}",
    "{{ none or 'dflt' }} {{ 0 and 'no' }} {{ 'yes' if t else 'no' }} {{ 'x' if none }}|",
    "{{ 'A' if n == 1 else 'B' if n == 7 else 'C' }}",
    "{{ 'ell' in s }} {{ 'z' not in s }} {{ 2 in items }} {{ 'a' in d }} {{ 'q' in d }} {{ 'x' in undefined_thing }}",
    "{{ [1, 2] == [1, 2] }} {{ 1 == 1.0 }} {{ 1 == true }} {{ '1' == 1 }} {{ none == none }} {{ d == {'b': 1, 'a': 2, 'items': 'k'} }}",
    "{{ 'ab' < 'b' }} {{ [1, 2] < [1, 3] }} {{ (1, 2) >= (1, 2) }}",
    "{{ big * 1000 }} {{ big + 0.5 }} {{ n / 2 }} {{ n * f }} {{ true + 1 }}",
    "{{ 'ab' * 3 }} {{ [0] * 3 }} {{ 2 * 'x' }} {{ [1] + [2] }} {{ s + '!' }}",
    # subscripts, attributes, slices
    "{{ s[0] }}{{ s[-1] }}{{ s[100] }}|{{ u8[1] }}{{ u8[-1] }}",
    "{{ s[1:5] }}|{{ s[::-1] }}|{{ s[::2] }}|{{ items[1:] }}|{{ items[:-1] }}|{{ u8[1:4] }}|{{ items[5:] }}|{{ s[-3:] }}",
    "{{ items[0] }}{{ items[-1] }}{{ items.0 }}{{ items[10] }}|{{ nested.a.b.c[1] }}{{ nested['a']['b'].c.0 }}",
    "{{ d.b }} {{ d['a'] }} {{ d.missing }} {{ d['items'] }}|{{ messages[0].role }} {{ messages[0]['content'] }}",
    "{{ d.missing.deeper }}",
    "{{ undefined_thing.attr }}",
    "{{ none.attr }}|{{ n.attr }}|{{ s.nope }}",
    "{{ undefined_thing[0] }}",
    "{{ d.__class__ }}|{{ s._private }}",
    "{{ s.__class__.__mro__ }}",
    # undefined
    "[{{ missing }}] {{ missing is defined }} {{ missing is undefined }} {{ missing | length }} {{ missing == missing }}",
    "{% if missing %}y{% else %}n{% endif %}{% for x in missing %}{{ x }}{% else %}empty{% endfor %}",
    "{{ missing + 1 }}",
    "{{ missing < 1 }}",
    "{{ missing() }}",
    "{{ -missing }}",
    # for loops
    "{% for x in items %}{{ loop.index }}{{ loop.index0 }}{{ loop.revindex }}{{ loop.revindex0 }}{{ loop.first }}{{ loop.last }}{{ loop.length }}|{% endfor %}",
    "{% for x in items %}{{ loop.previtem }}-{{ x }}-{{ loop.nextitem }},{{ loop.cycle('o', 'e') }};{% endfor %}",
    "{% for a, b in [[1, 2], [3, 4]] %}{{ a }}{{ b }}{% endfor %}{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}",
    "{% for (a, b) in d|dictsort %}{{ a }}{{ b }}{% endfor %}",
    "{% for x in [] %}x{% else %}none{% endfor %}{% for x in items if x > 1 %}{{ loop.index }}:{{ x }} {% else %}no{% endfor %}",
    "{% for c in 'héllo' %}[{{ c }}]{% endfor %}{% for k in d %}{{ k }}{% endfor %}",
    "{% for x in items %}{% for y in [1, 2] %}{{ loop.depth }}{{ x }}{{ y }} {% endfor %}{% endfor %}",
    "{% set x = 1 %}{% for i in [1, 2, 3] %}{{ x }}{% set x = x + i %}{{ x }},{% endfor %}{{ x }}",
    "{% for x in items %}{% if loop.changed(x > 1) %}C{% endif %}{{ x }}{% endfor %}",
    "{% for x in 5 %}{% endfor %}",
    "{% for x in none %}{% endfor %}",
    "{% for loop in items %}{% endfor %}",
    # break and continue
    "{% for x in items %}{{ x }}{% if x == 1 %}{% break %}{% endif %}{% endfor %}|{% for x in items %}{% if x == 1 %}{% continue %}{% endif %}{{ x }}{% endfor %}",
    "{% for x in items %}{{ x }}{% break %}{% else %}E{% endfor %}|{% for x in items %}{% continue %}{% else %}E{% endfor %}|{% for x in items %}{% if loop.last %}{% break %}{% endif %}{% else %}E{% endfor %}",
    "{% for x in items %}{% for y in words %}{% if loop.index > x %}{% break %}{% endif %}{{ y }}{% endfor %};{% endfor %}",
    "{% for m in messages[::-1] %}{% if m.role == 'user' %}{% set last = loop.index0 %}{{ m.content }}{% break %}{% endif %}{% endfor %}",
    "{% set ns = namespace(n=0) %}{% for x in items %}{% if x is odd %}{% continue %}{% endif %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n }}",
    "{% for x in items if x > 1 %}{{ loop.index }}{{ loop.revindex }}{{ loop.length }}{% continue %}{{ x }}{% endfor %}",
    "{% for x in items %}{% set blk %}a{% break %}b{% endset %}[{{ blk }}]{% endfor %}{% for x in items %}{% filter upper %}a{% continue %}{% endfilter %}b{% endfor %}.",
    "{% for x in items %}\n  {%- if x == 2 %}\n    {% break %}\n  {% endif %}\n  {{ x }}\n{% endfor %}",
    "{% for x in items %}{% for y in [] %}{% else %}{% continue %}{% endfor %}{{ x }}{% endfor %}.",
    "{% macro first_big(xs) %}{% for x in xs %}{% if x > 1 %}{{ x }}{% break %}{% endif %}{% endfor %}{% endmacro %}{% for i in [1, 2] %}{{ first_big(items) }}{% endfor %}",
    "{% set break = 'b' %}{% set continue = 'c' %}{{ break }}{{ continue }}{{ d.break }}",
    "{% break %}",
    "{% if t %}{% continue %}{% endif %}",
    "{% for x in items %}{% macro m() %}{% break %}{% endmacro %}{% endfor %}",
    "{% macro w() %}{{ caller() }}{% endmacro %}{% for x in items %}{% call w() %}{% continue %}{% endcall %}{% endfor %}",
    "{% for x in items %}{% else %}{% break %}{% endfor %}",
    "{% for x in items %}{% break x %}{% endfor %}",
    "{% for x in items %}{% endbreak %}{% endfor %}",
    # set, namespace
    "{% set a, b = 1, 2 %}{{ a }}{{ b }}{% set c = [a, b] %}{{ c }}{% set e = a, %}{{ e }}",
    "{% set ns = namespace(total=0, seen=[]) %}{% for x in items %}{% set ns.total = ns.total + x %}{% endfor %}{{ ns.total }} {{ ns.seen }}",
    "{% set ns = namespace(found=false) %}{% for m in messages %}{% if m.role == 'assistant' %}{% set ns.found = true %}{% endif %}{% endfor %}{{ ns.found }}",
    "{% set blk %}  inner {{ n }}  {% endset %}[{{ blk }}]{% set up | upper | trim %} shout {% endset %}[{{ up }}]",
    "{% set x = 5 %}{% if true %}{% set x = 6 %}{% endif %}{{ x }}",
    "{% set d2 = {'k': 1} %}{% set d2.k = 2 %}",
    "{% set a, b = [1, 2, 3] %}",
    # macros and call
    "{% macro m(a, b=2, c='x') %}{{ a }}{{ b }}{{ c }}{% endmacro %}{{ m(1) }} {{ m(1, 3) }} {{ m(1, c='y') }} {{ m(b=5, a=4) }}",
    "{% macro v(a) %}{{ a }}{{ varargs }}{{ kwargs }}{% endmacro %}{{ v(1, 2, 3, k=4) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(1, 2) }}",
    "{% macro m(a) %}{{ a }}{% endmacro %}{{ m(zz=1) }}",
    "{% macro m(a) %}[{{ a }}]{% endmacro %}{{ m() }}",
    "{% macro outer(x) %}<{{ caller(x) }}>{% endmacro %}{% call(y) outer(5) %}got {{ y }}{% endcall %}",
    "{% macro wrap() %}({{ caller() }}){% endmacro %}{% call wrap() %}{{ s }}{% endcall %}",
    "{% macro fact(n) %}{% if n <= 1 %}1{% else %}{{ n * fact(n - 1)|int }}{% endif %}{% endmacro %}{{ fact(10) }}",
    "{% macro m() %}{{ later }}{% endmacro %}{% set later = 'seen' %}{{ m() }}",
    "{% macro render(msg) %}{{ msg.role }}: {{ msg.content|trim }}\n{% endmacro %}{% for m in messages %}{{ render(m) }}{% endfor %}",
    "{% macro m(x) %}{{ x }}{% endmacro %}{{ m }}{{ m is callable }}",
    # filter blocks
    "{% filter upper %}hello {{ s }}{% endfilter %}",
    "{% filter replace('l', 'L') | trim %}  hello  {% endfilter %}",
    # filters
    "{{ items|length }} {{ s|length }} {{ u8|length }} {{ d|count }} {{ items|first }} {{ items|last }} {{ s|first }} {{ []|first }}|",
    "{{ items|sort }} {{ items|sort(reverse=true) }} {{ words|sort }} {{ words|sort(case_sensitive=true) }} {{ people|sort(attribute='age')|map(attribute='name')|list }}",
    "{{ items|sum }} {{ people|sum(attribute='age') }} {{ [1.5, 2]|sum }} {{ items|min }} {{ items|max }} {{ words|max }} {{ people|max(attribute='age') }}",
    "{{ [1, 2, 2, 'a', 'A']|unique|list }} {{ items|reverse|list }} {{ s|reverse }} {{ 'abc'|list }}",
    "{{ words|join }} {{ words|join(', ') }} {{ items|join('-') }} {{ people|join(';', attribute='name') }}",
    "{{ s|upper }} {{ s|lower }} {{ 'hello world-foo (bar)'|title }} {{ 'hELLO'|capitalize }} {{ u8|upper }} {{ u8|title }}",
    "[{{ ws|trim }}] [{{ 'xxhixx'|trim('x') }}] {{ s|replace('l', 'L') }} {{ s|replace('l', 'L', 2) }} {{ 3|string ~ 'x' }}",
    "{{ '3'|int + 1 }} {{ '3.9'|int }} {{ 'x'|int }} {{ 'x'|int(9) }} {{ 3.9|int }} {{ ' 42 '|int }} {{ '3.5'|float }} {{ 'x'|float }} {{ 2|float }}",
    "{{ 2.567|round(2) }} {{ 2.5|round }} {{ 3.5|round }} {{ 2.567|round(1, 'floor') }} {{ 2.123|round(1, 'ceil') }} {{ -3|abs }} {{ -2.5|abs }}",
    "{{ missing|default('d') }} {{ ''|default('e', true) }} {{ none|default('f') }} {{ none|d('g', boolean=true) }} {{ s|d('h') }}",
    "{{ d|dictsort }} {{ d|dictsort(by='value') }} {{ d|dictsort(reverse=true) }} {{ d|items|list }}",
    "{{ people|map(attribute='name')|list }} {{ words|map('upper')|list }} {{ people|map(attribute='missing', default='?')|list }}",
    "{{ people|selectattr('age', 'equalto', 30)|list|length }} {{ people|rejectattr('tags')|map(attribute='name')|join(',') }} {{ people|selectattr('tags', 'defined')|list|length }}",
    "{{ items|select('odd')|list }} {{ items|reject('odd')|list }} {{ items|select('gt', 1)|list }} {{ [0, 1, '', 'a', none]|select|list }}",
    "{{ messages|selectattr('role', 'eq', 'user')|map(attribute='content')|join(' / ') }}",
    "{{ 'a\\nb\\n\\nc'|indent }}|{{ 'a\\nb'|indent(2, true) }}|{{ 'a\\n\\nb'|indent(2, blank=true) }}|{{ 'x\\n'|indent('> ') }}",
    "[{{ 'ab'|center(7) }}] [{{ 'ab'|center(6) }}] {{ 'one two  three'|wordcount }} {{ '<a href=\"x\">&</a>'|e }}",
    "{{ '%s and %d'|format('x', 3) }} {{ '%(a)s-%(b)s'|format(a=1, b=2) }} {{ d|attr('items') is callable }}",
    "{{ items|batch(2)|list }} {{ items|batch(2, 0)|list }} {{ words|slice(3)|list }} {{ words|slice(3, 'z')|list }} {{ items|slice(5)|list }}",
    "{{ ws|truncate(9) }}|{{ ws|truncate(9, true) }}|{{ ws|truncate(9, end='…') }}|{{ ws|truncate(30) }}|{{ 'a b c d e f g h'|truncate(8, leeway=0) }}|{{ u8|truncate(6, true, '') }}",
    "{{ s|truncate(2) }}",
    "{{ s|nosuchfilter }}",
    "{% if false %}{{ s|nosuchfilter }}{% elif false %}{{ s is nosuchtest }}{% endif %}{{ s|upper if false }}ok",
    "{% for a in items %}{{ a|nosuchfilter }}{% endfor %}",
    "{% if t %}{% for a in items %}{{ a|nosuchfilter }}{% endfor %}{% endif %}",
    "{% if false %}{% set x %}{{ a|nosuchfilter }}{% endset %}{% endif %}",
    "{% macro m() %}{{ a is nosuchtest }}{% endmacro %}",
    "{{ items|join(1) }}",
    "{{ items|sum(start=10) }} {{ [[1], [2]]|sum(start=[]) }}",
    # tests
    "{{ n is odd }} {{ n is even }} {{ 9 is divisibleby 3 }} {{ 9 is divisibleby(4) }} {{ none is none }} {{ s is string }} {{ n is number }} {{ f is float }} {{ n is integer }} {{ t is boolean }}",
    "{{ d is mapping }} {{ items is sequence }} {{ s is iterable }} {{ n is iterable }} {{ none is iterable }} {{ items is iterable }} {{ missing is iterable }} {{ t is true }} {{ t is false }}",
    "{{ n is eq 7 }} {{ n is ne 7 }} {{ n is lt 8 }} {{ n is ge 7 }} {{ n is gt(9) }} {{ n is sameas 7 }} {{ none is sameas none }} {{ 'a' is in 'abc' }} {{ 2 is in items }}",
    "{{ 'abc' is lower }} {{ 'ABC' is upper }} {{ 'upper' is filter }} {{ 'odd' is test }} {{ 'nope' is filter }} {{ n is not none }} {{ missing is not defined }}",
    "{{ n is nosuchtest }}",
    # string methods
    "{{ ws.strip() }}|{{ ws.lstrip() }}|{{ ws.rstrip() }}|{{ 'xxhixx'.strip('x') }}|{{ 'a,b,,c'.split(',') }}{{ ' a  b '.split() }}{{ 'a,b,c'.split(',', 1) }}{{ 'a,b,c'.rsplit(',', 1) }}",
    "{{ ws.splitlines() }} {{ 'a\\nb\\r\\nc'.splitlines() }} {{ s.startswith('Hell') }} {{ s.endswith(('x', 'ld')) }} {{ s.startswith('World', 7) }}",
    "{{ s.find('o') }} {{ s.rfind('o') }} {{ s.find('z') }} {{ u8.find('w') }} {{ s.count('l') }} {{ s.replace('l', '_') }} {{ s.replace('l', '_', 1) }} {{ '-'.join(words) }}",
    "{{ s.upper() }} {{ s.lower() }} {{ \"they're bill's\".title() }} {{ 'hELLO wORLD'.capitalize() }} {{ u8.upper() }}",
    "{{ 'abc1'.isalnum() }} {{ 'abc'.isalpha() }} {{ 'é'.isascii() }} {{ '123'.isdigit() }} {{ '12.3'.isdigit() }} {{ '½'.isnumeric() }} {{ 'abc'.islower() }} {{ 'ABC'.isupper() }} {{ ' \\t'.isspace() }} {{ ''.isspace() }}",
    "{{ '{} and {}'.format(1, 'two') }} {{ '{0}{1}{0}'.format('a', 'b') }} {{ '{name}!'.format(name='x') }} {{ '{:>5}|{:<4}|{:^6}|{:05.2f}|{:,}'.format('r', 'l', 'c', 3.14159, 1234567) }}",
    "{{ '{!r}'.format('q') }} {{ '{0[role]}'.format(messages[0]) }} {{ '{{literal}}'.format() }}",
    "{{ s.nosuchmethod() }}",
    "{{ s.split(1) }}",
    "{{ s.join([1, 2]) }}",
    "{{ items.append(4) }}",
    "{{ d.update({'x': 1}) }}",
    "{{ d.pop('a') }}",
    "{% for w in intl %}{{ w.upper() }}|{{ w.lower() }}|{{ w.title() }}|{{ w.capitalize() }}|{{ w|title }}|{{ w|capitalize }}|"
    "{{ w.strip() }}|{{ w.split() }}|{{ w.isdigit() }}{{ w.isnumeric() }}{{ w.isalpha() }}{{ w.islower() }}|{{ w|length }};{% endfor %}",
    "{{ intl }}",
    # dict and list methods
    "{{ d.keys()|list }} {{ d.values()|list }} {{ d.items()|list }} {{ d.get('a') }} {{ d.get('zz') }} {{ d.get('zz', 5) }} {{ items.index(2) }} {{ items.count(3) }}",
    # % formatting
    "{{ '%s-%d-%05.2f-%x-%5s|%-5s|%r' % ('a', 3, 2.5, 255, 'r', 'l', 'q') }} {{ '%d%%' % 50 }} {{ '%s' % none }} {{ '%.3s' % 'abcdef' }} {{ '%+d %+d' % (5, -5) }}",
    "{{ '%s %s' % ('only one',) }}",
    "{{ '%s' % ('a', 'b') }}",
    "{{ '%(k)s' % {'k': 'v'} }} {{ '%i' % 3.7 }} {{ '%e' % 12345.678 }} {{ '%g' % 0.00001234 }} {{ '%c' % 65 }}",
    "{{ 3 % 'a' }}",
    # globals
    "{{ range(5)|list }} {{ range(2, 10, 3)|list }} {{ range(5, 0, -2)|list }} {{ range(0)|list }} {{ dict(a=1, b=2) }} {{ namespace(x=1).x }}",
    "{% for i in range(3) %}{{ i }}{% endfor %}",
    # tojson and the chat additions
    "{{ messages|tojson }}",
    "{{ {'a': [1, 2.5, none, true, 'é<>&\\''], 'b': {}, 'c': []}|tojson(indent=2) }}",
    "{{ d|tojson(indent=4) }} {{ 'x\\n\\t\"\\\\\\u0001'|tojson }} {{ missing|tojson }} {{ 1.0|tojson }} {{ (1, 2)|tojson }}",
    "{{ d|tojson(indent=none) }}",
    "{{ d|tojson(sort_keys=true) }} {{ people|tojson(sort_keys=true, indent=1) }} {{ nested|tojson(none, none, none, true) }}",
    "{{ intl|tojson(ensure_ascii=true) }} {{ u8|tojson(true) }} {{ '😀\\x7f\\x00'|tojson(ensure_ascii=true) }} {{ {'é': 'ß'}|tojson(ensure_ascii=false) }}",
    "{{ people|tojson(separators=(',', ':')) }} {{ d|tojson(separators=[';', '=']) }} {{ nested|tojson(indent=2, separators=(', ', ' : ')) }}",
    "{{ people|tojson(indent='\\t') }} {{ items|tojson(indent=0) }} {{ items|tojson(indent=-1) }} {{ {}|tojson(indent=2) }} {{ [[]]|tojson(indent=2) }}",
    "{{ d|tojson(true, 2, (',', ': '), true) }} {{ d|tojson(ensure_ascii=none, indent=none, separators=none, sort_keys=none) }}",
    "{{ messages|tojson(ensure_ascii=false, indent=2) }}",
    "{{ {'a': 1, 2: 'b'}|tojson(sort_keys=true) }}",
    "{{ d|tojson(separators=',') }}",
    "{{ d|tojson(separators=',=') }} {{ d|tojson(separators='·é') }}",
    "{{ d|tojson(separators=(',', ':', ' ')) }}",
    "{{ d|tojson(separators=(',', 1)) }}",
    "{{ d|tojson(indent=2.5) }}",
    "{{ d|tojson(false, ensure_ascii=true) }}",
    "{{ d|tojson(width=3) }}",
    "{{ d|tojson(true, 2, none, false, 9) }}",
    # brackets that hold the tag's closing characters
    "{{ {'a': {}} }} {{ {'a': {'b': 1}}}} {{ [{}]|length }} {{ ({'k': 'v'}).k }}{% set e = {'x': {}} %}{{ e }}",
    "{{ {'a': 1} }}}",
    "{% if {'a': {}} %}y{% endif %}{% for k in {'a': {'b': 2}} %}{{ k }}{% endfor %}",
    # null values
    "{% set m = {'role': 'assistant', 'content': none, 'tool_calls': none} %}{{ m.content }}|{{ m.content|trim }}|{{ m.content is none }}|{{ m.content is defined }}|{{ 'content' in m }}|{{ m.get('content') }}|{{ m.content|string }}|{{ m.content ~ '' }}|{{ m.content or '' }}|{{ m.content|tojson }}|{{ m }}|{{ m.tool_calls or [] }}",
    "{% set m = {'content': none} %}{{ m.content|truncate(2) }}",
    "{% set m = {'content': none} %}{{ m.content|length }}",
    "{% set m = {'content': none} %}{{ '' + m.content }}",
    "{% set m = {'content': none} %}{% for x in m.content %}{% endfor %}",
    "{{ strftime_now('%Y-%m-%d %H:%M:%S %A %a %B %b %j %y %I %p %%') }} {{ strftime_now('%d %b %Y') }} [{{ strftime_now('%e') }}]",
    "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}",
    "{% if messages[0].role != 'user' %}{{ raise_exception('first message must be from the user') }}{% endif %}",
    "{{ raise_exception() }}",
    "{{ raise_exception('a', 'b') }}",
    "{{ strftime_now('%Y', 'x') }}",
    # syntax errors
    "{% if %}",
    "{% for %}{% endfor %}",
    "{{ 1 + }}",
    "{% endif %}",
    "\n\n{{ a b }}",
    "{% if true %}never closed",
    "{% for x in items %}{% endif %}",
    "{{ 'unterminated }}",
    "{% nosuchtag %}",
    "{{ }}",
    "{# unterminated comment",
    "{{ x | }}",
    "{% macro %}{% endmacro %}",
    "{% set %}",
    "{{ [1, 2 }}",
    "{{ d[] }}",
    "{% raw %}never closed",
    # runtime errors
    "{{ 1 / 0 }}",
    "{{ 1 // 0 }}",
    "{{ 1 % 0 }}",
    "{{ 1 < 'a' }}",
    "{{ 'a' + 1 }}",
    "{{ [1] + 'a' }}",
    "{{ 'a' - 'b' }}",
    "{{ n() }}",
    "{{ 'a' in 1 }}",
    "{{ 1 in 'abc' }}",
    "{{ range(200000)|length }}",
    "{{ items[1:2:0] }}",
    "{{ {[1]: 2} }}",
]


def test_corpus_matches_python_jinja():
    cases = [(t, DATA) for t in CORPUS]
    compare(cases, [f"corpus #{i}" for i in range(len(CORPUS))])


# A compact chat template of our own that uses most constructs the way real ones do.
OWN_CHAT = """{%- macro render_content(content) -%}
  {%- if content is string -%}{{ content | trim }}
  {%- else -%}
    {%- for part in content -%}
      {%- if part.type == 'text' %}{{ part.text }}{% elif part.type == 'image' %}<image>{% endif -%}
    {%- endfor -%}
  {%- endif -%}
{%- endmacro -%}
{{- bos_token -}}
{%- if tools %}
<|system|>Tools:
{% for t in tools %}{{ t | tojson(indent=2) }}
{% endfor %}
{%- endif %}
{%- set ns = namespace(last_user=-1) %}
{%- for m in messages %}{% if m.role == 'user' %}{% set ns.last_user = loop.index0 %}{% endif %}{% endfor %}
{%- for m in messages %}
  {%- if m.role == 'user' and loop.index0 > 0 and messages[loop.index0 - 1].role == 'user' %}
    {{- raise_exception('roles must alternate') }}
  {%- endif %}
<|{{ m.role }}|>
  {%- if m.tool_calls is defined %}
    {%- for call in m.tool_calls %}
<call name="{{ call.function.name }}">{{ call.function.arguments | tojson }}</call>
    {%- endfor %}
  {%- else %}
{{ render_content(m.content) }}
  {%- endif %}
  {%- if loop.index0 == ns.last_user %} (last user turn){% endif %}
{{ eos_token }}
{%- endfor %}
{%- if add_generation_prompt %}
<|assistant|>
{% endif %}"""


def chat_contexts():
    for name, conv in CONVERSATIONS.items():
        for gen in (False, True):
            for tools in (None, TOOLS):
                ctx = {"messages": conv, "add_generation_prompt": gen, "tools": tools, "documents": None,
                       "bos_token": "<s>", "eos_token": "</s>", "enable_thinking": gen}
                yield f"{name}/gen={gen}/tools={tools is not None}", ctx


def test_own_chat_template_matches_python_jinja():
    labels, cases = [], []
    for label, ctx in chat_contexts():
        labels.append(label)
        cases.append((OWN_CHAT, ctx))
    compare(cases, labels)


@functools.lru_cache(maxsize=None)
def _installed_templates():
    """Chat templates shipped by installed packages: tokenizer_config.json "chat_template"
    members, chat_template*.jinja files, and template texts inside Python modules."""
    site = pathlib.Path(jinja2.__file__).resolve().parents[1]
    found = {}
    for path in site.rglob("tokenizer_config.json"):
        try:
            tmpl = json.loads(path.read_text(encoding="utf-8")).get("chat_template")
        except (OSError, ValueError):
            continue
        if isinstance(tmpl, str):
            found[str(path)] = tmpl
        elif isinstance(tmpl, list):
            for entry in tmpl:
                if isinstance(entry, dict) and isinstance(entry.get("template"), str):
                    found[f"{path}:{entry.get('name')}"] = entry["template"]
    for path in site.rglob("chat_template.json"):
        try:
            tmpl = json.loads(path.read_text(encoding="utf-8")).get("chat_template")
        except (OSError, ValueError, AttributeError):
            continue
        if isinstance(tmpl, str):
            found[str(path)] = tmpl
    for path in site.rglob("*.jinja"):
        if path.is_file():
            try:
                found[str(path)] = path.read_text(encoding="utf-8")
            except (OSError, UnicodeDecodeError):
                pass
    for path in site.rglob("*.py"):
        try:
            data = path.read_bytes()
        except OSError:
            continue
        if b"{%" not in data or b"messages" not in data:
            continue
        try:
            tree = ast.parse(data)
        except (SyntaxError, ValueError):
            continue
        docstrings = set()
        for node in ast.walk(tree):
            body = getattr(node, "body", None)
            if isinstance(body, list) and body and isinstance(body[0], ast.Expr):
                docstrings.add(id(body[0].value))
        for node in ast.walk(tree):
            if isinstance(node, ast.Constant) and isinstance(node.value, str) and id(node) not in docstrings:
                s = node.value
                if "{%" in s and "in messages" in s and "add_generation_prompt" in s:
                    found[f"{path}:{node.lineno}"] = s
    return found


def test_installed_chat_templates_match_python_jinja():
    templates = _installed_templates()
    chat = {k: v for k, v in templates.items() if "messages" in v}
    assert chat, "no installed chat template was found"
    labels, cases = [], []
    for where, tmpl in sorted(templates.items()):
        contexts = list(chat_contexts()) if where in chat else [("empty context", {})]
        for label, ctx in contexts:
            labels.append(f"{where} [{label}]")
            cases.append((tmpl, ctx))
    compare(cases, labels)


def test_installed_templates_compile_alike():
    """Every installed template, chat or not, compiles in both engines or in neither."""
    templates = _installed_templates()
    names = sorted(templates)
    ours = engine_render([(templates[n], {}) for n in names], compile_only=True)
    failures = []
    for name, (ok, text) in zip(names, ours):
        try:
            _PY_ENV.from_string(templates[name])
            p_ok, p_text = True, ""
        except jinja2.TemplateSyntaxError as e:
            p_ok, p_text = False, str(e)
        if ok != p_ok:
            failures.append(f"{name}: jinja2 {p_ok} {p_text!r}, ours {ok} {text!r}")
    assert not failures, "\n".join(failures)


# Chat templates of ours written in the manners of the common model families: role markers,
# system prompts moved about, tool definitions and calls, thinking sections, dates, checks.
FAMILY_TEMPLATES = {
    "markers_with_tools": r"""{%- if tools %}
    {{- '<|im_start|>system\n' }}
    {%- if messages[0].role == 'system' %}
        {{- messages[0].content + '\n\n' }}
    {%- endif %}
    {{- "# Tools\n\nYou may call one or more functions.\n<tools>" }}
    {%- for tool in tools %}
        {{- "\n" }}
        {{- tool | tojson }}
    {%- endfor %}
    {{- "\n</tools>\nReturn a JSON object with the function name and arguments within <tool_call></tool_call>:<|im_end|>\n" }}
{%- else %}
    {%- if messages[0].role == 'system' %}
        {{- '<|im_start|>system\n' + messages[0].content + '<|im_end|>\n' }}
    {%- else %}
        {{- '<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n' }}
    {%- endif %}
{%- endif %}
{%- for message in messages %}
    {%- if (message.role == "user") or (message.role == "system" and not loop.first) or (message.role == "assistant" and not message.tool_calls) %}
        {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>' + '\n' }}
    {%- elif message.role == "assistant" %}
        {{- '<|im_start|>' + message.role }}
        {%- if message.content %}
            {{- '\n' + message.content }}
        {%- endif %}
        {%- for tool_call in message.tool_calls %}
            {%- if tool_call.function is defined %}
                {%- set tool_call = tool_call.function %}
            {%- endif %}
            {{- '\n<tool_call>\n{"name": "' }}
            {{- tool_call.name }}
            {{- '", "arguments": ' }}
            {{- tool_call.arguments | tojson }}
            {{- '}\n</tool_call>' }}
        {%- endfor %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == "tool" %}
        {%- if (loop.index0 == 0) or (messages[loop.index0 - 1].role != "tool") %}
            {{- '<|im_start|>user' }}
        {%- endif %}
        {{- '\n<tool_response>\n' }}
        {{- message.content }}
        {{- '\n</tool_response>' }}
        {%- if loop.last or (messages[loop.index0 + 1].role != "tool") %}
            {{- '<|im_end|>\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
{%- endif %}
""",
    "thinking_sections": r"""{%- set ns = namespace(multi_step_tool=true, last_query_index=messages|length - 1) %}
{%- for message in messages[::-1] %}
    {%- set index = (messages|length - 1) - loop.index0 %}
    {%- if ns.multi_step_tool and message.role == "user" and message.content is string and not(message.content.startswith('<tool_response>') and message.content.endswith('</tool_response>')) %}
        {%- set ns.multi_step_tool = false %}
        {%- set ns.last_query_index = index %}
    {%- endif %}
{%- endfor %}
{%- for message in messages %}
    {%- if message.content is string %}
        {%- set content = message.content %}
    {%- else %}
        {%- set content = '' %}
    {%- endif %}
    {%- if message.role == "user" or message.role == "system" %}
        {{- '<|im_start|>' + message.role + '\n' + content + '<|im_end|>' + '\n' }}
    {%- elif message.role == "assistant" %}
        {%- set reasoning_content = '' %}
        {%- if message.reasoning_content is string %}
            {%- set reasoning_content = message.reasoning_content %}
        {%- else %}
            {%- if '</think>' in content %}
                {%- set reasoning_content = content.split('</think>')[0].rstrip('\n').split('<think>')[-1].lstrip('\n') %}
                {%- set content = content.split('</think>')[-1].lstrip('\n') %}
            {%- endif %}
        {%- endif %}
        {%- if loop.index0 > ns.last_query_index %}
            {%- if loop.last or (not loop.last and reasoning_content) %}
                {{- '<|im_start|>' + message.role + '\n<think>\n' + reasoning_content.strip('\n') + '\n</think>\n\n' + content.lstrip('\n') }}
            {%- else %}
                {{- '<|im_start|>' + message.role + '\n' + content }}
            {%- endif %}
        {%- else %}
            {{- '<|im_start|>' + message.role + '\n' + content }}
        {%- endif %}
        {%- if message.tool_calls %}
            {%- for tool_call in message.tool_calls %}
                {%- if (loop.first and content) or (not loop.first) %}
                    {{- '\n' }}
                {%- endif %}
                {%- if tool_call.function %}
                    {%- set tool_call = tool_call.function %}
                {%- endif %}
                {{- '<tool_call>\n{"name": "' }}{{- tool_call.name }}{{- '", "arguments": ' }}
                {%- if tool_call.arguments is string %}{{- tool_call.arguments }}{%- else %}{{- tool_call.arguments | tojson }}{%- endif %}
                {{- '}\n</tool_call>' }}
            {%- endfor %}
        {%- endif %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == "tool" %}
        {{- '<|im_start|>user\n<tool_response>\n' + content + '\n</tool_response><|im_end|>\n' }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
    {%- if enable_thinking is defined and enable_thinking is false %}
        {{- '<think>\n\n</think>\n\n' }}
    {%- endif %}
{%- endif %}""",
    "headers_and_dates": r"""{{- bos_token }}
{%- if custom_tools is defined %}{%- set tools = custom_tools %}{%- endif %}
{%- if not tools_in_user_message is defined %}{%- set tools_in_user_message = true %}{%- endif %}
{%- if not date_string is defined %}
    {%- if strftime_now is defined %}{%- set date_string = strftime_now("%d %b %Y") %}{%- else %}{%- set date_string = "26 Jul 2024" %}{%- endif %}
{%- endif %}
{%- if not tools is defined %}{%- set tools = none %}{%- endif %}
{%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content']|trim %}
    {%- set messages = messages[1:] %}
{%- else %}
    {%- set system_message = "" %}
{%- endif %}
{{- "<|start_header_id|>system<|end_header_id|>\n\n" }}
{%- if tools is not none %}{{- "Environment: ipython\n" }}{%- endif %}
{{- "Cutting Knowledge Date: December 2023\n" }}
{{- "Today Date: " + date_string + "\n\n" }}
{%- if tools is not none and not tools_in_user_message %}
    {{- "You have access to the following functions.\n\n" }}
    {%- for t in tools %}{{- t | tojson(indent=4) }}{{- "\n\n" }}{%- endfor %}
{%- endif %}
{{- system_message }}
{{- "<|eot_id|>" }}
{%- if tools_in_user_message and not tools is none %}
    {%- if messages | length != 0 %}
        {%- set first_user_message = messages[0]['content']|trim %}
        {%- set messages = messages[1:] %}
    {%- else %}
        {{- raise_exception("Cannot put tools in the first user message when there's no first user message!") }}
    {%- endif %}
    {{- '<|start_header_id|>user<|end_header_id|>\n\n' -}}
    {{- "Given the following functions, please respond with a JSON for a function call.\n\n" }}
    {%- for t in tools %}{{- t | tojson(indent=4) }}{{- "\n\n" }}{%- endfor %}
    {{- first_user_message + "<|eot_id|>"}}
{%- endif %}
{%- for message in messages %}
    {%- if not (message.role == 'ipython' or message.role == 'tool' or 'tool_calls' in message) %}
        {{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + '<|eot_id|>' }}
    {%- elif 'tool_calls' in message %}
        {%- if not message.tool_calls|length == 1 %}
            {{- raise_exception("This model only supports single tool-calls at once!") }}
        {%- endif %}
        {%- set tool_call = message.tool_calls[0].function %}
        {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' -}}
        {{- '{"name": "' + tool_call.name + '", ' }}
        {{- '"parameters": ' }}
        {{- tool_call.arguments | tojson }}
        {{- "}" }}
        {{- "<|eot_id|>" }}
    {%- elif message.role == "tool" or message.role == "ipython" %}
        {{- "<|start_header_id|>ipython<|end_header_id|>\n\n" }}
        {%- if message.content is mapping or message.content is iterable %}
            {{- message.content | tojson }}
        {%- else %}
            {{- message.content }}
        {%- endif %}
        {{- "<|eot_id|>" }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' }}
{%- endif %}
""",
    "strict_alternation": r"""{%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content'] %}
    {%- set loop_messages = messages[1:] %}
{%- else %}
    {%- set loop_messages = messages %}
{%- endif %}
{{- bos_token }}
{%- for message in loop_messages %}
    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}
        {{- raise_exception('After the optional system message, conversation roles must alternate user/assistant/user/assistant/...') }}
    {%- endif %}
    {%- if message['role'] == 'user' %}
        {%- if loop.last and system_message is defined %}
            {{- '[INST] ' + system_message + '\n\n' + message['content'] + '[/INST]' }}
        {%- else %}
            {{- '[INST] ' + message['content'] + '[/INST]' }}
        {%- endif %}
    {%- elif message['role'] == 'assistant' %}
        {{- ' ' + message['content']|trim + eos_token }}
    {%- else %}
        {{- raise_exception('Only user and assistant roles are supported, with the exception of an initial optional system message!') }}
    {%- endif %}
{%- endfor %}
""",
    "model_turns": r"""{{ bos_token }}
{%- if messages[0]['role'] == 'system' -%}
    {%- if messages[0]['content'] is string -%}
        {%- set first_user_prefix = messages[0]['content'] + '\n\n' -%}
    {%- else -%}
        {%- set first_user_prefix = messages[0]['content'][0]['text'] + '\n\n' -%}
    {%- endif -%}
    {%- set loop_messages = messages[1:] -%}
{%- else -%}
    {%- set first_user_prefix = "" -%}
    {%- set loop_messages = messages -%}
{%- endif -%}
{%- for message in loop_messages -%}
    {%- if (message['role'] == 'user') != (loop.index0 % 2 == 0) -%}
        {{ raise_exception("Conversation roles must alternate user/assistant/user/assistant/...") }}
    {%- endif -%}
    {%- if (message['role'] == 'assistant') -%}
        {%- set role = "model" -%}
    {%- else -%}
        {%- set role = message['role'] -%}
    {%- endif -%}
    {{ '<start_of_turn>' + role + '\n' + (first_user_prefix if loop.first else "") }}
    {%- if message['content'] is string -%}
        {{ message['content'] | trim }}
    {%- elif message['content'] is iterable -%}
        {%- for item in message['content'] -%}
            {%- if item['type'] == 'image' -%}
                {{ '<start_of_image>' }}
            {%- elif item['type'] == 'text' -%}
                {{ item['text'] | trim }}
            {%- endif -%}
        {%- endfor -%}
    {%- else -%}
        {{ raise_exception("Invalid content type") }}
    {%- endif -%}
    {{ '<end_of_turn>\n' }}
{%- endfor -%}
{%- if add_generation_prompt -%}
    {{'<start_of_turn>model\n'}}
{%- endif -%}
""",
    "flagged_roles": r"""{% if not add_generation_prompt is defined %}{% set add_generation_prompt = false %}{% endif %}
{%- set ns = namespace(is_first=false, is_tool=false, is_output_first=true, system_prompt='', is_first_sp=true) %}
{%- for message in messages %}
    {%- if message['role'] == 'system' %}
        {%- if ns.is_first_sp %}
            {% set ns.system_prompt = ns.system_prompt + message['content'] %}
            {% set ns.is_first_sp = false %}
        {%- else %}
            {% set ns.system_prompt = ns.system_prompt + '\n\n' + message['content'] %}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{{ bos_token }}{{ ns.system_prompt }}
{%- for message in messages %}
    {%- if message['role'] == 'user' %}
        {%- set ns.is_tool = false -%}
        {{'<|User|>' + message['content']}}
    {%- endif %}
    {%- if message['role'] == 'assistant' and 'tool_calls' in message %}
        {%- set ns.is_tool = false -%}
        {%- for tool in message['tool_calls'] %}
            {%- if not ns.is_first %}
                {%- if message['content'] is none or message['content'] == '' %}
                    {{'<|Assistant|><|tool_calls_begin|><|tool_call_begin|>' + tool['type'] + '<|tool_sep|>' + tool['function']['name'] + '\n' + '```json' + '\n' + tool['function']['arguments']|tojson + '\n' + '```' + '<|tool_call_end|>'}}
                {%- else %}
                    {{'<|Assistant|>' + message['content'] + '<|tool_calls_begin|><|tool_call_begin|>' + tool['type'] + '<|tool_sep|>' + tool['function']['name'] + '\n' + '```json' + '\n' + tool['function']['arguments']|tojson + '\n' + '```' + '<|tool_call_end|>'}}
                {%- endif %}
                {%- set ns.is_first = true -%}
            {%- else %}
                {{'\n' + '<|tool_call_begin|>' + tool['type'] + '<|tool_sep|>' + tool['function']['name'] + '\n' + '```json' + '\n' + tool['function']['arguments']|tojson + '\n' + '```' + '<|tool_call_end|>'}}
            {%- endif %}
        {%- endfor %}
        {{'<|tool_calls_end|><|end_of_sentence|>'}}
    {%- endif %}
    {%- if message['role'] == 'assistant' and 'tool_calls' not in message %}
        {%- if ns.is_tool %}
            {{'<|tool_outputs_end|>' + message['content'] + '<|end_of_sentence|>'}}
            {%- set ns.is_tool = false -%}
        {%- else %}
            {% set content = message['content'] %}
            {% if '</think>' in content %}
                {% set content = content.split('</think>')[-1] %}
            {% endif %}
            {{'<|Assistant|>' + content + '<|end_of_sentence|>'}}
        {%- endif %}
    {%- endif %}
    {%- if message['role'] == 'tool' %}
        {%- set ns.is_tool = true -%}
        {%- if ns.is_output_first %}
            {{'<|tool_outputs_begin|><|tool_output_begin|>' + message['content'] + '<|tool_output_end|>'}}
            {%- set ns.is_output_first = false %}
        {%- else %}
            {{'<|tool_output_begin|>' + message['content'] + '<|tool_output_end|>'}}
        {%- endif %}
    {%- endif %}
{%- endfor -%}
{% if ns.is_tool %}{{'<|tool_outputs_end|>'}}{% endif %}
{% if add_generation_prompt and not ns.is_tool %}{{'<|Assistant|><think>\n'}}{% endif %}""",
    "schema_macros": r"""{%- macro json_to_type(json_spec) %}
{%- set basic_type_map = {"string": "str", "number": "float", "integer": "int", "boolean": "bool"} %}
{%- if basic_type_map[json_spec.type] is defined %}
    {{- basic_type_map[json_spec.type] }}
{%- elif json_spec.type == "array" %}
    {{- "list[" +  json_to_type(json_spec|items) + "]" }}
{%- elif json_spec.type == "object" %}
    {%- if json_spec.additionalProperties is defined %}
        {{- "dict[str, " + json_to_type(json_spec.additionalProperties) + ']' }}
    {%- else %}
        {{- "dict" }}
    {%- endif %}
{%- elif json_spec.type is iterable and json_spec.type is not string %}
    {{- "Union[" }}
    {%- for t in json_spec.type %}
        {{- json_to_type({"type": t}) }}
        {%- if not loop.last %}{{- "," }}{%- endif %}
    {%- endfor %}
    {{- "]" }}
{%- elif json_spec.enum is defined %}
    {{- "Literal[" + json_spec.enum | map("tojson") | join(", ") + "]" }}
{%- else %}
    {{- "Any" }}
{%- endif %}
{%- endmacro %}
{%- macro describe(tool) -%}
def {{ tool.name }}(
{%- for name, spec in tool.parameters.properties | dictsort -%}
{{ name }}: {{ json_to_type(spec) }}{% if name not in tool.parameters.required %} = None{% endif %}{% if not loop.last %}, {% endif %}
{%- endfor -%}
) -> Any:
    '''{{ tool.description | default('No description.') | indent(4) }}'''
{%- endmacro -%}
{{ bos_token }}{% if tools %}<tools>
{% for t in tools %}{{ describe(t.function if t.function is defined else t) }}
{% endfor %}</tools>
{% endif %}
{%- macro wrap_turn(m) -%}{{ caller(m.content if m.content is string else m.content | map(attribute='text') | select('defined') | join(' ')) }}{%- endmacro -%}
{%- for m in messages -%}
<|{{ m.role | upper }}|>{% call(text) wrap_turn(m) %}{{ text | replace('\n\n', '\n') }}{% endcall %}
{% endfor -%}
{%- if add_generation_prompt %}<|ASSISTANT|>{% endif %}""",
}


def test_family_style_templates_match_python_jinja():
    labels, cases = [], []
    for name, tmpl in FAMILY_TEMPLATES.items():
        for label, ctx in chat_contexts():
            for extra in ({}, {"enable_thinking": False}, {"date_string": "01 Jan 2025", "tools_in_user_message": False}):
                labels.append(f"{name} [{label} {extra}]")
                cases.append((tmpl, {**ctx, **extra}))
    rendered = compare(cases, labels)
    assert rendered > len(cases) // 2, "most of these conversations should render"


def _random_layout(rng, depth=0):
    """A random mix of text, white space, tags with and without '-' and '+', and blocks."""
    texts = ["", " ", "  ", "\n", " \n ", "\n\n", "x", " x ", "\t", "a\n  ", "\n  b", "  \n"]

    def mod():
        return rng.choice(["", "", "-", "+"])

    def tag(body):
        return "{%" + mod() + " " + body + " " + mod() + "%}"

    parts = []
    for _ in range(rng.randint(1, 4)):
        parts.append(rng.choice(texts))
        k = rng.random()
        if depth < 3 and k < 0.25:
            inner = _random_layout(rng, depth + 1)
            other = rng.choice(["", tag("else") + _random_layout(rng, depth + 1)])
            parts.append(tag("if t") + inner + other + tag("endif"))
        elif depth < 3 and k < 0.45:
            parts.append(tag("for x in items") + _random_layout(rng, depth + 1) + tag("endfor"))
        elif k < 0.6:
            parts.append("{{" + rng.choice(["", "-"]) + " " + rng.choice(["n", "s", "loop.index if loop is defined"])
                         + " " + rng.choice(["", "-"]) + "}}")
        elif k < 0.7:
            parts.append("{#" + mod() + " c " + mod() + "#}")
        elif k < 0.8:
            parts.append(tag("set y = 1"))
        elif depth < 3 and k < 0.9:
            parts.append(tag("macro m()") + _random_layout(rng, depth + 1) + tag("endmacro") + "{{ m() }}")
        elif k < 0.95:
            parts.append(tag("raw") + rng.choice(texts) + "{{ x }}" + rng.choice(texts) + tag("endraw"))
        elif k < 0.975:
            # Refused by both outside a loop; inside one it ends the item or the loop.
            control = tag(rng.choice(["break", "continue"]))
            parts.append(rng.choice([control, tag("if x == 1") + control + tag("endif")]))
        else:
            parts.append(tag("filter upper") + _random_layout(rng, depth + 1) + tag("endfilter"))
    parts.append(rng.choice(texts))
    return "".join(parts)


def _random_expression(rng, depth=0):
    atoms = ["n", "f", "neg", "s", "u8", "items", "words", "d", "people", "nested", "none", "t", "big", "ws",
             "missing", "messages", "0", "1", "2", "-1", "3.5", "'a'", "'Ab c'", "''", "[]", "[1, 'x']", "{}",
             "{'k': 1}", "true", "false", "(1, 2)", "'%s'", "'{}'", "'é'"]
    binops = ["+", "-", "*", "/", "//", "%", "**", "~", "==", "!=", "<", ">", "<=", ">=", "in", "not in", "and", "or"]
    filters = ["length", "first", "last", "upper", "lower", "title", "capitalize", "trim", "string", "int", "float",
               "abs", "round", "list", "sort", "reverse", "unique", "sum", "min", "max", "join", "join(', ')",
               "tojson", "tojson(indent=2)", "default('D')", "d('x', true)", "replace('a','b')", "indent(2)", "items",
               "dictsort", "map('upper')", "map(attribute='name')", "select('odd')", "reject('none')",
               "selectattr('age')", "batch(2)", "center(5)", "wordcount", "escape", "count", "format(1)"]
    tests = ["defined", "undefined", "none", "string", "number", "integer", "float", "mapping", "iterable",
             "sequence", "odd", "even", "divisibleby 2", "eq 1", "boolean", "true", "false", "callable", "lower",
             "upper", "in [1, 2]", "sameas none"]
    methods = {"s": ["strip()", "split()", "split(',')", "upper()", "startswith('H')", "endswith('d')", "find('o')",
                     "replace('l','L')", "title()", "count('l')", "isalpha()", "format(1)", "splitlines()",
                     "rstrip('d')", "capitalize()", "isdigit()"],
               "d": ["get('a')", "get('z', 0)"], "items": ["index(1)", "count(2)"]}
    k = rng.random()
    sub = lambda: _random_expression(rng, depth + 1)
    if depth > 3 or k < 0.3:
        return rng.choice(atoms)
    if k < 0.5:
        return f"{sub()} {rng.choice(binops)} {sub()}"
    if k < 0.65:
        return f"{sub()}|{rng.choice(filters)}"
    if k < 0.72:
        return f"{sub()} is {rng.choice(['', 'not '])}{rng.choice(tests)}"
    if k < 0.8:
        name = rng.choice(list(methods))
        return f"{name}.{rng.choice(methods[name])}"
    if k < 0.86:
        index = rng.choice(["0", "-1", "1:", "::-1", ":2", '"a"', '"role"', "5"])
        return f"{sub()}[{index}]"
    if k < 0.9:
        return f"({sub()} if {sub()} else {sub()})"
    if k < 0.95:
        return f"not {sub()}"
    return f"({sub()}).{rng.choice(['role', 'content', 'name', 'a', 'b', 'items', 'keys', 'x'])}"


def _unreproducible(text):
    # Object addresses, and JSON of one-pass results, which the system's tojson writes as lists.
    return " at 0x" in text or "built-in method" in text or "no JSON form" in text


@pytest.mark.parametrize("kind", ["layout", "expression"])
def test_random_templates_match_python_jinja(kind):
    import random

    rng = random.Random(1)
    if kind == "layout":
        templates = [_random_layout(rng) for _ in range(600)]
    else:
        templates = ["{{ " + _random_expression(rng) + " }}" for _ in range(600)]
    kept = [t for t in templates if not _unreproducible(python_render(t, DATA)[1])]
    compare([(t, DATA) for t in kept], [f"{kind} #{i}" for i in range(len(kept))])
