// The device layer on the simulated device: memory and its bounds, failures half-way through a
// set-up, streams and events, graph capture and replay, kernel lookup, launch and census.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>

#include "gpu/dev.h"
#include "packer/pack.h"
#include "sim_driver.h"

// Drives the device layer through one Device that the fixture opens once and the tests share, and
// checks it against counters and injected failures in the simulated driver. Tests compare those
// counters before and after an action, since they are shared by the whole process. Tests that
// launch kernels first check that both the engine's module and a separate test module are loaded,
// and skip otherwise. Results of kernels are read back only after a stream or event
// synchronisation, and compared with host arithmetic or with a second run on the device.
extern "C" const unsigned char pelk_test_kernel_image[] __attribute__((weak));

namespace pelk {
namespace {

// The simulator's own controls, found in the driver library the table loaded.
struct Sim {
  // Arms a failure of the nth call of the named driver function; the tests pass 0 as nth to disarm
  // it. With 0 as the last argument the allocation calls report out of memory, and the other calls
  // used here report unknown error.
  void (*fail)(const char*, unsigned long long, int) = nullptr;
  unsigned long long (*count)(const char*) = nullptr;
  // RTLD_NOLOAD gives a handle only if the library is already in the process, so a Sim has to be
  // made after open_device. If the library or one of its symbols is absent the pointers stay null,
  // which SetUpTestSuite turns into a failed assertion.
  Sim() {
    void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return;
    fail = reinterpret_cast<decltype(fail)>(dlsym(lib, "simgpu_fail"));
    count = reinterpret_cast<decltype(count)>(dlsym(lib, "simgpu_count"));
  }
};

class DevTest : public ::testing::Test {
 protected:
  // The device is opened before the Sim is made, because Sim finds only a driver that is already
  // loaded. A failed assertion returns at once, leaving device_ null if the opening failed.
  static void SetUpTestSuite() {
    if (device_) return;  // the device lives as long as the process, as in the engine
    auto d = open_device(0);
    ASSERT_TRUE(d) << d.error();
    device_ = new Device(std::move(*d));
    sim_ = new Sim;
    ASSERT_TRUE(sim_->fail && sim_->count) << "the tests need the simulated driver (build/sim/libcuda.so.1)";
  }
  static Device* device_;
  static Sim* sim_;
  // Counts allocations and not bytes, on the device and in pinned host memory together. Events
  // have their own counter and are not part of this sum.
  unsigned long long live() { return sim_->count("device_allocations") + sim_->count("host_allocations"); }
};
Device* DevTest::device_ = nullptr;
Sim* DevTest::sim_ = nullptr;

TEST_F(DevTest, OpensTheConfiguredDevice) {
  EXPECT_EQ(device_->name, "NVIDIA GeForce RTX 3090");
  EXPECT_EQ(device_->major, 8);
  EXPECT_EQ(device_->minor, 6);
  EXPECT_EQ(device_->sm_count, 82);
  EXPECT_EQ(device_->total_memory, uint64_t(24) << 30);
  EXPECT_NE(device_->stream, nullptr);
  // The module is null exactly when the build carries no kernel image, and opening still succeeds
  // then; the kernel tests rely on this to skip.
  EXPECT_EQ(device_->module != nullptr, !kernel_image().empty());
  EXPECT_EQ(open_device(5).error(), "cuDeviceGet: invalid device ordinal (101)");
  auto mem = get_mem_info();
  ASSERT_TRUE(mem) << mem.error();
  EXPECT_EQ(mem->second, uint64_t(24) << 30);
  EXPECT_LE(mem->first, mem->second);
}

// A transfer is allowed when offset plus length is at most the buffer's size. Five 16-bit values
// at offset 6 end at 6 + 10 = 16 and pass; six would end at 18 and are refused. A read at offset
// 16 is refused too, as it would start at the end.
TEST_F(DevTest, BoundsOfHostReadsAndWrites) {
  auto empty = alloc_device(0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->bytes, 0u);
  // An empty buffer still has a non-null address, so callers cannot use the pointer to tell
  // whether it holds bytes.
  EXPECT_NE(empty->ptr, 0u);
  EXPECT_EQ(write_device_bytes(*empty, "", 0), std::nullopt);
  uint16_t one[1];
  EXPECT_EQ(read_device_16(*empty, 0, one), "a read of 2 bytes at 0, past the buffer's 0");

  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = uint8_t(i);
  auto b = upload_device(bytes, 16);
  ASSERT_TRUE(b) << b.error();
  uint16_t five[5];
  ASSERT_EQ(read_device_16(*b, 6, five), std::nullopt);
  // Bytes are joined in little-endian order: the pair at offset 6 is 6 and 7, giving 6 + 7 * 256 =
  // 1798.
  EXPECT_EQ(five[0], 6 | 7 << 8);
  EXPECT_EQ(five[4], 14 | 15 << 8);
  uint16_t six[6];
  EXPECT_EQ(read_device_16(*b, 6, six), "a read of 12 bytes at 6, past the buffer's 16");
  uint32_t five32[5] = {};
  EXPECT_EQ(write_device_32(*b, five32), "a write of 20 bytes at 0, past the buffer's 16");
  uint32_t word[1];
  ASSERT_EQ(read_device_32_at(*b, 12, word), std::nullopt);
  EXPECT_EQ(word[0], 0x0f0e0d0cu);
  EXPECT_EQ(read_device_32_at(*b, 16, word), "a read of 4 bytes at 16, past the buffer's 16");
  uint64_t two[2];
  ASSERT_EQ(read_device_64(*b, two), std::nullopt);
  EXPECT_EQ(two[1], 0x0f0e0d0c0b0a0908ull);

  auto grid = alloc_device_2d(3, 5);
  ASSERT_TRUE(grid);
  // The two-dimensional allocation takes two bytes an element: 3 * 5 * 2 = 30.
  EXPECT_EQ(grid->bytes, 30u);
}

TEST_F(DevTest, ZeroedAllocationTooLargeLeavesNothing) {
  unsigned long long before = live();
  // 64 GiB cannot fit in the 24 GiB device, so the allocation itself fails before there is
  // anything to zero. The cast comes before the shift because the value does not fit in an int.
  auto b = alloc_device_zeroed(uint64_t(64) << 30);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "cuMemAlloc: out of memory (2)");
  EXPECT_EQ(live(), before);
}

// A set-up of several allocations and their first writes, as a loader makes them.
struct SetUp {
  // Each member owns what is moved into it. When make_set_up returns early, the destruction of the
  // half-filled SetUp is what has to give back the earlier steps.
  DeviceBuffer weights, zeroed, grid;
  PinnedBuffer staging;
  Event done;
};
// The order of the steps is part of the test: the cases below name the nth call of a driver
// function, so the third cuMemAlloc is the one for grid. Adding, removing or moving a step shifts
// these numbers.
Result<SetUp, std::string> make_set_up() {
  SetUp s;
  std::vector<uint8_t> host(4096, 7);
  auto w = upload_device(host.data(), host.size());
  if (!w) return err(w.error());
  s.weights = std::move(*w);
  auto z = alloc_device_zeroed(1000);
  if (!z) return err(z.error());
  s.zeroed = std::move(*z);
  auto g = alloc_device_2d(16, 16);
  if (!g) return err(g.error());
  s.grid = std::move(*g);
  auto p = alloc_pinned(1 << 20);
  if (!p) return err(p.error());
  s.staging = std::move(*p);
  auto e = create_event();
  if (!e) return err(e.error());
  s.done = std::move(*e);
  return s;
}

TEST_F(DevTest, FailureAtEveryStepOfASetUpLeavesNothingAllocated) {
  struct Case {
    const char* call;
    unsigned nth;
    const char* error;
  };
  const Case cases[] = {
      {"cuMemAlloc", 1, "cuMemAlloc: out of memory (2)"},
      {"cuMemcpyHtoD", 1, "cuMemcpyHtoD: unknown error (999)"},
      {"cuMemAlloc", 2, "cuMemAlloc: out of memory (2)"},
      {"cuMemsetD8", 1, "cuMemsetD8: unknown error (999)"},
      {"cuStreamSynchronize", 2, "cuStreamSynchronize: unknown error (999)"},
      {"cuMemAlloc", 3, "cuMemAlloc: out of memory (2)"},
      {"cuMemHostAlloc", 1, "cuMemHostAlloc: out of memory (2)"},
      {"cuEventCreate", 1, "cuEventCreate: unknown error (999)"},
  };
  // Both baselines are taken once, before the loop, so something left behind by one case would
  // show in that case and in those after it.
  unsigned long long before = live();
  unsigned long long events = sim_->count("events");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    sim_->fail(c.call, c.nth, 0);
    auto s = make_set_up();
    // Disarmed before the assertions, so that a failure which was not reached cannot strike a
    // later case or test.
    sim_->fail(c.call, 0, 0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(live(), before);
    EXPECT_EQ(sim_->count("events"), events);
  }
  auto whole = make_set_up();
  ASSERT_TRUE(whole) << whole.error();
  // Three device buffers and one pinned buffer make four; the event is not counted by live().
  EXPECT_EQ(live(), before + 4);
}

TEST_F(DevTest, ReleasesWithoutAnythingToReleaseCallNothing) {
  // The simulator also counts calls by driver function name. Comparing calls and not only live
  // objects matters here, because a needless release with an invalid handle could fail without
  // changing the number of objects.
  unsigned long long exec_destroys = sim_->count("cuGraphExecDestroy");
  unsigned long long frees = sim_->count("cuMemFree");
  CudaGraph never;
  drop_graph(never);
  free_device_if(false, 1234);
  std::optional<DeviceBuffer> none;
  drop_device_buffer(none);
  EXPECT_EQ(sim_->count("cuGraphExecDestroy"), exec_destroys);
  EXPECT_EQ(sim_->count("cuMemFree"), frees);
}

TEST_F(DevTest, DriverErrorTexts) {
  EXPECT_EQ(check_cuda("cuMemAlloc", 0), std::nullopt);
  EXPECT_EQ(check_cuda("cuMemAlloc", 2), "cuMemAlloc: out of memory (2)");
  // A code without a known text falls back to one made from the number, and the number in brackets
  // is still added, so it appears twice.
  EXPECT_EQ(check_cuda("cuLaunchKernel", 12345), "cuLaunchKernel: CUDA error 12345 (12345)");
  std::atomic<int> loaded{0};
  std::vector<std::thread> threads;
  // Four threads ask for the driver at once. Each must get it, while cuInit must have run a single
  // time in the whole process, counting the opening in SetUpTestSuite.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { loaded += driver() ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loaded, 4);
  EXPECT_EQ(sim_->count("cuInit"), 1u);
}

// ---- kernels -----------------------------------------------------------------------------------

struct TestKernels {
  CUmodule module = nullptr;
};
// The image is a weak symbol, so its address is null when nothing defines it, and the result is
// then a null module. The static is initialised on the first call only, so a failed load is not
// tried again. Loading needs a current context, hence the first call has to come after the device
// is opened.
CUmodule test_module() {
  static CUmodule m = [] {
    CUmodule mod = nullptr;
    if (!pelk_test_kernel_image) return mod;
    auto d = driver();
    if (d && (*d)->cuModuleLoadData(&mod, pelk_test_kernel_image) != 0) mod = nullptr;
    return mod;
  }();
  return m;
}

// A macro and not a function, because GTEST_SKIP returns from the function it is written in: a
// helper would only leave itself and the test would go on.
#define NEED_KERNELS()                                                          \
  if (!device_->module || !test_module()) GTEST_SKIP() << kNoKernelsMessage;

// Runs pk_187 over `rows` rows of `width`, on the device stream, and returns the output bits.
std::vector<uint16_t> rms_norm_on_device(const Device& dev, CUfunction k, const std::vector<uint16_t>& x,
                                         const std::vector<uint16_t>& w, unsigned rows, unsigned width) {
  auto dx = upload_device(x.data(), x.size() * 2);
  auto dw = upload_device(w.data(), w.size() * 2);
  auto dy = alloc_device_zeroed(x.size() * 2);
  EXPECT_TRUE(dx && dw && dy);
  float eps = 1e-6f;
  // LaunchArgs holds the addresses of the arguments and not their values, so dx, dw, dy, width and
  // eps must stay alive until launch_kernel has read them.
  LaunchArgs args{&dx->ptr, &dw->ptr, &dy->ptr, &width, &eps};
  // The block is the width rounded up to a multiple of 32, and at most 1024 threads: width 1 gives
  // 32, 100 gives 128, and 4096 gives 1024, where a thread has to handle several elements.
  unsigned block = width < 1024 ? (width + 31) / 32 * 32 : 1024;
  EXPECT_EQ(launch_kernel(k, rows, 1, 1, block, 1, 1, 0, dev.stream, args), std::nullopt);
  // The launch is asynchronous; without this wait the read could find the zeros that dy started
  // with.
  EXPECT_EQ(sync_stream(dev), std::nullopt);
  std::vector<uint16_t> y(x.size());
  EXPECT_EQ(read_device_16(*dy, 0, y), std::nullopt);
  return y;
}

TEST_F(DevTest, RmsNormMatchesAFloatReference) {
  NEED_KERNELS();
  auto k = get_kernel(device_->module, "pk_187");
  ASSERT_TRUE(k) << k.error();
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  // The widths cover a single element, one that is not a multiple of 32, exactly one full block,
  // and four times a full block.
  for (unsigned width : {1u, 100u, 1024u, 4096u}) {
    SCOPED_TRACE(width);
    unsigned rows = 3;
    std::vector<uint16_t> x(rows * width), w(width);
    for (auto& v : x) v = f32_to_bf16_rne(normal(rng) * 3.0f);
    for (auto& v : w) v = f32_to_bf16_rne(1.0f + 0.1f * normal(rng));
    auto y = rms_norm_on_device(*device_, *k, x, w, rows, width);
    for (unsigned r = 0; r < rows; ++r) {
      double ss = 0;
      for (unsigned i = 0; i < width; ++i) ss += double(bf16_to_f32(x[r * width + i])) * bf16_to_f32(x[r * width + i]);
      // The reference divides each row by the root of its mean square plus eps and multiplies by
      // the weight. At width 1 this gives nearly plus or minus the weight, whatever x is.
      double scale = 1.0 / std::sqrt(ss / width + 1e-6);
      for (unsigned i = 0; i < width; ++i) {
        double want = bf16_to_f32(x[r * width + i]) * scale * bf16_to_f32(w[i]);
        // Rounding to bf16, with its 8 significant bits, can alone cost about 0.4 percent, so the
        // check allows 1 percent plus 0.001 for results near zero.
        ASSERT_NEAR(bf16_to_f32(y[r * width + i]), want, std::abs(want) * 1e-2 + 1e-3) << r << "," << i;
      }
    }
  }
}

TEST_F(DevTest, CapturedGraphReplaysToTheResultOfDirectLaunches) {
  NEED_KERNELS();
  auto k = get_kernel(device_->module, "pk_190");
  ASSERT_TRUE(k) << k.error();
  unsigned rows = 2, width = 256;
  std::vector<uint16_t> r0(rows * width), delta(rows * width), w(width);
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (auto& v : r0) v = f32_to_bf16_rne(normal(rng));
  for (auto& v : delta) v = f32_to_bf16_rne(normal(rng));
  for (auto& v : w) v = f32_to_bf16_rne(1.0f + 0.1f * normal(rng));

  // Three steps of (residual += delta; normed = norm(residual)), then normed copied aside.
  auto run = [&](bool captured) {
    auto res = upload_device(r0.data(), r0.size() * 2);
    auto dd = upload_device(delta.data(), delta.size() * 2);
    auto dw = upload_device(w.data(), w.size() * 2);
    auto normed = alloc_device(r0.size() * 2);
    auto aside = alloc_device(r0.size() * 2);
    float eps = 1e-5f;
    // The same closure is used for both paths: called directly it submits the work, called by
    // capture_graph it records it. Both paths therefore issue identical commands in the same
    // order.
    auto step = [&]() -> Status {
      if (Status e = memset_async(normed->ptr, normed->bytes, device_->stream)) return e;
      LaunchArgs args{&res->ptr, &dd->ptr, &dw->ptr, &normed->ptr, &width, &eps};
      // The residual is updated in place, so each launch depends on the one before it. A launch
      // that is lost, repeated or moved past the copy would change the outputs compared at the
      // end.
      for (int i = 0; i < 3; ++i)
        if (Status e = launch_kernel(*k, rows, 1, 1, width, 1, 1, 0, device_->stream, args)) return e;
      return copy_device_async(aside->ptr, normed->ptr, normed->bytes, device_->stream);
    };
    if (captured) {
      // The graph keeps the device addresses seen during the capture, so the buffers must live
      // until the replay has finished; the synchronisation below ensures that before run returns.
      auto g = capture_graph(device_->stream, step);
      EXPECT_TRUE(g) << g.error();
      // Nothing ran during the capture.
      std::vector<uint16_t> untouched(r0.size());
      EXPECT_EQ(read_device_16(*res, 0, untouched), std::nullopt);
      EXPECT_EQ(untouched, r0);
      EXPECT_EQ(launch_graph(*g, device_->stream), std::nullopt);
    } else {
      EXPECT_EQ(step(), std::nullopt);
    }
    EXPECT_EQ(sync_stream(*device_), std::nullopt);
    std::vector<uint16_t> out(r0.size()), residual(r0.size());
    EXPECT_EQ(read_device_16(*aside, 0, out), std::nullopt);
    EXPECT_EQ(read_device_16(*res, 0, residual), std::nullopt);
    // The residual is appended to the normed output, so one comparison covers both. The first 2 *
    // 256 = 512 values are the output and the rest the residual.
    out.insert(out.end(), residual.begin(), residual.end());
    return out;
  };
  auto direct = run(false);
  auto replayed = run(true);
  EXPECT_EQ(direct, replayed);
  // Guards against two runs that agree because neither did anything: the residual must differ from
  // its starting values.
  EXPECT_NE(std::vector<uint16_t>(direct.begin() + rows * width, direct.end()), r0);
}

TEST_F(DevTest, SynchronisingInsideACaptureFails) {
  auto s = create_stream();
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(begin_capture(s->handle), std::nullopt);
  auto d = driver();
  // The forbidden call is refused with 900 and also spoils the capture, which is why ending it
  // then reports 901 and yields no graph.
  EXPECT_EQ(check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(s->handle)),
            "cuStreamSynchronize: operation not permitted when stream is capturing (900)");
  auto g = end_capture(s->handle, std::nullopt);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), "cuStreamEndCapture: operation failed due to a previous error during capture (901)");
  // The stream works normally again afterwards.
  EXPECT_EQ(check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(s->handle)), std::nullopt);
  // An absolute count, so it also requires that graphs captured by earlier tests have been
  // released.
  EXPECT_EQ(sim_->count("graphs"), 0u);
}

