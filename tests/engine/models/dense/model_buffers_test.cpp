// The dense engine's step buffers on the simulated device.
#include <gtest/gtest.h>

#include <vector>

#include "models/dense/buffers.h"

namespace pelk {
namespace {

// The sizes below follow from these numbers. A qkv row is (4 + 2 * 2) * 128 = 1024 elements wide,
// a queries row 4 * 128 = 512 and a keys row 2 * 128 = 256.
ModelConfig tiny_qwen3() {
  ModelConfig c;
  c.hidden_size = 256;
  c.num_hidden_layers = 2;
  c.num_attention_heads = 4;
  c.num_key_value_heads = 2;
  c.head_dim = 128;
  c.intermediate_size = 512;
  c.vocab_size = 1024;
  return c;
}

TEST(DenseStepBuffers, SizedForTheRowCapacityAndReleasedWithTheRecord) {
  auto device = open_device(0);
  ASSERT_TRUE(device) << device.error();
  auto before = get_mem_info();
  ASSERT_TRUE(before) << before.error();
  {
    auto s = alloc_dense_step_buffers(tiny_qwen3(), 32);
    ASSERT_TRUE(s) << s.error();
    // Each Want refers to a buffer inside `s` rather than owning one, so the table must not
    // outlive it. An element takes 2 bytes; final_normed and logits are sized for 8 rows, not for
    // all 32.
    struct Want {
      const DeviceBuffer& buffer;
      uint64_t bytes;
    } wants[] = {
        {s->residual, 32 * 256 * 2},   {s->qkv, 32 * 1024 * 2},       {s->queries, 32 * 512 * 2},
        {s->keys, 32 * 256 * 2},       {s->gate_up, 32 * 1024 * 2},   {s->activation, 32 * 512 * 2},
        {s->final_normed, 8 * 256 * 2}, {s->logits, 8 * 1024 * 2},     {s->embed_blocks, 2048 * 256 * 2},
        {s->placements, 32 * 8},       {s->candidate_ids, 2048},      {s->kv_targets, 32 * 8},
        {s->step_params, 16},
    };
    for (const Want& w : wants) EXPECT_EQ(w.buffer.bytes, w.bytes);
    // The row inputs start zeroed: an unfilled step reads position 0, length 0, target 0.
    std::vector<uint32_t> lengths(32, 7);
    // The host copy starts at 7, so the zeros compared next can only have come from the device.
    ASSERT_EQ(read_device_32(s->lengths, lengths), std::nullopt);
    EXPECT_EQ(lengths, std::vector<uint32_t>(32, 0));
    auto during = get_mem_info();
    ASSERT_TRUE(during);
    // Only a bound, since the driver may round an allocation up and take more than was asked.
    EXPECT_LE(during->first + s->device_bytes(), before->first);
  }
  auto after = get_mem_info();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->first, before->first);
}

}  // namespace
}  // namespace pelk
