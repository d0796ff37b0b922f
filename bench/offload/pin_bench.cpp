// pin_pack_experts' copy into page-locked memory: a layer of synthetic scattered experts (the a+a
// sizes of H 2048, I 768 by default) copied with 1 and 8 threads, GB/s, beside one memcpy of the
// same bytes into the same buffer. The jobs copy from ordinary host memory already in the cache,
// so the figures are the copy's own cost without the file's reads.
//   pin_bench [EXPERTS] [REPEAT]   (LD_LIBRARY_PATH=build/sim for the simulated driver)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/dev.h"
#include "weights/expert_files.h"

using namespace pelk;

namespace {

double seconds_of(uint64_t repeat, const auto& fn) {
  double best = 1e30;
  for (uint64_t r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t experts = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  const uint64_t repeat = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5;
  const uint64_t data = expert_data_bytes({1, 1}, 2048, 768), table = expert_table_bytes({1, 1}, 2048, 768);
  const uint64_t total = experts * (data + table);
  std::vector<uint8_t> source(total);
  for (uint64_t i = 0; i < total; ++i) source[i] = uint8_t(i * 131);
  auto device = open_device(0);  // page-locked memory needs a current context
  if (!device) {
    std::fprintf(stderr, "pin_bench: %s\n", device.error().c_str());
    return 1;
  }
  auto buffer = alloc_pinned(total);
  if (!buffer) {
    std::fprintf(stderr, "pin_bench: %s\n", buffer.error().c_str());
    return 1;
  }
  auto* dest = static_cast<uint8_t*>(buffer->ptr);
  std::vector<PinCopyJob> jobs;
  for (uint64_t k = 0; k < experts; ++k) {
    jobs.push_back({source.data() + k * (data + table), dest + k * data, data});
    jobs.push_back({source.data() + k * (data + table) + data, dest + experts * data + k * table, table});
  }
  const double gb = double(total) / 1e9;
  const double one = seconds_of(repeat, [&] { std::memcpy(dest, source.data(), total); });
  std::printf("pin_pack_experts copy of %llu experts (%.1f MB)\n", static_cast<unsigned long long>(experts), gb * 1e3);
  std::printf("  %-22s %8.2f GB/s\n", "one memcpy", gb / one);
  for (uint64_t threads : {1, 8}) {
    const double s = seconds_of(repeat, [&] { run_copy_jobs(jobs, threads); });
    std::printf("  %-22s %8.2f GB/s  (%.2fx the memcpy)\n", (std::to_string(threads) + " thread(s)").c_str(), gb / s,
                one / s);
  }
  return 0;
}
