// The qwen4x experts layer's store side on the simulated device: the two scratch levels and their
// sizes, lookups and allocations failing part-way, the launchers' grids (taken inside a graph
// capture, so the step's kernels are checked at launch and never run), the split rule, the
// argument arrays, the skinny products' refusals and band offsets, and the graph step's operations
// on a store. What the kernels compute is checked against numpy in tests/e2e/test_kern_qx_*.py.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <tuple>

#include "../weights/sim.h"
#include "gpu/ffi.h"
#include "gpu/kern_skinny.h"
#include "offload/qx_offload.h"
#include "offload/qx_scratch.h"
#include "rows_layer.h"

namespace pelk {
namespace {

using ::testing::HasSubstr;

// The six numbers of one kernel launch: the grid counted in blocks, then the block counted in
// threads. The defaulted comparison checks them all, so a swap between grid and block shows up as
// a mismatch.
struct Shape {
  uint32_t grid[3], block[3];
  bool operator==(const Shape&) const = default;
};

// Fixture for the tests that need a device. Each test gets a stream of its own in stream_, and the
// helpers build engine shares, layers and stores around it. last_name_ holds the kernel name of
// the latest captured() call, so read it after that call and before the next one.
class QxTest : public test::SimDeviceTest {
 protected:
  // A fatal assertion here makes gtest skip the test body, so no test runs with an empty stream.
  void SetUp() override {
    auto s = create_stream();
    ASSERT_TRUE(s) << s.error();
    stream_ = std::move(*s);
  }

  // The share carries the stream's raw handle while stream_ stays the owner, so a share must not
  // be used after the fixture is gone. Its scratch is left unset: the first make_moe_scratch on it
  // builds the engine level, and a new share starts over.
  QxEngineShare engine(uint64_t capacity) const {
    QxEngineShare e;
    e.module = device().module;
    e.sm_count = device().sm_count;
    e.token_capacity = capacity;
    e.stream = stream_.handle;
    e.device_ordinal = device().ordinal;
    return e;
  }
  // Without a store argument the layer gets a new store that has no layers yet, which is what the
  // "no layers" refusals below rely on. The settings are a fresh object too, so changing them in
  // one layer does not touch another.
  static Qwen4xExperts layer(uint64_t k, uint64_t experts, SharedStore store = nullptr) {
    Qwen4xExperts l;
    l.k = k;
    l.experts = experts;
    l.t_count = 4;
    l.store = store ? std::move(store) : new_expert_store();
    l.settings = std::make_shared<Qwen4xSettings>();
    return l;
  }
  // A store whose layer 0 takes the host-pairs thread road: codebook rows, threads on.
  static SharedStore threaded_store(uint64_t experts = 8) {
    SharedStore cell = new_expert_store();
    HostHalf half;
    half.kind = 2;
    half.width = kQxWidth;
    half.last_host_use.assign(experts, 0);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(make_expert_store(*cell, 0, experts, 2, {}, half), std::nullopt);
    cell->write()->threads_switch = 1;
    return cell;
  }
  // Captures what `launch` puts on the stream, then drops the graph unrun; the launch's shape.
  template <class F>
  Shape captured(F launch) {
    // The capture must be closed whatever the launch returned, so the launch's status is handed to
    // end_capture instead of being checked first; a failed launch then surfaces as the graph's
    // error. The simulator reports three grid numbers followed by three block numbers. The graph
    // is a local and goes away at the return without having been launched.
    EXPECT_EQ(begin_capture(stream_.handle), std::nullopt);
    Status launched = launch();
    auto graph = end_capture(stream_.handle, launched);
    EXPECT_TRUE(graph) << graph.error();
    unsigned shape[6];
    last_name_ = sim.last_launch(shape);
    return Shape{{shape[0], shape[1], shape[2]}, {shape[3], shape[4], shape[5]}};
  }

  // Returns the driver's own error when the driver cannot be had, otherwise the status of the
  // synchronize call. The tests that run kernels for real call it before they read device memory.
  static Status sync_stream_of(const QxEngineShare& e) {
    auto d = driver();
    if (!d) return std::move(d).error();
    return check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(e.stream));
  }

