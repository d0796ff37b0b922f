// The weight tensors of the two hybrid families the engine packs itself, Qwen 3.5 and Nemotron-H,
// by name and shape from the configuration alone: the pack groups (matrices packed together
// because they share their input) and the plain tensors stored as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/result.h"
#include "packer/checkpoint.h"
#include "packer/weights_config.h"
#include "weights/nemotron_config.h"
#include "weights/qwen35.h"

namespace pelk {

struct TensorSpec {
  std::string name;
  std::vector<uint64_t> shape;
  const char* dtype = "BF16";  // "BF16" or "F32"
};

struct GroupMember {
  std::string name;  // the full tensor name
  uint64_t rows = 0;
};

struct PackGroup {
  std::string name;  // prefix + "." + first short name, or "embed" / "lm_head"
  std::vector<GroupMember> members;
  uint64_t cols = 0;
  // cols a multiple of 16 and every member's rows a non-zero multiple of 64.
  bool packable() const;
};

// Appends the group "{prefix}.{first short name}" with members "{prefix}.{short}.weight".
void add_pack_group(std::vector<PackGroup>& groups, std::string_view prefix,
                    const std::vector<std::pair<std::string, uint64_t>>& members, uint64_t cols);
void add_pack_group(std::vector<PackGroup>& groups, std::string_view prefix, std::string_view short_name,
                    uint64_t rows, uint64_t cols);

std::vector<PackGroup> nh_layer_pack_groups(const NemotronHConfig& config, uint64_t layer);
std::vector<PackGroup> nh_expert_pack_groups(const NemotronHConfig& config, uint64_t layer);
std::vector<PackGroup> nh_pack_groups(const NemotronHConfig& config);
std::vector<TensorSpec> nh_layer_specs(const NemotronHConfig& config, uint64_t layer);
std::vector<TensorSpec> nh_plain_tensors(const NemotronHConfig& config);

std::vector<PackGroup> qwen35_pack_groups(const Qwen35Config& config);
std::vector<TensorSpec> qwen35_plain_tensors(const Qwen35Config& config);

// The packable groups, in order.
std::vector<PackGroup> filter_specs(const std::vector<PackGroup>& groups);

// The Nemotron-H save's per-matrix layout: i6 for the non-expert matrices at i4 or hb, the row
// layouts for routed experts' down projections; nothing means the level's layout stands.
std::optional<Layout> nh_tensor_layout(Layout layout, std::string_view group_name);

// A tensor the directory holds.
struct PresentTensor {
  std::string name;
  std::string dtype;
  std::vector<uint64_t> shape;
};

// Every tensor the checkpoint's files list, file by file in header order.
std::vector<PresentTensor> list_checkpoint_tensors(const Checkpoint& checkpoint);

// The problems of a directory's tensors against the expected specs, in spec order: "no {}" for a
// missing one, "{}: {} {}, where {} {} is wanted" for another dtype or shape (BF16 stands in for
// F32).
std::vector<std::string> compare_specs(const std::vector<TensorSpec>& expected,
                                       const std::vector<PresentTensor>& present);

// Nothing for no problems; else the first eight joined by "; ", then " (and {} more)".
std::optional<std::string> problems_to_error(const std::vector<std::string>& problems);

// Compares a Qwen 3.5 directory's tensors with what its configuration needs. Returns the number
// of tensors of other parts of the model (a vision tower, multi-token prediction) that were
// skipped, or one message naming up to eight problems.
Result<uint64_t, std::string> check_tensor_inventory(const Qwen35Config& config,
                                                     const std::vector<PresentTensor>& present,
                                                     const std::unordered_set<std::string>& pack_names);

}  // namespace pelk
