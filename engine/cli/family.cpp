#include "cli/family.h"

#include <chrono>
#include <filesystem>

#include "cli/advice.h"
#include "cli/chat.h"
#include "cli/dense.h"
#include "cli/levels.h"
#include "cli/machine.h"
#include "cli/models.h"
#include "cli/prepare.h"
#include "hub/store.h"
#include "models/gemma4/engine.h"
#include "models/qwen35/engine.h"
#include "ui/format.h"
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

constexpr uint64_t kQwen35Chunk = 2048;
constexpr uint64_t kGemma4Chunk = 512;

// The boxed engine with the tokenizer, chat template and generation defaults of `pack_dir`, and
// the "Ready in ..." line.
Result<LoadedModel, UserError> finish_loading(const Args& args, const std::string& base, const fs::path& pack_dir,
                                              std::unique_ptr<Engine> engine, uint64_t resident, const GpuInfo& gpu,
                                              std::chrono::steady_clock::time_point start) {
  LoadedModel model;
  model.context = engine->context_limit();
  model.engine = std::move(engine);
  auto tokenizer = load_tokenizer(pack_dir.string());
  if (!tokenizer) return err(UserError::make(tokenizer.error()));
  model.tokenizer = std::move(*tokenizer);
  auto chat = Chat::load(pack_dir.string());
  if (!chat) return err(UserError::make(chat.error()));
  if (*chat) model.chat = std::make_shared<const Chat>(std::move(**chat));
  model.defaults = read_generation_defaults(pack_dir);
  auto temp = temperature_option(args.options);
  if (!temp) return err(temp.error());
  if (*temp) model.defaults.temperature = **temp;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  model.ready_line = "Ready in " + format_duration(seconds) + ": " + base + " on the " + gpu.name + ", " +
                     gib_text(resident) + " of weights, " + std::to_string(model.context) +
                     " tokens of context, one user at a time.";
  return model;
}

// The Qwen 3.5 engine on a packed save: the advised context, chunks of 2,048 rows, the decode
// graph captured and the LM head on.
Result<LoadedModel, UserError> load_qwen35(const Args& args, const std::string& base, const fs::path& pack_dir,
                                           Layout layout, const LevelAdvice& advice, const GpuInfo& gpu,
                                           std::chrono::steady_clock::time_point start, StatusLine& status) {
  status.show("Reading " + base + " and loading it onto the GPU...");
  Qwen35Options options;
  options.context = advice.context;
  options.chunk = kQwen35Chunk;
  options.device = gpu.ordinal;
  options.layout = uint8_t(layout);
  options.capture_graph = true;
  options.lm_head = true;
  auto built = make_qwen35_engine(pack_dir.string(), options);
  if (!built) return err(gpu_oom_advice(gpu.free_memory, base, built.error()));
  const uint64_t resident = built->weights.resident_bytes;
  return finish_loading(args, base, pack_dir, std::make_unique<Qwen35Engine>(std::move(*built)), resident, gpu,
                        start);
}

// The Gemma 4 engine on a packed save: the advised context, chunks of 512 rows, the decode graph
// captured, and the model's assistant as its draft when there is one (--no-draft runs without): in
// the packed directory, else beside the checkpoint it was packed from, as the cache keeps no draft.
Result<LoadedModel, UserError> load_gemma4(const Args& args, const std::string& base, const fs::path& pack_dir,
                                           const fs::path& source_dir, Layout layout, const LevelAdvice& advice,
                                           const GpuInfo& gpu, std::chrono::steady_clock::time_point start,
                                           StatusLine& status) {
  status.show("Reading " + base + " and loading it onto the GPU...");
  Gemma4Options options;
  options.draft = draft_dir(args.options, pack_dir.string());
  if (!options.draft && source_dir != pack_dir) options.draft = draft_dir(args.options, source_dir.string());
  if (options.draft) {
    options.draft_tokens = draft_tokens_option(args.options);
    status.println("Drafting with " + *options.draft + " (" + std::to_string(options.draft_tokens) +
                   " tokens a round; --no-draft runs without it).");
  }
  options.context = advice.context;
  options.chunk = kGemma4Chunk;
  options.ordinal = uint32_t(gpu.ordinal);
  options.graphs = true;
  options.layout = layout;
  auto built = make_gemma4_engine(pack_dir.string(), options);
  if (!built) return err(gpu_oom_advice(gpu.free_memory, base, built.error()));
  const uint64_t resident = built->weights.weight_bytes;
  return finish_loading(args, base, pack_dir, std::make_unique<Gemma4Engine>(std::move(*built)), resident, gpu,
                        start);
}

bool has_engine(const LevelAdvice& advice) { return !advice.for_nemotron_h; }

// `source_dir` is the checkpoint that `pack_dir` was packed from, or `pack_dir` itself.
Result<LoadedModel, UserError> load_family(const Args& args, const std::string& base, const fs::path& pack_dir,
                                           const fs::path& source_dir, Layout layout, const LevelAdvice& advice,
                                           const GpuInfo& gpu, std::chrono::steady_clock::time_point start,
                                           StatusLine& status) {
  if (advice.for_gemma4) return load_gemma4(args, base, pack_dir, source_dir, layout, advice, gpu, start, status);
  return load_qwen35(args, base, pack_dir, layout, advice, gpu, start, status);
}

}  // namespace

Result<LoadedModel, UserError> load_model(const Args& args, Layout layout, StatusLine& status) {
  const auto start = std::chrono::steady_clock::now();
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
    if (!has_engine(*advice)) return err(engine_missing(base, *advice, layout));
    auto source = find_cached_snapshot(model);
    if (!source) return err(UserError::make(source.error()));
    auto packed = pack_into_cache(*source, model, layout, advice->weight_bytes, status, dense_cache_packer());
    if (!packed) return err(packed.error());
    return load_family(args, base, *packed, source->dir, layout, *advice, *gpu, start, status);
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
  if (!has_engine(*advice)) return err(engine_missing(base, *advice, layout));
  return load_family(args, base, fs::path(model), fs::path(model), layout, *advice, *gpu, start, status);
}

}  // namespace pelk
