/*
 * Asks the CUDA driver which GPUs it has and settles on one for the engine. probe_gpu reads one
 * GPU into a GpuInfo, list_gpus gathers those that answer, choose_gpu ranks them, and find_gpu
 * joins these steps and words the failures. Reading free memory needs a context, so a successful
 * probe leaves the GPU's primary context retained; find_gpu releases those of the GPUs not chosen.
 * check_gpu_for_engine is a separate verdict on a GpuInfo and makes no driver call.
 */
#include "cli/machine.h"

#include <cstdio>

#include "base/utf8.h"
#include "gpu/ffi.h"
#include "weights/keys.h"

namespace pelk {

namespace {

// The name up to its first zero byte, malformed UTF-8 replaced by U+FFFD.
std::string device_name_text(const char* buffer, size_t size) {
  size_t n = 0;
  while (n < size && buffer[n] != 0) ++n;
  std::string_view raw(buffer, n);
  if (is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  for (size_t pos = 0; pos < raw.size();) append_utf8(out, next_char(raw, pos));
  return out;
}

bool word_byte(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

UserError older_than_ampere(const GpuInfo& gpu) {
  return UserError::with_hint(
      gpu.name + " (compute capability " + std::to_string(gpu.major) + "." + std::to_string(gpu.minor) +
          ") is older than the engine runs on",
      "pelk run needs the Ampere generation or newer: RTX 30 and 40 series, A10, A100, L4, L40S, H100", 3);
}

}  // namespace

std::string gib_text(uint64_t bytes) { return advice_gib_text(bytes); }

// On success the GPU's primary context stays retained and current on the calling thread. Whoever
// probes a GPU it will not use has to release it, as find_gpu does.
Result<GpuInfo, std::string> probe_gpu(int32_t ordinal) {
  auto table = driver();
  if (!table.ok()) return err(table.error());
  const DriverTable& d = **table;
  GpuInfo gpu;
  gpu.ordinal = ordinal;
  if (auto e = check_cuda("cuDeviceGetCount", d.cuDeviceGetCount(&gpu.device_count))) return err(std::move(*e));
  if (auto e = check_cuda("cuDriverGetVersion", d.cuDriverGetVersion(&gpu.driver_version))) return err(std::move(*e));
  // Checked before cuDeviceGet so that a bad number gets a plain sentence: with no GPUs, ordinal 0
  // gives "no GPU 0: the driver sees 0".
  if (gpu.device_count == 0 || ordinal < 0 || ordinal >= gpu.device_count)
    return err("no GPU " + std::to_string(ordinal) + ": the driver sees " + std::to_string(gpu.device_count));
  CUdevice device = 0;
  if (auto e = check_cuda("cuDeviceGet", d.cuDeviceGet(&device, ordinal))) return err(std::move(*e));
  CUcontext context = nullptr;
  if (auto e = check_cuda("cuDevicePrimaryCtxRetain", d.cuDevicePrimaryCtxRetain(&context, device)))
    return err(std::move(*e));
  // cuMemGetInfo_v2 reports on the current context's device, so this must come before it.
  if (auto e = check_cuda("cuCtxSetCurrent", d.cuCtxSetCurrent(context))) return err(std::move(*e));
  char name[256] = {};
  if (auto e = check_cuda("cuDeviceGetName", d.cuDeviceGetName(name, sizeof name, device))) return err(std::move(*e));
  gpu.name = device_name_text(name, sizeof name);
  if (auto e = check_cuda("cuDeviceGetAttribute", d.cuDeviceGetAttribute(&gpu.major, kAttrComputeMajor, device)))
    return err(std::move(*e));
  if (auto e = check_cuda("cuDeviceGetAttribute", d.cuDeviceGetAttribute(&gpu.minor, kAttrComputeMinor, device)))
    return err(std::move(*e));
  if (auto e = check_cuda("cuDeviceGetAttribute", d.cuDeviceGetAttribute(&gpu.sm_count, kAttrMultiprocessors, device)))
    return err(std::move(*e));
  size_t free_bytes = 0, total_bytes = 0;
  if (auto e = check_cuda("cuMemGetInfo", d.cuMemGetInfo_v2(&free_bytes, &total_bytes))) return err(std::move(*e));
  gpu.free_memory = free_bytes;
  gpu.total_memory = total_bytes;
  return gpu;
}

Result<std::vector<GpuInfo>, std::string> list_gpus() {
  auto table = driver();
  if (!table.ok()) return err(table.error());
  int count = 0;
  if (auto e = check_cuda("cuDeviceGetCount", (*table)->cuDeviceGetCount(&count))) return err(std::move(*e));
  std::vector<GpuInfo> gpus;
  for (int32_t ordinal = 0; ordinal < count; ++ordinal) {
    auto gpu = probe_gpu(ordinal);
    // A GPU that fails its probe is left out without a word, so one that cannot be used does not
    // hide the rest.
    if (gpu.ok()) gpus.push_back(std::move(*gpu));
  }
  if (!gpus.empty()) return gpus;
  // None answered: GPU 0 is probed once more to get an error text to return, and is listed if it
  // answers this time. An empty list is thus never a successful result.
  auto first = probe_gpu(0);
  if (!first.ok()) return err(first.error());
  gpus.push_back(std::move(*first));
  return gpus;
}

// Looks for MIG as a word of its own: "A100 MIG 1g.5gb" matches, MIGHTY and MIG_1 do not. After a
// miss the search goes on one byte later, so a later MIG still counts.
bool is_mig_name(std::string_view name) {
  for (size_t at = name.find("MIG"); at != std::string_view::npos; at = name.find("MIG", at + 1)) {
    bool before = at > 0 && word_byte(name[at - 1]);
    bool after = at + 3 < name.size() && word_byte(name[at + 3]);
    if (!before && !after) return true;
  }
  return false;
}

// Newer than compute capability 7 comes first, then whole GPUs over MIG slices, then the most free
// memory; on a tie the earlier in the list stays, as the compare is strict.
std::optional<GpuInfo> choose_gpu(const std::vector<GpuInfo>& gpus) {
  std::vector<const GpuInfo*> candidates;
  for (const GpuInfo& g : gpus)
    if (g.major > 7) candidates.push_back(&g);
  bool whole = false;
  for (const GpuInfo* g : candidates) whole = whole || !is_mig_name(g->name);
  if (whole) std::erase_if(candidates, [](const GpuInfo* g) { return is_mig_name(g->name); });
  // With older GPUs alone, all of them come back in, so that find_gpu can name one in its refusal.
  if (candidates.empty())
    for (const GpuInfo& g : gpus) candidates.push_back(&g);
  const GpuInfo* best = nullptr;
  for (const GpuInfo* g : candidates)
    if (best == nullptr || g->free_memory > best->free_memory) best = g;
  if (best == nullptr) return std::nullopt;
  return *best;
}

Result<GpuInfo, UserError> find_gpu() {
  auto gpus = list_gpus();
  if (!gpus.ok()) {
    const std::string& text = gpus.error();
    if (text.find("no CUDA driver") != std::string::npos || text.find("libcuda") != std::string::npos)
      return err(UserError::with_hint(
          "no NVIDIA driver was found on this computer",
          "pelk run needs an NVIDIA GPU of the Ampere generation or newer and its driver (" + std::string(kDriverPage) +
              "). On a computer without one, pelk fit MODEL tells which GPU a model needs: pelk --help",
          3));
    return err(UserError::with_hint("the GPU cannot be used: " + text, "Check that nvidia-smi shows it", 3));
  }
  std::optional<GpuInfo> chosen = choose_gpu(*gpus);
  if (!chosen) return err(UserError::with_hint("the driver shows no GPU", "Check that nvidia-smi shows it", 3));
  // Give back the contexts that listing retained on the GPUs not used.
  if (auto table = driver(); table.ok()) {
    for (const GpuInfo& g : *gpus) {
      if (g.ordinal == chosen->ordinal) continue;
      CUdevice device = 0;
      if ((*table)->cuDeviceGet(&device, g.ordinal) == 0) (*table)->cuDevicePrimaryCtxRelease_v2(device);
    }
  }
  // Needed after the choice, because choose_gpu falls back to older GPUs.
  if (chosen->major >= 8) return *chosen;
  return err(older_than_ampere(*chosen));
}

// Nothing means no objection to this GPU. The order decides which refusal is shown: a GPU not
// asked for is refused before its properties are looked at, and a MIG slice before its generation
// or driver.
std::optional<UserError> check_gpu_for_engine(const GpuInfo& gpu, bool asked) {
  if (!asked)
    return UserError::with_hint(gpu.name + " is not a GPU the engine is measured at least as fast as vLLM on",
                                "pelk run hands the model to vLLM on this GPU when vLLM is installed; PELK_ENGINE=1 "
                                "keeps it on this engine, which pelk-engine run always uses",
                                3);
  if (is_mig_name(gpu.name))
    return UserError::with_hint(gpu.name + " is a MIG slice of a GPU, which this engine does not size",
                                "Use the whole GPU", 3);
  if (gpu.major >= 8) {
    if (gpu.driver_version >= 13000) return std::nullopt;
    // The driver packs the version as major times 1000 plus minor times 10: 12040 gives 12 and 40
    // / 10 = 4, shown as 12.4.
    int32_t v = gpu.driver_version;
    return UserError::with_hint("the NVIDIA driver here runs CUDA " + std::to_string(v / 1000) + "." +
                                    std::to_string((v % 1000) / 10) +
                                    ", and this engine's kernels need CUDA 13 (driver 580 or newer)",
                                "Update the NVIDIA driver to 580 or newer (" + std::string(kDriverPage) +
                                    "), or run the model with vLLM",
                                3);
  }
  return older_than_ampere(gpu);
}

}  // namespace pelk
