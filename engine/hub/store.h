// Local stores: where a model's files are (a folder or the Hub cache), Hub models looked up
// and downloaded, the engine cache of packed models, and the KV tables beside them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/kv_tables.h"
#include "hub/hub.h"
#include "packer/weights_config.h"

namespace pelk {

struct StatusLine;

// ---- Model sources and Hub models ------------------------------------------------------

struct ModelSource {
  std::filesystem::path dir;
  std::string name;                     // the MODEL text as written
  std::optional<std::string> revision;  // the commit of a Hub-cache snapshot
  bool local = false;                   // named by a directory rather than found in the Hub cache
};

struct HubModel {
  Hub hub;
  RepoInfo repo;
  std::vector<HubFile> files;
};

bool is_hub_name(std::string_view text);
// The model's folder without network access: the directory itself, or the Hub cache's
// snapshot of "main".
Result<ModelSource, std::string> find_cached_snapshot(std::string_view model);
std::vector<HubFile> files_to_fetch(const std::vector<HubFile>& files);
std::optional<std::string> prepacked_level(std::string_view pelk_json);

// message "the Hub answered N" or the failure's text, exit code 1.
UserError user_error_from_hub(const HubFailure& failure);
UserError user_error_from_str(std::string_view message);
UserError hub_refused_error(std::string_view repo);
UserError hub_unreadable_error(std::string_view repo, const HubFailure& failure);

Result<HubModel, UserError> resolve_model(std::string_view repo, StatusLine& status);
std::optional<UserError> fetch_model(const HubModel& model, std::string_view repo, StatusLine& status);

// The room a download or a pack leaves free on its disk, and how the refusals say so.
inline constexpr uint64_t kDiskHeadRoom = uint64_t{1} << 30;
// " (and 1.1 GB kept free beside them)"
std::string head_room_words();
// What frees the disk under the engine's cache: said by its room check and by a packing it stopped.
inline constexpr std::string_view kEngineCacheRoomHint =
    "Free some space, or put the cache on another drive: PELK_CACHE=/path/on/that/drive";
// Nothing when the folder, or the nearest folder above it that exists, can be written; else the
// refusal that names it as read-only or as another user's (exit code 1).
std::optional<UserError> unwritable_folder_error(const std::filesystem::path& folder, std::string_view what,
                                                 std::string_view remedy);
// "keep the models on another drive: HF_HOME=/path/on/that/drive", naming the variable that
// chose the Hub cache.
std::string models_elsewhere_words();
// Nothing when the Hub cache can be used; else the refusal that names it as a file, read-only or
// another user's, with the variable that chose it (exit code 1).
std::optional<UserError> hub_cache_refusal(const std::filesystem::path& folder, std::string_view model);
// The same of the engine's cache and PELK_CACHE.
std::optional<UserError> engine_cache_refusal();
// Found, nothing (no such pre-packed download), or a failure.
Result<std::optional<HubModel>, UserError> find_prepacked(std::string_view repo, std::string_view level,
                                                          StatusLine& status);

// What the fetch command needs of the command line's level rules.
struct FetchServices {
  // MODEL[:LEVEL] split into the model and the level's name (none for the default level).
  std::function<Result<std::pair<std::string, std::optional<std::string>>, UserError>(std::string_view)> split_level;
  // The system's own pre-packed repository of a model at a level.
  std::function<std::string(std::string_view model, std::string_view level)> prepacked_repo;
  // Nothing when the engine runs the model, else why not; may be empty (no check).
  std::function<std::optional<UserError>(std::string_view short_name, std::string_view config)> check_supported;
};

// The fetch command: downloads MODEL, or its pre-packed form at LEVEL, into the Hub cache.
uint32_t run_fetch(const std::vector<std::string>& positionals, StatusLine& status, const FetchServices& services);

// ---- The engine cache ------------------------------------------------------------------

std::filesystem::path engine_cache_root();
// The folder suffix of a layout ("a" for the compact mma form) and its display name.
std::string_view layout_suffix(Layout layout);
std::string_view layout_display_name(Layout layout);
// root/engine/FOLDER. A model named by a local directory gets the first 8 hex digits of the
// SHA-256 of its canonical path in its key, so that two folders of one name stay apart.
std::filesystem::path engine_cache_dir(const ModelSource& source, Layout layout);

// Told the bytes of each piece of the save as the packing makes it, before it reaches a file.
using PackedBytes = std::function<void(uint64_t bytes)>;

// What the engine cache needs of the packer.
struct CachePacker {
  // Writes a complete packed save of MODEL into the folder; nothing or a failure text. The
  // progress line counts what `packed` is told as well as the folder's files, which grow only
  // a whole part at a time.
  std::function<std::optional<std::string>(const std::string& model, const std::filesystem::path& out, Layout,
                                           const PackedBytes& packed)>
      pack;
  // Whether the folder holds a usable packed save of that layout.
  std::function<bool(const std::filesystem::path& folder, Layout)> ready;
};

Result<std::filesystem::path, UserError> pack_into_cache(const ModelSource& source, std::string_view model,
                                                         Layout layout, uint64_t expected_bytes, StatusLine& status,
                                                         const CachePacker& packer);

// Refuses a damaged save: the checks of the verify command run on a save's first use, and an
// intact save is remembered in the cache root ("verified": its path and a digest of its files'
// names, sizes and modification times), so that it is read whole once, not at every start.
// The refusal names the file at fault and the remedy; exit code 3.
std::optional<UserError> check_save_once(const std::filesystem::path& dir);

// ---- KV tables ---------------------------------------------------------------------------

struct KvTablesFound {
  bool found = false;
  std::filesystem::path path;  // when found
  uint64_t span = 0;           // the file's span, or the span a new file would have
};
Result<KvTablesFound, std::string> find_kv_tables(const std::filesystem::path& folder, uint64_t positions);
std::optional<std::string> read_kv_refusal(const std::filesystem::path& folder, uint64_t span);
void write_kv_refusal(const std::filesystem::path& folder, uint64_t span, std::string_view message);
std::optional<std::string> write_kv_tables(const std::filesystem::path& path, const KvTables& tables);

// What the loading road reads of a tables file.
struct KvTablesInfo {
  std::vector<uint64_t> shape;  // of "k" and "v": [layers, heads, channels]
  uint64_t positions = 0;
  double bay = 15;
  std::optional<double> worst_chunks_per_layer_leaf;
  uint64_t hard = 0;
  std::string model;
};
Result<KvTablesInfo, std::string> read_kv_tables_file(const std::string& path);

Result<std::filesystem::path, UserError> make_kv_tables(const std::filesystem::path& folder, std::string_view model,
                                                        uint64_t positions, StatusLine& status,
                                                        const KvCalibrator& calibrate);

void show_status_shared(StatusLine& status, std::string_view text);

}  // namespace pelk
