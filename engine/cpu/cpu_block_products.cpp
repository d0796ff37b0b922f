// The host block products: every token's row gathered once in lane order, every pair cut into
// blocks of 128 neurons on the host pool, the pair's last block doing its sparse second product;
// and the one-time check that picks the level of the block kernels.
#include <algorithm>
#include <cstring>
#include <optional>

#include "base/threads.h"
#include "cpu/cpu_block.h"
#include "cpu/cpu_hb.h"
#include "packer/bf16.h"

namespace pelk {

namespace {

// Turns jobs, each a token paired with an expert, into weighted output rows, and picks the kernel
// level that may do so. The entry point checks every job, gathers each used token's row once in
// lane order and cuts the pairs into items for the pool. An item stores its block's active neurons
// in its own cell and counts the pair down; whoever brings the count to zero joins the cells and
// writes the output row. The level check runs this same path on random experts and compares a
// level's bits with the scalar ones.
std::string n(uint64_t v) { return std::to_string(v); }

}  // namespace

void run_pair_block(PairRun& run, uint64_t i) {
  const auto& prefix = run.block_prefix;
  if (prefix.empty() || i >= prefix.back()) fatal("a work item of the run");
  // Finds the last prefix entry not above i: with prefix {0, 2, 3}, item 2 belongs to pair 1 and
  // is its block 0.
  const uint64_t k = uint64_t(std::upper_bound(prefix.begin(), prefix.end(), i) - prefix.begin()) - 1;
  if (k >= run.jobs.size()) fatal("a pair of the run");
  const BlockJob& job = run.jobs[k];
  const uint64_t first = (i - prefix[k]) * kBlockNeurons;
  // The last block may be short: with 192 rows, block 1 covers neurons 128 to 191.
  const uint64_t end = std::min(job.first.rows, first + kBlockNeurons);
  if (end < first || end - first > kBlockNeurons) fatal("a block of at most 128 neurons");
  if (job.token >= run.token_slots.size()) fatal("a token slot");
  const uint64_t slot = run.token_slots[job.token];
  // The all-ones slot of a token without pairs also fails here, before it can become an offset.
  if (slot >= run.z_rows.size() / std::max<uint64_t>(run.hidden, 1)) fatal("a gathered row");
  const std::span<const float> z(run.z_rows.data() + slot * run.hidden, run.hidden);

  float sums[kBlockNeurons] = {};
  block_row_sums(run.level, job.first, z, first, end, std::span<float>(sums, end - first));
  std::vector<HbEntry> active;
  for (uint64_t t = 0; t < end - first; ++t) {
    const float h = hb_activation(sums[t]);  // bf16 of the square of the bf16 sum, 0 when not positive
    // Keeps entries whose upper 16 bits are nonzero apart from the sign, so zeros of either sign
    // drop out and a NaN stays.
    if (f32_bits(h) & 0x7FFF0000u) active.push_back({uint32_t(first + t), h});
  }
  if (run.cell_made[i].load(std::memory_order_acquire)) fatal("a block is made once");
  run.cells[i] = std::move(active);
  // The release store publishes the cell to the worker that finishes the pair, so it must follow
  // the move.
  run.cell_made[i].store(true, std::memory_order_release);
  // fetch_sub returns the count before the decrement, so exactly one item sees 1. The cell must be
  // stored first, or the finishing worker could find it missing.
  if (run.remaining[k].fetch_sub(1) == 1) finish_pair(run, k);
}

// Joins the cells in block order, not in order of completion, so neurons ascend and the rounding
// of the sum does not depend on thread timing.
void finish_pair(PairRun& run, uint64_t k) {
  std::vector<HbEntry> joined;
  for (uint64_t c = run.block_prefix[k]; c < run.block_prefix[k + 1]; ++c) {
    if (!run.cell_made[c].load(std::memory_order_acquire)) fatal("a block of the pair is done");
    joined.insert(joined.end(), run.cells[c].begin(), run.cells[c].end());
  }
  run.neuron_counts[k].store(uint32_t(joined.size()));
  const BlockJob& job = run.jobs[k];
  std::vector<float> sum(run.hidden, 0.0f);
  add_neuron_rows(run.level, job.second, joined, sum);
  auto held = run.row_locks[k].lock();
  if (!held) fatal("a row of the output");
  float* row = run.out.data() + k * run.hidden;
  // Puts lanes back in natural order: lane 1 of block 1 goes to column 32 + 4 = 36. The weight is
  // applied once, to the finished sum.
  for (uint64_t b = 0; b < run.hidden / 32; ++b)
    for (uint64_t m = 0; m < 32; ++m) row[32 * b + kLaneOrder[m]] = job.weight * sum[32 * b + m];
}

// Reads prefix[end], so prefix needs at least end + 1 entries.
std::vector<uint64_t> blocks_per_pair(std::span<const uint64_t> prefix, uint64_t first, uint64_t end) {
  std::vector<uint64_t> counts;
  for (uint64_t k = first; k < end; ++k) counts.push_back(prefix[k + 1] - prefix[k]);
  return counts;
}

Result<std::vector<uint32_t>, std::string> run_block_products(CpuLevel level, const Activations& z,
                                                              std::span<const BlockJob> jobs, std::span<float> out,
                                                              uint64_t threads, bool pin) {
  if (!cpu_level_available(level)) return err(level_cannot_run_text(level));
  if (jobs.empty()) return std::vector<uint32_t>{};
  const uint64_t count = jobs.size(), hidden = jobs[0].first.columns;
  // hidden is tested before it divides. Checking quotient and remainder of out avoids the product
  // count x hidden, which could overflow.
  if (hidden == 0 || z.size() % hidden != 0 || out.size() / count != hidden || out.size() % count != 0)
    return err("z holds " + n(z.size()) + " values and out " + n(out.size()) + ", where rows of " + n(hidden) +
               " and " + n(count) + " pairs are wanted");
  const uint64_t tokens = z.size() / hidden;

  PairRun run;
  run.jobs = jobs;
  run.level = level;
  run.hidden = hidden;
  run.out = out;
  run.token_slots.assign(tokens, ~uint64_t(0));
  std::vector<uint64_t> used;
  for (uint64_t k = 0; k < count; ++k) {
    const BlockJob& job = jobs[k];
    const bool fits = block_matrix_valid(job.first) && block_matrix_valid(job.second) &&
                      job.first.rows == job.second.rows && job.first.columns == job.second.columns &&
                      job.first.columns == hidden && job.token < tokens;
    if (!fits)
      return err("pair " + n(k) + ": an expert of width " + n(job.first.columns) + " and token " + n(job.token) +
                 ", where " + n(hidden) + " and 0 to " + n(tokens ? tokens - 1 : 0) + " are wanted");
    // A token gets its slot at first use: jobs on tokens 5, 2, 5 get slots 0, 1, 0, and two rows
    // are gathered.
    if (run.token_slots[job.token] == ~uint64_t(0)) {
      run.token_slots[job.token] = used.size();
      used.push_back(job.token);
    }
  }
  run.z_rows.assign(used.size() * hidden, 0.0f);
  std::vector<float> natural(hidden);
  for (uint64_t s = 0; s < used.size(); ++s) {
    z.copy_f32(used[s] * hidden, hidden, natural.data());
    float* row = run.z_rows.data() + s * hidden;
    // The inverse of the reordering in finish_pair: lane 1 of a block takes its element 4.
    for (uint64_t b = 0; b < hidden / 32; ++b)
      for (uint64_t m = 0; m < 32; ++m) row[32 * b + m] = natural[32 * b + kLaneOrder[m]];
  }
  run.block_prefix.assign(1, 0);
  for (const BlockJob& job : jobs)
    run.block_prefix.push_back(run.block_prefix.back() + (job.first.rows + kBlockNeurons - 1) / kBlockNeurons);
  const uint64_t items = run.block_prefix.back();
  const std::vector<uint64_t> blocks = blocks_per_pair(run.block_prefix, 0, count);
  run.remaining.reset(new std::atomic<uint64_t>[count]);
  // The counts must be set before the pool starts, since any item may be its pair's last.
  for (uint64_t k = 0; k < count; ++k) run.remaining[k].store(blocks[k]);
  run.cells.resize(items);
  // The parentheses start every flag at false, which run_pair_block requires of its cell.
  run.cell_made.reset(new std::atomic<bool>[items]());
  run.neuron_counts.reset(new std::atomic<uint32_t>[count]());
  run.row_locks.reset(new PoisonLock<char>[count]);

  run_on_host_pool(threads, pin, items, [&](uint64_t i) { run_pair_block(run, i); });
  std::vector<uint32_t> counts(count);
  for (uint64_t k = 0; k < count; ++k) counts[k] = run.neuron_counts[k].load();
  return counts;
}

// ---- the level check -------------------------------------------------------------------

namespace {

uint64_t draw(uint64_t& x) { return xorshift64(x); }

Result<OwnedBlockMatrix, std::string> random_block_matrix(uint64_t rows, uint64_t columns, uint32_t bits,
                                                          uint64_t& state) {
  std::vector<uint8_t> codes(rows * columns);
  for (uint8_t& c : codes) c = uint8_t(draw(state) & ((1u << bits) - 1));
  std::vector<uint16_t> scales(rows * columns / 32);
  // Gives bf16 0x3C00 to 0x3EFF, positive scales from 1/128 to just below 0.5.
  for (uint16_t& s : scales) s = uint16_t(0x3C00 + draw(state) % 768);
  return encode_block_matrix(bits, rows, columns, codes, scales);
}

struct TestExpert {
  OwnedBlockMatrix up, down;
};

Result<TestExpert, std::string> next_test_expert(uint32_t bits, uint64_t& state) {
  // 192 neurons make one full block of 128 and a short one of 64, so a trial also covers the
  // joining of cells.
  auto up = random_block_matrix(192, 96, bits, state);
  if (!up) return err(up.error());
  auto down = random_block_matrix(192, 96, bits, state);
  if (!down) return err(down.error());
  if (up->rows != down->rows || up->columns != down->columns)
    return err("an expert's up is " + n(up->rows) + " x " + n(up->columns) + " and its transposed down " +
               n(down->rows) + " x " + n(down->columns) + ": both are [neurons, hidden]");
  return TestExpert{std::move(*up), std::move(*down)};
}

// One trial at `bits`: the tested level's products equal the scalar ones bit for bit.
bool trial_passes(CpuLevel level, uint32_t bits, uint64_t& state) {
  auto e0 = next_test_expert(bits, state);
  if (!e0) return false;
  auto e1 = next_test_expert(bits, state);
  if (!e1) return false;
  std::vector<uint16_t> z(2 * 96);
  for (uint64_t k = 0; k < 96; ++k) {
    uint64_t a = draw(state), b = draw(state);
    // Inputs run from 0.5 to just below 2; the signs in the sums come from the weights.
    z[2 * k] = uint16_t(0x3F00 | (a & 0xFF));
    z[2 * k + 1] = uint16_t(0x3F00 | (b & 0xFF));
  }
  // Jobs 0 and 2 differ only in weight, so two pairs share one gathered row.
  const BlockJob jobs[3] = {{e0->up.view(), e0->down.view(), 0, 0.5f},
                            {e1->up.view(), e1->down.view(), 1, 1.5f},
                            {e0->up.view(), e0->down.view(), 0, 2.5f}};
  // The buffers start with different values, so a row that neither run writes cannot pass as
  // equal.
  std::vector<float> scalar(288, 0.0f), tested(288, 1.0f);
  std::optional<Result<std::vector<uint32_t>, std::string>> want, got;
  bool ran = run_catching([&] {
    want.emplace(run_block_products(CpuLevel::scalar, Activations::of_bf16(z), jobs, scalar, 1, false));
    got.emplace(run_block_products(level, Activations::of_bf16(z), jobs, tested, 1, false));
  });
  if (!ran || !*want || !*got || want->value() != got->value()) return false;
  // Compares bits, not values: +0 and -0 count as different.
  return std::memcmp(scalar.data(), tested.data(), scalar.size() * sizeof(float)) == 0;
}

}  // namespace

CpuLevel choose_block_level() { return choose_block_level(cpu_feature_words()); }

CpuLevel choose_block_level(const CpuFeatureWords& words) {
  return first_passing_level(words, [](CpuLevel level) {
    // The state restarts for each level but runs on through the three widths, so each width gets
    // its own experts.
    uint64_t state = kLevelCheckSeed;  // 11400714819323198485, the same draws for every level tried
    return trial_passes(level, 4, state) && trial_passes(level, 5, state) && trial_passes(level, 6, state);
  });
}

CpuLevel host_block_level() {
  // A static local is initialised once even when threads race to the first call; the others wait
  // for the check to end.
  static const CpuLevel level = choose_block_level();
  return level;
}

}  // namespace pelk
