// The engine loops of the family road, where one engine answers one request at a time: serve's
// single-engine loop, and run's chat answered on its main thread.
#pragma once

#include <memory>

#include "base/timed_channel.h"
#include "chat/chat.h"
#include "core/engine.h"
#include "server/server.h"
#include "tokenizer/tokenizer.h"

namespace pelk {

// Runs each token request on the engine in arrival order and hands API and chat messages to
// worker threads, until a stop message or every sender is gone.
void run_single_engine_loop(Engine& engine, TimedReceiver<EngineMsg>& receiver, const JobHandlers& handlers,
                            std::shared_ptr<const ServedModel> model, const EngineHandle& handle);

// Answers the terminal chat's requests on the calling thread until a stop message or every
// sender is gone; other messages are dropped.
void run_chat_loop(Engine& engine, TimedReceiver<EngineMsg>& receiver, const Tokenizer& tokenizer, const Chat* chat);

}  // namespace pelk
