// The HTTP server on loopback.
//
// One accept thread, one thread per connection (at most 64 alive), each serving exactly one
// request; the model endpoints are handed to the engine loop as jobs, which answer on a
// duplicate of the client's socket. Everything reaches the model through the engine channel
// (core/requests.h).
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
#include "core/requests.h"

namespace pelk {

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
  // The connections open now (a reply still being written holds its own): a stopping server
  // waits for them.
  std::shared_ptr<const std::atomic<uint64_t>> connections;
};

// A listening socket bound to host:port, or why it cannot be (the system's text after "address: ").
Result<UniqueFd, std::string> bind_listener(const std::string& address);

// Binds the listener, starts the accept thread and returns the bound address; the server
// lives until the process ends.
Result<BoundAddress, std::string> serve_http(ServerOptions options, Sender<EngineMsg> engine);

// Whether a --host value names the loopback interface (127.0.0.0/8, ::1, localhost): such an
// address keeps the Host and Origin checks on, as the default does.
bool host_is_loopback(std::string_view host);

// Process-wide settings fixed before the listener starts.
void set_strip_engine_hints(bool on);
void set_page_directory(std::string dir);

// Whether advice to run vLLM instead (PELK_ENGINE=0) can be followed: only when pelk run or pelk
// serve started this engine, and they found vLLM installed (or were told PELK_ENGINE=1, which
// leaves it unknown).
bool vllm_hints_apply();

// The refusal of a prompt that leaves no room in the context for an answer (at least `context`
// tokens); a longer context is offered only when the model takes one (`longest`, 0 unknown).
std::string prompt_too_long_text(uint64_t tokens, uint64_t context, uint64_t longest);
std::string longer_context_remedy(uint64_t context, uint64_t longest);

// The routines every answer goes through.
bool send_response(int fd, unsigned status, std::string_view content_type, std::string_view extra_headers,
                   std::string_view body);
std::string error_text(std::string_view message);
std::string error_body(std::string_view message, unsigned status);
// The status of a request the engine did not take or answer: 503 when the engine is stopping or
// gone (a server that runs may take the request again), else `otherwise` (400 for a request the
// engine refused, 500 for a model that failed).
unsigned engine_failure_status(std::string_view text, unsigned otherwise);
std::string json_quote(std::string_view text);
std::string quote_short(std::string_view text);
std::array<std::string, 3> own_origins(uint16_t port);
std::string engine_stats_json();
uint64_t random_id64();
// The shortest decimal text that reads back as the same value, never in exponent form.
std::string shortest_decimal(double value);
// Writes every byte (no signal on a closed peer); false on failure.
bool send_all(int fd, std::string_view bytes);

// Where a streamed reply goes: in chunks for HTTP/1.1; for an HTTP/1.0 client, which reads no
// chunks, as the bytes themselves, the reply ending with the connection's close.
struct StreamOut {
  int fd = -1;
  bool chunked = true;
};
StreamOut stream_out(int fd, const HttpRequest& request);
// The header block of an event stream (status 200), then its pieces and its end.
bool start_event_stream_reply(const StreamOut& out, std::string_view extra_headers);
bool send_stream_piece(const StreamOut& out, std::string_view bytes);
bool end_stream(const StreamOut& out);
// Whether the client has closed its side (or the socket failed), without taking any byte.
bool peer_closed(int fd);

// The job-thread bodies of the HTTP endpoints, for loops that dispatch jobs.
void handle_openai_job(OpenAiJob&& job, std::shared_ptr<const ServedModel> model, EngineHandle engine);
void handle_messages(AnthropicJob&& job, std::shared_ptr<const ServedModel> model, EngineHandle engine);
JobHandlers http_job_handlers();

// Reads one request under the limits, head and body within the request deadline
// (PELK_REQUEST_TIMEOUT_MS, 60 s by default); nothing when the client closed before sending a
// byte. `evicted`, once set, makes the end of the stream a 408: the server shut the reading
// side to make room.
struct RequestReadFailure {
  unsigned status;
  std::string message;
};
Result<std::optional<HttpRequest>, RequestReadFailure> read_http_request(int fd, const std::atomic<bool>* evicted = nullptr);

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
// The 401 answer of a request whose key is missing or wrong, in the error shape of the API called.
std::optional<Refusal> api_key_refusal(const HttpRequest& request, const std::optional<std::string>& key_digest_hex);

}  // namespace pelk
