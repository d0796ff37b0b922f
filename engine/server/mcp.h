// The MCP tool server of the hidden qwenmcp command: JSON-RPC 2.0 lines over standard input and
// output that start, query, ask and stop one local model server.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "packer/json.h"
#include "server/http_client.h"

namespace pelk {

struct McpSettings {
  std::string repo;  // holds tools/serve.sh
  std::string home;  // server.pid and server.log
  std::string base;  // the server's base address, no trailing "/"
  std::optional<std::string> api_key;  // sent to the server, which guards /v1 with it
  // How long pelk_ask waits for the answer: a server that takes the question and never answers
  // must not hold the tool, and every line after it, for ever.
  long ask_timeout_ms = 600000;
};

bool server_is_up(const std::string& base);
bool status_ready(std::string_view status_text);

// The answer line of one input line, or nothing (notifications, blank lines).
std::optional<std::string> mcp_answer(const McpSettings& settings, std::string_view line);
// Serves lines until the input ends; an error text when reading fails.
std::optional<std::string> serve_mcp(const McpSettings& settings, std::istream& in, std::ostream& out);

}  // namespace pelk
