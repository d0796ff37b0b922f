// What the chat front ends share about a reply: the model's generation defaults, and the
// printing of one prompt's answer (standard output) and thinking (standard error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "chat/conv.h"

namespace pelk {

// The sampling settings a chat uses where a request sets none.
struct SamplingDefaults {
  std::vector<uint32_t> stop_token_ids;
  std::vector<uint32_t> extra_token_ids;
  uint64_t top_k = 0;  // 0: no top-k cut
  uint64_t min_tokens = 0;
  uint64_t seed = 0;
  float temperature = 1.0f;
  float top_p = 1.0f;
  float min_p = 0.0f;
  float repetition_penalty = 1.0f;
  float presence_penalty = 0.0f;
  float frequency_penalty = 0.0f;
};

// generation_config.json of the directory read over the defaults; never fails.
SamplingDefaults read_generation_defaults(const std::filesystem::path& dir);

// The flags the printer sets (thinking and answer printed) and reads (dim thinking).
struct ReplyPrintFlags {
  bool thinking_printed = false;
  bool dim_thinking = false;
  bool answer_printed = false;
};

// While one lives, a reply counts as running for Ctrl-C (on_interrupt) and run's stop signals
// (stop_run_on_signals): they ask the reply to stop (g_stop_asked) rather than ending the process
// at once, so that what the reply wrote is not lost.
struct ReplyRunning {
  ReplyRunning();
  ~ReplyRunning();
  ReplyRunning(const ReplyRunning&) = delete;
  ReplyRunning& operator=(const ReplyRunning&) = delete;
};

// Answer pieces to standard output, thinking pieces to standard error (faint when asked);
// the result of the last answer write (an errno, or nothing).
std::optional<int> print_reply_segments(ReplyPrintFlags& flags, std::vector<ReplyPiece> pieces);

}  // namespace pelk
