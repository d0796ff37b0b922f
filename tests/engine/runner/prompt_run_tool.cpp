// The runner's HTTP mode over the scripted engine, for the tests with the official clients: the
// server, the relay and the one-at-a-time loop as the command runs them, with a tokenizer and chat
// template from --model DIR. The engine answers every prompt with the ids of --reply TEXT and then
// the end id. Options: --host H (127.0.0.1), --no-mtp, --fail-at N TEXT (the N-th run fails).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "chat/chat.h"
#include "cli/chat.h"
#include "runner/prompt_run.h"
#include "scripted_engine.h"
#include "server/monitor.h"
#include "server/server.h"

using namespace pelk;

namespace {

const char* option(int argc, char** argv, const char* name, int skip = 0) {
  for (int i = 1; i + 1 + skip < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1 + skip];
  return nullptr;
}

bool flag(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir = option(argc, argv, "--model");
  if (!dir) {
    std::cerr << "usage: prompt_run_tool --model DIR [--host H] [--reply TEXT] [--no-mtp] [--fail-at N TEXT]\n";
    return 2;
  }
  auto tokenizer = load_tokenizer(dir);
  if (!tokenizer) {
    std::cerr << tokenizer.error() << "\n";
    return 1;
  }
  auto chat = Chat::load(dir);
  if (!chat) {
    std::cerr << chat.error() << "\n";
    return 1;
  }
  const uint64_t context = 4096;
  auto eos = (*tokenizer)->token_to_id("<|im_end|>");
  if (!eos) {
    std::cerr << "the tokenizer has no <|im_end|>\n";
    return 1;
  }

  auto engine = std::make_unique<ScriptedEngine>();
  engine->mtp_head = !flag(argc, argv, "--no-mtp");
  engine->limit = context;
  engine->vocab = (*tokenizer)->vocab_size();
  engine->eos = {*eos};
  const char* reply = option(argc, argv, "--reply");
  auto ids = (*tokenizer)->encode(reply ? reply : "Hello there", false);
  engine->tokens = ids.ids;
  engine->tokens.push_back(*eos);
  if (const char* n = option(argc, argv, "--fail-at"))
    if (const char* text = option(argc, argv, "--fail-at", 1))
      engine->failures["generate#" + std::string(n)] = text;

  QxRunner runner;
  runner.eos_ids = {*eos};
  runner.engine = std::move(engine);

  auto model = std::make_shared<ServedModel>();
  if (*chat) {
    model->template_text = (*chat)->template_text;
    model->chat = std::make_shared<const Chat>(std::move(**chat));
  }
  model->tokenizer = *tokenizer;
  model->model_name = "test/qx";
  model->context_length = context;
  model->vocab_size = (*tokenizer)->vocab_size();

  with_monitor([&](MonitorState& s) {
    s.mode = "fast";
    s.ctx = context;
    return 0;
  });
  const char* host = option(argc, argv, "--host");
  ServerOptions opts;
  opts.address = std::string(host ? host : "127.0.0.1") + ":0";
  opts.model_name = model->model_name;
  opts.context_length = context;
  opts.checks_on = !host || host_is_loopback(host);
  auto [tx, rx] = make_channel<EngineMsg>();
  auto bound = serve_http(opts, tx);
  if (!bound) {
    std::cerr << bound.error() << "\n";
    return 1;
  }
  monitor_set_idle();
  std::printf("listening on %u\n", bound->port);
  std::fflush(stdout);
  auto [loop_tx, loop_rx] = make_channel<EngineMsg>();
  std::thread(relay_qx_messages, std::move(rx), std::move(loop_tx), command_job_handlers(),
              std::shared_ptr<const ServedModel>(model), EngineHandle{tx, context})
      .detach();
  tx.close();
  serve_qx_requests(runner, loop_rx);
  return 0;
}
