// Timing loops of the host kernels, driven by cpu_bench.py (loaded with ctypes): each function
// makes its random inputs once, runs the work `reps` times and returns the seconds of one run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <functional>
#include <cstring>
#include <random>
#include <vector>

#include "cpu/cpu_cb.h"
#include "cpu/cpu_block.h"
#include "cpu/cpu_hb.h"
#include "offload/moe_hb.h"
#include "packer/bf16.h"

using namespace pelk;

namespace {

// The work runs reps + 1 times, the first untimed, and reps must be at least 1 for the division.
// The clock is wall time, so work spread over threads is measured by how long the caller waits.
double seconds_per_run(int reps, const std::function<void()>& work) {
  work();  // warm
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < reps; ++i) work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / reps;
}

// Each row has its own book of k entries, and the modulo keeps every code below k, so each code
// names an entry of its row's book.
CodebookRowsOwned random_rows(uint8_t type, uint64_t rows, uint64_t cols, uint32_t seed) {
  std::mt19937 rng(seed);
  uint32_t k = codebook_entries(type);
  std::vector<uint8_t> codes(rows * cols);
  for (auto& c : codes) c = uint8_t(rng() % k);
  std::vector<uint16_t> book(rows * k);
  // The patterns run from 0x3C00 to 0x43FF, which as bf16 are finite magnitudes from 2^-7 to 510;
  // the XOR sets the sign bit on about half of them.
  for (auto& v : book) v = uint16_t(0x3C00 + rng() % 0x800) ^ uint16_t(rng() % 2 ? 0x8000 : 0);
  return *write_codebook_rows(type, rows, cols, codes, book);
}

std::vector<float> random_values(uint64_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d;
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

}  // namespace

