/*
 * Launches the fused mixer's two kernels for 1 to 8 rows. Both launchers check sizes, then pick a
 * kernel by row count; the first may instead take a wide road that splits the work over a
 * two-dimensional grid. The `normed` and `low_rank` buffers go to both launches, so the first must
 * precede the second.
 */
#include "gpu/kern_qx_mixer.h"

namespace pelk {

namespace {

constexpr uint32_t kThreads = 256, kMaxRows = 8, kStreams = 4;
constexpr uint32_t kWidePiece = 64;  // columns of one stream a wide block takes, S x 64 = 256 in all
constexpr uint32_t kWideChunk = 32;  // outputs a wide block takes
constexpr uint32_t kWideMaxWidth = 4096, kWideMaxChunks = 17;

// The four row buckets of each kernel.
CUfunction by_rows(uint32_t rows, CUfunction one, CUfunction two, CUfunction four, CUfunction eight) {
  // Three rows take the four-row kernel and 5 to 8 the eight-row one; the launchers refuse 0 and
  // more than 8 beforehand.
  return rows == 1 ? one : rows == 2 ? two : rows <= 4 ? four : eight;
}

// Rounds up with one extra output per stream: a bottleneck of 512 gives 516 outputs, hence 17
// chunks.
uint32_t wide_chunks(uint32_t bottleneck) { return (bottleneck + kStreams + kWideChunk - 1) / kWideChunk; }

}  // namespace

bool qx_mixer_first_wide(const QxStepKernels& k, const QxFusedMixer& m) {
  if (m.rows < 5 || m.width % 256 != 0 || m.width > kWideMaxWidth) return false;
  const uint64_t chunks = wide_chunks(m.bottleneck), pieces = m.width / kWidePiece;
  // At the limits, 17 chunks x 64 pieces x 8 rows x 32 x 4 is 1,114,112 bytes, exactly the step
  // set's work buffer.
  if (chunks > kWideMaxChunks) return false;
  // The set's buffers are made at their full sizes; a set without them takes the road by rows.
  return k.work_bytes >= chunks * pieces * kMaxRows * kWideChunk * 4 &&
         k.small_bytes >= chunks * pieces * kMaxRows * 4 && k.counters_bytes >= chunks * 4;
}

Status launch_qx_mixer_first(const QxStepKernels& k, CUstream stream, const QxFusedMixer& m) {
  if (m.rows == 0 || m.rows > kMaxRows || m.bottleneck % 4 != 0 || m.width % 8 != 0)
    return "the fused Gated Residual on " + std::to_string(m.rows) + " rows of a bottleneck of " +
           std::to_string(m.bottleneck) + " over 4 x " + std::to_string(m.width);
  // The argument list holds addresses, so this copy must outlive the launch call.
  QxFusedMixer v = m;
  LaunchArgs args{&v.hidden,         &v.down_codes,      &v.down_scales, &v.norm,  &v.gate,       &v.inject,
                  &v.pending_output, &v.pending_weights, &v.rows,        &v.width, &v.bottleneck, &v.eps,
                  &v.normed,         &v.low_rank};
  if (qx_mixer_first_wide(k, m)) {
    // Every wide launch from one set gets these same three buffers.
    CUdeviceptr work = k.work, small = k.small, counters = k.counters;
    args.insert(args.end(), {&work, &small, &counters});
    return launch_kernel(k.pk_159, m.width / kWidePiece, wide_chunks(m.bottleneck), 1, kThreads, 1, 1, 0, stream, args);
  }
  // A bottleneck of 512 gives 256 blocks, or 258 with a gate.
  const uint32_t blocks = m.bottleneck / 2 + (m.gate != 0 ? 2 : 0);
  return launch_kernel(by_rows(m.rows, k.pk_155, k.pk_156, k.pk_157, k.pk_158), blocks, 1, 1, kThreads, 1, 1, 0, stream,
                       args);
}

Status launch_qx_mixer_second(const QxStepKernels& k, CUstream stream, const QxFusedMixer& m) {
  // Stricter than the first launcher: a bottleneck of 8 passes there but is refused here.
  if (m.rows == 0 || m.rows > kMaxRows || m.width % 8 != 0 || m.bottleneck % 16 != 0)
    return "the fused Gated Residual on " + std::to_string(m.rows) + " rows with a bottleneck of " +
           std::to_string(m.bottleneck) + " over " + std::to_string(m.width);
  QxFusedMixer v = m;
  LaunchArgs args{&v.hidden,          &v.up_codes, &v.up_scales, &v.normed,     &v.low_rank, &v.pending_output,
                  &v.pending_weights, &v.rows,     &v.width,     &v.bottleneck, &v.output,   &v.extra};
  return launch_kernel(by_rows(m.rows, k.pk_160, k.pk_161, k.pk_162, k.pk_163), m.width / 8, 1, 1, kThreads, 1, 1, 0,
                       stream, args);
}

}  // namespace pelk
