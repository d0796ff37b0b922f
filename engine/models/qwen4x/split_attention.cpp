/*
 * Launches one attention over split keys: the parts kernel first and then, for two parts or more,
 * a merge kernel that takes the same `partials` buffer, which is why both go to one stream in this
 * order.
 */
#include "models/qwen4x/split_attention.h"

namespace pelk {

QxSplitShape qx_split_shape(int32_t query_heads, int32_t kv_heads) {
  // For 24 query heads over 2, g is 12: a block of 384 threads and 39040 bytes of shared memory.
  const uint32_t g = uint32_t(query_heads / kv_heads);
  return {32 * g, 512 * g + 32896};
}

Status launch_qx_split_attention(const QxSplitKernels& k, CUstream stream, const QxSplitArgs& in, int32_t query_heads,
                                 int32_t kv_heads, CUdeviceptr partials, int32_t parts, uint32_t rows) {
  QxSplitArgs a = in;
  float factor = kQxSplitScoreFactor;
  const QxSplitShape shape = qx_split_shape(query_heads, kv_heads);
  LaunchArgs first{&a.a, &a.int_a, &a.b, &a.int_b, &a.c,         &a.d,           &a.e,     &a.f,
                   &a.int_c, &a.g, &a.int_d, &query_heads, &kv_heads, &factor, &partials, &parts};
  if (Status e = launch_kernel(k.parts, rows, uint32_t(kv_heads), uint32_t(parts), shape.block, 1, 1,
                               shape.shared_bytes, stream, first))
    return e;
  if (parts < 2) return std::nullopt;
  LaunchArgs merge{&partials, &parts, &a.b, &a.int_b, &a.g, &a.int_d, &query_heads};
  return launch_kernel(k.merge, rows, uint32_t(query_heads), 1, 256, 1, 1, 0, stream, merge);
}

}  // namespace pelk
