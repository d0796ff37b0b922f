// The Nemotron-H checkpoint checks, made on names, dtypes and shapes before any weight is read:
// the whole model both ways (every tensor it needs is stored as it should be, and every stored
// tensor is one of its own), or the tensors of listed layers one way. Each reports up to eight
// problems in one text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "weights/inventory.h"
#include "weights/nemotron_config.h"

namespace pelk {

// The member tensors the specs expect stored plain as bf16 [member rows, columns]: every member
// whose name less ".weight" the save does not hold packed.
std::vector<TensorSpec> plain_specs(const std::vector<PackGroup>& specs, const std::unordered_set<std::string>& packed);

// Nothing when the checkpoint is the whole model the configuration describes, else the problems.
std::optional<std::string> check_nh_checkpoint(const NemotronHConfig& config, const std::vector<PresentTensor>& present,
                                               const std::unordered_set<std::string>& packed);

// Nothing when the listed layers' tensors are all stored as they should be (each index below the
// number of layers); tensors of other layers and the routed experts are not looked at.
std::optional<std::string> check_nh_layers(const NemotronHConfig& config, const std::vector<uint64_t>& layers,
                                           const std::vector<PresentTensor>& present,
                                           const std::unordered_set<std::string>& packed);

}  // namespace pelk
