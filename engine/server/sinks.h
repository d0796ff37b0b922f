// Token sinks: where an engine hands each newly made token. TextSink turns tokens into shown
// text for the command line; ReplySink forwards the offloaded runner's tokens to an HTTP
// request's reply channel and counts them for the live status.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "chat/conv.h"
#include "server/server.h"

namespace pelk {

struct TextSink {
  Detokenizer& detokenizer;
  const Tokenizer& tokenizer;
  std::optional<std::string>& error;
  StopMatcher& stop_matcher;
  std::string& reply_text;
  std::function<bool(const std::string&)> on_text;

  // True to go on; false on a decode failure, a stop string or a callback that says stop.
  bool push(uint32_t token);
};

struct ReplySink {
  Sender<ReplyEvent> reply;
  std::vector<uint32_t> stop_ids;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::shared_ptr<std::atomic<bool>> cancel;

  // The tokens of one engine step, in order.
  void push(std::span<const uint32_t> tokens);
};

}  // namespace pelk
