// The family road of run and serve: every lossy level, every Gemma 4 model and every current
// packed save. The model is judged from its configuration (and its save) before anything is
// downloaded or packed. Qwen 3.5 models are packed into the engine cache (a plain checkpoint) and
// run on the Qwen 3.5 engine; the other families' engines are not in this build yet, so their
// road ends in a one-line refusal that names the family.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "chat/chat.h"
#include "cli/cli.h"
#include "cli/reply.h"
#include "core/engine.h"
#include "packer/weights_config.h"
#include "tokenizer/tokenizer.h"
#include "ui/status_line.h"

namespace pelk {

struct LoadedModel {
  std::unique_ptr<Engine> engine;
  uint64_t context = 0;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::shared_ptr<const Chat> chat;
  SamplingDefaults defaults;
  std::string ready_line;
};

Result<LoadedModel, UserError> load_model(const Args& args, Layout layout, StatusLine& status);

}  // namespace pelk
