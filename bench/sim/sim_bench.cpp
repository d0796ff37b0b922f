// The simulated device's costs, so tests and benchmarks know what a simulated step takes:
//   launch_and_sync   one empty launch and a stream synchronisation (the latency of one kernel)
//   queued_launches   empty launches enqueued back to back, synchronised once per batch
//   grid_of_blocks    one launch of many single-thread blocks: the cost of a block on the pool
//   fiber_switch      threads of a block meeting at __syncthreads: reported per switch
//   warp_shuffle      __shfl_xor_sync rounds: reported per lane and shuffle
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "gpu/dev.h"

extern "C" const unsigned char pelk_bench_kernel_image[] __attribute__((weak));

namespace pelk {
namespace {

using Clock = std::chrono::steady_clock;

// Wall time of the timed loop divided among `units`, in `scale` (1e6: microseconds).
void per_unit(benchmark::State& state, const char* name, Clock::time_point start, double units, double scale) {
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  state.counters[name] = seconds * scale / units;
}

struct Bench {
  Device device;
  CUfunction empty = nullptr, barriers = nullptr, shuffles = nullptr;
  DeviceBuffer out;
};

Bench& bench() {
  static Bench* b = [] {
    auto d = open_device(0);
    if (!d) {
      std::fprintf(stderr, "%s\n", d.error().c_str());
      std::exit(1);
    }
    if (!pelk_bench_kernel_image) {
      std::fprintf(stderr, "%s\n", kNoKernelsMessage);
      std::exit(1);
    }
    auto* r = new Bench;
    r->device = std::move(*d);
    CUmodule m = nullptr;
    const DriverTable& t = **driver();
    if (t.cuModuleLoadData(&m, pelk_bench_kernel_image)) std::exit(1);
    r->empty = *get_kernel(m, "pb_empty");
    r->barriers = *get_kernel(m, "pb_barriers");
    r->shuffles = *get_kernel(m, "pb_shuffles");
    r->out = std::move(*alloc_device(1 << 20));
    return r;
  }();
  return *b;
}

void launch_and_sync(benchmark::State& state) {
  Bench& b = bench();
  LaunchArgs none;
  auto start = Clock::now();
  for (auto _ : state) {
    launch_kernel(b.empty, 1, 1, 1, 1, 1, 1, 0, b.device.stream, none);
    sync_stream(b.device);
  }
  per_unit(state, "us_per_launch", start, double(state.iterations()), 1e6);
}
BENCHMARK(launch_and_sync)->UseRealTime();

void queued_launches(benchmark::State& state) {
  Bench& b = bench();
  LaunchArgs none;
  const int batch = 256;
  auto start = Clock::now();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) launch_kernel(b.empty, 1, 1, 1, 32, 1, 1, 0, b.device.stream, none);
    sync_stream(b.device);
  }
  per_unit(state, "us_per_launch", start, double(state.iterations()) * batch, 1e6);
}
BENCHMARK(queued_launches)->UseRealTime();

void grid_of_blocks(benchmark::State& state) {
  Bench& b = bench();
  int rounds = 0;
  LaunchArgs args{&rounds, &b.out.ptr};
  const unsigned blocks = 4096;
  auto start = Clock::now();
  for (auto _ : state) {
    launch_kernel(b.barriers, blocks, 1, 1, 1, 1, 1, 0, b.device.stream, args);
    sync_stream(b.device);
  }
  per_unit(state, "us_per_block", start, double(state.iterations()) * blocks, 1e6);
}
BENCHMARK(grid_of_blocks)->UseRealTime();

void fiber_switch(benchmark::State& state) {
  Bench& b = bench();
  int rounds = 100;
  unsigned threads = unsigned(state.range(0));
  LaunchArgs args{&rounds, &b.out.ptr};
  auto start = Clock::now();
  for (auto _ : state) {
    launch_kernel(b.barriers, 1, 1, 1, threads, 1, 1, 0, b.device.stream, args);
    sync_stream(b.device);
  }
  per_unit(state, "ns_per_switch", start, double(state.iterations()) * rounds * threads, 1e9);
}
BENCHMARK(fiber_switch)->Arg(32)->Arg(256)->Arg(1024)->UseRealTime();

void warp_shuffle(benchmark::State& state) {
  Bench& b = bench();
  int rounds = 100;
  unsigned threads = 256;
  LaunchArgs args{&rounds, &b.out.ptr};
  auto start = Clock::now();
  for (auto _ : state) {
    launch_kernel(b.shuffles, 1, 1, 1, threads, 1, 1, 0, b.device.stream, args);
    sync_stream(b.device);
  }
  per_unit(state, "ns_per_lane_shuffle", start, double(state.iterations()) * rounds * threads, 1e9);
}
BENCHMARK(warp_shuffle)->UseRealTime();

}  // namespace
}  // namespace pelk

BENCHMARK_MAIN();
