// Zurezuzizud experts on the host pool: tiles of 128 neurons of one pair compute the squared-ReLU
// activations and keep the active neurons; the pair's last tile gathers them in neuron order and
// does the sparse down product. And the one-time check that picks the host kernel level.
#include "cpu/cpu_hb.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include "base/poison.h"
#include "base/threads.h"
#include "packer/bf16.h"
#include "ui/status_line.h"

namespace pelk {

namespace {

// Multiplies routed expert pairs by their tokens' rows on the host pool, and decides which kernel
// level the process uses. A product call is checked in full before an item starts, then all its
// items share one record: each writes only its own cell, and a countdown per pair elects the item
// that finishes that pair. The level choice runs the same product path on random matrices and
// compares a vector level with the scalar one bit for bit. A change to the scalar arithmetic that
// the vector kernels do not follow therefore makes the choice drop those levels.
std::string n(uint64_t v) { return std::to_string(v); }

// The row and column counts must agree because a neuron number found with the up half indexes the
// down half's rows directly.
bool same_shape(const HbView& a, const HbView& b) { return a.rows == b.rows && a.cols == b.cols && a.bits == b.bits; }

// What the items of one call share.
struct HbCall {
  CpuLevel level = CpuLevel::scalar;
  std::span<const HbPair> pairs;
  std::span<float> out;
  uint64_t width = 0;
  // Index into xs of the row each pair reads; pairs of one token hold the same index.
  std::vector<uint64_t> slot_of_pair;
  std::vector<float> xs;  // slots x width
  // Running tile totals, one entry more than there are pairs: pair p owns the items from
  // offsets[p] up to, but not including, offsets[p + 1].
  std::vector<uint64_t> offsets;
  // Tiles still to end, per pair. The item that takes it from 1 to 0 does the gathering.
  std::unique_ptr<std::atomic<uint64_t>[]> countdown;
  // The active neurons one tile found, in ascending order; written once, by that tile.
  std::vector<std::vector<HbEntry>> cells;
  std::unique_ptr<std::atomic<bool>[]> cell_made;
  std::unique_ptr<std::atomic<uint32_t>[]> counts;
  // One lock per output row, taken by the gathering tile while it writes that row.
  std::unique_ptr<PoisonLock<char>[]> rows;
};

void hb_tile_item(HbCall& call, uint64_t i) {
  // The last offset not above i names the pair. With pairs of 300 and 128 rows the offsets are 0,
  // 3, 4: item 2 belongs to pair 0 and covers rows 256 to 300, item 3 belongs to pair 1 and starts
  // at its row 0.
  const uint64_t p = uint64_t(std::upper_bound(call.offsets.begin(), call.offsets.end(), i) - call.offsets.begin()) - 1;
  const HbPair& pair = call.pairs[p];
  const HbView& up = pair.expert->up;
  const uint64_t first = (i - call.offsets[p]) * kHbTileRows;
  const uint64_t end = std::min(first + kHbTileRows, up.rows);
  const std::span<const float> x(call.xs.data() + call.slot_of_pair[p] * call.width, call.width);

  float sums[kHbTileRows] = {};
  run_hb_rows(call.level, up, x, first, end, sums);
  std::vector<HbEntry> entries;
  for (uint64_t j = 0; j < end - first; ++j) {
    float h = hb_activation(sums[j]);
    // The mask takes the bf16 bits without the sign, so the test asks whether h is nonzero. A
    // positive sum can still be inactive: for y = 1e-25 the square underflows to zero in f32.
    if (f32_bits(h) & 0x7FFF0000u) entries.push_back({uint32_t(first + j), h});
  }
  if (call.cell_made[i].load(std::memory_order_acquire)) fatal("a block is made once");
  call.cells[i] = std::move(entries);
  call.cell_made[i].store(true, std::memory_order_release);  // the gathering tile acquires it
  // fetch_sub returns the value before the subtraction, so exactly one tile of the pair sees 1 and
  // goes on. The cell must be stored and flagged before this step, or the last tile could gather a
  // cell that is not there yet.
  if (call.countdown[p].fetch_sub(1) != 1) return;

  // the pair's last tile: gather in cell order, so neurons ascend whatever order tiles ended in
  std::vector<HbEntry> active;
  for (uint64_t c = call.offsets[p]; c < call.offsets[p + 1]; ++c) {
    if (!call.cell_made[c].load(std::memory_order_acquire)) fatal("a block of the pair is done");
    active.insert(active.end(), call.cells[c].begin(), call.cells[c].end());
  }
  call.counts[p].store(uint32_t(active.size()));
  std::vector<float> acc(call.width, 0.0f);
  run_hb_down(call.level, pair.expert->down, active, acc);
  auto row = call.rows[p].lock();
  if (!row) fatal("a row of the output");
  float* o = call.out.data() + p * call.width;
  // The weight is applied once to the finished sum, not to each term; moving it into the sum would
  // round differently. Row p starts at p x width, so pairs never write each other's outputs.
  for (uint64_t c = 0; c < call.width; ++c) o[c] = acc[c] * pair.weight;
}

}  // namespace

float hb_activation(float y) {
  // Rounding happens before and after squaring. For y = 1.01, a is 1.0078125 and its square
  // 1.01568... becomes h = 1.015625.
  float a = f32_round_bf16(y);
  if (!(a > 0.0f)) return 0.0f;  // zeros, negatives and NaN are inactive
  return f32_round_bf16(a * a);
}

Result<std::vector<uint32_t>, std::string> run_hb_products(CpuLevel level, const Activations& z,
                                                           std::span<const HbPair> pairs, std::span<float> out,
                                                           uint64_t threads, bool pin) {
  // Asked here so that the caller gets an error value; the kernel dispatchers would end the work
  // item with a fatal error instead.
  if (!cpu_level_available(level)) return err(level_cannot_run_text(level));
  if (pairs.empty()) return std::vector<uint32_t>{};
  const uint64_t count = pairs.size();
  // The first pair sets the width for the whole call. A null expert gives 0, which the next test
  // refuses before it divides by the width.
  const uint64_t width = pairs[0].expert ? pairs[0].expert->up.cols : 0;
  if (width == 0 || z.size() % width != 0 || out.size() != count * width)
    return err("z holds " + n(z.size()) + " values and out " + n(out.size()) + ", where rows of " + n(width) +
               " and " + n(count) + " pairs are wanted");
  const uint64_t tokens = z.size() / width;

  HbCall call;
  call.level = level;
  call.pairs = pairs;
  call.out = out;
  call.width = width;
  // Gives each distinct token one slot, so its row is widened once however many pairs use it.
  // Tokens 5, 2, 5 make slots 5, 2 and slot_of_pair 0, 1, 0.
  std::vector<uint64_t> slot_of_token(tokens, ~uint64_t(0));
  std::vector<uint64_t> slots;
  for (uint64_t p = 0; p < count; ++p) {
    const HbPair& pair = pairs[p];
    const HbExpert* e = pair.expert;
    bool fits = e && hb_sizes_fit(e->up) && hb_sizes_fit(e->down) && same_shape(e->up, e->down) &&
                e->up.cols == width && pair.token < tokens;
    if (!fits)
      return err("pair " + n(p) + ": an expert of width " + n(e ? e->up.cols : 0) + " and token " + n(pair.token) +
                 ", where " + n(width) + " and 0 to " + n(tokens ? tokens - 1 : 0) + " are wanted");
    if (slot_of_token[pair.token] == ~uint64_t(0)) {
      slot_of_token[pair.token] = slots.size();
      slots.push_back(pair.token);
    }
    call.slot_of_pair.push_back(slot_of_token[pair.token]);
  }
  call.xs.resize(slots.size() * width);
  for (uint64_t k = 0; k < slots.size(); ++k) z.copy_f32(slots[k] * width, width, call.xs.data() + k * width);

  call.offsets.assign(1, 0);
  for (const HbPair& pair : pairs)
    call.offsets.push_back(call.offsets.back() + (pair.expert->up.rows + kHbTileRows - 1) / kHbTileRows);
  const uint64_t tiles = call.offsets.back();
  call.countdown.reset(new std::atomic<uint64_t>[count]);
  for (uint64_t p = 0; p < count; ++p) call.countdown[p].store(call.offsets[p + 1] - call.offsets[p]);
  call.cells.resize(tiles);
  call.cell_made.reset(new std::atomic<bool>[tiles]());
  call.counts.reset(new std::atomic<uint32_t>[count]());
  call.rows.reset(new PoisonLock<char>[count]);

  // The items hold call by reference; that works because the pool returns only after all of them
  // have run.
  run_on_host_pool(threads, pin, tiles, [&](uint64_t i) { hb_tile_item(call, i); });
  std::vector<uint32_t> counts(count);
  for (uint64_t p = 0; p < count; ++p) counts[p] = call.counts[p].load();
  return counts;
}

// ---- the level check -------------------------------------------------------------------

namespace {

uint64_t draw(uint64_t& x) { return xorshift64(x); }

// (draw mod `modulo`) / divisor + offset in f32, rounded to bf16: the check's bf16 values.
uint16_t draw_bf16(uint64_t& state, uint64_t modulo, float divisor, float offset) {
  float v = float(draw(state) % modulo) / divisor + offset;
  return uint16_t(f32_bits(f32_round_bf16(v)) >> 16);
}

void put_bf16(std::vector<uint8_t>& bytes, uint16_t v) {
  bytes.push_back(uint8_t(v));
  bytes.push_back(uint8_t(v >> 8));
}

// One trial at `bits`: the tested level's products equal the scalar ones bit for bit.
bool trial_passes(CpuLevel level, uint32_t bits, uint64_t& state) {
  // Four matrices make two experts. Their 192 rows give one full tile of 128 and one of 64, so
  // both tile sizes are tried.
  std::vector<HbMatrix> m;
  for (int i = 0; i < 4; ++i) {
    auto made = random_hb_matrix(192, 96, bits, state);
    if (!made) return false;
    m.push_back(std::move(*made));
  }
  auto e0 = pair_hb_halves(m[0].view(), m[1].view());
  auto e1 = pair_hb_halves(m[2].view(), m[3].view());
  if (!e0 || !e1) return false;
  std::vector<float> z(192);
  for (float& v : z) v = f32_round_bf16(float(draw(state) % 1000) / 250.0f + -2.0f);
  // The first and last pair share expert and token and differ only in weight, which also exercises
  // the shared slot.
  const HbPair pairs[3] = {{&*e0, 0, 0.5f}, {&*e1, 1, 1.5f}, {&*e0, 0, 2.5f}};
  // The two buffers start with different values, so an output that neither run wrote cannot pass
  // as equal.
  std::vector<float> scalar(288, 0.0f), tested(288, 1.0f);
  std::optional<Result<std::vector<uint32_t>, std::string>> want, got;
  bool ran = run_catching([&] {
    want.emplace(run_hb_products(CpuLevel::scalar, Activations::of_f32(z), pairs, scalar, 1, false));
    got.emplace(run_hb_products(level, Activations::of_f32(z), pairs, tested, 1, false));
  });
  // A fatal error, a refused call or a different active count fails the level just as a wrong bit
  // does.
  if (!ran || !*want || !*got || want->value() != got->value()) return false;
  for (size_t i = 0; i < scalar.size(); ++i)
    if (f32_bits(scalar[i]) != f32_bits(tested[i])) return false;
  return true;
}

}  // namespace

Result<HbMatrix, std::string> random_hb_matrix(uint64_t rows, uint64_t cols, uint32_t bits, uint64_t& state) {
  // checked before drawing so that a shape past 64 bits draws nothing
  bool shape = cols % 32 == 0 && (bits == 2 || bits == 3) && rows != 0 && cols != 0 && rows <= (~uint64_t(0) >> 8) / cols;
  // The test for zero columns comes before the division by cols, so a zero width is refused
  // without dividing.
  if (!shape)
    return err("a matrix of " + n(rows) + " x " + n(cols) + " at level " + n(bits) +
               ": not a shape or level this engine reads");
  const uint64_t values = rows * cols, entries = rows << bits;
  std::vector<uint8_t> codes(values);
  // Codes, scales and table are drawn in this order from one state; another order would give other
  // matrices for the same seed.
  for (uint8_t& c : codes) c = uint8_t(draw(state) & ((1u << bits) - 1));
  std::vector<uint8_t> scales, table;
  for (uint64_t i = 0; i < values / 32; ++i) put_bf16(scales, draw_bf16(state, 2000, 1000.0f, -0.8f));
  for (uint64_t i = 0; i < entries; ++i) put_bf16(table, draw_bf16(state, 2000, 1000.0f, -1.0f));

  const uint64_t row_bytes = bits * cols / 8;
  std::vector<uint8_t> packed(rows * row_bytes, 0);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t k = 0; k < cols; ++k)
      for (uint32_t i = 0; i < bits; ++i)
        if ((codes[r * cols + k] >> i) & 1) {
          // Codes lie back to back, lowest bit first, and may cross a byte. At 3 bits code 2 takes
          // bits 6, 7 and 8: the top two of byte 0 and the lowest of byte 1.
          uint64_t at = k * bits + i;
          packed[r * row_bytes + at / 8] |= uint8_t(1u << (at % 8));
        }
  // For 192 x 96 at 2 bits this is 4608 bytes of codes, 1152 of scales and 1536 of table.
  const uint64_t want[3] = {rows * row_bytes, rows * cols / 16, rows << (bits + 1)};
  if (packed.size() != want[0] || scales.size() != want[1] || table.size() != want[2])
    return err(n(rows) + " rows of " + n(cols) + " at " + n(bits) + " bits take " + n(want[0]) + " + " + n(want[1]) +
               " + " + n(want[2]) + " bytes: " + n(packed.size()) + " + " + n(scales.size()) + " + " +
               n(table.size()) + " are given");
  return HbMatrix{std::move(packed), std::move(scales), std::move(table), rows, cols, bits};
}

