/*
 * Carries out Python's string methods on UTF-8 text: stripping, splitting, case mapping,
 * replacing, class tests, finding and counting. Functions that look at characters decode the text
 * with utf8_decode and write it back with utf8_append, so a malformed byte comes out as U+FFFD;
 * py_strip and the substring searches cut the original bytes and leave them unchanged. Case
 * mapping beyond plain ASCII goes through map_char, which takes the whole decoded text because the
 * lower case of one letter depends on its neighbours. A negative maxsplit or count means no limit.
 * The functions share no mutable state, so they can be called in any order.
 */
#include "jinja/text_ops.h"

#include <utf8proc.h>

#include "jinja/value.h"

namespace pelk::jinja {

// The ASCII branch also takes 0x1c to 0x1f, which std::isspace rejects in the C locale. py_strip,
// py_split_whitespace and py_is('s') share this test, so a change here moves all three together.
bool is_py_space(uint32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0d) || (cp >= 0x1c && cp <= 0x1f);
    return cp == 0x85 || cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 ||
           cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// One code point at byte `i`; `len` gets its length in bytes.
static uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
    unsigned char c = s[i];
    // The lead byte's top bits give the length: 110 means 2 bytes, 1110 means 3, 11110 means 4.
    // Anything else counts as 1, and the next test tells ASCII from a stray byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text, or a byte that cannot start one, yields U+FFFD
    // and moves on one byte. utf8_decode follows the same rule, so stripping and splitting see the
    // same characters.
    if (i + n > s.size() || (n == 1 && c >= 0x80)) {
        len = 1;
        return 0xfffd;
    }
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    len = n;
    return cp;
}

// A null `chars` strips whitespace; otherwise `chars` is a set of code points, not a prefix or
// suffix, so "xy" strips any run of x and y. An empty set strips nothing. Only the bounds b and e
// move, and the bytes between them are copied as they are.
std::string py_strip(std::string_view s, bool left, bool right, const std::string* chars) {
    std::vector<uint32_t> set;
    if (chars) set = utf8_decode(*chars);
    auto strip_it = [&](uint32_t cp) {
        if (!chars) return is_py_space(cp);
        for (auto c : set)
            if (c == cp) return true;
        return false;
    };
    size_t b = 0, e = s.size();
    if (left) {
        while (b < e) {
            size_t len;
            if (!strip_it(decode_at(s, b, len))) break;
            b += len;
        }
    }
    if (right) {
        while (e > b) {
            // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last
            // character, never past b, so the right side cannot eat into what the left side has
            // already passed.
            size_t start = e - 1;
            while (start > b && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
            size_t len;
            uint32_t cp = decode_at(s, start, len);
            // The decoded character must end exactly at e. If it does not, the tail is malformed
            // and stripping stops rather than cut inside a sequence.
            if (start + len != e || !strip_it(cp)) break;
            e = start;
        }
    }
    return std::string(s.substr(b, e - b));
}

// Runs of whitespace count as one separator and leading ones are skipped, so no empty words
// appear: " a  b " gives "a" and "b", and blank text gives an empty list.
std::vector<std::string> py_split_whitespace(std::string_view s, int64_t maxsplit) {
    auto cps = utf8_decode(s);
    std::vector<std::string> out;
    size_t i = 0, n = cps.size();
    while (true) {
        while (i < n && is_py_space(cps[i])) ++i;
        if (i >= n) break;
        // Tested only once a further word is known to exist, so reaching the limit at the end of
        // the text adds no empty item.
        if (maxsplit >= 0 && int64_t(out.size()) == maxsplit) {
            size_t e = n;
            while (e > i && is_py_space(cps[e - 1])) --e;
            std::string rest;
            for (size_t k = i; k < e; ++k) utf8_append(rest, cps[k]);
            out.push_back(rest);
            break;
        }
        std::string word;
        while (i < n && !is_py_space(cps[i])) utf8_append(word, cps[i++]);
        out.push_back(word);
    }
    return out;
}

// Unlike the whitespace split, this keeps empty pieces: "a,,b" gives "a", "", "b", and empty text
// gives one empty piece. `sep` must not be empty, because the scan moves on by its length.
std::vector<std::string> py_split(std::string_view s, std::string_view sep, int64_t maxsplit) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (maxsplit < 0 || int64_t(out.size()) < maxsplit) {
        size_t hit = s.find(sep, pos);
        if (hit == std::string_view::npos) break;
        out.emplace_back(s.substr(pos, hit - pos));
        pos = hit + sep.size();
    }
    out.emplace_back(s.substr(pos));
    return out;
}

