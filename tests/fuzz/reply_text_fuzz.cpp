// libFuzzer target of the reply text pipeline: stop strings and arbitrary text fed in arbitrary
// pieces. What the StopMatcher gives out is always a prefix of the text, never holds a stop
// string, and with what it still holds is the whole text until a stop is found; the
// ThinkSplitter never gives out more text than it was fed. Stops and text are UTF-8, as they
// are in the server.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "chat/conv.h"

using namespace pelk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // Layout: stop strings separated by NUL, then a 0x01 byte, then the text; piece sizes come
  // from the first byte.
  size_t split = bytes.find('\x01', 1);
  if (split == std::string::npos) return 0;
  std::vector<std::string> stops;
  size_t pos = 1;
  while (pos < split) {
    size_t end = bytes.find('\0', pos);
    if (end == std::string::npos || end > split) end = split;
    stops.push_back(bytes.substr(pos, end - pos));
    pos = end + 1;
  }
  std::string text = bytes.substr(split + 1);
  // Stop strings come from JSON and the text from the detokenizer: both are UTF-8.
  if (!is_valid_utf8(text)) return 0;
  for (const auto& s : stops)
    if (!is_valid_utf8(s)) return 0;
  size_t step = 1 + static_cast<unsigned char>(bytes[0]) % 9;

  StopMatcher matcher(stops);
  ThinkSplitter splitter(bytes[0] & 0x10);
  std::string shown;
  size_t split_out = 0;
  // Pieces end on character boundaries, as the detokenizer's do.
  for (size_t i = 0, n; i < text.size(); i += n) {
    n = std::min(step, text.size() - i);
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    std::string safe = matcher.push(text.substr(i, n));
    shown += safe;
    for (const auto& p : splitter.push(safe)) split_out += p.text.size();
  }
  if (!matcher.stopped) {
    std::string rest = matcher.flush();
    if (shown + rest != text) std::abort();
    shown += rest;
    for (const auto& p : splitter.push(rest)) split_out += p.text.size();
  }
  for (const auto& p : splitter.finish()) split_out += p.text.size();
  if (text.compare(0, shown.size(), shown) != 0) std::abort();
  for (const auto& s : matcher.stops)
    if (shown.find(s) != std::string::npos) std::abort();
  if (split_out > shown.size()) std::abort();
  return 0;
}
