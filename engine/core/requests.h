// The engine channel between the threads that take requests (the HTTP server's, the terminal
// chat's) and the engine loop: the request and reply records, the jobs the loop hands back to
// job threads, and the served model's shared record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "tokenizer/tokenizer.h"

namespace pelk {

struct LogprobEntry {
  uint32_t token = 0;
  double logprob = 0;
  std::vector<std::pair<uint32_t, double>> top;
};

// The sampler's settings; the same eleven fields are a model's defaults.
struct SamplingPart {
  std::vector<std::pair<uint32_t, float>> logit_bias;
  std::vector<uint32_t> allowed_token_ids;
  uint64_t top_k = 0;
  uint64_t min_tokens = 0;
  uint64_t seed = 0;
  float temperature = 1;
  float top_p = 1;
  float min_p = 0;
  float repetition_penalty = 1;
  float presence_penalty = 0;
  float frequency_penalty = 0;
};

struct SamplingParams {
  std::optional<uint64_t> logprobs;
  SamplingPart sampling;
  std::vector<uint32_t> stop_token_ids;
  uint64_t max_tokens = 1;
  bool ignore_eos = false;
};

enum FinishReason : uint8_t { kFinishStop = 0, kFinishLength = 1, kFinishStopped = 2 };

struct ReplyToken { uint32_t token; };
struct ReplyLogprob { LogprobEntry entry; };
struct ReplyDone { uint8_t reason; };
struct ReplyError { std::string text; };
using ReplyEvent = std::variant<ReplyToken, ReplyLogprob, ReplyDone, ReplyError>;

// Why a request gets no answer from the engine: the loop takes no more requests, or it went
// before the reply's end.
inline constexpr const char* kEngineNotRunningText = "the engine is not running";
inline constexpr const char* kEngineStoppedText = "the engine stopped";

struct EngineRequest {
  SamplingParams params;
  Sender<ReplyEvent> reply;
  std::vector<uint32_t> prompt;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<uint32_t>> preemptions;
};

// One request as read from a connection.
struct HttpRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string host;
  std::string origin;
  std::string cors_headers;
  std::optional<std::string> authorization;
  std::optional<std::string> x_api_key;  // the Anthropic-style key header
  std::optional<std::string> access_control_request_method;
  std::optional<std::string> access_control_request_headers;
  bool http10 = false;  // an HTTP/1.0 client, which reads no chunked reply
};

// A connection's place under the connection limit; a job holds it until it has answered, so
// job threads count against the limit as well.
using ConnectionSlot = std::shared_ptr<void>;

struct OpenAiJob {
  bool chat = false;
  UniqueFd socket;
  uint64_t connection_id = 0;
  HttpRequest request;
  ConnectionSlot slot;
};

struct AnthropicJob {
  bool count_tokens = false;
  UniqueFd socket;
  uint64_t connection_id = 0;
  HttpRequest request;
  ConnectionSlot slot;
};

// The terminal chat's work item; its layout belongs to the run command.
struct TerminalJob;

struct StopMsg {};

// A message on the engine channel; the variant index is its tag (0 OpenAI job, 1 Anthropic job,
// 2 terminal job, 3 request, 4 stop).
using EngineMsg = std::variant<OpenAiJob, AnthropicJob, std::shared_ptr<TerminalJob>, EngineRequest, StopMsg>;

struct EngineHandle {
  Sender<EngineMsg> sender;
  uint64_t context_length = 0;
};

struct RequestHandle {
  Receiver<ReplyEvent> events;
  std::shared_ptr<std::atomic<bool>> cancel;
};

struct Generation {
  std::vector<uint32_t> tokens;
  uint8_t reason = kFinishStop;
};

// Checks the prompt, makes the request's reply channel and sends it to the engine loop.
Result<RequestHandle, std::string> submit_request(const EngineHandle& engine, const std::vector<uint32_t>& prompt,
                                                  const SamplingParams& params);

// Submits and reads the reply to its end; on_token answers whether to go on.
Result<Generation, std::string> generate_collect(const EngineHandle& engine, const std::vector<uint32_t>& prompt,
                                                 const SamplingParams& params,
                                                 const std::function<bool(uint32_t)>& on_token);

struct Chat;

// The served model's shared record, built by the start-up of each command and read only after.
struct ServedModel {
  std::shared_ptr<const Chat> chat;  // absent when the model has no chat template
  std::string template_text;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::string model_name;
  SamplingPart defaults;
  uint64_t context_length = 0;
  uint64_t longest_context = 0;  // the longest one --context takes for this model; 0 when not known
  uint64_t vocab_size = 0;
  uint8_t default_thinking = 2;  // 0 false, 1 true, 2 unset
};

// The bodies of job threads, one per job kind.
struct JobHandlers {
  std::function<void(OpenAiJob&&, std::shared_ptr<const ServedModel>, EngineHandle)> openai;
  std::function<void(AnthropicJob&&, std::shared_ptr<const ServedModel>, EngineHandle)> anthropic;
  std::function<void(std::shared_ptr<TerminalJob>, std::shared_ptr<const ServedModel>, EngineHandle)> terminal;
};

// Starts a detached job thread for a message of tag 0, 1 or 2; returns false for other tags
// (the message is then left untouched). A job that cannot be started is dropped, which closes
// its socket.
bool dispatch_job(EngineMsg& msg, const JobHandlers& handlers, std::shared_ptr<const ServedModel> model,
                  const EngineHandle& engine);

}  // namespace pelk