void say_level_differs(CpuLevel level) {
  write_stderr(false, "pelk-engine: the " + cpu_level_name(level) +
                          " kernel of the host's experts does not make the scalar kernel's bits on this computer: "
                          "using the next\n");
}

CpuLevel choose_host_level() { return choose_host_level(cpu_feature_words()); }

CpuLevel choose_host_level(const CpuFeatureWords& words) {
  return first_passing_level(words, [](CpuLevel level) {
    // The seed is set anew for each level, so every level is tried on the same matrices; the 3-bit
    // trial goes on from where the 2-bit trial left the state.
    uint64_t state = kLevelCheckSeed;
    return trial_passes(level, 2, state) && trial_passes(level, 3, state);
  });
}

CpuLevel first_passing_level(const CpuFeatureWords& words, const std::function<bool(CpuLevel)>& passes) {
  // Widest first, since the first level that passes is returned.
  for (CpuLevel level : {CpuLevel::avx512, CpuLevel::avx2}) {
    if (!cpu_level_available_with(words, level)) continue;
    if (passes(level)) return level;
    say_level_differs(level);
  }
  return CpuLevel::scalar;
}

// Each step depends on the one before it, and a state of zero stays zero, so the seed must not be
// zero.
uint64_t xorshift64(uint64_t& x) {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

CpuLevel host_level() {
  static const CpuLevel level = choose_host_level();
  return level;
}

}  // namespace pelk
