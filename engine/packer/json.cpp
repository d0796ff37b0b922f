/*
 * Reads JSON text into a tree of JsonValue nodes, answers typed questions about it and writes it
 * back. The parsing helpers move one shared cursor forward; the first failure stores a message
 * with a byte offset and unwinds as false. A number stays in the tree as text, so it is converted
 * on request and written back unchanged. write_json is compact and passes UTF-8 through, while
 * write_json_pretty indents and escapes down to ASCII. Helpers for a stdout line, a text file and
 * comparing trees follow.
 */
#include "packer/json.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/fs.h"
#include "base/text.h"
#include "base/utf8.h"

namespace pelk {

// Appends without looking for an equal key, so the caller must avoid duplicates; json_get would
// find the first. The returned reference lasts until the next add, which may move the members.
JsonValue& JsonValue::add(std::string key, JsonValue value) {
  pairs.push_back(JsonMember{std::move(key), std::move(value)});
  return pairs.back().value;
}

// The returned reference holds until the next push, which may reallocate items.
JsonValue& JsonValue::push(JsonValue value) {
  items.push_back(std::move(value));
  return items.back();
}

JsonValue json_null() { return JsonValue{}; }

JsonValue json_bool(bool value) {
  JsonValue v;
  v.kind = JsonKind::Bool;
  v.boolean = value;
  return v;
}

JsonValue json_string(std::string_view text) {
  JsonValue v;
  v.kind = JsonKind::String;
  v.text = std::string(text);
  return v;
}

// Going through text keeps the full 64 bits; a double would lose integers above 2^53.
JsonValue json_number(uint64_t value) { return json_number_text(std::to_string(value)); }

JsonValue json_number_i64(int64_t value) { return json_number_text(std::to_string(value)); }

// The text is not checked, and the writers emit it as it stands, so the caller must pass a valid
// JSON number.
JsonValue json_number_text(std::string text) {
  JsonValue v;
  v.kind = JsonKind::Number;
  v.text = std::move(text);
  return v;
}

JsonValue json_array() {
  JsonValue v;
  v.kind = JsonKind::Array;
  return v;
}

JsonValue json_object() {
  JsonValue v;
  v.kind = JsonKind::Object;
  return v;
}

// ---- reading ----

namespace {

// Returning false lets a caller record the error and leave in one statement.
bool fail(std::string& error, const char* what, size_t offset) {
  error = std::string("JSON: ") + what + " at byte " + std::to_string(offset);
  return false;
}

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(JsonCursor& c) {
  while (c.offset < c.bytes.size() && is_space(static_cast<unsigned char>(c.bytes[c.offset]))) ++c.offset;
}

bool at_end(const JsonCursor& c) { return c.offset >= c.bytes.size(); }

// The caller must have ruled out at_end, as the byte is read without a bounds check.
unsigned char peek(const JsonCursor& c) { return static_cast<unsigned char>(c.bytes[c.offset]); }

// Tells which bytes may belong to a number, not whether they form one; the parser gathers a run of
// them and leaves the verdict to is_decimal_number.
bool is_number_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

// An optional sign, digits with at most one point and at least one digit, then
// optionally e/E, an optional sign and one or more digits.
bool is_decimal_number(std::string_view s) {
  // This is wider than the JSON grammar: "+1", ".5", "5." and "01" all pass.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      ++digits;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Turns down a bare sign or point, and also the empty run the parser passes when a value starts
  // with an unexpected byte.
  if (digits == 0) return false;
  if (i == s.size()) return true;
  // A second point stops the digit loop and ends here, so "1.2.3" is refused.
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t exp_digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++exp_digits;
  // At least one exponent digit and nothing after it: "1.5e+3" passes, "1e" and "1e5.0" do not.
  return exp_digits > 0 && i == s.size();
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the four hex digits after a "u" at c.offset; on failure the offset
// reported is four bytes past the "u" whether or not the text runs that far.
bool read_hex4(JsonCursor& c, uint32_t& unit, std::string& error) {
  // The offset must not exceed the text's length, or the subtraction below would wrap. It moves
  // forward only once all four digits are read.
  const size_t start = c.offset;
  if (c.bytes.size() - start < 4) return fail(error, "a bad \\u escape", start + 4);
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = hex_value(static_cast<unsigned char>(c.bytes[start + k]));
    if (h < 0) return fail(error, "a bad \\u escape", start + 4);
    v = v * 16 + static_cast<uint32_t>(h);
  }
  c.offset = start + 4;
  unit = v;
  return true;
}

bool read_u_escape(JsonCursor& c, std::string& out, std::string& error) {
  uint32_t unit;
  if (!read_hex4(c, unit, error)) return false;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail(error, "a lone surrogate", c.offset);
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    // The length test comes first, so neither of the two byte reads can pass the end of the text.
    if (c.bytes.size() - c.offset < 2 || c.bytes[c.offset] != '\\' || c.bytes[c.offset + 1] != 'u') {
      return fail(error, "a lone surrogate", c.offset);
    }
    c.offset += 2;
    uint32_t low;
    if (!read_hex4(c, low, error)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(error, "a lone surrogate", c.offset);
    append_utf8(out, 0x10000 + (unit - 0xD800) * 1024 + (low - 0xDC00));
    return true;
  }
  append_utf8(out, unit);
  return true;
}

// Expects the cursor on the opening quote and leaves it just past the closing one. Runs of plain
// bytes alternate with single escapes until the quote.
bool read_string(JsonCursor& c, std::string& out, std::string& error) {
  if (at_end(c) || peek(c) != '"') return fail(error, "not a string", c.offset);
  ++c.offset;
  out.clear();
  const std::string_view b = c.bytes;
  for (;;) {
    // Copy the run of plain bytes in one go.
    size_t run = c.offset;
    while (run < b.size()) {
      unsigned char ch = static_cast<unsigned char>(b[run]);
      if (ch == '"' || ch == '\\' || ch < 0x20) break;
      ++run;
    }
    out.append(b.data() + c.offset, run - c.offset);
    c.offset = run;
    if (at_end(c)) return fail(error, "an unterminated string", b.size());
    unsigned char ch = peek(c);
    if (ch == '"') {
      ++c.offset;
      break;
    }
    if (ch < 0x20) return fail(error, "a control character in a string", c.offset);
    // A backslash.
    ++c.offset;
    if (at_end(c)) return fail(error, "an unterminated string", b.size());
    unsigned char e = peek(c);
    // The cursor is already past the escape letter here, so a bad escape is reported one byte
    // after that letter.
    ++c.offset;
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        if (!read_u_escape(c, out, error)) return false;
        break;
      default: return fail(error, "a bad escape", c.offset);
    }
  }
  // Raw bytes were copied unexamined above, so the finished string is checked as a whole; the
  // offset reported is the one after the closing quote.
  if (!is_valid_utf8(out)) return fail(error, "a string not UTF-8", c.offset);
  return true;
}

// substr stops at the end of the text, so a cut-off word like "tru" compares unequal. For "nullx"
// the match succeeds and the x is left for the caller to refuse.
bool read_literal(JsonCursor& c, std::string_view word) {
  if (c.bytes.substr(c.offset, word.size()) != word) return false;
  c.offset += word.size();
  return true;
}

}  // namespace

