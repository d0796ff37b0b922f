/*
 * Builds template values, compares and orders them, turns them into Python-style text, and holds
 * the UTF-8 helpers that the string operations use. A Value is a kind tag with either an inline
 * scalar or a shared heap object, and accessors cast that object by kind without checking, so the
 * kind must be tested first. The list and map factories record how deeply containers nest and
 * refuse more than kMaxValueDepth, which bounds the recursion of equal and compare. Printing has
 * two mutually recursive halves, text and repr, and carries its own depth count because namespaces
 * can form cycles.
 */
#include "jinja/value.h"

#include <utf8proc.h>

#include "jinja/jinja.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace pelk::jinja {

// String keys go to the text overload; others are matched with equal, so 1, 1.0 and true find the
// same entry. The returned pointer leads into `items`, and a later set that appends may invalidate
// it.
const Value* MapObject::find(const Value& key) const {
    if (key.is_string()) return find(std::string_view(key.str()));
    for (auto& [k, v] : items)
        if (equal(k, key)) return &v;
    return nullptr;
}

const Value* MapObject::find(std::string_view key) const {
    for (auto& [k, v] : items)
        if (k.kind == Kind::String && k.str() == key) return &v;
    return nullptr;
}

void MapObject::set(Value key, Value value) {
    for (auto& [k, v] : items) {
        if (equal(k, key)) {
            // Only the value changes: the entry keeps its place and its first key, so setting 1.0
            // over an existing 1 still prints the key as 1.
            v = std::move(value);
            return;
        }
    }
    // The depth is not updated here. Value::map works it out from the finished entries, so fill
    // the map before wrapping it.
    items.emplace_back(std::move(key), std::move(value));
}

// Null means the argument was not passed, which differs from a pointer to a None value. If a name
// occurs twice, the first wins.
const Value* CallArgs::keyword(std::string_view name) const {
    for (auto& [k, v] : keywords)
        if (k == name) return &v;
    return nullptr;
}

Value Value::undefined(std::string hint) {
    Value v;
    v.kind = Kind::Undefined;
    // With an empty hint the heap pointer stays null, and undefined_hint then gives its general
    // message.
    if (!hint.empty()) v.heap = std::make_shared<StringObject>(std::move(hint));
    return v;
}
Value Value::none() {
    Value v;
    v.kind = Kind::None;
    return v;
}
Value Value::boolean(bool b) {
    Value v;
    v.kind = Kind::Bool;
    // Clears the whole union before the one-byte flag is written. Readers must still pick the
    // member by kind, `b` for Bool and `i` for Int.
    v.i = 0;
    v.b = b;
    return v;
}
Value Value::integer(int64_t i) {
    Value v;
    v.kind = Kind::Int;
    v.i = i;
    return v;
}
Value Value::floating(double f) {
    Value v;
    v.kind = Kind::Float;
    v.f = f;
    return v;
}
Value Value::string(std::string s) {
    Value v;
    v.kind = Kind::String;
    v.heap = std::make_shared<StringObject>(std::move(s));
    return v;
}
static uint32_t depth_of(const Value& v) {
    switch (v.kind) {
    case Kind::List:
    case Kind::Tuple:
    case Kind::Iter: return v.list_object().depth;
    case Kind::Map: return v.entries().depth;
    // Scalars add no level, and neither do functions, namespaces or loops, even when they refer to
    // containers. Printing therefore cannot rely on the stored depth alone.
    default: return 0;
    }
}

static uint32_t checked_depth(uint32_t inner) {
    // A container is one level deeper than its deepest member, so an empty list has depth 1. An
    // inner depth of 499 is accepted and gives 500; an inner depth of 500 is refused.
    if (inner + 1 > kMaxValueDepth)
        fail("limit reached", "a value nests deeper than " + std::to_string(kMaxValueDepth) + " levels");
    return inner + 1;
}

Value Value::list(std::vector<Value> items, bool tuple) {
    Value v;
    v.kind = tuple ? Kind::Tuple : Kind::List;
    auto obj = std::make_shared<ListObject>();
    uint32_t inner = 0;
    // The depths must be read before `items` is moved into the object, as the moved-from vector no
    // longer holds the members.
    for (auto& item : items) inner = std::max(inner, depth_of(item));
    obj->depth = checked_depth(inner);
    obj->items = std::move(items);
    v.heap = std::move(obj);
    return v;
}
Value Value::iter(std::vector<Value> items, IterKind kind) {
    // Going through list applies the nesting check. Only the tag changes afterwards, so an Iter
    // still has a ListObject behind it and items() works on it.
    Value v = list(std::move(items));
    v.kind = Kind::Iter;
    v.list_object().iter_kind = kind;
    return v;
}

