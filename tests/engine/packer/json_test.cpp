/*
 * Checks the JSON reader, its typed accessors and the two writers, one compact and one indented.
 * Numbers travel as their original text and are converted only when an accessor asks, so reading
 * and writing back loses no digits. Objects are ordered lists of pairs, in which a key may stand
 * more than once. The last tests cover output to stdout and to a file.
 */
#include "packer/json.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "scratch.h"

#include <limits>
#include <string>
#include <vector>

namespace pelk {
namespace {

std::string error_of(std::string_view text) { return parse_json(text).error; }

TEST(JsonReader, RefusesWithWhatAndOffset) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "JSON: no value at byte 0"},
      {"   ", "JSON: no value at byte 3"},
      {"1 2", "JSON: text after the value at byte 2"},
      {"[1,]", "JSON: not a value at byte 3"},
      {"[1 2]", "JSON: no ',' or ']' at byte 3"},
      {"[", "JSON: no value at byte 1"},
      {"[1", "JSON: no ',' or ']' at byte 2"},
      {"{,}", "JSON: not a string at byte 1"},
      {"{\"a\" 1}", "JSON: no ':' at byte 5"},
      {"{\"a\"", "JSON: no ':' at byte 4"},
      {"{\"a\":1,}", "JSON: not a string at byte 7"},
      {"{\"a\":1 \"b\"}", "JSON: no ',' or '}' at byte 7"},
      {"nul", "JSON: not a value at byte 0"},
      {"True", "JSON: not a value at byte 0"},
      {"-", "JSON: not a value at byte 1"},
      {"1e", "JSON: not a value at byte 2"},
      {"1.2.3", "JSON: not a value at byte 5"},
      {"1-2", "JSON: not a value at byte 3"},
      {"x", "JSON: not a value at byte 0"},
      {"\xff", "JSON: not a value at byte 0"},
      {"\"\\u12\"", "JSON: a bad \\u escape at byte 7"},
      {"\"\\u", "JSON: a bad \\u escape at byte 7"},
      {"\"\\x\"", "JSON: a bad escape at byte 3"},
      {"\"\\ud83d\"", "JSON: a lone surrogate at byte 7"},
      {"\"\\ude00\"", "JSON: a lone surrogate at byte 7"},
      {"\"\\ud83d\\u0041\"", "JSON: a lone surrogate at byte 13"},
      {"\"\\ud83d\\u00\"", "JSON: a bad \\u escape at byte 13"},
      {"\"a\tb\"", "JSON: a control character in a string at byte 2"},
      {"\"\xff\"", "JSON: a string not UTF-8 at byte 3"},
      {"\"\xc0\x80\"", "JSON: a string not UTF-8 at byte 4"},
      {"\"\xed\xa0\x80\"", "JSON: a string not UTF-8 at byte 5"},
      {"\"abc", "JSON: an unterminated string at byte 4"},
      {"\"abc\\", "JSON: an unterminated string at byte 5"},
      {"nullx", "JSON: text after the value at byte 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << debug_quoted(c.text);
}

TEST(JsonReader, ReadsValuesAndKeepsNumberText) {
  struct Case {
    std::string text;
    std::string compact;
  };
  // Numbers may go beyond the JSON standard: a leading plus, leading zeros, or a point with digits
  // on one side only. Their text is kept as written, so 1e999 doesn't become infinity. Strings are
  // decoded and escaped again, which turns \/ into a bare slash.
  const std::vector<Case> cases = {
      {" 1 ", "1"},
      {"{}", "{}"},
      {"[]", "[]"},
      {"+5", "+5"},
      {".5", ".5"},
      {"5.", "5."},
      {"1e999", "1e999"},
      {"007", "007"},
      {"1E+9", "1E+9"},
      {"-0", "-0"},
      {"\t[ true ,false,null ]\r\n", "[true,false,null]"},
      {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},
      {"\"\\u00e9\"", "\"\xc3\xa9\""},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      {"\"\x7f\"", "\"\x7f\""},
      {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\\u001b\\u0000\"", "\"\\u001b\\u0000\""},
  };
  for (const Case& c : cases) {
    JsonParse p = parse_json(c.text);
    ASSERT_TRUE(p.ok()) << c.text << ": " << p.error;
    EXPECT_EQ(json_to_string(p.value), c.compact);
  }
}

TEST(JsonReader, FirstOfRepeatedKeys) {
  JsonParse p = parse_json("{\"a\":1,\"a\":2}");
  ASSERT_TRUE(p.ok());
  // Both pairs are kept in order; it is the lookup that settles on the first.
  ASSERT_EQ(p.value.pairs.size(), 2u);
  ASSERT_NE(json_get(p.value, "a"), nullptr);
  EXPECT_EQ(json_get(p.value, "a")->text, "1");
  EXPECT_EQ(json_get(p.value, "b"), nullptr);
  EXPECT_EQ(json_get(json_array(), "a"), nullptr);
}

TEST(JsonReader, NestingLimit) {
  auto nested = [](size_t n, std::string_view inner) {
    return std::string(n, '[') + std::string(inner) + std::string(n, ']');
  };
  // The limit counts the containers around a value. Inside 129 arrays the number 1 is refused,
  // while 129 empty brackets pass, since the innermost array has only 128 around it.
  EXPECT_TRUE(parse_json(nested(128, "1")).ok());
  EXPECT_EQ(error_of(nested(129, "1")), "JSON: nested too deep at byte 129");
  EXPECT_TRUE(parse_json(nested(129, "")).ok());
  std::string objects;
  for (int i = 0; i < 129; ++i) objects += "{\"k\":";
  objects += "1" + std::string(129, '}');
  // One level of opening text is 5 bytes, so the refused value starts at 129 * 5 = 645.
  EXPECT_EQ(error_of(objects), "JSON: nested too deep at byte " + std::to_string(129 * 5));
  // A hostile depth ends in the same error, not a stack overflow.
  EXPECT_EQ(error_of(std::string(1000000, '[')), "JSON: nested too deep at byte 129");
}

TEST(JsonAccessors, Integers) {
  auto num = [](const char* t) { return json_number_text(t); };
  EXPECT_EQ(json_as_u64(num("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(json_as_u64(num("18446744073709551616")), std::nullopt);
  EXPECT_EQ(json_as_u64(num("+7")), 7u);
  EXPECT_EQ(json_as_u64(num("007")), 7u);
  // 1.0 and 1e3 are whole in value, but the accessor goes by the text and wants plain digits after
  // an optional plus.
  for (const char* bad : {"+", "-1", "1.0", "1e3", ""}) EXPECT_EQ(json_as_u64(num(bad)), std::nullopt) << bad;
  EXPECT_EQ(json_as_u64(json_string("7")), std::nullopt);
  EXPECT_EQ(json_as_i64(num("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(json_as_i64(num("9223372036854775807")), INT64_MAX);
  EXPECT_EQ(json_as_i64(num("9223372036854775808")), std::nullopt);
  EXPECT_EQ(json_as_i64(num("-9223372036854775809")), std::nullopt);
  EXPECT_EQ(json_as_i64(num("-")), std::nullopt);
  EXPECT_EQ(json_as_i64(num("+3")), 3);
}

TEST(JsonAccessors, Floats) {
  // Overflow gives infinity here, while the integer accessors give nothing.
  EXPECT_EQ(json_as_f64(json_number_text("1e999")), std::numeric_limits<double>::infinity());
  EXPECT_EQ(json_as_f64(json_number_text("+5")), 5.0);
  EXPECT_EQ(json_as_f64(json_number_text(".5")), 0.5);
  EXPECT_EQ(json_as_f64(json_number_text("1e-06")), 1e-06);
  EXPECT_EQ(json_as_f64(json_string("1")), std::nullopt);
  EXPECT_EQ(json_as_f64(json_number_text("")), std::nullopt);
}

TEST(JsonAccessors, Lists) {
  JsonParse mixed = parse_json("[1,\"2\"]");
  // One item that isn't an unsigned integer voids the whole list.
  EXPECT_EQ(json_as_u64_list(mixed.value), std::nullopt);
  EXPECT_EQ(json_as_u64_list(parse_json("[]").value), std::vector<uint64_t>{});
  EXPECT_EQ(json_as_u64_list(parse_json("[3,0,5]").value), (std::vector<uint64_t>{3, 0, 5}));
  EXPECT_EQ(json_as_u64_list(json_object()), std::nullopt);
  // The signed list skips what it can't convert: the strings, 3.0, the null, and
  // 99999999999999999999, which is past 2^63 - 1.
  JsonParse many = parse_json("[1,\"2\",3.0,-4,99999999999999999999,+5,\"x\",null]");
  EXPECT_EQ(json_as_i64_list(many.value.items), (std::vector<int64_t>{1, -4, 5}));
}

TEST(JsonWriter, Compact) {
  JsonValue v = json_object();
  v.add("s", json_string("\\\""));
  // The length is passed because the text begins with a NUL, which would otherwise end it at once.
  // The compact form escapes bytes below 0x20 but leaves 0x7F and UTF-8 as they are.
  v.add("c", json_string(std::string("\0\x1b\x7f\xc3\xa9/", 6)));
  v.add("n", json_number_text("1E5"));
  // add returns the stored value, so push fills the array already inside v.
  v.add("a", json_array()).push(json_number(3));
  v.add("s", json_null());
  EXPECT_EQ(json_to_string(v),
            "{\"s\":\"\\\\\\\"\",\"c\":\"\\u0000\\u001b\x7f\xc3\xa9/\",\"n\":1E5,\"a\":[3],\"s\":null}");
}

TEST(JsonWriter, Pretty) {
  JsonValue v = parse_json("{\"a\":[1,2]}").value;
  EXPECT_EQ(write_json_pretty(v, 2), "{\n  \"a\": [\n    1,\n    2\n  ]\n}");
  // An indent of 0 still breaks the lines; it doesn't switch to the compact form.
  EXPECT_EQ(write_json_pretty(v, 0), "{\n\"a\": [\n1,\n2\n]\n}");
  EXPECT_EQ(write_json_pretty(json_object(), 1), "{}");
  EXPECT_EQ(write_json_pretty(json_array(), 1), "[]");
  EXPECT_EQ(write_json_pretty(json_number_text("1E+9"), 1), "1E+9");
  struct Case {
    std::string text;
    std::string written;
  };
  // Unlike the compact form, this one escapes 0x7F and characters beyond ASCII. U+1F600 doesn't
  // fit four hex digits, so it is split: 0x1F600 - 0x10000 = 0xF600, whose top ten bits give D83D
  // and low ten bits DE00.
  const std::vector<Case> strings = {
      {"\xc3\xa9", "\"\\u00e9\""},
      {"\xf0\x9f\x98\x80", "\"\\ud83d\\ude00\""},
      {"\x1f", "\"\\u001f\""},
      {"\t\b\f\n\r", "\"\\t\\b\\f\\n\\r\""},
      {"\x7f", "\"\\u007f\""},
      {"a/\"\\", "\"a/\\\"\\\\\""},
  };
  for (const Case& c : strings) EXPECT_EQ(write_json_pretty(json_string(c.text), 1), c.written);
}

TEST(JsonWriter, PartLine) {
  testing::internal::CaptureStdout();
  write_part_line({5, 17, 3});
  write_part_line({});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "{\"part\":[5,17,3]}\n{\"part\":[]}\n");
}

TEST(JsonWriter, TextFile) {
  testing_files::ScratchDir dir;
  const std::string p = dir.file("pelk.json");
  // The old text is longer than the new, so leftover bytes would show if the file weren't cut
  // short.
  testing_files::write_bytes(p, "a much longer old text");
  EXPECT_EQ(write_text_file(p, "{}"), std::nullopt);
  EXPECT_EQ(testing_files::read_bytes(p), "{}");
  EXPECT_EQ(write_text_file(dir.file("no/pelk.json"), "{}"), "No such file or directory (os error 2)");
  // A C path ends at its first NUL, so without this refusal the name would stand for a file called
  // a.
  EXPECT_EQ(write_text_file(std::string("a\0b", 3), "{}"), "file name contained an unexpected NUL byte");
}

}  // namespace
}  // namespace pelk