// Reads one value, calling itself for members, and leaves the cursor right after it. On failure
// out may hold a partly built tree, which parse_json discards.
bool parse_json_value(JsonCursor& c, unsigned depth, JsonValue& out, std::string& error) {
  // The limit bounds the recursion, so deeply nested input gives an error and does not exhaust the
  // stack. The outermost value is at depth 0.
  if (depth > kJsonMaxDepth) return fail(error, "nested too deep", c.offset);
  skip_space(c);
  if (at_end(c)) return fail(error, "no value", c.offset);
  out = JsonValue{};
  const unsigned char ch = peek(c);
  switch (ch) {
    case '"':
      out.kind = JsonKind::String;
      return read_string(c, out.text, error);
    case '[': {
      out.kind = JsonKind::Array;
      ++c.offset;
      skip_space(c);
      // An empty array is accepted only here. After a comma the loop requires another value, so
      // "[1,]" fails at the bracket as "not a value".
      if (!at_end(c) && peek(c) == ']') {
        ++c.offset;
        return true;
      }
      for (;;) {
        JsonValue member;
        if (!parse_json_value(c, depth + 1, member, error)) return false;
        out.items.push_back(std::move(member));
        skip_space(c);
        if (at_end(c)) return fail(error, "no ',' or ']'", c.offset);
        unsigned char next = peek(c);
        ++c.offset;
        if (next == ',') continue;
        if (next == ']') return true;
        // The cursor has already stepped over the wrong byte; minus one reports where it stands.
        return fail(error, "no ',' or ']'", c.offset - 1);
      }
    }
    case '{': {
      out.kind = JsonKind::Object;
      ++c.offset;
      skip_space(c);
      if (!at_end(c) && peek(c) == '}') {
        ++c.offset;
        return true;
      }
      for (;;) {
        skip_space(c);
        JsonMember pair;
        // Requiring a key after each comma makes {"a":1,} fail as "not a string". Duplicate keys
        // are kept, in order.
        if (!read_string(c, pair.key, error)) return false;
        skip_space(c);
        if (at_end(c) || peek(c) != ':') return fail(error, "no ':'", c.offset);
        ++c.offset;
        if (!parse_json_value(c, depth + 1, pair.value, error)) return false;
        out.pairs.push_back(std::move(pair));
        skip_space(c);
        if (at_end(c)) return fail(error, "no ',' or '}'", c.offset);
        unsigned char next = peek(c);
        ++c.offset;
        if (next == ',') continue;
        if (next == '}') return true;
        return fail(error, "no ',' or '}'", c.offset - 1);
      }
    }
    case 'n':
      if (!read_literal(c, "null")) return fail(error, "not a value", c.offset);
      return true;
    case 't':
    case 'f':
      if (!read_literal(c, ch == 't' ? "true" : "false")) return fail(error, "not a value", c.offset);
      out.kind = JsonKind::Bool;
      out.boolean = ch == 't';
      return true;
    default: {
      const size_t start = c.offset;
      while (!at_end(c) && is_number_byte(peek(c))) ++c.offset;
      std::string_view run = c.bytes.substr(start, c.offset - start);
      // The run is judged whole, so "1-2" is one bad number and the offset reported is the end of
      // the run.
      if (!is_decimal_number(run)) return fail(error, "not a value", c.offset);
      out.kind = JsonKind::Number;
      out.text = std::string(run);
      return true;
    }
  }
}

