// The expert store: a cached layer stepped through prepare_layer_experts gives the resident
// layer's bits (a row-layout second matrix) or the running-sum order of its groups (a block-layout
// one); the copy thread, the events that order copies against the compute stream, and faults that
// must leave nothing behind.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "fixture.h"
#include "offload/forwards.h"
#include "offload/prepare.h"
#include "offload/store.h"

namespace pelk {
namespace {

using test::gpu;

// Five tokens with four experts each give 20 pairs a step. As a token's four experts differ, two
// places force at least two groups and one place at least four.
constexpr uint64_t kE = 8, kK = 4, kH = 64, kTokens = 5;

// A latch a host function holds a stream on until the test opens it.
struct Latch {
  // Atomic because the driver runs the host function on its own thread while the test thread opens
  // the latch.
  std::atomic<bool> open{false};
  // Static with a void pointer, to fit the callback type of cuLaunchHostFunc. The latch must
  // outlive the queued function and must be opened, or the work queued behind it on the stream
  // never runs.
  static void wait(void* self) {
    while (!static_cast<Latch*>(self)->open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};
using LaunchHostFunc = int (*)(CUstream, void (*)(void*), void*);
LaunchHostFunc launch_host_func() {
  // RTLD_NOLOAD gives a handle only if the driver library is already in the process, so CUDA must
  // have been loaded before this call; otherwise the result is null.
  void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  return lib ? reinterpret_cast<LaunchHostFunc>(dlsym(lib, "cuLaunchHostFunc")) : nullptr;
}

// Copies the bytes into page-locked memory and hands its ownership to the result, so the copy
// lives as long as the HostMemory. It throws on failure because gtest's ASSERT macros cannot be
// used in a function that returns a value.
HostMemory pinned_copy(const std::vector<uint8_t>& bytes) {
  auto p = alloc_pinned(bytes.size());
  if (!p) throw std::runtime_error(p.error());
  std::memcpy(p->ptr, bytes.data(), bytes.size());
  HostMemory m;
  m.kind = HostMemory::pinned;
  m.ptr = static_cast<const uint8_t*>(p->ptr);
  m.bytes = bytes.size();
  m.owned = std::move(*p);
  return m;
}

// Index 0 is the data and index 1 the scales throughout. The slot sizes are bytes for one expert,
// and the device bases are plain addresses: the part owns its host copies but not the device
// memory, which must stay alive while copies can still run.
MatrixPart part_of(const std::vector<uint8_t>& data, const std::vector<uint8_t>& scales, uint64_t data_bytes,
                   uint64_t scale_bytes, CUdeviceptr data_base, CUdeviceptr scale_base) {
  MatrixPart p;
  p.memory = {pinned_copy(data), pinned_copy(scales)};
  p.slot_bytes = {data_bytes, scale_bytes};
  p.device_base = {data_base, scale_base};
  return p;
}

// A layer held twice: every expert on the GPU (the reference), and in host memory behind P places.
struct TwoLayers {
  bool rows;
  MoeLayerParts resident, cached;
  // Moved into make_expert_store by the tests, while the two layers stay usable for the forwards.
  std::vector<MatrixPart> parts;
};

// The same packed host bytes feed both the resident upload and the pinned parts, so a difference
// between the two layers' outputs comes from the handling of places and not from the weights.
TwoLayers make_layers(bool rows, uint64_t places, std::mt19937& rng) {
  // g is the first matrix's row factor: the gated activation needs two rows for each intermediate
  // value. Both layouts thus get 64 first-matrix rows an expert, as 64 * 1 or 32 * 2.
  const uint64_t N = rows ? 64 : 32, g = rows ? 1 : 2;
  MoeShape shape{.activation = rows ? kRelu2 : kSwiGluLimit, .swiglu_limit = 0.75f, .k = kK, .sigmoid_scores = 1,
                 .experts = kE, .router_width = kH, .width = kH, .intermediate = N};
  TwoLayers l{rows, {}, {}, {}};
  l.resident.shape = l.cached.shape = shape;
  auto first = test::chosen_blocks(5, kE * N * g, kH, rng, 0.05f);
  HostBlockStack first_host = test::host_block_stack(first.pack, kE, 5);
  l.resident.weights.first = std::move(*upload_block_stack(first_host));
  // The cached stack has device room for only the given number of places. Its contents come later,
  // through the store's copies.
  l.cached.weights.first = std::move(*make_place_stack(5, first_host.words, kE, places, N * g, kH));
  const ExpertStack& f = l.cached.weights.first;
  // The slot sizes are taken from the place stack itself, so that the stride of the copies is the
  // stride at which the kernels look for a place.
  l.parts.push_back(part_of(first_host.data, first_host.scales, f.expert_bytes, f.expert_scale_bytes, f.data, f.scales));
  if (rows) {
    auto second = test::chosen_rows(9, kE, N, kH, rng);
    l.resident.weights.second = std::move(*upload_row_stack(second.host));
    auto placed = make_row_place_stack(9, kE, places, N, kH);
    EXPECT_TRUE(placed) << placed.error();
    const RowStack& s = *placed;
    l.parts.push_back(part_of(second.host.data, second.host.scales, s.expert_bytes, s.expert_scale_bytes, s.data.ptr,
                              s.scales.ptr));
    // Moved last, because s refers into placed and part_of reads its sizes and addresses just
    // above.
    l.cached.weights.second = std::move(*placed);
  } else {
    auto second = test::chosen_blocks(5, kE * kH, N, rng, 0.05f);
    HostBlockStack host = test::host_block_stack(second.pack, kE, 5);
    l.resident.weights.second = std::move(*upload_block_stack(host));
    auto placed = std::move(*make_place_stack(5, host.words, kE, places, kH, N));
    l.parts.push_back(part_of(host.data, host.scales, placed.expert_bytes, placed.expert_scale_bytes, placed.data,
                              placed.scales));
    l.cached.weights.second = std::move(placed);
  }
  return l;
}

// Sizes the scratch for kTokens. Partial sums are asked for only with a row-layout second matrix,
// whose products are added up afterwards by launch_row_sums; the block layout writes its sums
// straight to the output.
MoeScratch make_scratch(const MoeLayerParts& parts, bool rows) {
  ScratchShape s;
  s.shape = parts.shape;
  s.first_rows = parts.weights.first.rows;
  s.partial_sums = rows;
  auto made = build_moe_scratch(gpu().device.module, gpu().device.sm_count, gpu().library, s, kTokens);
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

// Random routes: k distinct experts a token, weights in (0, 1).
void write_routes(const MoeScratch& s, std::mt19937& rng, std::vector<int64_t>& ids, std::vector<float>& weights) {
  ids.clear();
  weights.clear();
  std::uniform_real_distribution<float> w(0.1f, 1.0f);
  for (uint64_t t = 0; t < kTokens; ++t) {
    std::vector<int64_t> order(kE);
    std::iota(order.begin(), order.end(), 0);
    // Taking the first kK entries of a shuffled permutation gives distinct experts for the token
    // without redrawing.
    std::shuffle(order.begin(), order.end(), rng);
    for (uint64_t c = 0; c < kK; ++c) ids.push_back(order[c]), weights.push_back(w(rng));
  }
  // Ids are 8 bytes and weights 4, so the 20 pairs of a step fill 160 and 80 bytes.
  ASSERT_EQ(write_device_bytes(s.ids, ids.data(), ids.size() * 8), std::nullopt);
  ASSERT_EQ(write_device_bytes(s.weights, weights.data(), weights.size() * 4), std::nullopt);
}

// Runs the reference on whatever ids and weights the scratch holds at the time of the call. The
// caller can therefore change the order of the pairs first, by writing the scratch again.
std::vector<uint16_t> run_resident(const TwoLayers& l, const MoeScratch& s, CUdeviceptr input, CUdeviceptr out) {
  CUstream stream = gpu().device.stream;
  // One call out of one: every expert is resident, so the reference never splits a step into
  // groups.
  ProductsPlan plan{.tokens = kTokens, .output = out, .ids = s.ids.ptr, .calls = 1, .call = 0};
  EXPECT_EQ(run_expert_products(l.resident, gpu().library, s, stream, input, plan), std::nullopt);
  if (l.rows) {
    // The row layout's products stop at partial sums, one step short of the output. This launch
    // weighs and adds them by the original expert ids.
    EXPECT_EQ(launch_row_sums(s.expert_kernels, stream, l.resident.shape, s.ids.ptr, s.weights.ptr, s.partial_sums.ptr,
                              s.partial_sums.bytes, out, kTokens, 0),
              std::nullopt);
  }
  return test::download<uint16_t>(out, kTokens * kH);
}

struct StoreCase {
  bool rows;
  uint64_t places;
  bool threads;
};

class CachedLayer : public ::testing::TestWithParam<StoreCase> {};

// Each step draws new routes, works out the expected groups, runs prepare_layer_experts with a
// callback that launches the products on places, and compares the output bit for bit with the
// resident layer. The place table lives on from step to step, so later steps also meet experts
// that are already in place.
TEST_P(CachedLayer, StepsGiveTheResidentBits) {
  const StoreCase c = GetParam();
  // Each parameter set gets its own repeatable seed: rows with 2 places and the thread gives 2 *
  // 10 + 2 + 1 = 23.
  std::mt19937 rng(uint32_t(c.places * 10 + c.rows * 2 + c.threads));
  test::Sim sim;
  // Taken outside the inner scope, so that the comparisons at the end see the store, the layers
  // and the scratch already destroyed.
  const auto before = sim.live();
  const auto streams = sim.count("streams"), events = sim.count("events");
  {
    TwoLayers l = make_layers(c.rows, c.places, rng);
    MoeScratch s = make_scratch(l.resident, c.rows);
    SharedStore cell = new_expert_store();
    cell->write()->threads_switch = c.threads;
    // The layer is registered under number 3, and the same number must be used in layers[3] and
    // prepare_layer_experts below.
    ASSERT_EQ(make_expert_store(*cell, 3, kE, c.places, std::move(l.parts), std::nullopt), std::nullopt);
    DeviceBuffer input = test::upload(test::random_bf16(kTokens * kH, 1.0f, rng));
    DeviceBuffer want_out = *alloc_device_zeroed(kTokens * kH * 2), got_out = *alloc_device_zeroed(kTokens * kH * 2);
    CUstream stream = gpu().device.stream;
    for (int step = 0; step < 3; ++step) {
      SCOPED_TRACE(step);
      std::vector<int64_t> ids;
      std::vector<float> weights;
      write_routes(s, rng, ids, weights);
      // The groups this step will make, from the table as it stands.
      std::vector<std::vector<uint16_t>> groups;
      {
        // The scope ends the read handle before prepare_layer_experts gets the cell. The split has
        // to be computed now because the step itself changes the place table it depends on.
        auto store = cell->read();
        groups = split_into_groups(store->layers[3]->places, distinct_experts(ids, kE));
      }
      uint64_t seen_groups = 0;
      // Called in phases. Phase 0 launches one group's products; the later phase is used by the
      // row layout alone, to add up the partial sums.
      ProductsFn products = [&](uint32_t phase, uint64_t group, uint64_t count, const ProductsInfo& info) -> Status {
        EXPECT_EQ(info.gpu_pairs, 1);
        EXPECT_EQ(count, groups.size());
        if (phase == 0) {
          // The increment inside the check makes it test the order as well: groups must arrive as
          // 0, 1, 2 and so on, with none skipped or repeated.
          EXPECT_EQ(group, seen_groups++);
          // The ids here are place numbers, which prepare_layer_experts wrote to gpu_ids, because
          // the cached stacks are indexed by place. Passing expert ids would read the wrong slot
          // or run past the last place.
          ProductsPlan plan{.tokens = kTokens, .output = got_out.ptr, .ids = s.gpu_ids.ptr, .calls = count, .call = group};
          return run_expert_products(l.cached, gpu().library, s, stream, input.ptr, plan);
        }
        // The row sums need the partial sums of all groups, so they are launched once, on the last
        // group. With three groups that is group 2, as 2 + 1 == 3.
        if (!l.rows || group + 1 != count) return std::nullopt;
        // Summing goes by the original ids and weights in their routed order, so the row layout's
        // result does not depend on how the experts were grouped.
        return launch_row_sums(s.expert_kernels, stream, l.cached.shape, s.ids.ptr, s.weights.ptr, s.partial_sums.ptr,
                               s.partial_sums.bytes, got_out.ptr, kTokens, 0);
      };
      ExpertsCall call{.ids = s.ids.ptr, .weights = s.weights.ptr, .places = s.gpu_ids.ptr, .tokens = kTokens,
                       .pairs = kTokens * kK};
      ASSERT_EQ(prepare_layer_experts(*cell, 3, gpu().device, call, [] { return Status(); }, products), std::nullopt);
      EXPECT_EQ(seen_groups, groups.size());
      std::vector<uint16_t> got = test::download<uint16_t>(got_out.ptr, kTokens * kH);
      // Floating-point addition is not associative, so bit equality needs the same order of terms.
      // With a single group, the routed order already matches.
      if (!l.rows && groups.size() > 1) {
        // The running sums add each token's pairs group by group: the resident product over the
        // same pairs in that order.
        std::vector<int64_t> order_ids;
        // Example: a token routed to 5, 2, 7, 1 with groups {2, 7} and {5, 1} is rewritten as 2,
        // 7, 5, 1. An expert belongs to one group, so each token keeps its kK pairs and its rows
        // stay aligned.
        std::vector<float> order_weights;
        for (uint64_t t = 0; t < kTokens; ++t)
          for (const auto& group : groups)
            for (uint64_t ch = 0; ch < kK; ++ch) {
              int64_t id = ids[t * kK + ch];
              if (std::find(group.begin(), group.end(), uint16_t(id)) != group.end())
                order_ids.push_back(id), order_weights.push_back(weights[t * kK + ch]);
            }
        // Overwriting the routes is possible here because the cached output has already been
        // downloaded, and the next step writes fresh routes.
        ASSERT_EQ(write_device_bytes(s.ids, order_ids.data(), order_ids.size() * 8), std::nullopt);
        ASSERT_EQ(write_device_bytes(s.weights, order_weights.data(), order_weights.size() * 4), std::nullopt);
      }
      EXPECT_EQ(got, run_resident(l, s, input.ptr, want_out.ptr));
      // Two outputs of zeros would also be equal, so something nonzero is required. The mask drops
      // the sign bit, which makes -0.0 count as zero.
      EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](uint16_t v) { return (v & 0x7FFF) != 0; }));
    }
    auto stats = expert_cache_stats(*cell);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_GT(stats->experts_copied, 0u);
    // A place is claimed only to be filled: each claim must be matched by one copied expert, with
    // no claim left empty and no expert copied twice.
    EXPECT_EQ(stats->experts_copied, stats->places_claimed);
    EXPECT_LE(stats->found_in_places, stats->experts_read);
    EXPECT_GT(stats->bytes_copied, 0u);
  }
  // Dropping the store frees everything and ends the copy thread.
  EXPECT_EQ(sim.live(), before);
  // Streams and events are counted apart from the live allocations, so a leaked copy stream or
  // pooled event is caught as well.
  EXPECT_EQ(sim.count("streams"), streams);
  EXPECT_EQ(sim.count("events"), events);
}

// Seven places are one short of the eight experts, while two places and one force several groups.
// Both layouts run with the copy thread and without it.
INSTANTIATE_TEST_SUITE_P(Places, CachedLayer,
                         ::testing::Values(StoreCase{true, kE - 1, false}, StoreCase{true, 2, true},
                                           StoreCase{true, 1, false}, StoreCase{false, kE - 1, true},
                                           StoreCase{false, 2, false}, StoreCase{false, 1, true}),
                         [](const auto& info) {
                           // Gives names such as rows_2_thread or blocks_2_inline; gtest accepts
                           // only letters, digits and underscores in them.
                           return std::string(info.param.rows ? "rows" : "blocks") + "_" +
                                  std::to_string(info.param.places) + (info.param.threads ? "_thread" : "_inline");
                         });

DeviceTensor plain_matrix(const std::vector<uint16_t>& w, uint64_t rows, uint64_t cols) {
  DeviceTensor t;
  t.variant = TensorVariant::plain;
  t.rows = rows;
  t.cols = cols;
  t.data = test::upload(w);
  t.total_bytes = t.data.bytes;
  return t;
}

// The cached layer's forward (routing, latent projections, the products on places, no shared
// expert) against the resident layer's on the same weights, in one group of places or in several.
TEST(CachedExpertsForward, GivesTheResidentLayersBits) {
  // The row layout is tried with few places and with a place for every expert. The block layout
  // gets kE places only, because its running sums over several groups would add in another order
  // and the bits could differ.
  for (StoreCase c : {StoreCase{true, 2, false}, StoreCase{true, kE, true}, StoreCase{false, kE, false}}) {
    SCOPED_TRACE(std::to_string(c.rows) + " " + std::to_string(c.places));
    std::mt19937 rng(uint32_t(40 + c.places));
    TwoLayers l = make_layers(c.rows, c.places, rng);
    const std::vector<uint16_t> router = test::random_bf16(kE * kH, 0.5f, rng);
    const std::vector<uint16_t> fc1 = test::random_bf16(kH * kH, 0.1f, rng), fc2 = test::random_bf16(kH * kH, 0.1f, rng);
    // Both layers get the same router values, so they choose the same experts with the same
    // weights.
    l.resident.weights.router = test::upload(router);
    l.cached.weights.router = test::upload(router);
    RowExperts resident(std::move(l.resident), plain_matrix(fc1, kH, kH), plain_matrix(fc2, kH, kH));
    SharedStore cell = new_expert_store();
    cell->write()->threads_switch = c.threads;
    ASSERT_EQ(make_expert_store(*cell, 0, kE, c.places, std::move(l.parts), std::nullopt), std::nullopt);
    // The layer number given here must be the one the store was built with, as the forward finds
    // its places through it.
    CachedExperts cached(std::move(l.cached), plain_matrix(fc1, kH, kH), plain_matrix(fc2, kH, kH), cell, 0);
    // Separate engines keep the two forwards from reading rows that the other left in shared
    // scratch.
    test::TestEngine a(kTokens, kTokens * kH * 2), b(kTokens, kTokens * kH * 2);
    // The second step starts from the place table the first one filled, so reuse of places is
    // covered too.
    for (int step = 0; step < 2; ++step) {
      DeviceBuffer x = test::upload(test::random_bf16(kTokens * kH, 1.0f, rng));
      DeviceBuffer want = *alloc_device_zeroed(kTokens * kH * 2), got = *alloc_device_zeroed(kTokens * kH * 2);
      ASSERT_EQ(resident.forward(a.engine, x.ptr, kTokens, want.ptr), std::nullopt);
      ASSERT_EQ(cached.forward(b.engine, x.ptr, kTokens, got.ptr), std::nullopt);
      const auto w = test::download<uint16_t>(want.ptr, kTokens * kH);
      EXPECT_EQ(test::download<uint16_t>(got.ptr, kTokens * kH), w) << step;
      EXPECT_TRUE(std::any_of(w.begin(), w.end(), [](uint16_t v) { return (v & 0x7FFF) != 0; }));
    }
  }
}

// A step whose pairs all name experts the store layer does not hold calls no products: its routed
// sum is zero, never the latent rows an earlier layer's step left behind.
TEST(CachedExpertsForward, AStepOfNoValidIdGivesZeroRows) {
  std::mt19937 rng(77);
  TwoLayers l = make_layers(true, 2, rng);
  const std::vector<uint16_t> router = test::random_bf16(kE * kH, 0.5f, rng);
  const std::vector<uint16_t> fc = test::random_bf16(kH * kH, 0.1f, rng);
  l.resident.weights.router = test::upload(router);
  l.cached.weights.router = test::upload(router);
  // Experts 0 and 1, the only ones the store layer holds, are never chosen.
  std::vector<float> bias(kE, 0.0f);
  // Sigmoid scores lie between 0 and 1, so a bias of -100 ranks these two below the rest. Six
  // experts remain, enough for the kK = 4 choices of a token.
  bias[0] = bias[1] = -100.0f;
  l.cached.weights.selection_bias = test::upload(bias);
  // This resident layer has no bias and shares the engine with the cached one; its forward is what
  // fills the engine's latent output with old rows.
  RowExperts earlier(std::move(l.resident), plain_matrix(fc, kH, kH), plain_matrix(fc, kH, kH));
  SharedStore cell = new_expert_store();
  // The store layer is declared with 2 experts although the weights were made for 8, which puts
  // ids 2 to 7 outside it.
  ASSERT_EQ(make_expert_store(*cell, 0, 2, 2, std::move(l.parts), std::nullopt), std::nullopt);
  CachedExperts cached(std::move(l.cached), plain_matrix(fc, kH, kH), plain_matrix(fc, kH, kH), cell, 0);
  test::TestEngine engine(kTokens, kTokens * kH * 2);
  DeviceBuffer x = test::upload(test::random_bf16(kTokens * kH, 1.0f, rng));
  DeviceBuffer y = *alloc_device_zeroed(kTokens * kH * 2);
  ASSERT_EQ(earlier.forward(engine.engine, x.ptr, kTokens, y.ptr), std::nullopt);
  const auto left = test::download<uint16_t>(engine.engine.latent_out, kTokens * kH);
  // Checks the premise: if the earlier step had left zeros behind, the final check would pass
  // without showing anything.
  ASSERT_TRUE(std::any_of(left.begin(), left.end(), [](uint16_t v) { return (v & 0x7FFF) != 0; }));
  ASSERT_EQ(cached.forward(engine.engine, x.ptr, kTokens, y.ptr), std::nullopt);
  // Confirms that routing really chose only ids outside the store layer, so that no pair can have
  // reached the products.
  const auto ids = test::download<int64_t>(engine.engine.scratch->ids.ptr, kTokens * kK);
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [](int64_t id) { return id >= 2; }));
  const auto out = test::download<uint16_t>(y.ptr, kTokens * kH);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return (v & 0x7FFF) == 0; }));
}

