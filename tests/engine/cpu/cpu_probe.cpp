// A C interface to the host kernels' dispatchers for the Python oracles (loaded with ctypes).
// A call that the dispatcher refuses returns 1 with its message in err.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/threads.h"
#include "cpu/cpu_block.h"
#include "cpu/cpu_cb.h"
#include "cpu/cpu_experts.h"
#include "cpu/cpu_hb.h"
#include "cpu/cpu_simd.h"

using namespace pelk;

namespace {

// Flat C arguments become the spans and views that the kernels take, and the kernel call then runs
// inside catching, which turns a FatalError into a return code. The views borrow the caller's
// arrays, so those must stay alive and unchanged until the call returns. The product calls have a
// second way to fail: an error in the returned result leaves the lambda through a string and
// becomes code 2. Lists of tokens, experts and pairs are built before the guarded call, and pairs
// point into the expert list, so that list must be complete first.
CodebookRows matrix(uint8_t type, uint64_t rows, uint64_t cols, const uint8_t* codes, uint64_t ncodes,
                    const uint8_t* cb, uint64_t ncb) {
  return {{codes, ncodes}, {cb, ncb}, rows, cols, type};
}

// Only FatalError is translated here; an exception of another type passes through.
template <class F>
int catching(char* err, uint64_t errlen, F&& fn) {
  try {
    fn();
    return 0;
  } catch (const FatalError& e) {
    std::string m = e.what();
    // With errlen 0 nothing is written to err, and errlen - 1 cannot wrap around. A message of 10
    // characters with errlen 8 is cut to 7, and err[7] takes the terminating zero.
    if (errlen > 0) {
      size_t n = std::min<size_t>(m.size(), errlen - 1);
      std::memcpy(err, m.data(), n);
      err[n] = 0;
    }
    return 1;
  }
}

}  // namespace

