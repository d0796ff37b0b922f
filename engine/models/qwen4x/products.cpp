/*
 * Multiplies batches of rows by packed or plain matrices and runs the hyper-connection mixer on
 * top of those products. A packed product tries the skinny kernels first and otherwise goes to the
 * shared run_product under a policy built from the engine's flags. The mixer folds a pending layer
 * output into the hidden rows, norms them, passes them through the low-rank bottleneck and mixes
 * the result into the output. The steps are queued on the engine's one stream, and their launch
 * order is what lets them share the pass buffers and the dequantising scratch.
 */
#include "models/qwen4x/products.h"

#include <variant>

#include "gpu/kern_qx_mixer.h"
#include "models/dense/products.h"

namespace pelk {

namespace {

constexpr uint64_t kStreams = 4;
constexpr uint64_t kSkinnyMaxRows = 8, kSkinnyMinOutputs = 2048;
constexpr uint64_t kFusedMaxRows = 8;
constexpr uint64_t kDenseRowsMultiple = 128;   // a large product unpacks only a matrix of 128s of rows
constexpr uint32_t kI6 = 4, kI5 = 5, kI4 = 6;  // word tags of the block layouts

// The variant is tested first because the tag is read from the top byte of the first word, which
// only a words matrix is asked for. The sizes must also be whole blocks: 2112 rows (33 times 64)
// pass, while 2080 are refused though above the minimum.
bool skinny_fits(const DeviceTensor& m, uint64_t n) {
  if (n < 1 || n > kSkinnyMaxRows || m.variant != TensorVariant::words) return false;
  const uint32_t tag = m.words[0] >> 24;
  return (tag == kI6 || tag == kI5 || tag == kI4) && m.rows >= kSkinnyMinOutputs && m.rows % 64 == 0 && m.cols >= 1 &&
         m.cols % 32 == 0;
}

// The dense engine's road under this family's rule: unpacking with cuBLAS when the engine has it,
// with its own GEMM tiles when the own-products flag says so.
ProductPolicy qx_policy(const Qwen4xEngine& e) {
  ProductPolicy p;
  p.cublas = e.cublas.has_value();
  // cuBLAS wins when both are there: own_gemm is set only without it, so at most one way to
  // multiply an unpacked matrix is offered.
  p.own_gemm = e.own_products && !p.cublas;
  p.may_unpack = p.cublas || p.own_gemm;
  p.rows = e.step_rows;
  p.wide_rows_multiple = kDenseRowsMultiple;
  return p;
}

Status fold(Qwen4xEngine& e, CUdeviceptr hidden, uint64_t n, const QxPendingFold& pending) {
  return launch_qx_s27(e.sets.b, e.device.stream, hidden, pending.output, pending.scratch,
                       uint32_t(e.weights.config.hidden_size), uint32_t(n));
}

// Gathers the pointers the two fused kernels need and launches them in order. The normed streams
// and the low-rank rows go through the pass buffers, so what those held is lost. A mixer without
// an inject matrix passes a gate of 0.
Status fused_mixer(Qwen4xEngine& e, const HyperConnection& mixer, const HcInt8& mix, CUdeviceptr hidden, uint64_t n,
                   CUdeviceptr output, CUdeviceptr extra, CUdeviceptr scratch,
                   const std::optional<QxPendingFold>& pending) {
  QxFusedMixer f;
  f.hidden = hidden;
  f.down_codes = mix.down_codes.ptr;
  f.down_scales = mix.down_scales.ptr;
  f.up_codes = mix.up_codes.ptr;
  f.up_scales = mix.up_scales.ptr;
  f.norm = mixer.norm.ptr;
  f.gate = mixer.inject_present ? mixer.inject.ptr : 0;
  f.inject = scratch;
  f.normed = e.pass[kQxStreamsA].ptr;
  f.low_rank = e.pass[kQxLowRank].ptr;
  f.output = output;
  f.extra = extra;
  f.rows = uint32_t(n);
  f.width = uint32_t(e.weights.config.hidden_size);
  f.bottleneck = uint32_t(mix.bottleneck);
  f.eps = e.eps;
  if (pending && pending->scratch == scratch) {
    // The first kernel writes the new weights where the pending ones are read: fold them first.
    if (n >= 1)
      if (Status s = fold(e, hidden, n, *pending)) return s;
  } else if (pending) {
    // With a scratch of its own, the pending output needs no separate fold launch: the fused
    // kernels get its two pointers and take it in themselves.
    f.pending_output = pending->output;
    f.pending_weights = pending->scratch;
  }
  if (Status s = launch_qx_mixer_first(e.sets.b, e.device.stream, f)) return s;
  return launch_qx_mixer_second(e.sets.b, e.device.stream, f);
}

// Does the mixer's work one kernel at a time, for the batches and mixes the fused kernels do not
// take. The pending fold has to come first, since the norm reads the hidden rows it changes. Zero
// rows return at once, before the fold.
Status staged_mixer(Qwen4xEngine& e, const HyperConnection& mixer, CUdeviceptr hidden, uint64_t n, CUdeviceptr output,
                    CUdeviceptr extra, CUdeviceptr scratch, const std::optional<QxPendingFold>& pending) {
  if (n == 0) return std::nullopt;
  const QxStepKernels& k = e.sets.b;
  const CUstream stream = e.device.stream;
  const uint64_t H = e.weights.config.hidden_size, wide = kStreams * H;
  const CUdeviceptr normed = e.pass[kQxStreamsA].ptr, up = e.pass[kQxStreamsB].ptr, low = e.pass[kQxLowRank].ptr;
  if (pending)
    if (Status s = fold(e, hidden, n, *pending)) return s;
  if (Status s = launch_qx_s24(k, stream, hidden, mixer.norm.ptr, normed, uint32_t(H), e.eps, true, uint32_t(n)))
    return s;
  if (const auto* q = std::get_if<HcInt8>(&mixer.mix)) {
    // Each side expanded in its turn into the scratch, the bottleneck padded with zeros.
    const uint64_t B = q->bottleneck, padded = q->padded_bottleneck;
    // The down side becomes a padded by wide matrix and the up side a wide by padded one. Both use
    // the same scratch, so the first GEMM must be queued before the up side is expanded over it.
    // The zero columns of the up side cancel what the padded places of the low-rank rows hold.
    if (Status s = launch_qx_s42(k, stream, q->down_codes.ptr, q->down_scales.ptr, e.dequant_scratch.ptr, int32_t(B),
                                 int32_t(wide), int32_t(padded), int32_t(wide)))
      return s;
    if (Status s = dispatch_gemm(e.generic, stream, normed, e.dequant_scratch.ptr, low, uint32_t(n), uint32_t(padded),
                                 uint32_t(wide)))
      return s;
    if (Status s = launch_qx_s25(k, stream, low, uint32_t(n * padded))) return s;
    if (Status s = launch_qx_s42(k, stream, q->up_codes.ptr, q->up_scales.ptr, e.dequant_scratch.ptr, int32_t(wide),
                                 int32_t(B), int32_t(wide), int32_t(padded)))
      return s;
    if (Status s = dispatch_gemm(e.generic, stream, low, e.dequant_scratch.ptr, up, uint32_t(n), uint32_t(wide),
                                 uint32_t(padded)))
      return s;
  } else {
    const auto& m = std::get<HcMatrices>(mixer.mix);
    if (Status s = qx_product_any(e, m.down, normed, n, low)) return s;
    if (Status s = launch_qx_s25(k, stream, low, uint32_t(n * m.down.rows))) return s;
    if (Status s = qx_product_any(e, m.up, low, n, up)) return s;
  }
  // The injection logits go to the scratch, where the mix makes them the weights the fold reads.
  if (mixer.inject_present)
    if (Status s = launch_pk_196_qx(e.sets.a, stream, normed, int32_t(wide), mixer.inject.ptr, scratch,
                                    int32_t(kStreams), int32_t(kStreams), int32_t(wide), uint32_t(n)))
      return s;
  return launch_qx_s26(k, stream, up, normed, mixer.inject_present ? scratch : 0, extra, output, uint32_t(H),
                       uint32_t(n));
}

}  // namespace

Status qx_product(Qwen4xEngine& e, const DeviceTensor& m, CUdeviceptr x, uint64_t n, CUdeviceptr y) {
  if (e.skinny_products && skinny_fits(m, n))
    return launch_skinny_product(e.skinny, e.device.stream, skinny_matrix(m), x, y, uint32_t(n));
  const ProductPolicy policy = qx_policy(e);
  const DeviceBuffer& workspace = e.pass[kQxProductWorkspace];
  // The record keeps no second linear workspace; the library's product is given none.
  const ProductRunner runner{e.lib,
                             e.generic,
                             policy,
                             e.cublas ? &*e.cublas : nullptr,
                             e.gpu,
                             e.dequant_scratch,
                             ProductWorkspaces{workspace.ptr, workspace.bytes, 0},
                             e.device.stream};
  return run_product(runner, m, x, n, y);
}

Status qx_product_any(Qwen4xEngine& e, const DeviceTensor& m, CUdeviceptr x, uint64_t n, CUdeviceptr y) {
  if (m.variant == TensorVariant::plain)
    return launch_pk_196_qx(e.sets.a, e.device.stream, x, int32_t(m.cols), m.data.ptr, y, int32_t(m.rows),
                            int32_t(m.rows), int32_t(m.cols), uint32_t(n));
  return qx_product(e, m, x, n, y);
}

Status qx_gated_residual(Qwen4xEngine& e, const HyperConnection& mixer, CUdeviceptr hidden, uint64_t n,
                         CUdeviceptr output, CUdeviceptr extra, CUdeviceptr scratch,
                         std::optional<QxPendingFold> pending) {
  // Eight int8 rows take the fused road and nine the staged one; a mixer of HcMatrices is staged
  // even for a single row.
  if (const auto* q = std::get_if<HcInt8>(&mixer.mix); q && n <= kFusedMaxRows)
    return fused_mixer(e, mixer, *q, hidden, n, output, extra, scratch, pending);
  return staged_mixer(e, mixer, hidden, n, output, extra, scratch, pending);
}

}  // namespace pelk
