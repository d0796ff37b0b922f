// Pinning a scattered layer's experts: the buffer's layout (data first, then tables, each part
// at a multiple of 64), the bytes copied, and the copy jobs' chunks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "weights/expert_files.h"
#include "sim.h"

namespace pelk {
namespace {

// Hands pin_pack_experts a layer whose addresses point into an ordinary vector, then compares the
// returned addresses, the bytes behind them and the simulator's live count with values worked out
// by hand. The copy-job test below needs no device, since run_copy_jobs moves bytes between two
// vectors.
class ExpertPin : public test::SimDeviceTest {};

TEST_F(ExpertPin, LayoutOfThreeExperts) {
  // Sizes below, at and just past a multiple of 64: the data take 1024, 64 and 128 bytes and end
  // at 1216; the tables take 64 each from there, so the buffer is 1216 + 3 * 64 = 1408 bytes.
  const std::vector<uint32_t> data_sizes{1000, 64, 65}, table_sizes{10, 20, 30};
  std::vector<uint8_t> source(2000);
  // Values wrap at 256, but the six pieces start on different ones (0, 232, 242, 50, 70, 135), so
  // swapped pieces fail the memcmp.
  std::iota(source.begin(), source.end(), uint8_t(0));
  LayerExperts e;
  e.mappings.push_back(std::make_shared<PackMapping>());  // addresses are absolute
  uint64_t at = 0;
  for (size_t k = 0; k < 3; ++k) {
    const uint64_t data = reinterpret_cast<uint64_t>(source.data() + at);
    const uint64_t table = reinterpret_cast<uint64_t>(source.data() + at + data_sizes[k]);
    at += data_sizes[k] + table_sizes[k];
    e.views.push_back({data, table, 0, 0, 1, 1});
    e.data_addrs.push_back(data);
    e.table_addrs.push_back(table);
    e.formats.push_back({1, 1});
    e.kinds.push_back(0);
  }
  e.data_sizes = data_sizes;
  e.table_sizes = table_sizes;
  e.place_data_bytes = 1024;
  e.place_table_bytes = 48;
  const auto allocations = sim.live();
  {
    auto pinned = pin_pack_experts(OffloadPack{}, 0, std::move(e));
    ASSERT_TRUE(pinned) << pinned.error();
    ASSERT_TRUE(pinned->pinned);
    EXPECT_EQ(pinned->pinned->bytes, 1408u);
    const auto base = reinterpret_cast<uint64_t>(pinned->pinned->ptr);
    const std::vector<uint64_t> data_at{0, 1024, 1088}, table_at{1216, 1280, 1344};
    at = 0;
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(pinned->views[k].data, base + data_at[k]);
      EXPECT_EQ(pinned->data_addrs[k], base + data_at[k]);
      EXPECT_EQ(pinned->table_addrs[k], base + table_at[k]);
      EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(base + data_at[k]), source.data() + at, data_sizes[k]));
      at += data_sizes[k];
      EXPECT_EQ(0, std::memcmp(reinterpret_cast<void*>(base + table_at[k]), source.data() + at, table_sizes[k]));
      at += table_sizes[k];
    }
    // The one mapping put in above must be let go once the bytes are copied.
    EXPECT_TRUE(pinned->mappings.empty());
    EXPECT_EQ(pinned->place_data_bytes, 1024u);
    EXPECT_EQ(sim.live(), allocations + 1);
  }
  EXPECT_EQ(sim.live(), allocations);
}

TEST_F(ExpertPin, AFailedAllocationReturnsItsText) {
  LayerExperts e;
  e.views.push_back({});
  e.data_sizes = {64};
  e.table_sizes = {64};
  // Null addresses: the failed allocation has to return before a byte is copied.
  e.data_addrs = {0};
  e.table_addrs = {0};
  sim.fail("cuMemHostAlloc", 1, 0);
  auto pinned = pin_pack_experts(OffloadPack{}, 0, std::move(e));
  sim.fail("cuMemHostAlloc", 0, 0);
  ASSERT_FALSE(pinned);
  EXPECT_NE(pinned.error().find("cuMemHostAlloc"), std::string::npos) << pinned.error();
}

TEST(CopyJobs, ChunksOfAtMostEight) {
  std::vector<uint8_t> from(80, 7), to(80, 0);
  for (uint64_t jobs : {1u, 6u, 80u}) {
    // `to` is not cleared, but the lists grow, so the larger rounds still meet bytes that are 0
    // until copied.
    std::vector<PinCopyJob> list;
    for (uint64_t j = 0; j < jobs; ++j) list.push_back({from.data() + j, to.data() + j, 1});
    EXPECT_EQ(run_copy_jobs(list, 8), jobs <= 8 ? jobs : 8u) << jobs;
    EXPECT_EQ(std::count(to.begin(), to.begin() + jobs, 7), int64_t(jobs));
  }
  EXPECT_EQ(run_copy_jobs({}, 8), 0u);
}

}  // namespace
}  // namespace pelk
