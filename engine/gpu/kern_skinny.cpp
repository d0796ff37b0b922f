/*
 * Checks and starts GPU products of a block-quantised matrix with a few rows of activations. Both
 * launchers refuse a bad matrix or range with a text before anything is launched, pick the kernel
 * from the layout tag in word 0, and pack the arguments into a record that is handed over by
 * address. The range form uses the same kernels by moving the data, scale and output pointers to
 * its first band.
 */
#include "gpu/kern_skinny.h"

#include <utility>

namespace pelk {

namespace {

constexpr uint32_t kBand = 64, kGroup = 32, kScaleChunk = 128;

const char* const kNotBlockWords = "the skinny products take the block words of the Int4, Int5 and Int6 layouts";

uint32_t layout_tag(const SkinnyMatrix& w) { return w.word0 >> 24; }

// The layout's kernel and tile bytes; a null kernel for a tag of no skinny layout.
std::pair<CUfunction, uint32_t> layout_kernel(const SkinnyKernels& k, uint32_t tag) {
  // A tile covers 64 rows by 16 columns, 1024 values: 512 bytes are 4 bits a value, 640 are 5 and
  // 768 are 6.
  switch (tag) {
    case 6: return {k.pk_193, 512};
    case 5: return {k.pk_194, 640};
    case 4: return {k.pk_195, 768};
    default: return {nullptr, 0};
  }
}

bool shape_ok(const SkinnyMatrix& w, CUdeviceptr x) {
  const uint32_t tag = layout_tag(w);
  return (tag == 4 || tag == 5 || tag == 6) && w.rows > 0 && w.rows % kBand == 0 && w.rows <= UINT32_MAX &&
         w.columns > 0 && w.columns % kGroup == 0 && w.columns <= UINT32_MAX && x % 4 == 0;
}

Status launch_bands(CUfunction kernel, CUstream stream, SkinnyArgs& r, uint64_t bands) {
  LaunchArgs args = skinny_launch_args(r);
  return launch_kernel(kernel, uint32_t(bands), 1, 1, 256, 1, 1, 0, stream, args);
}

}  // namespace

Result<SkinnyKernels, std::string> load_skinny_kernels(CUmodule module) {
  SkinnyKernels k;
  for (auto [slot, name] : {std::pair{&k.pk_193, "pk_193"}, {&k.pk_194, "pk_194"}, {&k.pk_195, "pk_195"}}) {
    auto f = get_kernel(module, name);
    if (!f) return err(std::move(f).error());
    *slot = *f;
  }
  return k;
}

// The array points into r, so r must stay alive and in place until the launch call has read it.
LaunchArgs skinny_launch_args(SkinnyArgs& r) { return {&r.data, &r.blocks, &r.x, &r.y, &r.rows, &r.columns, &r.n}; }

Status launch_skinny_product(const SkinnyKernels& k, CUstream stream, const SkinnyMatrix& w, CUdeviceptr x,
                             CUdeviceptr y, uint32_t n) {
  if (w.variant == 1) return std::string(kNotBlockWords);
  if (!shape_ok(w, x) || n < 1 || n > 8)
    return "a skinny product of " + std::to_string(n) + " rows over " + std::to_string(w.rows) + " x " +
           std::to_string(w.columns) + " of layout " + std::to_string(layout_tag(w)) +
           ": the Int4, Int5 or Int6 layout (rows in 64s, columns in 32s), 1 to 8 rows and 4-byte aligned x are "
           "wanted";
  SkinnyArgs r{w.data, w.blocks, x, y, uint32_t(w.rows), uint32_t(w.columns), n};
  return launch_bands(layout_kernel(k, layout_tag(w)).first, stream, r, w.rows / kBand);
}

Status launch_skinny_products(const SkinnyKernels& k, CUstream stream, const SkinnyMatrix& w, CUdeviceptr x,
                              CUdeviceptr y, uint64_t first, uint64_t end) {
  if (w.variant == 1) return std::string(kNotBlockWords);
  if (!shape_ok(w, x) || first % kBand != 0 || first >= end || end % kBand != 0 || end > w.rows)
    return "a skinny product of rows " + std::to_string(first) + " to " + std::to_string(end) + " of " +
           std::to_string(w.rows) + " x " + std::to_string(w.columns) + ", 1 rows of x";
  const auto [kernel, tile_bytes] = layout_kernel(k, layout_tag(w));
  const uint64_t band = first / kBand;
  // The bands lie one after another, so the start is a plain offset. With tag 6, 64 columns and
  // first 128, band is 2: data moves by 4 * 2 * 512 = 4096 bytes, blocks by 2 * 2 * 128 = 512 and
  // y by 256, two bytes a value. rows stays the whole matrix's count.
  SkinnyArgs r{w.data + (w.columns / 16) * band * tile_bytes, w.blocks + band * (w.columns / kGroup) * kScaleChunk,
               x, y + 2 * first, uint32_t(w.rows), uint32_t(w.columns), 1};
  return launch_bands(kernel, stream, r, (end - first) / kBand);
}

}  // namespace pelk
