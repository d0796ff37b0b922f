/*
 * Chooses the address and port for the HTTP server and turns a failed bind into a refusal the user
 * can act on. start_http_server and http_port_refusal share one port search, on_free_port, and
 * differ in the bind function they hand it: one starts serving, the other opens a listener to
 * learn whether that works. The error text of a failed bind goes through bind_refusal first; what
 * that does not recognise decides whether the next port is tried.
 */
#include "cli/http.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <system_error>

#include "base/env.h"
#include "base/text.h"
#include "base/utf8.h"
#include "cli/command_options.h"

namespace pelk {

// An option or PELK_API_KEY that is present but empty ends the search, so it switches the key off:
// with PELK_API_KEY set to nothing and VLLM_API_KEY=abc the result is no key, not abc.
std::optional<std::string> read_api_key(const std::vector<Opt>& options) {
  if (auto v = option_value(options, "api-key")) {
    if (v->empty()) return std::nullopt;
    return v;
  }
  if (auto v = env_value("PELK_API_KEY")) {
    if (v->empty()) return std::nullopt;
    return v;
  }
  if (auto v = env_value("VLLM_API_KEY"); v && !v->empty()) return v;
  return std::nullopt;
}

namespace {

// The port to offer in place of one that cannot be had: the next, or below it at the top of the range.
std::string another_port(uint32_t port) { return "Choose another: --port " + std::to_string(port < 65535 ? port + 1 : port - 1); }

}  // namespace

// The bind error arrives as text alone, so the cause is told by comparing its end with the
// system's own message after a colon and a space. The error must keep that form, or on_free_port
// shows the bare text without a remedy.
std::optional<UserError> bind_refusal(const std::string& host, uint32_t port, const std::string& error) {
  if (error.ends_with(": " + os_error_text(EACCES))) {
    if (port < 1024)
      return UserError::with_hint(
          "port " + std::to_string(port) + " is below 1024, where only the administrator may listen",
          "Choose one from 1024 up: --port 8000", 1);
    return UserError::with_hint("this user may not listen on port " + std::to_string(port), another_port(port), 1);
  }
  for (int code : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_NODATA, EAI_ADDRFAMILY})
    if (error.ends_with(std::string(": ") + gai_strerror(code)))
      return UserError::with_hint("the host " + host + " does not resolve to any address",
                                  "Check its spelling, or give an address of this computer: --host 127.0.0.1", 1);
  return std::nullopt;
}

namespace {

// Tries --port, or the ports from 8000 (or --port) up when none was asked for, with `bind` until
// one binds; the refusal names the port and the remedy.
Result<BoundAddress, UserError> on_free_port(
    const std::vector<Opt>& options, const std::function<Result<BoundAddress, std::string>(const std::string&)>& bind) {
  std::string host = "127.0.0.1";
  // An empty --host counts as none, as in server_checks_on; the two must agree, since that
  // function keeps the checks on for the loopback default.
  if (auto h = option_value(options, "host"); h && !h->empty()) host = *h;
  auto asked = count_option(options, "port");
  if (!asked) return err(std::move(asked.error()));
  const bool explicit_port = asked->has_value();
  const uint32_t first = uint32_t(asked->value_or(8000));
  const uint32_t widest = std::min<uint32_t>(first + 20, 65535);
  // With --port the range is that one port. Without it first is 8000 and last 8020, so up to 21
  // ports are tried.
  const uint32_t last = explicit_port ? first : widest;
  for (uint32_t p = first;; ++p) {
    auto bound = bind(host + ":" + std::to_string(p));
    if (bound) return *bound;
    const std::string& text = bound.error();
    // Lack of rights or an unresolved host ends the search at once, before the in-use test; a host
    // that does not resolve would fail alike on the next port.
    if (auto own = bind_refusal(host, p, text)) return err(std::move(*own));
    if (text.find("in use") == std::string::npos) return err(UserError::with_hint(text, "", 1));
    if (explicit_port)
      return err(UserError::with_hint("port " + std::to_string(p) + " is in use by another program", another_port(p), 1));
    if (p >= last)
      return err(UserError::with_hint(
          "ports " + std::to_string(first) + " to " + std::to_string(last) + " are all in use",
          "Choose another: --port N", 1));
  }
}

}  // namespace

Result<BoundAddress, UserError> start_http_server(const std::vector<Opt>& options, const std::string& model_name,
                                                  uint64_t context_length, const Sender<EngineMsg>& engine) {
  return on_free_port(options, [&](const std::string& address) {
    // Built anew for each port tried, because serve_http takes it by move.
    ServerOptions server;
    server.address = address;
    server.model_name = model_name;
    server.context_length = context_length;
    server.api_key = read_api_key(options);
    server.checks_on = server_checks_on(options);
    server.loading = std::make_shared<std::atomic<bool>>(false);
    return serve_http(std::move(server), engine);
  });
}

std::optional<UserError> http_port_refusal(const std::vector<Opt>& options) {
  auto free = on_free_port(options, [](const std::string& address) -> Result<BoundAddress, std::string> {
    auto fd = bind_listener(address);
    if (!fd) return err(std::move(fd.error()));
    // The empty address only marks success; the port found is not passed on, and start_http_server
    // searches from the first port again.
    return BoundAddress{};
  });
  if (free) return std::nullopt;
  return std::move(free.error());
}

bool server_checks_on(const std::vector<Opt>& options) {
  auto host = option_value(options, "host");
  return !host || host->empty() || host_is_loopback(*host);
}

void print_server_notes(StatusLine& status, const std::vector<Opt>& options) {
  auto key = read_api_key(options);
  if (!server_checks_on(options)) {
    // The option has a value here: server_checks_on returns true when --host is absent.
    const std::string host = *option_value(options, "host");
    std::string keys = key ? "The API key guards /v1 only."
                           : "There is no API key: start it with  PELK_API_KEY=KEY pelk serve ...  (the key goes in "
                             "the environment, not on the command line, where ps and a log show it).";
    status.note("listening on " + host +
                ": anyone who can reach this computer's network address can send the model prompts, and the "
                "traffic is plain HTTP, not encrypted (use a VPN or an SSH tunnel). " +
                keys + " The chat page, /health and /stats stay open without a key.");
  }
  if (option_value(options, "api-key"))
    status.note(
        "the API key is on this program's command line, which ps shows: next time set PELK_API_KEY=KEY in the "
        "environment (pelk run and pelk serve move a key given as --api-key there before they start the engine).");
}

std::string address_text(const BoundAddress& bound) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (bound.addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&bound.addr)->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(bound.port);
  }
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&bound.addr)->sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(bound.port);
}

// A text that looks like a path is cut to its last part even when no such folder exists, while a
// Hub name such as ORG/NAME stays whole unless it is also a folder. The error_code form makes a
// failed lookup count as no folder instead of throwing.
std::string api_model_name(std::string_view model) {
  std::error_code ec;
  bool folder = std::filesystem::is_directory(std::filesystem::path(model), ec);
  if (folder || model.starts_with("/") || model.starts_with("./") || model.starts_with("../") || model.starts_with("~"))
    return base_name(model);
  return std::string(model);
}

}  // namespace pelk