TEST_F(DevTest, EventsReportNotReadyUntilTheStreamGetsThere) {
  NEED_KERNELS();
  CUfunction wait = nullptr;
  auto d = driver();
  ASSERT_EQ((*d)->cuModuleGetFunction(&wait, test_module(), "pt_wait_for_host"), 0);
  auto flag = alloc_device_zeroed(8);
  auto s1 = create_stream();
  auto s2 = create_stream();
  auto ev = create_event();
  auto later = create_event();
  ASSERT_TRUE(flag && s1 && s2 && ev && later);
  // The 8-byte buffer holds two 32-bit words: the first is the flag the host sets to let the
  // kernel go, the second is the kernel's `done`.
  CUdeviceptr done = flag->ptr + 4;
  LaunchArgs args{&flag->ptr, &done};
  ASSERT_EQ(launch_kernel(wait, 1, 1, 1, 1, 1, 1, 0, s1->handle, args), std::nullopt);
  ASSERT_EQ(record_event(*ev, s1->handle), std::nullopt);
  // s2 waits for the event, then clears `done`; so `done` ends at 0 only if the wait held.
  ASSERT_EQ(check_cuda("cuStreamWaitEvent", (*d)->cuStreamWaitEvent(s2->handle, ev->handle, 0)), std::nullopt);
  ASSERT_EQ(memset_async(done, 4, s2->handle), std::nullopt);
  ASSERT_EQ(record_event(*later, s2->handle), std::nullopt);
  // Leaves time for a stream that ignored the wait to run ahead, so the two not-ready checks mean
  // something.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ((*d)->cuEventQuery(ev->handle), kCudaNotReady);
  EXPECT_EQ((*d)->cuEventQuery(later->handle), kCudaNotReady);
  float ms = 0;
  EXPECT_EQ(check_cuda("cuEventElapsedTime", (*d)->cuEventElapsedTime(&ms, ev->handle, later->handle)),
            "cuEventElapsedTime: device not ready (600)");
  int one = 1;
  std::memcpy(reinterpret_cast<void*>(flag->ptr), &one, 4);  // device memory is host memory here
  // Waiting for `later` is enough for both events: s2 could reach it only after `ev` had completed
  // on s1.
  ASSERT_EQ((*d)->cuEventSynchronize(later->handle), 0);
  EXPECT_EQ((*d)->cuEventQuery(ev->handle), 0);
  EXPECT_EQ((*d)->cuEventElapsedTime(&ms, ev->handle, later->handle), 0);
  EXPECT_GE(ms, 0.0f);
  uint32_t words[2];
  ASSERT_EQ(read_device_32(*flag, words), std::nullopt);
  EXPECT_EQ(words[1], 0u);
}

