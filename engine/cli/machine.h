// The machine's GPUs as the CUDA driver shows them: listing, the choice of the one to use, and
// the refusals of a machine the engine cannot run on, each with its remedy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace pelk {

// NVIDIA's driver download page, named in the refusals about the driver.
inline constexpr std::string_view kDriverPage = "https://www.nvidia.com/Download/index.aspx";

// One GPU as the driver shows it.
struct GpuInfo {
  std::string name;
  int32_t major = 0;
  int32_t minor = 0;
  uint64_t total_memory = 0;
  uint64_t free_memory = 0;
  int32_t sm_count = 0;
  int32_t driver_version = 0;  // 1000 x major + 10 x minor
  int32_t device_count = 0;
  int32_t ordinal = 0;
};

// Opens GPU `ordinal` (its primary context is retained and made current, and stays retained)
// and reads it; the driver's error text, or "no GPU {ordinal}: the driver sees {count}".
Result<GpuInfo, std::string> probe_gpu(int32_t ordinal);
// Every GPU that opens, in the driver's order; never empty. With none, ordinal 0's error.
Result<std::vector<GpuInfo>, std::string> list_gpus();
// The Ampere-or-newer GPU with the most free memory, whole GPUs before MIG slices; the first
// among equals. Without any Ampere GPU every GPU is a candidate (the caller refuses it).
std::optional<GpuInfo> choose_gpu(const std::vector<GpuInfo>& gpus);
// "MIG" as a whole word of the name.
bool is_mig_name(std::string_view name);
// The GPU to use, or why there is none (exit code 3). The other GPUs' contexts are given back.
Result<GpuInfo, UserError> find_gpu();
// Whether the engine runs on the GPU; `asked`: the user asked for this engine.
std::optional<UserError> check_gpu_for_engine(const GpuInfo& gpu, bool asked);

// "{:.1} GiB" of a byte count.
std::string gib_text(uint64_t bytes);

}  // namespace pelk
