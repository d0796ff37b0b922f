/*
 * Turns argmax records into sampled ones, a row at a time and in order, since each row draws on
 * the same sampler state. Candidates, and totals when the setting asks for them, are computed for
 * all rows at once on the GPU and read back together. A row that yields no token from its
 * candidates has its full logits fetched separately. Sampling stops at the first token that
 * disagrees with its draft.
 */
#include "models/qwen4x/sample_rows.h"

#include <algorithm>
#include <cstring>

#include "models/dense/model.h"

namespace pelk {

std::atomic<uint64_t> qx_rows_by_candidates{0}, qx_rows_by_whole_row{0};

namespace {

// Layout of the sampler's host buffer: 8 rows of 64 candidates at 4 bytes make 2,048 bytes, so
// ids, logits and totals follow each other without overlap. Raising the row count means moving the
// offsets too.
constexpr uint64_t kRowsAtOnce = 8;
constexpr uint64_t kIdsAt = 0, kLogitsAt = 2048, kTotalsAt = 4096;

// Row i of the logits read back and widened to f32.
Result<std::vector<float>, std::string> whole_row(Qwen4xEngine& e, CUdeviceptr logits, uint64_t i) {
  const uint64_t V = e.config().vocab_size;
  std::vector<uint16_t> bits(V);
  if (Status st = copy_to_host_async(bits.data(), logits + i * V * 2, V * 2, e.device.stream)) return err(*st);
  if (Status st = sync_stream(e.device)) return err(*st);
  std::vector<float> out(V);
  for (uint64_t j = 0; j < V; ++j) {
    // A bf16 is the upper half of an f32, so the shift widens it exactly: 0x3F80 becomes
    // 0x3F800000, which is 1.0.
    const uint32_t wide = uint32_t(bits[j]) << 16;
    std::memcpy(&out[j], &wide, 4);
  }
  return out;
}

}  // namespace

Result<std::vector<TokenRecord>, std::string> qx_sample_rows(Qwen4xEngine& e, CUdeviceptr logits,
                                                             CUdeviceptr argmax_logits, std::vector<TokenRecord> records,
                                                             std::span<const uint32_t> drafts) {
  // The cell stays taken until the function returns, so the sampler can't be swapped while its
  // state advances.
  auto cell = e.sampling.take();
  if (!cell->has_value()) return records;
  if (records.size() > kRowsAtOnce) internal_fault("at most 8 rows to sample");
  QxSampling& s = **cell;
  const uint64_t V = e.config().vocab_size, rows = records.size();
  const CUstream stream = e.device.stream;
  const CandidateSetting mode = choose_gpu_sampling(s.state, s.settings);
  const bool candidates = mode.tag != kGpuSamplingOff && V % 8 == 0 && V >= kCandidateCount;
  const bool totals = candidates && mode.tag == kGpuCandidatesAndTotal;
  unsigned char* host = static_cast<unsigned char*>(e.sampler.host.ptr);
  if (candidates) {
    const int32_t width = int32_t(V);
    if (Status st = launch_pk_197(e.generic, stream, logits, width, uint32_t(rows), e.sampler.first.ptr,
                                  e.sampler.second.ptr))
      return err(*st);
    const uint64_t bytes = rows * kCandidateCount * 4;
    if (Status st = copy_to_host_async(host + kIdsAt, e.sampler.first.ptr, bytes, stream)) return err(*st);
    if (Status st = copy_to_host_async(host + kLogitsAt, e.sampler.second.ptr, bytes, stream)) return err(*st);
    if (totals) {
      if (Status st = launch_pk_41(e.generic, stream, logits, width, uint32_t(rows), argmax_logits, mode.value,
                                   e.sampler.third.ptr))
        return err(*st);
      if (Status st = copy_to_host_async(host + kTotalsAt, e.sampler.third.ptr, rows * 8, stream)) return err(*st);
    }
  }
  // The copies above are only queued; the host buffer may be read once this returns.
  if (Status st = sync_stream(e.device)) return err(*st);
  for (uint64_t i = 0; i < rows; ++i) {
    std::vector<TokenCandidate> pairs;
    std::optional<uint32_t> token;
    if (candidates) {
      pairs.resize(kCandidateCount);
      for (uint64_t j = 0; j < kCandidateCount; ++j) {
        std::memcpy(&pairs[j].token, host + kIdsAt + (i * kCandidateCount + j) * 4, 4);
        std::memcpy(&pairs[j].logit, host + kLogitsAt + (i * kCandidateCount + j) * 4, 4);
      }
      double total = 0;
      if (totals) std::memcpy(&total, host + kTotalsAt + i * 8, 8);
      // An empty result means the candidates can't settle this row, and the whole row is then read
      // below.
      token = sample_with_params(s.state, pairs, totals, total);
      if (token) qx_rows_by_candidates.fetch_add(1, std::memory_order_relaxed);
    }
    if (!token) {
      auto row = whole_row(e, logits, i);
      if (!row) return err(std::move(row.error()));
      token = sample_token(s.state, *row);
      qx_rows_by_whole_row.fetch_add(1, std::memory_order_relaxed);
    }
    const auto found = std::find_if(pairs.begin(), pairs.end(), [&](const TokenCandidate& c) { return c.token == *token; });
    records[i] = {kQxMadeToken, *token, found != pairs.end() ? found->logit : records[i].logit};
    // Later rows were computed from a draft that is now rejected. Sampling them would advance the
    // state for tokens nobody keeps. With drafts 5 and 9 and a first token of 7, rows 1 and 2 stay
    // as they came.
    if (i < drafts.size() && *token != drafts[i]) break;
  }
  return records;
}

}  // namespace pelk