// Works from the right so that maxsplit keeps the last pieces apart: "a,b,c" with a limit of 1
// collects "c", then "a,b", and the reversal returns "a,b", "c".
std::vector<std::string> py_rsplit(std::string_view s, std::string_view sep, int64_t maxsplit) {
    std::vector<std::string> out;
    size_t end = s.size();
    while (maxsplit < 0 || int64_t(out.size()) < maxsplit) {
        // Keeps the unsigned subtraction below from wrapping round when less text than one
        // separator is left.
        if (end < sep.size()) break;
        // rfind's position is the latest allowed start of a match, so the separator found lies
        // wholly before `end` and cannot overlap the piece already taken.
        size_t hit = s.rfind(sep, end - sep.size());
        if (hit == std::string_view::npos) break;
        out.emplace_back(s.substr(hit + sep.size(), end - hit - sep.size()));
        end = hit;
    }
    out.emplace_back(s.substr(0, end));
    return {out.rbegin(), out.rend()};
}

std::vector<std::string> py_splitlines(std::string_view s, bool keepends) {
    auto cps = utf8_decode(s);
    std::vector<std::string> out;
    std::string line;
    for (size_t i = 0; i < cps.size(); ++i) {
        uint32_t c = cps[i];
        bool brk = c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e ||
                   c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!brk) {
            utf8_append(line, c);
            continue;
        }
        std::string end;
        utf8_append(end, c);
        // A carriage return followed by a newline is one break. Without the extra step, "a\r\nb"
        // would give an empty line between "a" and "b".
        if (c == '\r' && i + 1 < cps.size() && cps[i + 1] == '\n') {
            end += '\n';
            ++i;
        }
        if (keepends) line += end;
        out.push_back(line);
        line.clear();
    }
    // A break ends a line rather than starting one, so "a\n" gives just "a", while "\n" gives one
    // empty line.
    if (!line.empty()) out.push_back(line);
    return out;
}

// Case mappings of one character into several (Unicode's unconditional special casing), for
// the characters chat text meets; the rest map one to one.
struct SpecialCase {
    uint32_t cp;
    // A null entry in these columns means there is no special text for that direction, and
    // map_char falls back to utf8proc's one-to-one mapping.
    const char* upper;
    const char* title;
    const char* lower;
};
static const SpecialCase kSpecialCases[] = {
    {0x00df, "SS", "Ss", nullptr},               // sharp s
    {0x0130, nullptr, nullptr, "i\u0307"},       // capital I with dot above
    {0x0149, "\u02bcN", "\u02bcN", nullptr},      // n preceded by apostrophe
    {0x01f0, "J\u030c", "J\u030c", nullptr},
    {0x0390, "\u0399\u0308\u0301", "\u0399\u0308\u0301", nullptr},
    {0x03b0, "\u03a5\u0308\u0301", "\u03a5\u0308\u0301", nullptr},
    {0x0587, "\u0535\u0552", "\u0535\u0582", nullptr},
    {0xfb00, "FF", "Ff", nullptr},
    {0xfb01, "FI", "Fi", nullptr},
    {0xfb02, "FL", "Fl", nullptr},
    {0xfb03, "FFI", "Ffi", nullptr},
    {0xfb04, "FFL", "Ffl", nullptr},
    {0xfb05, "ST", "St", nullptr},
    {0xfb06, "ST", "St", nullptr},
};

enum class CaseWay { Upper, Title, Lower };

static bool is_cased(uint32_t cp) {
    auto cat = utf8proc_category(utf8proc_int32_t(cp));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT;
}

