/*
 * Fills a SamplingDefaults from the model's directory and prints a reply's pieces, answer and
 * thinking on separate streams. A generation file that is missing or does not parse leaves the
 * struct's defaults, and so does a single value of the wrong kind. ReplyRunning sets the flag that
 * the signal code reads to choose between stopping a reply and ending the process.
 */
#include "cli/reply.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/fs.h"
#include "packer/json.h"
#include "ui/status_line.h"

namespace pelk {

namespace {

// A number's text read as a real number, or nothing.
std::optional<double> json_real(const JsonValue* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const char* begin = v->text.c_str();
  char* end = nullptr;
  double d = std::strtod(begin, &end);
  // The whole text must be used up: "0.7" gives 0.7, while an empty text or trailing characters
  // give nothing.
  if (end == begin || *end != 0) return std::nullopt;
  return d;
}

}  // namespace

SamplingDefaults read_generation_defaults(const std::filesystem::path& dir) {
  SamplingDefaults out;
  auto text = read_file((dir / "generation_config.json").string());
  if (!text.ok()) return out;
  JsonParse parsed = parse_json(*text);
  if (!parsed.ok() || !parsed.value.is_object()) return out;
  const JsonValue& c = parsed.value;
  const JsonValue* sample = json_get(c, "do_sample");
  if (sample != nullptr && sample->is_bool() && !sample->boolean) return out;
  if (auto t = json_real(json_get(c, "temperature"))) out.temperature = static_cast<float>(*t);
  if (auto k = json_real(json_get(c, "top_k"))) {
    // The fraction goes first, so 40.7 becomes 40 and 0.9 becomes 0, which means no cut. NaN,
    // negative and too large values are settled before the cast, which would be undefined for
    // them.
    double whole = std::trunc(*k);
    if (std::isnan(whole) || whole <= 0)
      out.top_k = 0;
    else if (whole >= 18446744073709551616.0)
      out.top_k = std::numeric_limits<uint64_t>::max();
    else
      out.top_k = static_cast<uint64_t>(whole);
  }
  if (auto p = json_real(json_get(c, "top_p"))) out.top_p = static_cast<float>(*p);
  if (auto r = json_real(json_get(c, "repetition_penalty"))) out.repetition_penalty = static_cast<float>(*r);
  return out;
}

// A flag, not a count: with two alive at once, the first to end would clear it for both.
ReplyRunning::ReplyRunning() { g_reply_running.store(true); }
ReplyRunning::~ReplyRunning() { g_reply_running.store(false); }

std::optional<int> print_reply_segments(ReplyPrintFlags& flags, std::vector<ReplyPiece> pieces) {
  std::optional<int> result;
  for (ReplyPiece& piece : pieces) {
    if (piece.kind == PieceKind::kAnswer) {
      flags.answer_printed = true;
      std::string_view text = piece.text;
      // A short write that left errno at zero becomes EIO, since zero here means success.
      int fail = 0;
      // One fwrite holds the stream's lock for the whole text.
      if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) fail = errno ? errno : EIO;
      result = fail ? std::optional<int>(fail) : std::nullopt;
    } else {
      flags.thinking_printed = true;
      write_stderr(false, flags.dim_thinking ? "\x1b[2m" + piece.text + "\x1b[0m" : piece.text);
    }
  }
  return result;
}

}  // namespace pelk
