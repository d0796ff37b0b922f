// attn_decode: decode attention over keys and values held as two mma packs plus a tail
// (gpulib/FORMATS.md, section 3.2). Grid (pairs), block 128: one block per pair (a KV head of
// one sequence) decodes each 64-token block of its keys into shared memory, scores it for the
// pair's G queries, decodes the same block of its values into the same place and folds it into
// a running softmax; the tail comes last. Everything is float32; one rounding to bf16 at the end.
#include "mma_tile.cuh"

namespace pelk_gpu_kernels {

constexpr unsigned kAttnMaxG = 16, kAttnMaxD = 128, kAttnBlock = 64;

// Tokens first .. first + 63 of the pair's part of a pack ([pairs x 64 P, D]) into buf [64, D].
__device__ void decode_tokens(const Pack& pack, uint64_t token_row, uint32_t D, uint16_t* buf, uint16_t* vals,
                              mma::Scratch& t, uint8_t* high, int* ok) {
  uint64_t per_row = D / 16;
  for (uint64_t J = 0; J < per_row; ++J) {
    decode_tile(pack, token_row / 64 * per_row + J, vals, t, high, ok);
    for (unsigned p = threadIdx.x; p < mma::kBlockValues; p += blockDim.x)
      buf[mma::tile_row(p) * D + 16 * J + mma::tile_column(p)] = vals[p];
    __syncthreads();
  }
}

__device__ void attention(const uint16_t* q, uint32_t D, const Pack& kp, const Pack& vp, const uint16_t* tk,
                          const uint16_t* tv, int64_t tlen, uint32_t G, int64_t P, float scale, uint16_t* out) {
  __shared__ uint16_t buf[kAttnBlock * kAttnMaxD];
  __shared__ float sq[kAttnMaxG * kAttnMaxD];
  __shared__ float scores[kAttnMaxG * kAttnBlock];
  __shared__ uint16_t vals[mma::kBlockValues];
  __shared__ mma::Scratch scratch;
  __shared__ uint8_t high[mma::kBlockValues];
  __shared__ int ok;
  uint64_t pair = blockIdx.x;
  unsigned t = threadIdx.x;
  for (uint32_t x = t; x < G * D; x += blockDim.x) sq[x] = __uint_as_float((uint32_t)q[pair * G * D + x] << 16);
  float acc[kAttnMaxG], run_max[kAttnMaxG], run_sum[kAttnMaxG];
  for (uint32_t g = 0; g < kAttnMaxG; ++g) acc[g] = 0.0f, run_max[g] = -INFINITY, run_sum[g] = 0.0f;
  __syncthreads();
  int64_t blocks = P + (tlen > 0 ? 1 : 0);
  for (int64_t j = 0; j < blocks; ++j) {
    bool tail = j == P;
    uint32_t n = tail ? (uint32_t)tlen : kAttnBlock;
    uint64_t row = (pair * (uint64_t)P + (uint64_t)j) * kAttnBlock;
    // Keys, then scores.
    if (tail) {
      for (uint32_t x = t; x < n * D; x += blockDim.x) buf[x] = tk[pair * (uint64_t)tlen * D + x];
      __syncthreads();
    } else {
      decode_tokens(kp, row, D, buf, vals, scratch, high, &ok);
    }
    for (uint32_t x = t; x < G * n; x += blockDim.x) {
      uint32_t g = x / n, p = x % n;
      float dot = 0.0f;
      for (uint32_t c = 0; c < D; ++c) dot = __fmaf_rn(sq[g * D + c], __uint_as_float((uint32_t)buf[p * D + c] << 16), dot);
      scores[g * kAttnBlock + p] = dot * scale;
    }
    __syncthreads();
    // Values, then the running softmax: thread t keeps channel t of every query.
    if (tail) {
      for (uint32_t x = t; x < n * D; x += blockDim.x) buf[x] = tv[pair * (uint64_t)tlen * D + x];
      __syncthreads();
    } else {
      decode_tokens(vp, row, D, buf, vals, scratch, high, &ok);
    }
    for (uint32_t g = 0; g < G; ++g) {
      float m = run_max[g];
      for (uint32_t p = 0; p < n; ++p) m = fmaxf(m, scores[g * kAttnBlock + p]);
      float keep = expf(run_max[g] - m);
      run_sum[g] = run_sum[g] * keep;
      acc[g] = acc[g] * keep;
      for (uint32_t p = 0; p < n; ++p) {
        float e = expf(scores[g * kAttnBlock + p] - m);
        run_sum[g] = run_sum[g] + e;
        if (t < D) acc[g] = __fmaf_rn(e, __uint_as_float((uint32_t)buf[p * D + t] << 16), acc[g]);
      }
      run_max[g] = m;
    }
    __syncthreads();  // buf and scores are rewritten by the next block
  }
  if (t >= D) return;
  for (uint32_t g = 0; g < G; ++g) {
    float r = run_sum[g] > 0.0f ? acc[g] / run_sum[g] : 0.0f;
    out[(pair * G + g) * D + t] = __bfloat16_as_ushort(__float2bfloat16_rn(r));
  }
}

}  // namespace pelk_gpu_kernels

using namespace pelk_gpu_kernels;

// attn_decode: grid (pairs), block 128.
extern "C" __global__ void __launch_bounds__(128)
    pelk_gpu_attn_decode(const uint16_t* q, uint32_t D, const uint8_t* kd, const uint8_t* kb, const uint32_t* kbb,
                         uint32_t kform, uint32_t k0, uint32_t k1, uint32_t k2, const uint8_t* vd, const uint8_t* vb,
                         const uint32_t* vbb, uint32_t vform, uint32_t v0, uint32_t v1, uint32_t v2,
                         const uint16_t* tk, const uint16_t* tv, int64_t tlen, uint32_t G, int64_t P, float scale,
                         uint16_t* out) {
  Pack kp{kd, kb, kbb, kform, k0, k1, k2}, vp{vd, vb, vbb, vform, v0, v1, v2};
  attention(q, D, kp, vp, tk, tv, tlen, G, P, scale, out);
}
PELK_KERNEL(pelk_gpu_attn_decode, 128)
