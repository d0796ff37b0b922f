// Facts about the machine that the loading roads and preflight weigh (host memory a container
// allows, disk room for a model's download and its packed copy), low-level failures reworded
// as advice, and the option readers of the host experts and the drafts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "cli/cli.h"
#include "hub/store.h"
#include "packer/weights_config.h"

namespace pelk {

// Host memory the engine may count on: MemAvailable, bounded by a cgroup's memory limit.
std::optional<uint64_t> host_memory_available();
// The same from another root (tests give a directory holding proc/ and sys/ files).
std::optional<uint64_t> host_memory_available_in(const std::filesystem::path& root);
// A file's trimmed text as an unsigned decimal number.
std::optional<uint64_t> read_number_file(const std::filesystem::path& path);
// The number after "{key} " on the first line that gives one.
std::optional<uint64_t> stat_field(std::string_view text, std::string_view key);

// The path itself or its nearest existing ancestor.
std::filesystem::path nearest_existing(const std::filesystem::path& path);

// The disks' sides of a check: where a download goes and where a pack goes.
struct DiskSide {
  std::optional<uint64_t> free;    // none when it cannot be read
  std::optional<uint64_t> device;  // the file system's device number
};
struct DiskRoom {
  DiskSide hub;
  DiskSide engine;
};
DiskRoom read_disk_room();

// Whether the disks hold a model's download and packed copy, and whether an earlier calibration
// refused the model's values (exit code 3).
std::optional<UserError> check_disk_room(std::string_view model, const ModelConfig& config, uint64_t context,
                                         Layout layout, const std::optional<ModelSource>& snapshot,
                                         uint64_t download_bytes);
// The comparison itself, given the packed size and the disks.
std::optional<UserError> compare_disk_room(std::string_view model, uint64_t packed_bytes, uint64_t download_bytes,
                                           const DiskRoom& room);

UserError gpu_oom_advice(uint64_t free_gpu, std::string_view model, std::string_view error);

// The numbers of a dense memory plan that the start-up advice reuses.
struct PlanBytes {
  uint64_t weights = 0, kv = 0, workspace = 0, context = 0;
};
UserError engine_start_advice(std::string_view error, std::string_view model, const PlanBytes& plan, uint64_t free_gpu);

// The host experts' pool settings: worker threads, then fixed values.
struct HostPoolSettings {
  uint64_t threads = 1;
  uint64_t a = 16, b = 4, c = 0, d = 0, e = 0, f = 3;
};
// --cpu-threads, a thread or more; the machine's threads less two by default.
Result<HostPoolSettings, UserError> host_pool_settings(const std::vector<Opt>& options);
// --draft-tokens, 1 to 511, 8 by default.
Result<uint64_t, UserError> draft_tokens_option(const std::vector<Opt>& options);

}  // namespace pelk
