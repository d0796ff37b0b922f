/*
 * Looks up the kernels and allocates the device buffers of one workspace, then keeps it in a cell
 * for later steps. make_hb_scratch calls build_hb_scratch while the cell is empty and stores the
 * result only on success, so a failed attempt can be repeated.
 */
#include "offload/hb_scratch.h"

#include <algorithm>
#include <utility>

namespace pelk {

Result<HbScratch, std::string> build_hb_scratch(CUmodule module, int32_t sm_count, uint64_t capacity, uint64_t k,
                                                uint64_t width) {
  HbScratch s;
  s.sm_count = uint32_t(std::max<int32_t>(sm_count, 1));
  s.width = width;
  s.token_capacity = capacity;
  HbKernels& K = s.kernels;
  for (auto [slot, name] : {std::pair{&K.transform, "pk_101"}, {&K.group_ids, "pk_100"}, {&K.first2, "pk_103"},
                            {&K.first3, "pk_104"}, {&K.second2, "pk_98"}, {&K.second3, "pk_99"},
                            {&K.reduce, "pk_102"}}) {
    auto found = get_kernel(module, name);
    if (!found) return err(std::move(found).error());
    *slot = *found;
  }
  // places2, places3 and gpu_ids stop at 64 rows: a capacity of 4096 with k 8 gives 8 x 64 x 8 =
  // 4096 bytes each, while group_ids covers the whole capacity.
  const uint64_t m = std::min<uint64_t>(capacity, 64);
  for (auto [buffer, bytes] : {std::pair{&s.transformed, width * capacity * 4}, {&s.group_ids, capacity * k * 8},
                               {&s.places2, k * m * 8}, {&s.places3, k * m * 8}, {&s.gpu_ids, k * m * 8}}) {
    auto made = alloc_device(std::max<uint64_t>(bytes, 1));
    if (!made) return err(std::move(made).error());
    *buffer = std::move(*made);
  }
  return s;
}

void release_gpu_handles(HbCell& cell) { cell.scratch.reset(); }
HbCell::~HbCell() { release_gpu_handles(*this); }

Result<HbScratch*, std::string> make_hb_scratch(HbCell& cell, CUmodule module, int32_t sm_count, uint64_t capacity,
                                                uint64_t k, uint64_t width) {
  // Once the cell is filled the other arguments are ignored: a larger capacity or width doesn't
  // grow the scratch.
  if (cell.scratch) return cell.scratch.get();
  auto made = build_hb_scratch(module, sm_count, capacity, k, width);
  if (!made) return err(std::move(made).error());
  cell.scratch = std::make_unique<HbScratch>(std::move(*made));
  return cell.scratch.get();
}

}  // namespace pelk
