/*
 * Turns the MODEL argument into a packed save on disk, together with its memory plan and the path
 * of its KV tables. prepare_dense_pack picks the road: a folder with pelk.json is used as it is, a
 * source already on this machine is packed into the cache, and a model that is not here is
 * downloaded first and then packed like any other source. Each road judges config.json and plans
 * the memory before its long work, so a refusal comes early. The planned context is handed on to
 * the making of the tables, so planning has to come before it. The first failure ends the road and
 * is returned as a UserError.
 */
#include "cli/prepare.h"

#include <system_error>

#include "base/fs.h"
#include "base/text.h"
#include "calib/calib.h"
#include "cli/advice.h"
#include "cli/models.h"
#include "hub/hub.h"
#include "packer/save_old.h"
#include "weights/dense.h"
#include "weights/family_plan.h"
#include "weights/layout_plan.h"

namespace pelk {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTablesFile = "kv-tables.safetensors";

DensePack pack_of(fs::path dir, fs::path tables, const DensePlan& plan) {
  return DensePack{std::move(dir), std::move(tables), plan.context, plan.weights, plan.kv, plan.workspace, plan.chunk};
}

// Joins two limits: the plan bounds the context by memory and by the model's positions, the check
// by the KV tables. On a large GPU, 50000 tokens asked of a model with 131072 positions pass the
// plan and are refused by the check, whose limit is 40960.
Result<DensePlan, UserError> plan_and_check(const LoadSettings& settings, const ModelConfig& config,
                                            const std::string& base, const GpuInfo& gpu,
                                            std::optional<Layout> packed) {
  auto plan = plan_dense_memory(settings, config, base, gpu, packed);
  if (!plan.ok()) return plan;
  if (auto refusal = check_dense_kv(base, plan->context)) return err(std::move(*refusal));
  return plan;
}

// Road A: MODEL is a packed save.
Result<DensePack, UserError> prepare_save(const LoadSettings& settings, const std::string& model,
                                          const std::string& base, const GpuInfo& gpu, StatusLine& status,
                                          bool make_tables) {
  // Asked before config.json is read, so that an old save is refused as one, with the advice to
  // pack it again, whatever else its folder lacks.
  if (auto refusal = refuse_old_save(model))
    return err(UserError::with_hint(model + " is " + *refusal, "Pack the model again, from its source: pelk-engine prepare MODEL", 3));
  auto text = read_file((fs::path(model) / "config.json").string());
  if (!text.ok()) {
    std::error_code ec;
    // Tells a missing config.json, which has its own advice, from one that exists but cannot be
    // read, where the system's error text says more.
    if (!fs::exists(fs::path(model) / "config.json", ec)) return err(missing_config_error(model));
    return err(UserError::make(model + "/config.json: " + os_error_text(text.error().err)));
  }
  // This reading serves for the refusal alone; the configuration used for planning is read from
  // the folder just below. A save counts as local, so the advice names no pre-packed download.
  if (auto judged = read_dense_config(base, *text, ModelOrigin::kLocal); !judged.ok()) return err(judged.error());
  auto config = read_config(model);
  if (!config.ok()) return err(UserError::make(config.error()));
  if (auto damaged = check_save_once(model)) return err(std::move(*damaged));
  // A save that gives no answer counts as mma. The layout goes into the plan as the packed one,
  // which overrides a layout in the settings.
  Layout layout = pack_is_mma12(model).value_or(false) ? Layout::mma12 : Layout::mma;
  auto plan = plan_and_check(settings, *config, base, gpu, layout);
  if (!plan.ok()) return err(plan.error());

  fs::path tables;
  std::error_code ec;
  // A file named by the user comes first, then the one stored in the save, and calibration is the
  // last resort. If none applies the path stays empty, which the caller must take as having no
  // tables.
  if (settings.tables) {
    tables = *settings.tables;
  } else if (fs::exists(fs::path(model) / kTablesFile, ec)) {
    tables = fs::path(model) / kTablesFile;
  } else if (make_tables) {
    auto made = make_kv_tables(model, base, plan->context, status, dense_kv_calibrator(gpu.ordinal));
    if (!made.ok()) return err(made.error());
    tables = *made;
  }
  return pack_of(model, tables, *plan);
}

// Road B: the model's files are on this machine.
Result<DensePack, UserError> prepare_source(const LoadSettings& settings, const ModelSource& source,
                                            const std::string& model, const std::string& base, const GpuInfo& gpu,
                                            StatusLine& status, bool make_tables) {
  fs::path config_path = source.dir / "config.json";
  auto text = read_file(config_path.string());
  if (!text.ok()) return err(UserError::make(config_path.string() + ": " + os_error_text(text.error().err)));
  // The origin matters for the advice in a refusal: a pre-packed download can be named for a model
  // of the Hub, not for a local folder.
  if (auto judged = read_dense_config(base, *text, source.local ? ModelOrigin::kLocal : ModelOrigin::kHub); !judged.ok()) return err(judged.error());
  auto config = read_config(source.dir.string());
  if (!config.ok()) return err(UserError::make(config.error()));
  auto plan = plan_and_check(settings, *config, base, gpu, std::nullopt);
  if (!plan.ok()) return err(plan.error());
  // The files are already here, so the download counts as 0 bytes. The check must stay ahead of
  // pack_into_cache, which writes the save.
  if (auto refusal = check_disk_room(base, *config, plan->context, plan->layout, source, 0))
    return err(std::move(*refusal));

  uint64_t bf16 = dense_bf16_bytes(*config);
  // The weights as the ready line counts them: without the rotary tables, which grow with the context.
  status.println(base + ": " + gib_text(plan->weights - plan->rotary) + " on the GPU with Pelk, instead of " + gib_text(bf16) +
                 "; layout " + std::string(layout_name(plan->layout)) + ": " + plan->reason + ".");
  // The size at 16 bits a weight scaled to the layout: 16 GiB at 12 bits a weight would give 16 x
  // 12 / 16 = 12 GiB.
  uint64_t expected = saturating_count(static_cast<double>(bf16) * layout_bits_per_weight(plan->layout) / 16);
  auto packed = pack_into_cache(source, model, plan->layout, expected, status, dense_cache_packer());
  if (!packed.ok()) return err(packed.error());
  // The save is checked before tables are made from it, so calibration does not start on a damaged
  // one.
  if (auto damaged = check_save_once(*packed)) return err(std::move(*damaged));

  fs::path tables;
  if (make_tables) {
    auto made = make_kv_tables(*packed, base, plan->context, status, dense_kv_calibrator(gpu.ordinal));
    if (!made.ok()) return err(made.error());
    tables = *made;
  }
  return pack_of(*packed, tables, *plan);
}

// Road C: the model is downloaded, its configuration first so that a model the engine does
// not run, or one the disks cannot hold, is refused before its weights come.
Result<ModelSource, UserError> download_source(const LoadSettings& settings, const std::string& model,
                                               const std::string& base, const GpuInfo& gpu, StatusLine& status) {
  auto resolved = resolve_model(model, status);
  if (!resolved.ok()) return err(resolved.error());
  // The text of config.json is fetched by itself and judged before any file is downloaded.
  auto text = resolved->hub.fetch_text(model, "config.json");
  if (!text.ok())
    return err(text.error().is_status() ? hub_refused_error(model) : hub_unreadable_error(model, text.error()));
  if (auto judged = read_dense_config(base, *text, ModelOrigin::kHub); !judged.ok()) return err(judged.error());
  // read_config wants a folder, so the small configuration files are downloaded ahead of the
  // weights. The empty callback shows no progress for them.
  auto fetched = resolved->hub.download(resolved->repo, config_files_of(resolved->files), [](uint64_t, uint64_t) {});
  if (!fetched.ok()) return err(user_error_from_hub(fetched.error()));
  auto config = read_config(fetched->string());
  if (!config.ok()) return err(UserError::make(config.error()));
  auto plan = plan_and_check(settings, *config, base, gpu, std::nullopt);
  if (!plan.ok()) return err(plan.error());
  uint64_t download = bytes_to_fetch(hub_cache_dir(), resolved->repo, resolved->files);
  // There is no source folder yet, hence the nullopt, and the bytes still to come are counted in.
  // The plan made here serves this check and the early refusals; prepare_source plans again
  // afterwards.
  if (auto refusal = check_disk_room(base, *config, plan->context, plan->layout, std::nullopt, download))
    return err(std::move(*refusal));
  if (auto failure = fetch_model(*resolved, model, status)) return err(std::move(*failure));
  // Looking the snapshot up in the cache gives the same kind of source as for a model that was
  // here from the start, so both go on through prepare_source.
  auto source = find_cached_snapshot(model);
  if (!source.ok()) return err(UserError::make(source.error()));
  return std::move(*source);
}

}  // namespace