TEST_F(DevTest, StreamsOfSeveralThreadsKeepTheirOwnOrder) {
  NEED_KERNELS();
  auto k = get_kernel(device_->module, "pk_187");
  ASSERT_TRUE(k);
  unsigned rows = 64, width = 128;
  std::vector<uint16_t> x(rows * width), w(width, f32_to_bf16_rne(1.0f));
  // The values run from -8 to 8 in whole steps, which bf16 holds exactly, so the input adds no
  // rounding of its own.
  for (size_t i = 0; i < x.size(); ++i) x[i] = f32_to_bf16_rne(float(i % 17) - 8.0f);
  auto want = rms_norm_on_device(*device_, *k, x, w, rows, width);
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      auto d = driver();
      CUcontext ctx = nullptr;
      (*d)->cuDevicePrimaryCtxRetain(&ctx, 0);  // a copy thread makes the context current itself
      (*d)->cuCtxSetCurrent(ctx);
      auto s = create_stream();
      auto dx = upload_device(x.data(), x.size() * 2);
      auto dw = upload_device(w.data(), w.size() * 2);
      auto dy = alloc_device(x.size() * 2);
      auto out = alloc_pinned(x.size() * 2);
      // A thread whose set-up fails leaves without adding to `same`, so the final comparison with
      // 4 reports it.
      if (!s || !dx || !dw || !dy || !out) return;
      float eps = 1e-6f;
      LaunchArgs args{&dx->ptr, &dw->ptr, &dy->ptr, &width, &eps};
      bool ok = true;
      for (int round = 0; round < 10; ++round) {
        // The output is cleared in each round, so a right answer left from the round before cannot
        // hide a launch that is missing or out of order. The clear, launch and copy rely on the
        // stream's order alone; the host waits only once, before comparing.
        ok &= !memset_async(dy->ptr, dy->bytes, s->handle);
        ok &= !launch_kernel(*k, rows, 1, 1, width, 1, 1, 0, s->handle, args);
        ok &= !copy_to_host_async(out->ptr, dy->ptr, dy->bytes, s->handle);
        ok &= !check_cuda("cuStreamSynchronize", (*d)->cuStreamSynchronize(s->handle));
        ok &= std::memcmp(out->ptr, want.data(), want.size() * 2) == 0;
      }
      same += ok;
      (*d)->cuDevicePrimaryCtxRelease_v2(0);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, 4);
}

