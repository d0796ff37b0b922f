// The Nemotron-H kernel set: the scan builder's argument array, the refusals every launcher makes
// before it launches, and on the simulated device the scan workspace's sizes and failures and which
// kernels a scan runs (from the census). What the kernels compute is checked against transformers
// in tests/e2e/test_kern_nemotron.py.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "gpu/kern_nh.h"
#include "sim_driver.h"

namespace pelk {
namespace {

// Tests the Nemotron-H launchers in three stages: argument layout, refusals, and real launches on
// a simulated device. The first tests need no device, as they compare pointer offsets and returned
// messages. The later ones share one device opened for the suite, size and fill buffers, launch,
// sync the stream and read back either the kernel census or the computed values. A Status that
// holds a string is a failure and an empty one is success, hence the ASSERT_FALSE around launches.
TEST(NhKernelSet, ScanBuilderPointsIntoTheRecordInKernelOrder) {
  ScanOutputArgs a;
  const LaunchArgs args = nh_scan_launch_args(a);
  const auto* base = reinterpret_cast<const char*>(&a);
  // The offsets follow the kernel's parameter order, not the record's: the second argument is the
  // 4-byte field at 56, behind all the 8-byte fields, and the third goes back to 8. Reordering
  // either the record or the builder shows up here.
  const std::vector<long> offsets = {0, 56, 8, 16, 24, 32, 40, 48, 60, 64, 68};
  ASSERT_EQ(args.size(), offsets.size());
  for (size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(static_cast<const char*>(args[i]) - base, offsets[i]) << i;
}

TEST(NhKernelSet, RefusalsComeBeforeAnyLaunch) {
  const NhKernels none;
  // Each row breaks one rule: 2048 channels in one group exceed 1024, zero groups give no group
  // size, and 100 channels over 3 groups leave a remainder of 1.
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

  // The same kind of limits for attention: 17 query heads on one key-value head, no key-value
  // heads at all, and 6 over 4, which leaves 2.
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

  // The workspace has a row count but no buffers, which is enough because the refusal compares
  // only 129 with 128.
  ScanWorkspace ws;
  ws.scan_rows = 128;
  MambaScanLaunch a;
  a.rows = 129;
  a.heads = 8;
  a.groups = 2;
  EXPECT_EQ(launch_ssm_scan(none, nullptr, ws, a), Status("129 rows in a scan that has buffers for 128"));
}

// The device is opened once and shared by the suite's tests, so state such as the kernel census
// and the allocation count carries over from test to test. That is why they reset the census or
// compare with a count taken beforehand.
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

// RTLD_NOLOAD only finds a library that is already in the process. The hooks therefore come from
// the same driver instance the engine calls, not from a second copy with its own counters.
void* simulated(const char* name) { return dlsym(dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD), name); }

unsigned long long device_allocations() {
  using Count = unsigned long long (*)(const char*);
  return reinterpret_cast<Count>(simulated("simgpu_count"))("device_allocations");
}

// Sizes grow with the rows divided by 128, rounded up. Per chunk a head takes 512 bytes in each of
// the first two buffers and 32768 in the states, and a group takes 65536. For 8 heads, 2 groups
// and 129 rows that is 2 chunks: 8192, 8192, 262144 and 524288.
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
    // The row count is kept as asked, not rounded up to whole chunks: 129 stays 129 although the
    // buffers would hold 256. Launches are refused against this number.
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
  // The workspace has four buffers. Failing the first leaves nothing to free, while failing the
  // third or fourth leaves two or three earlier ones that must be released.
  for (unsigned long long nth : {1ull, 3ull, 4ull}) {
    SCOPED_TRACE(nth);
    inject("cuMemAlloc", nth, 0);
    auto ws = alloc_scan_workspace(8, 2, 300);
    // Disarms the injected failure before anything else allocates, so that it can't reach the next
    // round or a later test.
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
  // With 4 heads and 2 groups conv_dim is 4 * 64 + 256 * 2 = 768 and width is 1536.
  const int32_t heads = 4, groups = 2, rows = 300, conv_dim = heads * 64 + 256 * groups, width = 2 * conv_dim;
  auto ws = alloc_scan_workspace(heads, groups, rows);
  auto xbc = alloc_device_zeroed(uint64_t(rows) * conv_dim * 2);
  auto dt = alloc_device_zeroed(uint64_t(rows) * width * 2);
  auto vectors = alloc_device_zeroed(3 * heads * 2);
  auto states = alloc_device_zeroed(heads * kSsmStateBytes);
  auto y = alloc_device_zeroed(uint64_t(rows) * heads * 64 * 2);
  ASSERT_TRUE(ws && xbc && dt && vectors && states && y);
  // One buffer holds three vectors of 4 16-bit values, so they start at bytes 0, 8 and 16.
  MambaScanLaunch a{xbc->ptr, conv_dim, dt->ptr, width, vectors->ptr, vectors->ptr + 2 * heads,
                    vectors->ptr + 4 * heads, states->ptr, y->ptr, 0, heads, groups};
  // The chunked path needs both the flag and more than one row. A single row runs pk_130 even when
  // chunks are asked for, and 300 rows run it when they are not.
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
    // The census adds up launches, so it is cleared for each case and read only after the stream
    // has been synced.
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

// A bf16 value is the upper half of a 32-bit float, so widening it is exact.
float f32_of(uint16_t v) {
  const uint32_t bits = uint32_t(v) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
// Rounds to nearest, ties to even. Adding 0x7FFF plus the lowest kept bit carries on a tie only if
// that bit is set: 0x3F808000 gives 0x3F80, while 0x3F818000 gives 0x3F82.
uint16_t bf16_of(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return uint16_t((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16);
}

// A failed upload marks the test as failed but still returns an empty buffer, since ASSERT can't
// be used in a function that returns a value.
DeviceBuffer upload(const std::vector<uint16_t>& v) {
  auto b = upload_device(v.data(), v.size() * 2);
  EXPECT_TRUE(b);
  return b ? std::move(*b) : DeviceBuffer();
}

// Launches are queued on the stream, so it is synced before the read; otherwise the buffer might
// not hold their results yet. The count n is in 16-bit values, not bytes.
std::vector<float> download(const Device& device, const DeviceBuffer& b, size_t n) {
  EXPECT_FALSE(sync_stream(device));
  std::vector<uint16_t> raw(n);
  EXPECT_FALSE(read_device_16(b, 0, raw));
  std::vector<float> out;
  for (uint16_t v : raw) out.push_back(f32_of(v));
  return out;
}

// The launchers' grids and argument orders on answers that need no reference: a convolution that
// keeps only the newest input, a norm of equal channels, and attention over values that are the
// same at every position of a key-value head.
TEST_F(NhDevice, LaunchersRunTheirKernelsOnTheLayoutsTheStepsUse) {
  if (!device_->module) GTEST_SKIP() << kNoKernelsMessage;
  auto k = load_nh_kernels(*device_);
  ASSERT_TRUE(k) << k.error();
  CUstream stream = device_->stream;

  // Convolution: weights (0, 0, 0, 1), no bias: SiLU of each input; the state keeps the last three.
  const int32_t channels = 300, rows = 4, stride = channels + 8;
  std::vector<uint16_t> input(rows * stride), w(channels * 4, 0), zeros(channels, 0), state(3 * channels, 0);
  for (int32_t t = 0; t < rows; ++t)
    for (int32_t c = 0; c < channels; ++c) input[t * stride + c] = bf16_of(0.01f * float(c) - 0.5f * float(t));
  for (int32_t c = 0; c < channels; ++c) w[c * 4 + 3] = bf16_of(1.0f);
  DeviceBuffer din = upload(input), dw = upload(w), db = upload(zeros), ds = upload(state);
  auto out = alloc_device_zeroed(rows * channels * 2);
  ASSERT_TRUE(out);
  ASSERT_FALSE(launch_pk_122(*k, stream, din.ptr, stride, dw.ptr, db.ptr, ds.ptr, out->ptr, rows, channels));
  const std::vector<float> conv = download(*device_, *out, rows * channels), kept = download(*device_, ds, 3 * channels);
  for (int32_t t = 0; t < rows; ++t)
    for (int32_t c = 0; c < channels; ++c) {
      const float x = f32_of(input[t * stride + c]);
      // Inputs reach almost 3, where neighbouring bf16 values lie 1/64 apart. Rounding alone can
      // cost about 0.008, just inside the tolerance.
      ASSERT_NEAR(conv[t * channels + c], x / (1 + std::exp(-x)), 1e-2) << t << " " << c;
      // After four rows the state holds input rows 1, 2 and 3, oldest first. They are plain
      // copies, so the comparison is exact.
      if (t >= 1) {
        ASSERT_EQ(kept[(t - 1) * channels + c], x);
      }
    }

  // Gated norm: every channel 1 gated by SiLU(20) is one value, so the norm leaves the weight.
  const uint32_t inner = 512, groups = 2, norm_rows = 3, z_stride = 1000;
  std::vector<uint16_t> y(norm_rows * inner, bf16_of(1.0f)), z(norm_rows * z_stride, bf16_of(20.0f)), weight(inner);
  for (uint32_t c = 0; c < inner; ++c) weight[c] = bf16_of(0.5f + 0.001f * float(c));
  DeviceBuffer dy = upload(y), dz = upload(z), dnw = upload(weight);
  ASSERT_FALSE(launch_gated_norm(*k, stream, dy.ptr, dz.ptr, int32_t(z_stride), dnw.ptr, inner, groups, norm_rows,
                                 1e-5f));
  const std::vector<float> normed = download(*device_, dy, norm_rows * inner);
  for (uint32_t i = 0; i < norm_rows * inner; ++i) ASSERT_NEAR(normed[i], f32_of(weight[i % inner]), 4e-3) << i;

  // Attention: 4 query heads over 2 key-value heads; three prompt rows at positions 0, 1, 2 whose
  // values are 1.5 (head 0) and -2 (head 1), then one decode row at position 3 with the same.
  const int32_t heads = 4, kv = 2, width = (heads + 2 * kv) * 128, capacity = 8;
  std::vector<uint16_t> qkv(4 * width);
  for (int32_t t = 0; t < 4; ++t)
    for (int32_t i = 0; i < width; ++i) {
      const int32_t head = i / 128;
      qkv[t * width + i] = head < heads + kv ? bf16_of(std::sin(0.37f * float(i + 7 * t)))
                                             : bf16_of(head == heads + kv ? 1.5f : -2.0f);
    }
  const int32_t positions[8] = {0, 1, 2, 3, 0, 0, 0, 0};
  DeviceBuffer dqkv = upload(qkv);
  auto dpos = upload_device(positions, sizeof positions);
  // Each position and key-value head takes 512 bytes: 128 16-bit key values, then 128 for the
  // value.
  auto cache = alloc_device_zeroed(uint64_t(capacity) * kv * 512);
  auto partials = alloc_device_zeroed(heads * kNhPartialsBytesPerHead);
  auto attn = alloc_device_zeroed(heads * 128 * 2);
  ASSERT_TRUE(dpos && cache && partials && attn);
  ASSERT_FALSE(launch_pk_124(*k, stream, dqkv.ptr, width, dpos->ptr, cache->ptr, 3, heads, kv));
  // Row 3 starts 3 * 1024 * 2 = 6144 bytes into the buffer, and its position is the fourth int32,
  // 12 bytes in.
  const CUdeviceptr decode_row = dqkv.ptr + 3 * width * 2, decode_position = dpos->ptr + 12;
  ASSERT_FALSE(launch_pk_124(*k, stream, decode_row, width, decode_position, cache->ptr, 1, heads, kv));
  const std::vector<float> written = download(*device_, *cache, capacity * kv * 256);
  for (int32_t p = 0; p < capacity; ++p)
    for (int32_t j = 0; j < kv; ++j)
      for (int32_t d = 0; d < 128; ++d) {
        // For position 3 and head 1 this gives (3 * 2 + 1) * 256 = 1792. Positions 4 to 7 were
        // never written and must still be zero.
        const size_t at = (size_t(p) * kv + j) * 256;
        ASSERT_EQ(written[at + d], p < 4 ? f32_of(qkv[p * width + (heads + j) * 128 + d]) : 0.0f) << p;
        ASSERT_EQ(written[at + 128 + d], p < 4 ? (j == 0 ? 1.5f : -2.0f) : 0.0f) << p;
      }
  // Runs after the decode row has been added to the cache. The queries and keys vary, but
  // attention weights sum to 1, so averaging equal values gives that value back.
  ASSERT_FALSE(launch_decode_attention(*k, stream, decode_row, width, cache->ptr, decode_position, heads, kv,
                                       partials->ptr, attn->ptr));
  const std::vector<float> att = download(*device_, *attn, heads * 128);
  // Query heads 0 and 1 share key-value head 0, and heads 2 and 3 share head 1. Both 1.5 and -2
  // are exact in bf16, so equality can be asked for.
  for (int32_t i = 0; i < heads * 128; ++i) ASSERT_EQ(att[i], i / 128 < 2 ? 1.5f : -2.0f) << i;
}

}  // namespace
}  // namespace pelk
