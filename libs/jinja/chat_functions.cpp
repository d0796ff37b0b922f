/*
 * Gives chat templates a way to raise errors, print the current time, serialise values to JSON and
 * test for iterability. add_chat_functions registers these on an Environment as lambdas. For
 * strftime_now, the supplied clock yields a LocalDateTime that format_time turns into text.
 * civil_from_unix builds such a value from a Unix time and a UTC offset, and local_now does so
 * from the system clock. For tojson, json_style turns the call's arguments into a JsonStyle before
 * to_json runs.
 */
#include "jinja/chat_functions.h"

#include <ctime>

#include "jinja/renderer.h"

namespace pelk::jinja {

// Rounds toward negative infinity, where plain C++ division truncates toward zero. One second
// before the epoch must fall on day -1, not day 0: floor_div(-1, 86400) is -1, which leaves secs
// at 86399, or 23:59:59.
static int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

LocalDateTime civil_from_unix(int64_t seconds, int64_t offset) {
    int64_t t = seconds + offset;
    int64_t days = floor_div(t, 86400);
    int64_t secs = t - days * 86400;
    // Moves day zero to 1 March of year 0, so the leap day comes last in each computed year and
    // month lengths follow one formula. An era is 400 years, or 146097 days. For days = 0, z is
    // 719468, era 4, doe 135080, yoe 369 and doy 306, giving mp 10, d 1 and m 1.
    int64_t z = days + 719468;
    int64_t era = floor_div(z, 146097);
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the previous March-based year. In the example above y goes
    // from 1969 to 1970. The leap test below needs this corrected year.
    if (m <= 2) ++y;
    LocalDateTime out;
    out.year = y;
    out.month = uint32_t(m);
    out.day = uint32_t(d);
    out.hour = uint32_t(secs / 3600);
    out.minute = uint32_t(secs / 60 % 60);
    out.second = uint32_t(secs % 60);
    // Monday is 0, matching the weekdays table in format_time. Day 0 gives 3, a Thursday. The
    // remainder can be negative for days before the epoch, hence the adjustment.
    int64_t wd = (days + 3) % 7;
    if (wd < 0) wd += 7;
    out.weekday = uint32_t(wd);
    static const uint32_t before[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    out.day_of_year = before[m - 1] + uint32_t(d) + (leap && m > 2 ? 1 : 0);
    return out;
}

LocalDateTime local_now() {
    std::time_t now = std::time(nullptr);
    // std::time reports failure as -1, so a negative result becomes the epoch.
    int64_t seconds = now < 0 ? 0 : int64_t(now);
    std::tm tm{};
    int64_t offset = 0;
    // If the conversion fails, the offset stays 0 and the result is in UTC.
    if (localtime_r(&now, &tm)) offset = tm.tm_gmtoff;
    return civil_from_unix(seconds, offset);
}

// Appends to out as it goes, so after a false return out may hold a partial result, and error says
// why.
bool format_time(const LocalDateTime& t, std::string_view format, std::string& out, std::string& error) {
    static const char* weekdays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    static const char* months[] = {"January", "February", "March", "April", "May", "June",
                                   "July", "August", "September", "October", "November", "December"};
    auto two = [&](uint32_t v, char pad) {
        // Keeps only the last two digits. The pad replaces a leading zero: day 5 is "05" for %d
        // and " 5" for %e.
        out += v < 10 ? pad : char('0' + v / 10 % 10);
        out += char('0' + v % 10);
    };
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 >= format.size()) {
            error = "strftime: a format ending in %";
            return false;
        }
        char d = format[++i];
        switch (d) {
        case '%': out += '%'; break;
        case 'Y': out += std::to_string(t.year); break;
        // The second remainder keeps years before 0 in range: -1 gives 99.
        case 'y': two(uint32_t(((t.year % 100) + 100) % 100), '0'); break;
        case 'm': two(t.month, '0'); break;
        case 'd': two(t.day, '0'); break;
        case 'e': two(t.day, ' '); break;
        case 'j': {
            std::string s = std::to_string(t.day_of_year);
            out += std::string(s.size() < 3 ? 3 - s.size() : 0, '0') + s;
            break;
        }
        case 'H': two(t.hour, '0'); break;
        // Hours 0 and 12 both print as 12, and 13 prints as 01.
        case 'I': two(t.hour % 12 == 0 ? 12 : t.hour % 12, '0'); break;
        case 'M': two(t.minute, '0'); break;
        case 'S': two(t.second, '0'); break;
        case 'p': out += t.hour < 12 ? "AM" : "PM"; break;
        case 'A': out += weekdays[t.weekday % 7]; break;
        case 'a': out += std::string(weekdays[t.weekday % 7], 3); break;
        // Months count from 1, so adding 11 modulo 12 maps January to index 0 and December to 11.
        case 'B': out += months[(t.month + 11) % 12]; break;
        case 'b': out += std::string(months[(t.month + 11) % 12], 3); break;
        default:
            error = std::string("strftime: %") + d + " is not a directive this engine formats";
            // A multi-byte character after '%' is named whole.
            if (static_cast<unsigned char>(d) >= 0x80) {
                // i already points at the lead byte, so the scan takes in the continuation bytes
                // after it, keeping the message from cutting a character in half.
                size_t e = i + 1;
                while (e < format.size() && (static_cast<unsigned char>(format[e]) & 0xc0) == 0x80) ++e;
                error = "strftime: %" + std::string(format.substr(i, e - i)) + " is not a directive this engine formats";
            }
            return false;
        }
    }
    return true;
}

