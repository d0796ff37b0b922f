#include "cli/family.h"

#include <chrono>
#include <cstdio>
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
#include "models/nemotron/engine.h"
#include "models/qwen35/engine.h"
#include "offload/hb_scratch.h"
#include "offload/moe_nh_block.h"
#include "offload/store.h"
#include "ui/format.h"
#include "weights/advise.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kQwen35Chunk = 2048;
constexpr uint64_t kGemma4Chunk = 512;
constexpr uint64_t kNemotronChunk = 2048;

// The boxed engine with the tokenizer, chat template and generation defaults of `pack_dir`, and
// the "Ready in ..." line. `resident` is the weights' bytes on the GPU without the rotary tables,
// which grow with the context: the line says the same of a model at every context.
Result<LoadedModel, UserError> finish_loading(const LoadSettings& settings, const std::string& base,
                                              const fs::path& pack_dir, std::unique_ptr<Engine> engine,
                                              uint64_t resident, const GpuInfo& gpu,
                                              std::chrono::steady_clock::time_point start, uint64_t vocab_size = 0) {
  LoadedModel model;
  model.context = engine->context_limit();
  model.engine = std::move(engine);
  auto tokenizer = load_tokenizer(pack_dir.string());
  if (!tokenizer) return err(UserError::make(tokenizer.error()));
  model.tokenizer = std::move(*tokenizer);
  model.vocab_size = vocab_size ? vocab_size : model.tokenizer->vocab_size();
  auto chat = Chat::load(pack_dir.string());
  if (!chat) return err(UserError::make(chat.error()));
  if (*chat) model.chat = std::make_shared<const Chat>(std::move(**chat));
  model.defaults = read_generation_defaults(pack_dir);
  if (settings.temperature) model.defaults.temperature = *settings.temperature;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  model.ready_line = "Ready in " + format_duration(seconds) + ": " + base + " on the " + gpu.name + ", " +
                     gib_text(resident) + " of weights, " + std::to_string(model.context) +
                     " tokens of context, one user at a time.";
  return model;
}

// The loaded model with the longest context --context gives it.
Result<LoadedModel, UserError> with_longest(Result<LoadedModel, UserError> model, uint64_t longest) {
  if (model) model->longest_context = longest;
  return model;
}

// The longest context the Qwen 3.5 and Nemotron-H roads hold: the model's positions, and never
// less than 4,096 (a longer --context is held at that).
uint64_t longest_family_context(uint64_t positions) { return std::max<uint64_t>(positions, 4096); }

// The Qwen 3.5 engine on a packed save: the advised context, chunks of 2,048 rows, the decode
// graph captured and the LM head on.
Result<LoadedModel, UserError> load_qwen35(const LoadSettings& settings, const std::string& base,
                                           const fs::path& pack_dir, Layout layout, const LevelAdvice& advice,
                                           const GpuInfo& gpu, std::chrono::steady_clock::time_point start,
                                           StatusLine& status) {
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
  const Qwen35Weights& w = built->weights;
  const uint64_t resident = w.resident_bytes - w.rope_cos.bytes - w.rope_sin.bytes;
  const uint64_t longest = longest_family_context(w.config.max_position_embeddings);
  return with_longest(finish_loading(settings, base, pack_dir, std::make_unique<Qwen35Engine>(std::move(*built)),
                                     resident, gpu, start),
                      longest);
}

