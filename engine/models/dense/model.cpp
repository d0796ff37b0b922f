#include "models/dense/model.h"

#include <algorithm>

namespace pelk {

std::pair<bool, uint64_t> largest_matrix_bytes(std::span<const MatrixShape> shapes, uint64_t fallback) {
  if (shapes.empty()) return {false, fallback};
  uint64_t best = 0;
  for (auto [rows, cols] : shapes) best = std::max(best, rows * cols * 2);
  return {true, best};
}

CandidateBuffers::~CandidateBuffers() {
  ids = DeviceBuffer{};
  values = DeviceBuffer{};
  extra = DeviceBuffer{};
  host = PinnedBuffer{};
}

Result<CandidateBuffers, std::string> alloc_step_buffers(uint64_t row_width) {
  CandidateBuffers c;
  auto ids = alloc_device_zeroed(4 * kCandidateCount);
  if (!ids) return err(ids.error());
  c.ids = std::move(*ids);
  auto values = alloc_device_zeroed(4 * kCandidateCount);
  if (!values) return err(values.error());
  c.values = std::move(*values);
  auto extra = alloc_device_zeroed(8);
  if (!extra) return err(extra.error());
  c.extra = std::move(*extra);
  auto host = alloc_pinned(8 * kCandidateCount + 8);
  if (!host) return err(host.error());
  c.host = std::move(*host);
  c.row_width = row_width;
  return c;
}

}  // namespace pelk
