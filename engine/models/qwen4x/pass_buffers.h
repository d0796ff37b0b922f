// The qwen4x engine's pass buffers: the activation buffers whose size follows the rows one pass
// over a layer takes. The engine holds a set for its chunk rows; a prompt taken layer by layer
// swaps in a wider set for as long as the free memory allows one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "models/qwen4x/engine.h"

namespace pelk {

// Buffers 0 to 16 take their sizes from the rows and positions; 17 is the product workspace.
inline constexpr size_t kQxPassSizedCount = 17;
using QxPassSizes = std::array<uint64_t, kQxPassSizedCount>;

// The most rows a widened pass takes, and the bytes its block scores may hold.
inline constexpr uint64_t kQxWidestPass = 4096;
inline constexpr uint64_t kQxBlockScoreBytes = uint64_t{512} << 20;
// What a widened pass leaves free beside itself.
inline constexpr uint64_t kQxWidenReserve = uint64_t{192} << 20;

// The sizes of buffers 0 to 16 for a rows and b positions.
QxPassSizes qx_pass_buffer_sizes(const Qwen4xConfig& c, uint64_t a, uint64_t b);
uint64_t qx_pass_bytes(const QxPassSizes& sizes);

// Buffers 0 to 17 in index order (17 of max(16, workspace) bytes); a failure releases those made.
Result<QxPassBuffers, std::string> make_qx_pass_buffers(const Qwen4xEngine& e, uint64_t a, uint64_t b,
                                                        uint64_t workspace);

// Exchanges the engine's pass buffers with the set's, index by index.
void swap_qx_pass_buffers(Qwen4xEngine& e, QxPassBuffers& set);

// The rows of a widened pass for n rows wanted: n rounded up to the chunk rows, at most 4096 and
// at most the rows whose block scores over the positions fit in 512 MiB (a multiple of the chunk
// rows, and never fewer than them).
uint64_t qx_widened_rows(uint64_t positions, uint64_t ratio, uint64_t chunk_rows, uint64_t n);

// A wider set for n rows when the layer-by-layer road is open and the memory free allows it:
// nothing when the pass stays as it is, else the engine's former set for the caller to swap back.
Result<std::optional<QxPassBuffers>, std::string> widen_qx_pass_buffers(Qwen4xEngine& e, uint64_t n);

}  // namespace pelk