// One character of `cps` at `i`, mapped; a capital sigma at the end of a word becomes final.
static void map_char(std::string& out, const std::vector<uint32_t>& cps, size_t i, CaseWay way) {
    uint32_t cp = cps[i];
    for (const auto& sc : kSpecialCases) {
        if (sc.cp != cp) continue;
        const char* m = way == CaseWay::Upper ? sc.upper : way == CaseWay::Title ? sc.title : sc.lower;
        if (m) {
            out += m;
            return;
        }
    }
    // Capital sigma turns into the final form U+03C2 only with a cased letter before it and none
    // after; nonspacing marks in between are skipped. In "ΟΣ" it becomes final, while a sigma
    // standing alone becomes the ordinary U+03C3.
    if (way == CaseWay::Lower && cp == 0x03a3) {
        bool before = false, after = false;
        // Testing k before decrementing lets the unsigned index reach 0 and stop there; with i at
        // 0 the body does not run.
        for (size_t k = i; k-- > 0;) {
            if (is_cased(cps[k])) { before = true; break; }
            if (utf8proc_category(utf8proc_int32_t(cps[k])) != UTF8PROC_CATEGORY_MN) break;
        }
        for (size_t k = i + 1; k < cps.size(); ++k) {
            if (is_cased(cps[k])) { after = true; break; }
            if (utf8proc_category(utf8proc_int32_t(cps[k])) != UTF8PROC_CATEGORY_MN) break;
        }
        utf8_append(out, before && !after ? 0x03c2 : 0x03c3);
        return;
    }
    utf8proc_int32_t c = utf8proc_int32_t(cp);
    utf8_append(out, uint32_t(way == CaseWay::Upper ? utf8proc_toupper(c) : way == CaseWay::Title ? utf8proc_totitle(c)
                                                                                              : utf8proc_tolower(c)));
}

static std::string map_case(std::string_view s, bool upper) {
    std::string out;
    out.reserve(s.size());
    // ASCII needs neither decoding nor special cases. The casts to unsigned char keep the
    // arguments in the range std::toupper and std::tolower accept.
    if (is_ascii(s)) {
        for (char c : s) out += char(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
        return out;
    }
    auto cps = utf8_decode(s);
    for (size_t i = 0; i < cps.size(); ++i) map_char(out, cps, i, upper ? CaseWay::Upper : CaseWay::Lower);
    return out;
}

std::string py_upper(std::string_view s) { return map_case(s, true); }
std::string py_lower(std::string_view s) { return map_case(s, false); }

// A letter is title-cased when the character before it is not cased, whatever that character is,
// so "it's 3rd" becomes "It'S 3Rd". Uncased characters are copied unchanged.
std::string py_title(std::string_view s) {
    std::string out;
    bool prev_cased = false;
    auto cps = utf8_decode(s);
    for (size_t i = 0; i < cps.size(); ++i) {
        bool cased = is_cased(cps[i]);
        if (cased) map_char(out, cps, i, prev_cased ? CaseWay::Lower : CaseWay::Title);
        else utf8_append(out, cps[i]);
        prev_cased = cased;
    }
    return out;
}

std::string py_capitalize(std::string_view s) {
    std::string out;
    auto cps = utf8_decode(s);
    // The first character takes title case rather than upper case, so the ligature U+FB01 becomes
    // "Fi" and not "FI".
    for (size_t i = 0; i < cps.size(); ++i) map_char(out, cps, i, i == 0 ? CaseWay::Title : CaseWay::Lower);
    return out;
}

std::string py_replace(std::string_view s, std::string_view old, std::string_view repl, int64_t count) {
    std::string out;
    if (old.empty()) {
        // Python inserts the replacement between every character and at both ends.
        auto cps = utf8_decode(s);
        int64_t done = 0;
        // The loop runs one past the last character to reach the closing position: "ab" with "-"
        // gives "-a-b-", and a count of 2 gives "-a-b".
        for (size_t i = 0; i <= cps.size(); ++i) {
            if (count < 0 || done < count) {
                out += repl;
                ++done;
            }
            if (i < cps.size()) utf8_append(out, cps[i]);
        }
        return out;
    }
    size_t pos = 0;
    int64_t done = 0;
    while (count < 0 || done < count) {
        size_t hit = s.find(old, pos);
        if (hit == std::string_view::npos) break;
        out.append(s.substr(pos, hit - pos));
        out.append(repl);
        // The search resumes after the match in the source text, so inserted text is never
        // searched again, even when it contains `old`.
        pos = hit + old.size();
        ++done;
    }
    out.append(s.substr(pos));
    return out;
}

// Every character must pass, and the first failure ends the scan. Empty text passes only the ASCII
// test, and an unlisted `cls` fails for non-empty text.
bool py_is(std::string_view s, char cls) {
    if (s.empty()) return cls == 'A';
    for (uint32_t cp : utf8_decode(s)) {
        auto cat = utf8proc_category(utf8proc_int32_t(cp));
        // This range test relies on utf8proc numbering its letter categories consecutively from LU
        // to LO.
        bool letter = cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
        bool digit = cat == UTF8PROC_CATEGORY_ND;
        bool numeric = digit || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
        bool ok = false;
        switch (cls) {
        case 'n': ok = letter || numeric; break;
        case 'a': ok = letter; break;
        // The superscripts two, three and one have category NO, so they need naming to count as
        // digits here.
        case 'd': ok = digit || (cp >= 0xb2 && cp <= 0xb3) || cp == 0xb9; break;
        case 'N': ok = numeric; break;
        case 's': ok = is_py_space(cp); break;
        case 'A': ok = cp < 0x80; break;
        }
        if (!ok) return false;
    }
    return true;
}

// Uncased characters are ignored but at least one lower-case letter is required: "a1" passes and
// "1" does not. A titlecase letter fails both this test and py_isupper.
bool py_islower(std::string_view s) {
    bool any = false;
    for (uint32_t cp : utf8_decode(s)) {
        auto cat = utf8proc_category(utf8proc_int32_t(cp));
        if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LT) return false;
        if (cat == UTF8PROC_CATEGORY_LL) any = true;
    }
    return any;
}

