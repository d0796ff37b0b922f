// Built-in globals, filters, tests and methods, following Python Jinja's defaults.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "jinja/renderer.h"
#include "jinja/text_ops.h"

namespace pelk::jinja {

namespace {

// Looks for an argument by position first, then by keyword, and falls back to the default given.
// The result is a reference, either into the call's own arguments or to the default itself, so a
// default must outlive the statement that calls this. That is why callers pass kNone, kUndefined
// or a static Value and not a temporary.
const Value& arg(const CallArgs& a, size_t i, std::string_view kw, const Value& dflt) {
    if (i < a.positional.size()) return a.positional[i];
    if (const Value* v = a.keyword(kw)) return *v;
    return dflt;
}

// Two different defaults for arg(): none stands for an optional argument left out, undefined for
// one the caller must be given. int_arg() fails on both, but with an undefined value it goes
// through fail_undefined().
const Value kNone = Value::none();
const Value kUndefined = Value();

// A float's whole part as an integer, as "%d" and "{:d}" print it; past the integers this engine
// holds (64 bits) it fails, where Python would print a longer integer.
int64_t whole_part(double f) {
    // NaN and the infinities are refused before the range test below, because every comparison
    // with NaN is false and it would pass that test into a cast with no defined result.
    if (std::isnan(f)) fail("invalid operation", "cannot convert float NaN to integer");
    if (std::isinf(f)) fail("invalid operation", "cannot convert float infinity to integer");
    double t = std::trunc(f);
    // The bounds are -2^63 and 2^63 as doubles. The lower one is itself a valid int64_t, hence the
    // strict comparison; the upper one is one past INT64_MAX, hence >=. INT64_MAX itself has no
    // exact double, so it can't serve as the bound.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) fail("invalid operation", "integer overflow");
    return int64_t(t);
}

// Accepts integers and bools (true counts as 1) and fails for everything else, floats included:
// 2.0 is not taken for 2. `what` only names the caller in the message.
int64_t int_arg(const Value& v, std::string_view what) {
    if (v.kind == Kind::Int) return v.i;
    if (v.kind == Kind::Bool) return v.b;
    if (v.is_undefined()) fail_undefined(v);
    fail("type error", std::string(what) + " wants an integer, not " + std::string(type_name(v)));
}

// Returns a reference into the Value, so the Value must stay alive while the text is used. Numbers
// are not converted here; the filters that accept any value call to_text() instead.
const std::string& str_arg(const Value& v, std::string_view what) {
    if (v.is_string()) return v.str();
    if (v.is_undefined()) fail_undefined(v);
    fail("type error", std::string(what) + " wants a string, not " + std::string(type_name(v)));
}

Value strings(const std::vector<std::string>& parts) {
    std::vector<Value> out;
    out.reserve(parts.size());
    for (auto& p : parts) out.push_back(Value::string(p));
    return Value::list(std::move(out));
}

// Serves both startswith and endswith. A tuple passes when one of its members matches, so an empty
// tuple gives false, and a member that isn't a string fails only if it is reached before a match.
bool prefix_test(const std::string& s, const Value& what, bool suffix, std::string_view name) {
    auto one = [&](const Value& p) {
        const std::string& x = str_arg(p, name);
        // This must come before the compare calls: for a suffix, s.size() - x.size() would wrap
        // around when x is the longer text.
        if (x.size() > s.size()) return false;
        return suffix ? s.compare(s.size() - x.size(), x.size(), x) == 0 : s.compare(0, x.size(), x) == 0;
    };
    if (what.kind == Kind::Tuple) {
        for (auto& p : what.items())
            if (one(p)) return true;
        return false;
    }
    return one(what);
}

// ---- format specifications shared by str.format and % ----

struct Spec {
    char fill = ' ';
    // 0 means that no alignment was written. pad() then uses the default of its caller, and
    // format_number() only fills with zeros in that case.
    char align = 0;  // '<', '>', '^', '='
    // '-' writes a sign for negative numbers only, '+' writes one for the others too, and ' ' puts
    // a space where the plus would go.
    char sign = '-';
    bool alt = false;
    bool zero = false;
    // -1 means not given, for the width and the precision alike. A precision of 0 is a real
    // request (no decimals, or an empty text), so 0 can't be the marker.
    int width = -1;
    int precision = -1;
    // 0 means no type code: format_number() then picks its own default from the kind of the value,
    // and format_value() writes other values as text.
    char type = 0;
    bool grouping = false;
};

// Reads the digits of a width, precision or index at `i`; nothing when the number passes
// INT_MAX (Python refuses those too, in the words its callers give).
std::optional<int> format_count(std::string_view text, size_t& i) {
    int64_t n = 0;
    bool big = false;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        n = n * 10 + (text[i] - '0');
        // The number is held at INT32_MAX once it passes it, so that n * 10 + 9 stays far inside
        // 64 bits however many digits follow. The loop still runs to the last digit, which leaves
        // `i` behind the whole number even when nothing is returned. With no digits at `i` the
        // result is 0.
        if (n > INT32_MAX) { big = true; n = INT32_MAX; }
    }
    if (big) return std::nullopt;
    return int(n);
}

// A width pads the text to that many characters and a number's precision writes that many
// digits: past the text limit, the render stops before building them.
void check_spec_size(const Renderer& r, const Spec& sp, const Value& v) {
    if (sp.width > 0) r.check_size(size_t(sp.width));
    // For a text the precision can only shorten what is already there, so it is checked for
    // numbers alone, where it asks for that many new digits.
    if (sp.precision > 0 && v.is_number()) r.check_size(size_t(sp.precision));
}

// Counts characters, not bytes, so a two-byte letter takes one column. A text already as wide as
// asked is returned whole and never cut, which also covers the width of -1 for none given.
std::string pad(std::string body, const Spec& sp, char default_align) {
    int len = int(utf8_length(body));
    if (sp.width <= len) return body;
    size_t fill_n = size_t(sp.width - len);
    char align = sp.align ? sp.align : default_align;
    std::string fill(fill_n, sp.fill);
    if (align == '<') return body + fill;
    // When the padding is odd, the extra character goes to the right: "ab" in width 5 has 3 to
    // fill, 1 on the left and 2 on the right.
    if (align == '^') return std::string(fill_n / 2, sp.fill) + body + std::string(fill_n - fill_n / 2, sp.fill);
    if (align == '=') {
        // '=' puts the padding between the sign and the digits: k is 1 when the text begins with a
        // sign or the space that stands for one, so "-5" in width 4 filled with '*' becomes
        // "-**5".
        size_t k = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
        return body.substr(0, k) + fill + body.substr(k);
    }
    return fill + body;
}

// Builds the digits of the absolute value first, and adds sign, zeros and padding at the end, so
// that each step sees only digits. Expects an Int, Bool or Float; callers check that before. With
// no type code an integer is written as 'd' and a float as 'r', which stands here for the text of
// float_text().
std::string format_number(const Value& v, const Spec& sp) {
    char type = sp.type;
    bool is_float = v.kind == Kind::Float;
    if (!type) type = is_float ? 'r' : 'd';
    std::string body;
    bool negative = false;
    if (type == 'd' || type == 'i' || type == 'x' || type == 'X' || type == 'o' || type == 'b' || type == 'c') {
        int64_t x;
        if (is_float) {
            // Only the decimal codes take a float, through its whole part; hexadecimal, octal,
            // binary and character codes refuse it.
            if (type != 'd' && type != 'i') fail("type error", std::string("unknown format code '") + type + "' for object of type 'float'");
            x = whole_part(v.f);
        } else x = v.kind == Kind::Bool ? v.b : v.i;
        if (type == 'c') {
            std::string out;
            utf8_append(out, uint32_t(x));
            return out;
        }
        negative = x < 0;
        // The subtraction is done in unsigned arithmetic because the lowest int64_t has no
        // positive counterpart: negating it as a signed number would overflow, while 0 - u gives
        // its magnitude 2^63.
        uint64_t u = negative ? uint64_t(0) - uint64_t(x) : uint64_t(x);
        int base = type == 'x' || type == 'X' ? 16 : type == 'o' ? 8 : type == 'b' ? 2 : 10;
        // Digits come out lowest first and are inserted at the front: 255 in base 16 gives 15
        // ('f'), then 15 again, so "ff". The test stands at the end so that zero still writes one
        // digit.
        do {
            int d = int(u % uint64_t(base));
            body.insert(body.begin(), char(d < 10 ? '0' + d : (type == 'X' ? 'A' : 'a') + d - 10));
            u /= uint64_t(base);
        } while (u);
        if (sp.grouping && base == 10)
            for (int i = int(body.size()) - 3; i > 0; i -= 3) body.insert(size_t(i), ",");
        if (sp.alt && base != 10) body = std::string("0") + (type == 'x' ? "x" : type == 'X' ? "X" : type == 'o' ? "o" : "b") + body;
    } else {
        double f = v.kind == Kind::Float ? v.f : v.kind == Kind::Bool ? double(v.b) : double(v.i);
        // The sign bit is read instead of comparing with 0, so that -0.0 keeps its minus. NaN may
        // carry a sign bit too, which is not shown.
        negative = std::signbit(f) && !std::isnan(f);
        double a = std::fabs(f);
        if (type == 'r') {
            body = float_text(a);
        } else if (std::isinf(a) || std::isnan(a)) {
            body = std::isnan(a) ? "nan" : "inf";
            if (type == 'F' || type == 'E' || type == 'G') body = std::isnan(a) ? "NAN" : "INF";
        } else {
            // Without a precision six decimals are written, the C default. The '%' code is 'f' on
            // the value times 100 with a percent sign added: 0.256 with ".1%" gives "25.6%".
            int prec = sp.precision < 0 ? 6 : sp.precision;
            char t = type == '%' ? 'f' : type;
            double val = type == '%' ? a * 100 : a;
            // The type code comes from the template and goes into a printf format below. Only the
            // codes that take a double may pass, since another conversion would make snprintf read
            // its argument as the wrong type.
            if (t != 'f' && t != 'F' && t != 'e' && t != 'E' && t != 'g' && t != 'G')
                fail("type error", std::string("unknown format code '") + type + "'");
            // Holds at most '%', '#', '.', ten digits of an int, the code and the closing zero,
            // which is 15 bytes. For a precision of 2 and 'f' it reads "%.2f".
            char fmt[16];
            std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.alt ? "#" : "", prec, t);
            // Long precisions and large numbers in %f run past any fixed buffer.
            int n = std::snprintf(nullptr, 0, fmt, val);
            // The first snprintf call only measured the text. The buffer has one more byte for the
            // zero that the second call writes, and pop_back() takes it off again.
            body.assign(size_t(std::max(n, 0)) + 1, '\0');
            std::snprintf(body.data(), body.size(), fmt, val);
            body.pop_back();
            if (type == '%') body += '%';
        }
    }
    std::string sign = negative ? "-" : sp.sign == '+' ? "+" : sp.sign == ' ' ? " " : "";
    // Zeros go in before the sign is added, so they end up behind it: -5 with zero and width 4 has
    // "-" and "5", needs 2 more and gives "-005". A written alignment switches this off and leaves
    // the filling to pad().
    if (sp.zero && sp.width > 0 && !sp.align) {
        int need = sp.width - int(sign.size() + body.size());
        if (need > 0) body = std::string(size_t(need), '0') + body;
    }
    return pad(sign + body, sp, '>');
}

