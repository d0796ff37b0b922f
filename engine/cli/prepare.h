// Making a model ready for the dense engine: found (a packed save, a local checkpoint, the Hub
// cache or a download), judged, planned, checked against the disks and packed into the engine
// cache once.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "base/result.h"
#include "cli/cli.h"
#include "cli/machine.h"
#include "cli/plan.h"
#include "cli/settings.h"
#include "hub/store.h"
#include "ui/status_line.h"

namespace pelk {

struct DensePack {
  std::filesystem::path pack_dir;   // MODEL itself for a save, else the engine cache's pack
  std::filesystem::path kv_tables;  // empty when none was asked for or made
  uint64_t context = 0;
  uint64_t weights = 0, kv = 0, workspace = 0, chunk = 0;
};

// The repository's config.json and generation_config.json, in its order.
std::vector<HubFile> config_files_of(const std::vector<HubFile>& files);

// The body of the engine cache's packing thread: finds MODEL's snapshot (its directory, or
// the Hub cache's snapshot of ORG/NAME), learns its family and packs it with the pack driver,
// telling `packed` the bytes it packs.
std::optional<std::string> pack_model_task(const std::string& model, const std::filesystem::path& out,
                                           Layout layout, const PackedBytes& packed = {});

// The engine cache's packer: the pack driver, and a folder is ready when it holds a current
// save of that layout.
CachePacker dense_cache_packer();

// `make_tables`: also make the lossless KV cache's tables when there are none.
Result<DensePack, UserError> prepare_dense_pack(const Args& args, const LoadSettings& settings, const GpuInfo& gpu,
                                                StatusLine& status, bool make_tables);

}  // namespace pelk
