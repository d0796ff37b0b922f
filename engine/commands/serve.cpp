// serve: the model behind the HTTP server (the OpenAI- and Anthropic-style API and the chat
// page) until the process is stopped; SIGTERM and Ctrl-C end it in order (cli/stopping.h).
#include <signal.h>

#include "base/timed_channel.h"
#include "cli/chat.h"
#include "cli/dense.h"
#include "cli/family.h"
#include "cli/http.h"
#include "cli/loops.h"
#include "cli/models.h"
#include "cli/settings.h"
#include "cli/stopping.h"
#include "commands/commands.h"
#include "core/sched_loop.h"

namespace pelk {

namespace {

void served_line(StatusLine& status, const std::string& name, const BoundAddress& bound) {
  status.println(name + " is served at http://" + address_text(bound) +
                 ": the chat page at /, the API at /v1 (OpenAI-compatible). Ctrl-C stops it.");
}

}  // namespace

// Both roads keep one order: load the engine, open the channel, bind the server, hook the signals,
// report ready, then run the loop on this thread until it returns. A failure before the loop goes
// back through report_failure, and a loop that ends returns 0.
uint32_t cmd_serve(const Args& args) {
  StatusLine status = StatusLine::make();
  // The model is the second positional, so the size must be at least 2 before index 1 is read;
  // without one the name stays empty.
  const std::string name = args.positionals.size() >= 2 ? args.positionals[1] : std::string();
  // A taken port is told now, not after a download or a load of minutes.
  if (auto taken = http_port_refusal(args.options)) return report_failure(status, *taken);
  // Taken from the name as typed, before the reference is resolved, while loading uses the
  // resolved arguments.
  const std::string api_name = api_model_name(name);
  auto resolved = resolve_model_reference(args);
  if (!resolved) return report_failure(status, resolved.error());
  const Args& rargs = resolved->args;
  // The last field is the one run sets only for a chat; here it is set whatever the options.
  auto settings = read_load_settings(rargs.options, {Command::serve, resolved->layout, true}, model_reference(rargs));
  if (!settings) return report_failure(status, settings.error());

  if (resolved->layout) {
    auto loaded = load_model(rargs, *resolved->layout, *settings, status);
    if (!loaded) return report_failure(status, loaded.error());
    status.println(loaded->ready_line);
    auto [tx, rx] = make_timed_channel<EngineMsg>();
    const uint64_t context = loaded->engine->context_limit();
    auto bound = start_http_server(rargs.options, api_name, context, tx);
    if (!bound) return report_failure(status, bound.error());
    auto stopping = std::make_shared<std::atomic<bool>>(false);
    // Hooked after the bind because it needs the server's connections, and before readiness is
    // reported, so whoever waits for that report can already stop the process in order.
    stop_serving_on_signals(tx, stopping, bound->connections, {SIGTERM, SIGINT});
    report_ready();
    print_server_notes(status, rargs.options);
    served_line(status, name, *bound);
    auto served = std::make_shared<ServedModel>();
    served->chat = loaded->chat;
    // A model may come without a chat template; the pointer is tested before its text is copied.
    if (loaded->chat) served->template_text = loaded->chat->template_text;
    served->tokenizer = loaded->tokenizer;
    served->model_name = api_name;
    served->defaults = sampling_part(loaded->defaults);
    served->context_length = context;
    served->longest_context = loaded->longest_context;
    served->vocab_size = loaded->vocab_size;
    const JobHandlers handlers = command_job_handlers();
    run_single_engine_loop(*loaded->engine, rx, handlers, served, EngineHandle{tx, context}, stopping.get());
    // The loop has returned by now, so requests still arriving on the channel need an answer from
    // here.
    if (stopping->load()) refuse_while_stopping(rx, handlers, served, EngineHandle{tx, context});
    return 0;
  }

  auto dense = load_dense_engine(rargs, *settings, status);
  if (!dense) return report_failure(status, dense.error());
  // Set before served_model reads the engine's record below; clients are still given api_name.
  dense->base = name;
  auto [tx, rx] = make_timed_channel<EngineMsg>();
  auto bound = start_http_server(rargs.options, api_name, dense->context, tx);
  if (!bound) return report_failure(status, bound.error());
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  stop_serving_on_signals(tx, stopping, bound->connections, {SIGTERM, SIGINT});
  report_ready();
  print_server_notes(status, rargs.options);
  served_line(status, name, *bound);
  LoopHandlers handlers{command_job_handlers(), served_model(*dense, api_name)};
  run_serve_loop(*dense->engine, handlers, rx, EngineHandle{tx, dense->context}, dense->users);
  // Uses the same handlers and model as the loop, so both must outlive it.
  if (stopping->load()) refuse_while_stopping(rx, handlers.handlers, handlers.model, EngineHandle{tx, dense->context});
  return 0;
}

}  // namespace pelk