Value Value::map(MapObject m) {
    uint32_t inner = 0;
    // Keys count as well as values, since a tuple can be a key. For {"a": [1]} the inner list has
    // depth 1 and the map gets 2.
    for (auto& [k, item] : m.items) inner = std::max({inner, depth_of(k), depth_of(item)});
    m.depth = checked_depth(inner);
    Value v;
    v.kind = Kind::Map;
    v.heap = std::make_shared<MapObject>(std::move(m));
    return v;
}
Value Value::function(std::string name, NativeFunction fn) {
    Value v;
    v.kind = Kind::Func;
    auto obj = std::make_shared<FuncObject>();
    obj->name = std::move(name);
    obj->call = std::move(fn);
    v.heap = std::move(obj);
    return v;
}

std::string Value::undefined_hint() const {
    if (kind == Kind::Undefined && heap) return static_cast<StringObject*>(heap.get())->text;
    return "a value is undefined";
}

// The cast is unchecked, so call this only on a value of kind Loop.
LoopObject& Value::loop() const { return *static_cast<LoopObject*>(heap.get()); }

bool truthy(const Value& v) {
    switch (v.kind) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return v.b;
    case Kind::Int: return v.i != 0;
    case Kind::Float: return v.f != 0.0;
    case Kind::String: return !v.str().empty();
    case Kind::List:
    case Kind::Tuple: return !v.items().empty();
    case Kind::Map: return !v.entries().items.empty();
    // A generator is true even when it holds nothing, as in Python, where it cannot be known to be
    // empty without consuming it. Dict views go by their contents.
    case Kind::Iter: return v.list_object().iter_kind == IterKind::Generator || !v.items().empty();
    default: return true;
    }
}

// Expects a number: any kind other than Float or Bool is read as an integer.
static double as_double(const Value& v) {
    if (v.kind == Kind::Float) return v.f;
    if (v.kind == Kind::Bool) return v.b ? 1.0 : 0.0;
    return double(v.i);
}

bool equal(const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        if (a.kind != Kind::Float && b.kind != Kind::Float) {
            // Integers and booleans are compared as int64_t, not double, so neighbours above 2^53
            // stay distinct, and true equals 1.
            int64_t x = a.kind == Kind::Bool ? a.b : a.i, y = b.kind == Kind::Bool ? b.b : b.i;
            return x == y;
        }
        return as_double(a) == as_double(b);
    }
    // Past this point the kinds match, so a list never equals a tuple even with the same items.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case Kind::Undefined:
    case Kind::None: return true;
    case Kind::String: return a.str() == b.str();
    case Kind::List:
    case Kind::Tuple: {
        auto& x = a.items();
        auto& y = b.items();
        if (x.size() != y.size()) return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (!equal(x[i], y[i])) return false;
        return true;
    }
    case Kind::Map: {
        auto& x = a.entries().items;
        auto& y = b.entries().items;
        if (x.size() != y.size()) return false;
        // Entry order does not matter. Equal sizes plus every key of `a` being found in `b` is
        // enough, as set keeps keys unique.
        for (auto& [k, v] : x) {
            const Value* other = b.entries().find(k);
            if (!other || !equal(v, *other)) return false;
        }
        return true;
    }
    // Functions, namespaces, loops and iterators are equal only when they share one heap object.
    // This also keeps the comparison from following a namespace that holds itself.
    default: return a.heap == b.heap;
    }
}

// Returns -1, 0 or 1. A 0 can mean equal or not orderable, so callers must look at `ok` before
// using the result.
int compare(const Value& a, const Value& b, bool& ok) {
    ok = true;
    if (a.is_number() && b.is_number()) {
        if (a.kind != Kind::Float && b.kind != Kind::Float) {
            int64_t x = a.kind == Kind::Bool ? a.b : a.i, y = b.kind == Kind::Bool ? b.b : b.i;
            return x < y ? -1 : x > y ? 1 : 0;
        }
        double x = as_double(a), y = as_double(b);
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_string() && b.is_string()) {
        // Byte order of UTF-8 is code point order, as Python compares.
        int c = a.str().compare(b.str());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    if (a.is_list() && b.is_list() && a.kind == b.kind) {
        auto& x = a.items();
        auto& y = b.items();
        for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
            // Equal items are skipped before ordering is tried, so items without an order do no
            // harm when they match: [None, 1] against [None, 2] gives -1 with `ok` still true. The
            // first unequal pair decides everything, including `ok`.
            if (equal(x[i], y[i])) continue;
            return compare(x[i], y[i], ok);
        }
        return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
    }
    ok = false;
    return 0;
}

