// Codebook-row experts on the host pool. Both roads (one token at a time, and the streaming
// prefill's batches of tokens) share the call's making: compact token rows widened once, pairs
// grouped by expert, a hidden buffer written by the tiles of 64 neurons, and a countdown and done
// flag per group that the down product's items wait on.
#include "cpu/cpu_cb.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "base/poison.h"
#include "base/text.h"
#include "base/threads.h"
#include "packer/bf16.h"

namespace pelk {

namespace {

// Turns routed pairs of expert and token into weighted output rows through a two-stage parallel
// job. Both entry points check the whole request first, give the distinct tokens compact rows, let
// prepare fill one shared call record and hand the pool a single range of item numbers. Low
// numbers are tiles that write hidden values, high numbers are column blocks that read them. That
// order matters: the pool claims numbers upwards, so when a column item starts to wait, every tile
// has already been claimed by some thread and the wait can end.
constexpr uint64_t kTileNeurons = 64;
constexpr uint64_t kNoIndex = ~uint64_t(0);

std::string n(uint64_t v) { return std::to_string(v); }

std::string runs_of_64_text(uint64_t pair, uint64_t neurons) {
  return "pair " + n(pair) + ": an expert of " + n(neurons) +
         " neurons: the host's codebook products take neurons in runs of 64";
}

// What the items of one call share.
struct CbCall {
  // N and W are those of the first pair's down (the caller has pairs).
  CbCall(CpuLevel level, std::span<const CbPair> pairs, std::span<float> out)
      : level(level), pairs(pairs), out(out), neurons(pairs[0].expert->down.rows), width(pairs[0].expert->down.cols) {}

  CpuLevel level;
  std::span<const CbPair> pairs;
  std::span<float> out;
  uint64_t neurons, width;
  std::vector<uint64_t> token_index;  // per token: its compact index, or kNoIndex
  std::vector<uint64_t> used;         // the tokens in order of first use
  // Per pair: the row of xs, and of xt, that holds its token. It grows by push_back, so pairs have
  // to be indexed in their own order.
  std::vector<uint64_t> index_of_pair;
  std::vector<float> xs;  // used x width
  std::vector<float> xt;  // used x padded width, ternary order (only when some gate_up is ternary)
  // Columns in one row of xt; stays 0 when no gate_up is ternary.
  uint64_t padded = 0;
  std::vector<std::vector<uint64_t>> groups;  // pair indices per expert, by first use
  // Written without a lock, because a tile touches only its own 64 neurons in the rows of its own
  // group's pairs.
  std::vector<float> hidden;                  // pairs x neurons
  std::unique_ptr<std::atomic<uint64_t>[]> countdown;
  std::unique_ptr<std::atomic<uint8_t>[]> done;
  // Shared by the whole call, so a failed tile in one group also stops column items of other
  // groups that check after it was set.
  std::atomic<bool> aborted{false};

