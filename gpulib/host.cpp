// The host codec of the tensor-core layouts, for callers whose "device" memory is host memory
// (a machine without a GPU, where the simulated device stands in): the packers and decoders of
// the engine's packer, run on the calling thread or on a few threads of their own, with no
// stream and no kernel. The bytes are those of the package's packers and of the decode kernels.
#include "gpulib/host.h"

#include <algorithm>
#include <exception>
#include <span>
#include <thread>
#include <vector>

#include "engine/packer/pack.h"
#include "gpulib/kv_codec.h"

namespace pelk::gpulib {
namespace {

using pelk::kv::kBadArgument;
using pelk::kv::kOk;

bool mma_shape(int64_t O, int64_t K) { return O > 0 && K > 0 && O % 64 == 0 && K % 16 == 0; }

// Hands a packer's result to the caller: its sizes now, its bytes at host_pack_take.
int32_t handed(std::optional<PackedMatrix> pm, void** handle, int64_t* sizes) {
  if (!pm) return kBadArgument;
  sizes[0] = int64_t(pm->data.size());
  sizes[1] = int64_t(pm->second.size());
  sizes[2] = int64_t(pm->third.size());
  *handle = new PackedMatrix(std::move(*pm));
  return kOk;
}

template <class Pack>
int32_t packed(const uint16_t* w, int64_t O, int64_t K, void** handle, int64_t* sizes, Pack pack) {
  if (!w || !handle || !sizes || !mma_shape(O, K)) return kBadArgument;
  try {
    return handed(pack(std::span<const uint16_t>(w, size_t(O * K)), uint64_t(O), uint64_t(K)), handle, sizes);
  } catch (const std::exception&) {
    return kBadArgument;  // a matrix past the layout's offsets: the caller's own packer says why
  }
}

// Runs work(worker) for workers 0 .. n - 1, worker 0 on the calling thread; the first failure
// thrown is thrown again once all have ended.
template <class Work>
void on_threads(uint64_t n, Work work) {
  std::vector<std::exception_ptr> failed(n);
  auto run = [&](uint64_t worker) {
    try {
      work(worker);
    } catch (...) {
      failed[worker] = std::current_exception();
    }
  };
  std::vector<std::thread> crew;
  for (uint64_t i = 1; i < n; ++i) crew.emplace_back(run, i);
  run(0);
  for (auto& t : crew) t.join();
  for (auto& f : failed)
    if (f) std::rethrow_exception(f);
}

uint64_t workers_for(int64_t threads, uint64_t bands) {
  return std::max<uint64_t>(std::min<uint64_t>(uint64_t(std::max<int64_t>(threads, 1)), bands), 1);
}

// The mma12 pack of the whole matrix, its bands of 64 rows packed on up to `threads` threads with
// the matrix's window and joined: the exceptions of each part follow the parts before it.
std::optional<PackedMatrix> mma12_in_bands(std::span<const uint16_t> w, uint64_t O, uint64_t K, int64_t threads) {
  const uint32_t hb = choose_exponent_window(exponent_histogram(w));
  const uint64_t bands = O / 64, n = workers_for(threads, bands);
  if (n == 1) return pack_mma12_at(w, O, K, hb);
  std::vector<std::optional<PackedMatrix>> parts(n);
  on_threads(n, [&](uint64_t i) {
    const uint64_t b0 = bands * i / n, b1 = bands * (i + 1) / n;
    parts[i] = pack_mma12_at(w.subspan(b0 * 64 * K, (b1 - b0) * 64 * K), 64 * (b1 - b0), K, hb);
  });
  PackedMatrix pm;
  pm.rows = O;
  pm.columns = K;
  pm.mma12 = true;
  pm.h0 = hb * 0x01010101u;
  pm.third.push_back(0);
  uint64_t exceptions = 0;
  for (auto& part : parts) {
    if (!part) return std::nullopt;
    pm.data.insert(pm.data.end(), part->data.begin(), part->data.end());
    for (size_t b = 1; b < part->third.size(); ++b) pm.third.push_back(uint32_t(exceptions + part->third[b]));
    const uint64_t own = part->third.back();
    pm.second.insert(pm.second.end(), part->second.begin(), part->second.begin() + 4 * own);
    exceptions += own;
    if (exceptions > 0x7FFFFFFFull) throw PackFault(kTooLargeToPack);
  }
  pm.second.resize(4 * ((exceptions + 4) & ~uint64_t(3)), 0);  // one to four zero words after the last
  return pm;
}

// Decodes rows row0 .. row0 + rows - 1 band by band on up to `threads` threads. A pack's offsets
// index its whole second array, so a band is the view of its blocks' data and offsets.
int32_t decoded(PackView whole, uint64_t block_bytes, int64_t K, int64_t row0, int64_t rows, uint16_t* out,
                int64_t threads) {
  const uint64_t per_band = uint64_t(K) / 16, first = uint64_t(row0) / 64, bands = uint64_t(rows) / 64;
  const uint64_t workers = workers_for(threads, bands);
  std::vector<char> ok(workers, 1);
  on_threads(workers, [&](uint64_t worker) {
    const uint64_t b0 = bands * worker / workers, b1 = bands * (worker + 1) / workers;
    if (b0 == b1) return;
    PackView band = whole;
    band.rows = 64 * (b1 - b0);
    band.data = whole.data.subspan((first + b0) * per_band * block_bytes, (b1 - b0) * per_band * block_bytes);
    band.third = whole.third.subspan((first + b0) * per_band, (b1 - b0) * per_band + 1);
    std::span<uint16_t> to(out + b0 * 64 * uint64_t(K), band.rows * uint64_t(K));
    ok[worker] = whole.mma12 ? decode_mma12_pack(band, to) : decode_mma_pack(band, to);
  });
  return std::all_of(ok.begin(), ok.end(), [](char c) { return c != 0; }) ? kOk : kBadArgument;
}

bool rows_within(int64_t O, int64_t K, int64_t row0, int64_t rows) {
  return mma_shape(O, K) && row0 >= 0 && rows >= 0 && row0 % 64 == 0 && rows % 64 == 0 && row0 + rows <= O;
}

}  // namespace

int32_t host_exponents(const uint16_t* w, int64_t n, int64_t* counts) {
  if ((!w && n) || n < 0 || !counts) return kBadArgument;
  auto c = exponent_histogram(std::span<const uint16_t>(w, size_t(n)));
  for (int e = 0; e < 256; ++e) counts[e] = int64_t(c[e]);
  return kOk;
}

int32_t host_mma_pack(const uint16_t* w, int64_t O, int64_t K, void** handle, int64_t* sizes, uint32_t* words) {
  if (!words) return kBadArgument;
  int32_t r = packed(w, O, K, handle, sizes, pack_mma_blocks);
  if (r == kOk) {
    const auto* pm = static_cast<const PackedMatrix*>(*handle);
    words[0] = pm->h0;
    words[1] = pm->h1;
    words[2] = pm->h2;
  }
  return r;
}

int32_t host_mma12_pack(const uint16_t* w, int64_t O, int64_t K, void** handle, int64_t* sizes, uint32_t* hb,
                        int64_t threads) {
  if (!hb) return kBadArgument;
  int32_t r = packed(w, O, K, handle, sizes, [threads](std::span<const uint16_t> m, uint64_t rows, uint64_t columns) {
    return mma12_in_bands(m, rows, columns, threads);
  });
  if (r == kOk) *hb = static_cast<const PackedMatrix*>(*handle)->h0 & 0xFF;
  return r;
}

int32_t host_pack_take(void* handle, uint8_t* data, uint8_t* second, uint32_t* third) {
  auto* pm = static_cast<PackedMatrix*>(handle);
  if (!pm) return kBadArgument;
  if (data) std::copy(pm->data.begin(), pm->data.end(), data);
  if (second) std::copy(pm->second.begin(), pm->second.end(), second);
  if (third) std::copy(pm->third.begin(), pm->third.end(), third);
  delete pm;
  return kOk;
}

int32_t host_mma_unpack(const uint8_t* data, const uint8_t* blocks, int64_t blocks_bytes, const int32_t* block_base,
                        const uint32_t* tiers, int64_t O, int64_t K, int64_t row0, int64_t rows, uint16_t* out,
                        int64_t threads) {
  if (!data || !blocks || !block_base || !tiers || !out || blocks_bytes < 0 || !rows_within(O, K, row0, rows))
    return kBadArgument;
  const uint64_t n = uint64_t(O) * uint64_t(K) / 1024;
  PackView v;
  v.data = {data, n * 1280};
  v.second = {blocks, size_t(blocks_bytes)};
  v.third = {reinterpret_cast<const uint32_t*>(block_base), n + 1};
  v.rows = uint64_t(O);
  v.columns = uint64_t(K);
  v.h0 = tiers[0];
  v.h1 = tiers[1];
  v.h2 = tiers[2];
  return decoded(v, 1280, K, row0, rows, out, threads);
}

int32_t host_mma12_unpack(const uint8_t* data, const int32_t* exc, int64_t exc_words, const int32_t* exc_base,
                          int64_t hb, int64_t O, int64_t K, int64_t row0, int64_t rows, uint16_t* out,
                          int64_t threads) {
  if (!data || !exc || !exc_base || !out || exc_words < 0 || hb < 0 || hb > 120 || !rows_within(O, K, row0, rows))
    return kBadArgument;
  const uint64_t n = uint64_t(O) * uint64_t(K) / 1024;
  PackView v;
  v.data = {data, n * 1536};
  v.second = {reinterpret_cast<const uint8_t*>(exc), 4 * size_t(exc_words)};
  v.third = {reinterpret_cast<const uint32_t*>(exc_base), n + 1};
  v.rows = uint64_t(O);
  v.columns = uint64_t(K);
  v.h0 = uint32_t(hb) * 0x01010101u;
  v.mma12 = true;
  return decoded(v, 1536, K, row0, rows, out, threads);
}

}  // namespace pelk::gpulib