// The views point to string literals, so they stay valid for the whole run. append_text_at also
// uses these names when it prints dict views.
std::string_view type_name(const Value& v) {
    switch (v.kind) {
    case Kind::Undefined: return "Undefined";
    case Kind::None: return "NoneType";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "str";
    case Kind::List: return "list";
    case Kind::Tuple: return "tuple";
    case Kind::Map: return "dict";
    case Kind::Func: return "function";
    case Kind::Namespace: return "Namespace";
    case Kind::Loop: return "LoopContext";
    case Kind::Iter:
        switch (v.list_object().iter_kind) {
        case IterKind::Keys: return "dict_keys";
        case IterKind::Values: return "dict_values";
        case IterKind::Items: return "dict_items";
        default: return "generator";
        }
    }
    return "object";
}

// Python's repr of a float: the shortest digits that read back, fixed notation for exponents
// from -4 to 15, otherwise d.ddde+XX.
std::string float_text(double f) {
    // Handled first because the parsing below needs an exponent, and the text for these values has
    // none.
    if (std::isnan(f)) return "nan";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    char buf[64];
    // Without a precision, to_chars writes the fewest digits that read back to the same value. The
    // code below only rearranges them: 1234.5 arrives as "1.2345e+03" and becomes digits "12345"
    // with exponent 3.
    auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    // sci: [-]d[.ddd]e[+-]XX
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = neg ? "-" : "";
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            // For 0.00012 the digits are "12" and the exponent is -4, so three zeros follow the
            // point.
            out.append(size_t(-exp - 1), '0');
            out += digits;
        } else if (size_t(exp) + 1 >= digits.size()) {
            out += digits;
            // All digits lie before the point, so zeros fill up to the exponent and ".0" marks the
            // value as a float: 100.0 has digits "1" and exponent 2, which adds two zeros.
            // Negative zero also comes here and prints as "-0.0".
            out.append(size_t(exp) + 1 - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, size_t(exp) + 1);
            out += '.';
            out += digits.substr(size_t(exp) + 1);
        }
        return out;
    }
    // The exponent has at least two digits, so 1e16 prints as "1e+16" and 1.5e-7 as "1.5e-07".
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
    return out;
}