TEST_F(DevTest, AThreadWithoutAContextIsRefused) {
  std::string error;
  // A current context belongs to a thread, so the one set on the main thread does not help here.
  // The join comes before `error` is read.
  std::thread([&] { error = alloc_device(16).error(); }).join();
  EXPECT_EQ(error, "cuMemAlloc: invalid device context (201)");
}

TEST_F(DevTest, KernelLookupAndLaunchChecks) {
  // Placed before NEED_KERNELS because the null-module check needs no kernels and so runs in
  // builds without them.
  EXPECT_EQ(get_kernel(nullptr, "pk_187").error(), kNoKernelsMessage);
  NEED_KERNELS();
  EXPECT_EQ(get_kernel(device_->module, "pk_999").error(), "pk_999: named symbol not found (500)");
  auto k = get_kernel(device_->module, "pk_187");
  ASSERT_TRUE(k);
  auto buf = alloc_device(64);
  unsigned width = 8;
  float eps = 1e-6f;
  LaunchArgs args{&buf->ptr, &buf->ptr, &buf->ptr, &width, &eps};
  EXPECT_EQ(launch_kernel(*k, 1, 1, 1, 1025, 1, 1, 0, device_->stream, args), "cuLaunchKernel: invalid argument (1)");
  // One byte above 49152, the limit in force until set_kernel_max_shared raises it for this
  // kernel; 81920 bytes are then accepted. The block of 1025 above is likewise one over its limit
  // of 1024.
  EXPECT_EQ(launch_kernel(*k, 1, 1, 1, 32, 1, 1, 49153, device_->stream, args), "cuLaunchKernel: invalid argument (1)");
  EXPECT_EQ(set_kernel_max_shared(*k, 81920), std::nullopt);
  EXPECT_EQ(launch_kernel(*k, 1, 1, 1, 32, 1, 1, 81920, device_->stream, args), std::nullopt);
  EXPECT_EQ(set_kernel_max_shared(*k, 1 << 20), "cuFuncSetAttribute: invalid argument (1)");
  EXPECT_EQ(sync_stream(*device_), std::nullopt);
}

