// stack_block_experts: a layer's read expert packs (Int5 blocks, 2048 x 1024 each by default)
// stacked end to end into one array of codes and one of scales, GB/s, beside one memcpy of the
// same bytes into a new buffer of their size (both pay for first touching their new memory). The packs are synthetic bytes of the right sizes: the
// stacking checks sizes and words and copies, it never decodes.
//   stack_bench [EXPERTS] [ROWS] [COLUMNS] [REPEAT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "offload/moe_nh.h"

using namespace pelk;

int main(int argc, char** argv) {
  const uint64_t experts = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  const uint64_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
  const uint64_t columns = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  const uint64_t repeat = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 5;
  const uint32_t tag = 5;
  PackedMatrix one;
  one.h0 = tag << 24;
  one.rows = rows;
  one.columns = columns;
  one.data.resize((rows / 64) * (columns / 16) * (1280 - 128 * tag));
  one.second.resize(rows * columns / 16);
  for (size_t i = 0; i < one.data.size(); ++i) one.data[i] = uint8_t(i * 131);
  for (size_t i = 0; i < one.second.size(); ++i) one.second[i] = uint8_t(i * 7);
  const uint64_t total = experts * (one.data.size() + one.second.size());
  const double gb = double(total) / 1e9;

  double best_stack = 1e30, best_copy = 1e30;
  for (uint64_t r = 0; r < repeat; ++r) {
    std::vector<PackedMatrix> tensors(experts, one);
    auto start = std::chrono::steady_clock::now();
    auto stack = stack_block_experts(std::move(tensors));
    best_stack = std::min(best_stack, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!stack) {
      std::fprintf(stderr, "stack_bench: %s\n", stack.error().c_str());
      return 1;
    }
    std::vector<PackedMatrix> sources(experts, one);
    start = std::chrono::steady_clock::now();
    std::unique_ptr<uint8_t[]> dest(new uint8_t[total]);
    uint64_t at = 0;
    for (const PackedMatrix& t : sources) {
      std::memcpy(dest.get() + at, t.data.data(), t.data.size());
      at += t.data.size();
    }
    for (const PackedMatrix& t : sources) {
      std::memcpy(dest.get() + at, t.second.data(), t.second.size());
      at += t.second.size();
    }
    best_copy = std::min(best_copy, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("stack_block_experts of %llu experts of %llu x %llu at Int5 (%.1f MB)\n",
              static_cast<unsigned long long>(experts), static_cast<unsigned long long>(rows),
              static_cast<unsigned long long>(columns), gb * 1e3);
  std::printf("  %-22s %8.2f GB/s\n", "memcpy of the packs", gb / best_copy);
  std::printf("  %-22s %8.2f GB/s  (%.2fx the memcpy)\n", "stack_block_experts", gb / best_stack,
              best_copy / best_stack);
  return 0;
}