// Calls the callback directly, in phase 1, for the only group of a block-layout layer. The store
// can stay empty because neither call gets as far as needing a layer from it.
TEST(CachedExpertsForward, HostSumsGoToARowLayoutAlone) {
  std::mt19937 rng(78);
  TwoLayers l = make_layers(false, 2, rng);
  // Has to come before the next line, which moves l.cached away.
  MoeScratch s = make_scratch(l.cached, false);
  CachedExperts cached(std::move(l.cached), {}, {}, new_expert_store(), 0);
  test::TestEngine engine(kTokens, kTokens * kH * 2);
  CachedStep step{&cached, &engine.engine, &s, gpu().device.stream, 0, kTokens, false};
  ProductsInfo info{.places = s.gpu_ids.ptr, .host_out = s.host_sums.ptr, .gpu_pairs = 0};
  EXPECT_EQ(cached_products_callback(step, 1, 0, 1, info).value_or(""),
            "sums made on the host are added to a row layout's parts alone");
  // A zero host_out means there are no host sums to add; the same call then succeeds with nothing
  // to do for a block layout.
  info.host_out = 0;
  EXPECT_EQ(cached_products_callback(step, 1, 0, 1, info), std::nullopt);
}

// One layer of one part of 2 experts of 64 bytes in each matrix, over 2 places.
struct SmallStore {
  DeviceBuffer places = *alloc_device_zeroed(4 * 64);  // made first: the store, dropped first, still copies here
  SharedStore cell = new_expert_store();
  std::vector<uint8_t> host = std::vector<uint8_t>(2 * 64);
  Status install() {
    // Expert 0 holds 1 to 64 and expert 1 holds 65 to 128. No byte is zero, so a filled place can
    // be told from the zeroed device buffer.
    for (size_t i = 0; i < host.size(); ++i) host[i] = uint8_t(i + 1);
    std::vector<MatrixPart> parts;
    // The same host bytes serve both matrices. On the device the data places take bytes 0 to 127
    // and the second matrix's places begin at 128.
    parts.push_back(part_of(host, host, 64, 64, places.ptr, places.ptr + 128));
    return make_expert_store(*cell, 0, 2, 2, std::move(parts), std::nullopt);
  }
};

