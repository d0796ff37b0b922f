// The parts of an experts layer: stack sizes and refusals, the layer checks, the scratch's sizes,
// the launchers' refusals, and faults that must leave no device memory behind.
#include <gtest/gtest.h>

#include "fixture.h"

namespace pelk {
namespace {

using test::gpu;

// Checks the parts of an experts layer from the smallest up: stacks of experts, the layer put
// together from them, the scratch its kernels write to, and the launchers that take both. Small
// helpers build valid parts, and each test then changes one number and compares the whole refusal
// text, so a reworded message must be changed here too. Parts are handed over by move, and a
// refusal has to free them; the tests see this by comparing the live allocation count of
// `test::Sim` before and after. The launcher tests share one scratch, built once for 4 tokens.
constexpr std::array<uint32_t, 3> kI6Words = {uint32_t(4) << 24, 0, 0};

DeviceBuffer zeroed(uint64_t bytes) { return std::move(*alloc_device_zeroed(bytes)); }

// Gives a row stack buffers of exactly the size it asks for. With tag 9, 2 experts, 16 neurons and
// 32 outputs, a row takes 32 bytes, so the data is 2 x 16 x 32 = 1024 bytes; the scales are one
// byte for 16 weights, 2 x 16 x 32 / 16 = 64.
RowStack row_stack(uint32_t tag, uint64_t experts, uint64_t neurons, uint64_t outputs) {
  uint64_t per = row_bytes(tag, outputs) * neurons;
  auto s = wrap_row_stack(tag, experts, neurons, outputs, zeroed(experts * per), zeroed(experts * neurons * outputs / 16));
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}

// A full stack, with as many places as experts, in the six-bit block layout. The top byte of the
// first word in `kI6Words` is 4 and has to agree with the tag passed beside it.
ExpertStack block(uint64_t experts, uint64_t rows, uint64_t columns) {
  auto s = make_place_stack(4, kI6Words, experts, experts, rows, columns);
  EXPECT_TRUE(s) << s.error();
  return std::move(*s);
}

TEST(ExpertStacks, SizesOfOneExpert) {
  // 64 x 32 weights of six bits are 12288 bits, or 1536 bytes; the scales add 64 x 32 / 16 = 128.
  EXPECT_EQ(block_expert_bytes(4, 64, 32), 1536u);
  auto s = block(1, 64, 32);
  EXPECT_EQ(s.expert_bytes, 1536u);
  EXPECT_EQ(s.expert_scale_bytes, 128u);
  EXPECT_EQ(s.total_bytes, 1536u + 128u);
  struct Row { uint32_t tag; uint64_t outputs, bytes; };
  // A row is its outputs times the bits, rounded up to 16 bytes. Five bits x 32 outputs make 20
  // bytes and six bits 24, both padded to 32; four bits x 64 make 32 and six bits x 64 make 48,
  // which need no padding.
  for (Row r : {Row{9, 32, 32}, Row{8, 32, 32}, Row{10, 64, 32}, Row{8, 64, 48}}) {
    EXPECT_EQ(row_bytes(r.tag, r.outputs), r.bytes) << r.tag << " " << r.outputs;
  }
  RowStack rows = row_stack(9, 2, 16, 32);
  EXPECT_EQ(rows.bits, 5u);
  EXPECT_EQ(rows.expert_bytes, 16u * 32u);
  EXPECT_EQ(rows.expert_scale_bytes, 32u);
}

TEST(ExpertStacks, Refusals) {
  struct Case { uint32_t tag; std::array<uint32_t, 3> words; uint64_t experts, places, rows, columns; const char* message; };
  // Places must lie between 1 and the number of experts. Words of another tag get the same "room
  // for" text even when the places are in range, as in the tag 5 case, whose first word carries 4.
  // The text prints the words in hexadecimal, and 0 columns are refused although 0 divides by 32.
  const Case cases[] = {
      {4, kI6Words, 2, 2, 64, 32, nullptr},
      {4, kI6Words, 2, 3, 64, 32, "room for 3 experts standing for 2, in the layout of tag 4 (words [4000000, 0, 0])"},
      {4, kI6Words, 2, 0, 64, 32, "room for 0 experts standing for 2, in the layout of tag 4 (words [4000000, 0, 0])"},
      {5, {uint32_t(4) << 24, 0xab, 1}, 2, 1, 64, 32,
       "room for 1 experts standing for 2, in the layout of tag 5 (words [4000000, ab, 1])"},
      {7, kI6Words, 2, 1, 64, 32,
       "a layout of tag 7: experts are held end to end in the block layouts (Int6, Int5, Int4) alone"},
      {4, kI6Words, 2, 1, 96, 32, "an expert of 96 x 32: rows divisible by 64 and columns divisible by 32 are wanted"},
      {4, kI6Words, 2, 1, 64, 0, "an expert of 64 x 0: rows divisible by 64 and columns divisible by 32 are wanted"},
  };
  for (const Case& c : cases) {
    auto s = make_place_stack(c.tag, c.words, c.experts, c.places, c.rows, c.columns);
    if (!c.message) {
      EXPECT_TRUE(s) << s.error();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.message);
  }
  test::Sim sim;
  // Taken after the loop above, whose accepted stack is already gone, so the count covers the
  // wrapped buffers alone.
  const auto before = sim.live();
  // The words carry another tag: refused even with the right byte counts, and the buffers freed.
  auto wrapped = wrap_block_stack(5, kI6Words, 1, 64, 32, zeroed(1280), zeroed(128));
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error(), "1 experts of 64 x 32 in the layout of tag 5 take 1280 + 128 bytes: 1280 + 128 are given");
  // The data is right at 2 x 16 x 32 bytes, but the scales need 2 x 16 x 32 / 16 = 64 and get 63.
  auto short_scales = wrap_row_stack(8, 2, 16, 32, zeroed(2 * 16 * 32), zeroed(63));
  ASSERT_FALSE(short_scales);
  EXPECT_EQ(short_scales.error(),
            "2 experts of 16 neurons of 32 outputs in the layout of tag 8 take 1024 + 64 bytes: 1024 + 63 are given");
  // The shape is judged before the sizes: buffers of one byte still give the message about
  // outputs, and below the one about the tag.
  auto odd = wrap_row_stack(8, 1, 16, 48, zeroed(1), zeroed(1));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), "an expert of 16 neurons of 48 outputs: outputs in runs of 32 are wanted");
  auto tag = wrap_row_stack(4, 1, 16, 32, zeroed(1), zeroed(1));
  ASSERT_FALSE(tag);
  EXPECT_EQ(tag.error(), "a layout of tag 4: sparse experts are held in the row layouts (six, five and four bits) alone");
  // The refused results are still in scope here, so the count also shows that they hold no buffer
  // themselves.
  EXPECT_EQ(sim.live(), before);
  // A full stack of no experts: both buffers of 0 bytes.
  auto none = wrap_block_stack(4, kI6Words, 0, 64, 32, zeroed(0), zeroed(0));
  EXPECT_TRUE(none) << none.error();
}

