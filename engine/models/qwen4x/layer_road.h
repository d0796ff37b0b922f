// A long prompt taken layer by layer: each layer runs over a whole piece of the prompt at once, so an
// offloaded layer's experts are brought in once a piece rather than once a chunk. The pieces live
// in the long-prompt buffers, the layers run over them in steps of the (possibly widened) pass
// buffers' rows, and one worker thread gathers a piece's n-gram rows on the host while the layers
// before the first n-gram layer run.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "gpu/dev.h"
#include "models/qwen4x/engine.h"
#include "models/qwen4x/long_prompt.h"
#include "models/qwen4x/requests.h"

namespace pelk {

// One piece of a prompt: its offset among the new tokens, its rows, and whether it ends the prompt
// (only that piece's token and draft are used).
struct QxPiece {
  uint64_t offset = 0, rows = 0;
  bool last = false;
};
// The pieces of `tokens` new tokens taken `whole_rows` at a time.
std::vector<QxPiece> qx_layer_pieces(uint64_t tokens, uint64_t whole_rows);
// The (offset, rows) of each step over `rows` rows in steps of `step` rows; a zero step is a fault.
std::vector<std::pair<uint64_t, uint64_t>> qx_row_steps(uint64_t rows, uint64_t step);
// The rows of one step of the MTP head's pass over a piece.
uint64_t qx_mtp_piece_step(uint64_t step_rows);
// The first layer that takes the n-gram input, where the gather's worker is joined; none: the
// worker is not needed.
std::optional<uint64_t> qx_ngram_join_layer(const std::vector<bool>& takes_ngram);
// "{g} rows taken layer by layer, where the buffers hold {capacity}" when a piece of g rows does
// not fit buffers of `capacity` rows (0 when there are none).
Status qx_check_piece(uint64_t rows, uint64_t capacity);

// One piece of g tokens through every layer at the engine's position (which it leaves as it was);
// with `last`, the final mixer, the LM head and the argmax of its last row.
Status qx_layers_chunk(Qwen4xEngine& e, std::span<const uint32_t> tokens, uint64_t rows, bool last);
// The layer loop over the piece's g rows while a worker gathers their n-gram rows (`row_bytes`
// each) from the history as it was before the piece; the rows reach ngram_dst before the first
// layer that takes them.
Status qx_layers_with_ngram_thread(Qwen4xEngine& e, uint64_t rows, uint64_t row_bytes, std::array<uint32_t, 2> history,
                                   std::span<const uint32_t> tokens, CUdeviceptr ngram_dst, CUstream stream);
// One layer over the piece's g rows from position `start`: the attention half step by step, then
// its experts routed for the whole piece, run once, and collected step by step.
Status qx_layer_over_rows(Qwen4xEngine& e, Qwen4xLayer& layer, uint64_t rows, uint64_t start);
// The MTP head over a piece of g rows (the piece's hidden rows after every layer, paired with
// `tokens`, the token one place later each) from position `start`, taken layer by layer with the
// whole LM head: its draft. The draft probability is left as it was.
Result<uint32_t, std::string> qx_mtp_piece(Qwen4xEngine& e, std::span<const uint32_t> tokens, uint64_t rows,
                                           uint64_t start);
// The pieces of a prompt's new tokens, the position advanced by each: the first token record; with
// `draft`, the MTP head runs over every piece and the last piece's draft lands there.
Result<TokenRecord, std::string> qx_prompt_by_layers(Qwen4xEngine& e, std::span<const uint32_t> tokens,
                                                     uint32_t* draft = nullptr);
// Gives back a widened pass: the former set swapped in again, the step rows back to the chunk rows.
Status qx_end_layer_mode(Qwen4xEngine& e, std::optional<QxPassBuffers>& former);

// What a prompt taken layer by layer did with the memory.
struct QxLayerRoadReport {
  uint64_t free_before = 0;  // free bytes before its buffers were made
  uint64_t need = 0;         // what the buffers were estimated to need
  uint64_t rows = 0;         // the long-prompt buffers' rows
  uint64_t step_rows = 0;    // the step rows while the pieces ran
  bool widened = false;
  ReclaimedLayers reclaimed;
};
// The whole road for a prompt's new tokens at the engine's position: the long-prompt buffers made
// (places given back when memory is short), the pass widened when memory allows, the pieces, then
// the pass and every place given back, also when a piece failed. The first token record.
Result<TokenRecord, std::string> qx_prompt_layer_road(Qwen4xEngine& e, std::span<const uint32_t> tokens,
                                                      QxLayerRoadReport* report = nullptr, uint32_t* draft = nullptr);

}  // namespace pelk
