// The engine channel's client side and the job threads the engine loop starts.
#include "core/requests.h"

#include <thread>

namespace pelk {

// Returns once the request is sent, before any reply is read. The request and the returned handle
// share one cancel flag, and the handle holds the reading end of the reply channel.
Result<RequestHandle, std::string> submit_request(const EngineHandle& engine, const std::vector<uint32_t>& prompt,
                                                  const SamplingParams& params) {
  if (prompt.empty()) return err(std::string("an empty prompt"));
  // A prompt that fills the context is refused too, since it leaves no place for a generated
  // token: with a context of 4096, 4095 tokens pass and 4096 do not.
  if (prompt.size() >= engine.context_length)
    return err(std::to_string(prompt.size()) + " tokens, where the context holds " +
               std::to_string(engine.context_length));
  auto [reply, events] = make_channel<ReplyEvent>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  EngineRequest request{params, std::move(reply), prompt, cancel, std::make_shared<std::atomic<uint32_t>>(0)};
  if (!engine.sender.send(EngineMsg(std::in_place_index<3>, std::move(request))))
    return err(std::string(kEngineNotRunningText));
  return RequestHandle{std::move(events), std::move(cancel)};
}

Result<Generation, std::string> generate_collect(const EngineHandle& engine, const std::vector<uint32_t>& prompt,
                                                 const SamplingParams& params,
                                                 const std::function<bool(uint32_t)>& on_token) {
  auto handle = submit_request(engine, prompt, params);
  if (!handle) return err(std::move(handle.error()));
  Generation out;
  for (;;) {
    auto event = handle->events.recv();
    // The reply ended without a done or error event, so the tokens gathered so far are dropped.
    if (!event) return err(std::string(kEngineStoppedText));
    if (auto* t = std::get_if<ReplyToken>(&*event)) {
      out.tokens.push_back(t->token);
      if (!on_token(t->token)) {
        // The refused token is already in the result. The flag asks the engine to stop, and the
        // call returns without waiting for a done event.
        handle->cancel->store(true);
        out.reason = kFinishStopped;
        return out;
      }
    } else if (auto* d = std::get_if<ReplyDone>(&*event)) {
      out.reason = d->reason;
      return out;
    } else if (auto* e = std::get_if<ReplyError>(&*event)) {
      return err(std::move(e->text));
    }
  }
}

bool dispatch_job(EngineMsg& msg, const JobHandlers& handlers, std::shared_ptr<const ServedModel> model,
                  const EngineHandle& engine) {
  // Must come before the move below, so that a request or stop message stays whole for the caller.
  if (msg.index() > 2) return false;
  EngineMsg owned = std::move(msg);
  try {
    std::thread([owned = std::move(owned), handlers, model = std::move(model), engine]() mutable {
      EngineHandle mine{engine.sender, engine.context_length};
      if (auto* j = std::get_if<0>(&owned)) {
        if (handlers.openai) handlers.openai(std::move(*j), model, std::move(mine));
      } else if (auto* a = std::get_if<1>(&owned)) {
        if (handlers.anthropic) handlers.anthropic(std::move(*a), model, std::move(mine));
      } else if (auto* t = std::get_if<2>(&owned)) {
        if (handlers.terminal) handlers.terminal(std::move(*t), model, std::move(mine));
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the job is dropped with `owned`, which closes its socket.
  }
  // True means that the message was taken, even when no thread could be started.
  return true;
}

}  // namespace pelk
