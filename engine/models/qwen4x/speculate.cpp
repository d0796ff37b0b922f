/*
 * Generates tokens by drafting a few with the MTP head and checking them in one pass of the main
 * model. Each round saves the recurrent state, runs the last token and its drafts as a batch,
 * samples the rows, and keeps the prefix that agrees plus one token of the model's own. When fewer
 * rows are kept than were run, qx_roll_back rebuilds the state as if only those had been fed. The
 * position then advances, and the next drafts start from the verified hidden rows.
 */
#include "models/qwen4x/speculate.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "gpu/kern_qwen35.h"
#include "models/qwen4x/graph_steps.h"
#include "models/qwen4x/layer_step.h"
#include "models/qwen4x/mtp.h"
#include "models/qwen4x/sample_rows.h"

namespace pelk {

namespace {

constexpr uint64_t kVerifiedAtOnce = 8, kLinearHead = 128, kConvRows = 3, kWindowRows = 9;

const char* const kNoRoom = "the engine was made without room for a draft (OptsQx::spec)";

std::string n_of(uint64_t v) { return std::to_string(v); }

bool is_stop(std::span<const uint32_t> stop_ids, uint32_t t) {
  return std::find(stop_ids.begin(), stop_ids.end(), t) != stop_ids.end();
}

// Sets the verifying flag and clears the chunked rule for a pass, both put back when it ends.
struct VerifyingPass {
  Qwen4xEngine& e;
  bool verifying, chunked;
  explicit VerifyingPass(Qwen4xEngine& engine) : e(engine), verifying(engine.verifying), chunked(engine.chunked_delta) {
    e.verifying = true;
    e.chunked_delta = false;
  }
  // Being a destructor, this also runs on the early error returns inside a pass, so a failed pass
  // can't leave the engine in verifying mode.
  ~VerifyingPass() {
    e.verifying = verifying;
    e.chunked_delta = chunked;
  }
  VerifyingPass(const VerifyingPass&) = delete;
  VerifyingPass& operator=(const VerifyingPass&) = delete;
};

// Row `to` of (the `held` rows of `snapshot`, then the rows of `rows` at `stride` apart) for each
// of the `held` rows to rebuild, `bytes` of each copied.
Status rebuild_rows(CUstream s, CUdeviceptr target, CUdeviceptr snapshot, uint64_t held, CUdeviceptr rows,
                    uint64_t stride, uint64_t bytes, uint64_t kept) {
  // The result is the last `held` rows of the snapshot followed by the kept rows. With 3 held and
  // 2 kept, the sources are snapshot row 2, then new rows 0 and 1; with 3 or more kept, the
  // snapshot isn't read at all.
  for (uint64_t j = 0; j < held; ++j) {
    const uint64_t from = kept + j;
    const CUdeviceptr source = from < held ? snapshot + from * bytes : rows + (from - held) * stride;
    if (Status st = copy_device_async(target + j * bytes, source, bytes, s)) return st;
  }
  return std::nullopt;
}

}  // namespace

std::vector<TokenRecord> qx_row_records(std::span<const uint32_t> ids, std::span<const float> logits, uint64_t first,
                                        uint64_t end) {
  std::vector<TokenRecord> out;
  for (uint64_t i = first; i < end; ++i) out.push_back({kQxMadeToken, ids[i], logits[i]});
  return out;
}

// Counts the leading drafts that agree and stops at the first mismatch, since later rows were
// computed from the wrong token. Records 4, 6, 9 against drafts 4, 5, 9 give 1, although the third
// agrees.
uint64_t qx_accepted_drafts(std::span<const TokenRecord> records, std::span<const uint32_t> drafts, uint64_t offered) {
  uint64_t l = 0;
  while (l < offered && l < drafts.size() && l < records.size() && records[l].token == drafts[l]) ++l;
  return l;
}

// Row i is kept when there is still room for its token and the token fed before it is not a stop
// id, so a stop id itself is kept but nothing after it. With 5 made, a maximum of 7 and 3
// accepted, rows 0 and 1 are kept and the result is 2.
uint64_t qx_kept_rows(uint64_t made, uint64_t max_new, uint32_t last, std::span<const TokenRecord> records,
                      uint64_t accepted, std::span<const uint32_t> stop_ids) {
  uint64_t k = 0;
  for (uint64_t i = 0; i <= accepted; ++i) {
    const uint32_t before = i == 0 ? last : records[i - 1].token;
    if (made + i >= max_new || is_stop(stop_ids, before)) break;
    ++k;
  }
  return std::max<uint64_t>(k, 1);
}

Status qx_verify_pass(Qwen4xEngine& e, uint64_t rows, bool graphs) {
  if (graphs) return qx_graph_step(e, rows, true);
  if (!e.draft) return std::string(kNoRoom);
  if (Status st = qx_run_layers(e, rows, e.positions.ptr, e.position, false)) return st;
  return qx_step_output(e, rows, true);
}

// Brings the linear-attention states, convolution rows, n-gram window and n-gram history back to
// where `kept` rows would have left them. The snapshots and the verified batch must still be in
// the draft buffers. The position is left to the caller.
Status qx_roll_back(Qwen4xEngine& e, uint64_t kept, bool fused2) {
  if (!e.draft) return std::string("no draft buffers");
  DraftBuffers& d = *e.draft;
  const Qwen4xConfig& c = e.config();
  const uint64_t kh = c.linear_num_key_heads, vh = c.linear_num_value_heads;
  // `w` counts the query, key and value channels that pass through the convolution. `a_width` adds
  // the in_proj_z channels, which lie after them in each projected row.
  const uint64_t w = kh * 2 * kLinearHead + vh * kLinearHead, a_width = w + vh * kLinearHead;
  const uint64_t state_bytes = vh * kLinearHead * kLinearHead * 4;
  const CUstream s = e.device.stream;
  for (const std::optional<Qwen4xLayer>& layer : e.weights.layers) {
    if (!layer || layer->full_attention) continue;
    const Qwen4xLayer& l = *layer;
    if (l.small.size() < 4) internal_fault("a linear-attention layer's weights");
    const uint64_t i = l.kind_index;
    const CUdeviceptr state = e.delta_states.ptr + i * state_bytes;
    // The replay below updates this state in place, so the restore has to be queued first. With
    // `fused2` there is no replay, and the snapshot must already include the kept row.
    if (Status st = copy_device_async(state, d.delta_snapshot.ptr + i * state_bytes, state_bytes, s)) return st;
    const CUdeviceptr slot = d.slots.ptr + i * d.slot_stride;
    // A layer's slot holds three areas of eight bf16 rows each. Eight rows of `a_width` channels
    // take 4096 * (kh + vh) bytes and eight rows of `w` channels take 4096 * kh + 2048 * vh, which
    // gives these offsets.
    const CUdeviceptr area_c = slot + 4096 * (kh + vh), area_b = area_c + 4096 * kh + 2048 * vh;
    if (!fused2) {
      // The kept rows replayed on the state from before the pass.
      DeltaRuleLaunch rule;
      rule.conv = area_c;
      rule.conv_stride = int32_t(w);
      rule.ba = area_b;
      rule.ba_stride = int32_t(2 * vh);
      rule.a_log = l.small[1].ptr;
      rule.dt_bias = l.small[2].ptr;
      rule.states = state;
      rule.output = e.pass[kQxAttentionOutput].ptr;
      rule.rows = int32_t(kept);
      rule.key_heads = int32_t(kh);
      rule.value_heads = int32_t(vh);
      if (Status st = launch_pk_59_60(e.qwen, s, false, rule)) return st;
    }
    // The last three convolution inputs: of the snapshot's rows, then the kept rows' first w channels.
    const CUdeviceptr conv = e.conv_states.ptr + i * kConvRows * w * 2;
    if (Status st = rebuild_rows(s, conv, d.conv_snapshot.ptr + i * kConvRows * w * 2, kConvRows, slot, a_width * 2,
                                 w * 2, kept))
      return st;
  }
  if (e.weights.ngram) {
    const uint64_t row = c.hc_count * c.hidden_size * 2;
    if (Status st = rebuild_rows(s, e.ngram_window.ptr, d.ngram_snapshot.ptr, kWindowRows, d.hidden.ptr, row, row, kept))
      return st;
  }
  // Embedding the batch moved the history past all its tokens, so it is derived again from the
  // saved pair. Saved 7 and 8 with batch 3, 4, 5 and one row kept gives 8 and 3.
  std::vector<uint32_t> fed{d.saved_history[0], d.saved_history[1]};
  fed.insert(fed.end(), d.verifying.begin(), d.verifying.begin() + std::min<uint64_t>(kept, d.verifying.size()));
  e.ngram_history = {fed[fed.size() - 2], fed[fed.size() - 1]};
  return sync_stream(e.device);
}

Result<GenerateResult, std::string> qx_speculate(Qwen4xEngine& e, TokenRecord first, uint32_t first_draft,
                                                 uint64_t depth, uint64_t max_new, std::span<const uint32_t> stop_ids,
                                                 uint32_t prompt_ms) {
  GenerateResult result;
  result.prompt_ms = prompt_ms;
  std::vector<TokenRecord>& out = result.records;
  out.push_back(first);
  qx_push_history(e, std::span(&out.back(), 1));
  if (e.census_reset) {
    e.census_reset = false;
    reset_kernel_census();
  }
  const uint64_t limit = e.positions_limit;
  const uint64_t row_bytes = e.config().hc_count * e.config().hidden_size * 2;
  std::vector<uint32_t> drafts{first_draft};
  // Drafts chained from the head's carry, step j at position at + j - 1, while the product of their
  // probabilities holds.
  auto chain = [&](uint64_t u, uint64_t at) -> Status {
    float product = e.last_draft_p;
    for (uint64_t j = 1;; ++j) {
      // Near the end of the sequence the room shortens the chain: with a limit of 100 at position
      // 95 it is 2, so one draft can join the first.
      const uint64_t room = limit > e.position + 3 ? limit - e.position - 3 : 0;
      if (j >= std::min(room, u)) return std::nullopt;
      auto t = qx_mtp_step(e, e.mtp_carry.ptr, std::span(&drafts[j - 1], 1), at + j - 1);
      if (!t) return std::move(t).error();
      product *= e.last_draft_p;
      // The test is on the running product, so several middling drafts can end a chain that none
      // would end alone. The draft that fails is dropped.
      if (!qx_draft_keeps(e.draft_min_p, product)) return std::nullopt;
      drafts.push_back(*t);
    }
  };
  if (Status st = chain(std::min(max_new - 1, depth), e.position)) return err(std::move(*st));
  if (max_new < 2) return result;

  for (;;) {
    const uint32_t last = out.back().token;
    if (is_stop(stop_ids, last) || e.position + 2 > limit || e.stop->load()) break;
    // The batch has one row more than its drafts, and the sequence needs one further position,
    // hence the 2. At least one token is still wanted here, because the loop ends once max_new is
    // reached.
    const uint64_t n = std::min({limit - e.position - 2, max_new - out.size(), uint64_t(drafts.size())});
    std::vector<uint32_t> batch{last};
    batch.insert(batch.end(), drafts.begin(), drafts.begin() + n);
    const uint64_t rows = n + 1;
    if (!e.draft) return err(std::string(kNoRoom));
    const uint64_t cap = std::min(e.chunk_rows, kVerifiedAtOnce);
    if (rows > cap) return err("a draft of " + n_of(rows) + " rows, where 1 to " + n_of(cap) + " are verified at once");
    if (e.position + rows + 1 > limit)
      return err(n_of(e.position) + " tokens and " + n_of(rows) + " more, where a sequence may reach " + n_of(limit));
    DraftBuffers& d = *e.draft;
    const bool fused2 = rows == 2 && qx_fused_gdn_ok(e);
    // Both must be set before qx_embed_tokens moves the history on; a rollback starts from them.
    d.saved_history = e.ngram_history;
    d.verifying = batch;
    const CUstream s = e.device.stream;
    if (!fused2)
      if (Status st = copy_device_async(d.delta_snapshot.ptr, e.delta_states.ptr, e.delta_states.bytes, s))
        return err(std::move(*st));
    if (Status st = copy_device_async(d.conv_snapshot.ptr, e.conv_states.ptr, e.conv_states.bytes, s))
      return err(std::move(*st));
    if (Status st = copy_device_async(d.ngram_snapshot.ptr, e.ngram_window.ptr, e.ngram_window.bytes, s))
      return err(std::move(*st));
    if (Status st = sync_stream(e.device)) return err(std::move(*st));
    std::vector<uint32_t> positions(rows);
    for (uint64_t i = 0; i < rows; ++i) positions[i] = uint32_t(e.position + i);
    if (Status st = write_device_32(e.positions, positions)) return err(std::move(*st));
    {
      // The scope ends before the MTP step, which therefore runs with the engine's earlier flags.
      const VerifyingPass flags(e);
      const bool graphs = qx_graphs_usable(e);
      if (Status st = qx_embed_tokens(e, batch, true, e.ngram_rows.ptr)) return err(std::move(*st));
      if (Status st = qx_verify_pass(e, rows, graphs)) return err(std::move(*st));
    }
    // Marks the pass as run but not settled. It is cleared only after the kept count has been
    // checked, so an error in between leaves it set.
    e.pending_pass = rows;
    if (Status st = sync_stream(e.device)) return err(std::move(*st));
    if (!e.draft) return err(std::string("no draft buffers"));
    std::vector<uint32_t> ids(rows), logit_bits(rows);
    if (Status st = read_device_32(d.argmax_ids, ids)) return err(std::move(*st));
    if (Status st = read_device_32(d.argmax_logits, logit_bits)) return err(std::move(*st));
    std::vector<float> logits(rows);
    std::memcpy(logits.data(), logit_bits.data(), rows * 4);
    // Row i predicts the token after batch[i], so it is compared with draft batch[i + 1]. The last
    // row has no draft and supplies the extra token.
    auto records = qx_sample_rows(e, d.logits.ptr, d.argmax_logits.ptr, qx_row_records(ids, logits, 0, rows),
                                  std::span(batch).subspan(1));
    if (!records) return err(std::move(records.error()));
    const uint64_t l = qx_accepted_drafts(*records, std::span(batch).subspan(1), n);
    const uint64_t k = qx_kept_rows(out.size(), max_new, last, *records, l, stop_ids);
    if (rows > kVerifiedAtOnce || k > rows) return err(n_of(k) + " of " + n_of(rows) + " rows kept");
    if (e.pending_pass != rows)
      return err(n_of(k) + " of " + n_of(rows) + " rows kept, where the pass waiting to be settled is " +
                 (e.pending_pass ? n_of(*e.pending_pass) : std::string("none")));
    e.pending_pass.reset();
    const uint64_t round_at = e.position;
    // When every row is kept, the buffers already stand where they should and no rollback is
    // needed.
    if (k < rows)
      if (Status st = qx_roll_back(e, k, fused2)) return err(std::move(*st));
    e.position += k;
    out.insert(out.end(), records->begin(), records->begin() + k);
    qx_push_history(e, std::span(out).last(k));
    result.rounds += 1;
    result.drafted += n;
    result.accepted += l;
    if (out.size() >= max_new || is_stop(stop_ids, out.back().token)) break;

    // The next drafts start from the verified rows the round took.
    std::vector<uint32_t> tokens(batch.begin() + 1, batch.begin() + 1 + l);
    // Going on here means all l + 1 rows were kept, since a cut by max_new or a stop id has left
    // the loop. The head gets the accepted drafts and the model's own next token, one for each
    // hidden row copied, starting at the position before the round. With two drafts accepted that
    // is three tokens.
    tokens.push_back((*records)[l].token);
    if (Status st = copy_device_async(e.mtp_hidden.ptr, e.hidden.ptr, (l + 1) * row_bytes, s))
      return err(std::move(*st));
    auto next = qx_mtp_step(e, e.mtp_hidden.ptr, tokens, round_at);
    if (!next) return err(std::move(next.error()));
    drafts = {*next};
    // round_at + l + 1 equals the position after the round, so this chain starts as the first one
    // did.
    if (Status st = chain(std::min(max_new - out.size(), depth), round_at + l + 1)) return err(std::move(*st));
  }
  return result;
}

}  // namespace pelk
