// The library's host codec calls (FORMATS.md 3.3): the tensor-core layouts packed and decoded in
// host memory, for callers with no GPU. Each returns a library status, 0 for success.
#pragma once

#include <cstdint>

namespace pelk::gpulib {

// counts[256]: how often each exponent field (bits 7..14) occurs among the n bf16 patterns.
int32_t host_exponents(const uint16_t* w, int64_t n, int64_t* counts);

// Packs the O x K bf16 patterns w (O a multiple of 64, K of 16) in the mma layout (its own ten
// exponents) or the mma12 layout (its best window, bands of rows packed on up to `threads`
// threads). sizes[3]: the bytes of data and of the second array (mma: blocks; mma12: exc) and the
// entries of the third (block_base, exc_base); words[3] the tier words, or *hb the window.
// *handle holds the arrays until host_pack_take.
int32_t host_mma_pack(const uint16_t* w, int64_t O, int64_t K, void** handle, int64_t* sizes, uint32_t* words);
int32_t host_mma12_pack(const uint16_t* w, int64_t O, int64_t K, void** handle, int64_t* sizes, uint32_t* hb,
                        int64_t threads);
// Copies a pack's three arrays out (a null address skips one) and frees the handle.
int32_t host_pack_take(void* handle, uint8_t* data, uint8_t* second, uint32_t* third);

// Decodes rows row0 .. row0 + rows - 1 (multiples of 64) of a pack into out [rows, K] on up to
// `threads` threads. Status 1 for arrays whose bytes do not decode as their layout.
int32_t host_mma_unpack(const uint8_t* data, const uint8_t* blocks, int64_t blocks_bytes, const int32_t* block_base,
                        const uint32_t* tiers, int64_t O, int64_t K, int64_t row0, int64_t rows, uint16_t* out,
                        int64_t threads);
int32_t host_mma12_unpack(const uint8_t* data, const int32_t* exc, int64_t exc_words, const int32_t* exc_base,
                          int64_t hb, int64_t O, int64_t K, int64_t row0, int64_t rows, uint16_t* out,
                          int64_t threads);

}  // namespace pelk::gpulib
