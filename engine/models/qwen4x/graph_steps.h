// One-row decode steps and verification passes of up to 8 rows replayed from captured graphs. A
// layer's experts may do host work between their GPU parts, so a step is cut at every layer's
// experts: part 0 takes the embedding rows to the first layer's experts, part i + 1 goes on from
// layer i's experts to the next layer's (or to the step's output), and the experts' host step runs
// between consecutive parts. Each part is recorded once, on its first use, and replayed after.
#pragma once

#include <cstdint>

#include "base/result.h"
#include "models/qwen4x/engine.h"
#include "models/qwen4x/step_plan.h"

namespace pelk {

inline constexpr uint64_t kQxGraphRowsCap = 8;

// Where part p (0 .. L) of a step of `rows` rows (1 .. 8; more than 1 only when verifying) lies in
// the graph cache of an engine of L layers: (2 rows + verify - 2) x (L + 1) + p.
uint64_t qx_graph_index(uint64_t rows, bool verify, uint64_t layers, uint64_t part);
// "a step in parts on {r} rows (a decode step's one, a verification's at most 8)" unless a decode
// step takes 1 row and a verification 1 to 8.
Status qx_check_graph_rows(uint64_t rows, bool verify);

// Whether every kernel of an indexed attention step of up to 8 rows reads the rows' positions from
// the positions buffer: block scores by rows take the first row's position as a value instead,
// which a graph would replay at the position it was recorded at.
bool qx_graph_positions_read(const QxAttentionShape& shape);

// Whether a step may run in parts: segmented steps allowed, every layer loaded with experts that
// can run inside a captured step, and no attention kernel that takes the rows' start position as
// a value (a graph would replay the position it was recorded at).
bool qx_graphs_usable(const Qwen4xEngine& e);

// The step's output after the last layer: for a decode step the final mixer, LM head and argmax of
// its one row into the head's buffers, for a verification those of every row into the draft buffers.
Status qx_step_output(Qwen4xEngine& e, uint64_t rows, bool verify);
// One step of `rows` rows at the engine's position, in parts; the positions and embedding rows must
// already be on the GPU. A decode step leaves the last head's logits, argmax id and logit where
// `qx_run_layers` does; a verification leaves every row's in the draft buffers. While the kernel
// census measures, the parts' launches are simply issued and nothing is recorded.
Status qx_graph_step(Qwen4xEngine& e, uint64_t rows, bool verify);
// The launches of a layer up to its experts: the n-gram input when it takes it, the attention half
// without its fold, the experts' mixer (folding the attention output first) and the experts' front.
Status qx_graph_layer_head(Qwen4xEngine& e, Qwen4xLayer& layer, uint64_t rows);
// The launches after layer i's host step: the experts' output folded into the hidden rows, then
// the next layer's head, or the step's output after the last layer.
Status qx_graph_layer_tail(Qwen4xEngine& e, uint64_t layer, uint64_t rows, bool verify);

}  // namespace pelk