// The text must hold exactly one value, with whitespace allowed around it. Any failure resets the
// value to null, so a caller never sees half a tree.
JsonParse parse_json(std::string_view text) {
  JsonParse result;
  JsonCursor c{text, 0};
  if (!parse_json_value(c, 0, result.value, result.error)) {
    result.value = JsonValue{};
    return result;
  }
  skip_space(c);
  if (!at_end(c)) {
    fail(result.error, "text after the value", c.offset);
    result.value = JsonValue{};
  }
  return result;
}

// ---- accessors ----

const JsonValue* json_get(const JsonValue& value, std::string_view key) {
  // A value that is not an object gives null just as a missing key does, and the first of
  // duplicate keys wins. The pointer refers into the value and lasts only while its pairs are
  // unchanged.
  if (!value.is_object()) return nullptr;
  for (const JsonMember& p : value.pairs) {
    if (p.key == key) return &p.value;
  }
  return nullptr;
}

namespace {

// Decimal digits only (at least one) below 2^64.
std::optional<uint64_t> read_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // Tests for overflow before multiplying. With v at 1844674407370955161, a digit of 5 still
    // fits and gives 2^64 - 1, while a 6 lowers the bound by one and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> read_i64_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::optional<uint64_t> magnitude = read_digits(s);
  if (!magnitude) return std::nullopt;
  // The negative range reaches one further than the positive, so -9223372036854775808 is accepted
  // and +9223372036854775808 is not.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (*magnitude > limit) return std::nullopt;
  // Negating as unsigned avoids signed overflow at a magnitude of 2^63.
  if (negative) return static_cast<int64_t>(0 - *magnitude);
  return static_cast<int64_t>(*magnitude);
}

}  // namespace