// Lossless stacks: one packed matrix of every expert in the mma or mma12 form, its buffers taken
// over, and freed with a refused one.
TEST(ExpertStacks, LosslessStacks) {
  std::mt19937 rng(5);
  const std::vector<uint16_t> w = test::random_bf16(256 * 32, 0.05f, rng);
  test::Sim sim;
  const auto before = sim.live();
  {
    // The matrix is cut by rows: 256 rows for 2 experts give 128 each, and for 4 experts, as in
    // the second form below, 64 each.
    auto mma = upload_packed_stack(*pack_mma_blocks(w, 256, 32), 2);
    ASSERT_TRUE(mma) << mma.error();
    EXPECT_EQ(mma->library_form, 0);
    EXPECT_EQ(mma->tag, 2u);
    EXPECT_EQ(mma->places, 2u);
    EXPECT_EQ(mma->rows, 128u);
    EXPECT_EQ(mma->columns, 32u);
    EXPECT_TRUE(mma->extra.has_value());
    EXPECT_EQ(mma->total_bytes, mma->data_buffer.bytes + mma->scale_buffer.bytes + mma->extra_buffer.bytes);
    const PackedMatrix twelve = *pack_mma12(w, 256, 32);
    auto mma12 = upload_packed_stack(twelve, 4);
    ASSERT_TRUE(mma12) << mma12.error();
    EXPECT_EQ(mma12->library_form, 1);
    EXPECT_EQ(mma12->rows, 64u);
    // The multiplication copies the low byte of h0 into all four bytes of the word: 0x12 would
    // become 0x12121212.
    EXPECT_EQ(mma12->words[0], (twelve.h0 & 0xFF) * 0x01010101u);  // the window base in every byte
  }
  std::mt19937 brng(6);
  struct Case { PackedMatrix pack; uint64_t experts; std::string message; };
  // 256 rows do not split into 3, and 8 experts would get 32 rows each, which 64 does not divide.
  // A count of 0 must be refused before the rows are divided by it. The last pack would split well
  // into 2 x 64 rows, so its layout alone is the reason.
  const Case cases[] = {
      {*pack_mma_blocks(w, 256, 32), 3,
       "3 experts in a matrix of 256 x 32: experts of rows divisible by 64 and columns divisible by 16 are wanted"},
      {*pack_mma_blocks(w, 256, 32), 8,
       "8 experts in a matrix of 256 x 32: experts of rows divisible by 64 and columns divisible by 16 are wanted"},
      {*pack_mma12(w, 256, 32), 0,
       "0 experts in a matrix of 256 x 32: experts of rows divisible by 64 and columns divisible by 16 are wanted"},
      {test::chosen_blocks(4, 128, 32, brng).pack, 2,
       "a layout of tag 4: lossless experts are held end to end in the mma or mma12 form alone"},
  };
  for (const Case& c : cases) {
    auto s = upload_packed_stack(c.pack, c.experts);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.message);
  }
  // The shape would suit 2 experts of 64 rows, and the buffer has the full 128 x 32 x 2 bytes, so
  // only the plain variant can cause the refusal.
  DeviceTensor plain;
  plain.variant = TensorVariant::plain;
  plain.rows = 128;
  plain.cols = 32;
  plain.data = zeroed(128 * 32 * 2);
  auto refused = wrap_packed_stack(std::move(plain), 2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a plain matrix: lossless experts are held end to end in the mma or mma12 form alone");
  // The buffer moved out of `plain` has to be freed by the refusal, and the two accepted stacks
  // went with the block above.
  EXPECT_EQ(sim.live(), before);
}

