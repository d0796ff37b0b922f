/*
 * Computes on the CPU the products of the experts flagged 1 and leaves their sums in a tokens x
 * width float array. Each flagged expert's regions are cut into an up and a down matrix and
 * checked; its routed entries then become pairs that point at the checked item. One kernel call
 * fills a result row per pair, and those rows are added to the rows of their tokens. The overload
 * without a level passes on the process's own.
 */
#include "offload/prefill_host.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/threads.h"
#include "cpu/cpu_hb.h"
#include "packer/codebook.h"

namespace pelk {

namespace {

// A type of 4 or more counts as zero bytes and zero entries, so the codebook helpers are asked
// only about types 0 to 3.
uint64_t row_bytes(uint8_t type, uint64_t cols) { return type < 4 ? codebook_row_bytes(type, cols) : 0; }
uint64_t entries(uint8_t type) { return type < 4 ? codebook_entries(type) : 0; }

// The expert's two matrices cut from its regions, the down first.
Result<HostExpertItem, std::string> host_item(const PrefillHostExpert& e, float clamp) {
  const uint64_t n = e.rows, w = e.columns;
  const uint64_t down_codes = n * row_bytes(e.down_type, w), down_book = n * entries(e.down_type) * 2;
  const HostExpertBytes total = host_expert_bytes(e);
  const auto* codes = reinterpret_cast<const uint8_t*>(e.host_codes);
  const auto* book = reinterpret_cast<const uint8_t*>(e.host_codebook);
  // The down has n rows and the up 2n, and the up's spans take what the totals leave. With n = 2,
  // down rows of 8 bytes and up rows of 4, the down covers code bytes 0 to 15 and the up bytes 16
  // to 31.
  CodebookRows down{{codes, down_codes}, {book, down_book}, n, w, e.down_type};
  CodebookRows up{{codes + down_codes, total.codes - down_codes}, {book + down_book, total.codebooks - down_book},
                  2 * n, w, e.up_type};
  return check_codebook_matrix(up, down, clamp);
}

}  // namespace

HostExpertBytes host_expert_bytes(const PrefillHostExpert& e) {
  const uint64_t n = e.rows, w = e.columns;
  return {n * row_bytes(e.down_type, w) + 2 * n * row_bytes(e.up_type, w),
          2 * (n * entries(e.down_type) + 2 * n * entries(e.up_type))};
}

Result<PrefillHostDone, std::string> run_prefill_host_products(const PrefillHostInputs& in) {
  return run_prefill_host_products(host_level(), in);
}

Result<PrefillHostDone, std::string> run_prefill_host_products(CpuLevel level, const PrefillHostInputs& in) {
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now > start ? std::chrono::duration<double, std::milli>(now - start).count() : 0.0;
  };
  std::vector<uint64_t> host;
  for (uint64_t e = 0; e < in.experts.size(); ++e)
    if (in.flags[e] == 1) host.push_back(e);
  // every host expert is checked, routed to or not; a pair keeps its item's address
  std::vector<HostExpertItem> items;
  items.reserve(host.size());
  for (uint64_t e : host) {
    auto item = host_item(in.experts[e], in.clamp);
    if (!item) return err(item.error());
    items.push_back(*item);
  }
  std::vector<HostExpertPair> pairs;
  for (uint64_t k = 0; k < host.size(); ++k)
    for (uint64_t l = in.offsets[host[k]]; l < in.offsets[host[k] + 1]; ++l)
      pairs.push_back({&items[k], uint64_t(int64_t(in.tokens[l])), in.weights[l]});
  // Cleared ahead of the early return, so a call without routed host pairs still leaves zeros. A
  // failed expert check returns before this and leaves the array as it was.
  std::fill(in.out.begin(), in.out.end(), 0.0f);
  if (pairs.empty()) return PrefillHostDone{0, 0, elapsed()};
  std::vector<float> results(pairs.size() * in.width, 0.0f);
  auto done = run_cb_prefill_products(level, in.z, pairs, results, in.threads);
  if (!done) return err(done.error());
  const uint64_t w = in.width;
  for (uint64_t k = 0; k < pairs.size(); ++k) {
    const uint64_t t = pairs[k].token;
    if ((t + 1) * w > in.out.size()) fatal("an output row of token " + std::to_string(t));
    // Added, not assigned: a token routed to several host experts has one result row for each.
    // With w = 4, token 3 collects its rows in floats 12 to 15.
    float* row = in.out.data() + t * w;
    const float* r = results.data() + k * w;
    for (uint64_t c = 0; c < w; ++c) row[c] += r[c];
  }
  return PrefillHostDone{host.size(), pairs.size(), elapsed()};
}

}  // namespace pelk