// tojson's arguments are those of transformers' filter, positional in this order or by keyword:
// ensure_ascii, indent (a count of spaces, or the text of one level), separators (the texts
// between members and after keys) and sort_keys, with Python's json.dumps meaning each.
static JsonStyle json_style(const CallArgs& a, size_t max_bytes) {
    static constexpr std::string_view names[] = {"ensure_ascii", "indent", "separators", "sort_keys"};
    check_arity("tojson", a, 4, {names[0], names[1], names[2], names[3]});
    const Value* given[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        const Value* keyword = a.keyword(names[i]);
        // An argument passed both by position and by name is rejected, as in Python, rather than
        // letting one win silently.
        if (keyword && i < a.positional.size())
            fail("type error", "tojson got multiple values for argument '" + std::string(names[i]) + "'");
        given[i] = i < a.positional.size() ? &a.positional[i] : keyword;
    }
    JsonStyle style;
    style.max_bytes = max_bytes;
    // Both flags are false when omitted, so ensure_ascii differs here from the default of
    // json.dumps.
    style.ensure_ascii = given[0] && truthy(*given[0]);
    style.sort_keys = given[3] && truthy(*given[3]);
    if (const Value* indent = given[1]; indent && !indent->is_none()) {
        if (indent->is_string()) {
            style.indent = indent->str();
        } else if (indent->kind == Kind::Int || indent->kind == Kind::Bool) {
            int64_t n = indent->kind == Kind::Bool ? indent->b : indent->i;
            // Checked before the string is built, so a huge count cannot cause a huge allocation.
            // Negative counts become 0 below, and booleans count as 0 or 1.
            if (n > int64_t(max_bytes))
                fail("limit reached", "tojson: an indent of more than " + std::to_string(max_bytes) + " spaces");
            style.indent = std::string(size_t(std::max<int64_t>(n, 0)), ' ');
        } else {
            fail("type error", "tojson: indent wants an integer, a text or none");
        }
    }
    if (const Value* separators = given[2]; separators && !separators->is_none()) {
        // Python unpacks any pair: two texts, or a text of two characters.
        std::vector<std::string> pair;
        if (separators->is_list()) {
            for (const Value& text : separators->items())
                if (text.is_string()) pair.push_back(text.str());
            // A non-text item invalidates the whole list. Without this, [",", 1, ":"] would pass
            // as a pair of two texts.
            if (pair.size() != separators->items().size()) pair.clear();
        } else if (separators->is_string()) {
            // Splits by code point, not by byte, so ",:" gives "," and ":" and non-ASCII
            // separators stay intact.
            for (uint32_t cp : utf8_decode(separators->str())) utf8_append(pair.emplace_back(), cp);
        }
        if (pair.size() != 2) fail("type error", "tojson: separators wants two texts, between members and after keys");
        style.item_separator = pair[0];
        style.key_separator = pair[1];
    }
    return style;
}

// The strftime_now lambda holds its own shared_ptr to the clock, which keeps the clock alive as
// long as the registered function. The clock is read on each call, not at registration.
void add_chat_functions(Environment& env, std::shared_ptr<const Clock> clock) {
    env.add_global("raise_exception", [](Renderer&, CallArgs& a) -> Value {
        check_arity("raise_exception", a, 1);
        if (a.positional.empty()) fail("invalid operation", "raise_exception wants a message");
        fail("invalid operation", to_text(a.positional[0]));
    });
    env.add_global("strftime_now", [clock](Renderer&, CallArgs& a) -> Value {
        check_arity("strftime_now", a, 1);
        if (a.positional.empty()) fail("invalid operation", "strftime_now wants a format");
        LocalDateTime now = (*clock)();
        std::string out, error;
        if (!format_time(now, to_text(a.positional[0]), out, error)) fail("invalid operation", error);
        return Value::string(std::move(out));
    });
    env.add_filter("tojson", [](Renderer& r, const Value& v, CallArgs& a) -> Value {
        // The size limit comes from the environment doing the rendering, so it is looked up per
        // call.
        return Value::string(to_json(v, json_style(a, r.env.limits.max_text_bytes)));
    });
    env.add_test("iterable", [](Renderer&, const Value& v, CallArgs& a) {
        check_arity("iterable", a, 0);
        // None is not iterable, but an undefined value is, as the next check shows. Numbers and
        // booleans fall through to false.
        if (v.is_none()) return false;
        return v.is_undefined() || v.is_string() || v.is_list() || v.is_map() || v.kind == Kind::Namespace ||
               v.kind == Kind::Loop || v.kind == Kind::Iter;
    });
}

}  // namespace pelk::jinja
