// The operations through which the offloaded-pack runner drives a built qwen4x engine: a whole
// request (`qx_generate`), or a prompt then one token at a time (`qx_prefill`, `qx_decode`), with
// the made tokens handed to the engine's token listener (`qx_push_history`); and the three blocks
// every road of the engine shares: token ids to embedding and n-gram rows on the GPU, rows through
// every layer (with the head on the last chunk), and the next token brought back and sampled.
// One request at a time, on the engine's one sequence and stream, from the runner's thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "models/qwen4x/engine.h"

namespace pelk {

// One made token: kind 0 (2 stands for no token), its id and the logit the GPU reported for it.
struct TokenRecord {
  uint32_t kind = 0;
  uint32_t token = 0;
  float logit = 0;
};
inline constexpr uint32_t kQxMadeToken = 0, kQxNoToken = 2;

struct GenerateResult {
  std::vector<TokenRecord> records;  // the first one included
  uint64_t rounds = 0, drafted = 0, accepted = 0;
  uint32_t prompt_ms = 0;  // from the request's first checks to the end of its prompt
};

// The pass buffer the embedding rows of a call land in: the first layer's mixer writes it only
// after they have been made the hidden rows.
inline constexpr size_t kQxEmbeddingRows = kQxNormed;

// The n-gram history after feeding ids: the last two of (old pair, ids).
std::array<uint32_t, 2> qx_next_history(std::array<uint32_t, 2> history, std::span<const uint32_t> ids);

// How a prompt's new tokens are taken.
enum class QxPromptRoad { chunks, layer_by_layer };
// The layer-by-layer road needs whole rows, more than 64 new tokens, the road allowed and every
// layer (and the MTP layer, when it counts) able to take it; else the chunks.
QxPromptRoad qx_prompt_road(uint64_t whole_rows, uint64_t new_tokens, bool allowed, bool layers_able);
// The same question of the engine: its layers' experts, and the MTP layer's when `with_mtp`.
QxPromptRoad qx_prompt_road(const Qwen4xEngine& e, uint64_t new_tokens, bool with_mtp);

// The MTP depth a request's `mtp` asks for: 1 to 7 (0 counts as 1).
uint64_t qx_mtp_depth(uint64_t mtp);

// Whether a request of n prompt tokens and max_new to make fits a sequence of `limit` positions:
// the prompt, the tokens made and two more.
bool qx_request_fits(uint64_t n, uint64_t max_new, uint64_t limit);

// One whole request: the prompt (after the held prefix the reuse count names, when it matches),
// then the tokens made up to max_new (at least 1) or a stop id. `mtp` is the draft depth asked for.
Result<GenerateResult, std::string> qx_generate(Qwen4xEngine& e, std::span<const uint32_t> prompt, uint64_t max_new,
                                                uint64_t mtp, std::span<const uint32_t> stop_ids);
// Feeds the ids after the tokens held; the token that follows them.
Result<TokenRecord, std::string> qx_prefill(Qwen4xEngine& e, std::span<const uint32_t> ids);
// Feeds one token; the next one.
Result<TokenRecord, std::string> qx_decode(Qwen4xEngine& e, uint32_t token);
// Hands the records' ids to the token listener, when there are records and a listener.
void qx_push_history(Qwen4xEngine& e, std::span<const TokenRecord> records);

// The ids' embedding rows into the embedding-rows buffer (gathered on the caller's thread below 128
// rows, else on scoped threads over pieces, as the n-gram rows are: `ngram_split`) and, with `with_ngram` on a model that
// has n-gram embeddings, their n-gram rows into ngram_dst; the n-gram history follows the ids.
// "token {id}: the vocabulary has {vocab}" for the first id past the vocabulary, before any copy.
Status qx_embed_tokens(Qwen4xEngine& e, std::span<const uint32_t> ids, bool with_ngram, CUdeviceptr ngram_dst);
// The ids' plain embedding rows (no n-gram part, the n-gram history untouched) into `destination`,
// gathered on the caller's thread; the same vocabulary refusal before any copy.
Status qx_embed_rows(Qwen4xEngine& e, std::span<const uint32_t> ids, CUdeviceptr destination);
// The embedded rows through every layer at positions start, start + 1, ...; when `last`, the final
// mixer, the LM head and the argmax of the last row.
Status qx_run_layers(Qwen4xEngine& e, uint64_t rows, CUdeviceptr positions, uint64_t start, bool last);
// The argmax of the last head brought back, and the next token sampled from its row.
Result<TokenRecord, std::string> qx_take_next_token(Qwen4xEngine& e);

// The step buffers of a sequence that starts over: the recurrent and convolution states and the
// n-gram window zeroed on the stream, then the stream synchronised. The caller sets the position.
Status reset_qx_buffers(Qwen4xEngine& e);

}  // namespace pelk