// Common last step of str.format and of % for text. Numbers go to format_number(); a bool does so
// only with a type code other than 's', counted as 1 or 0, and is otherwise written as its text.
// Other kinds accept no type code but 's'. Text goes to the left by default, numbers to the right.
std::string format_value(const Value& v, const Spec& sp) {
    if (v.is_number() && v.kind != Kind::Bool) return format_number(v, sp);
    if (v.kind == Kind::Bool && sp.type && sp.type != 's') return format_number(Value::integer(v.b), sp);
    if (sp.type && sp.type != 's') {
        if (v.is_undefined()) fail_undefined(v);
        fail("type error", std::string("unknown format code '") + sp.type + "' for object of type '" +
                               std::string(type_name(v)) + "'");
    }
    std::string s = to_text(v);
    if (sp.precision >= 0) {
        // The precision of a text is a maximum length in characters, so the cut is made on decoded
        // characters: cutting the bytes could split one in the middle.
        auto cps = utf8_decode(s);
        if (cps.size() > size_t(sp.precision)) {
            std::string cut;
            for (int i = 0; i < sp.precision; ++i) utf8_append(cut, cps[size_t(i)]);
            s = cut;
        }
    }
    return pad(s, sp, '<');
}

// Reads the parts in their fixed order, each one optional: fill and alignment, sign, '#', '0',
// width, ',', precision, type. Example: "*^+9.2f" gives fill '*', centred, forced sign, width 9,
// precision 2 and type 'f'. Whatever is left over after the type is an error.
Spec parse_format_spec(std::string_view spec) {
    Spec sp;
    size_t i = 0;
    auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
    // The second character is tested first, so that an alignment character can itself be the fill:
    // "<>5" fills with '<' and aligns right. Testing the first one before would take '<' as the
    // alignment and stop at '>'.
    if (spec.size() >= 2 && is_align(spec[1])) {
        sp.fill = spec[0];
        sp.align = spec[1];
        i = 2;
    } else if (!spec.empty() && is_align(spec[0])) {
        sp.align = spec[0];
        i = 1;
    }
    if (i < spec.size() && (spec[i] == '+' || spec[i] == '-' || spec[i] == ' ')) sp.sign = spec[i++];
    if (i < spec.size() && spec[i] == '#') { sp.alt = true; ++i; }
    // A leading 0 is the zero flag and not part of the width: "08.3f" is zero-filled, width 8,
    // precision 3.
    if (i < spec.size() && spec[i] == '0') { sp.zero = true; ++i; }
    const char* const too_many = "Too many decimal digits in format string";
    if (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i]))) {
        auto width = format_count(spec, i);
        if (!width) fail("invalid operation", too_many);
        sp.width = *width;
    }
    if (i < spec.size() && spec[i] == ',') { sp.grouping = true; ++i; }
    if (i < spec.size() && spec[i] == '.') {
        ++i;
        auto precision = format_count(spec, i);
        if (!precision) fail("invalid operation", too_many);
        sp.precision = *precision;
    }
    if (i < spec.size()) sp.type = spec[i++];
    if (i != spec.size()) fail("invalid operation", "invalid format specifier");
    if (sp.zero && !sp.align) {
        // This matters for text, which pad() fills with this character; format_number() puts its
        // zeros in by itself.
        sp.fill = '0';
    }
    return sp;
}

// Walks the format once and copies plain text as it goes. Each {field} is cut into name,
// conversion and specification, the name is looked up, its .attr and [key] parts are followed, and
// the result goes through format_value(). For "{0.name!r:>8}" that is head "0", path ".name",
// conversion "r" and specification ">8".
Value str_format(Renderer& r, const std::string& fmt, CallArgs& args) {
    std::string out;
    size_t auto_index = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c == '}') {
            // Doubled braces stand for one brace. They must be handled before the single ones, and
            // the extra ++i skips the second of the pair.
            if (i + 1 < fmt.size() && fmt[i + 1] == '}') { out += '}'; ++i; continue; }
            fail("invalid operation", "single '}' encountered in format string");
        }
        if (c != '{') { out += c; continue; }
        if (i + 1 < fmt.size() && fmt[i + 1] == '{') { out += '{'; ++i; continue; }
        size_t close = fmt.find('}', i);
        if (close == std::string::npos) fail("invalid operation", "single '{' encountered in format string");
        std::string field = fmt.substr(i + 1, close - i - 1);
        // Moves to the closing brace; the loop's own ++i then steps behind it.
        i = close;
        std::string spec, conv;
        // The specification is cut off first, so that a '!' used as its fill character is not
        // taken for the start of a conversion.
        if (size_t colon = field.find(':'); colon != std::string::npos) { spec = field.substr(colon + 1); field.resize(colon); }
        if (size_t bang = field.find('!'); bang != std::string::npos) { conv = field.substr(bang + 1); field.resize(bang); }
        size_t name_end = field.find_first_of(".[");
        std::string head = field.substr(0, name_end);
        Value v;
        // An empty name takes the next positional argument, so "{} {}" reads arguments 0 and 1. A
        // numbered field reads its argument without moving this counter.
        if (head.empty()) {
            if (auto_index >= args.positional.size()) fail("invalid operation", "replacement index " + std::to_string(auto_index) + " out of range for positional args tuple");
            v = args.positional[auto_index++];
        } else if (std::all_of(head.begin(), head.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); })) {
            size_t k = std::stoul(head);
            if (k >= args.positional.size()) fail("invalid operation", "replacement index " + head + " out of range for positional args tuple");
            v = args.positional[k];
        } else {
            const Value* kv = args.keyword(head);
            if (!kv) fail("invalid operation", "no keyword argument '" + head + "' for format");
            v = *kv;
        }
        // .attr and [key] after the name
        for (size_t p = name_end; p != std::string::npos && p < field.size();) {
            if (field[p] == '.') {
                size_t e = field.find_first_of(".[", p + 1);
                // The part runs to the next '.' or '[' or to the end of the field. With no further
                // part `e` is npos, and assigning it to `p` ends the loop.
                v = r.get_attr(v, field.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1));
                p = e;
            } else {
                size_t e = field.find(']', p);
                if (e == std::string::npos) fail("invalid operation", "missing ']' in format string");
                std::string key = field.substr(p + 1, e - p - 1);
                // A key of digits alone is an integer index and anything else a text key, both
                // without quotes: "{0[2]}" asks for item 2 and "{0[id]}" for the key "id".
                bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); });
                Value index = Value::string(key);
                if (digits) {
                    size_t at = 0;
                    auto n = format_count(key, at);
                    if (!n) fail("invalid operation", "Too many decimal digits in format string");
                    index = Value::integer(*n);
                }
                v = r.get_item(v, index);
                p = e + 1;
            }
        }
        if (conv == "r") {
            std::string rep;
            append_repr(rep, v);
            v = Value::string(rep);
        } else if (conv == "s") {
            v = Value::string(to_text(v));
        }
        Spec sp = parse_format_spec(spec);
        // Must run before format_value(), which is where the padding and the digits are built. The
        // check after it covers the sum of all fields so far.
        check_spec_size(r, sp, v);
        out += format_value(v, sp);
        r.check_size(out.size());
    }
    return Value::string(std::move(out));
}

// ---- methods ----