// Fails one driver call at a time during the install and checks what is still allocated, first
// while the store exists and then after it is gone.
TEST(ExpertStore, FaultsLeaveNothing) {
  test::Sim sim;
  struct Case { const char* call; unsigned long long nth; const char* named; };
  const Case cases[] = {{"cuStreamCreate", 1, "cuStreamCreate"}, {"cuMemHostAlloc", 1, "cuMemHostAlloc"},
                        {"cuMemHostAlloc", 5, "cuMemHostAlloc"}, {"cuEventCreate", 1, "cuEventCreate"},
                        {"cuEventCreate", 2, "cuEventCreate"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.nth));
    const auto live = sim.live(), streams = sim.count("streams"), events = sim.count("events");
    {
      SmallStore s;
      const auto with_store = sim.live();
      // install pins the part's two copies before the store allocates anything, so the count is
      // shifted by two: the cases 1 and 5 fail the third and the seventh allocation.
      sim.fail(c.call, c.nth + (std::string(c.call) == "cuMemHostAlloc" ? 2 : 0), 0);  // the part's two copies first
      Status e = s.install();
      // Withdraws the fault before the checks, so that later driver calls behave normally.
      sim.fail(c.call, 0, 0);
      ASSERT_TRUE(e);
      // rfind with position 0 tests for a prefix: the error must begin with the name of the call
      // that failed.
      EXPECT_EQ(e->rfind(c.named, 0), 0u) << *e;
      // The given parts are released; a cache made before the failure stays with the store.
      const bool cache_made = std::string(c.call) == "cuEventCreate";
      // Events are created after the cache is complete, so a failure there leaves the cache's five
      // allocations with the store. The earlier failures must return to the count taken before the
      // install.
      EXPECT_EQ(sim.live(), with_store + (cache_made ? 5 : 0));
    }
    EXPECT_EQ(sim.live(), live);
    EXPECT_EQ(sim.count("streams"), streams);
    EXPECT_EQ(sim.count("events"), events);
  }
}

