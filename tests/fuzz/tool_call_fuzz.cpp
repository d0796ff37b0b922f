// libFuzzer target: the tool-call parser on arbitrary model output. The first byte picks JSON
// or XML markup, the size of the pieces the stream parser is fed and whether the reply was cut
// off; the rest is the output. The whole-reply parser's calls carry JSON arguments.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "fuzz_files.h"
#include "packer/json.h"
#include "server/tools.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pelk::JsonValue tools = pelk::parse_json(pelk::fuzz::source_file("chat/tools.json")).value;
  if (size < 1) return 0;
  const bool xml = data[0] & 1;
  const size_t step = 1 + (data[0] >> 1) % 16;
  const bool cut = data[0] & 0x20;
  const std::string_view text = pelk::fuzz::bytes_of(data + 1, size - 1);
  // Model output comes from the detokenizer, which gives UTF-8 only.
  if (!pelk::is_valid_utf8(text)) return 0;

  pelk::WholeReply whole = pelk::parse_whole_reply(text, xml, tools.items, cut);
  for (const pelk::ToolCall& call : whole.calls)
    if (!pelk::parse_json(call.arguments).ok()) __builtin_trap();

  pelk::ToolCallParser parser(tools.items, xml);
  for (size_t i = 0; i < text.size(); i += step) {
    parser.buffer.append(text.substr(i, std::min(step, text.size() - i)));
    parser.parse(false);
  }
  parser.parse(true, cut);
  parser.leftovers();
  return 0;
}
