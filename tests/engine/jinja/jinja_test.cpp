// The template engine's own rules: its bounds on hostile templates, its error texts, the chat
// functions' formats, and rendering from many threads at once. Agreement with Python Jinja on
// ordinary templates is checked by tests/python/test_template_differential.py.
#include <gtest/gtest.h>

#include <thread>

#include "jinja/chat_functions.h"
#include "jinja/jinja.h"

namespace jj = pelk::jinja;

namespace {

struct Rendered {
    bool ok;
    std::string text;  // output, or the error text
};

jj::Environment chat_env(jj::LocalDateTime now = jj::civil_from_unix(1772669229, 0)) {
    jj::Environment env(jj::Settings{true, true, false});
    jj::add_chat_functions(env, std::make_shared<const jj::Clock>([now] { return now; }));
    return env;
}

Rendered render(jj::Environment& env, const std::string& source, const jj::MapObject& vars = {}) {
    if (auto e = env.compile("t", source)) return {false, e->text()};
    auto r = env.render("t", vars);
    return {r.ok, r.ok ? r.text : r.error.text()};
}

Rendered render(const std::string& source) {
    auto env = chat_env();
    return render(env, source);
}

struct Expected {
    const char* source;
    const char* text;
};

// Every source renders to its text.
void expect_texts(std::initializer_list<Expected> cases) {
    for (const Expected& c : cases) {
        Rendered r = render(c.source);
        EXPECT_TRUE(r.ok) << c.source << ": " << r.text;
        EXPECT_EQ(r.text, c.text) << c.source;
    }
}

}  // namespace