// Names must match in full, so a config.json inside a subfolder is left out.
std::vector<HubFile> config_files_of(const std::vector<HubFile>& files) {
  std::vector<HubFile> out;
  for (const HubFile& f : files)
    if (f.name == "config.json" || f.name == "generation_config.json") out.push_back(f);
  return out;
}

// Starts from the model's name and looks the snapshot up again in the cache, so the source must
// already be on this machine. A failed lookup comes back as its error text.
std::optional<std::string> pack_model_task(const std::string& model, const fs::path& out, Layout layout,
                                           const PackedBytes& packed) {
  auto source = find_cached_snapshot(model);
  if (!source) return source.error();
  SnapshotRecord snapshot{source->dir.string(), model, source->revision};
  SaveSettings settings;
  settings.on_packed = packed;
  return pack_model(snapshot, out.string(), layout, family_plan(snapshot.dir, layout), settings);
}

CachePacker dense_cache_packer() {
  CachePacker packer;
  packer.pack = pack_model_task;
  // A folder can be reused if it has pelk.json, is no old save and has the layout wanted. The last
  // test tells mma12 from everything else: an mma12 folder is not ready when mma is asked for, and
  // one that gives no answer counts as not mma12.
  packer.ready = [](const fs::path& folder, Layout layout) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / "pelk.json", ec)) return false;
    if (refuse_old_save(folder.string())) return false;
    return pack_is_mma12(folder.string()).value_or(false) == (layout == Layout::mma12);
  };
  return packer;
}

Result<DensePack, UserError> prepare_dense_pack(const Args& args, const LoadSettings& settings, const GpuInfo& gpu,
                                                StatusLine& status, bool make_tables) {
  auto model_arg = positional_arg(args.positionals, 1, "MODEL");
  if (!model_arg.ok()) return err(UserError::with_hint(model_arg.error(), "", 1));
  const std::string& model = *model_arg;
  // Must come before the lookups below, or a mistyped path such as ./modle would be searched for,
  // and then downloaded, as if it were a Hub name.
  if (auto refusal = path_reference_error(model)) return err(std::move(*refusal));
  std::string base = base_name(model);
  std::error_code ec;
  if (fs::exists(fs::path(model) / "pelk.json", ec))
    return prepare_save(settings, model, base, gpu, status, make_tables);
  auto source = find_cached_snapshot(model);
  // Any failure of the lookup leads to the download, not just a model that is absent. Once
  // fetched, the source takes the place of the failed result and joins the common road.
  if (!source.ok()) {
    auto downloaded = download_source(settings, model, base, gpu, status);
    if (!downloaded.ok()) return err(downloaded.error());
    source = std::move(*downloaded);
  }
  return prepare_source(settings, *source, model, base, gpu, status, make_tables);
}

}  // namespace pelk
