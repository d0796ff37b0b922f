// libFuzzer target: the JSON reader on arbitrary bytes. A text it takes must come back
// unchanged through the compact writer, and the indented form must read as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "packer/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pelk::JsonParse first = pelk::parse_json(text);
  if (!first.ok()) {
    if (first.error.rfind("JSON: ", 0) != 0) __builtin_trap();
    return 0;
  }
  const std::string compact = pelk::json_to_string(first.value);
  pelk::JsonParse again = pelk::parse_json(compact);
  if (!again.ok() || pelk::json_to_string(again.value) != compact) __builtin_trap();
  pelk::JsonParse pretty = pelk::parse_json(pelk::write_json_pretty(first.value, 2));
  if (!pretty.ok() || pelk::json_to_string(pretty.value) != compact) __builtin_trap();
  return 0;
}
