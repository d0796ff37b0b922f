// libFuzzer target: the bytes as a chat template, compiled and rendered over a fixed
// conversation with tools. Every failure is a syntax or render error in the engine's words.
#include <cstdint>
#include <string>

#include "chat/chat.h"
#include "fuzz_files.h"

namespace {

pelk::LocalDateTime fixed_clock() { return pelk::civil_from_unix(1767225600, 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pelk::JsonValue messages = pelk::parse_json(pelk::fuzz::source_file("chat/messages.json")).value;
  static const pelk::JsonValue tools = pelk::parse_json(pelk::fuzz::source_file("chat/tools.json")).value;
  auto chat = pelk::Chat::from_template(std::string(pelk::fuzz::bytes_of(data, size)), fixed_clock);
  if (!chat) {
    if (chat.error().rfind("the chat template: ", 0) != 0) __builtin_trap();
    return 0;
  }
  pelk::RenderOptions options;
  options.tools = tools.items;
  options.add_generation_prompt = true;
  options.extra.emplace_back("enable_thinking", pelk::parse_json("false").value);
  auto text = chat->render(messages, options);
  if (!text && text.error().rfind("the chat template: ", 0) != 0) __builtin_trap();
  return 0;
}
