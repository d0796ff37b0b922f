#include "cli/loops.h"

#include <chrono>

#include "cli/chat.h"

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
                            std::shared_ptr<const ServedModel> model, const EngineHandle& handle) {
  while (auto msg = next_message(receiver)) {
    if (dispatch_job(*msg, handlers, model, handle)) continue;
    if (std::holds_alternative<StopMsg>(*msg)) break;
    auto* request = std::get_if<EngineRequest>(&*msg);
    if (!request) continue;
    const auto& cancel = request->cancel;
    auto result = engine.serve_requests(request->prompt, request->params, [&](uint32_t token) {
      return request->reply.send(ReplyToken{token}) && !(cancel && cancel->load());
    });
    if (result)
      request->reply.send(ReplyDone{result->reason});
    else
      request->reply.send(ReplyError{std::move(result.error())});
  }
}

void run_chat_loop(Engine& engine, TimedReceiver<EngineMsg>& receiver, const Tokenizer& tokenizer, const Chat* chat) {
  while (auto msg = next_message(receiver)) {
    if (std::holds_alternative<StopMsg>(*msg)) break;
    auto* job = std::get_if<2>(&*msg);
    if (!job || !*job) continue;
    TerminalJob& request = **job;
    auto ids = conversation_prompt_ids(tokenizer, chat, request.messages, request.settings);
    if (!ids) {
      request.reply.send(ChatError{std::move(ids.error())});
      continue;
    }
    auto reply = generate_reply(engine, tokenizer, *ids, request.settings, [&](const std::string& text) {
      return request.reply.send(ChatText{text}) && !(request.cancel && request.cancel->load());
    });
    if (reply)
      request.reply.send(ChatDone{std::move(*reply)});
    else
      request.reply.send(ChatError{std::move(reply.error())});
  }
}

}  // namespace pelk
