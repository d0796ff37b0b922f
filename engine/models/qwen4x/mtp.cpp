/*
 * Turns rows of the main model's hidden state and the tokens one place later into a single draft
 * token. The step loads positions and embeddings, folds them with the hidden state into the hidden
 * buffer, runs the head layer's two halves there, and passes the last row through the mixer and LM
 * head to an argmax. The work is queued on the engine's stream and uses its shared pass buffers,
 * so results are read on the host only after a sync. The embedding rows must be in their buffer
 * before the fold. An empty Status means success.
 */
#include "models/qwen4x/mtp.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "gpu/kern_qx_layer.h"
#include "gpu/kern_skinny.h"
#include "models/qwen4x/layer_step.h"
#include "models/qwen4x/products.h"
#include "models/qwen4x/requests.h"

namespace pelk {

namespace {

// Compared with the top byte of the head's first word. The digit in a name is not its value: kI6
// is 4 and kI4 is 6.
constexpr uint32_t kI6 = 4, kI5 = 5, kI4 = 6;  // word tags of the block layouts
// Both constants are raw bf16 bits: sign and exponent bits all set with a zero fraction is -inf,
// and 0x3f80 is 1.0.
constexpr uint16_t kNegInf = 0xff80;
constexpr uint16_t kOne = 0x3f80;
constexpr uint64_t kFoldRows = 1024;  // the most rows one step of a piece's MTP pass folds

const char* const kNoHead = "the engine has no MTP head (OptsQx::mtp)";

std::string n_of(uint64_t v) { return std::to_string(v); }

// One position of hidden state: S streams of H two-byte values, kept together.
uint64_t row_bytes(const Qwen4xEngine& e) { return e.config().hc_count * e.config().hidden_size * 2; }

// The fold reads bf16 weights, S a row: ones for every row a step can fold.
Status prepare_fold_ones(Qwen4xEngine& e) {
  // Made on the first call and kept, so its length comes from the chunk rows at that moment. With
  // 512 chunk rows and S = 4 it holds 1024 x 4 ones, 8192 bytes.
  if (e.fold_ones) return std::nullopt;
  const std::vector<uint16_t> ones(std::max(kFoldRows, e.chunk_rows) * e.config().hc_count, kOne);
  auto made = upload_device(ones.data(), ones.size() * 2);
  if (!made) return std::move(made).error();
  e.fold_ones = std::move(*made);
  return std::nullopt;
}

// A stream norm whose weight is one row of H serves every stream alike; one of S x H weighs each.
Status norm_streams(Qwen4xEngine& e, const DeviceBuffer& weight, CUdeviceptr input, CUdeviceptr output,
                    uint64_t rows) {
  const uint64_t H = e.config().hidden_size, S = e.config().hc_count;
  const CUstream s = e.device.stream;
  if (weight.bytes >= S * H * 2)
    return launch_qx_s24(e.sets.b, s, input, weight.ptr, output, uint32_t(H), e.eps, true, uint32_t(rows));
  // With a shared weight the streams are just more rows: 3 positions of 4 streams are normed as 12
  // rows of H.
  return launch_pk_188(e.qwen, s, input, weight.ptr, output, uint32_t(H), uint32_t(rows * S), e.eps);
}

}  // namespace

bool qx_fast_draft_fits(uint64_t draft_rows, uint64_t vocab, bool flag, const DeviceTensor& head) {
  // T is where the tail begins. D < T keeps the two computed ranges apart: with V = 1024, T is
  // 512, so D = 256 passes and D = 512 does not. A vocabulary under 512 gives T = 0, which no D
  // satisfies.
  const uint64_t D = draft_rows, V = vocab, T = V >= kQxDraftTail ? V - kQxDraftTail : 0;
  if (!(D > 0 && D < T && D % 64 == 0 && T % 64 == 0 && V % 64 == 0 && V > 0 && flag)) return false;
  if (head.variant != TensorVariant::words || head.rows != V || head.cols == 0 || head.cols % 32 != 0) return false;
  const uint32_t tag = head.words[0] >> 24;
  return tag == kI6 || tag == kI5 || tag == kI4;
}

// The negated comparisons decide the edge cases: a product equal to min-p goes on, and so does a
// NaN on either side.
bool qx_draft_keeps(float min_p, float product) { return !(min_p > 0.0f) || !(product < min_p); }

Status qx_prepare_mtp_logits(Qwen4xEngine& e) {
  if (!e.neg_inf_logits) {
    const uint64_t V = e.config().vocab_size;
    auto made = alloc_device(V * 2);
    if (!made) return std::move(made).error();
    const std::vector<uint16_t> row(V, kNegInf);
    if (Status st = write_device_bytes(*made, row.data(), V * 2)) return st;
    // The stream is drained while the host row still exists, and the engine takes the buffer only
    // afterwards, so a failure leaves the field empty and the next call starts again.
    if (Status st = sync_stream(e.device)) return st;
    e.neg_inf_logits = std::move(*made);
  }
  if (!e.draft_probabilities) {
    auto made = alloc_device_zeroed(4);
    if (!made) return std::move(made).error();
    e.draft_probabilities = std::move(*made);
  }
  return std::nullopt;
}

Status qx_mtp_fold_input(Qwen4xEngine& e, CUdeviceptr input, CUdeviceptr output, uint64_t rows) {
  if (!e.weights.mtp) return std::string(kNoHead);
  MtpWeights& m = *e.weights.mtp;
  if (Status st = prepare_fold_ones(e)) return st;
  // The fold reads S ones for each row, so more rows than this would read past the end of the ones
  // buffer.
  if (rows > std::max(kFoldRows, e.chunk_rows)) internal_fault("an MTP step within the fold weights");
  const uint64_t H = e.config().hidden_size, S = e.config().hc_count;
  // Three pass buffers serve as scratch here, so whatever a previous layer left in them is lost.
  const CUdeviceptr streams = e.pass[kQxStreamsA].ptr, normed_embedding = e.pass[kQxStreamsB].ptr;
  const CUdeviceptr embedding_half = e.pass[kQxLayerOutput].ptr;
  // The streams are normed before `output` (which may be `input`) is written.
  if (Status st = norm_streams(e, m.pre_fc_norm_hidden, input, streams, rows)) return st;
  if (Status st = launch_pk_188(e.qwen, e.device.stream, e.pass[kQxEmbeddingRows].ptr, m.pre_fc_norm_embedding.ptr,
                                normed_embedding, uint32_t(H), uint32_t(rows), e.eps))
    return st;
  if (Status st = qx_product_any(e, m.fc_embedding, normed_embedding, rows, embedding_half)) return st;
  // Each stream is projected as a row of its own, hence rows x S. By now the normed copy is the
  // source, so overwriting `input` through `output` does no harm.
  if (Status st = qx_product_any(e, m.fc_hidden, streams, rows * S, output)) return st;
  return launch_qx_s27(e.sets.b, e.device.stream, output, embedding_half, e.fold_ones->ptr, uint32_t(H),
                       uint32_t(rows));
}

Status qx_mtp_input(Qwen4xEngine& e, CUdeviceptr input, uint64_t rows, uint64_t start) {
  if (!e.weights.mtp) return std::string(kNoHead);
  if (Status st = qx_mtp_fold_input(e, input, e.hidden.ptr, rows)) return st;
  return qx_layer_step(e, e.weights.mtp->layer, rows, e.positions.ptr, start, e.hidden.ptr, false);
}

Status qx_draft_probability(Qwen4xEngine& e, CUdeviceptr logits) {
  // Without a positive min-p nothing is queued and the buffer keeps its old value. Otherwise the
  // argmax of the same logits must already be queued, because its logit is an input.
  if (!(e.draft_min_p > 0.0f)) return std::nullopt;
  if (Status st = qx_prepare_mtp_logits(e)) return st;
  return launch_qx_draft_probability(e.sets.a, e.device.stream, logits, e.argmax_logit.ptr, e.draft_probabilities->ptr,
                                     uint32_t(e.config().vocab_size));
}

Status qx_mtp_head(Qwen4xEngine& e, CUdeviceptr row) {
  if (!e.weights.mtp) return std::string(kNoHead);
  if (!e.weights.lm_head) return std::string("the LM head is not loaded");
  const DeviceTensor& head = *e.weights.lm_head;
  const uint64_t V = e.config().vocab_size;
  const CUstream s = e.device.stream;
  if (Status st = qx_gated_residual(e, e.weights.mtp->mixer, row, 1, e.final_row.ptr, 0, e.second_mixer_scratch.ptr,
                                    std::nullopt))
    return st;
  CUdeviceptr logits = e.logits.ptr;
  // The fast head writes only [0, D) and [V - 512, V) of the -inf row. With V = 1024 and D = 256,
  // entries 256 to 511 stay at -inf and cannot beat a finite logit. The row is not reset between
  // calls, so this relies on D not shrinking once the row is in use.
  if (qx_fast_draft_fits(e.draft_vocab_rows, V, e.skinny_products, head)) {
    if (Status st = qx_prepare_mtp_logits(e)) return st;
    logits = e.neg_inf_logits->ptr;
    const SkinnyMatrix w = skinny_matrix(head);
    if (Status st = launch_skinny_products(e.skinny, s, w, e.final_row.ptr, logits, 0, e.draft_vocab_rows)) return st;
    if (Status st = launch_skinny_products(e.skinny, s, w, e.final_row.ptr, logits, V - kQxDraftTail, V)) return st;
  } else if (Status st = qx_product_any(e, head, e.final_row.ptr, 1, logits)) {
    return st;
  }
  if (Status st = launch_pk_0(e.generic, s, logits, int32_t(V), 1, e.argmax_id.ptr, e.argmax_logit.ptr)) return st;
  return qx_draft_probability(e, logits);
}

Result<uint32_t, std::string> qx_mtp_step(Qwen4xEngine& e, CUdeviceptr input, std::span<const uint32_t> tokens,
                                          uint64_t start) {
  if (!e.weights.mtp) return err(std::string(kNoHead));
  const uint64_t n = tokens.size();
  // Zero rows would make the n - 1 below wrap around.
  if (n == 0 || n > e.chunk_rows)
    return err("the MTP head on " + n_of(n) + " rows, where a chunk is " + n_of(e.chunk_rows));
  // Work queued earlier may still read the positions buffer, so it finishes before the host
  // rewrites it.
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  std::vector<uint32_t> positions(n);
  for (uint64_t i = 0; i < n; ++i) positions[i] = uint32_t(start + i);
  if (Status st = write_device_32(e.positions, positions)) return err(std::move(*st));
  if (Status st = qx_embed_rows(e, tokens, e.pass[kQxEmbeddingRows].ptr)) return err(std::move(*st));
  // Done before the pass is queued, so the first call's allocation and sync do not fall in the
  // middle of it; later calls return at once.
  if (Status st = qx_prepare_mtp_logits(e)) return err(std::move(*st));
  if (Status st = qx_mtp_input(e, input, n, start)) return err(std::move(*st));
  if (Status st = qx_moe_step(e, e.weights.mtp->layer, n, e.hidden.ptr)) return err(std::move(*st));
  // Only the last position yields a draft: for n = 3 this is two rows past the start.
  const CUdeviceptr last = e.hidden.ptr + (n - 1) * row_bytes(e);
  // The carry is a separate copy, so it outlives the next use of the hidden buffer; the head reads
  // it in stream order after the copy.
  if (Status st = copy_device_async(e.mtp_carry.ptr, last, row_bytes(e), e.device.stream)) return err(std::move(*st));
  if (Status st = qx_mtp_head(e, e.mtp_carry.ptr)) return err(std::move(*st));
  if (Status st = sync_stream(e.device)) return err(std::move(*st));
  uint32_t draft = 0;
  if (Status st = read_device_32(e.argmax_id, std::span(&draft, 1))) return err(std::move(*st));
  if (e.draft_min_p > 0.0f) {
    // Stays at 1 when there is no probability buffer, which leaves a running product unchanged.
    float p = 1.0f;
    if (e.draft_probabilities) {
      uint32_t bits = 0;
      if (Status st = read_device_32(*e.draft_probabilities, std::span(&bits, 1))) return err(std::move(*st));
      std::memcpy(&p, &bits, 4);
    }
    e.last_draft_p = p;
  }
  return draft;
}

}  // namespace pelk
