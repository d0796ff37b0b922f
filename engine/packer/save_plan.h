// The tensor plan of a packed save: what becomes a pack, what is copied, in which order.
// A plan is made before any tensor data is read, either from the built-in table of the
// architectures the packer knows by name or from a plan text the pack driver writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "packer/checkpoint.h"
#include "packer/jobs.h"
#include "packer/json.h"
#include "packer/lib_error.h"
#include "packer/weights_config.h"

namespace pelk {

// Plan order is the order of the part files and of the manifest.
using Plan = std::vector<PackJob>;

// A found tensor's dtype, shape and data range.
struct TensorInfo {
  std::string dtype;
  std::vector<uint64_t> shape;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// BF16, two dimensions, rows a non-zero multiple of 64, columns a multiple of 16.
bool is_packable_matrix(const TensorInfo& info);

// The plan of an architecture of the built-in table (Qwen3, Qwen2, Llama, Mistral,
// Granite, GraniteMoe). `pack_embedding` is true for a save in a block layout.
Result<Plan, LibError> build_plan(const JsonValue& config, const Checkpoint& checkpoint, bool pack_embedding);
inline Result<Plan, LibError> architecture_plan(const JsonValue& config, const Checkpoint& checkpoint,
                                                bool block_layout) {
  return build_plan(config, checkpoint, block_layout);
}

// A plan text ({"puts": [...]}) checked against the checkpoint.
Result<Plan, LibError> read_plan(std::string_view text, const Checkpoint& checkpoint);

// A checkpoint tensor a plan takes, and the name its save holds it under.
struct TakenTensor {
  std::string saved;
  std::string source;
};
// What the jobs of a plan take from the checkpoint, in plan order: each linear member's weight
// and the bias the checkpoint has beside it, each copy's source, each experts tensor and each
// codebook matrix's weight. Whatever else the checkpoint holds the save leaves out.
std::vector<TakenTensor> plan_takes(const Plan& plan, const Checkpoint& checkpoint);

// ---- plan texts ----------------------------------------------------------------------

// One linear put to be: members (tensor name, rows) stacked by rows, sharing a column count.
struct LinearGroup {
  std::string name;
  std::vector<std::pair<std::string, uint64_t>> members;
  uint64_t columns = 0;
};

// Columns a multiple of 16, every member's rows a non-zero multiple of 64.
bool is_packable_group(const LinearGroup& group);

// {"puts": [linear puts in group order, then copy puts in copy order]}. The cast
// predicate is asked once per copy, the layout chooser once per group.
std::string plan_text(const std::vector<LinearGroup>& groups, const std::vector<std::string>& copies,
                      const std::function<bool(std::string_view)>& cast,
                      const std::function<std::optional<Layout>(const LinearGroup&)>& layout);

// {"linear": [names], "from": [names]}, the names written as they are.
std::string linear_put_text(const std::vector<std::string>& names);

// ---- scheduling inputs -----------------------------------------------------------------

// Bytes of source tensors each job reads (FP8 weights counted as bf16); 0 for signs and
// for sources that cannot be found.
std::vector<uint64_t> job_estimates(const Plan& jobs, const Checkpoint& checkpoint);
// Set where a job's estimate is at least a sixteenth of the sum of all estimates.
std::vector<bool> large_job_flags(const std::vector<uint64_t>& estimates);

}  // namespace pelk
