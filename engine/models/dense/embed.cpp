/*
 * Turns token ids into embedding rows in the residual buffer. A single token takes a short path
 * through one unpacked block; longer inputs are grouped by hash_token_blocks, and each group is
 * unpacked into shared scratch and then placed row by row. The work goes on the source's stream.
 */
#include "models/dense/embed.h"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "models/dense/products.h"

namespace pelk {

EmbedGroups hash_token_blocks(std::span<const uint32_t> ids) {
  EmbedGroups out;
  out.blocks.reserve(ids.size());
  for (uint32_t id : ids) out.blocks.push_back(id / kEmbedBlockRows);
  // Sorting comes first because unique drops only neighbouring duplicates.
  std::sort(out.blocks.begin(), out.blocks.end());
  out.blocks.erase(std::unique(out.blocks.begin(), out.blocks.end()), out.blocks.end());

  std::unordered_map<uint32_t, uint32_t> number;
  number.reserve(out.blocks.size());
  for (uint32_t k = 0; k < out.blocks.size(); ++k) number.emplace(out.blocks[k], k);

  out.groups.resize((out.blocks.size() + kEmbedGroupBlocks - 1) / kEmbedGroupBlocks);
  for (uint32_t k = 0; k < out.blocks.size(); ++k) out.groups[k / kEmbedGroupBlocks].blocks.push_back(out.blocks[k]);
  for (uint32_t i = 0; i < ids.size(); ++i) {
    const uint32_t k = number.at(ids[i] / kEmbedBlockRows);
    // With ids 130, 5, 131 the distinct blocks are 0 and 2, numbered 0 and 1, so the scratch rows
    // are 66, 5 and 67.
    out.groups[k / kEmbedGroupBlocks].placements.push_back(
        {i, (k % kEmbedGroupBlocks) * kEmbedBlockRows + ids[i] % kEmbedBlockRows});
  }
  return out;
}

EmbedTargets embed_targets(const DenseStepBuffers& b) {
  return EmbedTargets{b.rows, b.embed_block.ptr, b.embed_blocks.ptr, b.residual.ptr, b.placements};
}

Status embed_tokens(const EmbedSource& source, const EmbedTargets& buffers, std::span<const uint32_t> ids) {
  const DeviceTensor& e = source.embedding;
  const uint64_t vocab = e.rows, hidden = e.cols;
  if (ids.empty() || ids.size() > buffers.rows)
    return std::to_string(ids.size()) + " tokens in a step of at most " + std::to_string(buffers.rows) + " rows";
  // Ids are checked before grouping, since a block past the matrix would otherwise be unpacked.
  for (uint32_t id : ids)
    if (id >= vocab) return "token " + std::to_string(id) + ": the vocabulary has " + std::to_string(vocab);

  // One token needs no placement pairs. Id 130 unpacks the block starting at row 128 and takes its
  // row 2.
  if (ids.size() == 1) {
    const uint32_t id = ids[0];
    if (Status s = unpack_rows(source.lib, e, id - id % kEmbedBlockRows, kEmbedBlockRows, buffers.block,
                               source.stream))
      return s;
    return launch_pk_38(source.kernels, source.stream, buffers.block, int32_t(id % kEmbedBlockRows),
                        uint32_t(hidden), buffers.residual);
  }

  const EmbedGroups g = hash_token_blocks(ids);
  std::vector<uint32_t> pairs;
  pairs.reserve(2 * ids.size());
  for (const EmbedGroup& group : g.groups)
    for (EmbedPlacement p : group.placements) {
      pairs.push_back(p.position);
      pairs.push_back(p.scratch_row);
    }
  // The pairs of all groups are written once, group after group, and each launch reads its own
  // slice.
  if (Status s = write_device_32(buffers.placements, pairs)) return s;

  uint64_t first_pair = 0;
  for (const EmbedGroup& group : g.groups) {
    for (size_t j = 0; j < group.blocks.size(); ++j) {
      // Two bytes per bf16 value: with 4096 hidden values, block 1 starts 524,288 bytes in.
      const CUdeviceptr rows = buffers.blocks + j * kEmbedBlockRows * hidden * 2;
      if (Status s = unpack_rows(source.lib, e, uint64_t(group.blocks[j]) * kEmbedBlockRows, kEmbedBlockRows, rows,
                                 source.stream))
        return s;
    }
    // Must be launched before the next group is unpacked, which overwrites the same scratch.
    if (Status s = launch_pk_39(source.kernels, source.stream, buffers.blocks,
                                buffers.placements.ptr + first_pair * 8, uint32_t(group.placements.size()),
                                int32_t(hidden), buffers.residual))
      return s;
    // Counted in pairs, 8 bytes each, so it advances by tokens placed and not by blocks.
    first_pair += group.placements.size();
  }
  return std::nullopt;
}

}  // namespace pelk