  Stream stream_;
  std::string last_name_;
};

// ---- the two scratch levels ------------------------------------------------------------------

TEST_F(QxTest, ScratchSizesFollowTheCapacityAndTheChoices) {
  // The two clamps work in opposite directions: the row buffers are sized for at least 1024
  // tokens, the pair rows for at most 1024. A capacity of 100 gives 1024 and 100, a capacity of
  // 4000 gives 4000 and 1024. The float pair rows take pair_tokens times k with a floor of 4096,
  // so 1024 x 8 gives 8192.
  constexpr uint64_t W = kQxWidth;
  struct Case {
    uint64_t capacity, k, rows, pair_tokens, pair_float_rows;
  } cases[] = {
      {100, 8, 1024, 100, 4096},    // every level sized for 1024 rows; 800 pairs below the 4096 floor
      {4000, 8, 4000, 1024, 8192},  // the pair rows stay sized for 1024 tokens
      {1000, 2, 1024, 1000, 4096},  // 2000 pairs below the floor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    QxEngineShare e = engine(c.capacity);
    Qwen4xExperts l = layer(c.k, 128);
    auto made = make_moe_scratch(l, e);
    ASSERT_TRUE(made) << made.error();
    const MoeScratch& m = *made->moe;
    // R is the clamped token count and P the number of pairs it can produce. For the first case
    // that is 1024 x 8 = 8192 pairs, so the plan is 8192 x 4 + 128 x 8 + 8 = 33800 bytes.
    const uint64_t R = c.rows, P = R * c.k;
    EXPECT_EQ(m.token_capacity, R);
    EXPECT_EQ(m.logits.bytes, 128 * R * 4);
    EXPECT_EQ(m.ids.bytes, P * 8);
    EXPECT_EQ(m.weights.bytes, P * 4);
    EXPECT_EQ(m.plan.bytes, P * 4 + 128 * 8 + 8);
    EXPECT_EQ(m.gpu_ids.bytes, P * 8);
    // The same in the three cases: 64 rows of 2560 floats, 64 x 2560 x 4 bytes, whatever the
    // capacity or k.
    EXPECT_EQ(m.host_sums.bytes, 655360u);
    EXPECT_EQ(m.shared_gate.bytes, R * 4);
    for (const DeviceBuffer* b : {&m.first, &m.activations, &m.workspace, &m.counters, &m.partial_sums,
                                  &m.shared_first, &m.shared_activations, &m.shared_output})
      EXPECT_EQ(b->bytes, 16u);
    const QxScratch& x = *made->experts;
    EXPECT_EQ(x.device_word.bytes, 4u);
    EXPECT_EQ(x.front.bytes, 64u);
    EXPECT_EQ(*x.front_word(), 0u);
    // The sizes and the buffers below are matched by position alone, so a new buffer must go into
    // the same place of both arrays and the loop's bound of 11 must grow with them.
    const uint64_t want[] = {R * W * 4, R * W * 2,  c.k * R * 8, c.pair_tokens * c.k * W * 2, c.pair_float_rows * W * 4,
                             2 * R * 4, 32,         R * W * 2,   4 * R * 4,                   2 * R,
                             4 * W * 4};
    const DeviceBuffer* got[] = {&x.float_rows,  &x.bf16_rows,        &x.pair_ids,     &x.pair_rows,
                                 &x.pair_float_rows, &x.t_half_rows, &x.small_block,  &x.second_bf16_rows,
                                 &x.t_float_rows, &x.row_halves,      &x.t_rows};
    for (size_t i = 0; i < 11; ++i) EXPECT_EQ(got[i]->bytes, want[i]) << "buffer " << i + 4;
    EXPECT_EQ(x.two, 2u);
    EXPECT_EQ(x.zero_a + x.zero_b, 0u);
  }
}

TEST_F(QxTest, ASecondCallReturnsTheSameScratchesWithoutAllocating) {
  QxEngineShare e = engine(100);
  Qwen4xExperts l = layer(8, 128);
  auto first = make_moe_scratch(l, e);
  ASSERT_TRUE(first) << first.error();
  // Device and pinned host allocations are counted together, so a second call that quietly rebuilt
  // either kind would raise the sum.
  const auto allocs = sim.count("cuMemAlloc") + sim.count("cuMemHostAlloc");
  auto second = make_moe_scratch(l, e);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->moe, first->moe);
  EXPECT_EQ(second->experts, first->experts);
  EXPECT_EQ(sim.count("cuMemAlloc") + sim.count("cuMemHostAlloc"), allocs);
  // A second layer of the engine shares the engine's level and makes its own.
  Qwen4xExperts other = layer(8, 128);
  auto third = make_moe_scratch(other, e);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(third->moe, first->moe);
  EXPECT_NE(third->experts, first->experts);
}

TEST_F(QxTest, EachFailingStepOfTheExpertsLevelLeavesNothingAndKeepsTheEngineLevel) {
  QxEngineShare e = engine(100);
  {
    // The warm layer is there to build the engine level and is dropped with its own experts level
    // at the end of the scope. From then on the first allocation of make_moe_scratch on this share
    // belongs to the experts level, which is what makes the counts below line up.
    Qwen4xExperts warm = layer(8, 128);
    auto made = make_moe_scratch(warm, e);
    ASSERT_TRUE(made) << made.error();
  }
  const MoeScratch* engine_level = e.scratch.get();
  QxKernels names;
  auto slots = qx_kernel_slots(names);
  // Arms the nth call of one driver function to fail, tries to build the level, then disarms it so
  // the next round starts clean. The live count is taken before the attempt and must come back to
  // the same value: what the earlier steps had made has to be released when a later one fails. The
  // layer must also hold no half-built scratch, since a later call would take it for a finished
  // one.
  auto expect_clean_failure = [&](const char* call, unsigned long long nth, const std::string& part) {
    SCOPED_TRACE(std::string(call) + " " + std::to_string(nth));
    const auto before = sim.live();
    Qwen4xExperts l = layer(8, 128);
    sim.fail(call, nth, 0);
    auto made = make_moe_scratch(l, e);
    sim.fail(call, 0, 0);
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error(), HasSubstr(part));
    EXPECT_FALSE(l.scratch.scratch);
    EXPECT_EQ(sim.live(), before);
    EXPECT_EQ(e.scratch.get(), engine_level);
  };
  // Kernels are looked up in slot order, so failing the nth lookup must give an error that names
  // slot n - 1.
  for (unsigned long long n = 1; n <= kQxKernelCount; ++n) expect_clean_failure("cuModuleGetFunction", n, slots[n - 1].second);
  // Twelve device allocations: the device word and the eleven buffers sized in the first scratch
  // test. The one host allocation after them is the front's word block, which the CPU reads
  // directly.
  for (unsigned long long n = 1; n <= 12; ++n) expect_clean_failure("cuMemAlloc", n, "cuMemAlloc");
  expect_clean_failure("cuMemHostAlloc", 1, "cuMemHostAlloc");
}

TEST_F(QxTest, AFailingEngineLevelLeavesNothing) {
  for (unsigned long long n = 1; n <= 10; ++n) {
    SCOPED_TRACE(n);
    // A new share in each round, so the engine level is built from nothing and the failing
    // allocation falls inside it. Had it fallen in the experts level, e.scratch would have stayed
    // set, as the test before this one shows.
    QxEngineShare e = engine(100);
    Qwen4xExperts l = layer(8, 128);
    const auto before = sim.live();
    sim.fail("cuMemAlloc", n, 0);
    auto made = make_moe_scratch(l, e);
    sim.fail("cuMemAlloc", 0, 0);
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error(), HasSubstr("cuMemAlloc"));
    EXPECT_FALSE(e.scratch);
    EXPECT_EQ(sim.live(), before);
  }
}

// ---- launchers -------------------------------------------------------------------------------