TEST_F(DevTest, TileKernelsGetTheirSharedMemory) {
  NEED_KERNELS();
  const TileRow rows[] = {{"pk_187", 64, 64, 64, 128, 3}, {"pk_190", 128, 128, 32, 128, 4}};
  auto tiles = load_tile_kernels(*device_, rows);
  ASSERT_TRUE(tiles) << tiles.error();
  ASSERT_EQ(tiles->size(), 2u);
  EXPECT_EQ((*tiles)[0].shared_bytes, 49152u);
  // This is above the 49152 bytes that a launch may ask for by default, so loading such a kernel
  // has to raise its limit too.
  EXPECT_EQ((*tiles)[1].shared_bytes, 65536u);
  const TileRow missing[] = {{"pk_187", 64, 64, 64, 128, 3}, {"pk_998", 64, 64, 64, 128, 3}};
  // One missing kernel fails the whole load, even though the row before it can be found.
  EXPECT_EQ(load_tile_kernels(*device_, missing).error(), "pk_998: named symbol not found (500)");
}

TEST_F(DevTest, CensusCountsLaunchesSinceTheReset) {
  NEED_KERNELS();
  auto a = get_kernel(device_->module, "pk_187");
  auto again = get_kernel(device_->module, "pk_187");
  auto b = get_kernel(device_->module, "pk_190");
  ASSERT_TRUE(a && again && b);
  // Looking a kernel up twice gives the same handle, so its launches fall under one entry.
  EXPECT_EQ(*a, *again);
  auto buf = alloc_device_zeroed(4096);
  unsigned width = 512;
  float eps = 1e-6f;
  LaunchArgs args{&buf->ptr, &buf->ptr, &buf->ptr, &width, &eps};
  // Off: launches are not counted.
  ASSERT_EQ(launch_kernel(*a, 1, 1, 1, 512, 1, 1, 0, device_->stream, args), std::nullopt);
  ASSERT_EQ(sync_stream(*device_), std::nullopt);
  reset_kernel_census();
  EXPECT_TRUE(kernel_census_on());
  for (int i = 0; i < 5; ++i) ASSERT_EQ(launch_kernel(*a, 1, 1, 1, 512, 1, 1, 0, device_->stream, args), std::nullopt);
  // Taking the census also turns it off, so each measurement starts with a new reset.
  auto census = take_kernel_census();
  EXPECT_FALSE(kernel_census_on());
  ASSERT_EQ(census.size(), 1u);  // pk_190 was not launched since the reset
  EXPECT_EQ(census[0].name, "pk_187");
  EXPECT_EQ(census[0].launches, 5u);
  EXPECT_GT(census[0].total_us, 0.0);
  // A failed timed launch records nothing.
  reset_kernel_census();
  EXPECT_EQ(launch_kernel(*a, 1, 1, 1, 2048, 1, 1, 0, device_->stream, args), "cuLaunchKernel: invalid argument (1)");
  EXPECT_TRUE(take_kernel_census().empty());
}

