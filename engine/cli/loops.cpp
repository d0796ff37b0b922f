#include "cli/loops.h"

#include <chrono>
#include <thread>

#include "cli/chat.h"
#include "core/sched_loop.h"

namespace pelk {

namespace {

// The next message; nothing once every sender is gone.
std::optional<EngineMsg> next_message(TimedReceiver<EngineMsg>& receiver) {
  std::optional<EngineMsg> msg;
  while (receiver.recv_for(std::chrono::hours(1), msg) == RecvStatus::kTimeout) {
  }
  return msg;
}

}  // namespace

void run_single_engine_loop(Engine& engine, TimedReceiver<EngineMsg>& receiver, const JobHandlers& handlers,
                            std::shared_ptr<const ServedModel> model, const EngineHandle& handle,
                            const std::atomic<bool>* stopping) {
  auto stop_asked = [stopping] { return stopping && stopping->load(); };
  // The engine takes the requests in arrival order, one at a time; the jobs that make them (an API
  // call to check, render and tokenize) are handed out as they come, by a thread of their own, so
  // that a request waiting for the one before it has its reply begun (a stream's header and its
  // waiting comments) and its client watched meanwhile.
  auto [queue_tx, queue] = make_channel<EngineMsg>();
  std::thread dispatcher([&receiver, &handlers, model, &handle, tx = std::move(queue_tx)]() mutable {
    Sender<EngineMsg> out = std::move(tx);  // closed on return: the engine's queue then ends
    while (auto msg = next_message(receiver)) {
      if (dispatch_job(*msg, handlers, model, handle)) continue;
      const bool stop = std::holds_alternative<StopMsg>(*msg);
      out.send(std::move(*msg));
      if (stop) return;  // what comes after a stop is the caller's to read
    }
  });
  while (auto msg = queue.recv()) {
    if (std::holds_alternative<StopMsg>(*msg)) break;
    auto* request = std::get_if<EngineRequest>(&*msg);
    if (!request) continue;
    if (stop_asked()) {
      request->reply.send(ReplyError{kStoppingText});
      continue;
    }
    if (request->cancel && request->cancel->load()) {
      // Its client left while it waited: no prompt pass for a reply nobody reads.
      request->reply.send(ReplyDone{kFinishStopped});
      continue;
    }
    const auto& cancel = request->cancel;
    auto result = engine.serve_requests(request->prompt, request->params, [&](uint32_t token) {
      return !stop_asked() && request->reply.send(ReplyToken{token}) && !(cancel && cancel->load());
    });
    if (stop_asked())
      request->reply.send(ReplyError{kStoppingText});
    else if (result)
      request->reply.send(ReplyDone{result->reason});
    else
      request->reply.send(ReplyError{std::move(result.error())});
  }
  dispatcher.join();
}

void refuse_while_stopping(TimedReceiver<EngineMsg>& receiver, const JobHandlers& handlers,
                           std::shared_ptr<const ServedModel> model, const EngineHandle& handle) {
  while (auto msg = next_message(receiver)) {
    if (dispatch_job(*msg, handlers, model, handle)) continue;
    if (auto* request = std::get_if<EngineRequest>(&*msg)) request->reply.send(ReplyError{kStoppingText});
  }
}

void run_chat_loop(Engine& engine, TimedReceiver<EngineMsg>& receiver, const Tokenizer& tokenizer, const Chat* chat,
                   uint64_t longest_context) {
  while (auto msg = next_message(receiver)) {
    if (std::holds_alternative<StopMsg>(*msg)) break;
    auto* job = std::get_if<2>(&*msg);
    if (!job || !*job) continue;
    TerminalJob& request = **job;
    auto ids = conversation_prompt_ids(tokenizer, chat, request.messages, request.settings);
    if (!ids) {
      request.reply.send(ChatError{std::move(ids.error()), std::nullopt});
      continue;
    }
    auto reply = generate_reply(engine, tokenizer, *ids, request.settings, [&](const std::string& text) {
      return request.reply.send(ChatText{text}) && !(request.cancel && request.cancel->load());
    });
    if (reply)
      request.reply.send(ChatDone{std::move(*reply)});
    else
      request.reply.send(
          chat_failure(std::move(reply.error()), *ids, request, tokenizer, chat, engine.context_limit(), longest_context));
  }
}

}  // namespace pelk
