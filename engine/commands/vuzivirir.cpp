// vuzivirir: an expert-offloaded pack on the qwen4x engine, either as the JSON request loop on
// standard input and output or, with --port or --host, behind the HTTP server and chat page with
// one request run at a time on this thread.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "base/utf8.h"
#include "chat/chat.h"
#include "cli/chat.h"
#include "cli/http.h"
#include "cli/reply.h"
#include "commands/commands.h"
#include "runner/offload_runner.h"
#include "runner/prompt_run.h"
#include "runner/qx_engine_face.h"
#include "runner/request_loop.h"
#include "server/monitor.h"
#include "server/server.h"

namespace pelk {

namespace {

constexpr const char* kDefaultName = "zeza3.8-dovoz-arad";

// The positional, else the environment variable of that name, else the missing text.
Result<std::string, std::string> directory_arg(const Args& args, size_t index, const char* name) {
  if (args.positionals.size() > index) return args.positionals[index];
  if (const char* v = std::getenv(name); v && *v && is_valid_utf8(v)) return std::string(v);
  return positional_arg(args.positionals, index, name);
}

void print_line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

DevResult serve_form(const Args& args, const std::string& ckpt, const std::string& pack) {
  const std::vector<Opt>& options = args.options;
  const std::string name = option_value(options, "name").value_or(kDefaultName);
  auto ctx = option_number(options, "ctx", 33536);
  if (!ctx) return ctx.error();
  const std::string mode = has_flag(options, "precise") ? "precise" : "fast";
  with_monitor([&](MonitorState& s) {
    s.mode = mode;
    s.ctx = *ctx;
    return 0;
  });
  std::thread([] { run_monitor(); }).detach();
  set_strip_engine_hints(true);
  if (first_opt(options, "page")) set_page_directory(option_value(options, "page").value_or(""));

  auto tokenizer = load_tokenizer(pack);
  if (!tokenizer) return tokenizer.error();
  auto chat = Chat::load(pack);
  if (!chat) return chat.error();
  SamplingDefaults defaults = read_generation_defaults(pack);
  if (defaults.temperature > 0) {
    defaults.temperature = std::min(defaults.temperature, 0.5f);
    defaults.min_p = 0.1f;
  }

  const std::string host = option_value(options, "host").value_or("127.0.0.1");
  auto port = port_option(options, 8080);
  if (!port) return port.error();
  auto [tx, rx] = make_channel<EngineMsg>();
  auto loading = std::make_shared<std::atomic<bool>>(true);
  ServerOptions server;
  server.address = host + ":" + std::to_string(*port);
  server.model_name = name;
  server.context_length = *ctx;
  // Every way serve takes a key counts, so that no key given is left unused and the notes hold.
  server.api_key = read_api_key(options);
  // A loopback --host keeps the Host and Origin checks, as the default address does.
  server.checks_on = server_checks_on(options);
  server.loading = loading;
  auto bound = serve_http(std::move(server), tx);
  if (!bound) return bound.error();
  StatusLine status = StatusLine::make();
  print_server_notes(status, options);
  const std::string address = address_text(*bound);
  print_line("Zeza3.8-Dovoz-Arad on Pelk: the chat at http://" + address + "/, the API at http://" + address +
             "/v1 (OpenAI and Anthropic). Loading the model...");

  auto started = start_offload_runner(ckpt, pack, options);
  if (!started) return started.error();
  if (Status bad = read_draft_options(*started->engine, options)) return *bad;
  SharedQxSide side = std::move(started->side);
  QxRunner runner;
  runner.store = std::move(started->store);
  runner.owned = std::move(started->engine);
  runner.engine = std::make_unique<QxEngineFace>(*runner.owned);
  for (uint64_t id : runner.engine->end_ids()) runner.eos_ids.push_back(static_cast<uint32_t>(id));
  monitor_set_idle();
  loading->store(false);
  print_line("Ready.");

  auto served = std::make_shared<ServedModel>();
  if (*chat) {
    served->chat = std::make_shared<const Chat>(std::move(**chat));
    served->template_text = served->chat->template_text;
  }
  served->tokenizer = *tokenizer;
  served->model_name = name;
  served->defaults = sampling_part(defaults);
  served->context_length = *ctx;
  served->vocab_size = runner.engine->vocab_size();
  auto [loop_tx, loop_rx] = make_channel<EngineMsg>();
  std::thread(relay_qx_messages, std::move(rx), std::move(loop_tx), command_job_handlers(),
              std::shared_ptr<const ServedModel>(served), EngineHandle{tx, *ctx})
      .detach();
  tx.close();
  serve_qx_requests(runner, loop_rx);
  return std::nullopt;  // the runner goes before the side, declared after it
}

}  // namespace

DevResult cmd_vuzivirir(const Args& args) {
  auto ckpt = directory_arg(args, 1, "CKPT");
  if (!ckpt) return ckpt.error();
  auto pack = directory_arg(args, 2, "PACK");
  if (!pack) return pack.error();
  if (!first_opt(args.options, "port") && !first_opt(args.options, "host"))
    return serve_qx(*ckpt, *pack, args.options);
  return serve_form(args, *ckpt, *pack);
}

}  // namespace pelk
