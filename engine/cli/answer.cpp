#include "cli/answer.h"

#include <unistd.h>

#include <cstdio>

#include "chat/conv.h"
#include "cli/chat.h"

namespace pelk {

uint32_t answer_prompt(const ModelParts& model, const std::string& prompt, uint8_t thinking, StatusLine& status) {
  std::vector<Message> conversation{Message{"user", prompt}};
  RequestSettings settings = turn_settings(model.defaults, thinking);

  bool starts_in_thinking = false;
  if (model.chat) {
    auto text = render_conversation(*model.chat, conversation, settings);
    starts_in_thinking = text && text->size() >= 7 && text->compare(text->size() - 7, 7, "<think>") == 0;
  }
  ThinkSplitter splitter(starts_in_thinking);
  ReplyPrintFlags flags;
  flags.dim_thinking = ::isatty(2) != 0;

  auto fail = [&](const std::string& text) {
    std::fflush(stdout);
    status.show_error(UserError::make(text));
    return 1u;
  };
  auto ids = conversation_prompt_ids(*model.tokenizer, model.chat, conversation, settings);
  if (!ids) return fail(ids.error());
  auto reply = generate_reply(*model.engine, *model.tokenizer, *ids, settings, [&](const std::string& piece) {
    print_reply_segments(flags, splitter.push(piece));
    return true;
  });
  if (!reply) return fail(reply.error());
  print_reply_segments(flags, splitter.finish());
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (flags.answer_printed) return 0;
  if (reply->reason == kFinishLength && flags.thinking_printed)
    status.println("The model was still thinking when it ran out of room: ask again with --no-think");
  else
    status.println("The model sent no answer");
  return 1;
}

}  // namespace pelk
