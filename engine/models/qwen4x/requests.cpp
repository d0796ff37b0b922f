/*
 * Drives a sequence through the model: takes in a prompt, decodes one token, or runs a whole
 * request up to speculation. A chunk writes its positions, gathers embedding and n-gram rows into
 * the staging buffer, copies them to the device and runs the layers, after which the engine's
 * position moves on. The last chunk also makes logits and an argmax, which qx_take_next_token
 * brings back and samples. Position, n-gram history and the device state buffers describe one
 * sequence and must be reset together. Long prompts may go layer by layer instead.
 */
#include "models/qwen4x/requests.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/threads.h"
#include "models/qwen4x/experts.h"
#include "models/qwen4x/graph_steps.h"
#include "models/qwen4x/layer_road.h"
#include "models/qwen4x/layer_step.h"
#include "models/qwen4x/mtp.h"
#include "models/qwen4x/products.h"
#include "models/qwen4x/rows.h"
#include "models/qwen4x/sample_rows.h"
#include "models/qwen4x/speculate.h"

namespace pelk {

namespace {

constexpr uint64_t kStagingRows = 4096;
constexpr uint64_t kLayerRoadFrom = 64;  // new tokens a prompt must pass to be taken layer by layer
constexpr uint64_t kDeepest = 7;

std::string n_of(uint64_t v) { return std::to_string(v); }

// Bytes of one n-gram row in the staging buffer and on the device; 0 without n-gram embeddings.
uint64_t ngram_row_bytes(const Qwen4xEngine& e) {
  const auto& ngram = e.config().ngram;
  return ngram ? ngram->ple_embed_dim * 2 : 0;
}

// Where the argmax id and logit land: past the room of the most rows a call stages.
uint64_t staging_tail(const Qwen4xEngine& e) {
  // With a hidden size of 2048, a ple_embed_dim of 256 and 512 chunk rows this is 4096 * (512 +
  // 4096) = 18874368, so the result lands clear of the rows staged below it.
  return std::max(e.chunk_rows, kStagingRows) * (ngram_row_bytes(e) + e.config().hidden_size * 2);
}

Status check_vocabulary(const Qwen4xEngine& e, std::span<const uint32_t> ids) {
  const uint64_t V = e.config().vocab_size;
  for (uint32_t id : ids)
    if (id >= V) return "token " + n_of(id) + ": the vocabulary has " + n_of(V);
  return std::nullopt;
}

// Writes the positions of `rows` rows from the engine's position, once the stream no longer reads
// the buffer (nor the staging buffer the rows will be gathered into).
Status write_positions(Qwen4xEngine& e, uint64_t rows) {
  if (rows > e.chunk_rows) internal_fault("a chunk within the chunk rows");
  if (Status st = sync_stream(e.device)) return st;
  std::vector<uint32_t> positions(rows);
  for (uint64_t i = 0; i < rows; ++i) positions[i] = uint32_t(e.position + i);
  return write_device_32(e.positions, positions);
}

// One chunk of a prompt fed at the engine's position, the position advanced after it.
Status feed_chunk(Qwen4xEngine& e, std::span<const uint32_t> ids, bool last) {
  // The sync inside write_positions must come before qx_embed_tokens, which rewrites the staging
  // buffer that the previous chunk's queued copies read.
  if (Status st = write_positions(e, ids.size())) return st;
  if (Status st = qx_embed_tokens(e, ids, true, e.ngram_rows.ptr)) return st;
  if (Status st = qx_run_layers(e, ids.size(), e.positions.ptr, e.position, last)) return st;
  e.position += ids.size();
  return std::nullopt;
}

bool layer_able(const Qwen4xLayer& l) { return l.experts && qx_experts_layer_by_layer_mode(*l.experts); }

}  // namespace

// Keeps the last two ids of the sequence, oldest first. From {5, 9}, feeding 7 gives {9, 7},
// feeding 1, 2, 3 gives {2, 3}, and feeding nothing leaves it unchanged.
std::array<uint32_t, 2> qx_next_history(std::array<uint32_t, 2> history, std::span<const uint32_t> ids) {
  if (ids.size() >= 2) return {ids[ids.size() - 2], ids[ids.size() - 1]};
  if (ids.size() == 1) return {history[1], ids[0]};
  return history;
}

QxPromptRoad qx_prompt_road(uint64_t whole_rows, uint64_t new_tokens, bool allowed, bool layers_able) {
  return whole_rows != 0 && new_tokens > kLayerRoadFrom && allowed && layers_able ? QxPromptRoad::layer_by_layer
                                                                                  : QxPromptRoad::chunks;
}

QxPromptRoad qx_prompt_road(const Qwen4xEngine& e, uint64_t new_tokens, bool with_mtp) {
  // A layer that is not loaded counts as unable, so the prompt takes the chunk road, where
  // qx_run_layers names the absent layer in its error.
  bool able = std::all_of(e.weights.layers.begin(), e.weights.layers.end(),
                          [](const std::optional<Qwen4xLayer>& l) { return l && layer_able(*l); });
  if (with_mtp && e.weights.mtp) able = able && layer_able(e.weights.mtp->layer);
  return qx_prompt_road(e.whole_rows, new_tokens, e.layer_by_layer, able);
}

uint64_t qx_mtp_depth(uint64_t mtp) { return std::clamp<uint64_t>(mtp, 1, kDeepest); }

bool qx_request_fits(uint64_t n, uint64_t max_new, uint64_t limit) {
  // Subtracting only after a comparison keeps the unsigned values from wrapping. With limit 4096
  // and 4000 prompt tokens, 94 new ones fit with 2 places to spare, while 95 leave 1 and are
  // refused.
  return limit >= n && limit - n >= max_new && limit - n - max_new >= 2;
}

// Clears only device state. The position and the n-gram history are the caller's to set back, as
// qx_generate does.
Status reset_qx_buffers(Qwen4xEngine& e) {
  const CUstream s = e.device.stream;
  for (const DeviceBuffer* b : {&e.delta_states, &e.conv_states, &e.ngram_window})
    if (Status st = memset_async(b->ptr, b->bytes, s)) return st;
  return sync_stream(e.device);
}

Status qx_embed_tokens(Qwen4xEngine& e, std::span<const uint32_t> ids, bool with_ngram, CUdeviceptr ngram_dst) {
  if (Status st = check_vocabulary(e, ids)) return st;
  const uint64_t n = ids.size(), r = e.config().hidden_size * 2;
  const uint64_t q = e.weights.ngram ? ngram_row_bytes(e) : 0;
  // The embedding rows fill the first n * r bytes and the n-gram rows the n * q after them;
  // together they must end before the tail. The pass buffer that receives the embeddings bounds n
  // as well.
  if (n * (r + q) > staging_tail(e) || n > e.pass.rows) internal_fault("rows within the staging buffer");
  uint8_t* staging = static_cast<uint8_t*>(e.staging.ptr);
  const MappedTable& table = e.weights.embedding;
  auto gather = [&table, ids, staging, r](uint64_t from, uint64_t to) {
    // The ids were checked against the vocabulary, which the table covers.
    if (gather_table_rows(table, ids.subspan(from, to - from), std::span(staging + from * r, (to - from) * r), r))
      internal_fault("an embedding table of the vocabulary's rows");
  };
  // The same split as the n-gram rows': the caller's thread below 128 rows.
  const auto [rows_a_piece, pieces] = ngram_split(n);
  if (pieces <= 1) {
    gather(0, n);
  } else {
    // The pieces write separate ranges of the staging buffer, so they need no lock. They hold
    // gather by reference and must be joined before it goes out of scope, while from and to are
    // copied because they end with each turn of the loop.
    ThreadGroup group;
    for (uint64_t k = 0; k < pieces; ++k) {
      const uint64_t from = k * rows_a_piece, to = std::min(n, from + rows_a_piece);
      group.spawn([&gather, from, to] { gather(from, to); });
    }
    if (auto panicked = group.join()) fatal(*panicked);
  }
  const CUstream s = e.device.stream;
  if (Status st = copy_to_device_async(e.pass[kQxEmbeddingRows].ptr, staging, n * r, s)) return st;
  if (e.weights.ngram && with_ngram) {
    if (e.weights.ngram->position_bytes() != q) internal_fault("n-gram rows of the embedding width");
    compute_ngram_rows(*e.weights.ngram, e.ngram_history, ids, std::span(staging + n * r, n * q));
    if (Status st = copy_to_device_async(ngram_dst, staging + n * r, n * q, s)) return st;
  }
  // The history moves only after compute_ngram_rows has used it, because that call needs the
  // tokens that came before these ids. It moves even when no n-gram rows were asked for.
  e.ngram_history = qx_next_history(e.ngram_history, ids);
  return std::nullopt;
}

// Gathers embeddings alone, to an address the caller picks, and leaves the n-gram history as it
// is. It writes the start of the staging buffer without a sync, so earlier copies from there must
// have finished.
Status qx_embed_rows(Qwen4xEngine& e, std::span<const uint32_t> ids, CUdeviceptr destination) {
  if (Status st = check_vocabulary(e, ids)) return st;
  const uint64_t n = ids.size(), r = e.config().hidden_size * 2;
  if (n * r > staging_tail(e)) internal_fault("rows within the staging buffer");
  uint8_t* staging = static_cast<uint8_t*>(e.staging.ptr);
  if (gather_table_rows(e.weights.embedding, ids, std::span(staging, n * r), r))
    internal_fault("an embedding table of the vocabulary's rows");
  return copy_to_device_async(destination, staging, n * r, e.device.stream);
}

Status qx_run_layers(Qwen4xEngine& e, uint64_t rows, CUdeviceptr positions, uint64_t start, bool last) {
  const Qwen4xConfig& c = e.config();
  const uint64_t H = c.hidden_size, S = c.hc_count;
  const CUstream s = e.device.stream;
  if (Status st = launch_qx_s2(e.sets.a, s, e.pass[kQxEmbeddingRows].ptr, e.hidden.ptr, uint32_t(H), uint32_t(rows)))
    return st;
  for (size_t i = 0; i < e.weights.layers.size(); ++i) {
    if (!e.weights.layers[i]) return "layer " + n_of(i) + " is not loaded";
    Qwen4xLayer& layer = *e.weights.layers[i];
    if (layer.ple)
      if (Status st = prepare_qx_rows(e, *layer.ple, rows, e.ngram_rows.ptr, e.hidden.ptr)) return st;
    if (Status st = qx_layer_step(e, layer, rows, positions, start, e.hidden.ptr, false)) return st;
    if (Status st = qx_moe_step(e, layer, rows, e.hidden.ptr)) return st;
  }
  if (!last) return std::nullopt;
  if (!e.weights.mixer || !e.weights.lm_head) return std::string("the final mixer or the LM head is not loaded");
  // Only the last row predicts the next token. A hidden row is S * H bf16 values, so with S 4, H
  // 2048 and 3 rows the offset is 2 * 4 * 2048 * 2 = 32768 bytes; rows must be at least 1.
  const CUdeviceptr last_row = e.hidden.ptr + (rows - 1) * S * H * 2;
  if (Status st = qx_gated_residual(e, *e.weights.mixer, last_row, 1, e.final_row.ptr, 0, e.second_mixer_scratch.ptr,
                                    std::nullopt))
    return st;
  if (Status st = qx_product_any(e, *e.weights.lm_head, e.final_row.ptr, 1, e.logits.ptr)) return st;
  return launch_pk_0(e.generic, s, e.logits.ptr, int32_t(c.vocab_size), 1, e.argmax_id.ptr, e.argmax_logit.ptr);
}

// The copies are only queued, so the stream is synced before the host reads the tail. The argmax
// record then goes to qx_sample_rows, and the first record it returns is the answer.
Result<TokenRecord, std::string> qx_take_next_token(Qwen4xEngine& e) {
  uint8_t* tail = static_cast<uint8_t*>(e.staging.ptr) + staging_tail(e);
  const CUstream s = e.device.stream;
  if (Status st = copy_to_host_async(tail, e.argmax_id.ptr, 4, s)) return err(*st);
  if (Status st = copy_to_host_async(tail + 8, e.argmax_logit.ptr, 4, s)) return err(*st);
  if (Status st = sync_stream(e.device)) return err(*st);
  TokenRecord record;
  std::memcpy(&record.token, tail, 4);
  std::memcpy(&record.logit, tail + 8, 4);
  auto sampled = qx_sample_rows(e, e.logits.ptr, e.argmax_logit.ptr, {record}, {});
  if (!sampled) return err(std::move(sampled.error()));
  return sampled->front();
}

Result<TokenRecord, std::string> qx_prefill(Qwen4xEngine& e, std::span<const uint32_t> ids) {
  const uint64_t n = ids.size(), limit = e.positions_limit;
  if (n == 0) return err(std::string("an empty prompt"));
  // The extra 1 keeps a place for the token that follows: at position 4000 with a limit of 4096,
  // 95 ids are taken and 96 refused.
  if (limit < e.position + n + 1)
    return err(n_of(e.position) + " tokens and " + n_of(n) + " more, where a sequence may reach " + n_of(limit));
  // Every id is checked before the first chunk is fed, so a bad one leaves the sequence as it was.
  if (Status st = check_vocabulary(e, ids)) return err(*st);
  if (qx_prompt_road(e, n, true) == QxPromptRoad::layer_by_layer) return qx_prompt_layer_road(e, ids);
  for (uint64_t done = 0; done < n;) {
    const uint64_t c = std::min(n - done, e.chunk_rows);
    if (Status st = feed_chunk(e, ids.subspan(done, c), done + c == n)) return err(*st);
    done += c;
  }
  return qx_take_next_token(e);
}

Result<TokenRecord, std::string> qx_decode(Qwen4xEngine& e, uint32_t token) {
  const uint64_t limit = e.positions_limit;
  if (limit < e.position + 1) return err("a sequence may reach " + n_of(limit) + " positions");
  if (Status st = write_positions(e, 1)) return err(*st);
  if (Status st = qx_embed_tokens(e, std::span(&token, 1), true, e.ngram_rows.ptr)) return err(*st);
  // Both roads start from the position and rows prepared above, and must leave the argmax id and
  // logit where qx_take_next_token reads them.
  const Status stepped =
      qx_graphs_usable(e) ? qx_graph_step(e, 1, false) : qx_run_layers(e, 1, e.positions.ptr, e.position, true);
  if (stepped) return err(*stepped);
  e.position += 1;
  return qx_take_next_token(e);
}

void qx_push_history(Qwen4xEngine& e, std::span<const TokenRecord> records) {
  if (records.empty()) return;
  auto listener = e.listener.take();
  if (!*listener) return;
  std::vector<uint32_t> ids;
  ids.reserve(records.size());
  for (const TokenRecord& r : records) ids.push_back(r.token);
  (*listener)->push(ids.data(), ids.size());
}

Result<GenerateResult, std::string> qx_generate(Qwen4xEngine& e, std::span<const uint32_t> prompt, uint64_t max_new,
                                                uint64_t mtp, std::span<const uint32_t> stop_ids) {
  if (!e.weights.mtp || !e.draft) return err(std::string("the engine has no MTP head (OptsQx::mtp)"));
  const uint64_t depth = qx_mtp_depth(mtp);
  const auto started = std::chrono::steady_clock::now();
  max_new = std::max<uint64_t>(max_new, 1);
  const uint64_t n = prompt.size(), limit = e.positions_limit;
  // Taken and zeroed at once, so a request that fails later does not pass its reuse on to the
  // next.
  const uint64_t reuse = std::exchange(e.reuse, 0);
  // Every new id is checked before anything is fed or reset.
  if (Status st = check_vocabulary(e, prompt)) return err(*st);
  uint64_t skip = 0;
  // The kept state serves only if it matches the engine's position and leaves a token to feed:
  // with 80 reused of 100, 20 are fed, but with all 100 the sequence starts over, as no new row
  // would give logits. Only counts are compared, so whoever sets reuse answers for the ids being
  // the same.
  if (reuse > 0 && reuse < n && reuse == e.position) {
    skip = reuse;
  } else {
    e.position = 0;
    e.ngram_history = {e.config().eos_token_id, e.config().eos_token_id};
    if (Status st = reset_qx_buffers(e)) return err(*st);
  }
  if (n == 0 || !qx_request_fits(n, max_new, limit))
    return err(n_of(n) + " prompt tokens and " + n_of(max_new) + " to make, where a sequence may reach " + n_of(limit));

  const bool by_layers = qx_prompt_road(e, n - skip, true) == QxPromptRoad::layer_by_layer;
  const Qwen4xConfig& c = e.config();
  const uint64_t row_bytes = c.hc_count * c.hidden_size * 2;
  std::optional<TokenRecord> first;
  uint32_t draft = 0;
  if (by_layers) {
    auto token = qx_prompt_layer_road(e, prompt.subspan(skip), nullptr, &draft);
    if (!token) return err(std::move(token.error()));
    first = *token;
  }
  // The layer road has already set first and draft, so the loop then starts at its end and is
  // skipped.
  for (uint64_t done = by_layers ? n : skip; done < n;) {
    // The position is saved in at before feed_chunk moves it, since the MTP step runs over the
    // same rows.
    const uint64_t rows = std::min(n - done, e.chunk_rows), at = e.position;
    const bool last = done + rows == n;
    if (Status st = feed_chunk(e, prompt.subspan(done, rows), last)) return err(*st);
    if (last) {
      auto token = qx_take_next_token(e);
      if (!token) return err(std::move(token.error()));
      first = *token;
    }
    // The MTP head pairs each row's hidden state with the token one place later.
    if (Status st = copy_device_async(e.mtp_hidden.ptr, e.hidden.ptr, rows * row_bytes, e.device.stream))
      return err(*st);
    // For 10 prompt tokens in chunks of 4, the first chunk takes places 1 to 4; the last, at 8
    // with 2 rows, has only place 9, and the token just sampled completes it. That is why the
    // token is fetched before the MTP step.
    std::vector<uint32_t> later(prompt.begin() + done + 1, prompt.begin() + std::min(n, done + rows + 1));
    if (last) later.push_back(first->token);
    auto drafted = qx_mtp_step(e, e.mtp_hidden.ptr, later, at);
    if (!drafted) return err(std::move(drafted.error()));
    draft = *drafted;
    done += rows;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // A time of 2.3456 s becomes 2 * 1000 + 345 = 2345 ms, the rest of a millisecond dropped.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const uint32_t prompt_ms = uint32_t(
      seconds.count() * 1000 + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count() / 1000000);
  return qx_speculate(e, *first, draft, depth, max_new, stop_ids, prompt_ms);
}

}  // namespace pelk