TEST(ExpertStacks, FailedAllocationsLeaveNothing) {
  std::mt19937 rng(3);
  auto chosen = test::chosen_blocks(4, 128, 32, rng);
  HostBlockStack host = test::host_block_stack(chosen.pack, 2, 4);
  // A block stack has two buffers, data and scales, so a failure of the second must also free the
  // first. The place stack has room for 2 of its 4 experts, and the upload starts from host
  // memory.
  test::expect_allocations_fail_cleanly({1, 2}, [] { return make_place_stack(4, kI6Words, 4, 2, 64, 32); },
                                        [&] { return upload_block_stack(host); });
  // The same host stack uploads whole after the failed attempts, so an upload must leave its
  // source as it was. The 128 rows of the pack are 2 experts of 64.
  auto full = upload_block_stack(host);
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->experts, 2u);
  EXPECT_EQ(full->rows, 64u);
}

// A layer of E 4, H 64, router width 64, with the parts given whole unless a case changes them.
struct LayerCase {
  const char* name;
  uint32_t activation = kRelu2;
  uint64_t N = 64;
  bool rows_second = true;
  // Experts x router width x 2 bytes a weight: 512, the least the check accepts.
  uint64_t router_bytes = 4 * 64 * 2;
  bool bias = false;
  uint8_t sigmoid = 1;
  uint64_t shared_I = 0;  // 0: no shared expert
  // Given apart from `shared_I` because a gated shared expert has twice as many up rows: 32 for an
  // intermediate size of 16.
  uint64_t shared_up_rows = 0;
  // The expected refusal; null means that the layer must be accepted.
  const char* message = nullptr;
};

