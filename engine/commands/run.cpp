// run: one prompt answered, or a chat in the terminal (with the HTTP API and the chat page beside
// it on the dense road).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <iterator>
#include <thread>

#include "base/timed_channel.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "cli/answer.h"
#include "cli/chat.h"
#include "cli/dense.h"
#include "cli/family.h"
#include "cli/http.h"
#include "cli/loops.h"
#include "cli/models.h"
#include "cli/settings.h"
#include "cli/stopping.h"
#include "cli/terminal.h"
#include "commands/commands.h"
#include "core/sched_loop.h"

namespace pelk {

namespace {

constexpr const char* kChatLine = "Chat here. /bye leaves, /clear starts again, /think turns thinking on or off.";

UserError empty_input_error() {
  return UserError::with_hint("no prompt: standard input is empty",
                              "Give one with --prompt TEXT, or run pelk in a terminal to chat", 1);
}

// Standard input redirected from an empty file or /dev/null, told without reading it.
bool stdin_known_empty() {
  UniqueFd dup(::fcntl(0, F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return false;
  struct stat st{};
  if (::fstat(dup.get(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return st.st_size == 0;
  if (!S_ISCHR(st.st_mode)) return false;
  char target[64] = {0};
  std::string link = "/proc/self/fd/" + std::to_string(dup.get());
  ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 && std::string_view(target, static_cast<size_t>(n)) == "/dev/null";
}

enum class PromptSource { kGiven, kStdin, kChat };

// The chat template outlives the thread: the command joins it before the model goes.
std::thread start_chat(const Sender<EngineMsg>& sender, const Chat* chat, const SamplingDefaults& defaults,
                       uint8_t thinking) {
  const bool colour = ::isatty(1) != 0;
  return std::thread([sender, chat, defaults, thinking, colour]() mutable {
    terminal_chat(std::move(sender), chat, defaults, thinking, colour, std::cin);
  });
}

}  // namespace

uint32_t cmd_run(const Args& args) {
  StatusLine status = StatusLine::make();
  auto resolved = resolve_model_reference(args);
  if (!resolved) return report_failure(status, resolved.error());
  const Args& rargs = resolved->args;
  const uint8_t thinking = has_flag(args.options, "no-think") ? kThinkOff : kThinkUnset;

  PromptSource source = PromptSource::kChat;
  std::string prompt;
  if (auto given = option_value(args.options, "prompt")) {
    prompt = std::string(trim_unicode_space(*given));
    if (prompt.empty())
      return report_failure(status, UserError::with_hint("the prompt is empty", "Give one: --prompt \"Say hello\"", 1));
    source = PromptSource::kGiven;
  } else if (!has_flag(args.options, "chat") && ::isatty(0) == 0) {
    if (stdin_known_empty()) return report_failure(status, empty_input_error());
    source = PromptSource::kStdin;
  }
  const bool chat_mode = source == PromptSource::kChat;
  auto settings =
      read_load_settings(rargs.options, {Command::run, resolved->layout, chat_mode}, model_reference(rargs));
  if (!settings) return report_failure(status, settings.error());
  // A prompt's reply keeps what it wrote whatever signal stops it; in the chat Ctrl-C stops only
  // the reply being written (at the prompt it leaves), and SIGTERM or SIGHUP end the chat.
  if (chat_mode) {
    install_interrupt_handler(on_interrupt);
    stop_run_on_signals({SIGTERM, SIGHUP});
  } else {
    stop_run_on_signals({SIGINT, SIGTERM, SIGHUP});
  }

  // Reads the piped prompt once the model is loaded (a pipe may still be filling).
  auto read_stdin_prompt = [&]() -> bool {
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (!is_valid_utf8(text)) return false;
    prompt = std::string(trim_unicode_space(text));
    return !prompt.empty();
  };

  if (resolved->layout) {
    auto loaded = load_model(rargs, *resolved->layout, *settings, status);
    if (!loaded) return report_failure(status, loaded.error());
    status.println(loaded->ready_line);
    report_ready();
    if (source == PromptSource::kStdin && !read_stdin_prompt()) return report_failure(status, empty_input_error());
    if (source != PromptSource::kChat)
      return answer_prompt({loaded->engine.get(), loaded->tokenizer.get(), loaded->chat.get(), loaded->defaults},
                           prompt, thinking, status);
    status.println(kChatLine);
    auto [tx, rx] = make_timed_channel<EngineMsg>();
    std::thread chat = start_chat(tx, loaded->chat.get(), loaded->defaults, thinking);
    tx.close();
    run_chat_loop(*loaded->engine, rx, *loaded->tokenizer, loaded->chat.get(), loaded->longest_context);
    chat.join();
    return 0;
  }

  auto dense = load_dense_engine(rargs, *settings, status);
  if (!dense) return report_failure(status, dense.error());
  report_ready();
  if (source == PromptSource::kStdin && !read_stdin_prompt()) return report_failure(status, empty_input_error());
  if (source != PromptSource::kChat)
    return answer_prompt({dense->engine.get(), dense->tokenizer.get(), dense->chat.get(), dense->defaults}, prompt,
                         thinking, status);

  auto [tx, rx] = make_timed_channel<EngineMsg>();
  auto bound = start_http_server(rargs.options, dense->base, dense->context, tx);
  if (!bound) {
    status.note(bound.error().to_text());
    status.println(kChatLine);
  } else {
    print_server_notes(status, rargs.options);
    status.println("Chat here, or open http://" + address_text(*bound) +
                   " in a browser. /bye leaves, /clear starts again, /think turns thinking on or off.");
  }
  // SIGTERM and SIGHUP end the chat and the server in order, as they end serve.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  stop_serving_on_signals(tx, stopping, bound ? bound->connections : nullptr, {SIGTERM, SIGHUP});
  std::thread chat = start_chat(tx, dense->chat.get(), dense->defaults, thinking);
  LoopHandlers handlers{command_job_handlers(), served_model(*dense, dense->base)};
  run_serve_loop(*dense->engine, handlers, rx, EngineHandle{tx, dense->context}, dense->users);
  if (stopping->load()) refuse_while_stopping(rx, handlers.handlers, handlers.model, EngineHandle{tx, dense->context});
  chat.join();
  return 0;
}

}  // namespace pelk
