// Packing jobs: one put of a model's tensor plan turned into the tensors a packed
// save stores and the manifest entry of the pack it made. Jobs run on the packing
// workers, several at once; each only reads the job, the checkpoints and the export.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "packer/checkpoint.h"
#include "packer/json.h"
#include "packer/lib_error.h"
#include "packer/safetensors.h"
#include "packer/weights_config.h"

namespace pelk {

// ---- the jobs ------------------------------------------------------------------

struct CopyJob {
  std::string name;    // in the save
  std::string source;  // in the checkpoint
  bool cast = false;   // F32 to BF16
};

struct LinearJob {
  std::vector<std::string> members;  // module names in the save; the pack is named after the first
  std::vector<std::string> from;     // module names in the checkpoint, one per member
  uint8_t layout = kNoLayout;        // a Layout, or kNoLayout for the save's
};

struct ExpertsJob {
  std::string prefix;      // the experts module, such as "model.layers.3.mlp.experts"
  std::string short_name;  // the tensor's last name part
  std::string source;
  uint64_t experts = 0;
};

enum class CodebookSide : uint8_t { up, downT };

struct CodebookMatrixJob {
  std::string name;  // module name; its "{}.weight" is the source
  uint64_t layer = 0;
  uint64_t expert = 0;
  CodebookSide matrix = CodebookSide::up;
};

struct SignsJob {
  std::string name;
  uint64_t layer = 0;
};

using PackJob = std::variant<CopyJob, LinearJob, ExpertsJob, CodebookMatrixJob, SignsJob>;

// An export of codes made elsewhere: named arrays in one file, with the neuron rows R
// and values per row C of all its matrices, and per MoE layer the routing signs and
// each expert's bits (2 or 3).
struct ExportArray {
  std::string name;
  std::string dtype;
  std::vector<uint64_t> shape;
  uint64_t offset = 0;  // absolute byte range in the export's file
  uint64_t length = 0;
};

struct ExportLayer {
  std::vector<int8_t> signs;
  std::vector<uint32_t> expert_bits;
};

struct CodeExport {
  std::string path;
  std::vector<ExportArray> arrays;
  uint64_t rows = 0;
  uint64_t cols = 0;
  std::vector<ExportLayer> layers;
};

// What a job produces.
struct JobOutput {
  std::vector<SavedTensor> tensors;                      // in the order the part files hold them
  std::optional<std::pair<std::string, JsonValue>> pack;  // the pack's manifest entry under its name
  uint64_t matrices = 0;
  uint64_t given_codes = 0;  // matrices packed from codes that came ready-made
};

// The same for every job of a save.
struct JobContext {
  const Checkpoint* checkpoint = nullptr;
  Layout layout = Layout::mma;
  const Checkpoint* trained_codes = nullptr;  // a quantisation-aware checkpoint, or none
  const CodeExport* code_export = nullptr;
};

// Errors are LibErrors of kind invalid data, or those of the reads and the layout
// emission as they come. A caller's fault (a job no plan makes) throws; the packing
// worker turns any throw into "a packing thread panicked".
Result<JobOutput, LibError> run_pack_job(const PackJob& job, const JobContext& context);

// ---- pack entries and saved tensors ------------------------------------------------

struct MemberRecord {
  std::string name;
  std::vector<uint64_t> shape;
  std::string sha256;
};

// {"layout", "shape", "hb" (mma12) or "tiers", "tensors", then "experts" and
// "transposed": false for an experts pack}.
JsonValue pack_entry_json(Layout layout, uint64_t rows, uint64_t columns, const std::vector<uint32_t>& tiers,
                          std::vector<MemberRecord> members, bool experts, uint64_t expert_count);

// A tensor the manifest lists, with the digest of its bytes.
SavedTensor hashed_tensor(std::string name, std::vector<uint64_t> shape, std::string dtype, std::vector<uint8_t> bytes);
// A pack member "{prefix}{member}", one-dimensional U8, no digest.
SavedTensor member_tensor(std::string_view prefix, std::string_view member, std::vector<uint8_t> bytes);
// 64 lower-case hex digits of a 32-byte digest.
std::string hex_digest(std::span<const uint8_t, 32> digest);

// The roundings of the jobs: to three mantissa bits for the compact mma form
// (saturating at 0x7F70, infinities and NaN kept), and a cast of F32 to BF16.
uint16_t compact_mma_round(uint16_t v);
uint16_t bf16_cast_from_f32(uint32_t bits);

// Names joined with " + ", for messages.
std::string join_names(const std::vector<std::string>& names);

}  // namespace pelk
