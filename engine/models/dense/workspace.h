// The dense engine's workspaces, sized once for every step it may run: the product workspace is
// the largest answer of both layouts' workspace queries over every token count up to R, and the
// attention workspace the largest decode workspace over batches of 1 to 8 sequences.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "gpu/ffi_gpulib.h"
#include "packer/weights_config.h"

namespace pelk {

inline constexpr uint64_t kSecondProductWorkspace = uint64_t{1} << 20;

// A product shape (rows, cols) asked for t = 1 .. most_tokens, in its layout (mma12 or mma) or in
// both when the layout is not known yet.
struct WorkspaceShape {
  uint64_t rows = 0, cols = 0, most_tokens = 0;
  std::optional<bool> mma12;
};

// The largest answer of the workspace queries over every shape, layout and token count.
Result<uint64_t, std::string> product_workspace_bytes(const GpuLibrary& lib, std::span<const WorkspaceShape> shapes);

// The four layer products for t = 1 .. rows and the LM head for t = 1 .. 8, both layouts.
Result<uint64_t, std::string> product_workspace_bytes(const GpuLibrary& lib, const ModelConfig& c, uint64_t rows);

struct AttentionWorkspace {
  uint64_t shares = 0;  // the library's share count for one sequence
  uint64_t bytes = 0;
};

// Shares for one sequence over `chunks` KV chunks, then the largest workspace for 1 .. 8 sequences.
Result<AttentionWorkspace, std::string> attention_workspace(const GpuLibrary& lib, uint64_t kv_heads,
                                                            uint64_t heads_per_kv, uint64_t chunks);

}  // namespace pelk
