/*
 * Applies one layer's n-gram part to hidden rows in three queued steps: a projection into area A,
 * a first kernel that writes the normed streams, and a second kernel launched with the same
 * arguments. Size checks come first, so a refusal leaves nothing on the stream. The pass buffers
 * are shared scratch, and their contents matter only between these steps.
 */
#include "models/qwen4x/rows.h"

#include <algorithm>
#include <string>

#include "gpu/kern_qx_layer.h"
#include "models/qwen4x/products.h"

namespace pelk {

namespace {

constexpr uint64_t kStreams = 4;  // the configuration reader takes no other count

}  // namespace

Status prepare_qx_rows(Qwen4xEngine& e, const PleWeights& ple, uint64_t rows, CUdeviceptr ngram_rows,
                       CUdeviceptr hidden) {
  CUstream stream = e.device.stream;
  const uint64_t H = e.weights.config.hidden_size, row_bytes = kStreams * H * 2;
  if (H > 4096) return "streams of " + std::to_string(H) + ": PLE takes up to 4,096";
  if (rows == 0) return std::nullopt;
  if (ple.buffers.size() < 4) return std::string("the n-gram part lacks its norms or its convolution");
  // The smallest of three buffers sets the bound. A projected row is wider than a hidden row,
  // since it holds four key streams and one value stream: with H = 1,024 it takes 10,240 bytes,
  // against 8,192 in streams A and B.
  const uint64_t held = std::min({e.pass[kQxStreamsA].bytes / row_bytes, e.pass[kQxStreamsB].bytes / row_bytes,
                                  e.pass[kQxAreaA].bytes / ((kStreams + 1) * H * 2)});
  if (rows > held)
    return std::to_string(rows) + " rows of n-gram input, where the pass buffers hold " + std::to_string(held);
  const bool keep = e.draft && e.verifying;
  if (keep && rows > e.draft->hidden.bytes / row_bytes)
    return "a verification pass of " + std::to_string(rows) + " rows, where the draft buffers keep " +
           std::to_string(e.draft->hidden.bytes / row_bytes);

  const CUdeviceptr projected = e.pass[kQxAreaA].ptr;
  if (Status s = qx_product_any(e, ple.projection, ngram_rows, rows, projected)) return s;

  QxPleLaunch p;
  p.projected = projected, p.hidden = hidden;
  p.key_weight = ple.buffers[0].ptr, p.query_weight = ple.buffers[1].ptr, p.conv_weight = ple.buffers[2].ptr;
  p.conv = ple.buffers[3].ptr;
  p.gated = e.pass[kQxStreamsA].ptr, p.normed = e.pass[kQxStreamsB].ptr, p.window = e.ngram_window.ptr;
  p.width = uint32_t(H), p.rows = uint32_t(rows), p.eps = e.eps;
  if (Status s = launch_qx_s29(e.sets.b, stream, p)) return s;
  // This has to be queued after the kernel that fills `normed`, because qx_roll_back later reads
  // these rows from the draft buffers.
  if (keep)  // the convolution's input rows: the window a rollback rebuilds starts from them
    if (Status s = copy_device_async(e.draft->hidden.ptr, p.normed, rows * row_bytes, stream)) return s;
  return launch_qx_s30(e.sets.b, stream, p);
}

}  // namespace pelk
