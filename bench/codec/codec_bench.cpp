// Bits per weight and single-core encode and decode throughput (per second of the thread's
// processor time) of each layout on the same matrices, beside zstd at level 19 on the raw
// bf16 bytes and the empirical entropy of the bf16 values (the limit of any lossless coder
// that sees values alone).
//
// No installed package ships trained LLM weights, so the matrices are synthetic with
// the exponent spread of trained linears: per-row scales drawn log-normally around a
// Gaussian of std 0.02, one weight in a thousand an outlier twenty times larger.
//
//   codec_bench [rows] [cols]      (default 1024 x 2048)
#include <time.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "packer/pack.h"

using namespace pelk;

namespace {

// Every draw comes from one generator seeded by the caller, so the same shape and seed give the
// same matrix on each run with the same standard library.
std::vector<uint16_t> trained_like(uint64_t rows, uint64_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f), log_scale(0.0f, 0.35f);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<uint16_t> w(rows * cols);
  for (uint64_t r = 0; r < rows; ++r) {
    // The scale is the exponential of a normal draw with deviation 0.35: a draw one deviation up
    // gives 0.02 x e^0.35, about 0.028, and one down about 0.014.
    float row_std = 0.02f * std::exp(log_scale(rng));
    for (uint64_t c = 0; c < cols; ++c) {
      float x = normal(rng) * row_std;
      if (unit(rng) < 0.001f) x *= 20.0f;
      w[r * cols + c] = f32_to_bf16_rne(x);
    }
  }
  return w;
}

// Each run of 32 consecutive weights is an integer from -8 to 7 times one shared scale. Only whole
// groups are filled, so rows x cols has to be a multiple of 32 or the tail stays zero.
std::vector<uint16_t> int4_trained(uint64_t rows, uint64_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 0.002f);
  std::vector<uint16_t> w(rows * cols);
  for (uint64_t g = 0; g < rows * cols / 32; ++g) {
    // The added 1e-4 keeps the scale away from zero, and the round trip through bf16 makes it a
    // value that bf16 holds exactly before anything is multiplied by it.
    float s = bf16_to_f32(f32_to_bf16_rne(std::fabs(normal(rng)) + 1e-4f));
    // A draw of 3 modulo 16 becomes -5 and is stored as -5 x s. The product can need more
    // significant bits than bf16 has, so it is rounded once more here.
    for (int k = 0; k < 32; ++k) w[32 * g + k] = f32_to_bf16_rne(float(int(rng() % 16) - 8) * s);
  }
  return w;
}

// Counts bit patterns, not numbers, so +0 and -0 are separate symbols. Two patterns that are
// equally frequent give 1 bit; an empty vector gives 0.
double entropy_bits(const std::vector<uint16_t>& w) {
  std::vector<uint64_t> counts(65536, 0);
  for (uint16_t v : w) ++counts[v];
  double h = 0, n = double(w.size());
  for (uint64_t c : counts)
    if (c) h -= double(c) / n * std::log2(double(c) / n);
  return h;
}

// Seconds of this thread's processor time: on a machine shared with other work, the figures
// stay those of one core of it.
double cpu_now() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The argument must come from cpu_now on the same thread, and work handed to other threads would
// not be counted.
double seconds_since(double t) { return cpu_now() - t; }

uint64_t pack_bytes(const PackedMatrix& pm) {
  return pm.data.size() + pm.second.size() + 4 * pm.third.size() + 12;
}

// A row with bits of 0 stands for a matrix the packer refused. For lossy layouts exact says only
// that every decode succeeded.
struct Row {
  std::string name, matrix;
  double bits, encode_mbs, decode_mbs;
  bool exact;
};

using Packer = std::function<std::optional<PackedMatrix>(std::span<const uint16_t>, uint64_t, uint64_t)>;

