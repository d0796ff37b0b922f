/*
 * Takes a prompt through the model layer by layer, each layer running over a whole piece of rows
 * before the next one starts. qx_prompt_layer_road makes the long-prompt and wide pass buffers,
 * has qx_prompt_by_layers do the work, and gives the buffers back whether or not that succeeded.
 * For each piece, qx_layers_chunk embeds the tokens and runs the layers; the last piece yields the
 * first new token, and the MTP head can then run over the same hidden rows. The engine's position
 * moves on after a piece is finished, because the stages of a piece read it as the piece's start.
 */
#include "models/qwen4x/layer_road.h"

#include <algorithm>

#include "base/error.h"
#include "base/threads.h"
#include "models/qwen4x/experts.h"
#include "models/qwen4x/layer_step.h"
#include "models/qwen4x/mtp.h"
#include "models/qwen4x/pass_buffers.h"
#include "models/qwen4x/products.h"
#include "models/qwen4x/rows.h"

namespace pelk {

namespace {

constexpr uint64_t kPartRows = 1024;  // rows of one routing part, and of one step of the MTP pass

std::string n_of(uint64_t v) { return std::to_string(v); }

const char* kNoLongPrompt = "no prompt is being taken layer by layer";

// A row holds hc_count copies of the hidden width in bf16, at 2 bytes a value.
uint64_t hidden_row_bytes(const Qwen4xEngine& e) { return e.config().hc_count * e.config().hidden_size * 2; }

// Without n-gram tables the width is 0, and so are the n-gram offsets computed from it.
uint64_t ngram_row_bytes(const Qwen4xEngine& e) {
  return e.weights.ngram ? e.weights.ngram->position_bytes() : 0;
}

// A layer that is not loaded counts as taking no n-gram rows here; the layer loop refuses it when
// it gets there.
std::vector<bool> ngram_layers(const Qwen4xEngine& e) {
  std::vector<bool> takes;
  for (const std::optional<Qwen4xLayer>& l : e.weights.layers) takes.push_back(l && l->ple);
  return takes;
}

}  // namespace

std::vector<QxPiece> qx_layer_pieces(uint64_t tokens, uint64_t whole_rows) {
  // A step of 0 would never advance the loop below.
  if (whole_rows == 0) internal_fault("whole rows for a prompt taken layer by layer");
  std::vector<QxPiece> pieces;
  // 10 tokens with 4 whole rows give pieces (0, 4), (4, 4) and (8, 2), with the last one marked.
  // No tokens give no pieces.
  for (uint64_t at = 0; at < tokens; at += whole_rows) {
    const uint64_t h = std::min(whole_rows, tokens - at);
    pieces.push_back({at, h, at + h == tokens});
  }
  return pieces;
}

std::vector<std::pair<uint64_t, uint64_t>> qx_row_steps(uint64_t rows, uint64_t step) {
  if (step == 0) internal_fault("step rows above 0");
  std::vector<std::pair<uint64_t, uint64_t>> steps;
  // Each pair is a start and a length: 2500 rows in steps of 1024 give (0, 1024), (1024, 1024) and
  // (2048, 452).
  for (uint64_t at = 0; at < rows; at += step) steps.emplace_back(at, std::min(step, rows - at));
  return steps;
}

uint64_t qx_mtp_piece_step(uint64_t step_rows) { return std::min(step_rows, kPartRows); }

std::optional<uint64_t> qx_ngram_join_layer(const std::vector<bool>& takes_ngram) {
  for (uint64_t i = 0; i < takes_ngram.size(); ++i)
    if (takes_ngram[i]) return i;
  return std::nullopt;
}

Status qx_check_piece(uint64_t rows, uint64_t capacity) {
  if (rows <= capacity) return std::nullopt;
  return n_of(rows) + " rows taken layer by layer, where the buffers hold " + n_of(capacity);
}

Status qx_layers_with_ngram_thread(Qwen4xEngine& e, uint64_t rows, uint64_t row_bytes, std::array<uint32_t, 2> history,
                                   std::span<const uint32_t> tokens, CUdeviceptr ngram_dst, CUstream stream) {
  const std::vector<bool> takes = ngram_layers(e);
  // A gather nobody will join is not started, and a started one is always joined before the call
  // returns: it reads the engine's tables, which must not go while it runs.
  std::optional<ScopedThread<std::vector<uint8_t>>> worker;
  const auto join_at = qx_ngram_join_layer(takes);
  if (e.weights.ngram && join_at) {
    if (e.weights.ngram->position_bytes() != row_bytes) internal_fault("n-gram rows of the embedding width");
    const NgramTables* tables = &*e.weights.ngram;
    // The ids are copied, so the worker does not depend on the caller's span.
    std::vector<uint32_t> ids(tokens.begin(), tokens.begin() + rows);
    worker.emplace("ngram-rows", "the n-gram rows' gather panicked",
                   [tables, history, ids = std::move(ids)] { return ngram_rows_buffer(*tables, history, ids); });
  }
  std::vector<uint8_t> gathered;  // kept until the stream has copied it
  for (uint64_t i = 0; i < e.weights.layers.size(); ++i) {
    if (!e.weights.layers[i]) return "layer " + n_of(i) + " is not loaded";
    // The join waits until the first layer that takes the rows, so the layers before it are issued
    // while the gather still runs on the host.
    if (worker && join_at == i) {
      auto got = worker->join();
      worker.reset();
      if (!got) return std::move(got).error();
      gathered = std::move(*got);
      if (gathered.size() < rows * row_bytes) internal_fault("n-gram rows for every token of the piece");
      if (Status st = copy_to_device_async(ngram_dst, gathered.data(), rows * row_bytes, stream)) return st;
      // The copy reads host memory asynchronously; without this wait the next line could drop the
      // rows before they were read.
      if (Status st = sync_stream(e.device)) return st;
      gathered = {};
    }
    if (Status st = qx_layer_over_rows(e, *e.weights.layers[i], rows, e.position)) return st;
  }
  return std::nullopt;
}

Status qx_layers_chunk(Qwen4xEngine& e, std::span<const uint32_t> tokens, uint64_t rows, bool last) {
  // Without long-prompt buffers the capacity is 0, so any piece with rows is refused here.
  if (Status st = qx_check_piece(rows, e.long_prompt ? e.long_prompt->rows : 0)) return st;
  if (tokens.size() < rows) internal_fault("a token for every row of the piece");
  // The positions buffer is about to be rewritten from the host, so work still queued from an
  // earlier piece must have finished reading it.
  if (Status st = sync_stream(e.device)) return st;
  if (!e.long_prompt) return std::string(kNoLongPrompt);
  LongPromptBuffers& lp = *e.long_prompt;
  std::vector<uint32_t> positions(rows);
  for (uint64_t i = 0; i < rows; ++i) positions[i] = uint32_t(e.position + i);
  if (Status st = write_device_32(lp.positions, positions)) return st;
  // Copied before the tokens are embedded, so the gather starts from the history that preceded
  // this piece whatever embedding does to the engine.
  const std::array<uint32_t, 2> history = e.ngram_history;
  const Qwen4xConfig& c = e.config();
  const CUstream s = e.device.stream;
  for (const auto& [at, n] : qx_row_steps(rows, e.step_rows)) {
    // The staging buffer and the embedding rows are free again only once the last step read them.
    if (Status st = sync_stream(e.device)) return st;
    if (Status st = qx_embed_tokens(e, tokens.subspan(at, n), false, 0)) return st;
    // The pass buffer holds the embedding rows of one step; each step's rows go to their own place
    // among the hidden rows of the whole piece.
    if (Status st = launch_qx_s2(e.sets.a, s, e.pass[kQxEmbeddingRows].ptr, lp.hidden.ptr + at * hidden_row_bytes(e),
                                 uint32_t(c.hidden_size), uint32_t(n)))
      return st;
  }
  if (Status st = qx_layers_with_ngram_thread(e, rows, ngram_row_bytes(e), history, tokens.first(rows),
                                              lp.ngram_rows.ptr, s))
    return st;
  // The next token depends on the prompt's last row alone, so earlier pieces skip the head and
  // leave behind their layers' states.
  if (!last) return std::nullopt;
  if (!e.weights.mixer || !e.weights.lm_head) return std::string("the final mixer or the LM head is not loaded");
  const CUdeviceptr last_row = lp.hidden.ptr + (rows - 1) * hidden_row_bytes(e);
  if (Status st = qx_gated_residual(e, *e.weights.mixer, last_row, 1, e.final_row.ptr, 0, e.second_mixer_scratch.ptr,
                                    std::nullopt))
    return st;
  if (Status st = qx_product_any(e, *e.weights.lm_head, e.final_row.ptr, 1, e.logits.ptr)) return st;
  return launch_pk_0(e.generic, s, e.logits.ptr, int32_t(c.vocab_size), 1, e.argmax_id.ptr, e.argmax_logit.ptr);
}

// Works in sweeps over the piece: attention for every step, then mixing and routing for every
// step, then one experts pass over all rows, then the fold. The experts pass needs every row
// routed first, which is why the steps cannot be carried through the layer one by one.
Status qx_layer_over_rows(Qwen4xEngine& e, Qwen4xLayer& layer, uint64_t rows, uint64_t start) {
  if (!layer.experts) return std::string("a layer without its block of experts");
  const auto steps = qx_row_steps(rows, e.step_rows);
  if (!e.long_prompt) return std::string(kNoLongPrompt);
  LongPromptBuffers& lp = *e.long_prompt;
  if (rows > lp.rows) internal_fault("a piece within the long-prompt buffers");
  const Qwen4xConfig& c = e.config();
  const uint64_t row = hidden_row_bytes(e), q = ngram_row_bytes(e), S = c.hc_count, H = c.hidden_size;
  const CUstream s = e.device.stream;
  for (const auto& [at, n] : steps) {
    const CUdeviceptr hidden = lp.hidden.ptr + at * row;
    if (layer.ple)
      if (Status st = prepare_qx_rows(e, *layer.ple, n, lp.ngram_rows.ptr + at * q, hidden)) return st;
    // Positions take 4 bytes each, so the step at row 2048 reads from byte 8192 and begins at
    // start + 2048. Unlike in the graph steps, no fold is left pending for the mixer: it runs in a
    // later loop, when other steps have reused the pass buffers.
    if (Status st = qx_layer_step(e, layer, n, lp.positions.ptr + at * 4, start + at, hidden, false)) return st;
  }
  QxLayerExperts& x = *layer.experts;
  const CUdeviceptr normed = e.pass[kQxNormed].ptr, output = e.pass[kQxLayerOutput].ptr;
  // A routing part is at least 1024 rows: a chunk of 512 still routes 1024 at a time, a chunk of
  // 4096 routes 4096.
  const uint64_t part = std::max(e.chunk_rows, kPartRows);
  for (const auto& [at, n] : steps) {
    // The mixer's scratch, hc_count values of 4 bytes a row, is kept for the whole piece because
    // the last loop folds with it after the experts have run.
    const CUdeviceptr hidden = lp.hidden.ptr + at * row, scratch = lp.mixer_scratch.ptr + at * S * 4;
    if (Status st = qx_gated_residual(e, layer.mlp_hc, hidden, n, normed, 0, scratch, std::nullopt)) return st;
    for (const auto& [from, w] : qx_row_steps(n, part))
      if (Status st = qx_experts_route_rows(x, e, normed + from * H * 2, w, at + from)) return st;
  }
  if (Status st = qx_experts_pass(x, e, rows)) return st;
  for (const auto& [at, n] : steps) {
    const CUdeviceptr hidden = lp.hidden.ptr + at * row, scratch = lp.mixer_scratch.ptr + at * S * 4;
    // The output buffer holds one step's rows, so each step is collected and folded into its
    // hidden rows before the next is collected.
    if (Status st = qx_experts_collect_rows(x, e, output, n, at)) return st;
    if (Status st = launch_qx_s27(e.sets.b, s, hidden, output, scratch, uint32_t(H), uint32_t(n))) return st;
  }
  return std::nullopt;
}

// `tokens` is shifted by one against the hidden rows: row i, left by the main layers, is folded
// with the token that follows it. The hidden rows are overwritten in place, so the main model must
// be done with them.
Result<uint32_t, std::string> qx_mtp_piece(Qwen4xEngine& e, std::span<const uint32_t> tokens, uint64_t rows,
                                           uint64_t start) {
  if (!e.weights.mtp) return err(std::string("the engine has no MTP head (OptsQx::mtp)"));
  const uint64_t capacity = e.long_prompt ? e.long_prompt->rows : 0;
  if (rows > capacity)
    return err("the MTP head on " + n_of(rows) + " rows taken layer by layer, where the buffers hold " + n_of(capacity));
  if (tokens.size() < rows) internal_fault("a token for every row of the piece");
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  if (!e.long_prompt) return err(std::string(kNoLongPrompt));
  LongPromptBuffers& lp = *e.long_prompt;
  std::vector<uint32_t> positions(rows);
  for (uint64_t i = 0; i < rows; ++i) positions[i] = uint32_t(start + i);
  if (Status st = write_device_32(lp.positions, positions)) return err(std::move(*st));
  const uint64_t row = hidden_row_bytes(e);
  for (const auto& [at, n] : qx_row_steps(rows, qx_mtp_piece_step(e.step_rows))) {
    if (Status st = sync_stream(e.device)) return err(std::move(*st));
    if (Status st = qx_embed_rows(e, tokens.subspan(at, n), e.pass[kQxEmbeddingRows].ptr)) return err(std::move(*st));
    const CUdeviceptr hidden = lp.hidden.ptr + at * row;
    if (Status st = qx_mtp_fold_input(e, hidden, hidden, n)) return err(std::move(*st));
  }
  MtpWeights& m = *e.weights.mtp;
  if (Status st = qx_layer_over_rows(e, m.layer, rows, start)) return err(std::move(*st));
  const CUstream s = e.device.stream;
  // The last row is kept outside the long-prompt buffers; the mixer below reads it from there.
  if (Status st = copy_device_async(e.mtp_carry.ptr, lp.hidden.ptr + (rows - 1) * row, row, s))
    return err(std::move(*st));
  if (!e.weights.lm_head) return err(std::string("the LM head is not loaded"));
  // The whole head, without the draft probability: the first draft's product starts from the last.
  if (Status st = qx_gated_residual(e, m.mixer, e.mtp_carry.ptr, 1, e.final_row.ptr, 0, e.second_mixer_scratch.ptr,
                                    std::nullopt))
    return err(std::move(*st));
  if (Status st = qx_product_any(e, *e.weights.lm_head, e.final_row.ptr, 1, e.logits.ptr)) return err(std::move(*st));
  const int32_t V = int32_t(e.config().vocab_size);
  if (Status st = launch_pk_0(e.generic, s, e.logits.ptr, V, 1, e.argmax_id.ptr, e.argmax_logit.ptr))
    return err(std::move(*st));
  // The argmax id is read on the host, so the launches that produce it must have finished.
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  uint32_t draft = 0;
  if (Status st = read_device_32(e.argmax_id, std::span(&draft, 1))) return err(std::move(*st));
  return draft;
}

Result<TokenRecord, std::string> qx_prompt_by_layers(Qwen4xEngine& e, std::span<const uint32_t> tokens,
                                                     uint32_t* draft) {
  if (tokens.empty()) return err(std::string("an empty prompt"));
  std::optional<TokenRecord> first;
  for (const QxPiece& piece : qx_layer_pieces(tokens.size(), e.whole_rows)) {
    if (Status st = qx_layers_chunk(e, tokens.subspan(piece.offset, piece.rows), piece.rows, piece.last))
      return err(std::move(*st));
    // With 10 tokens in pieces of 4, the first piece gets tokens 1 to 4. The piece at 8 finds
    // token 9 alone and is completed by the newly chosen token, so there is one token for every
    // row.
    std::vector<uint32_t> later(tokens.begin() + piece.offset + 1,
                                tokens.begin() + std::min(tokens.size(), piece.offset + piece.rows + 1));
    if (piece.last) {
      // This has to come before the MTP pass, which writes its own logits and argmax into the same
      // buffers.
      auto token = qx_take_next_token(e);
      if (!token) return err(std::move(token.error()));
      first = *token;
      later.push_back(first->token);
    }
    // The MTP head runs on every piece, not just the last, because the next piece overwrites the
    // hidden rows it reads.
    if (draft) {
      auto drafted = qx_mtp_piece(e, later, piece.rows, e.position);
      if (!drafted) return err(std::move(drafted.error()));
      *draft = *drafted;  // only the last piece's is used
    }
    // Advanced last, since both passes above take the old value as the piece's start.
    e.position += piece.rows;
  }
  return *first;
}

Status qx_end_layer_mode(Qwen4xEngine& e, std::optional<QxPassBuffers>& former) {
  if (!former) return std::nullopt;
  // Queued launches may still use the wide buffers, so the stream is drained before they are
  // swapped out and released.
  if (Status st = sync_stream(e.device)) return st;
  swap_qx_pass_buffers(e, *former);
  e.step_rows = e.chunk_rows;
  former.reset();  // the wide set's buffers go
  return std::nullopt;
}

Result<TokenRecord, std::string> qx_prompt_layer_road(Qwen4xEngine& e, std::span<const uint32_t> tokens,
                                                      QxLayerRoadReport* report, uint32_t* draft) {
  // The buffers are sized for the largest piece: 10 tokens with 4 whole rows need 4 rows, 3 tokens
  // need 3.
  const uint64_t n = std::min<uint64_t>(tokens.size(), e.whole_rows);
  QxLayerRoadReport local;
  QxLayerRoadReport& r = report ? *report : local;
  auto memory = get_mem_info();
  if (!memory) return err(std::move(memory.error()));
  // Read before the long-prompt buffers are made, so the report shows the memory as it was
  // beforehand.
  r.free_before = memory->first;
  r.need = qx_long_prompt_need(e.config(), e.chunk_rows, e.positions_limit, e.long_prompt_workspace, n);
  auto reclaimed = make_long_prompt_buffers(e, n);
  if (!reclaimed) return err(std::move(reclaimed.error()));
  r.reclaimed = *reclaimed;
  r.rows = n;
  auto former = widen_qx_pass_buffers(e, n);
  // When widening fails, the long-prompt buffers already made are given back, and the widening's
  // error is reported even if that release fails too.
  if (!former) {
    (void)release_long_prompt_buffers(e, *reclaimed);
    return err(std::move(former.error()));
  }
  r.widened = former->has_value();
  r.step_rows = e.step_rows;
  auto first = qx_prompt_by_layers(e, tokens, draft);
  // Both clean-ups run before any result is looked at, so a failed prompt also gets its buffers
  // returned. The prompt's own error is then reported ahead of theirs.
  Status ended = qx_end_layer_mode(e, *former);
  Status released = release_long_prompt_buffers(e, *reclaimed);
  if (!first) return first;
  if (ended) return err(std::move(*ended));
  if (released) return err(std::move(*released));
  return first;
}

}  // namespace pelk
