// The OpenAI- and Anthropic-style endpoints: request checks and settings, prompts, and the
// reply writers. Everything here runs on a job thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "packer/json.h"
#include "server/server.h"
#include "server/tools.h"

namespace pelk {

struct RequestSettings {
  SamplingPart sampling;
  std::vector<std::string> stop;
  std::vector<std::pair<std::string, JsonValue>> template_variables;
  std::vector<uint32_t> stop_token_ids;
  uint64_t max_tokens = 0;
  bool ignore_eos = false;
  bool include_stop_str_in_output = false;
  bool skip_special_tokens = true;
  uint8_t enable_thinking = 2;  // 0 false, 1 true, 2 unset
};

struct CompletionOptions {
  std::optional<uint64_t> logprobs;
  std::vector<std::string> echo_texts;
  std::optional<RequestTools> tools;
  std::optional<std::string> request_id;
  uint64_t n = 1;
  uint64_t sequences = 1;
  bool stream = false;
  bool include_usage = false;
  bool return_tokens_as_token_ids = false;
  bool hide_reasoning = false;
  bool add_generation_prompt = true;
  bool echo = false;
  uint8_t add_special_tokens = 2;  // 0 false, 1 true, 2 unset
};

struct Prompt {
  std::vector<uint32_t> token_ids;
  std::string text;
  std::string assistant_prefix;
  bool starts_in_thinking = false;
};

// Unknown-key warnings and the refusals of the key tables (OpenAI-style handler only).
std::optional<std::string> screen_request_keys(const JsonValue& body, bool chat);
Result<CompletionOptions, std::string> check_request(const JsonValue& body, bool chat, uint64_t vocab_size);
RequestSettings read_request_settings(const JsonValue& body, uint64_t context_length, const SamplingPart& defaults);
Result<std::vector<std::pair<uint32_t, float>>, std::string> parse_logit_bias(const JsonValue& body,
                                                                             std::optional<uint64_t> bound);
bool strip_engine_hints();

struct RenderOptions;

// The extra template variables of a request: enable_thinking first when set, then the rest.
RenderOptions template_kwargs(const RequestSettings& settings);
Result<std::vector<Prompt>, std::string> build_prompts(const ServedModel& model, const JsonValue& body, bool chat,
                                                       const CompletionOptions& options,
                                                       const RequestSettings& settings);

// A message part's type: its "type" text; "text" for a part without one that has a text.
std::string part_type(const JsonValue& part);
// The refusal of a part that is not text, in both APIs' words.
std::string text_only_refusal(std::string_view type);
// Nothing when `role` is one of `taken`; else the refusal naming them (and `remark` after them).
std::optional<std::string> role_refusal(std::string_view role, std::initializer_list<std::string_view> taken,
                                        std::string_view remark = "");

// Anthropic-style body to an OpenAI-style chat body.
Result<JsonValue, std::string> translate_messages_request(const JsonValue& body);

// Writers shared by the reply forms.
std::string usage_json(uint64_t prompt_tokens, uint64_t completion_tokens);
std::string logprob_text(double logprob);
std::string chat_logprobs_json(const std::vector<LogprobEntry>& entries, const Tokenizer& tokenizer, bool as_ids);
std::string completion_logprobs_json(const std::vector<LogprobEntry>& entries, const Tokenizer& tokenizer,
                                     bool as_ids, uint64_t& offset);
bool send_data_event(const StreamOut& out, std::string_view text);
std::string stop_reason_for(std::string_view finish_reason);

}  // namespace pelk