// Builds the parts a case describes and passes them on by move, so the checked result is the only
// owner afterwards. The shared expert gets its dimensions but no device buffers.
Result<MoeLayerParts, std::string> check_case(const LayerCase& c) {
  MoeShape shape{.activation = c.activation, .k = 2, .sigmoid_scores = c.sigmoid, .experts = 4, .router_width = 64,
                 .width = 64, .intermediate = c.N};
  // Activations other than relu squared are gated, so their first matrix carries two halves of N
  // rows: 64 becomes 128. The second matrix has N inputs either way.
  uint64_t g = c.activation == kRelu2 ? 0 : 1;
  MoeWeights w;
  w.first = block(4, c.N << g, 64);
  if (c.rows_second) {
    w.second = row_stack(8, 4, c.N, 64);
  } else {
    w.second = block(4, 64, c.N);
  }
  w.router = zeroed(c.router_bytes);
  // One float for each of the 4 experts, 16 bytes.
  if (c.bias) w.selection_bias = zeroed(16);
  SharedExpert s;
  if (c.shared_I) {
    s.kind = SharedKind::plain;
    s.intermediate = c.shared_I;
    s.up.rows = c.shared_up_rows;
    s.up.cols = 64;
    s.down.rows = 64;
    s.down.cols = c.shared_I;
  }
  return check_moe_layer(shape, std::move(w), std::move(s));
}

TEST(MoeLayerChecks, Table) {
  // 4160 is the next multiple of 64 after 4096, so the first matrix is still a valid block stack
  // and the row limit alone refuses the layer. Likewise 511 is one byte under the router's 4 x 64
  // x 2, and 12 is an intermediate size that 8 does not divide.
  const LayerCase cases[] = {
      {.name = "relu2 rows at 4096", .N = 4096},
      {.name = "rows above 4096", .N = 4160,
       .message = "a row layout of 4 experts of 4160 neurons of 64 outputs, where the layer has 4 of 4160 neurons of 64 "
                  "outputs and the kernels take at most 4096 neurons, outputs in runs of 32"},
      {.name = "geglu with rows", .activation = kGeGlu,
       .message = "a row layout for the second matrix of GeGlu experts: it is for relu squared, whose activations are "
                  "mostly zero"},
      {.name = "swiglu with blocks", .activation = kSwiGlu, .rows_second = false},
      {.name = "router exact", .router_bytes = 512},
      {.name = "router one byte short", .router_bytes = 511,
       .message = "the router's weights, bias or per-expert scale are smaller than the layer's experts take"},
      {.name = "bias with softmax", .bias = true, .sigmoid = 0,
       .message = "a selection bias with softmax scores: only the sigmoid scores take one"},
      {.name = "bias with sigmoid", .bias = true},
      {.name = "shared I 12", .shared_I = 12, .shared_up_rows = 12,
       .message = "the shared expert's matrices 12 x 64 and 64 x 12, where its intermediate size 12 wants 12 x (a "
                  "width divisible by 8) and (a width divisible by 8) x 12"},
      {.name = "shared I 16", .shared_I = 16, .shared_up_rows = 16},
      {.name = "gated shared I 16", .activation = kSwiGlu, .rows_second = false, .shared_I = 16, .shared_up_rows = 32},
  };
  test::Sim sim;
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = sim.live();
    {
      auto parts = check_case(c);
      if (c.message) {
        ASSERT_FALSE(parts);
        EXPECT_EQ(parts.error(), c.message);
        // Checked while `parts` is alive, to show that the refusal itself released the buffers and
        // not the end of the scope.
        EXPECT_EQ(sim.live(), before);  // every part released
      } else {
        EXPECT_TRUE(parts) << parts.error();
      }
    }
    // For an accepted layer this is the check that counts: the parts held their buffers until the
    // brace above and must have let go of them all.
    EXPECT_EQ(sim.live(), before);
  }
}

