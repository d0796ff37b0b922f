// TextSink and ReplySink.
#include "server/sinks.h"

#include "server/monitor.h"

namespace pelk {

// Hands new tokens on in one of two forms: decoded text with stop strings applied, appended to the
// reply before the callback sees it, or raw tokens sent on until a stop id, a failed send or a
// cancel flag.
bool TextSink::push(uint32_t token) {
  auto text = detokenizer.push(tokenizer, token);
  if (!text) {
    error = std::move(text.error());
    return false;
  }
  std::string safe = stop_matcher.push(*text);
  if (!safe.empty()) {
    reply_text += safe;
    if (on_text && !on_text(safe)) return false;
  }
  return !stop_matcher.stopped;
}

void ReplySink::push(std::span<const uint32_t> tokens) {
  for (uint32_t token : tokens) {
    if (stopped->load()) return;
    for (uint32_t s : stop_ids)
      if (s == token) return;
    if (!reply.send(ReplyEvent(ReplyToken{token})))
      stopped->store(true);
    else if (cancel && cancel->load())
      stopped->store(true);
  }
  monitor_note_tokens(tokens.size());
}

}  // namespace pelk