// The Gemma 4 engine on a packed save: the advised context, chunks of 512 rows, the decode graph
// captured, and the model's assistant as its draft when there is one (--no-draft runs without): in
// the packed directory, else beside the checkpoint it was packed from, as the cache keeps no draft.
Result<LoadedModel, UserError> load_gemma4(const LoadSettings& settings, const std::string& base,
                                           const fs::path& pack_dir, const fs::path& source_dir, Layout layout,
                                           const LevelAdvice& advice, const GpuInfo& gpu,
                                           std::chrono::steady_clock::time_point start, StatusLine& status) {
  status.show("Reading " + base + " and loading it onto the GPU...");
  Gemma4Options options;
  options.draft = draft_dir(settings.advice.draft, pack_dir.string());
  if (!options.draft && source_dir != pack_dir) options.draft = draft_dir(settings.advice.draft, source_dir.string());
  if (options.draft) {
    options.draft_tokens = settings.draft_tokens;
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
  const Gemma4Weights& w = built->weights;
  const uint64_t resident = w.weight_bytes - w.rope_cos_sliding.bytes - w.rope_sin_sliding.bytes -
                            w.rope_cos_global.bytes - w.rope_sin_global.bytes;
  // A Gemma 4 model takes no context past its positions (a longer --context is refused).
  const uint64_t longest = w.config.max_position_embeddings;
  return with_longest(finish_loading(settings, base, pack_dir, std::make_unique<Gemma4Engine>(std::move(*built)),
                                     resident, gpu, start),
                      longest);
}

// Where the experts of a Nemotron-H model live, from the advice: every one on the GPU (also a
// model the GPU holds whole), or a GPU expert cache in each layer with the rest in the computer's
// memory or on the disk, in a block layout or in hb (which the CPU computes where they are held).
enum class Placement { resident, offload, offload_hb };

Placement placement_of(const LevelAdvice& advice) {
  if (!advice.offload) return Placement::resident;
  return advice.offload->zurezuzizud ? Placement::offload_hb : Placement::offload;
}

uint64_t experts_total_bytes(const OffloadPlan& plan) {
  return plan.expert_bytes * plan.moe_layer_count * plan.routed_experts;
}

// The experts line: the GPU's places and where the other experts are.
void print_experts_line(const OffloadPlan& plan, StatusLine& status) {
  const uint64_t total = experts_total_bytes(plan);
  const std::string where =
      plan.host_bytes >= total
          ? "all of them are in the computer's memory (" + gib_text(total) + ")"
          : gib_text(plan.host_bytes) + " of experts in the computer's memory, " + gib_text(total - plan.host_bytes) +
                " read from the disk as needed";
  status.println(std::to_string(plan.cache_slots) + " experts of " + std::to_string(plan.routed_experts) +
                 " a layer are on the GPU, chosen as the router asks for them; " + where + ".");
}

// Whether the CPU computes the experts the GPU does not hold (the settings' last value, 0 when it
// does not), said on the terminal; the settings go into the runner's store as decided.
void settle_host_compute(HostPoolSettings& settings, Placement placement, const OffloadPlan& plan,
                         std::optional<uint64_t> host_memory, StatusLine& status) {
  if (placement == Placement::resident || settings.f == 0) return;
  const uint64_t total = experts_total_bytes(plan);
  const std::string threads = "The experts that are not on the GPU are computed by the CPU on " +
                              std::to_string(settings.threads) + " threads (--cpu-threads N changes the count), ";
  if (placement == Placement::offload) {
    // The CPU computes from a second form of the experts worth half their bytes.
    const uint64_t half = total / 2;
    if (host_memory && *host_memory < plan.host_bytes + half + kHostReserve) {
      settings.f = 0;
      status.println("The computer's memory holds the experts but not the " + gib_text(half) +
                     " more that the CPU needs to compute the experts that are not on the GPU: they are copied in as "
                     "the router asks for them.");
    } else {
      status.println(threads + gib_text(half) + " more of the computer's memory.");
    }
    return;
  }
  status.println(threads + (plan.host_bytes >= total
                                ? std::string("from the computer's memory they are held in.")
                                : std::string("from the computer's memory (read from the disk first where they are "
                                              "not in it).")));
}

void store_host_settings(StoreCell& runner, const HostPoolSettings& settings) {
  auto store = runner.write();
  store->host_threads = settings.threads;
  store->recent_window = settings.a;
  store->prefetch_limit = settings.b;
  store->rank_drops = {settings.c, settings.d};
  store->host_weight_floor = float(settings.e);
  store->planning_mode = uint8_t(settings.f);
}

// The Nemotron-H engine on a packed save: a new offload runner whose store the offloaded experts
// share, the advised context, chunks of 2,048 rows, the decode graph captured and the chunked
// scan on. Resident experts are built on the GPU with a new empty Zurezuzizud slot; otherwise the
// runner holds them, with the advised places of each layer's GPU expert cache.
Result<LoadedModel, UserError> load_nemotron_h(const LoadSettings& settings, const std::string& base,
                                               const fs::path& pack_dir, Layout layout, const LevelAdvice& advice,
                                               const GpuInfo& gpu, std::chrono::steady_clock::time_point start,
                                               StatusLine& status) {
  const Placement placement = placement_of(advice);
  if (placement != Placement::resident) print_experts_line(*advice.offload, status);
  status.show("Reading " + base + " and loading it onto the GPU...");
  SharedStore runner = new_expert_store();
  NhOptions options;
  options.context = advice.context;
  options.chunk = kNemotronChunk;
  options.ordinal = uint32_t(gpu.ordinal);
  options.graphs = true;
  options.chunked_scan = true;
  options.layout = layout;
  if (placement != Placement::resident) {
    const uint64_t total = experts_total_bytes(*advice.offload);
    if (advice.offload->host_bytes < total)
      set_store_range(*runner, std::make_pair(advice.offload->host_bytes, total));
  }
  HostPoolSettings pool = settings.host_pool;
  if (placement != Placement::resident)
    settle_host_compute(pool, placement, *advice.offload, host_memory_available(), status);
  store_host_settings(*runner, pool);
  MoeBlockFactory experts = placement == Placement::resident
                                ? zurezuzizud_factory(new_hb_cell())
                                : host_experts_factory(runner, new_hb_cell(), advice.offload->cache_slots);
  auto built = make_nemotron_h_engine(pack_dir.string(), options, std::move(experts));
  if (!built) return err(gpu_oom_advice(gpu.free_memory, base, built.error()));
  const uint64_t resident = built->weights.device_bytes;
  const uint64_t vocab = built->weights.config.vocab_size;
  const uint64_t longest = longest_family_context(built->weights.config.max_position_embeddings);
  return with_longest(finish_loading(settings, base, pack_dir, std::make_unique<NemotronHEngine>(std::move(*built)),
                                     resident, gpu, start, vocab),
                      longest);
}

// `source_dir` is the checkpoint that `pack_dir` was packed from, or `pack_dir` itself.
Result<LoadedModel, UserError> load_family(const LoadSettings& settings, const std::string& base,
                                           const fs::path& pack_dir, const fs::path& source_dir, Layout layout,
                                           const LevelAdvice& advice, const GpuInfo& gpu,
                                           std::chrono::steady_clock::time_point start, StatusLine& status) {
  if (advice.for_gemma4) return load_gemma4(settings, base, pack_dir, source_dir, layout, advice, gpu, start, status);
  if (advice.for_nemotron_h) return load_nemotron_h(settings, base, pack_dir, layout, advice, gpu, start, status);
  return load_qwen35(settings, base, pack_dir, layout, advice, gpu, start, status);
}

// The level line: the GPU's share of the weights at the level, against their bf16 size.
void print_level_line(const std::string& base, Layout layout, const LevelAdvice& advice, StatusLine& status) {
  uint64_t gpu = advice.weight_bytes;
  if (advice.offload) {
    const OffloadPlan& plan = *advice.offload;
    const uint64_t experts = experts_total_bytes(plan);
    gpu = plan.expert_bytes * plan.moe_layer_count * plan.cache_slots +
          (advice.weight_bytes > experts ? advice.weight_bytes - experts : 0);
  }
  const double bpw = advice.for_nemotron_h && advice.bf16_bytes
                         ? 16.0 * double(advice.weight_bytes) / double(advice.bf16_bytes)
                         : layout_bits_per_weight(layout);
  char bits[32];
  std::snprintf(bits, sizeof bits, "%.1f", bpw);
  const char* note = layout == Layout::mma    ? "lossless: every weight is the original's"
                     : layout == Layout::i4x ? "the QAT checkpoint's weights bit for bit"
                                             : "not lossless";
  status.println(base + ": about " + gib_text(gpu) + " on the GPU at the " + level_name(layout) + " level (about " +
                 bits + " bits per weight, " + note + "), in place of " + gib_text(advice.bf16_bytes) + " of bf16.");
}

// A packed directory (a save, or the engine cache's pack of `source_dir`): its level against the
// asked one, judged again with its exact sizes, then built on its family's engine.
Result<LoadedModel, UserError> load_packed(const LoadSettings& settings, const std::vector<Opt>& options,
                                           const std::string& model,
                                           const std::string& base, const fs::path& pack_dir,
                                           const fs::path& source_dir, Layout layout, const GpuInfo& gpu,
                                           std::chrono::steady_clock::time_point start, StatusLine& status) {
  PackLayoutRead save = read_pack_layout(pack_dir.string());
  if (save.kind == PackLayoutRead::Kind::Error) return err(UserError::make(save.error));
  if (auto damaged = check_save_once(pack_dir)) return err(std::move(*damaged));
  auto level = reconcile_level(model, save.layout, layout);
  if (!level) return err(level.error());
  if (*level) layout = **level;
  auto config = read_model_file(pack_dir.string(), "config.json");
  if (!config) return err(missing_config_error(pack_dir.string()));
  if (auto refusal = family_option_unread(settings, options, *config, model)) return err(std::move(*refusal));
  std::optional<std::string> generation;
  if (auto g = read_model_file(pack_dir.string(), "generation_config.json")) generation = std::move(*g);
  std::optional<std::string_view> generation_view;
  if (generation) generation_view = *generation;
  auto advice = advise_level(settings.advice, model, layout, *config, generation_view, gpu.free_memory, gpu.name,
                             pack_dir.string(), host_memory_available());
  if (!advice) return err(advice.error());
  print_level_line(base, layout, *advice, status);
  return load_family(settings, base, pack_dir, source_dir, layout, *advice, gpu, start, status);
}

// The model's own files: its directory, its snapshot in the Hub cache, or a download from the Hub
// into that cache.
Result<ModelSource, UserError> model_files(const std::string& model, StatusLine& status) {
  if (auto found = find_cached_snapshot(model)) return std::move(*found);
  auto resolved = resolve_model(model, status);
  if (!resolved) return err(resolved.error());
  if (auto failure = fetch_model(*resolved, model, status)) return err(std::move(*failure));
  auto found = find_cached_snapshot(model);
  if (!found) return err(user_error_from_str(found.error()));
  return std::move(*found);
}

}  // namespace

