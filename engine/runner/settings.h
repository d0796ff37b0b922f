// The "set" request of the runner's request loop: changes the store's host settings, switches of
// the engine and of the expert side, the host pool's spin time and the loop thread's trace level
// and census request, and may test lending some layers' GPU places; replies with the settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "offload/store.h"
#include "packer/json.h"
#include "runner/offload_runner.h"

namespace pelk {

class QxFace;

// The request loop thread's trace level (0 to 3) and its one-shot census request, which the next
// generation request takes and clears.
uint64_t& qx_trace_level();
bool& qx_census_requested();

// Applies the "set" value and gives the reply text, or the error text.
Result<std::string, std::string> apply_qx_settings(QxFace& face, StoreCell& store, QxExpertSideCell& side,
                                                   const JsonValue& value);

// Takes the listed layers' GPU places back (the layer count names the MTP layer); the first
// failure ends it.
Status give_back_layer_places(QxFace& face, const std::vector<uint64_t>& layers);

// "[3, 4, 5]", "[]".
std::string layer_list_text(const std::vector<uint64_t>& layers);

}  // namespace pelk