Value string_method(Renderer& r, const Value& self, const std::string& name, CallArgs& a, bool& found) {
    // Finds the method by comparing names one after another and leaves `found` as call_method()
    // set it, to true, unless no name matches. A method added here must also be listed in
    // has_method(), which answers for the same names.
    const std::string& s = self.str();
    auto sig = [&](size_t n, std::initializer_list<std::string_view> kws = {}) { check_arity("str." + name + "()", a, n, kws); };
    if (name == "strip" || name == "lstrip" || name == "rstrip") {
        sig(1);
        const Value& chars = arg(a, 0, "", kNone);
        std::string set = chars.is_none() ? std::string() : str_arg(chars, name);
        // A null set asks py_strip() for its white space default. The pointer keeps that case
        // apart from a set that was given but is empty.
        return Value::string(py_strip(s, name != "rstrip", name != "lstrip", chars.is_none() ? nullptr : &set));
    }
    if (name == "split" || name == "rsplit") {
        sig(2, {"sep", "maxsplit"});
        const Value& sep = arg(a, 0, "sep", kNone);
        // -1 means no limit. The kNone default is never used, since arg() is called only when the
        // argument is there; a maxsplit given as none therefore fails in int_arg().
        int64_t maxsplit = a.positional.size() > 1 || a.keyword("maxsplit") ? int_arg(arg(a, 1, "maxsplit", kNone), name) : -1;
        if (sep.is_none()) {
            if (name == "rsplit" && maxsplit >= 0) {
                // rsplit on white space from the right
                auto all = py_split_whitespace(s, -1);
                // With few enough words the limit has no effect, and the plain split is the answer
                // from either side.
                if (int64_t(all.size()) <= maxsplit + 1) return strings(all);
                // Splitting from the right is done by splitting the reversed text from the left,
                // then turning each part and their order back. For "a b c" and a limit of 1, the
                // reversed "c b a" splits into "c" and "b a", which become "a b" and "c".
                auto rev = py_split_whitespace(std::string(s.rbegin(), s.rend()), maxsplit);
                std::vector<std::string> out;
                for (auto it = rev.rbegin(); it != rev.rend(); ++it) out.emplace_back(it->rbegin(), it->rend());
                return strings(out);
            }
            return strings(py_split_whitespace(s, maxsplit));
        }
        const std::string& sp = str_arg(sep, name);
        if (sp.empty()) fail("invalid operation", "empty separator");
        return strings(name == "split" ? py_split(s, sp, maxsplit) : py_rsplit(s, sp, maxsplit));
    }
    if (name == "splitlines") {
        sig(1, {"keepends"});
        return strings(py_splitlines(s, truthy(arg(a, 0, "keepends", kNone))));
    }
    if (name == "startswith" || name == "endswith") {
        sig(3);
        if (a.positional.empty()) fail("type error", name + "() takes at least 1 argument (0 given)");
        std::string window = s;
        if (a.positional.size() > 1) {
            auto cps = utf8_decode(s);
            int64_t n = int64_t(cps.size());
            int64_t b = int_arg(a.positional[1], name), e = a.positional.size() > 2 ? int_arg(a.positional[2], name) : n;
            // Negative positions count from the end, and those still negative after that are moved
            // to 0: for a text of 5 characters, -2 is 3 and -9 is 0.
            if (b < 0) b = std::max<int64_t>(0, b + n);
            if (e < 0) e = std::max<int64_t>(0, e + n);
            e = std::min(e, n);
            window.clear();
            for (int64_t i = b; i < e; ++i) utf8_append(window, cps[size_t(i)]);
            // A start past the end never matches, not even the empty text: "abc".startswith("", 4)
            // is false while a start of 3 gives true. Without this test the empty window would
            // match the empty prefix.
            if (b > n) return Value::boolean(false);
        }
        return Value::boolean(prefix_test(window, a.positional[0], name == "endswith", name));
    }
    if (name == "find" || name == "rfind" || name == "index" || name == "rindex") {
        sig(3);
        if (a.positional.empty()) fail("type error", name + "() takes at least 1 argument (0 given)");
        int64_t b = a.positional.size() > 1 ? int_arg(a.positional[1], name) : 0;
        // INT64_MAX stands for the end of the text when no end is given.
        int64_t e = a.positional.size() > 2 ? int_arg(a.positional[2], name) : INT64_MAX;
        // The first letter of the name picks the direction: 'r' for rfind and rindex. A miss comes
        // back negative; find returns it as it is, and index turns it into an error below.
        int64_t hit = py_find(s, str_arg(a.positional[0], name), name[0] == 'r', b, e);
        if (hit < 0 && (name == "index" || name == "rindex")) fail("invalid operation", "substring not found");
        return Value::integer(hit);
    }
    if (name == "count") {
        sig(1);
        if (a.positional.empty()) fail("type error", "count() takes at least 1 argument (0 given)");
        return Value::integer(py_count(s, str_arg(a.positional[0], name)));
    }
    if (name == "replace") {
        sig(3, {"count"});
        if (a.positional.size() < 2) fail("type error", "replace() takes at least 2 arguments");
        // A negative count replaces every occurrence, so -1 is the value for a count that was not
        // given.
        int64_t count = a.positional.size() > 2 || a.keyword("count") ? int_arg(arg(a, 2, "count", kNone), name) : -1;
        std::string out = py_replace(s, str_arg(a.positional[0], name), str_arg(a.positional[1], name), count);
        r.check_size(out.size());
        return Value::string(std::move(out));
    }
    if (name == "join") {
        sig(1);
        if (a.positional.empty()) fail("type error", "join() takes exactly one argument (0 given)");
        std::string out;
        bool first = true;
        for (auto& item : r.iterate(a.positional[0])) {
            // The method refuses items that aren't strings, unlike the join filter further down,
            // which writes any item as text.
            if (!item.is_string())
                fail("type error", "sequence item: expected str instance, " + std::string(type_name(item)) + " found");
            if (!first) out += s;
            first = false;
            out += item.str();
            // Checked after each item, so that a long sequence stops soon after the limit and not
            // once the whole text is built.
            r.check_size(out.size());
        }
        return Value::string(std::move(out));
    }
    if (name == "upper") { sig(0); return Value::string(py_upper(s)); }
    if (name == "lower") { sig(0); return Value::string(py_lower(s)); }
    if (name == "title") { sig(0); return Value::string(py_title(s)); }
    if (name == "capitalize") { sig(0); return Value::string(py_capitalize(s)); }
    if (name == "format") return str_format(r, s, a);
    if (name == "isalnum") { sig(0); return Value::boolean(py_is(s, 'n')); }
    if (name == "isalpha") { sig(0); return Value::boolean(py_is(s, 'a')); }
    if (name == "isascii") { sig(0); return Value::boolean(py_is(s, 'A')); }
    if (name == "isdigit" || name == "isdecimal") { sig(0); return Value::boolean(py_is(s, 'd')); }
    if (name == "isnumeric") { sig(0); return Value::boolean(py_is(s, 'N')); }
    if (name == "isspace") { sig(0); return Value::boolean(py_is(s, 's')); }
    if (name == "islower") { sig(0); return Value::boolean(py_islower(s)); }
    if (name == "isupper") { sig(0); return Value::boolean(py_isupper(s)); }
    found = false;
    return Value();
}

// The results of items, keys and values are filled from the map's entries during this call, in the
// order they are stored. Their IterKind is not Generator, which is why length_of() can count them.
Value map_method(Renderer&, const Value& self, const std::string& name, CallArgs& a, bool& found) {
    auto& m = self.entries();
    if (name == "items") {
        check_arity("dict.items()", a, 0);
        std::vector<Value> out;
        out.reserve(m.items.size());
        for (auto& [k, v] : m.items) out.push_back(Value::list({k, v}, true));
        return Value::iter(std::move(out), IterKind::Items);
    }
    if (name == "keys" || name == "values") {
        check_arity("dict." + name + "()", a, 0);
        std::vector<Value> out;
        out.reserve(m.items.size());
        for (auto& [k, v] : m.items) out.push_back(name == "keys" ? k : v);
        return Value::iter(std::move(out), name == "keys" ? IterKind::Keys : IterKind::Values);
    }
    if (name == "get") {
        check_arity("dict.get()", a, 2);
        if (a.positional.empty()) fail("type error", "get expected at least 1 argument, got 0");
        if (const Value* v = m.find(a.positional[0])) return *v;
        // A missing key gives none unless a second argument says otherwise, not an undefined
        // value.
        return a.positional.size() > 1 ? a.positional[1] : Value::none();
    }
    found = false;
    return Value();
}

// One loop serves both names: index returns at the first equal item, count goes through to the
// end. So a miss falls out of the loop, and for index that is the error below.
Value list_method(Renderer&, const Value& self, const std::string& name, CallArgs& a, bool& found) {
    if (name == "count" || name == "index") {
        check_arity(name + "()", a, 1);
        if (a.positional.empty()) fail("type error", name + "() takes exactly one argument (0 given)");
        int64_t n = 0;
        for (size_t i = 0; i < self.items().size(); ++i) {
            if (equal(self.items()[i], a.positional[0])) {
                if (name == "index") return Value::integer(int64_t(i));
                ++n;
            }
        }
        if (name == "index") fail("invalid operation", "the value is not in the list");
        return Value::integer(n);
    }
    found = false;
    return Value();
}

}  // namespace

// Tells whether call_method() would know a name, without calling it. The three lists repeat the
// names that string_method(), map_method() and list_method() compare with and have to change
// together with them; the attr filter relies on this for maps.
bool has_method(const Value& obj, std::string_view name) {
    static const std::vector<std::string_view> str_methods = {
        "strip", "lstrip", "rstrip", "split", "rsplit", "splitlines", "startswith", "endswith", "find", "rfind",
        "index", "rindex", "count", "replace", "join", "upper", "lower", "title", "capitalize", "format",
        "isalnum", "isalpha", "isascii", "isdigit", "isdecimal", "isnumeric", "islower", "isupper", "isspace"};
    static const std::vector<std::string_view> map_methods = {"items", "keys", "values", "get"};
    static const std::vector<std::string_view> list_methods = {"count", "index"};
    const std::vector<std::string_view>* names = nullptr;
    if (obj.is_string()) names = &str_methods;
    else if (obj.is_map()) names = &map_methods;
    else if (obj.is_list()) names = &list_methods;
    if (!names) return false;
    return std::find(names->begin(), names->end(), name) != names->end();
}

// Chooses the method table by the kind of the object. `found` tells the caller whether the name
// exists, since an undefined return value alone could not: the table functions only ever set it to
// false, so it has to be true beforehand.
Value call_method(Renderer& r, const Value& obj, const std::string& name, CallArgs& args, bool& found) {
    found = true;
    if (obj.is_string()) return string_method(r, obj, name, args, found);
    if (obj.is_map()) return map_method(r, obj, name, args, found);
    if (obj.is_list()) return list_method(r, obj, name, args, found);
    found = false;
    return Value();
}

// The % operator on a text, also used by the format filter and by tests that follow Python's % on
// strings. A tuple supplies one value for each conversion, another value counts as a single one,
// and a map switches to conversions by name such as %(name)s. `next` is the first value not used
// yet.
Value percent_format(Renderer& r, const std::string& fmt, const Value& args) {
    std::vector<Value> values;
    bool by_name = false;
    if (args.kind == Kind::Tuple) values = args.items();
    else values.push_back(args);
    if (args.is_map()) by_name = true;
    size_t next = 0;
    std::string out;
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') { out += c; continue; }
        if (++i >= fmt.size()) fail("invalid operation", "incomplete format");
        if (fmt[i] == '%') { out += '%'; continue; }
        Value v;
        bool have = false;
        if (fmt[i] == '(') {
            size_t close = fmt.find(')', i);
            if (close == std::string::npos) fail("invalid operation", "incomplete format key");
            // Only a map can answer a named conversion. The value found is marked with `have`, so
            // that none is taken from the list below.
            if (!by_name) fail("type error", "format requires a mapping");
            std::string key = fmt.substr(i + 1, close - i - 1);
            const Value* found = args.entries().find(std::string_view(key));
            if (!found) fail("invalid operation", "no key '" + key + "' for the format");
            v = *found;
            have = true;
            i = close + 1;
        }
        Spec sp;
        for (; i < fmt.size() && std::string_view("-+ #0").find(fmt[i]) != std::string_view::npos; ++i) {
            // '-' wins over '0' whatever their order, by the reset of `zero` further down, and '+'
            // wins over a space whichever comes first.
            if (fmt[i] == '-') sp.align = '<';
            else if (fmt[i] == '+') sp.sign = '+';
            else if (fmt[i] == ' ') { if (sp.sign != '+') sp.sign = ' '; }
            else if (fmt[i] == '#') sp.alt = true;
            else sp.zero = true;
        }
        auto number = [&](int& target, const char* too_big) {
            // A '*' takes the number from the values instead of the format. Width, precision and
            // value are taken in that order: "%*.*f" with (8, 2, 3.14159) has width 8 and
            // precision 2 and gives 3.14 with four spaces before it.
            if (i < fmt.size() && fmt[i] == '*') {
                if (next >= values.size()) fail("type error", "not enough arguments for format string");
                int64_t n = int_arg(values[next++], "%*");
                if (n > INT32_MAX || n < -INT32_MAX) fail("invalid operation", too_big);
                target = int(n);
                ++i;
                return;
            }
            if (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
                auto n = format_count(fmt, i);
                if (!n) fail("invalid operation", too_big);
                target = *n;
            }
        };
        number(sp.width, "width too big");
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            // Set before the digits are read, because a point without digits means precision 0:
            // "%.f" writes no decimals.
            sp.precision = 0;
            number(sp.precision, "precision too big");
        }
        if (i >= fmt.size()) fail("invalid operation", "incomplete format");
        char type = fmt[i];
        if (!have) {
            if (by_name) fail("type error", "format requires a mapping");
            if (next >= values.size()) fail("type error", "not enough arguments for format string");
            v = values[next++];
        }
        if (sp.align == '<') sp.zero = false;
        if (!sp.align) sp.align = 0;
        // For the text conversions an empty text stands in for the value, so that a precision,
        // which only cuts there, isn't checked as a count of digits even when the value is a
        // number.
        check_spec_size(r, sp, type == 's' || type == 'r' || type == 'a' ? Value::string("") : v);
        switch (type) {
        case 's':
        case 'r':
        case 'a': {
            std::string s;
            if (type == 's') s = to_text(v);
            else append_repr(s, v);
            Spec ss = sp;
            // The text is ready at this point, and format_value() has no 'r' or 'a' code, so the
            // type is cleared. In % texts go to the right by default ("%5s" of "ab" has three
            // spaces in front), whereas str.format puts them to the left.
            ss.type = 0;
            if (!ss.align) ss.align = '>';
            out += format_value(Value::string(s), ss);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
            if (!v.is_number()) {
                if (v.is_undefined()) fail_undefined(v);
                fail("type error", std::string("%") + type + " format: a real number is required, not " + std::string(type_name(v)));
            }
            Spec ns = sp;
            // 'i' and 'u' are other names for 'd', the only one of the three that the code below
            // has to know.
            ns.type = type == 'u' || type == 'i' ? 'd' : type;
            if (ns.zero && !ns.align) ns.fill = '0';
            else ns.zero = false;
            // The decimal codes drop the fraction of a float, 3.9 becoming 3, while the codes for
            // other bases and for characters refuse a float in the next branch.
            if (ns.type == 'd' && v.kind == Kind::Float) {
                out += format_number(Value::integer(whole_part(v.f)), ns);
            } else if ((ns.type == 'x' || ns.type == 'X' || ns.type == 'o' || ns.type == 'c') && v.kind == Kind::Float) {
                fail("type error", std::string("%") + type + " format: an integer is required, not float");
            } else {
                out += format_number(v.kind == Kind::Bool ? Value::integer(v.b) : v, ns);
            }
            break;
        }
        default: fail("invalid operation", std::string("unsupported format character '") + type + "'");
        }
        r.check_size(out.size());
    }
    // Python lets a lone argument that can be indexed (a list, a map) go unused.
    bool indexable = args.kind != Kind::Tuple && !args.is_string() && (args.is_list() || args.is_map() || args.is_undefined());
    // Values left over are an error for a tuple or a plain value: "%s" with (1, 2) fails, and so
    // does a text without conversions given the number 1.
    if (!by_name && !indexable && next < values.size())
        fail("type error", "not all arguments converted during string formatting");
    return Value::string(std::move(out));
}

