// The dense road of run and serve: the packed model and its KV tables prepared, the dense engine
// built for the users and the context, the tokenizer, chat template and generation defaults
// loaded, and "Ready in ..." printed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "chat/chat.h"
#include "cli/cli.h"
#include "cli/reply.h"
#include "cli/settings.h"
#include "core/kv.h"
#include "models/dense/engine.h"
#include "server/server.h"
#include "tokenizer/tokenizer.h"
#include "ui/status_line.h"

namespace pelk {

struct DenseModel {
  std::unique_ptr<DenseEngine> engine;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::shared_ptr<const Chat> chat;  // none when the model has no chat template
  SamplingDefaults defaults;         // with --temp applied
  std::string base;                  // the name the model is shown under
  uint64_t users = 1;
  uint64_t context = 0;              // the engine's usable context per request
};

// --users when `ask_users` (1 to 8, 4 by default), else 1.
Result<uint64_t, UserError> users_option(const std::vector<Opt>& options, bool ask_users);

// The lossless KV cache's tables as the engine takes them, from a tables file.
Result<LoadedKvTables, std::string> read_kv_tables(const std::string& path);

// --temp, 0 to 2 (exit code 1 for another value).
Result<std::optional<float>, UserError> temperature_option(const std::vector<Opt>& options);

// Serves several users at once when the settings carry --users (serve, and run's chat).
Result<DenseModel, UserError> load_dense_engine(const Args& args, const LoadSettings& settings, StatusLine& status);

// The record the server and the engine loop's workers share, from a loaded dense model.
std::shared_ptr<const ServedModel> served_model(const DenseModel& model, const std::string& name);

}  // namespace pelk
