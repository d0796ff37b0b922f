// A Nemotron-H experts layer read from the pack into host memory: the layout each of its matrices
// is read in, the routed experts stacked end to end (the up projections in the level's block
// layout, the down projections in its row layout), and the whole layer with its router and the
// four matrices it has besides its experts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "offload/moe_stack.h"
#include "packer/checkpoint.h"
#include "packer/json.h"
#include "packer/pack.h"
#include "packer/weights_config.h"
#include "weights/inventory.h"
#include "weights/nemotron_config.h"

namespace pelk {

// ---- one matrix after the other -----------------------------------------------------------------

// The state of reading a list of matrices: the next one, the checkpoint, the save's manifest (null
// when the directory holds no current save), the asked layout and the first error met.
struct ExpertReading {
  std::vector<PackGroup>::const_iterator next, end;
  const Checkpoint* checkpoint = nullptr;
  const JsonValue* manifest = nullptr;
  Layout asked = Layout::i6;
  std::optional<std::string> error;
};

// The layout a matrix of an experts layer is read in: outside the experts, i4 and hb are read at
// i6; an expert's down projection in the row layout of i6, i5 or i4.
Layout expert_read_layout(Layout asked, std::string_view name);

// The next matrix, or nothing when the list is done or a read failed (its text then in `error`).
std::optional<PackedMatrix> load_expert_tensors(ExpertReading& reading);

// ---- the routed experts of a layer --------------------------------------------------------------

// BlockStack is HostBlockStack and RowStack HostRowStack (offload/moe_stack).
using DownStack = std::variant<HostBlockStack, HostRowStack>;

struct NhExperts {
  HostBlockStack up;
  DownStack down;
};

// Item i of a layer's expert list (expert i / 2's up projection for even i, its down projection
// for odd i), read at its layout.
Result<PackedMatrix, std::string> read_expert_tensor(const Checkpoint& checkpoint, const JsonValue* manifest,
                                                     const std::vector<PackGroup>& items, Layout layout, uint64_t i);

// The experts in one block stack, each of expert 0's pack words, shape and sizes.
Result<HostBlockStack, std::string> stack_block_experts(std::vector<PackedMatrix> tensors);
// The down projections in one row stack (tags 8, 9, 10).
Result<HostRowStack, std::string> stack_row_experts(std::vector<PackedMatrix> tensors);

// The routed experts of layer `layer`, read on the loaders' workers and stacked here in expert
// order; `layout` is i6, i5 or i4 (the caller refuses the others).
Result<NhExperts, std::string> load_nh_experts(const Checkpoint& checkpoint, const JsonValue* manifest,
                                               const NemotronHConfig& config, uint64_t layer, Layout layout);

// ---- the whole layer ----------------------------------------------------------------------------

struct HostLayerExperts {
  std::vector<uint8_t> router;        // {mixer}.gate.weight, bf16
  std::vector<float> selection_bias;  // {mixer}.gate.e_score_correction_bias
  PackedMatrix latent_in;             // fc1_latent_proj
  PackedMatrix latent_out;            // fc2_latent_proj
  PackedMatrix shared_up;
  PackedMatrix shared_down;
  HostBlockStack first;
  DownStack second;
};

// The matrices in the order of the list, each at its layout; the first failure.
Result<std::vector<PackedMatrix>, std::string> collect_layer_tensors(const std::vector<PackGroup>& tensors,
                                                                     const Checkpoint& checkpoint,
                                                                     const JsonValue* manifest, Layout layout);

// Everything of a mixture-of-experts layer but its norm, at the kestrel, swift or wren level.
Result<HostLayerExperts, std::string> read_layer_experts(uint64_t layer, const NemotronHConfig& config,
                                                         const Checkpoint& checkpoint, Layout layout);

}  // namespace pelk
