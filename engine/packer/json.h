// The system's own JSON: one tree type for config files, safetensors headers,
// manifests, plans and HTTP bodies. Numbers keep their source text, objects keep
// their pairs in source order (repeated keys included), so a read followed by a
// write gives the same values back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelk {

enum class JsonKind : uint8_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

struct JsonMember;

struct JsonValue {
  JsonKind kind = JsonKind::Null;
  bool boolean = false;           // Bool
  std::string text;               // Number: source text as written; String: decoded UTF-8
  std::vector<JsonValue> items;   // Array, in source order
  std::vector<JsonMember> pairs;  // Object, in source order, repeated keys kept

  bool is_null() const { return kind == JsonKind::Null; }
  bool is_bool() const { return kind == JsonKind::Bool; }
  bool is_number() const { return kind == JsonKind::Number; }
  bool is_string() const { return kind == JsonKind::String; }
  bool is_array() const { return kind == JsonKind::Array; }
  bool is_object() const { return kind == JsonKind::Object; }

  // Appends a pair to an object (keys keep the order in which they were added).
  JsonValue& add(std::string key, JsonValue value);
  // Appends a member to an array.
  JsonValue& push(JsonValue value);
};

struct JsonMember {
  std::string key;
  JsonValue value;
};

// Builders.
JsonValue json_null();
JsonValue json_bool(bool value);
JsonValue json_string(std::string_view text);
JsonValue json_number(uint64_t value);
JsonValue json_number_i64(int64_t value);
// A number holding `text` as it is; the caller vouches that it is a number's text.
JsonValue json_number_text(std::string text);
JsonValue json_array();
JsonValue json_object();

// The deepest nesting of arrays and objects around a value that the reader takes.
inline constexpr unsigned kJsonMaxDepth = 128;

// The outcome of a parse: a value, or the error text "JSON: {what} at byte {offset}".
struct JsonParse {
  JsonValue value;
  std::string error;  // empty on success
  bool ok() const { return error.empty(); }
};

// Parses the whole text (any bytes; strings must be UTF-8). Never throws on bad input.
JsonParse parse_json(std::string_view text);

// The recursive value parser behind parse_json; `offset` moves past the value.
// Returns false with `error` set on failure.
struct JsonCursor {
  std::string_view bytes;
  size_t offset = 0;
};
bool parse_json_value(JsonCursor& cursor, unsigned depth, JsonValue& out, std::string& error);

// Accessors.
// The first pair of an object with this key; nullptr when not an object or absent.
const JsonValue* json_get(const JsonValue& value, std::string_view key);
// A number written as an optional "+" and decimal digits, below 2^64.
std::optional<uint64_t> json_as_u64(const JsonValue& value);
// A number written as an optional sign and decimal digits, within the signed 64-bit range.
std::optional<int64_t> json_as_i64(const JsonValue& value);
// An array whose every member passes json_as_u64.
std::optional<std::vector<uint64_t>> json_as_u64_list(const JsonValue& value);
// The members that pass json_as_i64, in order; the others are skipped.
std::vector<int64_t> json_as_i64_list(const std::vector<JsonValue>& members);
// The string's text, or nullptr when the value is not a string.
const std::string* json_as_str(const JsonValue& value);
// A number's text read as a 64-bit float (strtod rules; 1e999 gives infinity).
std::optional<double> json_as_f64(const JsonValue& value);

// Same kind, same text (numbers as written), same members in the same order.
bool json_equal(const JsonValue& a, const JsonValue& b);

// Compact writers: no whitespace, pairs in stored order, numbers as kept.
void write_json(const JsonValue& value, std::string& out);
void write_json_string(std::string_view text, std::string& out);
std::string json_to_string(const JsonValue& value);

// Indented writer of manifests and indexes: `indent` spaces per level, and every
// character outside printable ASCII escaped as \uXXXX. No newline after the value.
std::string write_json_pretty(const JsonValue& value, unsigned indent);

// Writes {"part":[ids]} and a line feed to standard output and flushes it.
void write_part_line(const std::vector<uint32_t>& ids);

// Writes the whole text to `path`, creating or truncating it (0666 before the umask);
// no temporary name and no sync. Returns the operating system's error text on failure.
std::optional<std::string> write_text_file(const std::string& path, std::string_view text);

}  // namespace pelk
