/*
 * Sizes, allocates and exchanges the set of scratch buffers a layer pass works in. Widening picks
 * a larger row count, checks that the device has room, builds a second set and swaps it into the
 * engine. The set it returns then holds the engine's former buffers, so the same swap can put them
 * back. An empty answer means the pass keeps its present width, which is not an error.
 */
#include "models/qwen4x/pass_buffers.h"

#include <algorithm>
#include <utility>

namespace pelk {

namespace {

constexpr uint64_t kLinearHead = 128;

// Rounds up to a multiple of m, which must not be 0: 200 by 128 gives 256.
uint64_t round_up(uint64_t x, uint64_t m) { return (x + m - 1) / m * m; }

// Buffers 4 and 14 to 17 are read before a step writes all of them.
bool zeroed(size_t i) { return i == kQxFirstMixerScratch || i >= kQxBlockScores; }

}  // namespace

QxPassSizes qx_pass_buffer_sizes(const Qwen4xConfig& c, uint64_t a, uint64_t b) {
  const uint64_t S = c.hc_count, H = c.hidden_size, D = c.head_dim, Qh = c.num_attention_heads,
                 KVh = c.num_key_value_heads, Kh = c.linear_num_key_heads, Vh = c.linear_num_value_heads,
                 Ni = c.indexer_n_heads, Di = c.indexer_head_dim, Bi = c.indexer_budget,
                 ri = c.indexer_compress_ratio, Is = c.shared_expert_intermediate_size;
  // A budget of 1024 at ratio 4 gives 1027. Up to that many positions the block scores shrink to a
  // 16-byte placeholder; beyond it they take 4 bytes a block, so 8192 positions cost 8192 bytes a
  // row.
  const uint64_t window = Bi + ri - 1;  // the positions a row's selection holds
  QxPassSizes s{};
  s[kQxStreamsA] = S * H * 2 * a;
  s[kQxStreamsB] = S * H * 2 * a;
  s[kQxLowRank] = round_up(c.hc_lowrank, 128) * 2 * a;
  s[kQxStreamWeights] = S * 2 * a;
  s[kQxFirstMixerScratch] = S * 4 * a;
  s[kQxNormed] = H * 2 * a;
  s[kQxLayerOutput] = H * 2 * a;
  // One area serves several uses, so it is sized for the largest of them and not for their sum.
  s[kQxAreaA] = std::max({2 * kLinearHead * (Kh + Vh), 2 * D * (KVh + Qh), 5 * H, 2 * Is}) * 2 * a;
  s[kQxAreaB] = Vh * 4 * a;
  s[kQxAreaC] = (2 * kLinearHead * Kh + kLinearHead * Vh) * 2 * a;
  s[kQxAttentionOutput] = std::max(D * Qh, kLinearHead * Vh) * 2 * a;
  s[kQxAttentionQuery] = D * Qh * 2 * a;
  s[kQxIndexerQueries] = (Ni + 1) * Di * 2 * a;
  s[kQxIndexerHeads] = Ni * Di * 2 * a;
  // The configuration reader takes a ratio of 4 only; 0 would be a fault here.
  s[kQxBlockScores] = b <= window ? 16 : b / ri * 4 * a;
  s[kQxSelection] = window * 4 * a;
  s[kQxRowScalars] = 4 * a;
  return s;
}

// Counts the sized buffers only; the workspace has to be added by the caller.
uint64_t qx_pass_bytes(const QxPassSizes& sizes) {
  uint64_t total = 0;
  for (uint64_t s : sizes) total += s;
  return total;
}

Result<QxPassBuffers, std::string> make_qx_pass_buffers(const Qwen4xEngine& e, uint64_t a, uint64_t b,
                                                        uint64_t workspace) {
  const QxPassSizes sizes = qx_pass_buffer_sizes(e.config(), a, b);
  QxPassBuffers set;
  set.rows = a;
  set.positions = b;
  for (size_t i = 0; i < kQxPassBufferCount; ++i) {
    // Buffers past the sized ones take the workspace size, with 16 bytes as the least so that a
    // workspace of 0 still allocates something.
    const uint64_t bytes = i < kQxPassSizedCount ? sizes[i] : std::max<uint64_t>(16, workspace);
    auto made = zeroed(i) ? alloc_device_zeroed(bytes) : alloc_device(bytes);
    if (!made) return err(std::move(made.error()));  // the set releases what it holds
    set[i] = std::move(*made);
  }
  return set;
}

// Does not wait for the device, so queued work on either set must be finished first. The engine's
// step rows are not exchanged and have to be set separately.
void swap_qx_pass_buffers(Qwen4xEngine& e, QxPassBuffers& set) {
  for (size_t i = 0; i < kQxPassBufferCount; ++i) std::swap(e.pass[i], set[i]);
  std::swap(e.pass.rows, set.rows);
  std::swap(e.pass.positions, set.positions);
}

uint64_t qx_widened_rows(uint64_t positions, uint64_t ratio, uint64_t chunk_rows, uint64_t n) {
  const uint64_t C = std::max<uint64_t>(chunk_rows, 1);
  const uint64_t blocks = std::max<uint64_t>(positions / std::max<uint64_t>(ratio, 1), 1);
  const uint64_t d = 4 * blocks;
  const uint64_t f = d > kQxBlockScoreBytes ? 0 : kQxBlockScoreBytes / d;
  // Rounds down to whole chunks but never below one: f = 1024 with chunks of 300 gives 900. For n
  // = 1000 the prompt asks for 1200, so 900 is taken unless the widest pass is smaller.
  const uint64_t g = std::max(f, C) / C * C;
  return std::min({round_up(n, C), g, kQxWidestPass});
}

Result<std::optional<QxPassBuffers>, std::string> widen_qx_pass_buffers(Qwen4xEngine& e, uint64_t n) {
  const Qwen4xConfig& c = e.config();
  const uint64_t r = qx_widened_rows(e.positions_limit, c.indexer_compress_ratio, e.chunk_rows, n);
  if (e.long_prompt_workspace == 0 || r <= e.chunk_rows) return std::optional<QxPassBuffers>();
  const QxPassSizes sizes = qx_pass_buffer_sizes(c, r, e.positions_limit);
  auto memory = get_mem_info();
  if (!memory) return err(std::move(memory.error()));
  // The whole new set is counted because the old one stays allocated beside it.
  const uint64_t need = qx_pass_bytes(sizes) + e.long_prompt_workspace + kQxWidenReserve;
  if (memory->first < need) return std::optional<QxPassBuffers>();  // the pass stays at the chunk rows
  auto set = make_qx_pass_buffers(e, r, e.positions_limit, e.long_prompt_workspace);
  if (!set) return err(std::move(set.error()));
  // Queued work may still use the current buffers, so it ends before they leave the engine.
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  swap_qx_pass_buffers(e, *set);
  e.step_rows = r;
  return std::optional<QxPassBuffers>(std::move(*set));
}

}  // namespace pelk