TEST(MoeBlocks, InterfaceAnswers) {
  auto parts = check_case(LayerCase{.name = "relu2"});
  ASSERT_TRUE(parts) << parts.error();
  // Summed before `parts` is moved into the experts object: 512 bytes of router and the totals of
  // both stacks.
  const uint64_t expected = 512 + parts->weights.first.total_bytes + std::get<RowStack>(parts->weights.second).total_bytes;
  DeviceTensor plain, packed;
  // The plain matrix sets only its buffer and the packed one only `total_bytes`, so the sum below
  // shows that each kind is counted from its own field: 100 and 300.
  plain.variant = TensorVariant::plain;
  plain.data = zeroed(100);
  packed.rows = 64;
  packed.cols = 128;
  packed.total_bytes = 300;
  RowExperts resident(std::move(*parts), std::move(plain), std::move(packed));
  EXPECT_TRUE(resident.is_resident());
  EXPECT_EQ(resident.gpu_bytes(), expected + 100 + 300);
  // Only the packed matrix is listed. With both projections plain, as in the cached experts below,
  // the list is empty.
  EXPECT_EQ(resident.linear_shapes(), (std::vector<LinearShape>{{64, 128, uint8_t(TensorVariant::words)}}));
  CachedExperts cached(std::move(*check_case(LayerCase{.name = "relu2"})), {}, {}, nullptr, 1);
  cached.fc1_latent_proj.variant = cached.fc2_latent_proj.variant = TensorVariant::plain;
  EXPECT_FALSE(cached.is_resident());
  EXPECT_TRUE(cached.linear_shapes().empty());
  // Counts the entries of the same kind ahead of the index: before index 4 the value 2 stands at 1
  // and 3, which gives 2, and before index 1 there is none.
  EXPECT_EQ(moe_ordinal({1, 2, 1, 2, 2}, 4), 2u);
  EXPECT_EQ(moe_ordinal({1, 2, 1, 2, 2}, 1), 0u);
}

TEST(MoeLayerChecks, ShapeMessages) {
  struct Case { MoeShape shape; const char* message; };
  // Intermediate size 32 fails for relu squared, whose first matrix has 32 rows, but passes for
  // the clamped SwiGLU in the last case, whose first matrix has 2 x 32 = 64. The clamp itself must
  // not be 0.
  const Case cases[] = {
      {{.k = 1, .experts = 1025, .router_width = 64, .width = 64, .intermediate = 32},
       "1025 experts: the router takes 1 to 1024"},
      {{.k = 9, .experts = 8, .router_width = 64, .width = 64, .intermediate = 32}, "9 experts a token of 8: 1 to 8 are taken"},
      {{.k = 2, .experts = 8, .router_width = 60, .width = 64, .intermediate = 32}, "a router over 60 values: not divisible by 8"},
      {{.activation = kRelu2, .k = 2, .experts = 8, .router_width = 64, .width = 64, .intermediate = 32},
       "experts of hidden size 64 and intermediate size 32: the products take rows divisible by 64 (64 and 32) and columns "
       "divisible by 32"},
      {{.activation = kSwiGluLimit, .swiglu_limit = 0, .k = 2, .experts = 8, .router_width = 64, .width = 64,
        .intermediate = 32},
       "a SwiGLU clamp of 0"},
      {{.activation = kSwiGluLimit, .swiglu_limit = 7, .k = 2, .experts = 8, .router_width = 64, .width = 64,
        .intermediate = 32},
       nullptr},
  };
  for (const Case& c : cases) {
    Status s = check_moe_shape(c.shape);
    // A status is empty when the check passes; the "passes" text makes a wrongly accepted shape
    // show up as a readable mismatch.
    if (c.message) EXPECT_EQ(s.value_or("passes"), c.message);
    else EXPECT_EQ(s, std::nullopt);
  }
  MoeShape limited{.activation = kSwiGluLimit, .swiglu_limit = 7};
  EXPECT_EQ(activation_name(limited), "SwiGlu { limit: Some(7.0) }");
}

// Every shape has 8 of 16 experts a token and an output width of 1024; `first_rows` is derived
// from the finished shape, so it has to be set after it.
ScratchShape scratch_shape(uint32_t activation, uint64_t N, bool shared, bool partial) {
  ScratchShape s;
  s.shared = shared;
  s.shared_intermediate = shared ? 32 : 0;
  s.shared_input = 64;
  s.shared_output = 64;
  s.shape = MoeShape{.activation = activation, .k = 8, .experts = 16, .router_width = 64, .width = 1024, .intermediate = N};
  s.first_rows = first_rows(s.shape);
  s.partial_sums = partial;
  return s;
}

