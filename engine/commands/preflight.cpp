/*
 * Checks whether a model can run on this machine and prints one line about it when every check
 * passed. With no model named only the GPU is checked; otherwise cmd_preflight takes family_road
 * when the reference resolves to a level and dense_road when it does not. Both roads go from the
 * configuration to the GPU, the memory plan, the GPU library and a trial opening of the device,
 * and look at the disk last. The first refusal ends the road and travels back as a UserError,
 * which cmd_preflight reports.
 */
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/utf8.h"
#include "cli/advice.h"
#include "cli/levels.h"
#include "cli/machine.h"
#include "cli/models.h"
#include "cli/plan.h"
#include "cli/settings.h"
#include "commands/commands.h"
#include "gpu/dev.h"
#include "gpu/ffi_gpulib.h"
#include "hub/hub.h"
#include "hub/store.h"
#include "packer/save_old.h"
#include "ui/status_line.h"
#include "weights/advise.h"
#include "weights/dense.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

// Exactly "1", blanks aside.
bool env_is_one(const char* name) {
  const char* value = std::getenv(name);
  // The null test has to come first, as a text view cannot be made from a null pointer. A value
  // that is not UTF-8 counts as not set.
  if (value == nullptr || !is_valid_utf8(value)) return false;
  return trim_unicode_space(value) == "1";
}

// Whether the user asked for this engine: the package's answer, or PELK_ENGINE=1 itself, which the
// refusal of a GPU the engine was not asked for names as its remedy.
bool engine_asked() { return env_is_one("PELK_ENGINE_ASKED") || env_is_one("PELK_ENGINE"); }

// The error_code form makes a path that cannot be examined answer false instead of throwing.
bool holds_file(const std::string& dir, const char* file) {
  std::error_code ec;
  return fs::is_regular_file(fs::path(dir) / file, ec);
}

// Finds the GPU, then lets check_gpu_for_engine refuse it; asked tells that check whether the user
// chose this engine.
Result<GpuInfo, UserError> suitable_gpu(bool asked) {
  auto gpu = find_gpu();
  if (!gpu.ok()) return err(gpu.error());
  if (auto refusal = check_gpu_for_engine(*gpu, asked)) return err(std::move(*refusal));
  return gpu;
}

// Nothing means the library loaded; a value is the refusal. Callers therefore test it the other
// way round from what the name suggests.
std::optional<UserError> gpu_library_loads() {
  auto lib = load_gpu_library();
  if (!lib.ok()) return UserError::make(lib.error());
  return std::nullopt;
}