TEST(QxSplit, FollowsThePairCount) {
  // The split halves each time the pair count passes a power of two from 32 on, which keeps split
  // times pairs at 512 or less up to 256 pairs: 32 x 16, 64 x 8, 128 x 4, 256 x 2. Beyond that it
  // stays at 1. The cases sit on both sides of each step.
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 16},  {1, 16},  {32, 16}, {33, 8},   {64, 8},   {65, 4},
                                                 {128, 4}, {129, 2}, {256, 2}, {257, 1}, {4096, 1}, {5000, 1}};
  for (auto [count, v] : cases) EXPECT_EQ(qx_split(count), v) << count;
}

TEST(QxLaunchArgs, PointAtTheRecordFieldsInKernelOrder) {
  ExpertArgs a;
  LaunchArgs args = expert_launch_args(a);
  // Byte offsets in the record, listed in the order the kernel takes its parameters. The two
  // orders differ: the second parameter lives at byte 24, behind the fields at 8 and 16. The array
  // holds pointers into the record, so the record must stay alive and in place until the launch
  // has been made.
  const size_t offsets[] = {0, 24, 8, 16, 28, 32, 36};
  ASSERT_EQ(args.size(), 7u);
  for (size_t i = 0; i < 7; ++i)
    EXPECT_EQ(static_cast<char*>(args[i]) - reinterpret_cast<char*>(&a), ptrdiff_t(offsets[i])) << i;
  ExpertArgsB b;
  LaunchArgs args_b = expert_launch_args_b(b);
  const size_t offsets_b[] = {0, 8, 16, 20};
  ASSERT_EQ(args_b.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(static_cast<char*>(args_b[i]) - reinterpret_cast<char*>(&b), ptrdiff_t(offsets_b[i])) << i;
}

TEST_F(QxTest, LaunchersTakeTheirGrids) {
  QxEngineShare e = engine(100);
  Qwen4xExperts l = layer(8, 128);
  auto made = make_moe_scratch(l, e);
  ASSERT_TRUE(made) << made.error();
  const QxKernels& k = made->experts->kernels;
  // One valid device address stands for each pointer argument. This is enough because the launches
  // are captured and the kernels never read or write through it.
  const CUdeviceptr b = made->experts->float_rows.ptr;
  std::array<CUdeviceptr, 7> seven{b, b, b, b, b, b, b};
  std::array<CUdeviceptr, 6> six{b, b, b, b, b, b};
  // Most grids here follow from the row width of 2560. Three rows in blocks of 512 threads need 3
  // x 5 blocks, three rows in blocks of 256 need 30, and 300 items in blocks of 256 round up to 2.
  // For 48 pairs qx_split gives 8, hence the grid of 8 x 48.
  struct Case {
    const char* kernel;
    std::function<Status()> launch;
    Shape shape;
  } cases[] = {
      {"pk_144", [&] { return launch_qx_s12(k, stream_.handle, b, b, b, b, 3); }, {{3, 5, 1}, {512, 1, 1}}},
      {"pk_75", [&] { return launch_qx_s13(k, stream_.handle, b, b, b, 300, 7); }, {{2, 1, 1}, {256, 1, 1}}},
      {"pk_146", [&] { return launch_moe_pk146(k, stream_.handle, seven, 1, 7, true); }, {{40, 7, 1}, {256, 1, 1}}},
      {"pk_143",
       [&] { return launch_moe_pk143(k, stream_.handle, seven, qx_split(48), 48, false); },
       {{8, 48, 1}, {256, 1, 1}}},
      {"pk_145", [&] { return launch_qx_s16(k, stream_.handle, six, 1, 2, 2); }, {{2, 5, 1}, {512, 1, 1}}},
      {"pk_137", [&] { return launch_moe_s15(k, stream_.handle, b, b, 3); }, {{30, 1, 1}, {256, 1, 1}}},
  };
  for (const Case& c : cases) {
    Shape s = captured(c.launch);
    EXPECT_EQ(last_name_, c.kernel);
    EXPECT_EQ(s, c.shape) << c.kernel;
  }
}

TEST_F(QxTest, TheFusedSharedExpertTakesItsBuildByRowsAndRefusesOthers) {
  QxEngineShare e = engine(100);
  Qwen4xExperts l = layer(8, 128);
  auto made = make_moe_scratch(l, e);
  ASSERT_TRUE(made) << made.error();
  const QxKernels& k = made->experts->kernels;
  const CUdeviceptr b = made->experts->float_rows.ptr;
  // The kernel is chosen by the number of rows: one build for 1, one for 2, one shared by 3 and 4,
  // and one for 5 to 8, of which both ends are tried. The grids stay the same for each row count,
  // so the rows change the work of a block and not the number of blocks.
  const std::tuple<uint32_t, const char*, const char*> builds[] = {
      {1, "pk_175", "pk_179"}, {2, "pk_176", "pk_180"}, {3, "pk_177", "pk_181"},
      {4, "pk_177", "pk_181"}, {5, "pk_178", "pk_182"}, {8, "pk_178", "pk_182"}};
  for (auto [n, name, down] : builds) {
    Shape s = captured([&] { return launch_shared_gate_up(k, stream_.handle, b, b, b, b, b, b, n, 256); });
    EXPECT_EQ(last_name_, name) << n;
    EXPECT_EQ(s, (Shape{{33, 1, 1}, {256, 1, 1}})) << n;
    s = captured([&] { return launch_shared_down(k, stream_.handle, b, b, b, b, b, n, 256); });
    EXPECT_EQ(last_name_, down) << n;
    EXPECT_EQ(s, (Shape{{80, 1, 1}, {256, 1, 1}})) << n;
  }
  // Too few rows, too many rows and no neurons. The stream is null, so these refusals have to come
  // before anything is put on it.
  for (auto [n, c] : {std::pair{0u, 256u}, {9u, 256u}, {1u, 0u}}) {
    const std::string want = "a fused shared expert of " + std::to_string(n) + " rows of " + std::to_string(c) +
                             " neurons: 1 to 8 rows are fused";
    EXPECT_EQ(launch_shared_gate_up(k, nullptr, b, b, b, b, b, b, n, c), want);
    EXPECT_EQ(launch_shared_down(k, nullptr, b, b, b, b, b, n, c), want);
  }
  // The int8 grid is one block for each 1024 values, rounded up. 512 x 2560 gives exactly 1280,
  // while 2560 x 257 gives 642.5, so the odd column count adds one block for a total of 643.
  // Without it the last half block of values would be left out.
  struct Case {
    const char* kernel;
    std::function<Status()> launch;
    Shape shape;
  } cases[] = {
      {"pk_167", [&] { return launch_int8_rows(k, stream_.handle, b, b, b, 512, 2560, 512, 2560); },
       {{1280, 1, 1}, {256, 1, 1}}},  // 5c blocks for the gate-and-up of c = 256
      {"pk_167", [&] { return launch_int8_rows(k, stream_.handle, b, b, b, 2560, 257, 2560, 257); },
       {{643, 1, 1}, {256, 1, 1}}},  // 640c / 256 + c mod 2 for the down of c = 257
      {"pk_184", [&] { return launch_silu_multiply(k, stream_.handle, b, b, 256, 9); }, {{9, 1, 1}, {256, 1, 1}}},
      {"pk_149", [&] { return launch_gate_rows(k, stream_.handle, b, b, 9); }, {{90, 1, 1}, {256, 1, 1}}},
  };
  for (const Case& c : cases) {
    Shape s = captured(c.launch);
    EXPECT_EQ(last_name_, c.kernel);
    EXPECT_EQ(s, c.shape) << c.kernel;
  }
}

TEST(QxPlaceTable, IsTheHeadThenOneWordAnExpert) {
  const std::vector<uint8_t> t = qx_place_table({0x1000, 0x2000, 640, 48}, {qx_widths(2, 4), qx_widths(3, 3)});
  ASSERT_EQ(t.size(), 40u);
  // The head is four 8-byte words, 32 bytes, and each expert adds a 4-byte word, so two experts
  // make 40. Copying out with memcpy avoids reading a byte buffer through wider types. The first
  // width sits in the low byte and the second in the next one: widths 2 and 4 give 0x402.
  uint64_t head[4];
  uint32_t words[2];
  std::memcpy(head, t.data(), 32);
  std::memcpy(words, t.data() + 32, 8);
  EXPECT_EQ(head[0], 0x1000u);
  EXPECT_EQ(head[3], 48u);
  EXPECT_EQ(words[0], 0x402u);
  EXPECT_EQ(words[1], 0x303u);
}

// ---- the skinny products -----------------------------------------------------------------------

SkinnyMatrix block_matrix(uint32_t tag, uint64_t rows, uint64_t columns, CUdeviceptr data = 0, CUdeviceptr blocks = 0) {
  // Puts the layout tag in the top byte of the layout word, so tag 6 gives 0x06000012. The
  // refusals print this tag back. The data and scale pointers default to null, which suits the
  // tests that must be refused before any memory is touched.
  return {0, tag << 24 | 0x12, data, blocks, rows, columns};
}

TEST(QxSkinny, RefusesWhatItDoesNotTakeBeforeAnyLaunch) {
  // No kernel is loaded and the stream is null, so a check that came too late would have nothing
  // valid to launch with.
  const SkinnyKernels none;
  const std::string blocks_only = "the skinny products take the block words of the Int4, Int5 and Int6 layouts";
  // The tag and the sizes of this matrix are acceptable; the changed variant alone brings the
  // refusal, and with a message different from the one for bad sizes.
  SkinnyMatrix mma12 = block_matrix(6, 64, 32);
  mma12.variant = 1;
  EXPECT_EQ(launch_skinny_product(none, nullptr, mma12, 0, 0, 1), blocks_only);
  EXPECT_EQ(launch_skinny_products(none, nullptr, mma12, 0, 0, 0, 64), blocks_only);
  auto long_message = [](uint32_t n, uint64_t rows, uint64_t columns, uint32_t tag) {
    return "a skinny product of " + std::to_string(n) + " rows over " + std::to_string(rows) + " x " +
           std::to_string(columns) + " of layout " + std::to_string(tag) +
           ": the Int4, Int5 or Int6 layout (rows in 64s, columns in 32s), 1 to 8 rows and 4-byte aligned x are "
           "wanted";
  };
  // Each row breaks a single condition and keeps the others valid, so dropping one check from the
  // launcher makes exactly its own row fail.
  struct One {
    uint32_t tag;
    uint64_t rows, columns;
    CUdeviceptr x;
    uint32_t n;
  } ones[] = {
      {5, 96, 32, 0, 1},   // rows not in 64s
      {6, 64, 48, 0, 1},   // columns not in 32s
      {4, 0, 32, 0, 1},    // no rows
      {7, 64, 32, 0, 1},   // i3: no skinny kernel
      {0, 64, 32, 0, 1},   // the mma layout
      {6, 64, 32, 2, 1},   // x not 4-byte aligned
      {6, 64, 32, 0, 0},   // no rows of x
      {6, 64, 32, 0, 9},   // more than 8
  };
  for (const One& c : ones)
    EXPECT_EQ(launch_skinny_product(none, nullptr, block_matrix(c.tag, c.rows, c.columns), c.x, 0, c.n),
              long_message(c.n, c.rows, c.columns, c.tag));
  // The same idea for a range of rows: one fault a row. The launcher gives the same message for
  // each, quoting the range and the matrix rather than the condition that failed, and it ends in
  // "1 rows of x" because a range is taken for one row of x.
  struct Range {
    uint32_t tag;
    uint64_t rows, first, end;
    CUdeviceptr x;
  } ranges[] = {
      {6, 128, 32, 128, 0},  // first not in 64s
      {6, 128, 64, 64, 0},   // nothing
      {6, 128, 64, 192, 0},  // past the matrix
      {6, 128, 0, 100, 0},   // end not in 64s
      {6, 128, 0, 64, 6},    // x not aligned
      {3, 128, 0, 64, 0},    // not a skinny layout
  };
  for (const Range& c : ranges)
    EXPECT_EQ(launch_skinny_products(none, nullptr, block_matrix(c.tag, c.rows, 64), c.x, 0, c.first, c.end),
              "a skinny product of rows " + std::to_string(c.first) + " to " + std::to_string(c.end) + " of " +
                  std::to_string(c.rows) + " x 64, 1 rows of x");
}

TEST(QxSkinny, TheArgumentArrayPointsIntoTheRecordInKernelOrder) {
  SkinnyArgs a;
  const LaunchArgs args = skinny_launch_args(a);
  const size_t offsets[] = {0, 8, 16, 24, 32, 36, 40};
  ASSERT_EQ(args.size(), 7u);
  for (size_t i = 0; i < 7; ++i)
    EXPECT_EQ(static_cast<char*>(args[i]) - reinterpret_cast<char*>(&a), ptrdiff_t(offsets[i])) << i;
}

// The number of blocks depends on the bands of 64 rows alone. One band with 8 rows of x still
// takes one block, and the tag picks the kernel.
TEST_F(QxTest, SkinnyProductsTakeTheirLayoutsKernelAndOneBlockA64RowBand) {
  auto k = load_skinny_kernels(device().module);
  ASSERT_TRUE(k) << k.error();
  auto buffer = alloc_device_zeroed(1 << 16);
  ASSERT_TRUE(buffer) << buffer.error();
  const CUdeviceptr b = buffer->ptr;
  for (auto [tag, name] : {std::pair{6u, "pk_193"}, {5u, "pk_194"}, {4u, "pk_195"}}) {
    Shape s = captured([&] {
      return launch_skinny_product(*k, stream_.handle, block_matrix(tag, 64, 32, b, b), b, b, 8);
    });
    EXPECT_EQ(last_name_, name);
    EXPECT_EQ(s, (Shape{{1, 1, 1}, {256, 1, 1}}));
  }
  // Rows 64 to 256 are 192 rows, three bands, so three blocks; the 64 columns add none.
  Shape s = captured([&] {
    return launch_skinny_products(*k, stream_.handle, block_matrix(6, 256, 64, b, b), b, b, 64, 256);
  });
  EXPECT_EQ(last_name_, "pk_193");
  EXPECT_EQ(s, (Shape{{3, 1, 1}, {256, 1, 1}}));
}

TEST_F(QxTest, ARangeOfBandsReadsAndWritesWhereTheWholeProductDoes) {
  // 128 x 64 of i4 from arbitrary bytes (every byte decodes): rows 64 to 128 alone must give the
  // whole product's values 64 to 128, so its data (2048 bytes in), scales (256) and output (128)
  // offsets are the matrix's own.
  auto k = load_skinny_kernels(device().module);
  ASSERT_TRUE(k) << k.error();
  // Half a byte a weight: 128 x 64 weights take 4096 bytes, so the second band starts at 2048. The
  // scales take 128 bytes for each 64 x 32 block, and with two bands of two blocks the second band
  // starts at 256.
  std::vector<uint8_t> data(128 * 64 / 1024 * 512), blocks(2 * 2 * 128);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + 7);
  // Scales of 2^-7 to 2^-5 (bf16 0x3C00 to 0x3D00).
  for (size_t i = 0; i < blocks.size(); i += 2) blocks[i] = 0, blocks[i + 1] = uint8_t(0x3C + (i / 2) % 3);
  std::vector<uint16_t> x(64);
  // In bf16, 0x3F80 is 1.0 and each step of 0x10 adds 0.125, so x cycles through 1.0 to 1.5.
  // Unequal values make a wrongly placed column show in the sums.
  for (size_t i = 0; i < x.size(); ++i) x[i] = uint16_t(0x3F80 + (i % 5) * 0x10);
  auto d = upload_device(data.data(), data.size());
  auto s = upload_device(blocks.data(), blocks.size());
  auto xs = upload_device(x.data(), x.size() * 2);
  // Both outputs hold 128 bf16 values and start at zero, so the check on the partial product can
  // tell rows it left alone from rows it wrote.
  auto whole = alloc_device_zeroed(256), part = alloc_device_zeroed(256);
  ASSERT_TRUE(d && s && xs && whole && part);
  const SkinnyMatrix w = block_matrix(6, 128, 64, d->ptr, s->ptr);
  ASSERT_EQ(launch_skinny_product(*k, stream_.handle, w, xs->ptr, whole->ptr, 1), std::nullopt);
  ASSERT_EQ(launch_skinny_products(*k, stream_.handle, w, xs->ptr, part->ptr, 64, 128), std::nullopt);
  // These launches are not captured and do run, so the stream must finish before the outputs are
  // downloaded. The share is built just to pass the stream's handle.
  ASSERT_EQ(sync_stream_of(engine(1)), std::nullopt);
  const auto all = test::download<uint16_t>(whole->ptr, 128), range = test::download<uint16_t>(part->ptr, 128);
  EXPECT_EQ(std::vector<uint16_t>(range.begin(), range.begin() + 64), std::vector<uint16_t>(64, 0));
  EXPECT_EQ(std::vector<uint16_t>(range.begin() + 64, range.end()), std::vector<uint16_t>(all.begin() + 64, all.end()));
  // Guards the comparison above it: if the two halves were equal, a range that wrongly read the
  // first band's data would still pass.
  EXPECT_NE(std::vector<uint16_t>(all.begin(), all.begin() + 64), std::vector<uint16_t>(all.begin() + 64, all.end()));
}