// ---- JSON ----

static void json_string(std::string& out, const std::string& s, bool ensure_ascii) {
    out += '"';
    auto escape = [&](uint32_t unit) {
        static const char hex[] = "0123456789abcdef";
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(unit >> shift) & 0xf];
    };
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = s[i];
        switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\t': out += "\\t"; continue;
        case '\n': out += "\\n"; continue;
        case '\f': out += "\\f"; continue;
        case '\r': out += "\\r"; continue;
        default: break;
        }
        // Control characters without a short form are always escaped, as JSON demands. 0x7f is
        // plain ASCII that JSON allows, and is escaped only when ensure_ascii asks for it, as
        // Python does.
        if (c < 0x20 || (ensure_ascii && c == 0x7f)) {
            escape(c);
        } else if (!ensure_ascii || c < 0x80) {
            out += char(c);
        } else {
            // One character, written as Python does: \u escapes, a surrogate pair past U+FFFF.
            size_t n = 1;
            while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xc0) == 0x80) ++n;
            uint32_t cp = utf8_decode(s.substr(i, n)).front();
            // The loop above found how many continuation bytes (10xxxxxx) belong to this
            // character; this skips them, and the loop's ++i skips the first byte.
            i += n - 1;
            if (cp >= 0x10000) {
                // The 20 bits above 0x10000 are divided into two halves of ten. U+1F600 leaves
                // 0xf600: the upper bits give 0xd83d and the lower ones 0xde00.
                escape(0xd800 + ((cp - 0x10000) >> 10));
                escape(0xdc00 + ((cp - 0x10000) & 0x3ff));
            } else {
                escape(cp);
            }
        }
    }
    out += '"';
}

namespace {
// Declared ahead because write_json() sorts keys with it, while its definition stands with the
// filters below.
void sort_values(std::vector<Value>& items, const std::vector<Value>& keys_in, bool reverse);
}

// Appends the JSON form of one value and calls itself for the members of lists and maps, with
// `depth` counting the levels. The limits on depth and length are tested on entry, so they hold
// for each nested value before any of it is written. A namespace is written like a map, a tuple or
// iterator like a list.
static void write_json(std::string& out, const Value& v, const JsonStyle& style, int depth) {
    if (depth > 256) fail("limit reached", "tojson: the value nests deeper than 256 levels");
    if (out.size() > style.max_bytes)
        fail("limit reached", "tojson: the text grew longer than " + std::to_string(style.max_bytes) + " bytes");
    auto newline = [&](int d) {
        out += '\n';
        // The indentation loop watches the length as well, since a long indent string repeated for
        // a deep level can add a lot between two entry checks.
        for (int k = 0; k < d && out.size() <= style.max_bytes; ++k) out += *style.indent;
    };
    switch (v.kind) {
    case Kind::Undefined:
    case Kind::None: out += "null"; return;
    case Kind::Bool: out += v.b ? "true" : "false"; return;
    case Kind::Int: append_text(out, v); return;
    case Kind::Float:
        // NaN and the infinities are written with the names Python uses, though standard JSON has
        // no form for them.
        if (std::isnan(v.f)) out += "NaN";
        else if (std::isinf(v.f)) out += v.f < 0 ? "-Infinity" : "Infinity";
        else append_text(out, v);
        return;
    case Kind::String: json_string(out, v.str(), style.ensure_ascii); return;
    case Kind::List:
    case Kind::Tuple:
    case Kind::Iter:
    case Kind::Map:
    case Kind::Namespace: {
        bool is_map = v.kind == Kind::Map || v.kind == Kind::Namespace;
        const auto* entries = v.kind == Kind::Map ? &v.entries().items : v.kind == Kind::Namespace ? &v.ns().attrs.items : nullptr;
        size_t n = is_map ? entries->size() : v.items().size();
        out += is_map ? '{' : '[';
        if (n == 0) {
            // An empty container is closed at once, so that it stays "[]" or "{}" even when an
            // indent is set.
            out += is_map ? '}' : ']';
            return;
        }
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; ++i) order[i] = i;
        if (is_map && style.sort_keys) {
            // Sorts the positions 0 to n - 1 by their keys instead of moving the entries, which
            // belong to the value and are only read. Keys b, a give positions 1, 0, and `order`
            // then leads the output loop. Keys that can't be compared with each other fail in
            // sort_values().
            std::vector<Value> positions, keys;
            for (size_t i = 0; i < n; ++i) {
                positions.push_back(Value::integer(int64_t(i)));
                keys.push_back((*entries)[i].first);
            }
            sort_values(positions, keys, false);
            for (size_t i = 0; i < n; ++i) order[i] = size_t(positions[i].i);
        }
        // A separator that was set is used as it is. Otherwise an indent drops the space after the
        // comma, because a line break follows and the space would trail at the end of the line.
        std::string_view item_separator = style.item_separator ? std::string_view(*style.item_separator)
                                         : style.indent ? std::string_view(",") : std::string_view(", ");
        for (size_t i = 0; i < n; ++i) {
            if (i) out += item_separator;
            if (style.indent) newline(depth + 1);
            if (is_map) {
                // JSON keys have to be strings, so a key of another kind is written as its text:
                // the integer 1 becomes "1".
                json_string(out, to_text((*entries)[order[i]].first), style.ensure_ascii);
                out += style.key_separator;
                write_json(out, (*entries)[order[i]].second, style, depth + 1);
            } else {
                write_json(out, v.items()[i], style, depth + 1);
            }
        }
        if (style.indent) newline(depth);
        out += is_map ? '}' : ']';
        return;
    }
    default: fail("invalid operation", "tojson: a value JSON has no form for");
    }
}

std::string to_json(const Value& v, const JsonStyle& style) {
    std::string out;
    write_json(out, v, style, 0);
    return out;
}

std::string to_json(const Value& v, int indent) {
    JsonStyle style;
    // A negative indent keeps everything on one line, while 0 still breaks lines, only without
    // spaces in front, because an indent that is set but empty counts as an indent.
    if (indent >= 0) style.indent = std::string(size_t(indent), ' ');
    return to_json(v, style);
}

// ---- filters and tests ----

namespace {

// The getter of `attribute=` arguments: dotted paths, integer parts as indices.
Value attr_path(Renderer& r, const Value& v, const Value& attribute) {
    // An integer is used as an index directly and not read as a path.
    if (attribute.kind == Kind::Int) return r.get_item(v, attribute);
    std::string path = to_text(attribute);
    Value cur = v;
    size_t start = 0;
    while (true) {
        size_t dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        // A part made of digits becomes an integer index: "parts.0.text" looks up "parts", then
        // item 0, then "text".
        bool digits = !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
        cur = r.get_item(cur, digits ? Value::integer(std::stoll(part)) : Value::string(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
        // Stops at the first part that is missing and returns that undefined value, so a path
        // through a missing entry gives an undefined result here without a lookup on it.
        if (cur.is_undefined()) break;
    }
    return cur;
}

// The key is used for comparing only; callers keep the item itself, so its capitals survive in the
// output.
Value sort_key(const Value& v, bool case_sensitive) {
    if (!case_sensitive && v.is_string()) return Value::string(py_lower(v.str()));
    return v;
}

// Orders `items` by the keys at the same positions, so the two vectors must be of equal length.
// Only positions are sorted and the items are copied over at the end, which leaves `items` as it
// was if a comparison fails.
void sort_values(std::vector<Value>& items, const std::vector<Value>& keys_in, bool reverse) {
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        bool ok;
        int c = compare(keys_in[a], keys_in[b], ok);
        if (!ok) {
            if (keys_in[a].is_undefined()) fail_undefined(keys_in[a]);
            if (keys_in[b].is_undefined()) fail_undefined(keys_in[b]);
            fail("type error", "'<' not supported between instances of '" + std::string(type_name(keys_in[a])) +
                                   "' and '" + std::string(type_name(keys_in[b])) + "'");
        }
        // Reversed order is a comparison the other way round, not a sorted list turned over, so
        // items with equal keys keep their first order in both directions: keys 1, 2, 2 reversed
        // give the second item, the third, then the first.
        return reverse ? c > 0 : c < 0;
    });
    std::vector<Value> out;
    out.reserve(items.size());
    for (auto i : order) out.push_back(items[i]);
    items = std::move(out);
}

// Python's len(): characters for a text, entries for a map. An undefined value has length 0. A
// generator has none, though its items are already held here, because Python refuses it; the
// truncate filter calls this just for such refusals.
Value length_of(const Value& v) {
    switch (v.kind) {
    case Kind::Undefined: return Value::integer(0);
    case Kind::String: return Value::integer(int64_t(utf8_length(v.str())));
    case Kind::List:
    case Kind::Tuple: return Value::integer(int64_t(v.items().size()));
    case Kind::Map: return Value::integer(int64_t(v.entries().items.size()));
    case Kind::Loop: return Value::integer(int64_t(v.loop().items->size()));
    case Kind::Iter:
        if (v.list_object().iter_kind != IterKind::Generator) return Value::integer(int64_t(v.items().size()));
        fail("type error", "object of type 'generator' has no len()");
    default: fail("type error", "object of type '" + std::string(type_name(v)) + "' has no len()");
    }
}

// Reads a whole text as a decimal integer the way Python's int() does, with white space around it,
// a sign and underscores allowed. Returns false instead of failing, also when the number doesn't
// fit 64 bits, and the caller then chooses what to do.
bool parse_python_int(std::string s, int64_t& out) {
    s = py_strip(s, true, true, nullptr);
    std::string clean;
    for (size_t i = 0; i < s.size(); ++i) {
        // An underscore is dropped only between two digits, so "1_000" is 1000. In "_1" or "1__0"
        // it stays in the text and the digit check below refuses it.
        if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 1])))
            continue;
        clean += s[i];
    }
    if (clean.empty()) return false;
    size_t k = clean[0] == '+' || clean[0] == '-' ? 1 : 0;
    if (k == clean.size()) return false;
    for (size_t i = k; i < clean.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(clean[i]))) return false;
    // strtoll() reports a number out of range only through errno and never clears it, so an old
    // error would otherwise be taken for a new one.
    errno = 0;
    out = std::strtoll(clean.c_str(), nullptr, 10);
    return errno == 0;
}