TEST(ExpertStore, StagingGrowsAndFixedBuffersRefuse) {
  SmallStore s;
  ASSERT_EQ(s.install(), std::nullopt);
  auto store = s.cell->write();
  ExpertCache& cache = *store->cache;
  // Four pairs need 4 * 8 = 32 bytes of ids, 4 * 24 = 96 of places and 4 * 4 = 16 of weights.
  // Activations and host sums are sized in bytes by the caller.
  ASSERT_EQ(ensure_staging(cache, 4, 100, 200, gpu().device.stream, 0), std::nullopt);
  EXPECT_EQ(cache.selected_ids.bytes, 32u);
  EXPECT_EQ(cache.places.bytes, 96u);
  EXPECT_EQ(cache.weights.bytes, 16u);
  EXPECT_EQ(cache.activations.bytes, 100u);
  EXPECT_EQ(cache.host_sums.bytes, 200u);
  EXPECT_EQ(cache.device_ordinal, 0);
  // Once the buffers are fixed, a call that fits is still accepted but growth is refused, because
  // graphs hold the buffers' addresses and a reallocation would leave them pointing at freed
  // memory.
  cache.fixed_buffers = 1;
  EXPECT_EQ(ensure_staging(cache, 4, 100, 200, gpu().device.stream, 0), std::nullopt);
  EXPECT_EQ(ensure_staging(cache, 5, 0, 0, gpu().device.stream, 0).value_or(""),
            "a call of 5 pairs, where the host's buffers that graphs name were made for fewer");
  cache.fixed_buffers = 0;
  test::Sim sim;
  // The buffers grow one after another. Ids reach 8 * 8 = 64 bytes, then the second allocation
  // fails and places keeps its old 96, so a failed call can leave the buffers at different
  // capacities.
  sim.fail("cuMemHostAlloc", 2, 0);
  Status e = ensure_staging(cache, 8, 0, 0, gpu().device.stream, 0);
  sim.fail("cuMemHostAlloc", 0, 0);
  EXPECT_EQ(e.value_or(""), "cuMemHostAlloc: out of memory (2)");
  EXPECT_EQ(cache.selected_ids.bytes, 64u);  // grown before the failure
  EXPECT_EQ(cache.places.bytes, 96u);
}