// ---- the graph step's operations ---------------------------------------------------------------

TEST_F(QxTest, UsesTheHostPairsThreadOnlyForAThreadedCodebookRowsLayer) {
  // Each row makes one change to a layer that qualifies, so a false result can be laid to that
  // change. "As made" and planning mode 1 show that the starting point does qualify.
  struct Case {
    const char* name;
    std::function<void(Qwen4xExperts&, ExpertStore&)> change;
    bool uses;
  } cases[] = {
      {"as made", [](Qwen4xExperts&, ExpertStore&) {}, true},
      {"a cap", [](Qwen4xExperts& l, ExpertStore&) { l.settings->experts_per_token_cap = 4; }, false},
      {"threads off", [](Qwen4xExperts&, ExpertStore& s) { s.threads_switch = 0; }, false},
      {"planning mode 0", [](Qwen4xExperts&, ExpertStore& s) { s.planning_mode = 0; }, false},
      {"planning mode 1", [](Qwen4xExperts&, ExpertStore& s) { s.planning_mode = 1; }, true},
      {"a predictor", [](Qwen4xExperts&, ExpertStore& s) { s.predictor = Predictor{}; }, false},
      {"a host room", [](Qwen4xExperts&, ExpertStore& s) { s.layers[0]->host_room = new_host_room(8, 2, nullptr); },
       false},
      {"no host half", [](Qwen4xExperts&, ExpertStore& s) { s.layers[0]->host_half.reset(); }, false},
      {"a block host half", [](Qwen4xExperts&, ExpertStore& s) { s.layers[0]->host_half->kind = 0; }, false},
      {"another layer", [](Qwen4xExperts& l, ExpertStore&) { l.store_layer = 1; }, false},
  };
  for (const Case& c : cases) {
    // A new store and new settings for each case, so no change carries over into the next.
    Qwen4xExperts l = layer(8, 8, threaded_store());
    // The write guard is a temporary that lives to the end of this statement. It is released
    // before the next line, where the rule reads the same store.
    c.change(l, *l.store->write());
    EXPECT_EQ(uses_host_pairs_thread(l), c.uses) << c.name;
  }
}