Result<FamilyPack, UserError> family_pack(const Args& args, Layout layout, const LoadSettings& settings,
                                          const GpuInfo& gpu, StatusLine& status) {
  auto model_arg = positional_arg(args.positionals, 1, "MODEL");
  if (!model_arg) return err(UserError::with_hint(model_arg.error(), "", 1));
  const std::string& model = *model_arg;
  const std::string base = base_name(model);
  PackLayoutRead save = read_pack_layout(model);
  if (save.kind == PackLayoutRead::Kind::Error) return err(UserError::make(save.error));
  if (save.kind == PackLayoutRead::Kind::Save) return FamilyPack{fs::path(model), fs::path(model)};

  // Judged from config.json alone: a refusal comes before any download.
  auto text = read_model_config_text(model);
  if (!text) return err(text.error());
  if (auto refusal = family_option_unread(settings, args.options, *text, model)) return err(std::move(*refusal));
  auto advice = advise_level(settings.advice, model, layout, *text, std::nullopt, gpu.free_memory, gpu.name,
                             std::nullopt, host_memory_available());
  if (!advice) return err(advice.error());
  // A pack made here before or a pre-packed download at the level: nothing to pack.
  auto prepacked = locate_prepacked(model, layout, status);
  if (!prepacked) return err(prepacked.error());
  if (*prepacked) {
    // A pack of the engine cache keeps no draft model: the checkpoint it was packed from may.
    auto checkpoint = find_cached_snapshot(model);
    return FamilyPack{**prepacked, checkpoint ? checkpoint->dir : **prepacked};
  }
  // At the zurezuzizud level a plain checkpoint is refused before its weights are downloaded.
  if (layout == Layout::hb && !find_cached_snapshot(model)) {
    auto resolved = resolve_model(model, status);
    if (!resolved) return err(resolved.error());
    if (!lists_pelk_json(resolved->files)) return err(zurezuzizud_source_error(base));
  }
  auto source = model_files(model, status);
  if (!source) return err(source.error());
  PackLayoutRead source_save = read_pack_layout(source->dir);
  if (source_save.kind == PackLayoutRead::Kind::Error) return err(UserError::make(source_save.error));
  if (source_save.kind == PackLayoutRead::Kind::Save) return FamilyPack{source->dir, source->dir};
  if (layout == Layout::hb) return err(zurezuzizud_source_error(base, source->local));
  // A plain checkpoint is packed at the level asked, once; the pack is then judged as a save.
  auto packed = pack_into_cache(*source, model, layout, advice->weight_bytes, status, dense_cache_packer());
  if (!packed) return err(packed.error());
  return FamilyPack{*packed, source->dir};
}

Result<LoadedModel, UserError> load_model(const Args& args, Layout layout, const LoadSettings& settings,
                                          StatusLine& status) {
  const auto start = std::chrono::steady_clock::now();
  auto model_arg = positional_arg(args.positionals, 1, "MODEL");
  if (!model_arg) return err(UserError::with_hint(model_arg.error(), "", 1));
  const std::string& model = *model_arg;
  if (auto refusal = path_reference_error(model)) return err(std::move(*refusal));
  if (layout == Layout::i4 && is_qat_name(model)) layout = Layout::i4x;
  const std::string base = base_name(model);

  PackLayoutRead save = read_pack_layout(model);
  if (save.kind == PackLayoutRead::Kind::Error) return err(UserError::make(save.error));
  auto gpu = find_gpu();
  if (!gpu) return err(gpu.error());
  if (auto refusal = check_gpu_for_engine(*gpu, true)) return err(std::move(*refusal));
  auto pack = family_pack(args, layout, settings, *gpu, status);
  if (!pack) return err(pack.error());
  return load_packed(settings, args.options, model, base, pack->pack_dir, pack->source_dir, layout, *gpu, start,
                     status);
}

}  // namespace pelk
