// The HTTP server's start for run and serve: the address and port (the next free one when none
// was asked for), the API key, and the notes that belong to --host and --api-key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "base/result.h"
#include "cli/cli.h"
#include "server/server.h"
#include "ui/status_line.h"

namespace pelk {

// Binds on --host (127.0.0.1) and --port, or the first free port of 8000 to 8020 when no port
// was asked for; a refusal has exit code 1.
Result<BoundAddress, UserError> start_http_server(const std::vector<Opt>& options, const std::string& model_name,
                                                  uint64_t context_length, const Sender<EngineMsg>& engine);

// Whether start_http_server would find its port, asked before a model is loaded: nothing when a
// port can be bound, else the refusal with the port and the remedy.
std::optional<UserError> http_port_refusal(const std::vector<Opt>& options);

// The refusal for a bind that failed for a reason of its own, told by the system's text that ends
// bind_listener's error: no right to the port (a port below 1024), or a host that does not resolve.
// Nothing for any other failure, a port that another program holds among them.
std::optional<UserError> bind_refusal(const std::string& host, uint32_t port, const std::string& error);

// --api-key, else PELK_API_KEY, else VLLM_API_KEY; an empty value is no key.
std::optional<std::string> read_api_key(const std::vector<Opt>& options);

// "Note: " lines for --host and --api-key.
// Whether the server keeps its local-only checks (Host, Origin): without --host, and for a loopback
// --host too, so that no other web page's script reaches the model through the browser; only an
// address other computers can reach turns them off.
bool server_checks_on(const std::vector<Opt>& options);

void print_server_notes(StatusLine& status, const std::vector<Opt>& options);

// The bound address as host:port, an IPv6 host in brackets.
std::string address_text(const BoundAddress& bound);

// The model's name in the API's answers: MODEL as the user wrote it, but a folder of this
// machine by its own name alone, so that no local path reaches a client.
std::string api_model_name(std::string_view model);

}  // namespace pelk