TEST_F(QxTest, HostBuffersGrowForTheLargestHostShare) {
  QxEngineShare e = engine(100);
  Qwen4xExperts bare = layer(8, 8);
  EXPECT_EQ(size_host_buffers(bare, e), std::string("the expert cache has no layers"));
  Qwen4xExperts l = layer(8, 8, threaded_store());
  l.store_layer = 3;
  EXPECT_EQ(size_host_buffers(l, e), std::string("no layer 3 in the expert cache"));
  l.store_layer = 0;
  ASSERT_EQ(size_host_buffers(l, e), std::nullopt);
  {
    auto store = l.store->read();
    const ExpertCache& c = *store->cache;
    // Ids and weights are staged for the whole capacity: 8 a token x 100 tokens is 800 pairs, at 8
    // and 4 bytes. The activations and sums are staged for 64 rows instead, in bf16 and in floats.
    // The read guard is scoped so that it is gone before the front is launched below.
    EXPECT_EQ(c.selected_ids.bytes, 8u * 8 * 100);
    EXPECT_EQ(c.weights.bytes, 4u * 8 * 100);
    EXPECT_EQ(c.activations.bytes, uint64_t(kQxWidth) * 64 * 2);
    EXPECT_EQ(c.host_sums.bytes, uint64_t(kQxWidth) * 64 * 4);
  }
  // Once the front names the buffers they may not move: a larger engine is refused.
  ASSERT_EQ(launch_fused_front(l, e, 0, 9), "the fused front on 9 rows of 8 experts, 8 a token, width 2560");
  QxEngineShare larger = engine(200);
  // A new layer on the same store: the limit belongs to the store's cache, not to the layer. 200
  // tokens of 8 make 1600 pairs against the 800 staged.
  Qwen4xExperts again = layer(8, 8, l.store);
  EXPECT_EQ(size_host_buffers(again, larger),
            std::string("a call of 1600 pairs, where the host's buffers that graphs name were made for fewer"));
}

