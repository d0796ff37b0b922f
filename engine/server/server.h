// The HTTP server on loopback and the engine channel between its threads and the engine loop.
//
// One accept thread, one thread per connection (at most 64 alive), each serving exactly one
// request; the model endpoints are handed to the engine loop as jobs, which answer on a
// duplicate of the client's socket. Everything reaches the model through the engine channel.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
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

// ---- Engine channel -------------------------------------------------------------------------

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
  std::optional<std::string> access_control_request_method;
  std::optional<std::string> access_control_request_headers;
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

// ---- HTTP -----------------------------------------------------------------------------------

inline constexpr uint64_t kMaxConnections = 64;

struct ServerOptions {
  std::string address;  // host:port
  std::string model_name;
  uint64_t context_length = 0;
  std::optional<std::string> api_key;
  bool checks_on = true;
  std::shared_ptr<std::atomic<bool>> loading;
};

struct BoundAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  uint16_t port = 0;
};

// Binds the listener, starts the accept thread and returns the bound address; the server
// lives until the process ends.
Result<BoundAddress, std::string> serve_http(ServerOptions options, Sender<EngineMsg> engine);

// Whether a --host value names the loopback interface (127.0.0.0/8, ::1, localhost): such an
// address keeps the Host and Origin checks on, as the default does.
bool host_is_loopback(std::string_view host);

// Process-wide settings fixed before the listener starts.
void set_strip_engine_hints(bool on);
void set_page_directory(std::string dir);

// The routines every answer goes through.
bool send_response(int fd, unsigned status, std::string_view content_type, std::string_view extra_headers,
                   std::string_view body);
std::string error_text(std::string_view message);
std::string error_body(std::string_view message, unsigned status);
std::string json_quote(std::string_view text);
std::string quote_short(std::string_view text);
std::array<std::string, 3> own_origins(uint16_t port);
std::string engine_stats_json();
uint64_t random_id64();
// The shortest decimal text that reads back as the same value, never in exponent form.
std::string shortest_decimal(double value);
// Writes every byte (no signal on a closed peer); false on failure.
bool send_all(int fd, std::string_view bytes);
// Whether the client has closed its side (or the socket failed), without taking any byte.
bool peer_closed(int fd);

// The job-thread bodies of the HTTP endpoints, for loops that dispatch jobs.
void handle_openai_job(OpenAiJob&& job, std::shared_ptr<const ServedModel> model, EngineHandle engine);
void handle_messages(AnthropicJob&& job, std::shared_ptr<const ServedModel> model, EngineHandle engine);
JobHandlers http_job_handlers();

// Reads one request under the limits; nothing when the client closed before sending a byte.
struct RequestReadFailure {
  unsigned status;
  std::string message;
};
Result<std::optional<HttpRequest>, RequestReadFailure> read_http_request(int fd);

// The checks of one request before it is routed, apart from the socket (exposed for tests).
struct Refusal {
  unsigned status = 0;
  std::string content_type;
  std::string extra_headers;
  std::string body;
};
std::optional<Refusal> loopback_refusal(const HttpRequest& request);
// Answers a preflight (and ends the request) or fills request.cors_headers.
std::optional<Refusal> cors_answer(HttpRequest& request, bool checks_on, uint16_t port);
bool api_key_accepted(const HttpRequest& request, const std::optional<std::string>& key_digest_hex);

}  // namespace pelk