bool parse_python_float(std::string s, double& out) {
    s = py_strip(s, true, true, nullptr);
    if (s.empty()) return false;
    std::string lower = py_lower(s);
    size_t k = lower[0] == '+' || lower[0] == '-' ? 1 : 0;
    std::string body = lower.substr(k);
    // The named values are handled here, in any mix of capitals, because the character check below
    // lets no other letter than 'e' through.
    if (body == "inf" || body == "infinity" || body == "nan") {
        out = body == "nan" ? NAN : (lower[0] == '-' ? -INFINITY : INFINITY);
        return true;
    }
    // strtod() accepts forms that Python's float() refuses, such as hexadecimal "0x10". Keeping to
    // these characters shuts them out before it is called.
    for (char c : body)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == '+' || c == '-' || c == '_')) return false;
    char* end = nullptr;
    std::string clean;
    for (char c : s)
        if (c != '_') clean += c;
    out = std::strtod(clean.c_str(), &end);
    // The number must reach to the end of the text: "1.5e" or "1-2" leaves something unread and is
    // refused.
    return end && *end == 0;
}

// Common part of select, reject, selectattr and rejectattr. With `by_attr` the first argument is
// the attribute, then come the test's name and its own arguments: selectattr("role", "equalto",
// "user") tests the role of each item with equalto and "user". `keep` is the outcome that lets an
// item stay.
std::vector<Value> select_items(Renderer& r, const Value& seq, CallArgs& a, bool by_attr, bool keep) {
    std::vector<Value> out;
    if (!truthy(seq)) return out;  // Python Jinja skips empty and false values without iterating
    size_t first = 0;
    Value attribute;
    if (by_attr) {
        if (a.positional.empty()) fail("type error", "selectattr wants an attribute name");
        attribute = a.positional[0];
        first = 1;
    }
    std::string test;
    CallArgs test_args;
    if (a.positional.size() > first) {
        test = str_arg(a.positional[first], "the test name");
        test_args.positional.assign(a.positional.begin() + long(first) + 1, a.positional.end());
        test_args.keywords = a.keywords;
    }
    for (auto& item : r.iterate(seq)) {
        Value subject = by_attr ? attr_path(r, item, attribute) : item;
        // Without a test name the value's truth decides. The attribute is only tested: what goes
        // into the result is the whole item.
        bool pass = test.empty() ? truthy(subject) : r.apply_test(test, subject, test_args);
        if (pass == keep) out.push_back(item);
    }
    return out;
}

// Python Jinja's generator filters fail only when their result is consumed.
template <class Make>
Value lazily(Make make) {
    // `make` runs right away, not when the result is read; only its error is put off, stored in an
    // empty iterator. Since it has finished before this returns, callers may capture their locals
    // and arguments by reference.
    try {
        return Value::iter(make());
    } catch (const TemplateError& e) {
        // A limit has to stop the render at once. Stored in the iterator, it would go unnoticed if
        // the template never read the result.
        if (e.error.kind == "limit reached") throw;
        Value v = Value::iter({});
        v.list_object().pending_kind = e.error.kind;
        v.list_object().pending_message = e.error.message;
        return v;
    }
}

Value select_like(Renderer& r, const Value& seq, CallArgs& a, bool by_attr, bool keep) {
    return lazily([&] { return select_items(r, seq, a, by_attr, keep); });
}


// Escapes each character on its own and knows nothing of earlier escaping, so "&lt;" becomes
// "&amp;lt;" on a second pass.
std::string html_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Rounds in one of three ways. The common method returns integers and bools as integers, whatever
// the precision; ceil and floor work on a scaled double and return a float for an integer too.
Value do_round(const Value& v, int64_t precision, const std::string& method) {
    if (!v.is_number()) {
        if (v.is_undefined()) fail_undefined(v);
        fail("type error", "type " + std::string(type_name(v)) + " doesn't define __round__ method");
    }
    double x = v.kind == Kind::Float ? v.f : v.kind == Kind::Bool ? double(v.b) : double(v.i);
    // Python rounds an integer to itself.
    if (method == "common" && v.kind != Kind::Float) return Value::integer(v.kind == Kind::Bool ? v.b : v.i);
    if (method == "common") {
        if (std::isinf(x) || std::isnan(x)) return Value::floating(x);
        if (precision < 0 || precision > 300) precision = std::clamp<int64_t>(precision, 0, 300);
        char buf[400];
        // Rounding goes through decimal text, so it is decided by the exact value of the double:
        // 2.675 is stored slightly below that number, and with two decimals it gives 2.67.
        std::snprintf(buf, sizeof buf, "%.*f", int(precision), x);
        return Value::floating(std::strtod(buf, nullptr));
    }
    // Moves the wanted decimals in front of the point, rounds and moves them back: ceil of 1.234
    // with precision 2 turns 123.4 into 124 and gives 1.24.
    double scale = std::pow(10.0, double(precision));
    double y = method == "ceil" ? std::ceil(x * scale) / scale : std::floor(x * scale) / scale;
    if (method != "ceil" && method != "floor") fail("invalid operation", "method must be common, ceil or floor");
    return Value::floating(y);
}

}  // namespace

