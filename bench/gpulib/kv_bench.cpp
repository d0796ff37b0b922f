// The lossless KV cache's room and speed: bits per stored value (leaves plus the chunks and lumps
// they take) and single-core write and decode throughput of the host codec, beside zstd at level
// 19 on the same raw bf16 bytes, a lossless coder that may look at the whole buffer at once.
//
// Keys and values are synthetic in the way attention layers make them: per-channel scales spread
// over nine octaves, Gaussian values, one value in two thousand far outside its channel's range;
// bases are the best 8-class windows of the values themselves, as calibration chooses them.
//
//   kv_bench [tokens] [kv_heads]      (default 4096 x 8)
#include <zstd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "gpulib/kv_codec.h"
#include "gpulib/kv_leaf.h"

using namespace pelk::kv;
using Clock = std::chrono::steady_clock;

namespace {

uint16_t bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return (uint16_t)((u + 0x7FFF + ((u >> 16) & 1)) >> 16);
}

std::vector<uint8_t> best_bases(const std::vector<uint16_t>& x, int64_t tokens, int64_t row) {
  std::vector<uint8_t> base(row);
  for (int64_t ch = 0; ch < row; ++ch) {
    int64_t hist[128] = {};
    for (int64_t t = 0; t < tokens; ++t) hist[class_of(x[t * row + ch])]++;
    int64_t best = -1;
    for (int b = 0; b <= 120; ++b) {
      int64_t s = 0;
      for (int q = 0; q < 8; ++q) s += hist[b + q];
      if (s > best) best = s, base[ch] = (uint8_t)b;
    }
  }
  return base;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

}  // namespace

int main(int argc, char** argv) {
  int64_t tokens = argc > 1 ? std::atoll(argv[1]) : 4096;
  int64_t H = argc > 2 ? std::atoll(argv[2]) : 8;
  tokens = (tokens + 15) / 16 * 16;
  const int64_t D = 128, row = H * D;
  std::mt19937 rng(1);
  std::normal_distribution<float> n01(0.f, 1.f);
  std::uniform_real_distribution<float> u(0.f, 1.f);
  std::vector<float> scale(2 * row);
  for (auto& s : scale) s = std::exp2(-6.f + 9.f * u(rng));
  std::vector<uint16_t> k(tokens * row), v(tokens * row);
  for (int64_t t = 0; t < tokens; ++t) {
    for (int64_t ch = 0; ch < row; ++ch) {
      float a = n01(rng) * scale[ch], b = n01(rng) * scale[row + ch];
      if (u(rng) < 0.0005f) a *= 4096.f;
      if (u(rng) < 0.0005f) b /= 8192.f;
      k[t * row + ch] = bf16(a);
      v[t * row + ch] = bf16(b);
    }
  }
  std::vector<uint8_t> kbase = best_bases(k, tokens, row), vbase = best_bases(v, tokens, row);

  uint32_t hp = leaf_heads(H, D);
  int64_t leaves = tokens / 16, chunks = leaves * 4, lumps = leaves / 8 + 1;
  StoreArgs s;
  s.H = H;
  s.D = D;
  s.bay = (int64_t)free_bay(hp);
  s.leaf_stride = (int64_t)leaf_bytes(hp, s.bay);
  std::vector<uint8_t> store(leaves * s.leaf_stride), extra(extra_bytes(chunks)), second(second_bytes(lumps, hp));
  std::vector<int32_t> words(16 + 2 * 256);
  s.store = store.data();
  s.kbase = kbase.data();
  s.vbase = vbase.data();
  s.extra = extra.data();
  s.chunks = chunks;
  s.second = second.data();
  s.lumps = lumps;
  StatusArgs st;
  st.words = words.data();
  st.aux = 256;
  std::vector<int64_t> cells(tokens);
  for (int64_t t = 0; t < tokens; ++t) cells[t] = t;

  auto t0 = Clock::now();
  write_tokens(s, st, k.data(), row, v.data(), row, cells.data(), tokens);
  double write_s = seconds_since(t0);
  std::vector<int32_t> ids(leaves);
  for (int64_t l = 0; l < leaves; ++l) ids[l] = (int32_t)l;
  std::vector<uint16_t> dk(tokens * row), dv(tokens * row);
  t0 = Clock::now();
  unpack_leaves(s, ids.data(), leaves, dk.data(), dv.data());
  double decode_s = seconds_since(t0);
  bool exact = dk == k && dv == v;

  double values = 2.0 * tokens * row;
  double chunks_used = words[kChunksMost], lumps_used = words[kLumpsMost];
  double ours = leaves * (double)s.leaf_stride + chunks_used * 260 + lumps_used * hp * 2048;
  std::vector<uint8_t> raw(2 * values);
  std::memcpy(raw.data(), k.data(), values);
  std::memcpy(raw.data() + (size_t)values, v.data(), values);
  std::vector<uint8_t> packed(ZSTD_compressBound(raw.size()));
  t0 = Clock::now();
  size_t z = ZSTD_compress(packed.data(), packed.size(), raw.data(), raw.size(), 19);
  double zstd_s = seconds_since(t0);

  double mb = 2 * values / 1e6;
  std::printf("%lld tokens x %lld KV heads x 128, keys and values: %.0f values\n", (long long)tokens, (long long)H,
              values);
  std::printf("lossless KV leaves  %6.3f bits/value  (leaves %.3f, chunks %.0f, lumps %.0f)  exact %s\n",
              8 * ours / values, 8.0 * leaves * s.leaf_stride / values, chunks_used, lumps_used, exact ? "yes" : "NO");
  std::printf("  write  %8.1f MB/s   decode %8.1f MB/s (host codec, one core)\n", mb / write_s, mb / decode_s);
  std::printf("zstd -19            %6.3f bits/value  %8.1f MB/s\n", 8.0 * (double)z / values, mb / zstd_s);
  std::printf("ratio leaves / zstd %6.3f\n", ours / (double)z);
  return exact ? 0 : 1;
}
