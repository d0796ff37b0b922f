// The routed experts of one Nemotron-H layer from a Zurezuzizud save: codebook rows of 2 or 3 bits
// per expert, sorted into a 2-bit and a 3-bit group gathered into host blocks for the expert
// kernels, and the layer's rotation signs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "packer/checkpoint.h"
#include "packer/codebook.h"
#include "packer/json.h"
#include "weights/advise.h"
#include "weights/nemotron_config.h"

namespace pelk {

// One group's experts in host memory: expert s of the group has its up matrix at position 2s and
// its down matrix at 2s + 1 of each buffer, every part padded as its layout says.
struct HbHostBlocks {
  HbMatrixLayout layout;
  uint32_t bits = 0;
  uint64_t rows = 0, values = 0, experts = 0;
  std::vector<uint8_t> codes, scales, tables;  // zero-filled before the experts are copied in
};

Result<HbHostBlocks, std::string> read_hb_blocks(const HbMatrixLayout& layout, uint32_t bits, uint64_t rows,
                                                 uint64_t values, const std::vector<std::pair<HbMatrix, HbMatrix>>& pairs);

struct HbLayerExperts {
  std::vector<uint8_t> bit_choice;   // per expert: 0 two bits, 1 three bits
  std::vector<uint16_t> group_slot;  // per expert: its place among the experts of its width
  std::vector<int8_t> signs;         // the layer's rotation signs, +1 or -1
  std::optional<HbHostBlocks> blocks2;
  std::optional<HbHostBlocks> blocks3;
};

Result<HbLayerExperts, std::string> load_hb_experts(const Checkpoint& checkpoint, const JsonValue& manifest,
                                                    const NemotronHConfig& config, uint64_t layer);
Result<std::vector<int8_t>, std::string> read_rot_signs(const Checkpoint& checkpoint, const NemotronHConfig& config,
                                                        uint64_t layer);

}  // namespace pelk
