/*
 * Runs one speculative round on the GPU: the draft extends the last decided token one proposal at
 * a time, the main model runs once over that token and the proposals, and the proposals it agrees
 * with are kept with one token of its own. spec_round drives this through propose, gemma4_forward
 * and then count_accepted or sample_round. Rounds are linked by r.carried, the state the draft
 * starts from: it must be filled from the main model's normed rows before the first round, and
 * each round refills it from the last row that still counts. Draft layers write no cache and read
 * the main model's.
 */
#include "models/gemma4/rounds.h"

#include <algorithm>
#include <cstring>

#include "models/gemma4/forward.h"

namespace pelk {

namespace {

// The index of the last main layer of `kind`, whose cache a draft layer of that kind reads.
Result<size_t, std::string> last_layer_of(const Gemma4Engine& e, Gemma4LayerKind kind) {
  const std::vector<Gemma4Layer>& layers = e.weights.layers;
  // The test comes before the decrement, so the unsigned index cannot wrap below 0, and an empty
  // list falls through to the error.
  for (size_t i = layers.size(); i-- > 0;)
    if (layers[i].kind == kind) return i;
  return err(std::string("a layer of each kind"));
}

// One draft layer on draft_normed at the round's positions: its queries rotated at d, attending
// at d - 1 over the cache of the main layer `index`.
Status draft_layer(Gemma4Engine& e, const Gemma4Drafter& r, const Gemma4DraftLayer& l, size_t index, CUdeviceptr next) {
  const Gemma4Config& c = r.weights.config;
  const uint32_t width = uint32_t(c.hidden_size), H = uint32_t(c.num_attention_heads);
  const float eps = c.rms_norm_eps;
  const CUstream s = e.device.stream;
  const Gemma4KindFigures f = gemma4_kind_figures(e, l.kind);
  // draft_normed must already hold the state under this layer's input norm: propose prepares it
  // for the first layer, and the last launch of each layer prepares it for the one after.
  if (Status st = gemma4_product(e, l.q, r.draft_normed.ptr, 1, r.draft_qkv.ptr)) return st;
  HeadPrepareLaunch p;
  p.qkv = r.draft_qkv.ptr;
  p.stride = int32_t(H * f.head_dim);
  p.q_norm = l.q_norm.ptr;
  p.cosines = f.cosines;
  p.sines = f.sines;
  p.pairs = f.pairs;
  p.positions = r.draft_positions.ptr;
  p.slots = f.slots;
  p.queries = r.draft_q.ptr;
  p.heads = H;
  p.kv_heads = 0;  // queries only: the draft writes nothing into the caches
  p.eps = eps;
  if (Status st = launch_gemma4_prepare(e.kernels, s, f.head_dim, 1, p)) return st;
  AttentionArgs a;
  a.queries = r.draft_q.ptr;
  a.keys = e.k_cache.ptr + e.kv_offsets[index];
  a.values = e.v_cache.ptr + e.kv_offsets[index];
  // Four bytes on is the second entry, d - 1, the newest position in the main model's cache. With
  // d = 10 the queries are rotated at 10 and look back from 9, since nothing is cached at 10 yet.
  a.positions = r.draft_positions.ptr + 4;
  a.output = r.draft_attn.ptr;
  a.rows = 1;
  a.heads = int32_t(H);
  a.kv_heads = int32_t(f.kv_heads);
  a.window = f.window;
  a.slots = f.slots;
  if (Status st = launch_gemma4_split_attention(e.kernels, s, f.head_dim, a, e.buffers.partials.ptr)) return st;
  if (Status st = gemma4_product(e, l.o, r.draft_attn.ptr, 1, r.draft_o_out.ptr)) return st;
  // The 0 stands where the launch after the feed-forward part passes layer_scalar, so the
  // attention part goes without one.
  if (Status st = launch_pk_42(e.kernels, s, r.draft_x.ptr, r.draft_o_out.ptr, l.post_attention_norm.ptr, 0,
                               l.pre_feedforward_norm.ptr, r.draft_normed.ptr, width, 1, eps))
    return st;
  if (Status st = gemma4_product(e, l.gate_up, r.draft_normed.ptr, 1, r.draft_gate_up.ptr)) return st;
  if (Status st = launch_pk_53(e.kernels, s, r.draft_gate_up.ptr, r.draft_act.ptr, uint32_t(c.intermediate_size), 1))
    return st;
  if (Status st = gemma4_product(e, l.down, r.draft_act.ptr, 1, r.draft_down_out.ptr)) return st;
  // Norming with `next` leaves draft_normed ready for whatever reads it after this layer: the
  // following layer, or the projections in propose.
  return launch_pk_42(e.kernels, s, r.draft_x.ptr, r.draft_down_out.ptr, l.post_feedforward_norm.ptr,
                      l.layer_scalar.ptr, next, r.draft_normed.ptr, width, 1, eps);
}

// The draft's next token after `token`, from the carried state; carried moves on.
Result<uint32_t, std::string> propose(Gemma4Engine& e, const Gemma4Drafter& r, const std::vector<size_t>& reads,
                                      uint32_t token) {
  const Gemma4Draft& w = r.weights;
  const CUstream s = e.device.stream;
  // The token goes through the main model's embedding, and the next launch reads it from
  // e.buffers.x together with the carried state.
  if (Status st = gemma4_embed(e, std::span(&token, 1))) return err(std::move(*st));
  if (Status st = launch_pk_48(e.kernels, s, e.buffers.x.ptr, e.embed_scale, r.carried.ptr, r.draft_in.ptr,
                               uint32_t(e.weights.config.hidden_size)))
    return err(std::move(*st));
  if (Status st = gemma4_product(e, w.pre_projection, r.draft_in.ptr, 1, r.draft_x.ptr)) return err(std::move(*st));
  if (Status st = launch_pk_56(e.kernels, s, r.draft_x.ptr, w.layers[0].input_norm.ptr, r.draft_normed.ptr,
                               uint32_t(w.config.hidden_size), w.config.rms_norm_eps))
    return err(std::move(*st));
  for (size_t i = 0; i < w.layers.size(); ++i) {
    // The last layer has no successor, so it takes the final norm: with 4 layers, i = 0 to 2 use
    // the input norm of layer i + 1 and i = 3 uses final_norm.
    const CUdeviceptr next = i + 1 < w.layers.size() ? w.layers[i + 1].input_norm.ptr : w.final_norm.ptr;
    if (Status st = draft_layer(e, r, w.layers[i], reads[i], next)) return err(std::move(*st));
  }
  // Overwrites the carried state, from which the next call continues. The head below reads the
  // same draft_normed, so nothing may change that buffer between the two products.
  if (Status st = gemma4_product(e, w.post_projection, r.draft_normed.ptr, 1, r.carried.ptr))
    return err(std::move(*st));
  if (Status st = gemma4_product(e, w.head, r.draft_normed.ptr, 1, r.draft_logits.ptr)) return err(std::move(*st));
  if (Status st = launch_pk_0(e.generic, s, r.draft_logits.ptr, int32_t(w.config.vocab_size), 1, r.draft_id.ptr,
                              r.draft_value.ptr))
    return err(std::move(*st));
  if (Status st = copy_to_host_async(e.readback.ptr, r.draft_id.ptr, 4, s)) return err(std::move(*st));
  // The id is in host memory only once the queued copy has run, and the next proposal cannot be
  // embedded without it.
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  uint32_t id;
  std::memcpy(&id, e.readback.ptr, 4);
  return id;
}

// The kept tokens of a sampled round: each proposal kept with its probability under the main
// model, the first refused one replaced by a draw from the rest, and after the last proposal a
// token of the main model's own.
Result<std::vector<uint32_t>, std::string> sample_round(Gemma4Engine& e, std::span<const uint32_t> proposals,
                                                        SamplerState& sampler) {
  // Row c holds the main model's logits after proposals[c], so it judges proposals[c + 1].
  // proposals[0] is the token already decided and is never judged.
  const uint64_t n = proposals.size(), V = e.weights.config.vocab_size;
  auto rows = read_back_logits(e, n);
  if (!rows) return err(std::move(rows.error()));
  std::vector<uint32_t> kept;
  for (uint64_t c = 0; c < n; ++c) {
    const std::span<const float> row(rows->data() + c * V, V);
    // The last row has no proposal after it. It is reached only when every proposal was accepted,
    // and gives the extra token.
    if (c + 1 == n) {
      kept.push_back(sample_token(sampler, row));
      break;
    }
    auto [token, accepted] = sample_probabilities(sampler, row, proposals[c + 1]);
    kept.push_back(token);
    // Later rows were computed with the refused token in their context, so they say nothing about
    // the text as kept. With proposals {t, a, b}, accepting a and refusing b gives a and b's
    // replacement.
    if (!accepted) break;
  }
  return kept;
}

}  // namespace

// Compares argmax[i] with the proposal one place further on and stops at the first difference. For
// proposals {5, 7, 9, 4} and argmax {7, 9, 2, 6}, 7 and 9 match and 2 differs from 4, so the
// result is 2. Empty proposals give 0.
uint64_t count_accepted(std::span<const uint32_t> proposals, std::span<const uint32_t> argmax) {
  uint64_t i = 0;
  while (i + 1 < proposals.size() && i < argmax.size() && argmax[i] == proposals[i + 1]) ++i;
  return i;
}

std::vector<uint32_t> position_list(uint64_t base, uint64_t count) {
  std::vector<uint32_t> list(count);
  for (uint64_t i = 0; i < count; ++i) list[i] = uint32_t(base + i);
  return list;
}

// The position and the counters change only after the last launch has been queued, so an error
// leaves them as they were. r.carried may already have moved on by then, because each proposal
// overwrites it.
Result<std::vector<uint32_t>, std::string> spec_round(Gemma4Engine& e, uint32_t t, SamplerState* sampler) {
  if (!e.draft) return err(std::string("no draft model"));
  Gemma4Drafter& r = *e.draft;
  const uint64_t d = e.position, capacity = e.sizes.capacity;
  if (d == 0) return err(std::string("spec_round before a prompt"));
  if (capacity < d + 1) return err(std::string("the cache is full"));  // t itself has no room
  // The verification rows t and the proposals sit at d .. d + l, inside the cache.
  const uint64_t l = capacity <= d + 1 ? 0 : std::min(r.tokens_per_round, capacity - d - 1);
  // Each draft layer's cache source is found once, before the proposals start; draft layers of the
  // same kind read the same main layer.
  std::vector<size_t> reads;
  for (const Gemma4DraftLayer& layer : r.weights.layers) {
    auto index = last_layer_of(e, layer.kind);
    if (!index) return err(std::move(index.error()));
    reads.push_back(*index);
  }

  // A round returns with its last launch still queued, so the stream is drained before the
  // positions are rewritten.
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  // Written once for the whole round: every proposal uses the same two positions, because the
  // draft adds nothing to the caches it reads.
  const uint32_t positions[2] = {uint32_t(d), uint32_t(d - 1)};
  if (Status st = write_device_32(r.draft_positions, positions)) return err(std::move(*st));
  std::vector<uint32_t> proposals{t};
  // At d = 100 with capacity 104 and 8 tokens a round, l is min(8, 3) = 3, and the four rows fill
  // 100 to 103. With l = 0 the loop is skipped and the round decides a single token.
  while (proposals.size() < l + 1) {
    auto next = propose(e, r, reads, proposals.back());
    if (!next) return err(std::move(next.error()));
    proposals.push_back(*next);
  }

  const uint64_t n = l + 1;
  if (Status st = write_device_32(e.buffers.positions, position_list(d, n))) return err(std::move(*st));
  if (Status st = gemma4_embed(e, proposals)) return err(std::move(*st));
  // All n rows are needed, not just the last, since each one judges the proposal that follows it.
  // This pass also puts t and the proposals into the main model's caches.
  if (Status st = gemma4_forward(e, n, e.buffers.positions.ptr, n)) return err(std::move(*st));
  if (Status st = copy_to_host_async(e.readback.ptr, e.buffers.argmax_ids.ptr, 4 * n, e.device.stream))
    return err(std::move(*st));
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  std::vector<uint32_t> argmax(n);
  std::memcpy(argmax.data(), e.readback.ptr, 4 * n);

  std::vector<uint32_t> kept;
  if (!sampler) {
    const uint64_t i = count_accepted(proposals, argmax);
    // The first i argmaxes equal the accepted proposals and the one after them is the main model's
    // own choice, so one slice holds both: in the example at count_accepted, 7, 9 and 2.
    kept.assign(argmax.begin(), argmax.begin() + int64_t(i) + 1);
  } else {
    auto sampled = sample_round(e, proposals, *sampler);
    if (!sampled) return err(std::move(sampled.error()));
    kept = std::move(*sampled);
  }
  // kept is never empty, as both branches yield at least one token, so this cannot wrap. Row i was
  // fed the last accepted proposal, or t when i is 0, and its state becomes the start of the next
  // round.
  const uint64_t i = kept.size() - 1;
  if (Status st = launch_pk_38(e.generic, e.device.stream, e.buffers.normed.ptr, int32_t(i),
                               uint32_t(e.weights.config.hidden_size), r.carried.ptr))
    return err(std::move(*st));
  // The last kept token has not been fed, so it does not count as cached: with d = 100 and i = 2,
  // positions 100 to 102 stand and the next round feeds that token at 103. Rows of refused
  // proposals lie from there on and no longer count.
  e.position = d + i + 1;
  r.rounds += 1;
  r.proposed += l;
  r.accepted += i;
  return kept;
}

}  // namespace pelk
