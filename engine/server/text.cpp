// Texts of the HTTP answers: JSON strings, quoted client values, error bodies, ids.
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/utf8.h"
#include "core/sched_loop.h"
#include "core/serve_stats.h"
#include "server/server.h"

namespace pelk {

namespace {

// Builds the texts that go into HTTP answers. An error message passes through error_text, which
// drops engine hints unless both the environment and this process-wide flag leave them on, and
// then through json_quote into the error object. The environment is read once, while the flag is
// loaded on every check and may change at run time. The other functions quote client values,
// format counters and numbers, and make ids.
std::atomic<bool> g_strip_engine_hints{false};

}  // namespace

void set_strip_engine_hints(bool on) { g_strip_engine_hints.store(on); }
bool strip_engine_hints() { return g_strip_engine_hints.load(); }

bool vllm_hints_apply() {
  // pelk run and pelk serve leave their answer to "was the engine asked for" in the environment of
  // the engine they start; "1" without PELK_ENGINE=1 is their word for "there is no vLLM here".
  static const bool apply = [] {
    // Runs on the first call only, so later changes to the environment go unseen. An unset or
    // invalid UTF-8 value gives false; a valid one other than "1", even an empty one, gives true.
    const char* asked = std::getenv("PELK_ENGINE_ASKED");
    if (!asked || !is_valid_utf8(asked)) return false;
    const char* engine = std::getenv("PELK_ENGINE");
    bool forced = engine && is_valid_utf8(engine) && trim_unicode_space(engine) == "1";
    return trim_unicode_space(asked) != "1" || forced;
  }();
  return apply && !g_strip_engine_hints.load();
}

std::string error_text(std::string_view message) {
  std::string text(message);
  if (vllm_hints_apply()) return text;
  // One hint goes per pass, with its brackets and the space before them: "Failed (set
  // PELK_ENGINE=0) now" becomes "Failed now". A mention without a bracket on both sides ends the
  // loop and stays in the text.
  for (;;) {
    size_t hint = text.find("PELK_ENGINE=0");
    if (hint == std::string::npos) break;
    size_t open = text.rfind('(', hint);
    size_t close = text.find(')', hint);
    if (open == std::string::npos || close == std::string::npos) break;
    size_t from = (open > 0 && text[open - 1] == ' ') ? open - 1 : open;
    text.erase(from, close + 1 - from);
  }
  return text;
}

std::string longer_context_remedy(uint64_t context, uint64_t longest) {
  if (longest <= context) return {};
  return "a longer context, up to " + std::to_string(longest) + " tokens: --context N";
}

std::string prompt_too_long_text(uint64_t tokens, uint64_t context, uint64_t longest) {
  // Only equality is told apart here, so the wording holds only for prompts that reach the context
  // length: 4096 tokens in a context of 4096 read "as many as", 5000 read "more than".
  std::string text = "This prompt has " + std::to_string(tokens) + " tokens, " +
                     (tokens == context ? "as many as" : "more than") + " the maximum context length of " +
                     std::to_string(context) + " tokens";
  if (tokens == context) text += ": no room is left to answer";
  std::string remedy = longer_context_remedy(context, longest);
  return remedy.empty() ? text : text + " (" + remedy + ")";
}

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  // The unsigned type matters: as signed chars, UTF-8 bytes from 0x80 up would be negative, pass
  // the test for control characters and be escaped instead of copied.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string quote_short(std::string_view text) {
  std::string kept = take_chars(text, 80);
  char quote = '\'';
  // Double quotes are used only when they save escaping: it's becomes "it's", while text holding
  // both kinds keeps single quotes and gets a backslash before each inner one.
  if (kept.find('\'') != std::string::npos && kept.find('"') == std::string::npos) quote = '"';
  std::string out(1, quote);
  size_t pos = 0;
  while (pos < kept.size()) {
    size_t start = pos;
    char32_t c = next_char(kept, pos);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned>(c));
      out += esc;
    } else {
      out.append(kept, start, pos - start);
    }
  }
  out += quote;
  return out;
}

std::string error_body(std::string_view message, unsigned status) {
  // A 5xx is the server's failure, not the request's: clients tell the two apart by the type.
  const char* type = status >= 500 ? "server_error" : "invalid_request_error";
  return "{\"error\":{\"message\":" + json_quote(error_text(message)) + ",\"type\":\"" + type +
         "\",\"code\":" + std::to_string(status) + "}}";
}

unsigned engine_failure_status(std::string_view text, unsigned otherwise) {
  for (std::string_view gone : {std::string_view(kStoppingText), std::string_view(kEngineNotRunningText),
                                std::string_view(kEngineStoppedText)})
    if (text == gone) return 503;
  return otherwise;
}

std::array<std::string, 3> own_origins(uint16_t port) {
  std::string p = std::to_string(port);
  return {"http://localhost:" + p, "http://127.0.0.1:" + p, "http://[::1]:" + p};
}

std::string engine_stats_json() {
  const PublishedStats& s = published_stats();
  uint64_t prompt = s.get(kPromptTokens), hits = s.get(kPrefixHitTokens);
  // The zero test avoids a division by zero before the first prompt; 30 hits in 120 prompt tokens
  // give 25.00.
  double rate = prompt ? static_cast<double>(hits) * 100.0 / static_cast<double>(prompt) : 0.0;
  char rate_text[64];
  std::snprintf(rate_text, sizeof rate_text, "%.2f", rate);
  return "{\"prompt_tokens\":" + std::to_string(prompt) + ",\"prefix_hit_tokens\":" + std::to_string(hits) +
         ",\"prefix_hit_rate_percent\":" + rate_text + ",\"preemptions\":" + std::to_string(s.get(kPreemptions)) +
         ",\"steps\":" + std::to_string(s.get(kSteps)) + ",\"rows\":" + std::to_string(s.get(kRows)) +
         ",\"running\":" + std::to_string(s.get(kRunning)) + ",\"waiting\":" + std::to_string(s.get(kWaiting)) +
         "}";
}

std::string shortest_decimal(double value) {
  // JSON has no NaN or infinity. NaN becomes 0, and the infinities become valid number texts too
  // large for a double. Finite values use fixed notation, whose longest form fits the buffer.
  if (!std::isfinite(value)) return value != value ? "0" : (value > 0 ? "1e999" : "-1e999");
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

uint64_t random_id64() {
  static std::atomic<uint64_t> counter{0};
  timespec ts{};
  uint64_t nanos = 0;
  if (clock_gettime(CLOCK_REALTIME, &ts) == 0 && ts.tv_sec >= 0)
    nanos = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
  // The counter gives concurrent calls different values even when they read the same time, and its
  // odd step visits all 64-bit values before one repeats. The process id and clock vary the start
  // between processes. The shifts and odd multiplications below are one-to-one, so mixing merges
  // no two inputs.
  uint64_t c = counter.fetch_add(0x9E3779B97F4A7C15ull);
  uint64_t v = c ^ (static_cast<uint64_t>(getpid()) << 32) ^ nanos;
  v ^= v >> 30;
  v *= 0xBF58476D1CE4E5B9ull;
  v ^= v >> 27;
  v *= 0x94D049BB133111EBull;
  v ^= v >> 31;
  return v;
}

}  // namespace pelk