extern "C" {

int pelk_cpu_level_available(int level) { return cpu_level_available(CpuLevel(level)); }

// The caller supplies the feature words, so the level rules can be checked for processors other
// than the one running the test.
int pelk_cpu_level_with(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint64_t xcr0, int level) {
  return cpu_level_available_with({leaf1_ecx, leaf7_ebx, xcr0}, CpuLevel(level));
}

// There is no length and no error code here: bytes must hold 32 bytes and out must have room for
// their 160 digits, five from each byte.
void pelk_decode_ternary_block(float* out, const float* table, const uint8_t* bytes) {
  decode_ternary_block(out, table, bytes);
}

// out carries no length. The dispatcher takes at most 64 rows a call and writes end - first sums
// from out[0] on, so row first lands in slot 0.
int pelk_cb_rows(int level, uint8_t type, uint64_t rows, uint64_t cols, const uint8_t* codes, uint64_t ncodes,
                 const uint8_t* cb, uint64_t ncb, const float* z, uint64_t nz, uint64_t first, uint64_t end,
                 float* out, char* err, uint64_t errlen) {
  return catching(err, errlen, [&] {
    run_cb_rows(CpuLevel(level), matrix(type, rows, cols, codes, ncodes, cb, ncb), {z, nz}, first, end, out);
  });
}

int pelk_cb_rows_multi(int level, uint8_t type, uint64_t rows, uint64_t cols, const uint8_t* codes,
                       uint64_t ncodes, const uint8_t* cb, uint64_t ncb, uint64_t ntokens, const float* const* zs,
                       const uint64_t* zlens, uint64_t first, uint64_t end, float* const* outs,
                       const uint64_t* outlens, char* err, uint64_t errlen) {
  // One ntokens sizes both lists, so inputs and sums always match in number here; only the lengths
  // of single tokens can disagree.
  std::vector<std::span<const float>> tokens;
  std::vector<std::span<float>> sums;
  for (uint64_t t = 0; t < ntokens; ++t) {
    tokens.emplace_back(zs[t], zlens[t]);
    sums.emplace_back(outs[t], outlens[t]);
  }
  return catching(err, errlen, [&] {
    run_cb_rows_multi(CpuLevel(level), matrix(type, rows, cols, codes, ncodes, cb, ncb), tokens, first, end, sums);
  });
}

// Each xs[t] holds one activation per row of the matrix, and outs[t] receives the outputs from
// column col0 on, with outs[t][0] standing for col0.
int pelk_cb_cols(int level, uint8_t type, uint64_t rows, uint64_t cols, const uint8_t* codes, uint64_t ncodes,
                 const uint8_t* cb, uint64_t ncb, uint64_t ntokens, const float* const* xs, const uint64_t* xlens,
                 uint64_t col0, float* const* outs, const uint64_t* outlens, char* err, uint64_t errlen) {
  std::vector<std::span<const float>> tokens;
  std::vector<std::span<float>> sums;
  for (uint64_t t = 0; t < ntokens; ++t) {
    tokens.emplace_back(xs[t], xlens[t]);
    sums.emplace_back(outs[t], outlens[t]);
  }
  return catching(err, errlen, [&] {
    run_cb_cols(CpuLevel(level), matrix(type, rows, cols, codes, ncodes, cb, ncb), tokens, col0, sums);
  });
}

// out is a bare pointer that the dispatcher treats as room for 256 floats, so the caller must
// provide that many even when the last chunk is shorter.
int pelk_cb_chunk(int level, uint8_t type, uint64_t rows, uint64_t cols, const uint8_t* codes, uint64_t ncodes,
                  const uint8_t* cb, uint64_t ncb, const float* x, uint64_t nx, uint64_t col0, float* out, char* err,
                  uint64_t errlen) {
  return catching(err, errlen, [&] {
    run_cb_chunk(CpuLevel(level), matrix(type, rows, cols, codes, ncodes, cb, ncb), {x, nx}, col0, out);
  });
}

// The lengths are derived from the shape, so the caller's arrays must be at least this long. For
// 256 columns and 4 bits, a row has 4 * 32 = 128 code bytes, 16 scale bytes and 2 << 4 = 32 table
// bytes. The divisions round down, so a column count that 16 does not divide gives shorter spans.
HbView hb_view(const uint8_t* codes, const uint8_t* scales, const uint8_t* table, uint64_t rows, uint64_t cols,
               uint32_t bits) {
  return {{codes, rows * bits * (cols / 8)}, {scales, rows * (cols / 16)}, {table, rows * (2u << bits)}, rows, cols, bits};
}

// Experts e of one shape: arrays[6 e + 0..5] are up codes, scales, table, then down's.
int pelk_hb_products(int level, uint64_t nexperts, const uint8_t* const* arrays, uint64_t rows, uint64_t cols,
                     uint32_t bits, uint64_t npairs, const uint64_t* experts, const uint64_t* tokens,
                     const float* weights, const float* z, uint64_t nz, float* out, uint64_t nout, uint64_t threads,
                     int pin, uint32_t* counts, char* err, uint64_t errlen) {
  // This list is filled before any pair is made, because growing it later would move the experts
  // and leave the pairs' pointers dangling.
  std::vector<HbExpert> held;
  for (uint64_t e = 0; e < nexperts; ++e) {
    const uint8_t* const* a = arrays + 6 * e;
    held.push_back({hb_view(a[0], a[1], a[2], rows, cols, bits), hb_view(a[3], a[4], a[5], rows, cols, bits)});
  }
  std::vector<HbPair> pairs;
  // experts[p] is an index into held and must be below nexperts. Several pairs may name the same
  // expert and then share one entry.
  for (uint64_t p = 0; p < npairs; ++p) pairs.push_back({&held[experts[p]], tokens[p], weights[p]});
  // The lambda returns nothing, so the text of a returned error is kept out here until catching
  // has finished.
  std::string failure;
  int rc = catching(err, errlen, [&] {
    auto got = run_hb_products(CpuLevel(level), Activations::of_f32({z, nz}), pairs, {out, nout}, threads, pin != 0);
    if (!got.ok()) {
      // Leaving before the copy keeps counts untouched when the call fails.
      failure = got.error();
      return;
    }
    // The number of counts comes from the result, not from a parameter, so the caller must have
    // room for all of them.
    std::copy(got->begin(), got->end(), counts);
  });
  // A fatal error has already filled err and keeps code 1; only a returned error is written here.
  // snprintf cuts the text to errlen and writes nothing when errlen is 0.
  if (rc == 0 && !failure.empty()) {
    std::snprintf(err, errlen, "%s", failure.c_str());
    return 2;
  }
  return rc;
}

// Block-form experts e of one shape: arrays[4 e + 0..3] are the first matrix's codes and scales,
// then the second's; z is f32, tokens x cols.
int pelk_block_products(int level, uint64_t nexperts, const uint8_t* const* arrays, uint64_t rows, uint64_t cols,
                        uint32_t bits, uint64_t npairs, const uint64_t* experts, const uint64_t* tokens,
                        const float* weights, const float* z, uint64_t nz, float* out, uint64_t nout,
                        uint64_t threads, uint32_t* counts, char* err, uint64_t errlen) {
  // Both matrices of an expert share one shape, so one pair of lengths serves all four arrays.
  // Scales take 2 bytes for every 32 columns: 256 columns give 16 bytes a row.
  const uint64_t code_bytes = rows * block_row_stride(bits, cols), scale_bytes = rows * (cols / 32) * 2;
  std::vector<BlockJob> jobs;
  for (uint64_t p = 0; p < npairs; ++p) {
    // Each job holds its own views, so no expert list has to outlive the loop; two pairs with the
    // same expert just view the same arrays twice.
    const uint8_t* const* a = arrays + 4 * experts[p];
    jobs.push_back({{{a[0], code_bytes}, {a[1], scale_bytes}, rows, cols, bits},
                    {{a[2], code_bytes}, {a[3], scale_bytes}, rows, cols, bits},
                    tokens[p],
                    weights[p]});
  }
  (void)nexperts;
  std::string failure;
  int rc = catching(err, errlen, [&] {
    auto got = run_block_products(CpuLevel(level), Activations::of_f32({z, nz}), jobs, {out, nout}, threads, false);
    if (!got.ok()) {
      failure = got.error();
      return;
    }
    std::copy(got->begin(), got->end(), counts);
  });
  if (rc == 0 && !failure.empty()) {
    std::snprintf(err, errlen, "%s", failure.c_str());
    return 2;
  }
  return rc;
}

// x has no length of its own and is taken to hold cols floats.
int pelk_hb_rows(int level, const uint8_t* codes, const uint8_t* scales, const uint8_t* table, uint64_t rows,
                 uint64_t cols, uint32_t bits, const float* x, uint64_t first, uint64_t end, float* sums, char* err,
                 uint64_t errlen) {
  return catching(err, errlen, [&] {
    run_hb_rows(CpuLevel(level), hb_view(codes, scales, table, rows, cols, bits), {x, cols}, first, end, sums);
  });
}

int pelk_hb_down(int level, const uint8_t* codes, const uint8_t* scales, const uint8_t* table, uint64_t rows,
                 uint64_t cols, uint32_t bits, const uint32_t* neurons, const float* values, uint64_t count,
                 float* acc, char* err, uint64_t errlen) {
  // Neuron numbers and values arrive as two parallel arrays of count items and are joined here;
  // acc is taken to hold cols floats.
  std::vector<HbEntry> entries;
  for (uint64_t i = 0; i < count; ++i) entries.push_back({neurons[i], values[i]});
  return catching(err, errlen, [&] {
    run_hb_down(CpuLevel(level), hb_view(codes, scales, table, rows, cols, bits), entries, {acc, cols});
  });
}

// The field order and widths are part of the C interface, so a ctypes mirror must change with
// them. type is 64 bits wide like its neighbours, which leaves no padding: seven fields of 8 bytes
// make 56 on a 64-bit target.
struct ProbeRows {
  const uint8_t* codes;
  uint64_t ncodes;
  const uint8_t* book;
  uint64_t nbook;
  uint64_t rows, cols, type;
};
// Two 56-byte records and the float come to 116 bytes, which alignment to 8 rounds up to 120; this
// is the stride of an array of experts.
struct ProbeExpert {
  ProbeRows gate_up, down;
  float limit;
};

// type is narrowed to 8 bits here, so only values below 256 arrive unchanged.
CodebookRows rows_of(const ProbeRows& r) { return matrix(uint8_t(r.type), r.rows, r.cols, r.codes, r.ncodes, r.book, r.nbook); }

// run_cb_products (prefill 0, z bf16 when bf16 is set) or run_cb_prefill_products (prefill 1, z bf16).
// 0 on success, 2 with the call's error in err, 1 with a work item's fatal error.
int pelk_cb_products(int level, int prefill, uint64_t nexperts, const ProbeExpert* experts, uint64_t npairs,
                     const uint64_t* which, const uint64_t* tokens, const float* weights, const void* z, uint64_t nz,
                     int bf16, float* out, uint64_t nout, uint64_t threads, char* err, uint64_t errlen) {
  std::vector<CodebookExpert> held;
  for (uint64_t e = 0; e < nexperts; ++e)
    held.push_back({rows_of(experts[e].gate_up), rows_of(experts[e].down), experts[e].limit});
  std::vector<CbPair> pairs;
  // The pairs keep addresses of entries in held, which therefore must not grow after this point.
  for (uint64_t p = 0; p < npairs; ++p) pairs.push_back({&held[which[p]], tokens[p], weights[p]});
  std::string failure;
  int rc = catching(err, errlen, [&] {
    // nz counts values, not bytes, in both formats. Prefill reads z as 16-bit values whatever bf16
    // says; otherwise bf16 picks the view, and the wrong flag would misread the same memory.
    const auto* h = static_cast<const uint16_t*>(z);
    auto got = prefill ? run_cb_prefill_products(CpuLevel(level), {h, nz}, pairs, {out, nout}, threads)
                       : run_cb_products(CpuLevel(level),
                                         bf16 ? Activations::of_bf16({h, nz})
                                              : Activations::of_f32({static_cast<const float*>(z), nz}),
                                         pairs, {out, nout}, threads, false);
    if (!got.ok()) failure = got.error();
  });
  if (rc == 0 && !failure.empty()) {
    std::snprintf(err, errlen, "%s", failure.c_str());
    return 2;
  }
  return rc;
}

// One batch of `threads` items that all wait for each other, so that every thread of the pool
// takes exactly one: item i records its thread id and the lowest CPU of its affinity mask with the
// mask's size. 0 when every item met the others within 10 s, 1 otherwise.
int pelk_pool_placement(uint64_t threads, int pin, int64_t* tids, int32_t* first_cpu, int32_t* cpu_count) {
  // started counts arrivals for the meeting, while slot hands out places in the output arrays
  // afterwards.
  std::atomic<uint64_t> started{0}, slot{0};
  std::atomic<bool> late{false};
  run_on_host_pool(threads, pin != 0, threads, [&](uint64_t) {
    started++;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The thread stays inside its item until all have started, so it cannot take a second one. If
    // the pool ran fewer threads than items, the missing item would never start and the deadline
    // would end the wait.
    while (started.load() < threads)
      if (std::chrono::steady_clock::now() > until) {
        late = true;
        break;
      }
    // Places follow the order in which threads leave the wait, not the item index. The three
    // arrays agree with each other at one place, and no two threads write the same one.
    uint64_t at = slot++;
    tids[at] = gettid();
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 means the calling thread, so this reads the mask of the pool's thread and not
    // that of the whole process.
    sched_getaffinity(0, sizeof set, &set);
    cpu_count[at] = CPU_COUNT(&set);
    // An empty set keeps -1 here, with a count of 0.
    first_cpu[at] = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &set)) {
        first_cpu[at] = c;
        break;
      }
  });
  return late ? 1 : 0;
}

}  // extern "C"
