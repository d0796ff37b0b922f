/*
 * Allocates the device buffers of a dense step from the model's dimensions and the row capacity,
 * and adds up their sizes. Allocation runs in three passes: the bf16 matrices, the placement
 * pairs, then the small buffers that must start at zero. The first failure returns its text.
 */
#include "models/dense/buffers.h"

#include <initializer_list>

#include "models/dense/sizing.h"

namespace pelk {

// The list is kept by hand: a buffer added to the struct is missing from the total until it is
// named here.
uint64_t DenseStepBuffers::device_bytes() const {
  uint64_t total = 0;
  for (const DeviceBuffer* b :
       {&residual, &normed, &qkv, &queries, &keys, &attention, &projection, &gate_up, &activation, &mlp, &final_normed,
        &logits, &embed_block, &embed_blocks, &placements, &argmax_ids, &argmax_values, &extra, &candidate_ids,
        &candidate_values, &positions, &kv_targets, &lengths, &step_params})
    total += b->bytes;
  return total;
}

Result<DenseStepBuffers, std::string> alloc_dense_step_buffers(const ModelConfig& c, uint64_t rows) {
  const uint64_t h = c.hidden_size, heads = c.num_attention_heads, kv = c.num_key_value_heads;
  const uint64_t inter = c.intermediate_size, d = kDenseHeadDim;
  DenseStepBuffers s;
  s.rows = rows;
  struct Plain {
    DeviceBuffer* target;
    uint64_t rows, width;
  };
  // The qkv row holds one query part per head and a key and a value part per KV head: 32 heads and
  // 8 KV heads give 48 x d.
  const Plain plain[] = {
      {&s.residual, rows, h},
      {&s.normed, rows, h},
      {&s.qkv, rows, (heads + 2 * kv) * d},
      {&s.queries, rows, heads * d},
      {&s.keys, rows, kv * d},
      {&s.attention, rows, heads * d},
      {&s.projection, rows, h},
      {&s.gate_up, rows, 2 * inter},
      {&s.activation, rows, inter},
      {&s.mlp, rows, h},
      {&s.final_normed, kLogitRows, h},
      {&s.logits, kLogitRows, c.vocab_size},
      {&s.embed_block, 64, h},
      {&s.embed_blocks, 2048, h},
  };
  for (const Plain& p : plain) {
    auto b = alloc_device_2d(p.rows, p.width);
    if (!b) return err(std::move(b.error()));
    *p.target = std::move(*b);
  }
  // Two 32-bit values per row, the prompt position and the scratch row.
  auto placements = alloc_device(rows * 8);
  if (!placements) return err(std::move(placements.error()));
  s.placements = std::move(*placements);

  struct Zeroed {
    DeviceBuffer* target;
    uint64_t bytes;
  };
  // Sizes are in bytes: 32 is 8 rows of 4, 2048 is 8 rows of 64 candidates of 4, and 16 is the two
  // 32-bit and one 64-bit step values.
  const Zeroed zeroed[] = {
      {&s.argmax_ids, 32},         {&s.argmax_values, 32},   {&s.extra, 4},
      {&s.candidate_ids, 2048},    {&s.candidate_values, 2048},
      {&s.positions, rows * 4},    {&s.kv_targets, rows * 8}, {&s.lengths, rows * 4},
      {&s.step_params, 16},
  };
  for (const Zeroed& z : zeroed) {
    auto b = alloc_device_zeroed(z.bytes);
    if (!b) return err(std::move(b.error()));
    *z.target = std::move(*b);
  }
  return s;
}

}  // namespace pelk
