/*
 * Moves the choice of likely next tokens onto the GPU when the sampling settings allow it.
 * choose_gpu_sampling picks a mode, sample_on_gpu queues the candidate kernels and the copies to
 * pinned memory, and gpu_candidates decodes those bytes once the caller has synchronised the
 * stream. The host buffer holds the ids, then the values, then an 8-byte total.
 */
#include "models/dense/model.h"

#include <algorithm>
#include <cstring>

namespace pelk {

std::pair<bool, uint64_t> largest_matrix_bytes(std::span<const MatrixShape> shapes, uint64_t fallback) {
  // The flag tells a computed size from the fallback. Elements count as 2 bytes, so a 3 x 4 matrix
  // gives 24.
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

CandidateSetting choose_gpu_sampling(const SamplerState& sampler, const SamplingPart& p) {
  CandidateSetting off{p.temperature, kGpuSamplingOff};
  if (p.temperature <= 0) return off;
  // These settings alter or restrict logits before ranking, so the top of the unmodified row could
  // be the wrong set.
  if (p.repetition_penalty != 1 || p.presence_penalty != 0 || p.frequency_penalty != 0 || !p.logit_bias.empty() ||
      !p.allowed_token_ids.empty())
    return off;
  // While the minimum length is not reached, held-back tokens must not be chosen, which the raw
  // candidates do not reflect.
  if (sampler.recorded < p.min_tokens && !sampler.held_back.empty()) return off;
  if (p.top_k >= 1 && p.top_k <= kCandidateCount) return {p.temperature, kGpuCandidates};
  // A top-p cut needs probabilities normalised over the whole row, so the candidates alone are not
  // enough and the total is requested too.
  if (p.top_k == 0 && p.top_p < 1 && p.min_p == 0) return {p.temperature, kGpuCandidatesAndTotal};
  return off;
}

Status sample_on_gpu(CandidateBuffers& c, const GenericKernels& kernels, CUstream stream, CUdeviceptr logits,
                     CUdeviceptr largest) {
  if (c.next.tag == kGpuSamplingOff || c.row_width % 8 != 0 || c.row_width < kCandidateCount) {
    // Recording the off mode makes gpu_candidates return nothing, not a previous step's leftovers.
    c.last = {c.next.value, kGpuSamplingOff};
    return std::nullopt;
  }
  // The mode is kept with the queued results, so gpu_candidates does not depend on later changes
  // to next.
  c.last = c.next;
  const int32_t width = int32_t(c.row_width);
  if (Status st = launch_pk_197(kernels, stream, logits, width, 1, c.ids.ptr, c.values.ptr)) return st;
  unsigned char* host = static_cast<unsigned char*>(c.host.ptr);
  if (Status st = copy_to_host_async(host, c.ids.ptr, 4 * kCandidateCount, stream)) return st;
  if (Status st = copy_to_host_async(host + 4 * kCandidateCount, c.values.ptr, 4 * kCandidateCount, stream)) return st;
  if (c.last.tag != kGpuCandidatesAndTotal) return std::nullopt;
  if (Status st = launch_pk_41(kernels, stream, logits, width, 1, largest, c.last.value, c.extra.ptr)) return st;
  return copy_to_host_async(host + 8 * kCandidateCount, c.extra.ptr, 8, stream);
}

std::vector<TokenCandidate> host_candidates(const CandidateBuffers& c) {
  const unsigned char* host = static_cast<const unsigned char*>(c.host.ptr);
  std::vector<TokenCandidate> out(kCandidateCount);
  for (uint64_t i = 0; i < kCandidateCount; ++i) {
    std::memcpy(&out[i].token, host + 4 * i, 4);
    std::memcpy(&out[i].logit, host + 4 * kCandidateCount + 4 * i, 4);
  }
  return out;
}

double host_total(const CandidateBuffers& c) {
  double total;
  std::memcpy(&total, static_cast<const unsigned char*>(c.host.ptr) + 8 * kCandidateCount, 8);
  return total;
}

std::optional<CandidateSet> gpu_candidates(const CandidateBuffers& c) {
  if (c.last.tag == kGpuSamplingOff) return std::nullopt;
  const bool total = c.last.tag == kGpuCandidatesAndTotal;
  return CandidateSet{total, total ? host_total(c) : 0.0, host_candidates(c)};
}

}  // namespace pelk