TEST(MoeScratchSizes, Table) {
  // R is the number of tokens and P the token and expert pairs, 4 x 8 = 32.
  const uint64_t R = 4, P = R * 8;
  auto relu = scratch_sizes(gpu().library, scratch_shape(kRelu2, 64, true, true), R);
  ASSERT_TRUE(relu) << relu.error();
  EXPECT_EQ(relu->first, P * 64 * 2);
  // A part this shape does not use is sized at 16 bytes and not 0, which the running sums below
  // and the shared parts of a layer without a shared expert show too.
  EXPECT_EQ(relu->activations, 16u);
  EXPECT_EQ(relu->partial_sums, (4 * P + 2048) * 1024);
  EXPECT_EQ(relu->running_sums, 16u);
  EXPECT_EQ(relu->shared_first, 32 * R * 2);
  // 8 bytes for each of the 16 experts, 4 for each of the 32 pairs and 8 more: 264.
  EXPECT_EQ(relu->plan, 16 * 8 + P * 4 + 8);
  auto fused = scratch_sizes(gpu().library, scratch_shape(kSwiGlu, 64, false, false), R);
  ASSERT_TRUE(fused) << fused.error();
  // At N 64 the gated product keeps just N values a pair and needs no activations buffer. At N 96,
  // in `apart` below, both halves are kept, 192 values a pair, and the 96 activations get a buffer
  // of their own.
  EXPECT_EQ(fused->first, P * 64 * 2);
  EXPECT_EQ(fused->activations, 16u);
  EXPECT_EQ(fused->shared_first, 16u);
  EXPECT_EQ(fused->shared_output, 16u);
  EXPECT_EQ(fused->shared_gate, R * 4);
  EXPECT_EQ(fused->partial_sums, 16u);
  // Without partial sums the outputs are added up in place, as 4-byte values of width 1024 for
  // each token: 16384 bytes.
  EXPECT_EQ(fused->running_sums, R * 1024 * 4);
  auto apart = scratch_sizes(gpu().library, scratch_shape(kSwiGlu, 96, false, false), R);
  ASSERT_TRUE(apart) << apart.error();
  EXPECT_EQ(apart->first, P * 192 * 2);
  EXPECT_EQ(apart->activations, P * 96 * 2);
  // With partial sums off, (H >> 6) x min(P, E) counters above the others.
  ScratchShape wide = scratch_shape(kSwiGlu, 64, false, false);
  wide.shape.width = 1 << 20;
  wide.shape.experts = 1024;
  wide.shape.k = 32;
  auto counted = scratch_sizes(gpu().library, wide, 1);
  ASSERT_TRUE(counted) << counted.error();
  // The width of 2^20 gives 16384 blocks of 64, and min(32, 1024) = 32, so there are 524288
  // counters of 4 bytes, 2 MiB. The width is this large so that the counter size outgrows the
  // other bounds.
  EXPECT_EQ(counted->counters, 4u * (uint64_t(1 << 20) >> 6) * 32);
}

TEST(MoeScratchSizes, LibraryRefusalFailsTheScratch) {
  // The last argument is the number of tokens, here 0; the refusal comes back as the result's
  // text.
  auto s = build_moe_scratch(gpu().device.module, 4, gpu().library, scratch_shape(kRelu2, 64, true, true), 0);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "a scratch for no layer or no tokens");
}

TEST(MoeScratchBuild, FailuresLeaveNothing) {
  test::Sim sim;
  const ScratchShape shape = scratch_shape(kRelu2, 64, true, true);
  // Fails each of the scratch's 16 allocations in turn; whatever was allocated before the failing
  // one must be freed.
  for (unsigned long long nth = 1; nth <= 16; ++nth) {
    const auto before = sim.live();
    sim.fail("cuMemAlloc", nth, 0);
    auto s = build_moe_scratch(gpu().device.module, 4, gpu().library, shape, 4);
    // Cleared before the assertions, since a failed ASSERT leaves the test at once and would leave
    // the fault set.
    sim.fail("cuMemAlloc", 0, 0);
    ASSERT_FALSE(s) << nth;
    EXPECT_EQ(s.error(), "cuMemAlloc: out of memory (2)");
    EXPECT_EQ(sim.live(), before) << nth;
  }
  const auto before = sim.live();
  {
    auto s = build_moe_scratch(gpu().device.module, 4, gpu().library, shape, 4);
    ASSERT_TRUE(s) << s.error();
    // Ties the loop bound to the scratch: if a buffer is added, this count fails until both
    // numbers are raised.
    EXPECT_EQ(sim.live(), before + 16);
  }
  EXPECT_EQ(sim.live(), before);
}

