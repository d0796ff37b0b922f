// libFuzzer target: the bytes as the Hub's model-info answer, read into the repository record
// and its files checked as the download checks them (names and blob ids that stay inside the
// cache).
#include <cstdint>

#include "fuzz_files.h"
#include "hub/hub.h"
#include "packer/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelk::JsonParse doc = pelk::parse_json(pelk::fuzz::bytes_of(data, size));
  if (!doc.ok()) return 0;
  auto info = pelk::repo_info_from_json("someone/model", doc.value);
  if (!info) {
    if (info.error().to_text().empty()) __builtin_trap();
    return 0;
  }
  if (info->commit.empty() && !pelk::json_get(doc.value, "sha")) __builtin_trap();
  for (const pelk::HubFile& file : info->files) {
    if (pelk::safe_hub_path(file.name, false) && pelk::safe_hub_path(file.blob, true))
      pelk::snapshot_link_target(file);
  }
  return 0;
}
