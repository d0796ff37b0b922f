#include "cli/loops.h"

#include <chrono>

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
  while (auto msg = next_message(receiver)) {
    if (dispatch_job(*msg, handlers, model, handle)) continue;
    if (std::holds_alternative<StopMsg>(*msg)) break;
    auto* request = std::get_if<EngineRequest>(&*msg);
    if (!request) continue;
    if (stop_asked()) {
      request->reply.send(ReplyError{kStoppingText});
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
