// The host worker pool that every host expert product runs on, and the host experts' records.
//
// A batch is `count` independent work items; the calling thread works on it beside the pool's
// threads, which are made once per (thread count, pin) pair and kept for the life of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "packer/codebook.h"

namespace pelk {

// Runs item(i) once for every i < count and returns when all have run. threads 0 means the CPUs
// available to the process. With fewer than 2 threads or items the items run here, in index
// order, and an item's own fatal error ends the call at once; otherwise an item that fails does
// not stop the others and the call then ends with the fatal error "a work item panicked". An item
// must not call run_on_host_pool for the same (threads, pin) pair.
void run_on_host_pool(uint64_t threads, bool pin, uint64_t count, const std::function<void(uint64_t)>& item);

// The CPUs of the affinity mask of the thread that first asks (a 1024-bit mask), ascending; read
// once per process, empty when the mask cannot be read.
const std::vector<uint32_t>& host_cpus();

// Binds the calling thread to one CPU (below 1024); a failure leaves it where it was.
void pin_to_cpu(uint32_t cpu);

// The waiting threads' spin budget in microseconds; kSpinUnset until a request sets it or the
// first pool user does (2000 for a pinned pool, else 0).
inline constexpr uint64_t kSpinUnset = ~uint64_t(0);
uint64_t pool_spin_us();
void set_pool_spin_us(uint64_t micros);

// The number of pools made so far (one per (threads, pin) pair).
uint64_t host_pool_count();

// The read-only token rows of a host product call: T rows of the model's width W, as f32 or bf16.
struct Activations {
  std::span<const float> f32;      // used when bf16 is empty
  std::span<const uint16_t> bf16;  // bit patterns

  static Activations of_f32(std::span<const float> v) { return {v, {}}; }
  static Activations of_bf16(std::span<const uint16_t> v) { return {{}, v}; }
  uint64_t size() const { return bf16.empty() ? f32.size() : bf16.size(); }
  // Copies values [from, from + n) into out as f32 (bf16 widened exactly).
  void copy_f32(uint64_t from, uint64_t n, float* out) const;
};

// A codebook-row expert held on the host: gate_up has 2N rows of width W (gate rows first),
// down N rows of W columns (neuron-major), limit the activation limit L.
struct CodebookExpert {
  CodebookRows gate_up;
  CodebookRows down;
  float limit = 0.0f;
};

// A Zurezuzizud expert held on the host: up N neuron rows of W columns, down the transposed
// down projection of the same shape (row n holds neuron n's weight for every output).
struct HbExpert {
  HbView up;
  HbView down;
};

// Both halves when they are well formed and of one shape and bit width, else the error text.
Result<HbExpert, std::string> pair_hb_halves(const HbView& up, const HbView& down);

}  // namespace pelk
