// Conversations turned into replies on any engine: the one-prompt answer, the terminal chat's
// turns on the engine channel, and the family road's chat on run's main thread all go through
// conversation_prompt_ids and generate_reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "calib/corpus.h"
#include "chat/chat.h"
#include "cli/reply.h"
#include "core/engine.h"
#include "server/api.h"
#include "server/server.h"
#include "tokenizer/tokenizer.h"

namespace pelk {

// What a reply came to: every emitted piece joined, the token counts and the finish reason.
struct ChatReply {
  std::string answer;
  uint64_t prompt_tokens = 0;
  uint64_t generated = 0;
  uint8_t reason = kFinishStop;
};

// A prompt that leaves the model's window no room for one token of reply.
struct PromptOverflow {
  uint64_t prompt_tokens = 0;
  uint64_t context = 0;
  uint64_t alone_tokens = 0;  // what the conversation's last message comes to as a chat of its own
  uint64_t longest = 0;       // the longest window the model takes (--context); 0 when not known
};

struct ChatText { std::string text; };
struct ChatDone { ChatReply reply; };
struct ChatError {
  std::string text;
  std::optional<PromptOverflow> overflow;  // set when the prompt did not fit the window
};
// The events of one chat request, in order; nothing follows Done or Error.
using ChatEvent = std::variant<ChatText, ChatDone, ChatError>;

// The terminal chat's request on the engine channel (tag 2).
struct TerminalJob {
  std::vector<Message> messages;
  RequestSettings settings;
  std::shared_ptr<std::atomic<bool>> cancel;
  Sender<ChatEvent> reply;
};
using ChatRequest = TerminalJob;

// The thinking switch of run and its chat: off, on, or the model's default.
inline constexpr uint8_t kThinkOff = 0, kThinkOn = 1, kThinkUnset = 2;

// A new 64-bit seed for every turn, prompt and request.
uint64_t fresh_seed();

// The sampler's part of a model's generation defaults.
SamplingPart sampling_part(const SamplingDefaults& defaults);

// The settings of one chat turn or prompt: the defaults with a fresh seed, 2048 tokens at most,
// no stop strings, special tokens skipped, and the thinking switch.
RequestSettings turn_settings(const SamplingDefaults& defaults, uint8_t thinking);

// The conversation rendered by the chat template with the request's template variables and the
// generation prompt.
Result<std::string, std::string> render_conversation(const Chat& chat, const std::vector<Message>& messages,
                                                     const RequestSettings& settings);

// Whether the reply to this conversation starts inside thinking, as its rendered prompt tells
// (prompt_opens_thinking); outside without a template or when the conversation does not render.
bool reply_starts_in_thinking(const Chat* chat, const std::vector<Message>& messages,
                              const RequestSettings& settings);

// The prompt's token ids: through the chat template when there is one, else as "role: content"
// lines ending in "assistant:", encoded with the special tokens.
Result<std::vector<uint32_t>, std::string> conversation_prompt_ids(const Tokenizer& tokenizer, const Chat* chat,
                                                                   const std::vector<Message>& messages,
                                                                   const RequestSettings& settings);

// The overflow of a prompt of this many tokens in the window, or nothing when it fits.
std::optional<PromptOverflow> prompt_overflow(uint64_t prompt_tokens, uint64_t context);

// A chat request's failure, with the overflow of its prompt when that is why it failed: beside
// the whole prompt's tokens, what its last message comes to alone, and the model's longest window.
ChatError chat_failure(std::string text, const std::vector<uint32_t>& prompt, const TerminalJob& request,
                       const Tokenizer& tokenizer, const Chat* chat, uint64_t context, uint64_t longest);

// Generates on the engine through a TextSink (detokenized, cut at the stop strings) and hands each
// piece to the callback, which answers whether the reply may go on.
Result<ChatReply, std::string> generate_reply(Engine& engine, const Tokenizer& tokenizer,
                                              const std::vector<uint32_t>& prompt, const RequestSettings& settings,
                                              const std::function<bool(const std::string&)>& on_text);

// The engine channel seen as an engine: requests go to the engine loop as token ids.
class ChannelEngine : public Engine {
 public:
  explicit ChannelEngine(EngineHandle handle) : handle_(std::move(handle)) {}
  uint64_t context_limit() const override { return handle_.context_length; }
  Result<Generation, std::string> serve_requests(const std::vector<uint32_t>& prompt, const SamplingParams& params,
                                                 const std::function<bool(uint32_t)>& on_token) override {
    return generate_collect(handle_, prompt, params, on_token);
  }

 private:
  EngineHandle handle_;
};

// The worker body of a chat request: renders, tokenizes, generates through the engine channel
// and sends the pieces and exactly one final event on the request's reply channel.
void answer_chat_request(std::shared_ptr<TerminalJob> request, std::shared_ptr<const ServedModel> model,
                         EngineHandle engine);

// The handlers of the engine loops of run and serve: the HTTP endpoints and the chat requests.
JobHandlers command_job_handlers();

// The model directory's tokenizer.json, or "{path}: {error}".
Result<std::shared_ptr<const Tokenizer>, std::string> load_tokenizer(const std::string& dir);

}  // namespace pelk