TEST(ExpertStore, CopyEstimateAndBacklog) {
  SmallStore s;
  ASSERT_EQ(s.install(), std::nullopt);
  auto store = s.cell->write();
  ExpertCache& cache = *store->cache;
  CUstream stream = cache.copy_stream.handle;
  // Builds a pending batch by hand: a start event, an optional 3 ms delay on the copy stream, and
  // an end event. The time between the events passes for the copy time of the given bytes.
  auto batch = [&](uint64_t bytes, bool sleep) {
    PendingBatch b{*create_event(), *create_event(), bytes, nullptr};
    EXPECT_EQ(record_event(b.start, stream), std::nullopt);
    if (sleep) launch_host_func()(stream, [](void*) { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }, nullptr);
    EXPECT_EQ(record_event(b.end, stream), std::nullopt);
    cache.pending.push_back(std::move(b));
  };
  batch(0, true);        // no bytes: the estimate stays
  batch(1, true);        // a huge sample: clamped to 100000
  // The backlog is the pending bytes over the reference size, times the estimate: 0 + 1 bytes
  // against 128 at 250 us gives about 1.95 us.
  EXPECT_DOUBLE_EQ(copy_backlog_us(cache, 128, 250.0), 250.0 * 1 / 128);
  double estimate = 250.0;
  // The last argument makes the call wait for both batches. One byte in 3 ms or more, scaled up to
  // 1 << 20 bytes, is far above the limit of 100000 us.
  ASSERT_EQ(finish_copy_batch(cache, store->stats, estimate, 1 << 20, true), std::nullopt);
  // The estimate moves a quarter of the way to the clamped sample: 250 + 0.25 * 99750 = 25187.5.
  EXPECT_DOUBLE_EQ(estimate, 250.0 + 0.25 * (100000.0 - 250.0));
  EXPECT_TRUE(cache.pending.empty());
  EXPECT_EQ(cache.batches_completed, 2u);
  // Two events from each of the two batches go back to the pool for reuse.
  EXPECT_EQ(cache.event_pool.size(), 4u);
  EXPECT_GT(store->stats.copy_ms, 0.0);
  // With the estimates frozen the backlog reads zero even though 64 bytes are pending, so the
  // result no longer depends on timing.
  cache.freeze_estimates = 1;
  batch(64, false);
  EXPECT_EQ(copy_backlog_us(cache, 128, 250.0), 0.0);
}

