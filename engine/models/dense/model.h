// Pieces every engine family shares: the size of the largest weight matrix in bfloat16 (for an
// unpack scratch) and the GPU candidate buffers of one logits row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "core/requests.h"
#include "core/sampler.h"
#include "gpu/dev.h"
#include "gpu/kern.h"

namespace pelk {

// A matrix's rows and columns.
using MatrixShape = std::pair<uint64_t, uint64_t>;

// (found, the largest rows x cols x 2), or (false, fallback) for no shapes.
std::pair<bool, uint64_t> largest_matrix_bytes(std::span<const MatrixShape> shapes, uint64_t fallback);

// A sampling setting of the GPU candidate kernel; tag 2 means absent.
struct CandidateSetting {
  float value = 0;
  uint8_t tag = 2;
};

inline constexpr uint64_t kCandidateCount = 64;

struct CandidateBuffers {
  CandidateSetting next;  // to use at the next launch
  CandidateSetting last;  // the last launch used
  DeviceBuffer ids;       // 64 32-bit ids
  DeviceBuffer values;    // 64 32-bit values
  DeviceBuffer extra;     // 8 bytes
  PinnedBuffer host;      // 256 + 256 + 8 bytes: the host copy of the three
  uint64_t row_width = 0;
  bool gpu_off = false;   // set: the engine does not use the GPU candidates

  CandidateBuffers() = default;
  CandidateBuffers(CandidateBuffers&&) noexcept = default;
  CandidateBuffers& operator=(CandidateBuffers&&) noexcept = default;
  ~CandidateBuffers();  // the device buffers in field order, then the pinned buffer
};

Result<CandidateBuffers, std::string> alloc_step_buffers(uint64_t row_width);

// GPU sampling modes: the 64 best candidates, those and the row's normaliser, or none.
inline constexpr uint8_t kGpuCandidates = 0, kGpuCandidatesAndTotal = 1, kGpuSamplingOff = 2;

// The mode of the next step (its temperature in `value`) for a sequence's sampler: off for greedy
// rows, penalties, biases or allowed lists, and while end tokens are held back; candidates for a
// top-k of 1 .. 64; candidates and the normaliser for top-p alone; else off.
CandidateSetting choose_gpu_sampling(const SamplerState& sampler, const SamplingPart& settings);

// Queues the candidates (and the normaliser) of one bf16 logits row and their copies into the host
// area, when `next` asks for them and the row's width is a multiple of 8 and at least 64; `last`
// says what was done. The host copy is read after the stream is synchronised.
Status sample_on_gpu(CandidateBuffers& c, const GenericKernels& kernels, CUstream stream, CUdeviceptr logits,
                     CUdeviceptr largest);

// The candidates of the host copy, best first, with the normaliser when one was made.
std::vector<TokenCandidate> host_candidates(const CandidateBuffers& c);
double host_total(const CandidateBuffers& c);
// What the GPU sampler last drew, for the sampler: none when it did not run.
std::optional<CandidateSet> gpu_candidates(const CandidateBuffers& c);

}  // namespace pelk
