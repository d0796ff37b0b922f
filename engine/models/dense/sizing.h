// The dense engine's sizes worked out before any GPU memory is taken: the product shapes the
// workspaces are asked for, the attention chunk counts, the KV cache's positions and the context
// limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "models/dense/model.h"
#include "packer/weights_config.h"

namespace pelk {

inline constexpr uint64_t kDenseHeadDim = 128;
inline constexpr uint64_t kKvChunk = 16;  // positions per KV slot

// (rows, cols) of the QKV, attention projection, gate-and-up, down and LM head products.
std::vector<MatrixShape> dense_product_shapes(const ModelConfig& c);

// "--ctx {}, where this model is set up for {} positions: ask for less" when tables made for
// fewer positions than asked; "head size {}: not supported" for a head size other than 128.
Status check_dense_request(const ModelConfig& c, uint64_t ctx, uint64_t table_positions);

struct AttentionSizing {
  uint64_t estimate = 0;      // E = max(ctx, 1)
  uint64_t chunks = 0;        // K = ceil(E / 16)
  uint64_t gather_chunks = 0; // G = ceil(max(P, R) / 16)
  uint64_t gather_bytes = 0;  // the KV gather buffer: G x kv_heads x 8,192 with tables, else 16
};

// "no room for a KV cache" when tables are given and the context is below one chunk.
Result<AttentionSizing, std::string> size_attention(uint64_t ctx, uint64_t rows, bool has_tables,
                                                    uint64_t table_positions, uint64_t kv_heads);

// The cache's positions with tables: the wanted count (the positions asked, at least E, in whole
// chunks) capped by what free memory past 768 MiB holds at r bytes a position, in whole chunks,
// and never below 16 K.
uint64_t kv_cache_positions(uint64_t positions_asked, const AttentionSizing& a, uint64_t free_bytes,
                            double bytes_per_position);

// The longest context of one request: the tables' position count when known, else the slots'
// positions, capped by the engine's KV positions and by what one decode row's chunk table holds
// (the context the engine was built for), so that a reply reaching it ends by its length.
uint64_t dense_context_limit(uint64_t table_positions, uint64_t slot_count, uint64_t kv_positions,
                             uint64_t row_positions);

}  // namespace pelk
