/*
 * Launches the mixture-of-experts kernels over rows of 2560 values and builds the host-side data
 * they take: the split, the place table and the argument arrays. For a batch of pairs,
 * launch_moe_pk146 makes gate and up sums, launch_moe_pk143 turns them into partial rows, and
 * launch_qx_s16 adds those up per token, so they must be queued in that order. The shared expert
 * goes either through the fused pair launch_shared_gate_up and launch_shared_down or through the
 * separate launchers for larger batches. Argument lists hold addresses, so the values behind them
 * must live until the launch returns.
 */
#include "gpu/kern_qx.h"

#include <algorithm>
#include <cfloat>
#include <cstring>

namespace pelk {

std::array<std::pair<CUfunction*, const char*>, kQxKernelCount> qx_kernel_slots(QxKernels& k) {
  // The pointers lead into k, which must stay where it is while they are used. A kernel added to
  // the set needs an entry here and a higher kQxKernelCount; a missing entry would leave a null
  // slot and name at the end.
  return {{{&k.pk_144, "pk_144"}, {&k.pk_75, "pk_75"},   {&k.pk_146, "pk_146"}, {&k.pk_143, "pk_143"},
           {&k.pk_145, "pk_145"}, {&k.pk_142, "pk_142"}, {&k.pk_173, "pk_173"}, {&k.pk_175, "pk_175"},
           {&k.pk_176, "pk_176"}, {&k.pk_177, "pk_177"}, {&k.pk_178, "pk_178"}, {&k.pk_179, "pk_179"},
           {&k.pk_180, "pk_180"}, {&k.pk_181, "pk_181"}, {&k.pk_182, "pk_182"}, {&k.pk_137, "pk_137"},
           {&k.pk_184, "pk_184"}, {&k.pk_149, "pk_149"}, {&k.pk_167, "pk_167"}, {&k.pk_196, "pk_196"}}};
}

uint32_t qx_split(uint64_t count) {
  uint64_t c = std::max<uint64_t>(count, 1);
  // Up to 256 pairs these steps keep pairs x split at 512 or below: 32 x 16, 64 x 8, 128 x 4, 256
  // x 2. A count of 100 gives b = 4 and t = 40, so v = 4, and 640 / 4 = 160 is a multiple of 4. A
  // count of 0 is treated as 1 and gives 16.
  uint64_t b = count <= 32 ? 16 : count <= 64 ? 8 : count <= 128 ? 4 : count <= 256 ? 2 : 1;
  uint64_t t = std::max<uint64_t>(c <= 4096 ? 4096 / c : 0, 1);
  uint64_t v = std::min(t, b);
  constexpr uint64_t quarter = kQxWidth / 4;
  while (v > 1 && !(quarter % v == 0 && (quarter / v) % 4 == 0)) --v;
  return uint32_t(v);
}

Status launch_qx_s12(const QxKernels& k, CUstream stream, CUdeviceptr a, CUdeviceptr b, CUdeviceptr c, CUdeviceptr d,
                     uint32_t rows) {
  int32_t width = int32_t(kQxWidth);
  LaunchArgs args = {&a, &width, &b, &c, &d};
  // 5 blocks of 512 threads make one thread for each of a row's 2560 values, so the 5 is tied to
  // kQxWidth.
  return launch_kernel(k.pk_144, rows, 5, 1, 512, 1, 1, 0, stream, args);
}

Status launch_qx_s13(const QxKernels& k, CUstream stream, CUdeviceptr a, CUdeviceptr b, CUdeviceptr c, uint32_t n,
                     int32_t value) {
  LaunchArgs args = {&a, &b, &c, &n, &value};
  return launch_kernel(k.pk_75, (n + 255) / 256, 1, 1, 256, 1, 1, 0, stream, args);
}

namespace {

template <size_t N>
LaunchArgs buffer_args(std::array<CUdeviceptr, N>& buffers) {
  // The list points into the caller's array, which is why the array comes by non-const reference
  // and the launchers first copy theirs into a local named held.
  LaunchArgs args;
  for (CUdeviceptr& b : buffers) args.push_back(&b);
  return args;
}

}  // namespace

Status launch_moe_pk146(const QxKernels& k, CUstream stream, const std::array<CUdeviceptr, 7>& buffers, int32_t value,
                        uint32_t y, bool flag) {
  auto held = buffers;
  // The flag is widened to 32 bits because a launch argument is read through its address, where a
  // bool has only one byte.
  int32_t flag32 = flag ? 1 : 0;
  LaunchArgs args = buffer_args(held);
  args.insert(args.end(), {&value, &flag32});
  return launch_kernel(k.pk_146, 40, y, 1, 256, 1, 1, 0, stream, args);
}

Status launch_moe_pk143(const QxKernels& k, CUstream stream, const std::array<CUdeviceptr, 7>& buffers, uint32_t v,
                        uint32_t y, bool flag) {
  auto held = buffers;
  int32_t v32 = int32_t(v), flag32 = flag ? 1 : 0;
  // As the limit this leaves finite sums alone and only brings infinities down to a finite value.
  float largest = FLT_MAX;
  LaunchArgs args = buffer_args(held);
  args.insert(args.end(), {&v32, &largest, &flag32});
  // v sets both the grid and the row spacing of the partials, so launch_qx_s16 must get the same v
  // as its b.
  return launch_kernel(k.pk_143, v, y, 1, 256, 1, 1, 0, stream, args);
}

Status launch_qx_s16(const QxKernels& k, CUstream stream, const std::array<CUdeviceptr, 6>& buffers, int32_t a,
                     int32_t b, uint32_t rows) {
  auto held = buffers;
  LaunchArgs args = buffer_args(held);
  args.insert(args.end(), {&a, &b});
  return launch_kernel(k.pk_145, rows, 5, 1, 512, 1, 1, 0, stream, args);
}

Status launch_moe_s15(const QxKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr output, uint32_t n) {
  uint32_t values = n * kQxWidth;
  LaunchArgs args = {&input, &output, &values};
  // 2560 is a multiple of 256, so the division is exact: 3 rows are 7680 values and 30 blocks.
  return launch_kernel(k.pk_137, values / 256, 1, 1, 256, 1, 1, 0, stream, args);
}

std::vector<uint8_t> qx_place_table(const QxPlaceTableHead& head, const std::vector<uint32_t>& widths) {
  std::vector<uint8_t> bytes(sizeof head + 4 * widths.size());
  std::memcpy(bytes.data(), &head, sizeof head);
  // An empty vector may return a null pointer, which memcpy must not be given even for 0 bytes.
  // The words start at byte 32, so 10 experts make 72 bytes.
  if (!widths.empty()) std::memcpy(bytes.data() + sizeof head, widths.data(), 4 * widths.size());
  return bytes;
}

namespace {

Status refuse_fused(uint32_t n, uint32_t c) {
  // Requiring c of at least 1 also keeps (c - 1) / 8 in launch_shared_gate_up from wrapping.
  if (n >= 1 && n <= 8 && c >= 1) return std::nullopt;
  return "a fused shared expert of " + std::to_string(n) + " rows of " + std::to_string(c) +
         " neurons: 1 to 8 rows are fused";
}

// The build of a fused kernel for n rows: 1, 2, 3-4, 5-8.
size_t fused_build(uint32_t n) { return n <= 1 ? 0 : n <= 2 ? 1 : n <= 4 ? 2 : 3; }

}  // namespace

Status launch_shared_gate_up(const QxKernels& k, CUstream stream, CUdeviceptr x, CUdeviceptr codes, CUdeviceptr scales,
                             CUdeviceptr gate_vector, CUdeviceptr h, CUdeviceptr gate, uint32_t n, uint32_t c) {
  if (Status e = refuse_fused(n, c)) return e;
  const CUfunction builds[] = {k.pk_175, k.pk_176, k.pk_177, k.pk_178};
  int32_t n32 = int32_t(n), c32 = int32_t(c), width = int32_t(kQxWidth);
  LaunchArgs args = {&x, &codes, &scales, &gate_vector, &h, &gate, &n32, &c32, &width};
  // (c - 1) / 8 + 1 blocks cover the neurons in eights and one more is added for the gate: c = 20
  // gives 3 + 1 = 4.
  return launch_kernel(builds[fused_build(n)], (c - 1) / 8 + 2, 1, 1, 256, 1, 1, 0, stream, args);
}

Status launch_shared_down(const QxKernels& k, CUstream stream, CUdeviceptr h, CUdeviceptr codes, CUdeviceptr scales,
                          CUdeviceptr gate, CUdeviceptr out, uint32_t n, uint32_t c) {
  // n and c must be those given to launch_shared_gate_up, whose h and gate are read here.
  if (Status e = refuse_fused(n, c)) return e;
  const CUfunction builds[] = {k.pk_179, k.pk_180, k.pk_181, k.pk_182};
  int32_t n32 = int32_t(n), c32 = int32_t(c), width = int32_t(kQxWidth);
  LaunchArgs args = {&h, &codes, &scales, &gate, &out, &n32, &c32, &width};
  return launch_kernel(builds[fused_build(n)], kQxWidth / 32, 1, 1, 256, 1, 1, 0, stream, args);
}

Status launch_int8_rows(const QxKernels& k, CUstream stream, CUdeviceptr src, CUdeviceptr scales, CUdeviceptr dst,
                        uint32_t f, uint32_t d, uint32_t e, uint32_t c) {
  int32_t f32 = int32_t(f), d32 = int32_t(d), e32 = int32_t(e), c32 = int32_t(c);
  LaunchArgs args = {&src, &scales, &dst, &f32, &d32, &e32, &c32};
  // The grid follows the destination e x c, not the source. Shapes go through unchecked, so
  // callers must keep to the rules launch_qx_s42 enforces for this same kernel.
  return launch_kernel(k.pk_167, uint32_t((uint64_t(c) * e + 1023) / 1024), 1, 1, 256, 1, 1, 0, stream, args);
}

Status launch_silu_multiply(const QxKernels& k, CUstream stream, CUdeviceptr in, CUdeviceptr out, uint32_t c,
                            uint32_t n) {
  int32_t c32 = int32_t(c), n32 = int32_t(n);
  LaunchArgs args = {&in, &out, &c32, &n32};
  return launch_kernel(k.pk_184, uint32_t((uint64_t(c) * n + 255) / 256), 1, 1, 256, 1, 1, 0, stream, args);
}

Status launch_gate_rows(const QxKernels& k, CUstream stream, CUdeviceptr gate, CUdeviceptr rows, uint32_t n) {
  int32_t n32 = int32_t(n), width = int32_t(kQxWidth);
  LaunchArgs args = {&gate, &rows, &n32, &width};
  return launch_kernel(k.pk_149, 10 * n, 1, 1, 256, 1, 1, 0, stream, args);
}

// The kernel's order is not the record's: d comes second, before b and c. The list points into r,
// so r must outlive the launch.
LaunchArgs expert_launch_args(ExpertArgs& r) { return {&r.a, &r.d, &r.b, &r.c, &r.e, &r.f, &r.g}; }

LaunchArgs expert_launch_args_b(ExpertArgsB& r) { return {&r.a, &r.b, &r.c, &r.d}; }

}  // namespace pelk
