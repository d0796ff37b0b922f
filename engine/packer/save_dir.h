// A packed save directory as the engine writes it: housekeeping of the target
// (foreign checkpoints refused, leftovers of an interrupted packing removed), the
// parallel packing, and the commit: parts under their final names, the index, the
// companion files, and the manifest pelk.json last, so that a directory holding a
// pelk.json is always a complete save.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/version.h"
#include "packer/json.h"
#include "packer/lib_error.h"
#include "packer/save_plan.h"
#include "packer/save_run.h"
#include "packer/weights_config.h"

namespace pelk {

inline constexpr std::string_view kWriterVersion = kVersion;
// Written into the target before anything there changes and removed once the manifest is
// committed: a directory holding it is an unfinished packing of this system.
inline constexpr std::string_view kPackingMarker = "pelk.packing";

// The model's snapshot: where its files are and what "source" records.
struct SnapshotRecord {
  std::string dir;
  std::string repo;
  std::optional<std::string> revision;
};

// "format" and "level" of a save.
struct SaveTags {
  std::string_view format;
  std::optional<std::string_view> level;
};
// The tag and level tables; `gemma4_plan` gives the variant of the driver's Gemma 4
// plan text in the layout mma ("pelk-v7", "zuzuviv").
SaveTags save_tags(Layout layout, bool gemma4_plan = false);

// Knobs of a save beyond the format: workers, budget and part size (16, 5 GiB, 5 GiB),
// a hook before each job (tests), and work done just before the manifest is written
// (the pack driver's engine.safetensors).
struct SaveSettings {
  size_t workers = kPackingWorkers;
  uint64_t budget = kPartBytes;
  uint64_t part_size = kPartBytes;
  std::function<void(size_t job)> before_job;
  std::function<std::optional<LibError>()> before_manifest;
  std::function<void(uint64_t bytes)> on_packed;  // the packing scope's, on the calling thread
};

// The plan a save in `layout` is packed by: the plan text's when there is one, else the
// per-architecture plan (which packs the embedding too in a block layout).
Result<Plan, LibError> plan_for_save(const JsonValue& config, const Checkpoint& checkpoint, Layout layout,
                                     const std::optional<std::string>& plan_text);

// Writes a packed save of the model into out_dir. `plan_text` is none for the
// per-architecture plan.
std::optional<LibError> save_packed(const std::string& out_dir, const SnapshotRecord& snapshot, Layout layout,
                                    const std::optional<std::string>& plan_text, const SaveTags& tags,
                                    const SaveSettings& settings = {});

// ---- housekeeping helpers ------------------------------------------------------------

// Paths (dir joined with name) of the entries whose UTF-8 name passes the test, in
// listing order; empty when the directory cannot be listed.
std::vector<std::string> list_matching(const std::string& dir, const std::function<bool(std::string_view)>& test);
// "pelk-part-...safetensors", the leftovers of an interrupted packing.
bool is_part_file_name(std::string_view name);
// Whether one of the ".safetensors" paths lists a tensor whose name holds ".pelk_".
bool holds_pelk_tensors(const std::vector<std::string>& paths);
// Component-wise equality (a//b is a/b, a/b/ is a/b).
bool same_path(std::string_view a, std::string_view b);
// "*" splits the pattern at its first star into a prefix and a suffix.
bool glob_match(std::string_view pattern, std::string_view name);
// The companion files of a model directory (configuration, tokenizer, chat template),
// sorted by name.
std::vector<std::string> companion_files(const std::string& dir);
// "model-{:05}-of-{:05}.safetensors" for each of n parts.
std::vector<std::string> final_part_names(size_t parts);
// Every tensor of every part, in part and append order, mapped to its part's final name.
JsonValue weight_map_json(const std::vector<PartRecord>& parts, const std::vector<std::string>& final_names);

}  // namespace pelk