TEST(CensusReport, LinesPerStepAndPerPass) {
  std::vector<CensusEntry> entries{{"pk_187", 30, 600.0}, {"pk_61", 10, 250.0}};
  auto steps = census_report_steps(entries, 10);
  ASSERT_EQ(steps.size(), 3u);
  // Totals are divided by the steps: (600 + 250) / 10 = 85 us and (30 + 10) / 10 = 4 launches. In
  // the row below, 600 / 30 = 20 us is for one launch and 600 / 10 = 60 us for one step.
  EXPECT_EQ(steps[0], "kernel census: 10 steps, 85 us a step in 4 launches a step (each timed alone)");
  EXPECT_EQ(steps[1], "  pk_187                          3.0 a step   20.00 us each    60.0 us a step");
  // With zero steps the totals are shown as if for one step, which avoids a division by zero.
  auto zero = census_report_steps({{"pk_1", 3, 30.0}}, 0);
  EXPECT_EQ(zero[0], "kernel census: 0 steps, 30 us a step in 3 launches a step (each timed alone)");
  auto halves = census_report_steps({{"pk_1", 3, 30.0}}, 2);
  EXPECT_EQ(halves[0], "kernel census: 2 steps, 15 us a step in 1.5 launches a step (each timed alone)");
  auto passes = census_report_passes(entries, 4, 1.5);
  // 850 / 4 is 212.5, printed as 212 because the tie goes to the even number.
  EXPECT_EQ(passes[0], "kernel census: 4 passes (1.50 tokens a pass), 212 us a pass in 10 launches a pass (each timed alone)");
  EXPECT_EQ(passes[2], "  pk_61                           2.5 a pass   25.00 us each    62.5 us a pass");
}

