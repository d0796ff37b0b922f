// One prompt answered once: the answer on standard output as it comes, the thinking on standard
// error, and the exit code.
#pragma once

#include <cstdint>
#include <string>

#include "chat/chat.h"
#include "cli/reply.h"
#include "core/engine.h"
#include "tokenizer/tokenizer.h"
#include "ui/status_line.h"

namespace pelk {

// What a loaded model offers the one-prompt answer and the chat, whichever road loaded it.
struct ModelParts {
  Engine* engine = nullptr;
  const Tokenizer* tokenizer = nullptr;
  const Chat* chat = nullptr;  // none when the model has no chat template
  SamplingDefaults defaults;
};

// 0 when some answer text was printed, else 1 (with the reason on standard error); 128 and the
// signal's number when a stop signal (stop_run_on_signals) stopped the reply, after what it wrote.
uint32_t answer_prompt(const ModelParts& model, const std::string& prompt, uint8_t thinking, StatusLine& status);

}  // namespace pelk
