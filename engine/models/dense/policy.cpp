/*
 * Settles once, from the rows asked for and the compute capability, which dense path large
 * products may take, and later tests single products against that decision.
 */
#include "models/dense/policy.h"

namespace pelk {

bool should_try_cublas(uint64_t rows_asked, int32_t major, int32_t minor) {
  // Zero is outside 1..64, so an unstated row count can still lead to cuBLAS.
  if (rows_asked >= 1 && rows_asked <= 64) return false;
  return !(major == 8 && minor == 9);
}

ProductPolicy choose_product_policy(uint64_t rows_asked, int32_t major, int32_t minor, bool cublas_loaded) {
  ProductPolicy p;
  p.try_cublas = should_try_cublas(rows_asked, major, minor);
  p.cublas = p.try_cublas && cublas_loaded;
  if (p.cublas) {
    p.own_gemm = false;
    p.may_unpack = true;
  } else {
    p.own_gemm = major == 8 || major == 9;
    p.may_unpack = p.own_gemm;
  }
  // With 0 rows asked on 8.0 and no cuBLAS, own_gemm allows unpacking, giving 4096.
  p.rows = rows_asked != 0 ? rows_asked : (p.may_unpack ? 4096 : 2048);
  return p;
}

bool product_may_unpack(const ProductPolicy& policy, uint64_t n, uint64_t cols) {
  return n > 64 && (policy.cublas || policy.own_gemm) && cols % 64 == 0;
}

}  // namespace pelk