extern "C" {

int pelk_bench_level_available(int level) { return cpu_level_available(CpuLevel(level)); }

// Row kernels over the whole matrix in calls of 64 rows, for 1 (run_cb_rows) or 2 and 4 token
// vectors (run_cb_rows_multi).
double pelk_bench_rows(int level, int type, uint64_t rows, uint64_t cols, int tokens, int reps) {
  auto m = random_rows(uint8_t(type), rows, cols, 1);
  // Room for four vectors, with cols rounded up to a multiple of 160: 1000 columns give 1120 x 4
  // values. This and the 64 x 4 outputs limit tokens to 4.
  auto z = random_values((cols + 159) / 160 * 160 * 4, 2);
  std::vector<float> out(64 * 4);
  return seconds_per_run(reps, [&] {
    // The end r + 64 is not clamped, so rows must be a multiple of 64.
    for (uint64_t r = 0; r < rows; r += 64) {
      if (tokens == 1) {
        run_cb_rows(CpuLevel(level), m.view(), z, r, r + 64, out.data());
      } else {
        std::vector<std::span<const float>> zs;
        std::vector<std::span<float>> os;
        for (int t = 0; t < tokens; ++t) {
          // Token t reads from t x cols and writes its 64 sums from 64 x t, so token 3 fills
          // out[192] to out[255].
          zs.emplace_back(z.data() + t * cols, cols);
          os.emplace_back(out.data() + 64 * t, 64);
        }
        run_cb_rows_multi(CpuLevel(level), m.view(), zs, r, r + 64, os);
      }
    }
  });
}

// Column kernels over every block (kind 0: run_cb_cols, one token) or chunk (kind 1: run_cb_chunk).
double pelk_bench_cols(int kind, int level, int type, uint64_t rows, uint64_t cols, int reps) {
  auto m = random_rows(uint8_t(type), rows, cols, 3);
  auto x = random_values(rows, 4);
  std::vector<float> out(256);
  // The output buffer of 256 floats covers the largest of these steps.
  uint64_t step = kind == 0 ? 128 : type == 0 ? 160 : 256;
  return seconds_per_run(reps, [&] {
    // Kind 0 takes whole blocks only, kind 1 also a partial last chunk. With 300 columns, kind 0
    // runs at 0 and 128 and leaves the last 44, while a step of 256 runs at 0 and 256.
    for (uint64_t c = 0; c + (kind == 0 ? 128 : 1) <= cols; c += step) {
      if (kind == 0) {
        std::span<const float> xs[1] = {x};
        std::span<float> os[1] = {std::span(out).first(128)};
        run_cb_cols(CpuLevel(level), m.view(), xs, c, os);
      } else {
        run_cb_chunk(CpuLevel(level), m.view(), x, c, out.data());
      }
    }
  });
}

// Zurezuzizud row products over the whole matrix (kind 0) or the down product of every row (kind 1).
double pelk_bench_hb(int kind, int level, uint32_t bits, uint64_t rows, uint64_t cols, int reps) {
  uint64_t state = 7;
  HbMatrix m = *random_hb_matrix(rows, cols, bits, state);
  auto x = random_values(cols, 5);
  std::vector<float> sums(128), acc(cols);
  std::vector<HbEntry> all;
  for (uint64_t r = 0; r < rows; ++r) all.push_back({uint32_t(r), 0.5f});
  return seconds_per_run(reps, [&] {
    if (kind == 0) {
      // The last call is clamped: 300 rows go as 0-128, 128-256 and 256-300, so 128 sums are
      // enough for each.
      for (uint64_t r = 0; r < rows; r += 128) run_hb_rows(CpuLevel(level), m.view(), x, r, std::min(r + 128, rows), sums.data());
    } else {
      run_hb_down(CpuLevel(level), m.view(), all, acc);
    }
  });
}

// Host block form row sums over the whole matrix (kind 0) or the neuron rows of every row (kind 1).
double pelk_bench_block(int kind, int level, uint32_t bits, uint64_t rows, uint64_t cols, int reps) {
  std::vector<uint8_t> codes(rows * cols);
  // A cheap fixed pattern in place of a generator: the product is shifted by 7 and masked to the
  // code width. With 2 bits, i = 0, 1, 2 give 0, 3, 2.
  for (uint64_t i = 0; i < codes.size(); ++i) codes[i] = uint8_t((i * 2654435761u >> 7) & ((1u << bits) - 1));
  // One scale covers 32 codes, so rows x cols should be a multiple of 32.
  std::vector<uint16_t> scales(rows * cols / 32, 0x3C00);
  OwnedBlockMatrix m = *encode_block_matrix(bits, rows, cols, codes, scales);
  auto z = random_values(cols, 5);
  std::vector<float> sums(128), out(cols);
  std::vector<HbEntry> all;
  for (uint64_t r = 0; r < rows; ++r) all.push_back({uint32_t(r), 0.5f});
  return seconds_per_run(reps, [&] {
    if (kind == 0) {
      for (uint64_t r = 0; r < rows; r += 128)
        block_row_sums(CpuLevel(level), m.view(), z, r, std::min(r + 128, rows), sums);
    } else {
      add_neuron_rows(CpuLevel(level), m.view(), all, out);
    }
  });
}

double pelk_bench_memcpy(uint64_t bytes, int reps) {
  // Constructing the vectors writes both buffers, so first-touch page faults fall outside the
  // timed copies.
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  return seconds_per_run(reps, [&] { std::memcpy(b.data(), a.data(), bytes); });
}

// Microseconds per (expert, token) pair of a products call: kind 0 run_cb_products, 1
// run_cb_prefill_products, 2 run_hb_products; `experts` experts of `neurons`, `pairs` pairs.
double pelk_bench_products(int kind, int level, uint64_t threads, uint64_t width, int down_type, uint64_t neurons,
                           uint64_t experts, uint64_t pairs, int reps) {
  // These vectors own the matrices that cb and hb view, so they must outlive the timed runs.
  std::vector<CodebookRowsOwned> gate_ups, downs;
  std::vector<HbMatrix> ups, hb_downs;
  std::vector<CodebookExpert> cb;
  std::vector<HbExpert> hb;
  uint64_t state = 11;
  for (uint64_t e = 0; e < experts; ++e) {
    if (kind == 2) {
      // Kind 2 uses 2-bit matrices whatever down_type says.
      ups.push_back(*random_hb_matrix(neurons, width, 2, state));
      hb_downs.push_back(*random_hb_matrix(neurons, width, 2, state));
    } else {
      // Gate and up share one matrix of 2 x neurons rows. The seeds e and e + 100 keep the two
      // matrices of an expert different.
      gate_ups.push_back(random_rows(uint8_t(down_type), 2 * neurons, width, uint32_t(e)));
      downs.push_back(random_rows(uint8_t(down_type), neurons, width, uint32_t(e + 100)));
    }
  }
  // Views are taken in a second loop, once the owning vectors have stopped growing, so no
  // reallocation can move an owner after it has been viewed.
  for (uint64_t e = 0; e < experts; ++e) {
    if (kind == 2)
      hb.push_back(*pair_hb_halves(ups[e].view(), hb_downs[e].view()));
    else
      cb.push_back({gate_ups[e].view(), downs[e].view(), 7.0f});
  }
  const uint64_t tokens = std::max<uint64_t>(1, pairs / 2);
  std::vector<float> zf = random_values(tokens * width, 6);
  std::vector<uint16_t> zb(zf.size());
  // Keeping the upper 16 bits of the float truncates it to bf16: 1.0, 0x3F800000, becomes 0x3F80.
  for (size_t i = 0; i < zf.size(); ++i) zb[i] = uint16_t(f32_bits(zf[i]) >> 16);
  std::vector<float> out(pairs * width);
  std::vector<CbPair> cb_pairs;
  std::vector<HbPair> hb_pairs;
  // Pairs point into cb and hb, which must not grow from here on. With 8 pairs and 3 experts there
  // are 4 tokens, and pair 5 joins expert 2 with token 1.
  for (uint64_t p = 0; p < pairs; ++p) {
    if (kind == 2)
      hb_pairs.push_back({&hb[p % experts], p % tokens, 1.0f});
    else
      cb_pairs.push_back({&cb[p % experts], p % tokens, 1.0f});
  }
  double s = seconds_per_run(reps, [&] {
    if (kind == 0) (void)run_cb_products(CpuLevel(level), Activations::of_bf16(zb), cb_pairs, out, threads, false);
    if (kind == 1) (void)run_cb_prefill_products(CpuLevel(level), zb, cb_pairs, out, threads);
    if (kind == 2) (void)run_hb_products(CpuLevel(level), Activations::of_f32(zf), hb_pairs, out, threads, false);
  });
  return s * 1e6 / double(pairs);
}

double pelk_bench_choose(int reps) {
  return seconds_per_run(reps, [] { (void)choose_host_level(); });
}

namespace {

// Stands in for open and fails as a file system without direct I/O does, with EINVAL; other opens
// go through unchanged.
int refuse_direct(const char* path, int flags, mode_t mode) {
  if (flags & O_DIRECT) {
    errno = EINVAL;
    return -1;
  }
  return ::open(path, flags, mode);
}

}  // namespace

// MB/s of read_expert_members over `experts` 3-bit experts of rows x cols laid end to end in one
// file under `dir` (direct reads, or buffered with direct refused at open); mode 2 is the peer:
// one buffered pread of each expert's whole range.
double pelk_bench_expert_reads(const char* dir, int mode, uint64_t experts, uint64_t rows, uint64_t cols, int reps) {
  auto layout = hb_matrix_layout(3, rows, cols);
  if (!layout) return -1;
  const HbPartBytes b = hb_part_bytes(3, rows, cols);
  const uint64_t sizes[6] = {b.codes, b.scales, b.table, b.codes, b.scales, b.table};
  // Where each member lands, in the order of sizes. The zeros of members 0 and 1 do not clash,
  // since one goes to the code block and the other to the side block.
  const uint64_t destinations[6] = {0, 0, layout->scales, layout->codes, layout->down_scales, layout->down_table};
  const uint64_t per_expert = 2 * (b.codes + b.scales + b.table);
  const std::string path = std::string(dir) + "/experts.bin";
  {
    std::vector<uint8_t> bytes(per_expert * experts);
    std::mt19937 rng(1);
    for (auto& v : bytes) v = uint8_t(rng());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) return -1;
    // Closing flushes the stream, so the whole file can be read before it is opened again below.
    std::fclose(f);
  }
  const PackFileCalls saved = pack_file_calls();
  // Modes 1 and 2 both refuse direct opens; the peer needs this too, because its plain vector has
  // no alignment that direct reads could rely on. The saved calls are restored before the result
  // is checked, so an early return cannot leave the replacement in place.
  if (mode != 0) pack_file_calls().open = refuse_direct;
  auto file = open_pack_file(path);
  pack_file_calls() = saved;
  if (!file) return -1;
  HbReadPlan plan;
  plan.files.push_back(std::move(*file));
  plan.layouts = {*layout, *layout};
  for (uint64_t e = 0; e < experts; ++e) {
    HbExpertReads r;
    r.group = 1;
    // Members lie back to back. With codes, scales and table of 100, 10 and 6 bytes an expert
    // takes 232, and expert 1 has its members at 232, 332, 342, 348, 448 and 458.
    uint64_t at = e * per_expert;
    for (int m = 0; m < 6; ++m) {
      r.members[size_t(m)] = {at, uint32_t(destinations[m]), uint32_t(sizes[m]), 0, uint8_t(m % 3 == 0 ? 0 : 1)};
      at += sizes[m];
    }
    plan.experts.push_back(r);
  }
  std::vector<uint8_t> code(layout->code_block), side(layout->side_block), whole(per_expert);
  // The descriptor is borrowed: the plan owns the file and must stay alive through the runs.
  const int fd = plan.files[0]->fd.get();
  const double s = seconds_per_run(reps, [&] {
    for (uint64_t e = 0; e < experts; ++e) {
      if (mode == 2) {
        // A short read counts as a failure. The advice after it asks the kernel to drop the range
        // from the page cache, so that later runs do not simply copy it from memory.
        if (::pread(fd, whole.data(), per_expert, off_t(e * per_expert)) != off_t(per_expert)) std::abort();
        (void)posix_fadvise(fd, off_t(e * per_expert), off_t(per_expert), POSIX_FADV_DONTNEED);
      } else if (Status error = read_expert_members(plan, e, code, side)) {
        std::fprintf(stderr, "pelk_bench_expert_reads: %s\n", error->c_str());
        std::abort();
      }
    }
  });
  // The plan still has the file open here; on POSIX the name goes now and the storage once the
  // last descriptor closes.
  std::remove(path.c_str());
  return double(per_expert * experts) / s / 1e6;
}

}  // extern "C"