TEST_F(QxTest, TheFusedFrontRefusesShapesOutsideItsLimitsAndLaunchesNothing) {
  QxEngineShare e = engine(100);
  struct Case {
    uint64_t tokens, experts, k, width;
    const char* message;
  } cases[] = {
      {9, 128, 8, 2560, "the fused front on 9 rows of 128 experts, 8 a token, width 2560"},
      {0, 128, 8, 2560, "the fused front on 0 rows of 128 experts, 8 a token, width 2560"},
      {1, 513, 8, 2560, "the fused front on 1 rows of 513 experts, 8 a token, width 2560"},
      {1, 128, 33, 2560, "the fused front on 1 rows of 128 experts, 33 a token, width 2560"},
      {1, 128, 8, 2048, "the fused front on 1 rows of 128 experts, 8 a token, width 2048"},
  };
  SharedStore store = threaded_store();
  Qwen4xExperts widest = layer(8, 512, store);
  // Sized with the same 8 a token that the accepted launch at the end uses.
  ASSERT_EQ(size_host_buffers(widest, e), std::nullopt);  // before the first front fixes the buffers
  for (const Case& c : cases) {
    Qwen4xExperts l = layer(c.k, c.experts, store);
    l.width = c.width;
    // The count is taken anew for each case, so a launch that slipped out before a refusal would
    // be caught in the case that made it.
    const auto launches = sim.count("cuLaunchKernel");
    EXPECT_EQ(launch_fused_front(l, e, 0, c.tokens), std::string(c.message));
    EXPECT_EQ(sim.count("cuLaunchKernel"), launches);
  }
  // This shape is within the limits, so the refusal comes from the store having no layers.
  Qwen4xExperts bare = layer(8, 128);
  EXPECT_EQ(launch_fused_front(bare, e, 0, 1), std::string("the expert cache has no layers"));

  // The input address can be 0 because the launch is captured and never run. It uses 512 experts,
  // one fewer than the refused 513.
  Shape s = captured([&] { return launch_fused_front(widest, e, 0, 1); });
  EXPECT_EQ(last_name_, "pk_173");
  EXPECT_EQ(s, (Shape{{69, 1, 1}, {512, 1, 1}}));
  EXPECT_EQ(store->read()->cache->fixed_buffers, 1);
}

