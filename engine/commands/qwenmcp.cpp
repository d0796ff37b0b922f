// The hidden qwenmcp command: the MCP tool server over standard input and output.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/utf8.h"
#include "cli/http.h"
#include "commands/commands.h"
#include "server/mcp.h"

namespace pelk {

DevResult cmd_qwenmcp(const std::vector<Opt>& options) {
  auto repo = option_value(options, "repo");
  if (!repo) return std::string("qwenmcp: --repo DIR (this repository) is needed");
  McpSettings s;
  s.repo = *repo;
  if (auto home = option_value(options, "home")) {
    s.home = *home;
  } else {
    const char* env = std::getenv("HOME");
    std::string name = ".pelk-deve-3.8-davoz";
    s.home = env && is_valid_utf8(env) ? (std::filesystem::path(env) / name).string() : name;
  }
  // The key the server reads (--api-key, PELK_API_KEY, VLLM_API_KEY): a server this tool starts
  // inherits the same environment.
  s.api_key = read_api_key(options);
  s.base = option_value(options, "url").value_or("http://127.0.0.1:8080");
  // Tests shorten pelk_ask's time limit (in milliseconds); anything but a positive number keeps it.
  if (const char* limit = std::getenv("PELK_ASK_TIMEOUT_MS"); limit && *limit) {
    char* end = nullptr;
    long ms = std::strtol(limit, &end, 10);
    if (*end == 0 && ms > 0) s.ask_timeout_ms = ms;
  }
  while (!s.base.empty() && s.base.back() == '/') s.base.pop_back();
  std::error_code ignored;
  std::filesystem::create_directories(s.home, ignored);
  return serve_mcp(s, std::cin, std::cout);
}

}  // namespace pelk