// Accepts whole numbers written plainly: "+5" reads as 5, but "5.0", "5e0" and "-0" give nothing.
std::optional<uint64_t> json_as_u64(const JsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  std::string_view s = value.text;
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return read_digits(s);
}

std::optional<int64_t> json_as_i64(const JsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  return read_i64_text(value.text);
}

// One member that is not a u64 voids the whole list, in contrast to json_as_i64_list.
std::optional<std::vector<uint64_t>> json_as_u64_list(const JsonValue& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<uint64_t> out;
  out.reserve(value.items.size());
  for (const JsonValue& member : value.items) {
    std::optional<uint64_t> v = json_as_u64(member);
    if (!v) return std::nullopt;
    out.push_back(*v);
  }
  return out;
}

// Members that do not read as i64 are skipped, so the result can be shorter than the input and
// positions need not match.
std::vector<int64_t> json_as_i64_list(const std::vector<JsonValue>& members) {
  std::vector<int64_t> out;
  for (const JsonValue& member : members) {
    if (std::optional<int64_t> v = json_as_i64(member)) out.push_back(*v);
  }
  return out;
}

// Null means the value is not a string; an empty string still gives a pointer. It refers into the
// value and must not outlive it.
const std::string* json_as_str(const JsonValue& value) {
  return value.is_string() ? &value.text : nullptr;
}

std::optional<double> json_as_f64(const JsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  // The "C" locale, so that a locale's decimal comma cannot change what a number reads as.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  const char* begin = value.text.c_str();
  char* end = nullptr;
  double v = strtod_l(begin, &end, c_locale);
  // The whole text must be consumed, since json_number_text can put unchecked text in a number.
  if (value.text.empty() || end != begin + value.text.size()) return std::nullopt;
  return v;
}

// ---- writing ----

namespace {

const char kHex[] = "0123456789abcdef";

// Writes the low 16 bits only; a code point above 0xFFFF must first be split into surrogates.
void append_u_escape(uint32_t unit, std::string& out) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xF];
  out += kHex[(unit >> 8) & 0xF];
  out += kHex[(unit >> 4) & 0xF];
  out += kHex[unit & 0xF];
}

// The short escape of a control character or quote, or nullptr.
const char* short_escape(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: return nullptr;
  }
}

void write_string_ascii(std::string_view s, std::string& out) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const uint32_t cp = next_char(s, i);
    if (cp < 0x80) {
      if (const char* esc = short_escape(static_cast<unsigned char>(cp))) {
        out += esc;
        continue;
      }
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      append_u_escape(cp, out);
    } else {
      // The reverse of read_u_escape: 0x1F600 leaves 0xF600, whose upper bits give 0xD83D and
      // lower ten bits 0xDE00.
      uint32_t v = cp - 0x10000;
      append_u_escape(0xD800 + (v >> 10), out);
      append_u_escape(0xDC00 + (v & 0x3FF), out);
    }
  }
  out += '"';
}

