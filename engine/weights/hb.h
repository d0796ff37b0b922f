// The routed experts of one Nemotron-H layer from a Zurezuzizud save: codebook rows of 2 or 3 bits
// per expert, sorted into a 2-bit and a 3-bit group, each gathered into fixed-size expert blocks
// (a code block and a side block an expert) for the GPU places and the host rooms, and the
// layer's rotation signs.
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
#include "weights/nemotron_config.h"

namespace pelk {

// The sizes of one bit group's expert blocks. Code block: up codes at 0, down codes at C. Side
// block: up scales at 0, up table at S, down scales at S + T, down table at 2S + T. Every part is
// rounded up to 16 bytes and the padding is zero.
struct HbLayout {
  uint64_t rows = 0;
  uint64_t cols = 0;
  uint64_t code_block = 0;   // 2C
  uint64_t side_block = 0;   // 2(S + T)
  uint64_t codes = 0;        // C
  uint64_t scales = 0;       // S, also the up table's offset
  uint64_t down_scales = 0;  // S + T
  uint64_t down_table = 0;   // 2S + T
  uint32_t bits = 0;
  bool operator==(const HbLayout&) const = default;
};

Result<HbLayout, std::string> hb_matrix_layout(uint32_t bits, uint64_t rows, uint64_t cols);

// The unrounded sizes of one matrix's three parts.
struct HbPartBytes {
  uint64_t codes = 0, scales = 0, table = 0;
};
HbPartBytes hb_part_bytes(uint32_t bits, uint64_t rows, uint64_t cols);

// One group's experts in host memory, expert i's blocks at i x code_block and i x side_block; a
// group read later carries empty buffers.
struct HbBlocks {
  std::vector<uint8_t> code;
  std::vector<uint8_t> side;
  HbLayout layout;
  uint64_t experts = 0;
};

Result<HbBlocks, std::string> read_hb_blocks(const HbLayout& layout, const std::vector<std::pair<HbMatrix, HbMatrix>>& pairs,
                                             uint64_t experts);

struct HbLayerExperts {
  std::vector<uint8_t> group;  // per expert: 0 two bits, 1 three bits
  std::vector<uint16_t> slot;  // per expert: its place in its group's list
  std::vector<int8_t> signs;   // the layer's rotation signs, +1 or -1
  std::optional<HbBlocks> blocks2;
  std::optional<HbBlocks> blocks3;
};

// "{X}.{e}: its up matrix is {} bits and its down matrix {}".
std::string hb_widths_differ(const std::string& experts_name, uint64_t expert, uint32_t up_bits, uint32_t down_bits);
// "{prefix}layers.{layer}.mixer.experts".
std::string hb_experts_name(const NemotronHConfig& config, uint64_t layer);

Result<HbLayerExperts, std::string> load_hb_experts(const Checkpoint& checkpoint, const JsonValue& manifest,
                                                    const NemotronHConfig& config, uint64_t layer);
Result<std::vector<int8_t>, std::string> read_hb_expert_tensor(const Checkpoint& checkpoint,
                                                               const NemotronHConfig& config, uint64_t layer);

}  // namespace pelk