TEST(JinjaLimits, HostileTemplatesEndWithAnErrorQuickly) {
    struct Case {
        const char* what;
        std::string source;
        const char* expected;
    };
    std::string deep_parens(5000, '(');
    std::string deep_list(100000, '[');
    const Case cases[] = {
        {"unbounded macro recursion", "{% macro r(n) %}{{ r(n + 1) }}{% endmacro %}{{ r(0) }}", "limit reached"},
        {"mutual recursion through caller",
         "{% macro a() %}{% call a() %}x{% endcall %}{% endmacro %}{{ a() }}", "limit reached"},
        {"deep expressions in deep macro calls", [] {
             std::string s = "{% macro r(n) %}{{ r(n + 1)";
             for (int i = 0; i < 900; ++i) s += " + ''";
             return s + " }}{% endmacro %}{{ r(0) }}";
         }(), "nest too deep to render"},
        {"nested huge loops", "{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}",
         "ran more than"},
        {"quadratic list growth",
         "{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = ns.l + [i] %}{% endfor %}",
         "ran more than"},
        {"a range past the sandbox's", "{{ range(10 ** 9) | length }}", "range() of"},
        {"a huge string", "{{ 'x' * (10 ** 12) }}", "text longer than"},
        {"doubling a string", "{% set ns = namespace(s='ab') %}{% for i in range(64) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
         "limit reached"},
        {"deep parentheses", "{{ " + deep_parens + "1" + std::string(deep_parens.size(), ')') + " }}", "nests deeper than"},
        {"a long chain of sums", "{{ 1" + [] { std::string s; for (int i = 0; i < 200000; ++i) s += " + 1"; return s; }() + " }}",
         "nests deeper than"},
        {"a long chain of attributes", "{{ x" + [] { std::string s; for (int i = 0; i < 200000; ++i) s += ".a"; return s; }() + " }}",
         "nests deeper than"},
        {"a long chain of filters", "{{ x" + [] { std::string s; for (int i = 0; i < 200000; ++i) s += "|upper"; return s; }() + " }}",
         "nests deeper than"},
        {"a long chain of conditions", "{{ 1" + [] { std::string s; for (int i = 0; i < 200000; ++i) s += " if 1"; return s; }() + " }}",
         "nests deeper than"},
        {"nested chains", [] {
             std::string s = "{{ ";
             for (int i = 0; i < 150; ++i) s += "[1 + 1 + 1 + 1 + 1 + 1 + 1 + 1 + ";
             s += "1";
             for (int i = 0; i < 150; ++i) s += "]";
             return s + " }}";
         }(), "nests deeper than"},
        {"deep lists", "{{ " + deep_list + std::string(deep_list.size(), ']') + " }}", "nests deeper than"},
        {"deep blocks", [] {
             std::string s;
             for (int i = 0; i < 1000; ++i) s += "{% if true %}";
             return s;
         }(), "nests deeper than"},
        {"a namespace that holds itself", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}", "nests deeper than"},
        {"a namespace that holds itself, as JSON", "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns | tojson }}",
         "nests deeper than"},
        {"lists nested by a loop",
         "{% set ns = namespace(l=[]) %}{% for i in range(100000) %}{% set ns.l = [ns.l] %}{% endfor %}{{ ns.l }}",
         "nests deeper than"},
        {"a long chain of namespaces",
         "{% set ns = namespace(head=none) %}{% for i in range(100000) %}{% for j in range(100000) %}"
         "{% set ns.head = namespace(next=ns.head) %}{% endfor %}{% endfor %}",
         "ran more than"},
        {"internals of a string", "{{ ''.__class__.__mro__[1].__subclasses__() }}", "undefined"},
        {"internals of a map", "{{ messages.__class__.__init__.__globals__ }}", "undefined"},
        {"a method that changes a list", "{{ [1].append(2) }}", "undefined"},
        {"a method that changes a map", "{{ {'a': 1}.update({'b': 2}) }}", "undefined"},
        // Found by the template fuzz target: widths, precisions and indexes past 32 bits, and
        // widths that would pad a text past the limit before it was checked.
        {"a %-width past 32 bits", "{{ '%4407370955s' % 'a' }}", "width too big"},
        {"a *-width past 32 bits", "{{ '%*s' % (10 ** 12, 'a') }}", "width too big"},
        {"a %-precision past 32 bits", "{{ '%.4407370955f' % 1.0 }}", "precision too big"},
        {"a %-width past the text limit", "{{ '%2000000000s' % 'a' }}", "text longer than"},
        {"a float precision past the text limit", "{{ '%.100000000f' % 1.0 }}", "text longer than"},
        {"a format width past 32 bits", "{{ '{:99999999999}'.format(1) }}", "Too many decimal digits"},
        {"a format width past the text limit", "{{ '{:>2000000000}'.format(1) }}", "text longer than"},
        {"a format index past 64 bits", "{{ '{0[99999999999999999999]}'.format([1]) }}", "Too many decimal digits"},
        {"millions of empty slices", "{{ r | slice(17424577) | list }}", "ran more than"},
        // A float past the 64-bit integers once converted to an integer by undefined behaviour.
        {"%d of a float past 64 bits", "{{ '%s-%d' % ('a', 2e70) }}", "integer overflow"},
        {"%d of infinity", "{{ '%d' % 1e999 }}", "cannot convert float infinity to integer"},
        {"%d of NaN", "{{ '%d' % (1e999 - 1e999) }}", "cannot convert float NaN to integer"},
    };
    // A tenth of the default step budget keeps the test quick; the bound works the same.
    auto env = chat_env();
    env.limits.max_steps = 1'000'000;
    for (const Case& c : cases) {
        Rendered r = render(env, c.source);
        EXPECT_FALSE(r.ok) << c.what << ": rendered " << r.text.substr(0, 80);
        EXPECT_NE(r.text.find(c.expected), std::string::npos) << c.what << ": " << r.text;
    }
}

// Python writes every digit a precision asks for; a fixed buffer once cut them at 511 bytes.
TEST(JinjaFormat, LongPrecisionsWriteEveryDigit) {
    auto env = chat_env();
    for (const char* source : {"{{ '%.600f' % 1.0 }}", "{{ '{:.600f}'.format(1.0) }}"}) {
        Rendered r = render(env, source);
        ASSERT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, "1." + std::string(600, '0')) << source;
    }
    Rendered big = render(env, "{{ '%.0f' % 1e300 }}");
    ASSERT_TRUE(big.ok) << big.text;
    EXPECT_EQ(big.text.size(), 301u);
}

TEST(JinjaLimits, NoFileSystemOrProcessAccess) {
    // There is no include, import or extends, and no global reaches outside the template.
    for (const char* source : {"{% include '/etc/passwd' %}", "{% import 'x' as y %}", "{% extends 'base' %}",
                               "{{ open('/etc/passwd') }}", "{{ cycler.__init__.__globals__.os.system('id') }}",
                               "{{ lipsum.__globals__ }}"}) {
        Rendered r = render(source);
        EXPECT_FALSE(r.ok && !r.text.empty()) << source << ": " << r.text;
    }
}

