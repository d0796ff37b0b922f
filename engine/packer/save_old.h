// Readers run before a save is used: the refusal of saves packed in the layout of
// pelk 0.27 and before, and the reading of one Zurezuzizud expert pack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "packer/checkpoint.h"
#include "packer/codebook.h"
#include "packer/json.h"

namespace pelk {

inline constexpr std::string_view kOldSaveRefusal = "packed by pelk 0.27 or before, in a layout the library no longer reads";

// Bits 24 to 55 equal 255: the tier word of the old layout.
bool is_old_tier(uint64_t tier);

// Nothing when the save in `dir` may be used, else the refusal text. Files that cannot
// be read or parsed count as carrying no mark.
std::optional<std::string> refuse_old_save(const std::string& dir);

// The tensor "{name}.pelk_{member}" of the save, or the error's text.
Result<std::vector<uint8_t>, std::string> read_pack_member(const Checkpoint& checkpoint, std::string_view name,
                                                           std::string_view member);

// The code width (3 for "c3r", 2 for "c2r") of the named pack, its entry checked
// against its words, shape and orientation; or a text beginning "pelk.json: ".
Result<uint32_t, std::string> read_tensor_orientation(const JsonValue& manifest, std::string_view name, uint64_t rows,
                                           uint64_t cols, bool transposed);

// One expert matrix of a Zurezuzizud save.
Result<HbMatrix, std::string> read_hb_pack(const Checkpoint& checkpoint, const JsonValue& manifest,
                                           std::string_view name, uint64_t rows, uint64_t cols, bool transposed);

std::string hb_buffers_error(std::string_view name, uint64_t rows, uint64_t cols, uint32_t bits);

}  // namespace pelk
