/*
 * Looks up the mixture-of-experts kernels by name and launches three of them: the router product,
 * the activation and the combine. The load functions fill a table of handles that the launchers
 * take; a launcher checks sizes and addresses, then turns the sizes into a grid of 256-thread
 * blocks on the caller's stream. A pass of no rows counts as success and launches nothing, but the
 * checks still run first and can refuse it.
 */
#include "gpu/kern_moe.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace pelk {

namespace {

// The sum is taken in 64 bits, so 32-bit sizes near their maximum don't wrap. 0 gives 0; b must
// not be 0.
uint32_t ceil_div(uint64_t a, uint64_t b) { return uint32_t((a + b - 1) / b); }

Status look(CUmodule module, CUfunction& slot, const char* name) {
  auto f = get_kernel(module, name);
  if (!f) return std::move(f).error();
  slot = *f;
  return std::nullopt;
}

}  // namespace

Result<MoeKernels, std::string> load_moe_kernels(CUmodule module) {
  MoeKernels k;
  for (auto [slot, name] : {std::pair{&k.pk_115, "pk_115"}, {&k.pk_119, "pk_119"}, {&k.pk_117, "pk_117"},
                            {&k.pk_118, "pk_118"}, {&k.pk_110, "pk_110"}, {&k.pk_111, "pk_111"}})
    if (Status e = look(module, *slot, name)) return err(std::move(*e));
  return k;
}

Result<ExpertKernels, std::string> load_expert_kernels(CUmodule module, int32_t sm_count) {
  ExpertKernels k;
  for (auto [slot, name] :
       {std::pair{&k.pk_112, "pk_112"}, {&k.pk_113, "pk_113"}, {&k.pk_114, "pk_114"}, {&k.pk_116, "pk_116"}})
    if (Status e = look(module, *slot, name)) return err(std::move(*e));
  // A count of zero or less is stored as 1.
  k.sm_count = uint32_t(std::max<int32_t>(sm_count, 1));
  return k;
}

Status check_aligned(const char* what, CUdeviceptr address) {
  if (address % 16 == 0) return std::nullopt;
  char hex[32];
  std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(address));
  return std::string(what) + ": " + hex + " is not 16-byte aligned";
}

Status launch_moe_router(const MoeKernels& k, CUstream stream, CUdeviceptr input, uint32_t values, uint32_t stride,
                         CUdeviceptr weights, CUdeviceptr logits, uint32_t rows, uint32_t experts) {
  if (values % 8 != 0 || stride % 8 != 0 || stride < values)
    return "a router over " + std::to_string(values) + " values in rows " + std::to_string(stride) +
           " apart: both divisible by 8, the rows at least " + std::to_string(values) + " apart";
  if (Status e = check_aligned("the router's input", input)) return e;
  if (Status e = check_aligned("the router's weights", weights)) return e;
  // CUDA rejects a grid with a zero dimension, so an empty product ends here as a success.
  if (rows == 0 || experts == 0) return std::nullopt;
  int32_t stride32 = int32_t(stride);
  LaunchArgs args = {&input, &stride32, &weights, &logits, &rows, &experts, &values};
  // A block covers 8 experts by 8 rows: 60 experts and 100 rows make a grid of 8 x 13.
  return launch_kernel(k.pk_115, ceil_div(experts, 8), ceil_div(rows, 8), 1, 256, 1, 1, 0, stream, args);
}

Status launch_moe_activation(const MoeKernels& k, CUstream stream, CUdeviceptr input, CUdeviceptr output,
                             uint32_t rows, uint32_t size, uint32_t kind, float limit) {
  if (size % 8 != 0) return "intermediate size " + std::to_string(size) + ": not divisible by 8";
  if (Status e = check_aligned("the activation's input", input)) return e;
  if (Status e = check_aligned("the activation's output", output)) return e;
  if (rows == 0) return std::nullopt;
  // Kinds 0 and 1 share mode 0 and differ only in the clamp, which is infinite, and so limits
  // nothing, for kinds other than 1. Kinds from 3 up fall to mode 2.
  uint32_t mode = kind <= 1 ? 0 : kind == 2 ? 1 : 2;
  float clamp = kind == 1 ? limit : std::numeric_limits<float>::infinity();
  LaunchArgs args = {&input, &output, &size, &mode, &clamp};
  // A row gets a block per 2048 outputs, 8 a thread: size 5120 takes 3 blocks.
  return launch_kernel(k.pk_110, rows, ceil_div(size, 2048), 1, 256, 1, 1, 0, stream, args);
}

Status launch_moe_combine(const MoeKernels& k, CUstream stream, CUdeviceptr routed, CUdeviceptr shared,
                          CUdeviceptr gate, uint32_t rows, uint32_t width) {
  if (width % 8 != 0) return "width " + std::to_string(width) + ": not divisible by 8";
  if (Status e = check_aligned("the routed sum", routed)) return e;
  if (Status e = check_aligned("the shared expert's output", shared)) return e;
  if (rows == 0) return std::nullopt;
  LaunchArgs args = {&routed, &shared, &gate, &width};
  return launch_kernel(k.pk_111, rows, ceil_div(width, 2048), 1, 256, 1, 1, 0, stream, args);
}

}  // namespace pelk
