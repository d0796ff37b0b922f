// libFuzzer target: one line of the MCP server's standard input. Every line but a notification or
// a blank one gets one JSON-RPC answer line with an id (null when none could be read). The tools that start or
// stop a server are left out (they run a script and signal a process group); the others meet
// no server at the address given.
#include <cstdint>
#include <string>

#include "fuzz_files.h"
#include "packer/json.h"
#include "server/mcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pelk::McpSettings settings{(pelk::fuzz::scratch_dir() / "no-repo").string(),
                                          pelk::fuzz::scratch_dir().string(), "http://127.0.0.1:9",
                                          std::nullopt};
  const std::string_view line = pelk::fuzz::bytes_of(data, size);
  pelk::JsonParse request = pelk::parse_json(line);
  if (request.ok()) {
    const pelk::JsonValue* params = pelk::json_get(request.value, "params");
    const pelk::JsonValue* name = params ? pelk::json_get(*params, "name") : nullptr;
    if (name && name->is_string() && name->text.find("pelk_") == 0 && name->text != "pelk_status") return 0;
  }
  auto answer = pelk::mcp_answer(settings, line);
  if (answer) {
    pelk::JsonParse reply = pelk::parse_json(*answer);
    if (!reply.ok() || !pelk::json_get(reply.value, "id")) __builtin_trap();
  }
  return 0;
}