// Packs repeatedly for about 0.3 s, then decodes the last pack for as long, and reports the
// averages. Comparing with the input waits until both timings are done.
Row measure(const char* name, const char* matrix, const Packer& pack, const std::vector<uint16_t>& w, uint64_t rows,
            uint64_t cols, bool lossless) {
  // Both rates are over the raw bf16 size, not the packed one: 1024 x 2048 weights are 4.19 MB.
  double mb = double(w.size()) * 2 / 1e6;
  double t0 = cpu_now();
  auto pm = pack(w, rows, cols);
  int encodes = 1;
  // The count starts at 1 for the call above. If a call takes 0.1 s, two more follow and the time
  // is divided by 3; a call longer than 0.3 s runs once.
  for (; pm && seconds_since(t0) < 0.3; ++encodes) pm = pack(w, rows, cols);
  double enc = seconds_since(t0) / encodes;
  if (!pm) return {name, matrix, 0, 0, 0, false};
  std::vector<uint16_t> out(w.size());
  double t1 = cpu_now();
  int reps = 0;
  bool ok = true;
  do {
    // The decode stands left of && so that it still runs after an earlier failure, while one
    // failure keeps ok false for good.
    ok = decode_any_pack(pm->view(), out) && ok;
    ++reps;
  } while (seconds_since(t1) < 0.3);
  double dec = seconds_since(t1) / reps;
  bool exact = ok && (!lossless || out == w);
  return {name, matrix, 8.0 * double(pack_bytes(*pm)) / double(w.size()), mb / enc, mb / dec, exact};
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  uint64_t cols = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2048;
  auto w = trained_like(rows, cols, 1);
  auto fp8 = w;
  // Clearing the low four bits leaves the sign, the exponent and the top three mantissa bits:
  // 0x3CA7 becomes 0x3CA0.
  for (auto& v : fp8) v &= 0xFFF0;
  uint64_t small_rows = 256, small_cols = 1024;
  auto int4 = int4_trained(small_rows, small_cols, 2);

  std::vector<Row> table;
  table.push_back(measure("mma", "trained-like", pack_mma_blocks, w, rows, cols, true));
  table.push_back(measure("mma12", "trained-like", pack_mma12, w, rows, cols, true));
  table.push_back(measure("mma (choice)", "trained-like", pack_mma, w, rows, cols, true));
  table.push_back(measure("mma compact", "fp8-valued", pack_mma_fp8, fp8, rows, cols, true));
  table.push_back(measure("i6", "trained-like", pack_i6, w, rows, cols, false));
  table.push_back(measure("i5", "trained-like", pack_i5, w, rows, cols, false));
  table.push_back(measure("i4", "trained-like", pack_i4, w, rows, cols, false));
  table.push_back(measure("i3", "trained-like", pack_i3, w, rows, cols, false));
  table.push_back(measure("i4x", "int4-trained", pack_i4x, int4, small_rows, small_cols, true));
  for (unsigned bits : {6u, 5u, 4u}) {
    std::string name = "i" + std::to_string(bits) + "r";
    // The lambda gives pack_rows the three-argument shape of Packer, with bits copied into it.
    Packer rows_packer = [bits](std::span<const uint16_t> x, uint64_t r, uint64_t c) { return pack_rows(bits, x, r, c); };
    table.push_back(measure(name.c_str(), "trained-like", rows_packer, w, rows, cols, false));
  }

  std::printf("matrix %llu x %llu (i4x: %llu x %llu), one core\n\n", (unsigned long long)rows,
              (unsigned long long)cols, (unsigned long long)small_rows, (unsigned long long)small_cols);
  std::printf("%-14s %-13s %8s %12s %12s %9s  %s\n", "layout", "matrix", "bits/w", "encode MB/s", "decode MB/s",
              "/ zstd", "check");
  std::map<std::string, double> zstd_bits;
  for (auto [label, m] : {std::pair{"trained-like", &w}, {"fp8-valued", &fp8}}) {
    std::vector<uint8_t> z(ZSTD_compressBound(m->size() * 2));
    zstd_bits[label] = 8.0 * double(ZSTD_compress(z.data(), z.size(), m->data(), m->size() * 2, 19)) / double(m->size());
  }
  for (auto& r : table) {
    // int4-trained has no zstd figure, so its ratio prints as 0; the count test also keeps
    // operator[] from inserting a zero to divide by.
    double ratio = zstd_bits.count(r.matrix) ? r.bits / zstd_bits[r.matrix] : 0;
    std::printf("%-14s %-13s %8.3f %12.1f %12.1f %9.3f  %s\n", r.name.c_str(), r.matrix.c_str(), r.bits, r.encode_mbs,
                r.decode_mbs, ratio, r.bits == 0 ? "refused" : r.exact ? "ok" : "MISMATCH");
  }

  // Peers on the same bytes.
  for (auto [label, m] : {std::pair{"trained-like", &w}, {"fp8-valued", &fp8}}) {
    size_t bound = ZSTD_compressBound(m->size() * 2);
    std::vector<uint8_t> z(bound);
    double t0 = cpu_now();
    size_t zn = ZSTD_compress(z.data(), bound, m->data(), m->size() * 2, 19);
    double enc = seconds_since(t0);
    std::vector<uint8_t> back(m->size() * 2);
    double t1 = cpu_now();
    ZSTD_decompress(back.data(), back.size(), z.data(), zn);
    double dec = seconds_since(t1);
    double mb = double(m->size()) * 2 / 1e6;
    std::printf("%-14s %-13s %8.3f %12.1f %12.1f %9.3f  %s\n", "zstd -19", label, 8.0 * double(zn) / double(m->size()),
                mb / enc, mb / dec, 1.0, std::memcmp(back.data(), m->data(), back.size()) == 0 ? "ok" : "MISMATCH");
    std::printf("%-14s %-13s %8.3f\n", "entropy", label, entropy_bits(*m));
  }
  return 0;
}