// Python's str.isprintable for one code point: not a control, format, surrogate, private-use,
// unassigned or separator character (the space excepted).
static bool printable(uint32_t cp) {
    if (cp == ' ') return true;
    switch (utf8proc_category(utf8proc_int32_t(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS: return false;
    default: return true;
    }
}

static void append_string_repr(std::string& out, const std::string& s) {
    bool has_single = s.find('\'') != std::string::npos;
    bool has_double = s.find('"') != std::string::npos;
    // Double quotes are used only when the text has a single quote and no double one, so it's
    // prints as "it's". With both present, single quotes are used and the inner ones are escaped.
    char quote = has_single && !has_double ? '"' : '\'';
    out += quote;
    for (uint32_t c : utf8_decode(s)) {
        // The order matters: the backslash, the quote and the named escapes are handled before the
        // general test, which would otherwise write a newline as \x0a.
        if (c == '\\') out += "\\\\";
        else if (c == uint32_t(quote)) { out += '\\'; out += quote; }
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x80 ? (c < 0x20 || c == 0x7f) : !printable(c)) {
            char b[16];
            if (c < 0x100) std::snprintf(b, sizeof b, "\\x%02x", c);
            else if (c < 0x10000) std::snprintf(b, sizeof b, "\\u%04x", c);
            else std::snprintf(b, sizeof b, "\\U%08x", c);
            out += b;
        } else utf8_append(out, c);
    }
    out += quote;
}

// Declared ahead because the two functions call each other: repr hands scalars to text, and text
// hands containers to repr.
static void append_text_at(std::string& out, const Value& v, int depth);

// Namespaces may hold themselves; Python stops such a print at its recursion limit.
static void append_repr_at(std::string& out, const Value& v, int depth) {
    if (depth > int(kMaxValueDepth))
        fail("limit reached", "a value nests deeper than " + std::to_string(kMaxValueDepth) + " levels");
    switch (v.kind) {
    case Kind::String: append_string_repr(out, v.str()); return;
    case Kind::List:
    case Kind::Tuple: {
        bool tuple = v.kind == Kind::Tuple;
        out += tuple ? '(' : '[';
        bool first = true;
        for (auto& item : v.items()) {
            if (!first) out += ", ";
            first = false;
            append_repr_at(out, item, depth + 1);
        }
        // A one-item tuple needs the comma, as in (1,), to differ from a bracketed value.
        if (tuple && v.items().size() == 1) out += ',';
        out += tuple ? ')' : ']';
        return;
    }
    case Kind::Map: {
        out += '{';
        bool first = true;
        for (auto& [k, item] : v.entries().items) {
            if (!first) out += ", ";
            first = false;
            append_repr_at(out, k, depth + 1);
            out += ": ";
            append_repr_at(out, item, depth + 1);
        }
        out += '}';
        return;
    }
    default: append_text_at(out, v, depth);
    }
}

void append_repr(std::string& out, const Value& v) { append_repr_at(out, v, 0); }

void append_text(std::string& out, const Value& v) { append_text_at(out, v, 0); }

static void append_text_at(std::string& out, const Value& v, int depth) {
    switch (v.kind) {
    case Kind::Undefined: return;
    case Kind::None: out += "None"; return;
    case Kind::Bool: out += v.b ? "True" : "False"; return;
    case Kind::Int: {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, v.i);
        out.append(buf, res.ptr);
        return;
    }
    case Kind::Float: out += float_text(v.f); return;
    case Kind::String: out += v.str(); return;
    case Kind::List:
    case Kind::Tuple:
    case Kind::Map: append_repr_at(out, v, depth); return;
    case Kind::Func: out += v.func().display.empty() ? "<function " + v.func().name + ">" : v.func().display; return;
    case Kind::Namespace: {
        out += "<Namespace ";
        Value m;
        m.kind = Kind::Map;
        // This pointer shares ownership with the namespace but points at its attributes, so they
        // print as a map without being copied.
        m.heap = std::shared_ptr<HeapObject>(v.heap, &v.ns().attrs);
        // The extra level matters for a namespace that holds itself: each round raises the depth
        // until the limit in append_repr_at ends it.
        append_repr_at(out, m, depth + 1);
        out += '>';
        return;
    }
    case Kind::Iter: {
        if (v.list_object().iter_kind == IterKind::Generator) {
            out += "<generator object>";
            return;
        }
        out += type_name(v);
        out += '(';
        // The items are wrapped in a temporary list to get the square brackets, so a key view
        // prints as dict_keys(['a']).
        append_repr_at(out, Value::list(v.items()), depth);
        out += ')';
        return;
    }
    case Kind::Loop: {
        auto& l = v.loop();
        // The position is shown from 1, so index0 of 2 among five items prints as 3/5. `items`
        // must be set, since it is dereferenced here.
        out += "<LoopContext " + std::to_string(l.index0 + 1) + "/" + std::to_string(l.items->size()) + ">";
        return;
    }
    }
}

std::string to_text(const Value& v) {
    std::string out;
    append_text(out, v);
    return out;
}

// Gives one code point per character and does not fail on malformed input: a byte that cannot
// start a sequence, or a sequence cut off by the end, becomes U+FFFD and decoding resumes at the
// next byte. The output never has more entries than the input has bytes, so the reservation is
// enough.
std::vector<uint32_t> utf8_decode(std::string_view s) {
    std::vector<uint32_t> out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        uint32_t cp;
        size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1f; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0f; n = 3; }
        else if ((c >> 3) == 30) { cp = c & 0x07; n = 4; }
        else { cp = 0xfffd; n = 1; }
        if (i + n > s.size()) { cp = 0xfffd; n = 1; }
        else
            for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// The inverse of the decoding above: the size of `cp` picks one to four bytes, and each trailing
// byte carries six bits. U+00E9 becomes c3 a9.
void utf8_append(std::string& out, uint32_t cp) {
    if (cp < 0x80) out += char(cp);
    else if (cp < 0x800) { out += char(0xc0 | (cp >> 6)); out += char(0x80 | (cp & 0x3f)); }
    else if (cp < 0x10000) {
        out += char(0xe0 | (cp >> 12)); out += char(0x80 | ((cp >> 6) & 0x3f)); out += char(0x80 | (cp & 0x3f));
    } else {
        out += char(0xf0 | (cp >> 18)); out += char(0x80 | ((cp >> 12) & 0x3f));
        out += char(0x80 | ((cp >> 6) & 0x3f)); out += char(0x80 | (cp & 0x3f));
    }
}

// Counts the bytes that are not continuation bytes, which avoids decoding. For well-formed text
// this equals the size of utf8_decode's result: "né!" has four bytes and gives 3.
size_t utf8_length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

// True for empty text. map_case uses it to choose its bytewise path.
bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace pelk::jinja
