// The dense engine's choice of how large products run and how many rows a step holds, made from
// the rows asked for and the GPU before any step buffer exists.
#pragma once

#include <cstdint>

namespace pelk {

struct ProductPolicy {
  bool try_cublas = false;   // cuBLAS is worth loading
  bool cublas = false;       // cuBLAS loaded
  bool own_gemm = false;     // large products may use the engine's own GEMM tiles
  bool may_unpack = false;   // large products may unpack a matrix to bfloat16 first
  uint64_t rows = 0;         // the step row capacity
  uint64_t wide_rows_multiple = 1;  // a large product unpacks only a matrix whose rows are a multiple of this
};

// Whether to try cuBLAS: not for small steps (rows 1..64) nor on compute capability 8.9.
bool should_try_cublas(uint64_t rows_asked, int32_t major, int32_t minor);

// The policy once cuBLAS was tried (or not) and loaded (or not); a failed load is not an error.
ProductPolicy choose_product_policy(uint64_t rows_asked, int32_t major, int32_t minor, bool cublas_loaded);

// Whether a product of n rows over a matrix of `cols` columns may unpack and run as a dense GEMM,
// before the library's way is asked.
bool product_may_unpack(const ProductPolicy& policy, uint64_t n, uint64_t cols);

}  // namespace pelk
