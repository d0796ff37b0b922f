// One weight matrix in host memory, packed in the layout a loader asks for: read from a save
// where the packer stored it (pelk-v7 block and row layouts, lossless mma and mma12 packs), or
// gathered from a plain checkpoint and packed while loading.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "packer/checkpoint.h"
#include "packer/json.h"
#include "packer/pack.h"
#include "packer/weights_config.h"
#include "weights/inventory.h"

namespace pelk {

// Tensor names stacked by rows into one matrix of rows x cols.
struct MatrixRequest {
  std::vector<std::string> names;
  uint64_t rows = 0;
  uint64_t cols = 0;
};

// A pack of a save: its name (a tensor name without ".weight") and its rows.
struct PackPart {
  std::string name;
  uint64_t rows = 0;
};

// Receives the gathered bf16 matrix and may change it before it is packed.
using EditHook = std::function<void(std::span<uint16_t>)>;

Result<PackedMatrix, std::string> read_model_tensor(const Checkpoint& checkpoint, const JsonValue* manifest,
                                                    const PackGroup& group, Layout layout);
std::vector<PackPart> find_packed_tensors(const Checkpoint& checkpoint, const std::vector<GroupMember>& members);
Result<PackedMatrix, std::string> read_pack_tensor(const Checkpoint& checkpoint, const JsonValue& manifest,
                                                   Layout wanted, const std::vector<PackPart>& parts, uint64_t cols);
Result<PackedMatrix, std::string> load_dense_tensor(const Checkpoint& checkpoint, const MatrixRequest& request,
                                                    Layout layout, const EditHook& edit_hook = {});

// A lossless pack's words ("tiers" of mma) or its mma12 parameters (from "hb").
struct PackWords {
  std::array<uint64_t, 3> words{};
  std::array<uint8_t, 16> mma12_params{};
};
Result<PackWords, std::string> read_pack_words(bool mma12, const JsonValue& entry, std::string_view name);

// The three members "{pack}.pelk_{member}", each read or its failure; all three are tried.
std::array<Result<std::vector<uint8_t>, std::string>, 3> read_pack_buffers(
    const std::array<std::string_view, 3>& members, const Checkpoint& checkpoint, std::string_view pack);

// What a loader knows of its save: the layout of its packs (0 = mma selects the lossless reader)
// and its manifest, when it has one.
struct PackContext {
  uint8_t layout = 0;
  const JsonValue* manifest = nullptr;
};
Result<PackedMatrix, std::string> read_zuzuviv_matrix(const std::vector<MatrixRequest>& requests,
                                                      const PackContext& context, const Checkpoint& checkpoint,
                                                      Layout wanted, size_t index);

// The second and third member names of a tensor-core layout: blocks/block_base or exc/exc_base.
std::array<std::string_view, 3> tensor_core_members(bool mma12);

}  // namespace pelk