  uint64_t tiles() const { return neurons / kTileNeurons; }
  const CodebookExpert& expert_of_group(uint64_t g) const { return *pairs[groups[g][0]].expert; }
  const float* token_row(uint64_t p) const { return xs.data() + index_of_pair[p] * width; }
  float* hidden_row(uint64_t p) { return hidden.data() + p * neurons; }
};

// Gives a token its compact row at first sight and records that row for the pair. Tokens 7, 3, 7
// leave used at {7, 3} and index_of_pair at {0, 1, 0}, so a token that several pairs share is
// widened once. The token must already be known to lie within token_index.
void index_token(CbCall& call, uint64_t token) {
  if (call.token_index[token] == kNoIndex) {
    call.token_index[token] = call.used.size();
    call.used.push_back(token);
  }
  call.index_of_pair.push_back(call.token_index[token]);
}

// xs, the groups, the hidden buffer and the group countdowns: everything the items read.
void prepare(CbCall& call, const Activations& z) {
  call.xs.resize(call.used.size() * call.width);
  for (uint64_t k = 0; k < call.used.size(); ++k)
    z.copy_f32(call.used[k] * call.width, call.width, call.xs.data() + k * call.width);
  std::vector<const uint8_t*> keys;
  for (uint64_t p = 0; p < call.pairs.size(); ++p) {
    // The address of the gate_up codes identifies an expert, not the address of its record: a
    // host-pairs job carries one record per pair, and records that view the same codes still land
    // in one group.
    const uint8_t* key = call.pairs[p].expert->gate_up.codes.data();
    auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) {
      keys.push_back(key);
      call.groups.emplace_back();
      at = keys.end() - 1;
    }
    // keys and groups grow together, so a key's position is its group's number.
    call.groups[at - keys.begin()].push_back(p);
  }
  call.hidden.assign(call.pairs.size() * call.neurons, 0.0f);
  call.countdown.reset(new std::atomic<uint64_t>[call.groups.size()]);
  for (uint64_t g = 0; g < call.groups.size(); ++g) call.countdown[g].store(call.tiles());
  // The trailing parentheses value-initialise the flags, so each group starts as not done.
  call.done.reset(new std::atomic<uint8_t>[call.groups.size()]());
}

void check_limit(float limit) {
  // The negated comparison also refuses NaN, which compares false with everything. cb_hidden
  // depends on this, since std::clamp is undefined when its lower bound exceeds the upper one.
  if (!(limit >= 0.0f)) fatal("an activation limit that is negative or not a number");
}

// Runs a tile's work; a failure marks the call aborted, and either way the tile counts as done
// so that no down item of the group waits for ever.
template <class Work>
void run_tile(CbCall& call, uint64_t g, Work&& work) {
  bool ok = run_catching(work);
  // Set before the countdown, so that an item released by the last tile sees a failure of any tile
  // in its group.
  if (!ok) call.aborted.store(true);
  // fetch_sub returns the value before the subtraction, so 1 marks the last tile. The release
  // store pairs with the acquire load in wait_for_tiles and makes the group's hidden values
  // visible to the column items.
  if (call.countdown[g].fetch_sub(1) == 1) call.done[g].store(1, std::memory_order_release);
  if (!ok) fatal(std::string(kFirstProductItemPanicked));
}

// Waits for the group's tiles; false when one of the call's tiles failed.
bool wait_for_tiles(const CbCall& call, uint64_t g) {
  while (call.done[g].load(std::memory_order_acquire) != 1) _mm_pause();
  // On false the column item returns without writing; the tile that failed raises the error
  // itself.
  return !call.aborted.load();
}

// Combines a tile's 64 gate sums and 64 up sums into hidden values first to first + 63 of pair p.
void store_hidden(CbCall& call, uint64_t p, uint64_t first, const float* gate, const float* up, float limit) {
  float* h = call.hidden_row(p) + first;
  for (uint64_t j = 0; j < kTileNeurons; ++j) h[j] = cb_hidden(gate[j], up[j], limit);
}

// ---- one token at a time -------------------------------------------------------------------

void cb_products_item(CbCall& call, const std::vector<uint64_t>& offsets, const std::vector<uint64_t>& widths,
                      uint64_t i) {
  // With 2 groups of 128 neurons there are 2 tiles a group: items 0 to 3 are tiles, item 3 being
  // group 1 from neuron 64, and items from 4 on are column chunks.
  const uint64_t tiles = call.groups.size() * call.tiles();
  if (i < tiles) {
    const uint64_t g = i / call.tiles(), first = (i % call.tiles()) * kTileNeurons;
    run_tile(call, g, [&] {
      for (uint64_t p : call.groups[g]) {
        const CodebookExpert& e = *call.pairs[p].expert;
        check_limit(e.limit);
        std::span<const float> x =
            e.gate_up.type == 0 ? std::span<const float>(call.xt.data() + call.index_of_pair[p] * call.padded, call.padded)
                                : std::span<const float>(call.token_row(p), call.width);
        float gate[kCbRowSums], up[kCbRowSums];
        run_cb_rows(call.level, e.gate_up, x, first, first + kTileNeurons, gate);
        // gate_up stacks all gate rows above all up rows, so a neuron's up row lies call.neurons
        // rows below its gate row. With 128 neurons, the tile at 64 takes gate rows 64 to 127 and
        // up rows 192 to 255.
        run_cb_rows(call.level, e.gate_up, x, call.neurons + first, call.neurons + first + kTileNeurons, up);
        store_hidden(call, p, first, gate, up, e.limit);
      }
    });
    return;
  }
  const uint64_t r = i - tiles;
  // upper_bound finds the first offset beyond r, which is one past the wanted group. With offsets
  // {0, 4, 6}, r = 4 gives index 2, hence group 1 and its column 0.
  const uint64_t g = uint64_t(std::upper_bound(offsets.begin(), offsets.end(), r) - offsets.begin()) - 1;
  const uint64_t col0 = (r - offsets[g]) * widths[g];
  if (!wait_for_tiles(call, g)) return;
  // A ternary chunk can reach past the width: at 512 columns the one from 480 keeps only 32 of its
  // 160 sums.
  const uint64_t end = std::min(call.width, col0 + widths[g]);
  for (uint64_t p : call.groups[g]) {
    // The kernel writes to a local buffer with room for a whole chunk, so sums beyond the width
    // never spill into the next pair's row.
    float acc[kChunkRoom] = {};
    run_cb_chunk(call.level, call.pairs[p].expert->down, {call.hidden_row(p), call.neurons}, col0, acc);
    if (p * call.width + end > call.out.size())
      fatal("outputs " + n(p * call.width + col0) + " .. " + n(p * call.width + end) + " of " + n(call.out.size()));
    float* o = call.out.data() + p * call.width;
    // Needs no lock: chunks of a group cover separate columns, and each pair belongs to one group.
    for (uint64_t q = 0; q < end - col0; ++q) o[col0 + q] = acc[q] * call.pairs[p].weight;
  }
}

// ---- the streaming prefill's batches -------------------------------------------------------

constexpr uint64_t kRowBatch = 4, kColBatch = 2;

// "t", "a", "b", "c" for the codebook types 0 to 3.
char type_letter(uint8_t type) { return type < 4 ? "tabc"[type] : '?'; }

// Follows the same two stages as cb_products_item, but passes several tokens of one expert to each
// kernel call. The whole group runs on the expert record of its first pair, limit included.
void cb_prefill_item(CbCall& call, PoisonLock<char>* rows, uint64_t i) {
  const uint64_t tiles = call.groups.size() * call.tiles();
  if (i < tiles) {
    const uint64_t g = i / call.tiles(), first = (i % call.tiles()) * kTileNeurons;
    run_tile(call, g, [&] {
      const CodebookExpert& e = call.expert_of_group(g);
      check_limit(e.limit);
      const auto& members = call.groups[g];
      for (uint64_t b = 0; b < members.size(); b += kRowBatch) {
        // A group of 7 pairs runs as batches of 4 and 3.
        const uint64_t count = std::min(kRowBatch, members.size() - b);
        std::vector<float> gate(count * kTileNeurons), up(count * kTileNeurons);
        std::vector<std::span<const float>> xs;
        std::vector<std::span<float>> gates, ups;
        for (uint64_t k = 0; k < count; ++k) {
          xs.emplace_back(call.token_row(members[b + k]), call.width);
          gates.emplace_back(gate.data() + k * kTileNeurons, kTileNeurons);
          ups.emplace_back(up.data() + k * kTileNeurons, kTileNeurons);
        }
        run_cb_rows_multi(call.level, e.gate_up, xs, first, first + kTileNeurons, gates);
        run_cb_rows_multi(call.level, e.gate_up, xs, call.neurons + first, call.neurons + first + kTileNeurons, ups);
        for (uint64_t k = 0; k < count; ++k)
          store_hidden(call, members[b + k], first, gates[k].data(), ups[k].data(), e.limit);
      }
    });
    return;
  }
  const uint64_t blocks = call.width / kColBlock;
  // Every group has the same number of blocks here, so plain division replaces the offset search.
  // At width 512 there are 4 blocks of 128 a group, and r = 6 is group 1 from column 256.
  const uint64_t r = i - tiles, g = r / blocks, col0 = (r % blocks) * kColBlock;
  if (!wait_for_tiles(call, g)) return;
  const CodebookExpert& e = call.expert_of_group(g);
  const auto& members = call.groups[g];
  for (uint64_t b = 0; b < members.size(); b += kColBatch) {
    const uint64_t count = std::min(kColBatch, members.size() - b);
    std::vector<float> sums(count * kColBlock);
    std::vector<std::span<const float>> hs;
    std::vector<std::span<float>> outs;
    for (uint64_t k = 0; k < count; ++k) {
      hs.emplace_back(call.hidden_row(members[b + k]), call.neurons);
      outs.emplace_back(sums.data() + k * kColBlock, kColBlock);
    }
    run_cb_cols(call.level, e.down, hs, col0, outs);
    for (uint64_t k = 0; k < count; ++k) {
      const uint64_t p = members[b + k];
      // The products are already in sums, so the row's lock covers only the check and the weighted
      // copy.
      auto hold = rows[p].lock_anyway();  // a row whose last holder failed is written all the same
      if (col0 + kColBlock > call.width) fatal("outputs " + n(col0) + " .. " + n(col0 + kColBlock) + " of " + n(call.width));
      float* o = call.out.data() + p * call.width + col0;
      for (uint64_t q = 0; q < kColBlock; ++q) o[q] = outs[k][q] * call.pairs[p].weight;
    }
  }
}

}  // namespace

