#include "cli/answer.h"

#include <unistd.h>

#include <cstdio>

#include "chat/conv.h"
#include "cli/chat.h"
#include "cli/stopping.h"
#include "ui/status_line.h"

namespace pelk {

uint32_t answer_prompt(const ModelParts& model, const std::string& prompt, uint8_t thinking, StatusLine& status) {
  std::vector<Message> conversation{Message{"user", prompt}};
  RequestSettings settings = turn_settings(model.defaults, thinking);

  ThinkSplitter splitter(reply_starts_in_thinking(model.chat, conversation, settings));
  ReplyPrintFlags flags;
  flags.dim_thinking = ::isatty(2) != 0;

  auto fail = [&](const std::string& text) {
    std::fflush(stdout);
    status.show_error(UserError::make(text));
    return 1u;
  };
  // A stop signal from here on stops the reply and keeps what it wrote: when standard output is a
  // file or a pipe, the answer waits in its buffer until the end.
  ReplyRunning running;
  g_stop_asked.store(false);
  auto ids = conversation_prompt_ids(*model.tokenizer, model.chat, conversation, settings);
  if (!ids) return fail(ids.error());
  auto reply = generate_reply(*model.engine, *model.tokenizer, *ids, settings, [&](const std::string& piece) {
    print_reply_segments(flags, splitter.push(piece));
    return !g_stop_asked.load();
  });
  if (!reply) return fail(reply.error());
  print_reply_segments(flags, splitter.finish());
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (g_stop_asked.load()) return stopped_reply_status();  // as a shell tells a program ended by a signal
  if (flags.answer_printed) return 0;
  if (reply->reason == kFinishLength && flags.thinking_printed)
    status.println("The model was still thinking when it ran out of room: ask again with --no-think");
  else
    status.println("The model sent no answer");
  return 1;
}

}  // namespace pelk