TEST_F(QxTest, AFrontWordNeverReachedFailsAfterItsWaitAndOneSync) {
  QxEngineShare e = engine(100);
  Qwen4xExperts l = layer(8, 8, threaded_store());
  // No front is launched in this test, so its word stays 0 and the step has to run through its
  // whole wait, synchronize the stream once, look again and give up.
  ASSERT_EQ(size_host_buffers(l, e), std::nullopt);
  const auto syncs = sim.count("cuStreamSynchronize");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_graph_experts(l, e, 1), std::string("the front's word is 0, where 1 was awaited"));
  const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the step did wait, and the upper one that it did not hang.
  EXPECT_GE(ms, double(kFrontWaitMs));
  EXPECT_LT(ms, 1000.0);
  EXPECT_EQ(sim.count("cuStreamSynchronize"), syncs + 1);
  auto store = l.store->read();
  // The wait must be closed and its time booked on the failing path too, or the next step would
  // start from a stale wait.
  EXPECT_EQ(store->front_wait.set, 0);
  EXPECT_GE(store->stats.readback_ms, double(kFrontWaitMs));
  EXPECT_EQ(store->cache->threads, 1);
}

TEST_F(QxTest, AGraphStepReadsTheSelectionOnceTheFrontsWordArrives) {
  QxEngineShare e = engine(100);
  Qwen4xExperts l = layer(2, 8, threaded_store());
  ASSERT_EQ(size_host_buffers(l, e), std::nullopt);
  // The graph step asks for the same scratches again and gets these back, so the word set below is
  // the one it will wait on. The first step awaits 1, and front_runs is 1 once it has run.
  auto made = make_moe_scratch(l, e);
  ASSERT_TRUE(made) << made.error();
  *made->experts->front_word() = 1;  // as the front's run would leave it
  // Two ids of -1, one token with two choices, 16 bytes in the staging buffer. With no expert
  // chosen there is nothing for the host or the GPU to multiply, which isolates the order of the
  // step's calls.
  std::vector<int64_t> none(2, -1);  // a selection of no expert of the layer
  std::memcpy(l.store->write()->cache->selected_ids.ptr, none.data(), 16);
  int products = 0;
  std::vector<ProductsInfo> routed;
  // Both hooks take the place of the real product launches and record that they were called. The
  // routed launch still happens once with zero GPU pairs: an empty selection does not skip it.
  l.expert_products = [&](Qwen4xExperts&, QxEngineShare&, MoeScratch&, QxScratch&, uint64_t tokens) -> Status {
    ++products;
    EXPECT_EQ(tokens, 1u);
    return std::nullopt;
  };
  l.products.context.launch_routed = [&](const ProductsInfo& info) -> Status {
    routed.push_back(info);
    return std::nullopt;
  };
  const auto syncs = sim.count("cuStreamSynchronize");
  ASSERT_EQ(run_graph_experts(l, e, 1), std::nullopt);
  EXPECT_EQ(sim.count("cuStreamSynchronize"), syncs);  // the word was there: no sync
  EXPECT_EQ(products, 1);
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].gpu_pairs, 0);
  EXPECT_EQ(made->experts->front_runs, 1u);
}

TEST_F(QxTest, AGraphStepRunsItsHostPairsOnTheThreadFromTheStagedSelection) {
  test::RowsLayer rows(1, 0, kQxWidth);  // planning mode 1: every pair on the host
  QxEngineShare e = engine(100);
  Qwen4xExperts l = layer(2, test::RowsLayer::kE, rows.cell);
  ASSERT_TRUE(uses_host_pairs_thread(l));
  ASSERT_EQ(size_host_buffers(l, e), std::nullopt);
  auto made = make_moe_scratch(l, e);
  ASSERT_TRUE(made) << made.error();
  // Two tokens with two choices each: token 0 takes experts 0 and 1, token 1 takes 2 and 0. Expert
  // 0 serves both tokens, so its results have to be added to two different rows of sums.
  const std::vector<int64_t> ids = {0, 1, 2, 0};
  const std::vector<float> weights = {0.5f, 0.25f, 1.0f, 0.75f};
  const std::vector<uint16_t> z = test::random_bf16(2 * kQxWidth, 1.0f, rows.rng);
  {
    // What the front's run leaves in the mapped buffers.
    auto store = l.store->write();
    // The buffers are filled under the store's write guard, and the enclosing scope drops that
    // guard before the graph step needs the store itself.
    ExpertCache& c = *store->cache;
    std::memcpy(c.selected_ids.ptr, ids.data(), ids.size() * 8);
    std::memcpy(c.weights.ptr, weights.data(), weights.size() * 4);
    std::memcpy(c.activations.ptr, z.data(), z.size() * 2);
  }
  *made->experts->front_word() = 1;
  std::vector<uint8_t> gpu_pairs;
  l.products.context.launch_routed = [&](const ProductsInfo& info) -> Status {
    gpu_pairs.push_back(info.gpu_pairs);
    return std::nullopt;
  };
  ASSERT_EQ(run_graph_experts(l, e, 2), std::nullopt);
  EXPECT_EQ(gpu_pairs, std::vector<uint8_t>{0});
  // The sums reach the device through the stream, so it must be finished before they are
  // downloaded.
  EXPECT_EQ(sync_stream_of(e), std::nullopt);
  // Compared for exact equality with the reference computed on the host, with no tolerance, so a
  // change in the order of the additions may already fail here.
  EXPECT_EQ(test::download<float>(made->moe->host_sums.ptr, 2 * kQxWidth), rows.reference(ids, weights, 2, z));
  // Each of the four slots is -1: no pair is left for the GPU. The statistic below counts pairs
  // and not distinct experts, so expert 0 counts twice and the total is 4.
  EXPECT_EQ(test::download<int64_t>(made->moe->gpu_ids.ptr, 4), std::vector<int64_t>(4, -1));
  EXPECT_EQ(l.store->read()->stats.host_pairs, 4u);
}