// Holds the compute stream with a latch and checks both directions of the ordering: the copies
// must not overwrite places that are still in use, and later compute work must not start before
// the copies are done.
TEST(ExpertStore, CopiesWaitForTheFreeEventAndTheComputeStreamForTheDoneEvent) {
  LaunchHostFunc host_func = launch_host_func();
  ASSERT_NE(host_func, nullptr);
  for (bool threads : {false, true}) {
    SCOPED_TRACE(threads);
    SmallStore s;
    ASSERT_EQ(s.install(), std::nullopt);
    Stream compute = *create_stream();
    Latch latch;
    {
      auto store = s.cell->write();
      ExpertCache& cache = *store->cache;
      cache.threads = threads;
      ASSERT_EQ(ensure_staging(cache, 1, 0, 0, compute.handle, 0), std::nullopt);
      LayerState& layer = *store->layers[0];
      // The compute stream is held: the layer's products are still running.
      ASSERT_EQ(host_func(compute.handle, Latch::wait, &latch), 0);
      // Recorded behind the held host function, so the event cannot complete until the latch
      // opens; the copies have to wait for it.
      ASSERT_EQ(record_event(layer.free, compute.handle), std::nullopt);
      // Expert 1 takes place 0, the first of the empty table. The returned list of copies is what
      // issue_layer_copies carries out.
      auto placed = place_experts(layer.places, {1});
      ASSERT_TRUE(placed);
      ASSERT_EQ(issue_layer_copies(cache, layer, placed->copies, store->stats, store->copy_estimate,
                                   store->reference_expert_bytes),
                std::nullopt);
      if (threads) {
        // Waits until the copy thread has issued the job, not until the bytes land. Without it the
        // pending batch checked below might not be there yet.
        ASSERT_EQ(wait_copy_slot(*layer.copy_slot), std::nullopt);
      }
      // Gives a copy that ignored the free event time to land and be noticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The copy waits on the free event: nothing landed, and the batch is not collected.
      EXPECT_EQ(test::download<uint8_t>(s.places.ptr, 1)[0], 0);
      // With false the call only collects finished batches. Waiting here would hang, because the
      // latch is opened further down by this same thread.
      ASSERT_EQ(finish_copy_batch(cache, store->stats, store->copy_estimate, store->reference_expert_bytes, false),
                std::nullopt);
      EXPECT_EQ(cache.pending.size(), 1u);
      // The compute stream waits on the done event before using the places.
      ASSERT_EQ(wait_copy_done(layer, compute.handle), std::nullopt);
      EXPECT_EQ(layer.copies_pending, 0);
      latch.open = true;
      // The compute stream drains only after the done event, so by now the copies have finished
      // and the call that does not wait can collect the batch.
      ASSERT_EQ(check_cuda("cuStreamSynchronize", (*driver())->cuStreamSynchronize(compute.handle)), std::nullopt);
      ASSERT_EQ(finish_copy_batch(cache, store->stats, store->copy_estimate, store->reference_expert_bytes, false),
                std::nullopt);
      EXPECT_TRUE(cache.pending.empty());
    }
    std::vector<uint8_t> place0 = test::download<uint8_t>(s.places.ptr, 64);
    EXPECT_TRUE(std::equal(place0.begin(), place0.end(), s.host.begin() + 64));  // expert 1 into place 0
    EXPECT_EQ(test::download<uint8_t>(s.places.ptr + 128, 1)[0], s.host[64]);
  }
}

// Drives the copy thread through its channel without a store. It must answer each job with the
// error instead of ending, since a waiter on an unanswered slot would block forever.
TEST(CopyThread, WithoutAContextEveryJobFailsAndASendAfterItEndedIsRefused) {
  auto [sender, receiver] = make_channel<StoreCopyJob>();
  auto in_flight = std::make_shared<InFlight>();
  CopyThreadLink link;
  link.sender.emplace(std::move(sender));
  link.in_flight = in_flight;
  // Ordinal 99 names no device, so cuDeviceGet fails and the thread never gets a context.
  std::thread t(copy_thread_main, std::move(receiver), in_flight, 99);
  std::vector<std::shared_ptr<CopySlot>> slots;
  // Two jobs show that the thread goes on receiving after the first failure.
  for (int i = 0; i < 2; ++i) {
    slots.push_back(new_copy_slot());
    ASSERT_EQ(send_copy_job(link, StoreCopyJob{{}, slots.back(), nullptr, nullptr, nullptr, nullptr, nullptr}), std::nullopt);
  }
  for (auto& slot : slots) EXPECT_EQ(wait_copy_slot(*slot).value_or("").rfind("cuDeviceGet: ", 0), 0u);
  wait_copies_idle(link);
  link.sender.reset();  // the channel closes: the thread ends
  t.join();
  // Only the sender is kept. The receiver is destroyed with the temporary pair at the end of the
  // statement, so the channel is already closed on the other side.
  link.sender.emplace(make_channel<StoreCopyJob>().first);  // a sender whose receiver is gone
  EXPECT_EQ(send_copy_job(link, StoreCopyJob{{}, new_copy_slot(), nullptr, nullptr, nullptr, nullptr, nullptr}).value_or(""),
            "the copy thread is gone");
  // The failed jobs and the refused send must all be taken off the count, or wait_copies_idle
  // would wait for work that never ends.
  EXPECT_EQ(in_flight->count, 0u);
}

