// The stand-in of libcublas.so.13: handles, their stream, and cublasGemmEx for bf16, half and
// float operands with float accumulation, run in stream order on the simulated device.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "sim/config.h"
#include "sim/cuda_cpu.h"

// C linkage keeps the names unmangled and default visibility keeps them exported, so a program can
// look them up as in the real library.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int simgpu_stream_enqueue(void* stream, void (*run)(void*), void* data, void (*release)(void*));

namespace {

enum : int { kOk = 0, kNotInitialized = 1, kInvalidValue = 7, kExecutionFailed = 13, kNotSupported = 15 };
enum : int { kR32F = 0, kR16F = 2, kR16BF = 14 };
constexpr int kCompute32F = 68;

struct Handle {
  // Null until cublasSetStream_v2 is called. The handle does not own the stream, and destroying
  // the handle leaves it alone.
  void* stream = nullptr;
};

// Any type other than the two named ones is read as bf16, so callers must have passed it through
// supported() first, as cublasGemmEx does.
float element(const void* base, int type, size_t i) {
  switch (type) {
    case kR32F: return static_cast<const float*>(base)[i];
    case kR16F: return float(static_cast<const __half*>(base)[i]);
    default: return float(static_cast<const __nv_bfloat16*>(base)[i]);
  }
}

void store(void* base, int type, size_t i, float v) {
  switch (type) {
    case kR32F: static_cast<float*>(base)[i] = v; break;
    case kR16F: static_cast<__half*>(base)[i] = __half(v); break;
    default: static_cast<__nv_bfloat16*>(base)[i] = __nv_bfloat16(v); break;
  }
}

// The arguments of one call, kept because the product runs later, in stream order. The scalars are
// copied, but A, B and C stay pointers, so their memory has to last until run has finished.
struct Gemm {
  int transa, transb, m, n, k;
  float alpha, beta;
  const void* A;
  int Atype, lda;
  const void* B;
  int Btype, ldb;
  void* C;
  int Ctype, ldc;

  // Column-major, as cuBLAS: C[i + j*ldc] = alpha * sum_p op(A)[i,p] * op(B)[p,j] + beta * C.
  void columns(int j0, int j1) const {
    std::vector<float> b_col(static_cast<size_t>(k));
    for (int j = j0; j < j1; ++j) {
      // Collects column j of op(B) as floats once, for use by all m rows. With ldb = 4, j = 2 and
      // p = 1 the index is 1 + 2*4 = 9, or 2 + 1*4 = 6 when transposed. The casts to size_t keep
      // large products from overflowing int.
      for (int p = 0; p < k; ++p) b_col[p] = element(B, Btype, transb ? size_t(j) + size_t(p) * ldb : size_t(p) + size_t(j) * ldb);
      for (int i = 0; i < m; ++i) {
        float acc = 0.0f;
        if (transa) {
          const size_t base = size_t(i) * lda;  // op(A)[i,p] = A[p + i*lda]
          for (int p = 0; p < k; ++p) acc += element(A, Atype, base + p) * b_col[p];
        } else {
          for (int p = 0; p < k; ++p) acc += element(A, Atype, size_t(i) + size_t(p) * lda) * b_col[p];
        }
        size_t c = size_t(i) + size_t(j) * ldc;
        // With beta zero C is not read at all, so NaN or unset memory in it cannot reach the
        // result. With k = 0 the sum is zero and C is just scaled by beta.
        float prior = beta == 0.0f ? 0.0f : beta * element(C, Ctype, c);
        store(C, Ctype, c, alpha * acc + prior);
      }
    }
  }
  void run() const {
    unsigned threads = std::min(8u, simgpu::usable_cpus());
    // No more threads than columns, so none gets an empty range when n is at least 1.
    threads = std::min<unsigned>(threads, unsigned(std::max(1, n)));
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      // Splits the columns into adjoining ranges: 10 columns over 4 threads give 0-2, 2-5, 5-7 and
      // 7-10, ends excluded. No column belongs to two threads, so the writes to C need no lock.
      // The 64-bit product keeps n * t from overflowing.
      int j0 = int(int64_t(n) * t / threads), j1 = int(int64_t(n) * (t + 1) / threads);
      pool.emplace_back([=, this] { columns(j0, j1); });
    }
    // The threads use this object through its pointer, so all must end before run returns and the
    // object can be released.
    for (auto& t : pool) t.join();
  }
};

bool supported(int type) { return type == kR32F || type == kR16F || type == kR16BF; }

}  // namespace

SIM_EXPORT int cublasCreate_v2(void** handle) {
  if (!handle) return kInvalidValue;
  // SIMGPU_CUBLAS=unloadable: the library is found but does not start, as a broken install.
  if (const char* v = std::getenv("SIMGPU_CUBLAS"); v && std::strcmp(v, "unloadable") == 0) return kNotInitialized;
  *handle = new Handle;
  return kOk;
}

SIM_EXPORT int cublasDestroy_v2(void* handle) {
  if (!handle) return kNotInitialized;
  delete static_cast<Handle*>(handle);
  return kOk;
}

SIM_EXPORT int cublasSetStream_v2(void* handle, void* stream) {
  if (!handle) return kNotInitialized;
  // Affects later calls only: cublasGemmEx reads the stream at the time of the call.
  static_cast<Handle*>(handle)->stream = stream;
  return kOk;
}

SIM_EXPORT int cublasGetStream_v2(void* handle, void** stream) {
  if (!handle) return kNotInitialized;
  if (!stream) return kInvalidValue;
  *stream = static_cast<Handle*>(handle)->stream;
  return kOk;
}

SIM_EXPORT int cublasGemmEx(void* handle, int transa, int transb, int m, int n, int k, const void* alpha,
                            const void* A, int Atype, int lda, const void* B, int Btype, int ldb, const void* beta,
                            void* C, int Ctype, int ldc, int computeType, int algo) {
  if (!handle) return kNotInitialized;
  if (m < 0 || n < 0 || k < 0 || !alpha || !beta || transa < 0 || transa > 2 || transb < 0 || transb > 2)
    return kInvalidValue;
  // The leading dimension must cover the rows as stored, which for a transposed A are k and not m:
  // with m = 2 and k = 3, lda must be at least 3 when transposed and 2 otherwise.
  if (lda < std::max(1, transa ? k : m) || ldb < std::max(1, transb ? n : k) || ldc < std::max(1, m))
    return kInvalidValue;
  if (computeType != kCompute32F || !supported(Atype) || !supported(Btype) || !supported(Ctype)) return kNotSupported;
  // Comes after the checks, so bad arguments are reported even for an empty result. A k of 0 is
  // not short-cut, since C must still be scaled.
  if (m == 0 || n == 0) return kOk;
  // Both nonzero transpose codes become a plain transpose, as conjugation changes nothing for real
  // numbers.
  auto* g = new Gemm{transa != 0, transb != 0, m, n, k, *static_cast<const float*>(alpha),
                     *static_cast<const float*>(beta), A, Atype, lda, B, Btype, ldb, C, Ctype, ldc};
  // The second callback deletes g, so g must not be touched after this call.
  int r = simgpu_stream_enqueue(
      static_cast<Handle*>(handle)->stream, [](void* p) { static_cast<Gemm*>(p)->run(); }, g,
      [](void* p) { delete static_cast<Gemm*>(p); });
  // Since run returns nothing, the status tells only how the enqueue went.
  return r == 0 ? kOk : kExecutionFailed;
}
