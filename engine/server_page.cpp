// The chat page served at "/" when no page directory is set.
#include <string_view>

namespace pelk {

// A stand-in until the full chat client lands: it names the server and points to the API.
std::string_view builtin_chat_page() {
  static constexpr std::string_view kPage =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Pelk chat</title></head>"
      "<body><p>Pelk serves this model's OpenAI-style API at /v1/chat/completions.</p></body></html>";
  return kPage;
}

}  // namespace pelk