// Registers the globals, filters and tests by name in the environment. Each one checks its
// arguments with check_arity(), reads them with arg() and returns a new value or one it was given.
// The renderer comes along for what depends on the running template: iterating, looking up
// attributes, calling other filters and tests, and the limits.
void add_builtins(Environment& env) {
    using A = CallArgs;
    using R = Renderer;

    // --- globals ---
    env.add_global("range", [](R& r, A& a) -> Value {
        check_arity("range", a, 3);
        if (a.positional.empty()) fail("type error", "range expected at least 1 argument, got 0");
        int64_t start = 0, stop, step = 1;
        if (a.positional.size() == 1) stop = int_arg(a.positional[0], "range");
        else {
            start = int_arg(a.positional[0], "range");
            stop = int_arg(a.positional[1], "range");
            if (a.positional.size() > 2) step = int_arg(a.positional[2], "range");
        }
        if (step == 0) fail("invalid operation", "range() arg 3 must not be zero");
        // Divides rounding up, with a positive divisor in both directions: range(0, 10, 3) has (10
        // - 0 + 3 - 1) / 3 = 4 items, 0 3 6 9, and range(10, 0, -3) has 4 as well, 10 7 4 1. A
        // range that runs the wrong way is empty.
        int64_t count = step > 0 ? (stop > start ? (stop - start + step - 1) / step : 0)
                                 : (start > stop ? (start - stop - step - 1) / -step : 0);
        // The limit is tested on the computed count, before memory for the items is reserved.
        if (count > r.env.limits.max_range)
            fail("limit reached", "range() of " + std::to_string(count) + " items; at most " +
                                      std::to_string(r.env.limits.max_range) + " are allowed");
        std::vector<Value> out;
        out.reserve(size_t(count));
        for (int64_t i = 0; i < count; ++i) out.push_back(Value::integer(start + i * step));
        return Value::list(std::move(out));
    });
    env.add_global("namespace", [](R& r, A& a) -> Value {
        auto ns = std::make_shared<NamespaceObject>();
        // The renderer's list shares ownership, so a namespace lives at least as long as it stays
        // in that list, even when no template variable holds it.
        r.namespaces.push_back(ns);
        for (auto& p : a.positional) {
            if (!p.is_map()) fail("type error", "namespace() takes mappings or keyword arguments");
            for (auto& [k, v] : p.entries().items) ns->attrs.set(k, v);
        }
        for (auto& [k, v] : a.keywords) ns->attrs.set(Value::string(k), v);
        Value v;
        v.kind = Kind::Namespace;
        v.heap = ns;
        return v;
    });
    env.add_global("dict", [](R&, A& a) -> Value {
        MapObject m;
        for (auto& p : a.positional) {
            if (!p.is_map()) fail("type error", "dict() takes a mapping or keyword arguments");
            for (auto& [k, v] : p.entries().items) m.set(k, v);
        }
        for (auto& [k, v] : a.keywords) m.set(Value::string(k), v);
        return Value::map(std::move(m));
    });

    // --- filters ---
    auto length = [](R&, const Value& v, A& a) -> Value {
        check_arity("length", a, 0);
        return length_of(v);
    };
    env.add_filter("length", length);
    env.add_filter("count", length);
    auto dflt = [](R&, const Value& v, A& a) -> Value {
        check_arity("default", a, 2, {"default_value", "boolean"});
        static const Value empty = Value::string("");
        const Value& d = arg(a, 0, "default_value", empty);
        bool boolean = truthy(arg(a, 1, "boolean", kNone));
        // By default only an undefined value is replaced: 0, "" and none pass through. With
        // boolean set, every value that counts as false is replaced, so 0|default(5) is 0 and
        // 0|default(5, true) is 5.
        if (v.is_undefined() || (boolean && !truthy(v))) return d;
        return v;
    };
    env.add_filter("default", dflt);
    env.add_filter("d", dflt);
    env.add_filter("string", [](R&, const Value& v, A& a) -> Value {
        check_arity("string", a, 0);
        return v.is_string() ? v : Value::string(to_text(v));
    });
    // Strings carry no mark of being escaped in this engine, so this does the same as the string
    // filter, an escape after it still escapes, and the "escaped" test below answers false.
    env.add_filter("safe", [](R&, const Value& v, A& a) -> Value {
        check_arity("safe", a, 0);
        return v.is_string() ? v : Value::string(to_text(v));
    });
    auto escape = [](R&, const Value& v, A& a) -> Value {
        check_arity("escape", a, 0);
        return Value::string(html_escape(to_text(v)));
    };
    env.add_filter("escape", escape);
    env.add_filter("e", escape);
    env.add_filter("upper", [](R&, const Value& v, A& a) -> Value {
        check_arity("upper", a, 0);
        return Value::string(py_upper(to_text(v)));
    });
    env.add_filter("lower", [](R&, const Value& v, A& a) -> Value {
        check_arity("lower", a, 0);
        return Value::string(py_lower(to_text(v)));
    });
    env.add_filter("capitalize", [](R&, const Value& v, A& a) -> Value {
        check_arity("capitalize", a, 0);
        return Value::string(py_capitalize(to_text(v)));
    });
    env.add_filter("title", [](R&, const Value& v, A& a) -> Value {
        check_arity("title", a, 0);
        // Words begin after runs of "-", white space, and opening brackets: each word's first
        // character upper-cased, the rest lower-cased.
        std::string out, word;
        // Ends the word collected so far. Its first character may be several bytes long, so the
        // continuation bytes are counted in before the text is divided into the part to raise and
        // the part to lower: "hello-wORLD" becomes "Hello-World".
        auto flush = [&] {
            if (word.empty()) return;
            size_t first = 1;
            while (first < word.size() && (static_cast<unsigned char>(word[first]) & 0xc0) == 0x80) ++first;
            out += py_upper(word.substr(0, first)) + py_lower(word.substr(first));
            word.clear();
        };
        for (uint32_t cp : utf8_decode(to_text(v))) {
            bool sep = cp == '-' || cp == '(' || cp == '{' || cp == '[' || cp == '<' || is_py_space(cp);
            if (sep) {
                flush();
                utf8_append(out, cp);
            } else {
                utf8_append(word, cp);
            }
        }
        // The last word has no separator behind it and would be lost without this.
        flush();
        return Value::string(std::move(out));
    });
    env.add_filter("trim", [](R&, const Value& v, A& a) -> Value {
        check_arity("trim", a, 1, {"chars"});
        const Value& chars = arg(a, 0, "chars", kNone);
        // Undefined counts as not given, like none, so a missing variable passed as chars strips
        // white space.
        std::string set = chars.is_none() || chars.is_undefined() ? std::string() : to_text(chars);
        return Value::string(py_strip(to_text(v), true, true, chars.is_none() || chars.is_undefined() ? nullptr : &set));
    });
    env.add_filter("replace", [](R& r, const Value& v, A& a) -> Value {
        check_arity("replace", a, 3, {"old", "new", "count"});
        const Value& old = arg(a, 0, "old", kUndefined);
        const Value& repl = arg(a, 1, "new", kUndefined);
        const Value& count = arg(a, 2, "count", kNone);
        // Undefined is the default for both texts, so leaving one out and passing an undefined
        // variable end in the same error.
        if (old.is_undefined() || repl.is_undefined()) fail("type error", "replace wants the old and new texts");
        std::string out = py_replace(to_text(v), to_text(old), to_text(repl), count.is_none() ? -1 : int_arg(count, "replace"));
        r.check_size(out.size());
        return Value::string(std::move(out));
    });
    env.add_filter("join", [](R& r, const Value& v, A& a) -> Value {
        check_arity("join", a, 2, {"d", "attribute"});
        static const Value empty = Value::string("");
        std::string sep = to_text(arg(a, 0, "d", empty));
        const Value& attribute = arg(a, 1, "attribute", kNone);
        std::string out;
        bool first = true;
        for (auto& item : r.iterate(v)) {
            if (!first) out += sep;
            first = false;
            // Items of any kind are written as text, straight into the result.
            append_text(out, attribute.is_none() ? item : attr_path(r, item, attribute));
            r.check_size(out.size());
        }
        return Value::string(std::move(out));
    });
    env.add_filter("list", [](R& r, const Value& v, A& a) -> Value {
        check_arity("list", a, 0);
        return Value::list(r.iterate(v));
    });
    env.add_filter("first", [](R& r, const Value& v, A& a) -> Value {
        check_arity("first", a, 0);
        // A list is read in place; iterating would copy all of it for one item. An empty sequence
        // gives an undefined value that carries the reason, so default can still replace it.
        if (v.is_list()) return v.items().empty() ? Value::undefined("no first item, sequence was empty") : v.items()[0];
        auto items = r.iterate(v);
        return items.empty() ? Value::undefined("no first item, sequence was empty") : items[0];
    });
    env.add_filter("last", [](R& r, const Value& v, A& a) -> Value {
        check_arity("last", a, 0);
        if (v.is_list()) return v.items().empty() ? Value::undefined("no last item, sequence was empty") : v.items().back();
        // Python can't walk a generator backwards. Its items are at hand here, but it is refused
        // all the same, so that a template behaves alike in both.
        if (v.kind == Kind::Iter && v.list_object().iter_kind == IterKind::Generator)
            fail("type error", "'generator' object is not reversible");
        auto items = r.iterate(v);
        return items.empty() ? Value::undefined("no last item, sequence was empty") : items.back();
    });
    env.add_filter("reverse", [](R& r, const Value& v, A& a) -> Value {
        check_arity("reverse", a, 0);
        if (v.is_string()) {
            // Reversed by characters, since reversing the bytes would break those of more than one
            // byte.
            auto cps = utf8_decode(v.str());
            std::string out;
            for (auto it = cps.rbegin(); it != cps.rend(); ++it) utf8_append(out, *it);
            return Value::string(std::move(out));
        }
        bool one_pass = v.kind == Kind::Iter && v.list_object().iter_kind == IterKind::Generator;
        auto items = r.iterate(v);
        std::reverse(items.begin(), items.end());
        // A reversed sequence is an iterator; a generator is read into a list first.
        return one_pass ? Value::list(std::move(items)) : Value::iter(std::move(items));
    });
    env.add_filter("sort", [](R& r, const Value& v, A& a) -> Value {
        check_arity("sort", a, 3, {"reverse", "case_sensitive", "attribute"});
        bool reverse = truthy(arg(a, 0, "reverse", kNone));
        bool cs = truthy(arg(a, 1, "case_sensitive", kNone));
        const Value& attribute = arg(a, 2, "attribute", kNone);
        auto items = r.iterate(v);
        std::vector<Value> keys;
        // Keys are made once for each item before sorting, not at each comparison. Capitals are
        // ignored unless case_sensitive is set: "b", "A" sorts to "A", "b" and keeps its letters.
        for (auto& item : items) keys.push_back(sort_key(attribute.is_none() ? item : attr_path(r, item, attribute), cs));
        sort_values(items, keys, reverse);
        return Value::list(std::move(items));
    });
    env.add_filter("dictsort", [](R&, const Value& v, A& a) -> Value {
        check_arity("dictsort", a, 3, {"case_sensitive", "by", "reverse"});
        if (!v.is_map()) fail("type error", "dictsort wants a mapping");
        bool cs = truthy(arg(a, 0, "case_sensitive", kNone));
        static const Value key = Value::string("key");
        std::string by = to_text(arg(a, 1, "by", key));
        bool reverse = truthy(arg(a, 2, "reverse", kNone));
        if (by != "key" && by != "value") fail("invalid operation", "You can only sort by either \"key\" or \"value\"");
        std::vector<Value> items, keys;
        for (auto& [k, item] : v.entries().items) {
            // Each entry becomes a tuple of key and value, and the result is a list of such pairs,
            // as a map itself is not reordered.
            items.push_back(Value::list({k, item}, true));
            keys.push_back(sort_key(by == "key" ? k : item, cs));
        }
        sort_values(items, keys, reverse);
        return Value::list(std::move(items));
    });
    env.add_filter("items", [](R&, const Value& v, A& a) -> Value {
        check_arity("items", a, 0);
        return lazily([&] {
            std::vector<Value> out;
            if (v.is_undefined()) return out;
            if (!v.is_map()) fail("type error", "can only get item pairs from a mapping");
            for (auto& [k, item] : v.entries().items) out.push_back(Value::list({k, item}, true));
            return out;
        });
    });
    env.add_filter("unique", [](R& r, const Value& v, A& a) -> Value {
        check_arity("unique", a, 2, {"case_sensitive", "attribute"});
        bool cs = truthy(arg(a, 0, "case_sensitive", kNone));
        const Value& attribute = arg(a, 1, "attribute", kNone);
        return lazily([&] {
            std::vector<Value> out, seen;
            for (auto& item : r.iterate(v)) {
                Value key = sort_key(attribute.is_none() ? item : attr_path(r, item, attribute), cs);
                // Python keeps the seen keys in a set, which can't hold lists or maps. The search
                // here would manage them, but they are refused to match.
                if (key.kind == Kind::List || key.is_map())
                    fail("type error", "unhashable type: '" + std::string(type_name(key)) + "'");
                bool dup = false;
                // Keys are compared with equal() against all earlier ones, so the work grows with
                // the square of the number of different items. The first item with a key is the
                // one that stays: "a", "A", "b" gives "a", "b".
                for (auto& s : seen)
                    if (equal(s, key)) dup = true;
                if (dup) continue;
                seen.push_back(key);
                out.push_back(item);
            }
            return out;
        });
    });
    auto minmax = [](bool want_max) {
        return [want_max](R& r, const Value& v, A& a) -> Value {
            check_arity(want_max ? "max" : "min", a, 2, {"case_sensitive", "attribute"});
            bool cs = truthy(arg(a, 0, "case_sensitive", kNone));
            const Value& attribute = arg(a, 1, "attribute", kNone);
            auto items = r.iterate(v);
            if (items.empty()) return Value::undefined(std::string("no ") + (want_max ? "largest" : "smallest") + " item, sequence was empty");
            size_t best = 0;
            Value best_key = sort_key(attribute.is_none() ? items[0] : attr_path(r, items[0], attribute), cs);
            for (size_t i = 1; i < items.size(); ++i) {
                Value key = sort_key(attribute.is_none() ? items[i] : attr_path(r, items[i], attribute), cs);
                bool ok;
                int c = compare(key, best_key, ok);
                if (!ok) fail("type error", "the items cannot be ordered");
                // Strict comparison, so of several equal items the first one is returned, for max
                // and min alike.
                if (want_max ? c > 0 : c < 0) {
                    best = i;
                    best_key = key;
                }
            }
            return items[best];
        };
    };
    env.add_filter("max", minmax(true));
    env.add_filter("min", minmax(false));
    env.add_filter("sum", [](R& r, const Value& v, A& a) -> Value {
        check_arity("sum", a, 2, {"attribute", "start"});
        const Value& attribute = arg(a, 0, "attribute", kNone);
        static const Value zero = Value::integer(0);
        Value total = arg(a, 1, "start", zero);
        for (auto& item : r.iterate(v)) {
            Value x = attribute.is_none() ? item : attr_path(r, item, attribute);
            // Numbers are added; the one other pair allowed is two lists, which are joined. As the
            // start is 0 by default, summing lists needs a list given as start.
            if (!(x.is_number() && total.is_number())) {
                if (x.is_undefined()) fail_undefined(x);
                if (total.is_list() && x.is_list()) {
                    std::vector<Value> joined = total.items();
                    joined.insert(joined.end(), x.items().begin(), x.items().end());
                    total = Value::list(std::move(joined));
                    continue;
                }
                fail("type error", "unsupported operand type(s) for +: '" + std::string(type_name(total)) + "' and '" +
                                       std::string(type_name(x)) + "'");
            }
            // The sum stays an integer, bools counted as 1 and 0, until a float appears in it;
            // from then on it is a float.
            bool ints = total.kind != Kind::Float && x.kind != Kind::Float;
            if (ints) {
                int64_t out;
                int64_t t = total.kind == Kind::Bool ? total.b : total.i, y = x.kind == Kind::Bool ? x.b : x.i;
                if (__builtin_add_overflow(t, y, &out)) fail("invalid operation", "integer overflow");
                total = Value::integer(out);
            } else {
                double t = total.kind == Kind::Float ? total.f : total.kind == Kind::Bool ? total.b : double(total.i);
                double y = x.kind == Kind::Float ? x.f : x.kind == Kind::Bool ? x.b : double(x.i);
                total = Value::floating(t + y);
            }
        }
        return total;
    });
    env.add_filter("abs", [](R&, const Value& v, A& a) -> Value {
        check_arity("abs", a, 0);
        if (v.kind == Kind::Int) {
            // The lowest integer has no positive counterpart in 64 bits, so it can't be negated.
            if (v.i == INT64_MIN) fail("invalid operation", "integer overflow");
            return Value::integer(v.i < 0 ? -v.i : v.i);
        }
        if (v.kind == Kind::Bool) return Value::integer(v.b);
        if (v.kind == Kind::Float) return Value::floating(std::fabs(v.f));
        if (v.is_undefined()) fail_undefined(v);
        fail("type error", "bad operand type for abs(): '" + std::string(type_name(v)) + "'");
    });
    env.add_filter("int", [](R&, const Value& v, A& a) -> Value {
        check_arity("int", a, 2, {"default", "base"});
        static const Value zero = Value::integer(0);
        const Value& d = arg(a, 0, "default", zero);
        if (v.is_undefined()) fail_undefined(v);
        if (v.kind == Kind::Int) return v;
        if (v.kind == Kind::Bool) return Value::integer(v.b);
        if (v.kind == Kind::Float) {
            // 9.2e18 lies a little under 2^63 (about 9.223e18), which keeps the cast below inside
            // the range of int64_t. Values beyond it give the default, as do NaN and the
            // infinities.
            if (std::isnan(v.f) || std::isinf(v.f) || std::fabs(v.f) >= 9.2e18) return d;
            return Value::integer(int64_t(v.f));
        }
        if (v.is_string()) {
            int64_t i;
            // The integer reading comes first because it is exact: "9007199254740993" read as a
            // double would lose its last digit and end in 2. The float reading then takes texts
            // like "3.7", which gives 3.
            if (parse_python_int(v.str(), i)) return Value::integer(i);
            double f;
            if (parse_python_float(v.str(), f) && !std::isnan(f) && !std::isinf(f) && std::fabs(f) < 9.2e18)
                return Value::integer(int64_t(f));
        }
        return d;
    });
    env.add_filter("float", [](R&, const Value& v, A& a) -> Value {
        check_arity("float", a, 1, {"default"});
        static const Value zero = Value::floating(0.0);
        const Value& d = arg(a, 0, "default", zero);
        // An undefined value is an error even when a default is given; the default is for values
        // that can't be read as a number.
        if (v.is_undefined()) fail_undefined(v);
        if (v.kind == Kind::Float) return v;
        if (v.kind == Kind::Int) return Value::floating(double(v.i));
        if (v.kind == Kind::Bool) return Value::floating(v.b);
        if (v.is_string()) {
            double f;
            if (parse_python_float(v.str(), f)) return Value::floating(f);
        }
        return d;
    });
    env.add_filter("round", [](R&, const Value& v, A& a) -> Value {
        check_arity("round", a, 2, {"precision", "method"});
        static const Value zero = Value::integer(0);
        static const Value common = Value::string("common");
        return do_round(v, int_arg(arg(a, 0, "precision", zero), "round"), to_text(arg(a, 1, "method", common)));
    });
    env.add_filter("indent", [](R& r, const Value& v, A& a) -> Value {
        check_arity("indent", a, 3, {"width", "first", "blank"});
        static const Value four = Value::integer(4);
        const Value& w = arg(a, 0, "width", four);
        // The width is either a count of spaces, with negative ones taken as 0, or a text put in
        // front of each line as it is.
        std::string indention = w.is_string() ? w.str() : std::string(size_t(std::max<int64_t>(0, int_arg(w, "indent"))), ' ');
        bool first = truthy(arg(a, 1, "first", kNone));
        bool blank = truthy(arg(a, 2, "blank", kNone));
        if (!v.is_string()) {
            if (v.is_undefined()) fail_undefined(v);
            fail("type error", "indent wants a string, not " + std::string(type_name(v)));
        }
        // py_splitlines() drops the final line break, so one is added for it to drop. A break at
        // the end of the text then survives: "a\n" gives the lines "a" and "", and the result ends
        // with a break again.
        std::string s = v.str() + "\n";
        auto lines = py_splitlines(s, false);
        std::string out;
        if (blank) {
            for (size_t i = 0; i < lines.size(); ++i) {
                if (i) out += "\n" + indention;
                out += lines[i];
            }
        } else if (!lines.empty()) {
            out = lines[0];
            for (size_t i = 1; i < lines.size(); ++i) {
                out += "\n";
                // Empty lines get no indentation unless `blank` is set, so that no line consists
                // of spaces alone.
                if (!lines[i].empty()) out += indention;
                out += lines[i];
            }
        }
        if (first) out = indention + out;
        r.check_size(out.size());
        return Value::string(std::move(out));
    });
    env.add_filter("center", [](R&, const Value& v, A& a) -> Value {
        check_arity("center", a, 1, {"width"});
        static const Value eighty = Value::integer(80);
        int64_t width = int_arg(arg(a, 0, "width", eighty), "center");
        std::string s = to_text(v);
        int64_t len = int64_t(utf8_length(s));
        if (width <= len) return Value::string(s);
        int64_t total = width - len;
        // Python's str.center puts the odd space on the left when the width is odd.
        int64_t left = total / 2 + (total & width & 1);
        return Value::string(std::string(size_t(left), ' ') + s + std::string(size_t(total - left), ' '));
    });
    env.add_filter("wordcount", [](R&, const Value& v, A& a) -> Value {
        check_arity("wordcount", a, 0);
        int64_t n = 0;
        bool in_word = false;
        for (uint32_t cp : utf8_decode(to_text(v))) {
            std::string ch;
            utf8_append(ch, cp);
            // A word is a run of letters, digits and underscores, and it is counted where it
            // begins: "it's" counts as two.
            bool word = cp == '_' || py_is(ch, 'n');
            if (word && !in_word) ++n;
            in_word = word;
        }
        return Value::integer(n);
    });
    env.add_filter("format", [](R& r, const Value& v, A& a) -> Value {
        if (!a.keywords.empty() && !a.positional.empty())
            fail("invalid operation", "can't handle positional and keyword arguments at the same time");
        if (!a.keywords.empty()) {
            MapObject m;
            for (auto& [k, x] : a.keywords) m.set(Value::string(k), x);
            // Keywords become a map, so that the format reads them by name, as in "%(name)s".
            return percent_format(r, to_text(v), Value::map(std::move(m)));
        }
        // Always a tuple, so that an argument which is itself a tuple stays one value and isn't
        // spread over several conversions.
        return percent_format(r, to_text(v), Value::list(a.positional, true));
    });
    env.add_filter("attr", [](R& r, const Value& v, A& a) -> Value {
        check_arity("attr", a, 1);
        if (a.positional.empty()) fail("type error", "attr wants a name");
        std::string name = to_text(a.positional[0]);
        // Looks for attributes only, never for keys: for a map, a name that isn't one of its
        // methods is undefined even if the map has such a key.
        if (v.is_map() && !has_method(v, name)) return Value::undefined("'dict object' has no attribute '" + name + "'");
        return r.get_attr(v, name);
    });
    env.add_filter("map", [](R& r, const Value& v, A& a) -> Value {
        return lazily([&] {
            std::vector<Value> out;
            if (!truthy(v)) return out;
            // There are two forms: with attribute= the value at that path is taken from each item,
            // and default= fills in where it is undefined; otherwise the first argument names a
            // filter and the others are passed on to it.
            if (const Value* attribute = a.keyword("attribute")) {
                const Value* d = a.keyword("default");
                for (auto& item : r.iterate(v)) {
                    Value x = attr_path(r, item, *attribute);
                    if (x.is_undefined() && d) x = *d;
                    out.push_back(x);
                }
                return out;
            }
            if (a.positional.empty()) fail("type error", "map wants a filter name or an attribute");
            std::string filter = str_arg(a.positional[0], "map");
            CallArgs rest;
            rest.positional.assign(a.positional.begin() + 1, a.positional.end());
            rest.keywords = a.keywords;
            for (auto& item : r.iterate(v)) {
                // Filters get their arguments by a reference they may change, so each item starts
                // from a fresh copy.
                CallArgs copy = rest;
                out.push_back(r.apply_filter(filter, item, copy));
            }
            return out;
        });
    });
    env.add_filter("select", [](R& r, const Value& v, A& a) { return select_like(r, v, a, false, true); });
    env.add_filter("reject", [](R& r, const Value& v, A& a) { return select_like(r, v, a, false, false); });
    env.add_filter("selectattr", [](R& r, const Value& v, A& a) { return select_like(r, v, a, true, true); });
    env.add_filter("rejectattr", [](R& r, const Value& v, A& a) { return select_like(r, v, a, true, false); });
    env.add_filter("batch", [](R& r, const Value& v, A& a) -> Value {
        check_arity("batch", a, 2, {"linecount", "fill_with"});
        // Size errors are raised here at once, outside lazily(), while an error from reading the
        // items waits until the result is used.
        int64_t n = int_arg(arg(a, 0, "linecount", kUndefined), "batch");
        if (n <= 0) fail("invalid operation", "batch wants a positive size");
        const Value* fill = a.positional.size() > 1 ? &a.positional[1] : a.keyword("fill_with");
        return lazily([&] {
        std::vector<Value> out, cur;
        for (auto& item : r.iterate(v)) {
            cur.push_back(item);
            if (int64_t(cur.size()) == n) {
                out.push_back(Value::list(std::move(cur)));
                // A vector that was moved from has no known contents, so it is cleared before it
                // collects the next batch.
                cur.clear();
            }
        }
        if (!cur.empty()) {
            if (fill && !fill->is_none())
                while (int64_t(cur.size()) < n) cur.push_back(*fill);
            out.push_back(Value::list(std::move(cur)));
        }
        return out;
        });
    });

    env.add_filter("slice", [](R& r, const Value& v, A& a) -> Value {
        check_arity("slice", a, 2, {"slices", "fill_with"});
        int64_t slices = int_arg(arg(a, 0, "slices", kUndefined), "slice");
        const Value& fill = arg(a, 1, "fill_with", kNone);
        return lazily([&] {
            std::vector<Value> seq = r.iterate(v), out;
            int64_t length = int64_t(seq.size());
            if (slices <= 0) return out;
            // The first `extra` slices get one item more, and `offset` counts how many of those
            // have been passed. 10 items in 3 slices: per is 3 and extra 1, which gives the ranges
            // 0-4, 4-7 and 7-10, ends not included.
            int64_t per = length / slices, extra = length % slices, offset = 0;
            for (int64_t k = 0; k < slices; ++k) {
                // Each slice is a new list, even an empty one: a huge count is work the input does not
                // show, charged as the copy of a few dozen items (the cost of making and freeing one).
                r.charge(64 + size_t(per));
                // The start has to be read before `offset` moves and the end after it; that
                // difference is the additional item.
                int64_t start = offset + k * per;
                if (k < extra) ++offset;
                int64_t end = offset + (k + 1) * per;
                std::vector<Value> part(seq.begin() + start, seq.begin() + end);
                // The slices without an extra item get the filler. When the items divide evenly,
                // extra is 0 and each slice gets one.
                if (!fill.is_none() && k >= extra) part.push_back(fill);
                out.push_back(Value::list(std::move(part)));
            }
            return out;
        });
    });
    env.add_filter("truncate", [](R&, const Value& v, A& a) -> Value {
        check_arity("truncate", a, 4, {"length", "killwords", "end", "leeway"});
        static const Value dflt_length = Value::integer(255), dflt_end = Value::string("...");
        int64_t length = int_arg(arg(a, 0, "length", dflt_length), "truncate");
        bool killwords = truthy(arg(a, 1, "killwords", kNone));
        std::string end = to_text(arg(a, 2, "end", dflt_end));
        const Value& leeway_v = arg(a, 3, "leeway", kNone);
        int64_t leeway = leeway_v.is_none() ? 5 : int_arg(leeway_v, "truncate");
        std::string s = to_text(v);
        auto cps = utf8_decode(s);
        int64_t end_len = int64_t(utf8_length(end));
        // The length includes the ending, so it must have room for it; otherwise the count of
        // characters to keep would be negative.
        if (length < end_len) fail("invalid operation", "expected length >= " + std::to_string(end_len) + ", got " + std::to_string(length));
        if (leeway < 0) fail("invalid operation", "expected leeway >= 0, got " + std::to_string(leeway));
        (void)length_of(v);  // none and numbers have no length: Python refuses them here
        // A text that is only a little too long is left whole: with length 255 and the default
        // leeway of 5, up to 260 characters pass.
        if (int64_t(cps.size()) <= length + leeway) return Value::string(s);
        std::string head;
        for (int64_t i = 0; i < length - end_len && i < int64_t(cps.size()); ++i) utf8_append(head, cps[size_t(i)]);
        if (!killwords) {
            // Goes back to the last space, so that no word is cut: "The quick brown fox" with
            // length 10 and "..." keeps "The qui", then "The", and gives "The...". A start without
            // a space is cut where it is.
            size_t space = head.rfind(' ');
            if (space != std::string::npos) head.resize(space);
        }
        return Value::string(head + end);
    });

    // --- tests ---
    auto t = [&env](const char* name, std::function<bool(const Value&)> fn) {
        // `env` is used only while registering; the stored function holds copies of `fn` and of
        // the pointer `name`, so names have to be string literals or live as long.
        env.add_test(name, [fn, name](R&, const Value& v, A& a) {
            check_arity(name, a, 0);
            return fn(v);
        });
    };
    t("defined", [](const Value& v) { return !v.is_undefined(); });
    t("undefined", [](const Value& v) { return v.is_undefined(); });
    t("none", [](const Value& v) { return v.is_none(); });
    t("boolean", [](const Value& v) { return v.kind == Kind::Bool; });
    t("true", [](const Value& v) { return v.kind == Kind::Bool && v.b; });
    t("false", [](const Value& v) { return v.kind == Kind::Bool && !v.b; });
    // Tests the kind itself, so true is not an integer here, though it passes the number test
    // below.
    t("integer", [](const Value& v) { return v.kind == Kind::Int; });
    t("float", [](const Value& v) { return v.kind == Kind::Float; });
    t("number", [](const Value& v) { return v.is_number(); });
    t("string", [](const Value& v) { return v.is_string(); });
    t("mapping", [](const Value& v) { return v.is_map(); });
    // Undefined values answer to len() and [] and can be called (to fail), as in Python Jinja.
    t("sequence", [](const Value& v) { return v.is_undefined() || v.is_string() || v.is_list() || v.is_map(); });
    t("callable", [](const Value& v) { return v.kind == Kind::Func || v.is_undefined(); });
    t("escaped", [](const Value&) { return false; });
    t("iterable", [](const Value& v) {
        return v.is_undefined() || v.is_string() || v.is_list() || v.is_map() || v.kind == Kind::Namespace ||
               v.kind == Kind::Loop || v.kind == Kind::Iter;
    });
    t("lower", [](const Value& v) { std::string s = to_text(v); return py_islower(s); });
    t("upper", [](const Value& v) { std::string s = to_text(v); return py_isupper(s); });
    auto int_test = [&env](const char* name, bool odd) {
        env.add_test(name, [odd, name](R& r, const Value& v, A& a) {
            check_arity(name, a, 0);
            if (v.is_undefined()) fail_undefined(v);
            if (v.is_string()) {
                // Python computes value % 2, which formats a string: never equal to 0.
                percent_format(r, v.str(), Value::integer(2));
                return false;
            }
            if (v.kind != Kind::Int && v.kind != Kind::Bool) {
                if (v.kind == Kind::Float) {
                    double m = std::fmod(v.f, 2.0);
                    // fmod() takes the sign of its first operand, while Python's % takes that of
                    // the divisor: -3.0 gives -1.0 here and is moved to 1.0, which counts as odd.
                    // A float with a fraction is neither odd nor even.
                    if (m < 0) m += 2.0;
                    return odd ? m == 1.0 : m == 0.0;
                }
                fail("type error", "unsupported operand type(s) for %: '" + std::string(type_name(v)) + "' and 'int'");
            }
            int64_t x = v.kind == Kind::Bool ? v.b : v.i;
            // A negative odd number leaves -1 in C++, so the test is against 0 and not for 1.
            return odd ? (x % 2 != 0) : (x % 2 == 0);
        });
    };
    int_test("odd", true);
    int_test("even", false);
    env.add_test("divisibleby", [](R& r, const Value& v, A& a) {
        check_arity("divisibleby", a, 1, {"num"});
        const Value& n = arg(a, 0, "num", kUndefined);
        if (v.is_string()) {
            percent_format(r, v.str(), n);  // Python formats the string, which never equals 0
            return false;
        }
        if (v.kind == Kind::Float || n.kind == Kind::Float) {
            // Called for its error only: it picks the operand that isn't a number, and int_arg()
            // fails on it with the fitting message.
            if (!v.is_number() || !n.is_number()) int_arg(v.is_number() ? n : v, "divisibleby");
            double x = v.kind == Kind::Float ? v.f : double(int_arg(v, "divisibleby"));
            double y = n.kind == Kind::Float ? n.f : double(int_arg(n, "divisibleby"));
            if (y == 0) fail("invalid operation", "float modulo");
            return std::fmod(x, y) == 0;
        }
        int64_t d = int_arg(n, "divisibleby");
        int64_t x = int_arg(v, "divisibleby");
        if (d == 0) fail("invalid operation", "integer division or modulo by zero");
        return x % d == 0;
    });
    env.add_test("sameas", [](R&, const Value& v, A& a) {
        check_arity("sameas", a, 1, {"other"});
        const Value& o = arg(a, 0, "other", kUndefined);
        if (v.kind != o.kind) return false;
        switch (v.kind) {
        case Kind::None:
        case Kind::Undefined: return true;
        case Kind::Bool: return v.b == o.b;
        case Kind::Int: return v.i == o.i && v.i >= -5 && v.i <= 256;  // Python keeps small integers shared
        // Compares which object is held, not what it contains: two lists built apart are different
        // even with equal items.
        default: return v.heap == o.heap;
        }
    });
    auto cmp_test = [&env](std::initializer_list<const char*> names, std::function<bool(const Value&, const Value&)> fn) {
        for (const char* name : names) {
            env.add_test(name, [fn, name](R&, const Value& v, A& a) {
                check_arity(name, a, 1, {"b", "other"});
                if (a.positional.empty() && a.keywords.empty()) fail("type error", std::string(name) + " wants a value to compare with");
                // Takes the first keyword whichever of the two names it has, when no positional
                // value is given.
                const Value& o = a.positional.empty() ? a.keywords[0].second : a.positional[0];
                return fn(v, o);
            });
        }
    };
    auto order = [](const Value& x, const Value& y) {
        // Undefined operands are refused first, so that the error speaks of the missing value and
        // not of two types that can't be ordered.
        if (x.is_undefined()) fail_undefined(x);
        if (y.is_undefined()) fail_undefined(y);
        bool ok;
        int c = compare(x, y, ok);
        if (!ok) fail("type error", "'<' not supported between instances of '" + std::string(type_name(x)) + "' and '" + std::string(type_name(y)) + "'");
        return c;
    };
    cmp_test({"eq", "equalto", "=="}, [](const Value& x, const Value& y) { return equal(x, y); });
    cmp_test({"ne", "!="}, [](const Value& x, const Value& y) { return !equal(x, y); });
    // The signs are registered as names too, so that they can be passed as text, as in select("<",
    // 3).
    cmp_test({"lt", "lessthan", "<"}, [order](const Value& x, const Value& y) { return order(x, y) < 0; });
    cmp_test({"le", "<="}, [order](const Value& x, const Value& y) { return order(x, y) <= 0; });
    cmp_test({"gt", "greaterthan", ">"}, [order](const Value& x, const Value& y) { return order(x, y) > 0; });
    cmp_test({"ge", ">="}, [order](const Value& x, const Value& y) { return order(x, y) >= 0; });
    env.add_test("in", [](R& r, const Value& v, A& a) {
        check_arity("in", a, 1, {"seq"});
        const Value& seq = arg(a, 0, "seq", kUndefined);
        // In a text this looks for a part of it, so "ell" is in "hello"; for other values the
        // items are compared one by one with equal().
        if (seq.is_string()) {
            if (!v.is_string()) fail("type error", "'in <string>' requires string as left operand");
            return seq.str().find(v.str()) != std::string::npos;
        }
        for (auto& item : r.iterate(seq))
            if (equal(item, v)) return true;
        return false;
    });
    env.add_test("filter", [](R& r, const Value& v, A& a) {
        check_arity("filter", a, 0);
        // Asks the environment for a filter of that name, so a template can check before using
        // one. A value that isn't a string gives false, not an error.
        return v.is_string() && r.env.filter(v.str()) != nullptr;
    });
    env.add_test("test", [](R& r, const Value& v, A& a) {
        check_arity("test", a, 0);
        return v.is_string() && r.env.test(v.str()) != nullptr;
    });
}

}  // namespace pelk::jinja