// The dense road: the configuration, the GPU and the plan. The line once every check passed.
Result<std::string, UserError> dense_road(const std::string& model, const LoadSettings& settings,
                                          StatusLine& status) {
  // The configuration is judged before the GPU is looked for, so an unsupported model is named as
  // such even on a machine without a usable GPU.
  auto text = read_model_config_text(model);
  if (!text.ok()) return err(text.error());
  std::string base = base_name(model);
  auto config = read_dense_config(base, *text, model_origin(model));
  if (!config.ok()) return err(config.error());
  auto gpu = suitable_gpu(engine_asked());
  if (!gpu.ok()) return err(gpu.error());
  // Stays empty for a model still to be packed. Once set, it fixes the layout handed to the plan
  // and ends the road before the disk checks.
  std::optional<Layout> save_layout;
  if (holds_file(model, "pelk.json")) {
    if (auto refusal = refuse_old_save(model))
      return err(UserError::with_hint(model + " is " + *refusal, "Pack the model again, from its source: pelk-engine prepare MODEL", 3));
    // When the layout cannot be told, the save is taken as mma.
    save_layout = pack_is_mma12(model).value_or(false) ? Layout::mma12 : Layout::mma;
  }
  auto plan = plan_dense_memory(settings, *config, base, *gpu, save_layout);
  if (!plan.ok()) return err(plan.error());
  if (auto refusal = check_dense_kv(base, plan->context)) return err(std::move(*refusal));
  if (auto refusal = gpu_library_loads()) return err(std::move(*refusal));
  // A trial only: the result lives no longer than this if statement. On failure the planned sizes
  // and the free memory go into the advice.
  if (auto device = open_device(gpu->ordinal); !device.ok())
    return err(engine_start_advice(device.error(), base,
                                   PlanBytes{plan->weights, plan->kv, plan->workspace, plan->context},
                                   gpu->free_memory));
  std::string line = gpu->name + ": " + base + ", " + std::to_string(plan->context) + " tokens of context";
  // A save is already packed and on disk, so there is neither a download nor a packed copy to make
  // room for.
  if (save_layout) return line;

  // The download still to come, and the packed copy, must fit the disks.
  std::optional<ModelSource> snapshot;
  // Remains 0 when a snapshot is cached; then only the packed copy has to fit.
  uint64_t download = 0;
  if (auto cached = find_cached_snapshot(model); cached.ok()) {
    snapshot = std::move(*cached);
  } else {
    auto resolved = resolve_model(model, status);
    if (!resolved.ok()) return err(resolved.error());
    // Counted against the cache folder, from the list of files the model resolved to.
    download = bytes_to_fetch(hub_cache_dir(), resolved->repo, resolved->files);
  }
  if (auto refusal = check_disk_room(base, *config, plan->context, plan->layout, snapshot, download))
    return err(std::move(*refusal));
  return line;
}

// A zurezuzizud save of the model already on disk: its own snapshot, or its pre-packed download.
bool zurezuzizud_save_on_disk(const std::string& model, const std::string& repo) {
  if (auto snapshot = find_cached_snapshot(model); snapshot.ok()) {
    PackLayoutRead save = read_pack_layout(snapshot->dir);
    // A snapshot that is a plain checkpoint, or a save of another layout, does not settle it; the
    // pre-packed repository is asked next.
    if (save.kind == PackLayoutRead::Kind::Save && save.layout == Layout::hb) return true;
  }
  return cached_prepacked_at_level(Layout::hb, repo).has_value();
}

