/*
 * Works out the dense engine's sizes from the model's configuration, the context and free memory,
 * without touching the GPU. size_attention turns the context into chunk counts, and
 * kv_cache_positions takes its result to fit the cache into memory. Cache sizes are in whole
 * chunks.
 */
#include "models/dense/sizing.h"

#include <algorithm>
#include <cmath>

#include "weights/layout_plan.h"

namespace pelk {

namespace {
uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }
}  // namespace

std::vector<MatrixShape> dense_product_shapes(const ModelConfig& c) {
  // With 32 heads and 8 key-value heads, the QKV product has (32 + 16) * 128 = 6144 rows.
  const uint64_t heads = c.num_attention_heads, kv = c.num_key_value_heads, h = c.hidden_size;
  return {
      {(heads + 2 * kv) * kDenseHeadDim, h},
      {h, heads * kDenseHeadDim},
      {2 * c.intermediate_size, h},
      {h, c.intermediate_size},
      {c.vocab_size, h},
  };
}

Status check_dense_request(const ModelConfig& c, uint64_t ctx, uint64_t table_positions) {
  // Zero table_positions means no known count, so that check is skipped.
  if (table_positions != 0 && table_positions < ctx)
    return "--ctx " + std::to_string(ctx) + ", where this model is set up for " + std::to_string(table_positions) +
           " positions: ask for less";
  if (c.head_dim != kDenseHeadDim) return "head size " + std::to_string(c.head_dim) + ": not supported";
  return std::nullopt;
}

Result<AttentionSizing, std::string> size_attention(uint64_t ctx, uint64_t rows, bool has_tables,
                                                    uint64_t table_positions, uint64_t kv_heads) {
  AttentionSizing a;
  a.estimate = std::max<uint64_t>(ctx, 1);
  if (a.estimate < kKvChunk && has_tables) return err(std::string("no room for a KV cache"));
  a.chunks = ceil_div(a.estimate, kKvChunk);
  const uint64_t p = has_tables && table_positions != 0 ? table_positions : a.estimate;
  a.gather_chunks = ceil_div(std::max(p, rows), kKvChunk);
  // P = 4096, R = 2048 and 8 key-value heads give 256 * 8 * 8192 bytes, 16 MiB.
  a.gather_bytes = has_tables ? a.gather_chunks * kv_heads * 8192 : 16;
  return a;
}

uint64_t kv_cache_positions(uint64_t positions_asked, const AttentionSizing& a, uint64_t free_bytes,
                            double bytes_per_position) {
  constexpr uint64_t kReserve = uint64_t{768} << 20;
  const uint64_t wanted = ceil_div(std::max(positions_asked, a.estimate), kKvChunk) * kKvChunk;
  // Tested before subtracting, as the unsigned difference would wrap.
  const uint64_t room = free_bytes > kReserve ? free_bytes - kReserve : 0;
  // A cost of zero would divide by zero, so it counts as no memory cap.
  const uint64_t fits = bytes_per_position > 0 ? saturating_count(std::floor(double(room) / bytes_per_position))
                                               : wanted;
  // Rounds down: room for 1000 positions yields 992.
  const uint64_t positions = std::min(wanted, fits) / kKvChunk * kKvChunk;
  // The floor overrides the memory cap: a context of 100 keeps 7 chunks, 112 positions.
  return std::max(positions, kKvChunk * a.chunks);
}

uint64_t dense_context_limit(uint64_t table_positions, uint64_t slot_count, uint64_t kv_positions,
                             uint64_t row_positions) {
  const uint64_t known = table_positions != 0 ? table_positions : kKvChunk * slot_count;
  return std::min({known, kv_positions, row_positions});
}

}  // namespace pelk
