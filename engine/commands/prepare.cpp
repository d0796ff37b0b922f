#include <cstdio>

#include "cli/command_options.h"
#include "cli/family.h"
#include "cli/machine.h"
#include "cli/models.h"
#include "cli/prepare.h"
#include "cli/settings.h"
#include "commands/commands.h"
#include "ui/status_line.h"

namespace pelk {

namespace {

// What the first run of MODEL packs: a Gemma 4 model on its family's road, any other on the dense
// engine's. The tables of the lossless KV cache are left to the first run or serve.
Result<std::filesystem::path, UserError> prepare_pack(const Args& args, StatusLine& status) {
  const std::string model = model_reference(args);
  if (auto refusal = path_reference_error(model)) return err(std::move(*refusal));
  const bool gemma4 = args.positionals.size() > 1 && names_gemma4(model);
  const LevelLayout level = gemma4 ? LevelLayout(Layout::mma) : std::nullopt;
  auto settings = read_load_settings(args.options, {Command::prepare, level, false}, model);
  if (!settings.ok()) return err(settings.error());
  auto gpu = find_gpu();
  if (!gpu.ok()) return err(gpu.error());
  if (gemma4) {
    if (auto refusal = check_gpu_for_engine(*gpu, true)) return err(std::move(*refusal));
    auto pack = family_pack(args, Layout::mma, *settings, *gpu, status);
    if (!pack.ok()) return err(pack.error());
    return pack->pack_dir;
  }
  auto pack = prepare_dense_pack(args, *settings, *gpu, status, false);
  if (!pack.ok()) return err(pack.error());
  return pack->pack_dir;
}

}  // namespace

uint32_t cmd_prepare(const Args& args) {
  StatusLine status = StatusLine::make();
  auto pack = prepare_pack(args, status);
  if (!pack.ok()) return report_failure(status, pack.error());
  if (status.shown) write_stderr(status.muted, kEraseLine);
  std::string out = pack->string() + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace pelk
