// The engine loops of the family road, where one engine answers one request at a time: serve's
// single-engine loop, and run's chat answered on its main thread.
#pragma once

#include <atomic>
#include <memory>

#include "base/timed_channel.h"
#include "chat/chat.h"
#include "core/engine.h"
#include "server/server.h"
#include "tokenizer/tokenizer.h"

namespace pelk {

// Runs each token request on the engine in arrival order and hands API and chat messages to
// worker threads, until a stop message or every sender is gone. Once `stopping` is set the reply
// being generated is cut at its next token and it, and every request after it, ends with the
// error "the server is stopping".
void run_single_engine_loop(Engine& engine, TimedReceiver<EngineMsg>& receiver, const JobHandlers& handlers,
                            std::shared_ptr<const ServedModel> model, const EngineHandle& handle,
                            const std::atomic<bool>* stopping = nullptr);

// After an engine loop has ended for a stop: API calls and requests that still come are answered
// with the error "the server is stopping", until every sender is gone or the process ends.
void refuse_while_stopping(TimedReceiver<EngineMsg>& receiver, const JobHandlers& handlers,
                           std::shared_ptr<const ServedModel> model, const EngineHandle& handle);

// Answers the terminal chat's requests on the calling thread until a stop message or every
// sender is gone; other messages are dropped. `longest_context` is the longest window the model
// takes (0 when not known), told with a message that does not fit the window.
void run_chat_loop(Engine& engine, TimedReceiver<EngineMsg>& receiver, const Tokenizer& tokenizer, const Chat* chat,
                   uint64_t longest_context);

}  // namespace pelk