TEST_F(QxTest, AGraphStepAfterTheFusedFrontRunsOnTheSelectionTheFrontStaged) {
  // The front routes two rows on the GPU (router weights, softmax, top 2, normalised) and stages
  // the selection and rows; the graph step then waits for the front's own word (not set by hand)
  // and its host pairs give the host reference of that selection.
  test::RowsLayer rows(1, 0, kQxWidth);
  QxEngineShare e = engine(100);
  Qwen4xExperts l = layer(2, test::RowsLayer::kE, rows.cell);
  const std::vector<uint16_t> router = test::random_bf16(test::RowsLayer::kE * kQxWidth, 0.05f, rows.rng);
  const std::vector<uint16_t> z = test::random_bf16(2 * kQxWidth, 1.0f, rows.rng);
  auto router_d = upload_device(router.data(), router.size() * 2);
  auto input = upload_device(z.data(), z.size() * 2);
  ASSERT_TRUE(router_d && input);
  l.front.pointers[0] = router_d->ptr;
  l.front.flags = {0, 1, 1};
  l.front.scale = 1.0f;
  ASSERT_EQ(size_host_buffers(l, e), std::nullopt);
  auto made = make_moe_scratch(l, e);
  ASSERT_TRUE(made) << made.error();
  // This launch is not captured, so the front does run. It must come after the staging is sized
  // and before the graph step, which waits for the word that the front writes.
  ASSERT_EQ(launch_fused_front(l, e, input->ptr, 2), std::nullopt);
  ASSERT_EQ(run_graph_experts(l, e, 2), std::nullopt);
  ASSERT_EQ(sync_stream_of(e), std::nullopt);
  EXPECT_EQ(*made->experts->front_word(), 1u);

  // The selection is read back from the device, not from the staging buffers. The last check feeds
  // it to the host reference, so it also proves that the staged copy the host worked from was the
  // same selection.
  const auto ids = test::download<int64_t>(made->experts->pair_ids.ptr, 4);
  const auto weights = test::download<float>(made->moe->weights.ptr, 4);
  for (size_t t = 0; t < 2; ++t) {
    EXPECT_NE(ids[2 * t], ids[2 * t + 1]);
    EXPECT_NEAR(weights[2 * t] + weights[2 * t + 1], 1.0f, 1e-6f);
    EXPECT_GE(weights[2 * t], weights[2 * t + 1]);  // chosen largest first
  }
  // The cast turns a negative id into a huge number, so this one comparison checks both ends of
  // the range.
  for (int64_t id : ids) EXPECT_LT(uint64_t(id), test::RowsLayer::kE);
  EXPECT_EQ(test::download<uint16_t>(made->experts->bf16_rows.ptr, z.size()), z);
  EXPECT_EQ(test::download<float>(made->moe->host_sums.ptr, 2 * kQxWidth), rows.reference(ids, weights, 2, z));
}

TEST_F(QxTest, AGraphStepOfMorePairsThanTheStagingHoldsIsRefused) {
  QxEngineShare e = engine(100);
  // size_host_buffers is left out on purpose, so the staging has no room even for the 8 pairs of a
  // single token.
  Qwen4xExperts l = layer(8, 8, threaded_store());
  auto made = make_moe_scratch(l, e);
  ASSERT_TRUE(made) << made.error();
  *made->experts->front_word() = 1;
  // The word is already set, so the step cannot fail on its wait and the error must come from the
  // size of the staging.
  const std::string fewer = "a call of 8 pairs, where the host's buffers that graphs name were made for fewer";
  EXPECT_EQ(run_graph_experts(l, e, 1), fewer);
  // The front, which would write the selection into those buffers, refuses before its launch.
  const auto launches = sim.count("cuLaunchKernel");
  EXPECT_EQ(launch_fused_front(l, e, 0, 1), fewer);
  EXPECT_EQ(sim.count("cuLaunchKernel"), launches);
}

TEST_F(QxTest, DrainingWaitsForEachLayersSlotAndStopsAtTheFirstFailure) {
  SharedStore cell = new_expert_store();
  for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(make_expert_store(*cell, i, 4, 2, {}, std::nullopt), std::nullopt);
  Qwen4xExperts l = layer(2, 4, cell);
  {
    auto held = cell->write();  // a drain that is not asked for never takes the store
    EXPECT_EQ(drain_layer_copies(l), std::nullopt);
  }
  // The slots are posted before the drain, so it finds each result ready and never has to wait for
  // another thread. The test keeps its own references, so a slot dropped by the store stays valid
  // here.
  std::shared_ptr<CopySlot> slots[3] = {new_copy_slot(), new_copy_slot(), new_copy_slot()};
  post_copy_slot(*slots[0], std::nullopt);
  post_copy_slot(*slots[1], std::string("copying an expert: boom"));
  post_copy_slot(*slots[2], std::nullopt);
  {
    auto store = cell->write();
    for (uint64_t i = 0; i < 3; ++i) store->layers[i]->copy_slot = slots[i];
  }
  l.settings->drain_request = 1;
  EXPECT_EQ(drain_layer_copies(l), std::string("copying an expert: boom"));
  // The request is cleared even when the drain fails, so a caller who wants the remaining layers
  // drained has to ask again.
  EXPECT_EQ(l.settings->drain_request, 0);
  {
    auto store = cell->read();
    // Layer 0's finished slot and layer 1's failed one are both dropped, so the same error is not
    // reported twice. Layer 2 keeps its slot because the drain stopped before reaching it.
    EXPECT_FALSE(store->layers[0]->copy_slot);
    EXPECT_FALSE(store->layers[1]->copy_slot);
    EXPECT_TRUE(store->layers[2]->copy_slot);
  }
  // The second request takes up what the first left behind: layers 0 and 1 have no slot any more,
  // so layer 2's is the one still to be collected.
  l.settings->drain_request = 1;
  EXPECT_EQ(drain_layer_copies(l), std::nullopt);
  EXPECT_FALSE(cell->read()->layers[2]->copy_slot);
}

}  // namespace
}  // namespace pelk