// Builds one scratch for 4 tokens before the first test and lends it to each test as const. Its
// buffers serve as arguments only, and their contents are not compared.
class Launchers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = build_moe_scratch(gpu().device.module, 84, gpu().library, scratch_shape(kRelu2, 64, true, true), 4);
    ASSERT_TRUE(s) << s.error();
    scratch_ = new MoeScratch(std::move(*s));
  }
  static MoeScratch* scratch_;
};
MoeScratch* Launchers::scratch_ = nullptr;

TEST_F(Launchers, TopkRefusals) {
  struct Case { uint64_t experts, k; const char* message; };
  // At most 32 experts a token are taken, so 33 is refused even with 64 to choose from, and k may
  // not exceed the number of experts either.
  const Case cases[] = {
      {64, 32, nullptr}, {1025, 1, "1025 experts: the router takes 1 to 1024"}, {0, 1, "0 experts: the router takes 1 to 1024"},
      {64, 33, "33 experts a token of 64"}, {64, 0, "0 experts a token of 64"}, {8, 9, "9 experts a token of 8"},
  };
  const MoeScratch& s = *scratch_;
  for (const Case& c : cases) {
    MoeShape shape{.k = c.k, .sigmoid_scores = 1, .experts = c.experts};
    Status r = launch_router_topk(s, gpu().device.stream, s.logits.ptr, 0, 0, s.ids.ptr, s.weights.ptr, 1, shape);
    if (c.message) EXPECT_EQ(r.value_or("launched"), c.message);
    else EXPECT_EQ(r, std::nullopt);
  }
  // Launches return before the kernel has run. Waiting here brings out an error of the accepted
  // launch and leaves the shared buffers idle for the next test.
  EXPECT_EQ(sync_stream(gpu().device), std::nullopt);
}

TEST_F(Launchers, RowPairRefusals) {
  const MoeScratch& s = *scratch_;
  CUstream stream = gpu().device.stream;
  MoeShape shape{.activation = kRelu2, .k = 2, .experts = 2, .width = 64, .intermediate = 4096};
  RowStack big = row_stack(10, 2, 4096, 64);
  const CUdeviceptr act = s.first.ptr;
  // The last argument is the number of tokens. With 0 of them the largest neuron count, 4096,
  // passes the checks although the scratch was sized for 64 neurons a pair.
  EXPECT_EQ(launch_row_pair(s.expert_kernels, stream, shape, big, act, s.plan.ptr, s.ids.ptr, s.partial_sums.ptr,
                            s.partial_sums.bytes, 0),
            std::nullopt);
  MoeShape wide = shape;
  wide.intermediate = 4104;
  EXPECT_EQ(launch_row_pair(s.expert_kernels, stream, wide, big, act, s.plan.ptr, s.ids.ptr, s.partial_sums.ptr,
                            s.partial_sums.bytes, 0)
                .value_or(""),
            "sparse experts of 4104 neurons and 64 outputs over a stack of 4096 x 64 (2 experts)");
  // The neurons agree with the small stack this time, and only the outputs differ, 48 against 64.
  MoeShape narrow{.activation = kRelu2, .k = 2, .experts = 2, .width = 48, .intermediate = 16};
  RowStack small = row_stack(10, 2, 16, 64);
  EXPECT_EQ(launch_row_pair(s.expert_kernels, stream, narrow, small, act, s.plan.ptr, s.ids.ptr, s.partial_sums.ptr,
                            s.partial_sums.bytes, 1)
                .value_or(""),
            "sparse experts of 16 neurons and 48 outputs over a stack of 16 x 64 (2 experts)");
  MoeShape fits{.activation = kRelu2, .k = 2, .experts = 2, .width = 64, .intermediate = 16};
  char hex[32];
  // The message prints the address, which is known only at run time, so the expected text is built
  // from it.
  std::snprintf(hex, sizeof hex, "%#llx", (unsigned long long)(act + 8));
  EXPECT_EQ(launch_row_pair(s.expert_kernels, stream, fits, small, act + 8, s.plan.ptr, s.ids.ptr, s.partial_sums.ptr,
                            s.partial_sums.bytes, 1)
                .value_or(""),
            std::string("the activations: ") + hex + " is not 16-byte aligned");
  const uint64_t need = 64 * 2 * 4;  // one token of two pairs
  // Room for one set of partial sums gives one split, and room for eight gives eight.
  EXPECT_EQ(pair_splits(need, 2, 64, 84), 1u);
  EXPECT_EQ(pair_splits(8 * need, 2, 64, 84), 8u);
  // One byte under the 512 is refused here and by the summing launch after it, which reads the
  // same buffer; exactly 512 is accepted below.
  EXPECT_EQ(launch_row_pair(s.expert_kernels, stream, fits, small, act, s.plan.ptr, s.ids.ptr, s.partial_sums.ptr,
                            need - 1, 1)
                .value_or(""),
            "2 pairs of 64 outputs need 512 bytes of partial sums, where 511 are given");
  EXPECT_EQ(launch_row_sums(s.expert_kernels, stream, fits, s.ids.ptr, s.weights.ptr, s.partial_sums.ptr, need - 1,
                            s.first.ptr, 1, 0)
                .value_or(""),
            "2 pairs of 64 outputs need 512 bytes of partial sums, where 511 are given");
  EXPECT_EQ(launch_row_pair(s.expert_kernels, stream, fits, small, act, s.plan.ptr, s.ids.ptr, s.partial_sums.ptr,
                            need, 1),
            std::nullopt);
  EXPECT_EQ(sync_stream(gpu().device), std::nullopt);
}

