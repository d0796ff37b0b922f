// The family road of run and serve: every lossy level, every Gemma 4 model and every current
// packed save. The model is judged from its configuration (and its save) before anything is
// downloaded or packed. A plain checkpoint is packed into the engine cache at the level asked (a
// save is taken as it is) and run on its family's engine: Qwen 3.5, Gemma 4 or Nemotron-H.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "chat/chat.h"
#include "cli/cli.h"
#include "cli/machine.h"
#include "cli/reply.h"
#include "cli/settings.h"
#include "core/engine.h"
#include "packer/weights_config.h"
#include "tokenizer/tokenizer.h"
#include "ui/status_line.h"

namespace pelk {

struct LoadedModel {
  std::unique_ptr<Engine> engine;
  uint64_t context = 0;
  uint64_t longest_context = 0;  // the longest --context takes for this model
  uint64_t vocab_size = 0;  // the model's, which may pass the tokenizer's
  std::shared_ptr<const Tokenizer> tokenizer;
  std::shared_ptr<const Chat> chat;
  SamplingDefaults defaults;
  std::string ready_line;
};

// The model's pack at the level as the first run makes it (a save as it is, a pre-packed
// download, or its files packed into the engine cache), and the folder a draft model may sit in.
struct FamilyPack {
  std::filesystem::path pack_dir;
  std::filesystem::path source_dir;
};
Result<FamilyPack, UserError> family_pack(const Args& args, Layout layout, const LoadSettings& settings,
                                          const GpuInfo& gpu, StatusLine& status);

Result<LoadedModel, UserError> load_model(const Args& args, Layout layout, const LoadSettings& settings,
                                          StatusLine& status);

}  // namespace pelk