TEST(JinjaErrors, NameTheLineAndWhatWasMet) {
    struct Case {
        const char* source;
        const char* text;
    };
    const Case cases[] = {
        {"a\nb\n{% if x %}\nnever closed", "syntax error on line 4: unexpected end of template: expected 'elif' or 'else' or 'endif' to close the 'if' block"},
        {"{% for x in y %}\n{% endif %}", "syntax error on line 2: unknown tag 'endif'"},
        {"\n\n{{ a b }}", "syntax error on line 3: expected end of print statement, met 'b'"},
        {"{{ 1 + }}", "syntax error on line 1: expected an expression, met end of print statement"},
        {"x\n{{ 'open }}", "syntax error on line 2: unterminated string"},
        {"{% nosuch %}", "syntax error on line 1: unknown tag 'nosuch'"},
        {"\n{{ x | nosuch }}", "syntax error on line 2: no filter named 'nosuch'"},
        {"{% for i in [1] %}\n\n{{ i + 'a' }}{% endfor %}", "type error on line 3: unsupported operand type(s) for +: 'int' and 'str'"},
        {"\n{{ missing.attr }}", "undefined value on line 2: 'missing' is undefined"},
        {"{{ {}.a.b }}", "undefined value on line 1: 'dict object' has no attribute 'a'"},
        {"\n\n\n{{ raise_exception('roles must alternate') }}", "invalid operation on line 4: roles must alternate"},
        {"{{ 1 / 0 }}", "invalid operation on line 1: division by zero"},
        {"\n{% break %}", "syntax error on line 2: 'break' outside a for loop"},
        {"{% for m in x %}{% endfor %}{% if y %}{% continue %}{% endif %}", "syntax error on line 1: 'continue' outside a for loop"},
        {"{% for m in x %}\n{% macro f() %}{% break %}{% endmacro %}{% endfor %}", "syntax error on line 2: 'break' outside a for loop"},
        {"{% macro f() %}{{ caller() }}{% endmacro %}{% for m in x %}{% call f() %}\n{% continue %}{% endcall %}{% endfor %}",
         "syntax error on line 2: 'continue' outside a for loop"},
        {"{% for m in x %}{% else %}{% break %}{% endfor %}", "syntax error on line 1: 'break' outside a for loop"},
        {"{% for m in x %}{% generation %}{% break %}{% endgeneration %}{% endfor %}", "syntax error on line 1: 'break' outside a for loop"},
        {"{% for m in x %}{% break m %}{% endfor %}", "syntax error on line 1: expected end of statement block, met 'm'"},
        {"{{ x | tojson(indent=1.5) }}", "type error on line 1: tojson: indent wants an integer, a text or none"},
        {"{{ x | tojson(separators=',') }}", "type error on line 1: tojson: separators wants two texts, between members and after keys"},
        {"{{ x | tojson(false, ensure_ascii=true) }}", "type error on line 1: tojson got multiple values for argument 'ensure_ascii'"},
        {"{{ {'a': 1, 2: 3} | tojson(sort_keys=true) }}", "type error on line 1: '<' not supported between instances of 'int' and 'str'"},
    };
    for (const Case& c : cases) {
        Rendered r = render(c.source);
        EXPECT_FALSE(r.ok) << c.source;
        EXPECT_EQ(r.text, c.text) << c.source;
    }
}

TEST(ChatFunctions, StrftimeNowFormatsTheClock) {
    // 5 March 2026, 00:07:09, a Thursday.
    auto env = chat_env(jj::civil_from_unix(1772669229, 0));
    struct Case {
        const char* format;
        const char* text;
    };
    const Case cases[] = {
        {"%d", "05"}, {"%e", " 5"}, {"%b", "Mar"}, {"%B", "March"}, {"%Y", "2026"}, {"%y", "26"}, {"%j", "064"},
        {"%I", "12"}, {"%p", "AM"}, {"%H:%M:%S", "00:07:09"}, {"%A %a", "Thursday Thu"}, {"%m", "03"},
        {"100%% é", "100% é"},
    };
    for (const Case& c : cases) {
        Rendered r = render(env, std::string("{{ strftime_now('") + c.format + "') }}");
        EXPECT_TRUE(r.ok) << r.text;
        EXPECT_EQ(r.text, c.text) << c.format;
    }
    EXPECT_EQ(render(env, "{{ strftime_now('%Q') }}").text,
              "invalid operation on line 1: strftime: %Q is not a directive this engine formats");
    EXPECT_EQ(render(env, "{{ strftime_now('50%') }}").text, "invalid operation on line 1: strftime: a format ending in %");
    EXPECT_EQ(render(env, "{{ strftime_now('%Y', 1) }}").text.rfind("too many arguments on line 1", 0), 0u);
}