float cb_hidden(float gate, float up, float limit) {
  // A NaN gate takes the limit; std::min with the gate as first argument would return the NaN.
  float gc = std::isnan(gate) ? limit : std::min(gate, limit);
  // This is silu, the value times its logistic function. With limit 2, gate 5 and up -3: gc = 2, s
  // is about 1.762, uc = -2, and the product is about -3.523 before the bf16 rounding.
  float s = gc / (1.0f + std::exp(-gc));
  // A NaN up bypasses the clamp and carries through to the result.
  float uc = std::isnan(up) ? up : std::clamp(up, -limit, limit);
  return f32_round_bf16(uc * s);
}

Result<bool, std::string> run_cb_products(CpuLevel level, const Activations& z, std::span<const CbPair> pairs,
                                          std::span<float> out, uint64_t threads, bool pin) {
  if (!cpu_level_available(level)) return err(level_cannot_run_text(level));
  // Has to come before the CbCall, whose constructor reads pairs[0].
  if (pairs.empty()) return true;
  CbCall call(level, pairs, out);
  const uint64_t w = call.width, count = pairs.size();
  if (w == 0 || out.size() != count * w || z.size() % w != 0)
    return err("z holds " + n(z.size()) + " values and out " + n(out.size()) + ", where rows of " + n(w) + " and " +
               n(count) + " pairs are wanted");
  const uint64_t tokens = z.size() / w;
  call.token_index.assign(tokens, kNoIndex);
  bool ternary = false;
  for (uint64_t p = 0; p < count; ++p) {
    const CodebookExpert& e = *pairs[p].expert;
    // the gate_up's width is checked too: a narrower one would multiply part of the token's row
    bool fits = codebook_rows_well_formed(e.gate_up) && codebook_rows_well_formed(e.down) && e.down.cols == w &&
                e.down.rows == call.neurons && e.gate_up.rows == 2 * call.neurons && e.gate_up.cols == w &&
                pairs[p].token < tokens;
    if (!fits)
      return err("pair " + n(p) + ": an expert of " + n(e.down.rows) + " neurons and width " + n(e.down.cols) +
                 " and token " + n(pairs[p].token) + ", where " + n(call.neurons) + ", " + n(w) + " and 0 to " +
                 n(tokens ? tokens - 1 : 0) + " are wanted");
    // tiles() divides without a remainder only for such sizes; leftover neurons would get no tile.
    if (call.neurons % kTileNeurons != 0) return err(runs_of_64_text(p, call.neurons));
    ternary = ternary || e.gate_up.type == 0;
    // Comes after the fit test, because the token is used as an index into token_index.
    index_token(call, pairs[p].token);
  }
  prepare(call, z);
  if (ternary) {
    // the ternary rows take each token in digit-plane order: block j holds columns 5b + d at 32d + b
    call.padded = (w + 159) / 160 * 160;
    call.xt.assign(call.used.size() * call.padded, 0.0f);
    for (uint64_t k = 0; k < call.used.size(); ++k)
      for (uint64_t j = 0; j < call.padded / 160; ++j)
        for (uint64_t d = 0; d < 5; ++d)
          for (uint64_t b = 0; b < 32; ++b) {
            // Column 7 is b = 1, d = 2 in block 0 and goes to slot 65. Slots whose column is at or
            // beyond the width keep their zero.
            uint64_t col = 160 * j + 5 * b + d;
            if (col < w) call.xt[k * call.padded + 160 * j + 32 * d + b] = call.xs[k * w + col];
          }
  }
  std::vector<uint64_t> offsets(1, 0), widths;
  for (uint64_t g = 0; g < call.groups.size(); ++g) {
    // The chunk width follows the type of each group's down. At width 512, a ternary group
    // followed by one of another type has 4 and 2 chunks, so offsets becomes {0, 4, 6}.
    widths.push_back(call.expert_of_group(g).down.type == 0 ? 160 : 256);
    offsets.push_back(offsets.back() + (w + widths.back() - 1) / widths.back());
  }
  // The items borrow call, offsets and widths from this stack frame, which works because the pool
  // call returns only once the batch is over.
  run_on_host_pool(threads, pin, call.groups.size() * call.tiles() + offsets.back(),
                   [&](uint64_t i) { cb_products_item(call, offsets, widths, i); });
  return true;
}

