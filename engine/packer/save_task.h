// The body of the engine cache's packing thread: finds MODEL's snapshot (its directory,
// or the Hub cache's snapshot of ORG/NAME) and packs it into the cache's folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "packer/save_driver.h"
#include "store.h"

namespace pelk {

inline std::optional<std::string> pack_model_task(const std::string& model, const std::filesystem::path& out,
                                                  Layout layout) {
  auto source = find_cached_snapshot(model);
  if (!source) return source.error();
  SnapshotRecord snapshot{source->dir.string(), model, source->revision};
  return pack_model(snapshot, out.string(), layout);
}

}  // namespace pelk