// The family road of a lossy level.
Result<std::string, UserError> family_road(const std::string& model, Layout level, const LoadSettings& settings,
                                           const std::vector<Opt>& options, StatusLine& status) {
  auto text = read_model_config_text(model);
  if (!text.ok()) return err(text.error());
  if (auto refusal = family_option_unread(settings, options, *text, model)) return err(std::move(*refusal));
  // On this road the engine counts as asked for, whatever the environment variables say.
  auto gpu = suitable_gpu(true);
  if (!gpu.ok()) return err(gpu.error());
  PackLayoutRead save = read_pack_layout(model);
  std::optional<std::string> save_dir;
  // Set only when the model's name is itself the folder of a save; the level advice and the source
  // test below both depend on it.
  if (save.kind == PackLayoutRead::Kind::Save) save_dir = model;
  std::optional<uint64_t> host = host_memory_available();
  auto advice = advise_level(settings.advice, model, level, *text, std::nullopt, gpu->free_memory, gpu->name, save_dir,
                             host);
  if (!advice.ok()) return err(advice.error());
  if (auto refusal = gpu_library_loads()) return err(std::move(*refusal));
  if (auto device = open_device(gpu->ordinal); !device.ok()) return err(user_error_from_str(device.error()));
  std::string word = level_name(level);
  std::string line = gpu->name + ": " + base_name(model) + ", " + std::to_string(advice->context) +
                     " tokens of context, " + word + " level";
  // The repository name is built from the model and the level's word, and is used for both the
  // disk and the Hub lookups.
  std::string repo = prepacked_repo_name(model, word);
  // At the zurezuzizud level run takes a save only: a plain checkpoint is refused once the
  // pre-packed download has been looked for.
  const bool plain_at_hb = level == Layout::hb && !save_dir && !zurezuzizud_save_on_disk(model, repo);
  const bool cached = find_cached_snapshot(model).ok();
  // Refused at once where no pre-packed download could replace the source: a local folder, or a
  // cached repository whose name already carries a level. Any other cached checkpoint goes on to
  // the search below.
  if (plain_at_hb && (holds_file(model, "config.json") || (cached && level_of_prepacked_name(model))))
    return err(zurezuzizud_source_error(base_name(model), holds_file(model, "config.json")));
  // Whatever is already on disk needs no download, so the disk room is not looked at.
  if (!plain_at_hb && (holds_file(model, "config.json") || cached || find_cached_snapshot(repo).ok())) return line;

  std::optional<HubModel> source;
  // A name that already carries a level is not searched for again; source stays empty and the
  // model itself is resolved below.
  if (!level_of_prepacked_name(model)) {
    auto found = find_prepacked(repo, word, status);
    if (!found.ok()) return err(found.error());
    // The search can succeed and still find nothing, which leaves source empty.
    source = std::move(*found);
  }
  if (!source) {
    // The search brought no save, so the cached plain checkpoint is refused after all.
    if (plain_at_hb && cached) return err(zurezuzizud_source_error(base_name(model)));
    auto resolved = resolve_model(model, status);
    if (!resolved.ok()) return err(resolved.error());
    // Nothing is on disk to examine here, so a pelk.json in the repository's file list is what
    // marks it as a save.
    if (plain_at_hb && !lists_pelk_json(resolved->files)) return err(zurezuzizud_source_error(base_name(model)));
    source = std::move(*resolved);
  }
  fs::path cache = hub_cache_dir();
  uint64_t bytes = bytes_to_fetch(cache, source->repo, source->files);
  // The cache folder may not exist yet, so the room is measured at the closest folder above it
  // that does.
  fs::path holder = nearest_existing(cache);
  // When the free space cannot be read the check is passed over rather than failed.
  if (auto free = free_disk_bytes(holder.string()); free && *free < bytes + kDiskHeadRoom)
    return err(UserError::with_hint("the disk holding " + holder.string() + " has " + format_bytes(*free) +
                                        " left, and " + format_bytes(bytes) + " are to be downloaded" +
                                        head_room_words(),
                                    "Free some space, or " + models_elsewhere_words() + " pelk run " + model + ":" + word,
                                    3));
  return line;
}

}  // namespace

uint32_t cmd_preflight(const Args& args) {
  StatusLine status = StatusLine::make();
  // Starts as a success with empty text; each branch below replaces it or returns.
  Result<std::string, UserError> line = std::string();
  // The first positional is the command word, so fewer than two means no model was named.
  if (args.positionals.size() < 2) {
    auto gpu = suitable_gpu(engine_asked());
    if (gpu.ok())
      line = gpu->name + " (" + gib_text(gpu->free_memory) + " free)";
    else
      line = err(gpu.error());
  } else {
    // The road run takes: the level asked or the save's, and every Gemma 4 model on the family road.
    auto resolved = resolve_model_reference(args);
    if (!resolved.ok()) return report_failure(status, resolved.error());
    // Taken from the resolved arguments, not from args, and refers into resolved, which must stay
    // alive while model is used.
    const std::string& model = resolved->args.positionals[1];
    auto settings = read_load_settings(resolved->args.options, {Command::preflight, resolved->layout, false}, model);
    if (!settings.ok()) return report_failure(status, settings.error());
    // A resolved layout leads to the family road, none to the dense road.
    line = resolved->layout ? family_road(model, *resolved->layout, *settings, resolved->args.options, status)
                            : dense_road(model, *settings, status);
  }
  if (!line.ok()) return report_failure(status, line.error());
  // The status line is wiped before the result is printed, or both would share a row on a
  // terminal.
  if (status.shown) write_stderr(status.muted, kEraseLine);
  std::string out = *line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

}  // namespace pelk