TEST(ChatFunctions, CivilFromUnixFollowsTheGregorianCalendar) {
    struct Case {
        int64_t seconds, offset;
        int64_t year;
        uint32_t month, day, hour, weekday, day_of_year;
    };
    const Case cases[] = {
        {0, 0, 1970, 1, 1, 0, 3, 1},
        {-1, 0, 1969, 12, 31, 23, 2, 365},
        {951782400, 0, 2000, 2, 29, 0, 1, 60},       // a leap day of a year divisible by 400
        {4107542400, 0, 2100, 3, 1, 0, 0, 60},       // 2100 is not a leap year
        {1772669229, 3600 * 5, 2026, 3, 5, 5, 3, 64},
        {1772669229, -3600, 2026, 3, 4, 23, 2, 63},  // an offset that moves the day back
        {-62135596800, 0, 1, 1, 1, 0, 0, 1},         // 0001-01-01, a Monday
    };
    for (const Case& c : cases) {
        auto t = jj::civil_from_unix(c.seconds, c.offset);
        EXPECT_EQ(t.year, c.year) << c.seconds;
        EXPECT_EQ(t.month, c.month) << c.seconds;
        EXPECT_EQ(t.day, c.day) << c.seconds;
        EXPECT_EQ(t.hour, c.hour) << c.seconds;
        EXPECT_EQ(t.weekday, c.weekday) << c.seconds;
        EXPECT_EQ(t.day_of_year, c.day_of_year) << c.seconds;
    }
}

TEST(ChatFunctions, TojsonAndIterableTakeOnlyTheirArguments) {
    EXPECT_EQ(render("{{ [{'role': 'user', 'content': 'é<'}] | tojson }}").text, "[{\"role\": \"user\", \"content\": \"é<\"}]");
    EXPECT_EQ(render("{{ [{'role': 'user', 'content': 'é<'}] | tojson(indent=2) }}").text,
              "[\n  {\n    \"role\": \"user\",\n    \"content\": \"é<\"\n  }\n]");
    EXPECT_EQ(render("{{ {1: []} | tojson(indent=2) }}").text, "{\n  \"1\": []\n}");
    EXPECT_EQ(render("{{ x | tojson(indent=2, width=3) }}").text.rfind("unknown keyword argument on line 1", 0), 0u);
    EXPECT_EQ(render("{{ x | tojson(true, 2, none, false, 5) }}").text.rfind("too many arguments on line 1", 0), 0u);
    EXPECT_EQ(render("{{ none is iterable }} {{ 1 is iterable }} {{ 'a' is iterable }} {{ [] is iterable }}").text,
              "False False True True");
    EXPECT_EQ(render("{{ 1 is iterable(2) }}").text.rfind("too many arguments", 0), 0u);
    EXPECT_EQ(render("{{ raise_exception('a', 'b') }}").text.rfind("too many arguments", 0), 0u);
}