TEST_F(DevTest, EngineStreamSyncClearsThePendingStepFirst) {
  uint64_t pending = 3;
  uint8_t state = 0;
  EXPECT_EQ(sync_engine_stream(pending, state, device_->stream), std::nullopt);
  EXPECT_EQ(pending, 0u);
  EXPECT_EQ(state, 2);
  sim_->fail("cuStreamSynchronize", 1, 0);
  pending = 5;
  EXPECT_EQ(sync_engine_stream(pending, state, device_->stream), "cuStreamSynchronize: unknown error (999)");
  // The pending count is cleared even though the synchronisation failed, so it must be reset
  // before the driver call and not after its success.
  EXPECT_EQ(pending, 0u);
}

TEST_F(DevTest, GpuMemoryLine) {
  Device d;
  d.name = "NVIDIA H100";
  d.major = 9;
  d.minor = 0;
  // Three times 2^29 bytes is 1.5 GiB. The name and sm version come from the hand-made Device, but
  // the 24 GiB total cannot, as it is not set there. The amount in use varies, so only the text on
  // either side of it is checked.
  std::string line = gpu_memory_or_zero(d, uint64_t(3) << 29, "mma12", uint64_t(1) << 30);
  EXPECT_EQ(line.rfind("NVIDIA H100 (sm_90): weights 1.500 GiB (layout mma12), states and workspaces 1.000 GiB, ", 0), 0u)
      << line;
  EXPECT_NE(line.find(" of 24.00 GiB in use"), std::string::npos) << line;
}

}  // namespace
}  // namespace pelk