Result<bool, std::string> run_cb_prefill_products(CpuLevel level, std::span<const uint16_t> z,
                                                  std::span<const CbPair> pairs, std::span<float> out,
                                                  uint64_t threads) {
  if (!cpu_level_available(level)) return err(level_cannot_run_text(level));
  if (pairs.empty()) return true;
  CbCall call(level, pairs, out);
  const uint64_t w = call.width, count = pairs.size();
  // The width must divide into whole column blocks, since cb_prefill_item does not shorten a last
  // block as the one-token road does.
  if (w == 0 || w % kColBlock != 0 || out.size() != count * w || z.size() % w != 0)
    return err("z holds " + n(z.size()) + " values and out " + n(out.size()) + ", where rows of " + n(w) +
               " (a multiple of 128) and " + n(count) + " pairs are wanted");
  const uint64_t tokens = z.size() / w;
  call.token_index.assign(tokens, kNoIndex);
  for (uint64_t p = 0; p < count; ++p) {
    const CodebookExpert& e = *pairs[p].expert;
    bool fits = e.gate_up.type != 0 && e.down.type != 0 && e.down.cols == w && e.down.rows == call.neurons &&
                e.gate_up.rows == 2 * call.neurons && pairs[p].token < tokens;
    if (!fits)
      return err("pair " + n(p) + ": an expert of " + n(e.down.rows) + " neurons, width " + n(e.down.cols) + " (" +
                 type_letter(e.gate_up.type) + " and " + type_letter(e.down.type) + ") and token " +
                 n(pairs[p].token) + ", where " + n(call.neurons) + ", " + n(w) + ", the pack's format and 0 to " +
                 n(tokens ? tokens - 1 : 0) + " are wanted");
    if (call.neurons % kTileNeurons != 0) return err(runs_of_64_text(p, call.neurons));
    index_token(call, pairs[p].token);
  }
  prepare(call, Activations::of_bf16(z));
  // One lock per output row, because different items write different column blocks of the same
  // row.
  std::unique_ptr<PoisonLock<char>[]> rows(new PoisonLock<char>[count]);
  run_on_host_pool(threads, false, call.groups.size() * (call.tiles() + w / kColBlock),
                   [&](uint64_t i) { cb_prefill_item(call, rows.get(), i); });
  return true;
}