// The options are json.dumps's, positional in transformers' order: ensure_ascii, indent,
// separators, sort_keys.
TEST(ChatFunctions, TojsonTakesTheOptionsOfJsonDumps) {
    expect_texts({
        {"{{ 'é😀\\u007f<' | tojson(ensure_ascii=true) }}", "\"\\u00e9\\ud83d\\ude00\\u007f<\""},
        {"{{ 'é\\u007f' | tojson(ensure_ascii=false) }}", "\"é\x7f\""},
        {"{{ {'é': 1} | tojson(true) }}", "{\"\\u00e9\": 1}"},
        {"{{ {'b': [1, 2], 'a': {}} | tojson(separators=(',', ':')) }}", "{\"b\":[1,2],\"a\":{}}"},
        {"{{ [1, 2] | tojson(indent=1, separators=[', ', ' = ']) }}", "[\n 1, \n 2\n]"},
        {"{{ {'b': 1, 'a': {'d': 2, 'c': 3}} | tojson(sort_keys=true) }}", "{\"a\": {\"c\": 3, \"d\": 2}, \"b\": 1}"},
        {"{{ {'b': 1, 'a': 2} | tojson(none, 2, none, true) }}", "{\n  \"a\": 2,\n  \"b\": 1\n}"},
        {"{{ [1, [2]] | tojson(indent='\\t') }}", "[\n\t1,\n\t[\n\t\t2\n\t]\n]"},
        {"{{ [1] | tojson(indent=0) }}|{{ [1] | tojson(indent=-3) }}", "[\n1\n]|[\n1\n]"},
        {"{{ [1] | tojson(indent=none, ensure_ascii=none, separators=none, sort_keys=none) }}", "[1]"},
    });
    // An indent past the longest text a render may build is refused, not written.
    EXPECT_EQ(render("{{ [1] | tojson(indent=999999999999) }}").text.rfind("limit reached on line 1", 0), 0u);
    EXPECT_EQ(render("{{ [[[[1]]]] | tojson(indent=30000000) }}").text.rfind("limit reached on line 1", 0), 0u);
}

// break ends the innermost loop and continue goes on with its next item; the loop's else body
// runs unless some item's body ran to its end.
TEST(JinjaLoopControls, BreakAndContinueEndTheInnermostLoop) {
    expect_texts({
        {"{% for x in [1, 2, 3] %}{{ x }}{% if x == 2 %}{% break %}{% endif %}{% endfor %}", "12"},
        {"{% for x in [1, 2, 3] %}{% if x == 2 %}{% continue %}{% endif %}{{ x }}{% endfor %}", "13"},
        {"{% for x in [1, 2] %}{% for y in [1, 2] %}{% if y == 2 %}{% break %}{% endif %}{{ x }}{{ y }} {% endfor %}{% endfor %}", "11 21 "},
        {"{% for x in [1, 2] %}A{% break %}{% else %}E{% endfor %}", "AE"},
        {"{% for x in [1, 2] %}{{ x }}{% continue %}{% else %}E{% endfor %}", "12E"},
        {"{% for x in [1, 2] %}{% if x == 2 %}{% break %}{% endif %}{{ x }}{% else %}E{% endfor %}", "1"},
        {"{% for x in [1, 2] %}{% set y %}a{% break %}{% endset %}[{{ y }}]{% endfor %}[{{ y }}]", "[]"},
        {"{% for x in [1, 2] %}{% filter upper %}a{% continue %}{% endfilter %}b{% endfor %}.", "."},
        {"{% for x in [1, 2] %}{% for y in [] %}{% else %}{% break %}{% endfor %}{{ x }}{% endfor %}.", "."},
        {"{% for x in [1, 2, 3] if x > 1 %}{{ loop.index }}/{{ loop.length }}{% continue %}{% endfor %}", "1/22/2"},
        {"{% macro f() %}{% for x in [1, 2] %}{{ x }}{% break %}{% endfor %}{% endmacro %}{% for y in [1, 2] %}{{ f() }}{% endfor %}", "11"},
    });
}

TEST(JinjaThreads, RendersFromManyThreadsAtOnce) {
    auto env = chat_env();
    ASSERT_FALSE(env.compile("t", "{% set ns = namespace(n=0) %}{% for m in messages %}{% set ns.n = ns.n + m %}"
                                  "{{ m }},{% endfor %}{{ ns.n }}{% macro f(x) %}[{{ x }}]{% endmacro %}{{ f(tag) }}"));
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                jj::MapObject vars;
                vars.set(jj::Value::string("messages"), jj::Value::list({jj::Value::integer(t), jj::Value::integer(i)}));
                vars.set(jj::Value::string("tag"), jj::Value::string(std::to_string(t)));
                auto r = env.render("t", vars);
                std::string want = std::to_string(t) + "," + std::to_string(i) + "," + std::to_string(t + i) + "[" +
                                   std::to_string(t) + "]";
                if (!r.ok || r.text != want) ++failures[size_t(t)];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}
