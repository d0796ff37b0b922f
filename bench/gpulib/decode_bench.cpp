// Host decode of the lossy block layouts by the codec core that the GPU kernel library's kernels
// run (packer/lossy_block.h through decode_any_pack), beside memcpy of the same packed bytes on
// the same core: packed GB/s, decoded GB/s and the ratio to memcpy.
//
//   decode_bench [rows] [cols] [repeats]      (default 4096 x 4096, best of 3)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "packer/pack.h"

using namespace pelk;
using Clock = std::chrono::steady_clock;

namespace {

// Trained-like weights: a Gaussian of std 0.02, one weight in a thousand twenty times larger.
std::vector<uint16_t> trained_like(uint64_t rows, uint64_t cols) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<uint16_t> w(rows * cols);
  for (auto& v : w) v = f32_to_bf16_rne(normal(rng) * (unit(rng) < 0.001f ? 20.0f : 1.0f));
  return w;
}

// Exact 4-bit groups: codes -8..7 times a power-of-two scale per group of 32.
std::vector<uint16_t> int4_groups(uint64_t rows, uint64_t cols) {
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> code(-8, 7), exponent(-12, -9);
  std::vector<uint16_t> w(rows * cols);
  for (uint64_t g = 0; g < rows * cols / 32; ++g) {
    float scale = std::ldexp(1.0f, exponent(rng));
    for (uint64_t i = 0; i < 32; ++i) w[32 * g + i] = f32_to_bf16_rne(float(i == 0 ? 7 : code(rng)) * scale);
  }
  return w;
}

template <class F>
double best_seconds(int repeats, F&& f) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  uint64_t cols = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 4096;
  int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  auto trained = trained_like(rows, cols);
  auto exact = int4_groups(rows, cols);
  struct Form {
    const char* name;
    std::optional<PackedMatrix> (*pack)(std::span<const uint16_t>, uint64_t, uint64_t);
    const std::vector<uint16_t>* weights;
  };
  const Form forms[] = {{"i6", pack_i6, &trained}, {"i5", pack_i5, &trained}, {"i4", pack_i4, &trained},
                        {"i4x", pack_i4x, &exact},  {"i3", pack_i3, &trained}};
  std::printf("host decode of %llu x %llu, one core, best of %d\n", (unsigned long long)rows,
              (unsigned long long)cols, repeats);
  std::printf("%-5s %12s %14s %14s %14s %10s\n", "form", "packed MB", "packed GB/s", "decoded GB/s", "memcpy GB/s",
              "vs memcpy");
  std::vector<uint16_t> out(rows * cols);
  for (const Form& f : forms) {
    auto pm = f.pack(*f.weights, rows, cols);
    if (!pm) {
      std::printf("%-5s no pack\n", f.name);
      return 1;
    }
    double bytes = double(pm->data.size() + pm->second.size());
    bool ok = true;
    double decode = best_seconds(repeats, [&] { ok = ok && decode_any_pack(pm->view(), out); });
    if (!ok) {
      std::printf("%-5s damaged\n", f.name);
      return 1;
    }
    size_t n = pm->data.size() + pm->second.size();
    std::vector<uint8_t> src(n), dst(n);
    std::memcpy(src.data(), pm->data.data(), pm->data.size());
    std::memcpy(src.data() + pm->data.size(), pm->second.data(), pm->second.size());
    double copy = best_seconds(repeats, [&] {
      std::memcpy(dst.data(), src.data(), src.size());
      asm volatile("" : : "r"(dst.data()) : "memory");  // keep the copy
    });
    std::printf("%-5s %12.1f %14.2f %14.2f %14.2f %9.4fx\n", f.name, bytes / 1e6, bytes / decode / 1e9,
                double(out.size() * 2) / decode / 1e9, bytes / copy / 1e9, copy / decode);
  }
  return 0;
}
