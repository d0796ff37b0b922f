/*
 * Prints a report on the GPU, the libraries, the caches and the Hub, one finding after another. A
 * failed check does not end the report: its remedy goes into the shared list fixes and the next
 * check runs. At the end that list decides both the closing line and the exit code, 1 with
 * something to fix and 0 with nothing. An absent cuBLAS or token is shown but adds no fix.
 */
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/version.h"
#include "cli/machine.h"
#include "commands/commands.h"
#include "gpu/ffi_cublas.h"
#include "gpu/ffi_gpulib.h"
#include "hub/hub.h"
#include "hub/store.h"
#include "weights/layout_plan.h"

namespace pelk {

namespace {

// One finding: two blanks, the label padded to 14 characters, the value.
void finding(std::string_view label, std::string_view value) {
  std::string line = "  " + std::string(label);
  // Two blanks and 14 characters make 16. A longer label would be cut, and an empty one gives 16
  // blanks, which sets a follow-up remark under the value above it.
  line.resize(16, ' ');
  line += value;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Thousands are the major version and the tens below them the minor: 12040 gives 12040 / 1000 = 12
// and 40 / 10 = 4, so "12.4".
std::string cuda_version_text(int32_t v) { return std::to_string(v / 1000) + "." + std::to_string((v % 1000) / 10); }

}  // namespace

uint32_t cmd_doctor() {
  // What to fix, each named with its remedy in the last line.
  std::vector<std::string> fixes;
  // A view carries no promise of a terminating zero, so its length goes along as the precision,
  // which printf wants as an int.
  std::printf("pelk engine %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());

  auto gpus = list_gpus();
  // A failed listing and a list with nothing to choose both end as no GPU; the branch below finds
  // out the reason.
  std::optional<GpuInfo> chosen = gpus.ok() ? choose_gpu(*gpus) : std::nullopt;
  if (chosen) {
    const GpuInfo& g = *chosen;
    finding("GPU", g.name + " (compute capability " + std::to_string(g.major) + "." + std::to_string(g.minor) +
                       "), " + gib_text(g.free_memory) + " free of " + gib_text(g.total_memory) +
                       "; the driver runs CUDA " + cuda_version_text(g.driver_version));
    if (g.major <= 7) {
      finding("", "older than the engine runs on (Ampere or newer)");
      fixes.push_back("the GPU (the engine runs on Ampere or newer)");
    }
    if (gpus->size() > 1)
      finding("", std::to_string(gpus->size()) +
                      " GPUs: the one with the most free memory is used (CUDA_VISIBLE_DEVICES names the ones to "
                      "choose from)");
    LayoutPlan plan = plan_layout(g.major, g.minor, g.total_memory, 0, 0);
    bool twelve = plan.layout == Layout::mma12;
    finding("layout", std::string(twelve ? "mma12" : "mma") + " (the default here: " + plan.reason + "); --layout " +
                          (twelve ? "mma" : "mma12") + " for the other");
  } else {
    // Probed only to explain the absence: an error gives its own text, a success means the driver
    // had nothing to show.
    auto probe = probe_gpu(0);
    finding("GPU", "none usable: " + (probe.ok() ? std::string("the driver shows none") : probe.error()));
    fixes.push_back("the GPU (an NVIDIA GPU of the Ampere generation or newer, and its driver, are wanted)");
  }

  if (auto lib = load_gpu_library(); lib.ok()) {
    finding("GPU library", lib->path);
  } else {
    finding("GPU library", "not found: " + lib.error());
    fixes.push_back("the GPU library (put libpelk_gpu_cuda13.so beside pelk-engine, or name it in PELK_GPU_LIB)");
  }

  if (std::optional<CublasHandle> cublas = load_cublas())
    finding("cuBLAS", "found (" + cublas->path + "): long prompts run through it");
  else
    finding("cuBLAS", "not found: long prompts use the engine's own products (a little slower)");

  // A cache that cannot be written is said so, beside the room its disk has.
  auto cache_finding = [&](std::string_view label, const std::string& folder, std::optional<UserError> refusal) {
    finding(label, folder + " (" + free_space_text(folder) + " free)");
    if (!refusal) return;
    finding("", refusal->message);
    std::string remedy = refusal->hint;
    // The hint is a sentence of its own but lands inside brackets in the closing line, so its
    // first letter is lowered. The cast is needed because tolower is undefined for negative char
    // values.
    if (!remedy.empty()) remedy[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(remedy[0])));
    fixes.push_back(std::string(label == "cache" ? "the engine's cache" : "the Hugging Face cache") + " (" + remedy +
                    ")");
  };
  cache_finding("cache", engine_cache_root().string(), engine_cache_refusal());
  cache_finding("models", hub_cache_dir().string(), hub_cache_refusal(hub_cache_dir(), "MODEL"));

  Hub hub = Hub::from_env();
  finding("Hub token", hub.token ? "found" : "none (public models only; pelk login for a gated one)");
  // Tested first, so that offline no request goes to the Hub and nothing is counted as a fix.
  if (hub_offline()) {
    finding("Hub", "offline (HF_HUB_OFFLINE)");
  } else if (auto info = hub.repo_info("Qwen/Qwen3-0.6B"); info.ok()) {
    finding("Hub", hub.endpoint + " reachable");
  } else {
    finding("Hub", hub.endpoint + ": " + info.error().to_text());
    fixes.push_back("the Hub (check the network connection; HF_HUB_OFFLINE=1 runs the models already downloaded)");
  }

  if (!fixes.empty()) {
    std::string line = std::to_string(fixes.size()) + (fixes.size() == 1 ? " thing" : " things") + " to fix: ";
    // Joins the remedies as prose: two give "a and b", three give "a, b and c".
    for (size_t i = 0; i < fixes.size(); ++i)
      line += (i == 0 ? "" : i + 1 == fixes.size() ? " and " : ", ") + fixes[i];
    line += ".\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 1;
  }
  std::printf("Everything pelk run needs is here.\n");
  return 0;
}

}  // namespace pelk