TEST_F(Launchers, RouterAndCombineRefusals) {
  const MoeScratch& s = *scratch_;
  CUstream stream = gpu().device.stream;
  // Both 2048 and 2040 divide by 8, so the overlap of the rows is what gets refused: a row may not
  // be longer than the distance to the next. Nothing in this test is launched, so it ends without
  // a wait on the stream.
  EXPECT_EQ(launch_moe_router(s.kernels, stream, s.first.ptr, 2048, 2040, s.first.ptr, s.logits.ptr, 1, 1).value_or(""),
            "a router over 2048 values in rows 2040 apart: both divisible by 8, the rows at least 2048 apart");
  char hex[32];
  std::snprintf(hex, sizeof hex, "%#llx", (unsigned long long)(s.first.ptr + 8));
  EXPECT_EQ(launch_moe_router(s.kernels, stream, s.first.ptr + 8, 64, 64, s.first.ptr, s.logits.ptr, 1, 1).value_or(""),
            std::string("the router's input: ") + hex + " is not 16-byte aligned");
  EXPECT_EQ(launch_moe_activation(s.kernels, stream, s.first.ptr, s.first.ptr, 1, 12, kRelu2, 0).value_or(""),
            "intermediate size 12: not divisible by 8");
  EXPECT_EQ(launch_moe_combine(s.kernels, stream, s.first.ptr, s.first.ptr, 0, 1, 12).value_or(""),
            "width 12: not divisible by 8");
  EXPECT_EQ(check_scratch_rows(s, 5).value_or(""), "5 tokens, where the scratch is made for 4");
}

TEST_F(Launchers, PlainSharedMatrixIsRefused) {
  const MoeScratch& s = *scratch_;
  SharedExpert shared;
  shared.kind = SharedKind::plain;
  shared.intermediate = 32;
  shared.up.variant = TensorVariant::plain;
  shared.up.rows = 32;
  shared.up.cols = 64;
  // The plain matrix is reported when the token count fits. With 5 tokens the same expert gives
  // the message about the scratch, so the count is checked first. No shared expert at all is
  // accepted as nothing to do.
  EXPECT_EQ(run_shared_expert(kRelu2, &shared, gpu().library, s, gpu().device.stream, 0, s.first.ptr, 1).value_or(""),
            "the shared expert's up matrix is not packed: the experts layer takes packed matrices alone");
  EXPECT_EQ(run_shared_expert(kRelu2, &shared, gpu().library, s, gpu().device.stream, 0, s.first.ptr, 5).value_or(""),
            "5 tokens, where the scratch is made for 4");
  EXPECT_EQ(run_shared_expert(kRelu2, nullptr, gpu().library, s, gpu().device.stream, 0, s.first.ptr, 1), std::nullopt);
}

}  // namespace
}  // namespace pelk
