// libFuzzer target: the bytes as the JSON messages of a request, rendered by a fixed chat
// template in the manner of the common families (roles, tool calls, tools, thinking).
// Whatever the messages hold, the render gives text or an error in the engine's words.
#include <cstdint>
#include <string>

#include "chat/chat.h"
#include "fuzz_files.h"

namespace {

pelk::LocalDateTime fixed_clock() { return pelk::civil_from_unix(1767225600, 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pelk::Chat chat = [] {
    auto made = pelk::Chat::from_template(pelk::fuzz::source_file("chat/template.jinja"), fixed_clock);
    if (!made) __builtin_trap();
    return std::move(*made);
  }();
  static const pelk::JsonValue tools = pelk::parse_json(pelk::fuzz::source_file("chat/tools.json")).value;
  pelk::JsonParse messages = pelk::parse_json(pelk::fuzz::bytes_of(data, size));
  if (!messages.ok()) return 0;
  pelk::RenderOptions options;
  if (size % 2) options.tools = tools.items;
  options.add_generation_prompt = size % 3 == 0;
  auto text = chat.render(messages.value, options);
  if (!text && text.error().rfind("the chat template: ", 0) != 0) __builtin_trap();
  return 0;
}
