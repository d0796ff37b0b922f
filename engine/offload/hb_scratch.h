// The GPU workspace of the Zurezuzizud experts steps: the seven kernels of the layout and the
// buffers beside the engine's experts scratch, made once for the engine's token capacity by the
// first step and shared by every Zurezuzizud layer of the engine through one cell.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "gpu/dev.h"

namespace pelk {

struct HbKernels {
  // First matrix of the 2-bit and 3-bit groups, second matrix of each, the input transform, the
  // group slot ids, the reduce with the inverse transform.
  CUfunction first2 = nullptr, first3 = nullptr, second2 = nullptr, second3 = nullptr, transform = nullptr,
             group_ids = nullptr, reduce = nullptr;
};

struct HbScratch {
  HbKernels kernels;
  uint32_t sm_count = 1;
  // Declared in reverse of the order they are freed in.
  DeviceBuffer gpu_ids;      // k x min(R, 64) int64
  DeviceBuffer places3;      // the same of the 3-bit group
  DeviceBuffer places2;      // k x min(R, 64) int64: the offloaded road's places of the 2-bit group
  DeviceBuffer group_ids;    // R x k int64: per pair, its expert's slot in the group computed
  DeviceBuffer transformed;  // H x R float32: the rotated latent input rows
  uint64_t width = 0;        // H of the layer that made it
  uint64_t token_capacity = 0;
};

// Shared by the load road, the layer makers and every Zurezuzizud layer of an engine; empty until
// the first step fills it, its buffers freed with its last reference.
struct HbCell {
  std::unique_ptr<HbScratch> scratch;
  HbCell() = default;
  HbCell(const HbCell&) = delete;
  HbCell& operator=(const HbCell&) = delete;
  ~HbCell();
};
// Frees the cell's scratch: the rotated input, the group ids, the places of each group, the GPU ids.
void release_gpu_handles(HbCell& cell);
using SharedHbCell = std::shared_ptr<HbCell>;
inline SharedHbCell new_hb_cell() { return std::make_shared<HbCell>(); }

// The kernels in the image's lookup order, then the buffers for `capacity` rows of `width` values
// and `k` experts a token; the first failure returns with nothing left allocated.
Result<HbScratch, std::string> build_hb_scratch(CUmodule module, int32_t sm_count, uint64_t capacity, uint64_t k,
                                                uint64_t width);
// The cell's scratch, made by the first call.
Result<HbScratch*, std::string> make_hb_scratch(HbCell& cell, CUmodule module, int32_t sm_count, uint64_t capacity,
                                                uint64_t k, uint64_t width);

}  // namespace pelk