TEST(ExpertStore, AFailedThreadedCopyFailsTheStepAndTheLayerForgetsItsPlaces) {
  SmallStore s;
  ASSERT_EQ(s.install(), std::nullopt);
  s.cell->write()->threads_switch = 1;
  // Expert 1 comes first and so goes to place 0, with expert 0 in place 1; the swap tells place
  // numbers from expert ids in the checks below.
  DeviceBuffer ids = test::upload(std::vector<int64_t>{1, 0});
  DeviceBuffer places = *alloc_device_zeroed(16);
  ExpertsCall call{.ids = ids.ptr, .places = places.ptr, .tokens = 1, .pairs = 2};
  int calls = 0;
  ProductsFn products = [&](uint32_t, uint64_t, uint64_t, const ProductsInfo&) -> Status {
    ++calls;
    return std::nullopt;
  };
  test::Sim sim;
  sim.fail("cuMemcpyHtoDAsync", 1, 0);
  Status e = prepare_layer_experts(*s.cell, 0, gpu().device, call, [] { return Status(); }, products);
  sim.fail("cuMemcpyHtoDAsync", 0, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("cuMemcpyHtoDAsync: ", 0), 0u) << *e;
  // The copy's error has to reach the step before any products are launched, since they would
  // compute from places that were never filled.
  EXPECT_EQ(calls, 0);
  // -1 marks an expert as having no place. Were the entries kept after the failed copy, the next
  // step would find the experts there and skip copying them.
  EXPECT_EQ(s.cell->read()->layers[0]->places.expert_place, (std::vector<int32_t>{-1, -1}));
  // The next step is right.
  ASSERT_EQ(prepare_layer_experts(*s.cell, 0, gpu().device, call, [] { return Status(); }, products), std::nullopt);
  // Both experts fit in one group, and the callback is called for it in two phases.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(test::download<int64_t>(places.ptr, 2), (std::vector<int64_t>{0, 1}));
  std::vector<uint8_t> got = test::download<uint8_t>(s.places.ptr, 128);
  EXPECT_TRUE(std::equal(got.begin(), got.begin() + 64, s.host.begin() + 64));
  EXPECT_TRUE(std::equal(got.begin() + 64, got.end(), s.host.begin()));
}

TEST(ExpertStore, FetchWaitAndRebind) {
  SmallStore s;
  ASSERT_EQ(s.install(), std::nullopt);
  EXPECT_EQ(fetch_layer_experts(*s.cell, 4, {0}).value_or(""), "no layer 4 in the expert cache");
  EXPECT_EQ(fetch_layer_experts(*new_expert_store(), 0, {0}).value_or(""), "the expert cache has no layers");
  ASSERT_EQ(fetch_layer_experts(*s.cell, 0, {1, 0}), std::nullopt);
  ASSERT_EQ(fetch_layer_experts(*s.cell, 0, {0, 1}), std::nullopt);  // all in places: no copy
  // Still 2 after the second fetch: experts already in a place are not copied or counted again.
  EXPECT_EQ(s.cell->read()->stats.fetched, 2u);
  DeviceBuffer other = *alloc_device_zeroed(4 * 64);
  // Giving new base addresses moves the layer to other device memory. The table must be cleared
  // with the move, because the places at the new addresses hold none of the experts.
  ASSERT_EQ(wait_layer_experts(*s.cell, 0, {other.ptr, other.ptr + 128}), std::nullopt);
  {
    auto store = s.cell->read();
    EXPECT_EQ(store->layers[0]->places.expert_place, (std::vector<int32_t>{-1, -1}));
    EXPECT_EQ(store->layers[0]->parts[0].device_base[0], other.ptr);
  }
  // A prediction for a current layer is skipped; one for another layer is fetched.
  std::vector<MatrixPart> parts;
  parts.push_back(part_of(s.host, s.host, 64, 64, other.ptr, other.ptr + 128));
  ASSERT_EQ(make_expert_store(*s.cell, 2, 2, 2, std::move(parts), std::nullopt), std::nullopt);
  // Predicts for layer 0, which the call below names as current, for layer 2, which is in the
  // store, and for layer 7, which is not. The last is passed over without an error.
  s.cell->write()->predictor = [](uint64_t, const std::vector<uint16_t>&, const std::array<std::optional<uint64_t>, 2>&) {
    return std::vector<Prediction>{{0, {1}}, {2, {1}}, {7, {0}}};
  };
  ASSERT_EQ(prefetch_predicted(*s.cell, 0, {0}, {0, std::nullopt}), std::nullopt);
  ASSERT_TRUE(expert_cache_stats(*s.cell));  // the copies into `other` land before it goes
  auto store = s.cell->read();
  EXPECT_EQ(store->layers[0]->places.expert_place, (std::vector<int32_t>{-1, -1}));
  // Expert 1 went to place 0 of layer 2, and expert 0 was not predicted, so it has no place.
  EXPECT_EQ(store->layers[2]->places.expert_place, (std::vector<int32_t>{-1, 0}));
  EXPECT_TRUE(store->predictor.has_value());
}

}  // namespace
}  // namespace pelk

