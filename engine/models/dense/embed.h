// The grouping of a prompt's token ids by 64-row block of the embedding matrix, so that embedding
// a prompt unpacks each distinct block once, in batches of 32 blocks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "gpu/dev.h"
#include "gpu/ffi_gpulib.h"
#include "gpu/kern.h"
#include "models/dense/buffers.h"
#include "weights/upload.h"

namespace pelk {

inline constexpr uint32_t kEmbedBlockRows = 64;
inline constexpr uint32_t kEmbedGroupBlocks = 32;

// A token's prompt position and its row in the group's 2,048-row unpack scratch.
struct EmbedPlacement {
  uint32_t position = 0;
  uint32_t scratch_row = 0;
};

struct EmbedGroup {
  std::vector<uint32_t> blocks;         // the group's blocks, ascending; block j fills scratch rows 64 j ..
  std::vector<EmbedPlacement> placements;  // in prompt order
};

struct EmbedGroups {
  std::vector<uint32_t> blocks;  // every distinct block, ascending
  std::vector<EmbedGroup> groups;
};

// Blocks are id / 64; the k-th distinct block (ascending) goes to group k / 32 at scratch rows
// (k mod 32) x 64 ..; each id lands in its block's row id mod 64.
EmbedGroups hash_token_blocks(std::span<const uint32_t> ids);

// What embedding reads: the library, the kernel set, the stream and the packed embedding matrix
// (vocabulary rows of hidden values).
struct EmbedSource {
  const GpuLibrary& lib;
  const GenericKernels& kernels;
  CUstream stream;
  const DeviceTensor& embedding;
};

// Where embedding writes: its scratch (one 64-row block, 32 blocks, the placement pairs) and the
// residual rows, at most `rows` of them.
struct EmbedTargets {
  uint64_t rows = 0;
  CUdeviceptr block = 0, blocks = 0, residual = 0;
  const DeviceBuffer& placements;
};
EmbedTargets embed_targets(const DenseStepBuffers& buffers);

// Writes the embeddings of 1 .. R ids into residual rows 0 .. n-1. An id past the vocabulary is
// refused with "token {}: the vocabulary has {}" before anything is launched.
Status embed_tokens(const EmbedSource& source, const EmbedTargets& targets, std::span<const uint32_t> ids);

}  // namespace pelk