void run_host_pairs_job(HostPairsJob job) {
  std::vector<CbPair> pairs;
  // The shorter list sets the number of pairs. Each pair points into job.experts, which must not
  // change until the products end.
  for (size_t i = 0; i < std::min(job.experts.size(), job.pairs.size()); ++i)
    pairs.push_back({&job.experts[i], job.pairs[i].first, job.pairs[i].second});
  auto done = run_cb_products(job.level, Activations::of_bf16({job.z, job.z_len}), pairs, job.out, job.threads,
                              job.pin);
  auto now = std::chrono::steady_clock::now();
  // A start later than now counts as zero, not as a negative time.
  double micros = now > job.start ? std::chrono::duration<double, std::micro>(now - job.start).count() : 0.0;
  // out is moved only after the products, which write through a span over it. It goes back to the
  // sender on a refused call too.
  HostPairsReply reply{std::move(job.out), std::nullopt, micros};
  if (!done) reply.error = done.error();
  job.reply.send(std::move(reply));
}

Result<CodebookExpert, std::string> check_codebook_matrix(const CodebookRows& up, const CodebookRows& down, float clamp) {
  auto sized = [](const CodebookRows& m) {
    // The tests run left to right, so a type of 4 or more is turned away before the size helpers
    // are asked about it.
    return m.rows != 0 && m.cols != 0 && (m.type == 0 || m.cols % 256 == 0) && m.type < 4 &&
           m.codes.size() == m.rows * codebook_row_bytes(m.type, m.cols) &&
           m.codebook.size() == m.rows * codebook_entries(m.type) * 2;
  };
  // Stricter than check_limit, which lets zero and infinity pass.
  const bool clamp_ok = std::isfinite(clamp) && clamp > 0.0f;
  // A down of 128 x 512 needs an up of 256 x 512, as the up holds a gate row and an up row for
  // each neuron.
  if (!sized(up) || !sized(down) || up.rows != 2 * down.rows || up.cols != down.cols || down.rows % 64 != 0 || !clamp_ok)
    return err("an expert's up is " + std::to_string(up.rows) + " x " + std::to_string(up.cols) + " (" +
               type_letter(up.type) + ") and its transposed down " + std::to_string(down.rows) + " x " +
               std::to_string(down.cols) + " (" + type_letter(down.type) +
               ") (not a shape this engine reads), with a clamp of " + float_text(clamp, false));
  return CodebookExpert{up, down, clamp};
}

}  // namespace pelk