namespace pelk {
namespace {

// A layer of 4 experts with a host half of `kind`, and recording doubles in the host-share table.
struct ShareLayer {
  DeviceBuffer places = *alloc_device_zeroed(4 * 64);  // made first: the store, dropped first, still copies here
  SharedStore cell = new_expert_store();
  std::vector<uint8_t> host = std::vector<uint8_t>(4 * 64, 7);
  // Logs which entry of the host-share table was called, with the number of distinct experts and,
  // for the plain one, the number of weights.
  std::vector<std::string> roads;
  Status install(std::optional<uint32_t> kind) {
    {
      // The scope ends the write handle before make_expert_store gets the same cell.
      auto store = cell->write();
      // Entry 0 is the plain road and entry 1 the threaded one. Both capture this, so a ShareLayer
      // must stay where it was built.
      store->host_share[0] = [this](HostShareCall& c) -> Status {
        roads.push_back("plain " + std::to_string(c.distinct.size()) + " " + std::to_string(c.weights.size()));
        return std::nullopt;
      };
      store->host_share[1] = [this](HostShareCall& c) -> Status {
        roads.push_back("threaded " + std::to_string(c.distinct.size()));
        return std::nullopt;
      };
    }
    std::optional<HostHalf> half;
    if (kind) {
      half.emplace();
      half->kind = *kind;
      half->width = 64;
    }
    std::vector<MatrixPart> parts;
    parts.push_back(part_of(host, host, 64, 64, places.ptr, places.ptr + 128));
    return make_expert_store(*cell, 0, 4, 2, std::move(parts), half);
  }
};

// Tries the conditions for the host to take a whole step. It does so for kinds 0 and 2 in mode 3,
// the latter on the thread when that is on; another mode, kind 1, no host half, 65 tokens, or 4
// pairs that do not divide among 3 tokens send the step to the GPU.
TEST(PrepareLayerExperts, HostShareRoads) {
  struct Case { std::optional<uint32_t> kind; uint8_t mode; uint8_t threads; uint64_t tokens, pairs; const char* road; };
  const Case cases[] = {
      {0, 3, 0, 2, 4, "plain 3 4"},      {2, 3, 1, 2, 4, "threaded 3"},  {2, 3, 0, 2, 4, "plain 3 4"},
      {0, 0, 0, 2, 4, nullptr},          {1, 3, 0, 2, 4, nullptr},       {0, 3, 0, 65, 130, nullptr},
      {0, 3, 0, 3, 4, nullptr},          {std::nullopt, 3, 0, 2, 4, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind.value_or(9)) + " mode " + std::to_string(c.mode) + " tokens " +
                 std::to_string(c.tokens));
    ShareLayer l;
    ASSERT_EQ(l.install(c.kind), std::nullopt);
    {
      auto store = l.cell->write();
      store->planning_mode = c.mode;
      store->threads_switch = c.threads;
    }
    // The ids become 1, 2, 3, 3 and so on: three distinct experts however many pairs there are,
    // hence "plain 3 4" for four pairs.
    std::vector<int64_t> ids(c.pairs, 3);
    ids[0] = 1;
    ids[1] = 2;
    DeviceBuffer dids = test::upload(ids), weights = *alloc_device_zeroed(c.pairs * 4);
    DeviceBuffer acts = *alloc_device_zeroed(c.tokens * 64 * 2), places = *alloc_device_zeroed(c.pairs * 8);
    ExpertsCall call{.ids = dids.ptr, .weights = weights.ptr, .activations = acts.ptr, .places = places.ptr,
                     .tokens = c.tokens, .pairs = c.pairs};
    std::vector<std::pair<uint64_t, uint64_t>> groups;
    ProductsFn products = [&](uint32_t phase, uint64_t g, uint64_t n, const ProductsInfo&) -> Status {
      // Only phase 0 is recorded, so each group appears once although the callback runs for later
      // phases too.
      if (phase == 0) groups.push_back({g, n});
      return std::nullopt;
    };
    ASSERT_EQ(prepare_layer_experts(*l.cell, 0, gpu().device, call, [] { return Status(); }, products), std::nullopt);
    if (c.road) {
      EXPECT_EQ(l.roads, std::vector<std::string>{c.road});
      EXPECT_TRUE(groups.empty());
    } else {
      EXPECT_TRUE(l.roads.empty());
      // Three distinct experts over two places: two groups, the step's places uploaded.
      EXPECT_EQ(groups, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 2}, {1, 2}}));
    }
    // The ids are read back to the host on either road, since the choice between them depends on
    // the experts chosen.
    EXPECT_GT(l.cell->read()->stats.readback_ms, 0.0);
    ASSERT_EQ(sync_stream(gpu().device), std::nullopt);  // the places upload lands before the buffers go
  }
}

TEST(PrepareLayerExperts, PairsOutsideTheGroupAndCallsWithoutExperts) {
  ShareLayer l;
  ASSERT_EQ(l.install(std::nullopt), std::nullopt);
  // The layer has experts 0 to 3, so 9 and -1 name none of them and their places become -1. Both
  // pairs of expert 2 share place 0, which gives 0, -1, -1, 0.
  DeviceBuffer ids = test::upload(std::vector<int64_t>{2, 9, -1, 2}), places = *alloc_device_zeroed(32);
  ExpertsCall call{.ids = ids.ptr, .places = places.ptr, .tokens = 2, .pairs = 4};
  int calls = 0;
  ProductsFn products = [&](uint32_t, uint64_t, uint64_t, const ProductsInfo&) -> Status {
    ++calls;
    return std::nullopt;
  };
  ASSERT_EQ(prepare_layer_experts(*l.cell, 0, gpu().device, call, [] { return Status(); }, products), std::nullopt);
  // One expert makes one group, and the callback runs for it in two phases.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(test::download<int64_t>(places.ptr, 4), (std::vector<int64_t>{0, -1, -1, 0}));
  DeviceBuffer none = test::upload(std::vector<int64_t>{7, -1});
  ExpertsCall empty{.ids = none.ptr, .places = places.ptr, .tokens = 1, .pairs = 2};
  ASSERT_EQ(prepare_layer_experts(*l.cell, 0, gpu().device, empty, [] { return Status(); }, products), std::nullopt);
  EXPECT_EQ(calls, 2);  // no valid id: products is not called
  // An unknown layer is an error even for a call without valid ids, so the layer is not skipped
  // silently.
  EXPECT_EQ(prepare_layer_experts(*l.cell, 5, gpu().device, empty, [] { return Status(); }, products).value_or(""),
            "no layer 5 in the expert cache");
  EXPECT_EQ(prepare_layer_experts(*new_expert_store(), 0, gpu().device, empty, [] { return Status(); }, products)
                .value_or(""),
            "the expert cache has no layers");
  // Lets the uploads of places still queued on the device's stream finish before the buffers they
  // write to are freed.
  ASSERT_EQ(sync_stream(gpu().device), std::nullopt);
}

}  // namespace
}  // namespace pelk
