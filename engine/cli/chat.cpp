/*
 * Turns a conversation into prompt token ids, runs them through an engine and hands the reply out
 * piece by piece. The messages are rendered by the chat template, or written as plain role lines
 * without one, and then encoded; generate_reply drives an Engine with the ids and passes its
 * tokens through a TextSink. answer_chat_request joins these steps for a request from the engine
 * channel and reports them as ChatEvents, measuring the prompt again when the reply fails.
 */
#include "cli/chat.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "chat/conv.h"
#include "server/server.h"
#include "server/sinks.h"

namespace pelk {

// The counter gives another value at each call in the process, so two calls within the same
// nanosecond still start from different inputs, and the process id parts processes that start
// together. The shifts and multiplications are SplitMix64's finalizer, which maps different inputs
// to different seeds.
uint64_t fresh_seed() {
  static std::atomic<uint64_t> counter{0};
  uint64_t x = counter.fetch_add(0x9e3779b97f4a7c15ull);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts below zero and is taken as 0 instead of being cast to a huge
  // number.
  uint64_t nanos = since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  x ^= static_cast<uint64_t>(::getpid()) << 32;
  x ^= nanos;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

SamplingPart sampling_part(const SamplingDefaults& d) {
  SamplingPart p;
  p.top_k = d.top_k;
  p.min_tokens = d.min_tokens;
  p.seed = d.seed;
  p.temperature = d.temperature;
  p.top_p = d.top_p;
  p.min_p = d.min_p;
  p.repetition_penalty = d.repetition_penalty;
  p.presence_penalty = d.presence_penalty;
  p.frequency_penalty = d.frequency_penalty;
  return p;
}

RequestSettings turn_settings(const SamplingDefaults& defaults, uint8_t thinking) {
  RequestSettings s;
  s.sampling = sampling_part(defaults);
  // Has to come after sampling_part, which copies the seed of the defaults: in the other order
  // that seed would replace the fresh one.
  s.sampling.seed = fresh_seed();
  s.max_tokens = 2048;
  s.ignore_eos = false;
  s.include_stop_str_in_output = false;
  s.skip_special_tokens = true;
  s.enable_thinking = thinking;
  return s;
}

Result<std::string, std::string> render_conversation(const Chat& chat, const std::vector<Message>& messages,
                                                     const RequestSettings& settings) {
  JsonValue list = json_array();
  for (const Message& m : messages) {
    JsonValue item = json_object();
    item.add("role", json_string(m.role));
    item.add("content", json_string(m.content));
    list.push(std::move(item));
  }
  return chat.render(list, template_kwargs(settings));
}

bool reply_starts_in_thinking(const Chat* chat, const std::vector<Message>& messages,
                              const RequestSettings& settings) {
  if (!chat) return false;
  auto text = render_conversation(*chat, messages, settings);
  // A failed render counts as outside thinking here without a word, because
  // conversation_prompt_ids renders the same messages and returns the error.
  return text && prompt_opens_thinking(*text);
}

Result<std::vector<uint32_t>, std::string> conversation_prompt_ids(const Tokenizer& tokenizer, const Chat* chat,
                                                                   const std::vector<Message>& messages,
                                                                   const RequestSettings& settings) {
  TokenIds ids;
  if (chat) {
    auto text = render_conversation(*chat, messages, settings);
    if (!text) return err(std::move(text.error()));
    ids = tokenizer.encode(*text, false);
  } else {
    std::string text = plain_conversation(messages) + "\nassistant:";
    ids = tokenizer.encode(text, true);
  }
  if (!ids.ok()) return err(std::move(ids.error));
  return std::move(ids.ids);
}

std::optional<PromptOverflow> prompt_overflow(uint64_t prompt_tokens, uint64_t context) {
  // A prompt as long as the window is an overflow too: 4096 tokens in a window of 4096 leave no
  // place for a reply token, while 4095 leave one.
  if (prompt_tokens < context) return std::nullopt;
  return PromptOverflow{prompt_tokens, context};
}

ChatError chat_failure(std::string text, const std::vector<uint32_t>& prompt, const TerminalJob& request,
                       const Tokenizer& tokenizer, const Chat* chat, uint64_t context, uint64_t longest) {
  // The overflow is worked out from the token count, not read from the error text, so a failure of
  // a prompt that fits carries none.
  auto overflow = prompt_overflow(prompt.size(), context);
  if (overflow) {
    overflow->longest = longest;
    // With a single message the whole prompt is that message alone, so it is not encoded again.
    overflow->alone_tokens = overflow->prompt_tokens;
    if (request.messages.size() > 1) {
      auto alone = conversation_prompt_ids(tokenizer, chat, {request.messages.back()}, request.settings);
      // 0 stands for a last message that could not be rendered or encoded alone.
      overflow->alone_tokens = alone ? alone->size() : 0;
    }
  }
  return ChatError{std::move(text), overflow};
}

Result<ChatReply, std::string> generate_reply(Engine& engine, const Tokenizer& tokenizer,
                                              const std::vector<uint32_t>& prompt, const RequestSettings& settings,
                                              const std::function<bool(const std::string&)>& on_text) {
  const uint64_t limit = engine.context_limit();
  const uint64_t n = prompt.size();
  if (prompt_overflow(n, limit))
    return err(prompt_too_long_text(n, limit, 0));
  SamplingParams params;
  params.sampling = settings.sampling;
  params.stop_token_ids = settings.stop_token_ids;
  // The subtraction cannot wrap, since a prompt of limit tokens or more was refused above. With a
  // limit of 4096, a prompt of 4000 and max_tokens 2048 this gives 96; a max_tokens of 0 gives 1.
  params.max_tokens = std::max<uint64_t>(std::min(limit - n, settings.max_tokens), 1);
  params.ignore_eos = settings.ignore_eos;

  StopMatcher matcher(settings.stop);
  Detokenizer detok(settings.skip_special_tokens);
  ChatReply reply;
  reply.prompt_tokens = n;
  std::optional<std::string> failure;
  TextSink sink{detok, tokenizer, failure, matcher, reply.answer, on_text};
  auto generated = engine.serve_requests(prompt, params, [&](uint32_t id) { return sink.push(id); });
  if (!generated) return err(std::move(generated.error()));
  // The callback can answer the engine only yes or no, so an error inside the sink is left in this
  // variable and returned from here.
  if (failure) return err(std::move(*failure));
  reply.generated = generated->tokens.size();
  reply.reason = generated->reason;
  // After a stop string nothing more is released: what the detokenizer and the matcher still hold
  // belongs behind the cut.
  if (matcher.stopped) {
    reply.reason = kFinishStop;
    return reply;
  }
  auto rest = detok.next_text(tokenizer);
  if (!rest) return err(std::move(rest.error()));
  // The detokenizer's last text may complete a stop string, so it passes the matcher as well; only
  // when it does not is the text the matcher held back let out.
  std::string released = matcher.push(*rest);
  if (!matcher.stopped) released += matcher.flush();
  else reply.reason = kFinishStop;
  if (!released.empty()) {
    reply.answer += released;
    on_text(released);
  }
  return reply;
}

void answer_chat_request(std::shared_ptr<TerminalJob> request, std::shared_ptr<const ServedModel> model,
                         EngineHandle engine) {
  auto ids = conversation_prompt_ids(*model->tokenizer, model->chat.get(), request->messages, request->settings);
  if (!ids) {
    request->reply.send(ChatError{std::move(ids.error()), std::nullopt});
    return;
  }
  ChannelEngine channel(std::move(engine));
  const auto& cancel = request->cancel;
  auto reply = generate_reply(channel, *model->tokenizer, *ids, request->settings, [&](const std::string& text) {
    // The piece is sent before the cancel flag is read, so the one in hand at a cancel still goes
    // out. A request may come without a flag.
    return request->reply.send(ChatText{text}) && !(cancel && cancel->load());
  });
  if (reply)
    request->reply.send(ChatDone{std::move(*reply)});
  else
    request->reply.send(chat_failure(std::move(reply.error()), *ids, *request, *model->tokenizer, model->chat.get(),
                                     channel.context_limit(), model->longest_context));
}

JobHandlers command_job_handlers() {
  JobHandlers handlers = http_job_handlers();
  handlers.terminal = answer_chat_request;
  return handlers;
}

Result<std::shared_ptr<const Tokenizer>, std::string> load_tokenizer(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / "tokenizer.json").string();
  TokenizerLoad loaded = Tokenizer::from_file(path);
  if (!loaded.ok()) return err(path + ": " + loaded.error);
  return std::move(loaded.tokenizer);
}

}  // namespace pelk
