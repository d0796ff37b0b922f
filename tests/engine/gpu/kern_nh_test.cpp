// The Nemotron-H kernel set: the scan builder's argument array, the refusals every launcher makes
// before it launches, and on the simulated device the scan workspace's sizes and failures and which
// kernels a scan runs (from the census). What the kernels compute is checked against transformers
// in tests/e2e/test_kern_nemotron.py.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <map>
#include <vector>

#include "gpu/kern_nh.h"
#include "sim_driver.h"

namespace pelk {
namespace {

TEST(NhKernelSet, ScanBuilderPointsIntoTheRecordInKernelOrder) {
  ScanOutputArgs a;
  const LaunchArgs args = nh_scan_launch_args(a);
  const auto* base = reinterpret_cast<const char*>(&a);
  const std::vector<long> offsets = {0, 56, 8, 16, 24, 32, 40, 48, 60, 64, 68};
  ASSERT_EQ(args.size(), offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(static_cast<const char*>(args[i]) - base, offsets[i]) << i;
}

TEST(NhKernelSet, RefusalsComeBeforeAnyLaunch) {
  const NhKernels none;
  struct Norm {
    uint32_t inner, groups;
    const char* want;
  } norms[] = {
      {2048, 1, "a gated norm of 2048 channels in 1 groups: not supported"},  // groups of more than 1024
      {512, 0, "a gated norm of 512 channels in 0 groups: not supported"},
      {100, 3, "a gated norm of 100 channels in 3 groups: not supported"},
  };
  for (const Norm& n : norms)
    EXPECT_EQ(launch_gated_norm(none, nullptr, 0, 0, 0, 0, n.inner, n.groups, 1, 1e-5f), Status(n.want));

  struct Heads {
    int32_t heads, kv;
    const char* want;
  } heads[] = {
      {17, 1, "17 query heads over 1 key-value heads: not supported"},  // a group of 17
      {4, 0, "4 query heads over 0 key-value heads: not supported"},
      {6, 4, "6 query heads over 4 key-value heads: not supported"},
  };
  for (const Heads& h : heads)
    EXPECT_EQ(launch_decode_attention(none, nullptr, 0, 0, 0, 0, h.heads, h.kv, 0, 0), Status(h.want));

  ScanWorkspace ws;
  ws.scan_rows = 128;
  MambaScanLaunch a;
  a.rows = 129;
  a.heads = 8;
  a.groups = 2;
  EXPECT_EQ(launch_ssm_scan(none, nullptr, ws, a), Status("129 rows in a scan that has buffers for 128"));
}

class NhDevice : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = open_device(0);
    ASSERT_TRUE(d) << d.error();
    device_ = new Device(std::move(*d));
  }
  static Device* device_;
};
Device* NhDevice::device_ = nullptr;

void* simulated(const char* name) { return dlsym(dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD), name); }

unsigned long long device_allocations() {
  using Count = unsigned long long (*)(const char*);
  return reinterpret_cast<Count>(simulated("simgpu_count"))("device_allocations");
}

TEST_F(NhDevice, ScanWorkspaceSizesByChunksOf128Rows) {
  struct Case {
    uint64_t heads, groups, rows;
    std::vector<uint64_t> want;
  } cases[] = {
      {128, 8, 512, {262144, 262144, 2097152, 16777216}},  // 4 chunks
      {8, 2, 1, {4096, 4096, 131072, 262144}},             // 1 and 128 rows: one chunk
      {8, 2, 128, {4096, 4096, 131072, 262144}},
      {8, 2, 129, {8192, 8192, 262144, 524288}},  // two
      {0, 0, 300, {1, 1, 1, 1}},                  // never less than a byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    auto ws = alloc_scan_workspace(c.heads, c.groups, c.rows);
    ASSERT_TRUE(ws) << ws.error();
    EXPECT_EQ(ws->scan_rows, c.rows);
    EXPECT_EQ((std::vector<uint64_t>{ws->per_head_a.bytes, ws->per_head_b.bytes, ws->per_group.bytes,
                                     ws->per_head_states.bytes}),
              c.want);
    EXPECT_NE(ws->per_head_states.ptr, 0u);
  }
}

TEST_F(NhDevice, AFailedAllocationFreesTheWorkspacesBuffers) {
  using Fail = void (*)(const char*, unsigned long long, int);
  auto inject = reinterpret_cast<Fail>(simulated("simgpu_fail"));
  ASSERT_NE(inject, nullptr);
  const unsigned long long before = device_allocations();
  for (unsigned long long nth : {1ull, 3ull, 4ull}) {
    SCOPED_TRACE(nth);
    inject("cuMemAlloc", nth, 0);
    auto ws = alloc_scan_workspace(8, 2, 300);
    inject("cuMemAlloc", 0, 0);
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().find("cuMemAlloc"), std::string::npos) << ws.error();
    EXPECT_EQ(device_allocations(), before);
  }
}

TEST_F(NhDevice, OneRowRunsTheRecurrentScanAndSeveralTheFiveChunkedKernels) {
  if (!device_->module) GTEST_SKIP() << kNoKernelsMessage;
  auto k = load_nh_kernels(*device_);
  ASSERT_TRUE(k) << k.error();
  const int32_t heads = 4, groups = 2, rows = 300, conv_dim = heads * 64 + 256 * groups, width = 2 * conv_dim;
  auto ws = alloc_scan_workspace(heads, groups, rows);
  auto xbc = alloc_device_zeroed(uint64_t(rows) * conv_dim * 2);
  auto dt = alloc_device_zeroed(uint64_t(rows) * width * 2);
  auto vectors = alloc_device_zeroed(3 * heads * 2);
  auto states = alloc_device_zeroed(heads * kSsmStateBytes);
  auto y = alloc_device_zeroed(uint64_t(rows) * heads * 64 * 2);
  ASSERT_TRUE(ws && xbc && dt && vectors && states && y);
  MambaScanLaunch a{xbc->ptr, conv_dim, dt->ptr, width, vectors->ptr, vectors->ptr + 2 * heads,
                    vectors->ptr + 4 * heads, states->ptr, y->ptr, 0, heads, groups};
  const std::map<std::string, uint64_t> recurrent = {{"pk_130", 1}};
  const std::map<std::string, uint64_t> five = {
      {"pk_125", 1}, {"pk_126", 1}, {"pk_128", 1}, {"pk_127", 1}, {"pk_129", 1}};
  struct Case {
    int32_t rows;
    bool chunked;
    const std::map<std::string, uint64_t>& want;
  } cases[] = {{1, true, recurrent}, {2, true, five}, {rows, true, five}, {rows, false, recurrent}, {1, false, recurrent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << (c.chunked ? " chunked" : " recurrent"));
    a.rows = c.rows;
    reset_kernel_census();
    Status s = launch_nh_scan(*k, device_->stream, *ws, c.chunked, a);
    ASSERT_FALSE(s) << *s;
    ASSERT_FALSE(sync_stream(*device_));
    std::map<std::string, uint64_t> ran;
    for (const CensusEntry& e : take_kernel_census()) ran[e.name] = e.launches;
    EXPECT_EQ(ran, c.want);
  }
  a.rows = rows + 1;
  EXPECT_EQ(launch_nh_scan(*k, device_->stream, *ws, true, a), Status("301 rows in a scan that has buffers for 300"));
}

}  // namespace
}  // namespace pelk
