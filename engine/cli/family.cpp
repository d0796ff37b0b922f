#include "cli/family.h"

#include <filesystem>

#include "cli/advice.h"
#include "cli/levels.h"
#include "cli/machine.h"
#include "cli/models.h"
#include "weights/advise.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

// Where the road stops until the family's engine is built into the program.
UserError engine_missing(const std::string& base, const LevelAdvice& advice, Layout layout) {
  std::string family = advice.for_gemma4 ? "Gemma 4" : advice.for_nemotron_h ? "Nemotron-H" : "Qwen 3.5";
  return UserError::make(base + " at the " + level_name(layout) + " level runs on the " + family +
                         " engine, which this pelk-engine does not have yet");
}

}  // namespace

Result<LoadedModel, UserError> load_model(const Args& args, Layout layout, StatusLine& /*status*/) {
  auto model_arg = positional_arg(args.positionals, 1, "MODEL");
  if (!model_arg) return err(UserError::with_hint(model_arg.error(), "", 1));
  const std::string& model = *model_arg;
  if (layout == Layout::i4 && is_qat_name(model)) layout = Layout::i4x;
  const std::string base = base_name(model);

  PackLayoutRead save = read_pack_layout(model);
  if (save.kind == PackLayoutRead::Kind::Error) return err(UserError::make(save.error));
  auto gpu = find_gpu();
  if (!gpu) return err(gpu.error());
  if (auto refusal = check_gpu_for_engine(*gpu, true)) return err(std::move(*refusal));

  if (save.kind != PackLayoutRead::Kind::Save) {
    // Judged from config.json alone: a refusal comes before any download.
    auto text = read_model_config_text(model);
    if (!text) return err(text.error());
    auto advice = advise_level(args.options, model, layout, *text, std::nullopt, gpu->free_memory, gpu->name,
                               std::nullopt, host_memory_available());
    if (!advice) return err(advice.error());
    if (layout == Layout::hb)
      return err(UserError::with_hint(
          base + " at the zurezuzizud level comes as a finished download or directory only: its experts' codes are "
                 "made apart",
          "Download the pre-packed model: pelk/" + base + "-zurezuzizud", 3));
    return err(engine_missing(base, *advice, layout));
  }

  // A current save: its level against the asked one, then judged with its exact sizes.
  auto level = reconcile_level(model, save.layout, layout);
  if (!level) return err(level.error());
  if (*level) layout = **level;
  auto config = read_model_file(model, "config.json");
  if (!config) return err(missing_config_error(model));
  std::optional<std::string> generation;
  if (auto g = read_model_file(model, "generation_config.json")) generation = std::move(*g);
  std::optional<std::string_view> generation_view;
  if (generation) generation_view = *generation;
  auto advice = advise_level(args.options, model, layout, *config, generation_view, gpu->free_memory, gpu->name,
                             model, host_memory_available());
  if (!advice) return err(advice.error());
  return err(engine_missing(base, *advice, layout));
}

}  // namespace pelk
