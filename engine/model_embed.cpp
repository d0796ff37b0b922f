/*
 * Groups token ids by their block of embedding rows, so that a block shared by several tokens is
 * listed once. Each id then gets a row in its group's scratch.
 */
#include "model_embed.h"

#include <algorithm>
#include <unordered_map>

namespace pelk {

EmbedGroups hash_token_blocks(std::span<const uint32_t> ids) {
  EmbedGroups out;
  out.blocks.reserve(ids.size());
  for (uint32_t id : ids) out.blocks.push_back(id / kEmbedBlockRows);
  std::sort(out.blocks.begin(), out.blocks.end());
  out.blocks.erase(std::unique(out.blocks.begin(), out.blocks.end()), out.blocks.end());

  // Maps a block to its rank among the sorted distinct blocks; the rank alone decides its group
  // and its place there.
  std::unordered_map<uint32_t, uint32_t> number;
  number.reserve(out.blocks.size());
  for (uint32_t k = 0; k < out.blocks.size(); ++k) number.emplace(out.blocks[k], k);

  // Rounds up, so a last, partly filled group is kept and no ids give no groups.
  out.groups.resize((out.blocks.size() + kEmbedGroupBlocks - 1) / kEmbedGroupBlocks);
  for (uint32_t k = 0; k < out.blocks.size(); ++k) out.groups[k / kEmbedGroupBlocks].blocks.push_back(out.blocks[k]);
  for (uint32_t i = 0; i < ids.size(); ++i) {
    const uint32_t k = number.at(ids[i] / kEmbedBlockRows);
    out.groups[k / kEmbedGroupBlocks].placements.push_back(
        {i, (k % kEmbedGroupBlocks) * kEmbedBlockRows + ids[i] % kEmbedBlockRows});
  }
  return out;
}

}  // namespace pelk