bool py_isupper(std::string_view s) {
    bool any = false;
    for (uint32_t cp : utf8_decode(s)) {
        auto cat = utf8proc_category(utf8proc_int32_t(cp));
        if (cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) return false;
        if (cat == UTF8PROC_CATEGORY_LU) any = true;
    }
    return any;
}

// Turns a code point index into a byte offset by stepping over whole characters: in "né!", index 2
// is byte 3. An index past the end gives s.size().
static size_t byte_offset(std::string_view s, int64_t cp_index) {
    size_t i = 0;
    int64_t n = 0;
    while (i < s.size() && n < cp_index) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
        ++n;
    }
    return i;
}

int64_t py_find(std::string_view s, std::string_view sub, bool reverse, int64_t start, int64_t end) {
    int64_t n = int64_t(utf8_length(s));
    // Negative bounds count from the end, as in a Python slice: with n = 5, -2 becomes 3, and -9
    // is held at 0. An `end` of -1 therefore leaves out the last character; to search it all, pass
    // n or more.
    if (start < 0) start = std::max<int64_t>(0, start + n);
    if (end < 0) end = std::max<int64_t>(0, end + n);
    if (end > n) end = n;
    // Also catches a `start` beyond the text, since `end` is no larger than n by now.
    if (start > end) return -1;
    size_t b = byte_offset(s, start), e = byte_offset(s, end);
    std::string_view window = s.substr(b, e - b);
    size_t hit = reverse ? window.rfind(sub) : window.find(sub);
    if (hit == std::string_view::npos) return -1;
    // `hit` is a byte offset inside the window, so it is converted to code points and shifted by
    // `start` to give a position in the whole text.
    return start + int64_t(utf8_length(window.substr(0, hit)));
}

int64_t py_count(std::string_view s, std::string_view sub) {
    if (sub.empty()) return int64_t(utf8_length(s)) + 1;
    int64_t n = 0;
    // Resuming after each match counts without overlap: "aa" occurs twice in "aaaa". Empty `sub`
    // is handled above, since it would keep this loop from advancing.
    for (size_t pos = s.find(sub); pos != std::string_view::npos; pos = s.find(sub, pos + sub.size())) ++n;
    return n;
}

}  // namespace pelk::jinja