// depth is the level of the container itself: with an indent of 2 at depth 1, members get 4 spaces
// and the closing bracket 2. Empty containers stay on one line.
void write_pretty(const JsonValue& v, unsigned indent, size_t depth, std::string& out) {
  switch (v.kind) {
    case JsonKind::Null: out += "null"; return;
    case JsonKind::Bool: out += v.boolean ? "true" : "false"; return;
    case JsonKind::Number: out += v.text; return;
    case JsonKind::String: write_string_ascii(v.text, out); return;
    case JsonKind::Array:
      if (v.items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        out += '\n';
        out.append(indent * (depth + 1), ' ');
        write_pretty(v.items[i], indent, depth + 1, out);
      }
      out += '\n';
      out.append(indent * depth, ' ');
      out += ']';
      return;
    case JsonKind::Object:
      if (v.pairs.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (size_t i = 0; i < v.pairs.size(); ++i) {
        if (i) out += ',';
        out += '\n';
        out.append(indent * (depth + 1), ' ');
        write_string_ascii(v.pairs[i].key, out);
        out += ": ";
        write_pretty(v.pairs[i].value, indent, depth + 1, out);
      }
      out += '\n';
      out.append(indent * depth, ' ');
      out += '}';
      return;
  }
}

}  // namespace

// Copies stretches that need no escape in one go and flushes them at each byte that does. For a"b
// it appends a, then the escaped quote, then b. Bytes from 0x80 up pass through, so the output is
// UTF-8 if the input is.
void write_json_string(std::string_view s, std::string& out) {
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    if (const char* esc = short_escape(c)) {
      out += esc;
    } else {
      append_u_escape(c, out);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void write_json(const JsonValue& v, std::string& out) {
  switch (v.kind) {
    case JsonKind::Null: out += "null"; return;
    case JsonKind::Bool: out += v.boolean ? "true" : "false"; return;
    case JsonKind::Number: out += v.text; return;
    case JsonKind::String: write_json_string(v.text, out); return;
    case JsonKind::Array:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write_json(v.items[i], out);
      }
      out += ']';
      return;
    case JsonKind::Object:
      out += '{';
      for (size_t i = 0; i < v.pairs.size(); ++i) {
        if (i) out += ',';
        write_json_string(v.pairs[i].key, out);
        out += ':';
        write_json(v.pairs[i].value, out);
      }
      out += '}';
      return;
  }
}

std::string json_to_string(const JsonValue& value) {
  std::string out;
  write_json(value, out);
  return out;
}

std::string write_json_pretty(const JsonValue& value, unsigned indent) {
  std::string out;
  write_pretty(value, indent, 0, out);
  return out;
}

// The line is built in full before stdout is locked, which keeps the locked part short. The flush
// happens before the unlock, so the line leaves the buffer at once.
void write_part_line(const std::vector<uint32_t>& ids) {
  std::string line = "{\"part\":[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) line += ',';
    line += std::to_string(ids[i]);
  }
  line += "]}\n";
  // One write under stdout's lock keeps lines from several threads whole.
  flockfile(stdout);
  fwrite_unlocked(line.data(), 1, line.size(), stdout);
  fflush_unlocked(stdout);
  funlockfile(stdout);
}

// Returns the error text, or nothing on success. An existing file is emptied on opening, so its
// old content is gone even if the write then fails.
std::optional<std::string> write_text_file(const std::string& path, std::string_view text) {
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return std::string("file name contained an unexpected NUL byte");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error_text(errno);
  // The result is held in e, so the close that follows cannot disturb the error being reported.
  const int e = write_all(fd, text);
  ::close(fd);
  if (e) return os_error_text(e);
  return std::nullopt;
}

// Two values are equal when their kinds, texts and members, in order, are equal.
bool json_equal(const JsonValue& a, const JsonValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonKind::Null: return true;
    case JsonKind::Bool: return a.boolean == b.boolean;
    case JsonKind::Number:
    // Numbers compare by their text, so "1.0" and "1" are different.
    case JsonKind::String: return a.text == b.text;
    case JsonKind::Array:
      if (a.items.size() != b.items.size()) return false;
      for (size_t i = 0; i < a.items.size(); ++i)
        if (!json_equal(a.items[i], b.items[i])) return false;
      return true;
    case JsonKind::Object:
      if (a.pairs.size() != b.pairs.size()) return false;
      for (size_t i = 0; i < a.pairs.size(); ++i)
        if (a.pairs[i].key != b.pairs[i].key || !json_equal(a.pairs[i].value, b.pairs[i].value)) return false;
      return true;
  }
  return false;
}

}  // namespace pelk
