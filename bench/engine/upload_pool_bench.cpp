// upload_pool_bench [MATRICES] [ROWS] [COLS]: packs MATRICES seeded bf16 matrices of ROWS x COLS
// (default 48 of 1024 x 1024) in the lossless mma layout and uploads them to the simulated device,
// on the ordered upload pool with 1, 2, 4 and 8 workers and, beside it, on the calling thread alone
// (pack, upload, next); prints matrices a second, the speed-up over the one thread, and whether
// every run uploaded the same bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "packer/pack.h"
#include "tests/engine/weights/seeded.h"
#include "weights/upload_pool.h"

using namespace pelk;

namespace {

std::string digest(const ItemSlots& slots) {
  std::string all;
  for (const auto& t : slots) {
    std::string bytes(t->data.bytes, '\0');
    (*driver())->cuMemcpyDtoH_v2(bytes.data(), t->data.ptr, t->data.bytes);
    all += sha256_hex(bytes);
  }
  return sha256_hex(all);
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 48;
  const uint64_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const uint64_t cols = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024;
  auto device = open_device(0);
  if (!device) {
    std::fprintf(stderr, "upload_pool_bench: %s\n", device.error().c_str());
    return 1;
  }
  std::vector<std::vector<uint16_t>> sources;
  for (uint64_t i = 0; i < n; ++i) sources.push_back(test::seeded_bf16(rows * cols, i + 1));
  ItemJob job = [&](uint64_t i) -> Result<PackedMatrix, std::string> {
    auto m = pack_mma(sources[i], rows, cols);
    if (!m) return err(std::string("not packable"));
    return std::move(*m);
  };
  using clock = std::chrono::steady_clock;
  std::printf("%llu matrices of %llu x %llu, mma layout, uploads to the simulated device\n",
              (unsigned long long)n, (unsigned long long)rows, (unsigned long long)cols);

  const auto t0 = clock::now();
  ItemSlots alone = new_item_slots(n);
  for (uint64_t i = 0; i < n; ++i) {
    auto m = job(i);
    auto t = upload_host_tensor(std::move(*m));
    if (!t) {
      std::fprintf(stderr, "upload_pool_bench: %s\n", t.error().c_str());
      return 1;
    }
    alone[i] = std::move(*t);
  }
  const double one = std::chrono::duration<double>(clock::now() - t0).count();
  const std::string expected = digest(alone);
  alone.clear();
  std::printf("%-22s %10.1f matrices/s\n", "one thread", double(n) / one);

  for (uint64_t workers : {1, 2, 4, 8}) {
    ItemSlots slots = new_item_slots(n);
    const auto start = clock::now();
    if (auto e = upload_items(n, workers, job, slots, false)) {
      std::fprintf(stderr, "upload_pool_bench: %s\n", e->c_str());
      return 1;
    }
    const double s = std::chrono::duration<double>(clock::now() - start).count();
    std::printf("pool, %llu worker%s %*s %10.1f matrices/s  x%.2f  %s\n", (unsigned long long)workers,
                workers == 1 ? " " : "s", workers == 1 ? 6 : 6, "", double(n) / s, one / s,
                digest(slots) == expected ? "same bytes" : "OTHER BYTES");
  }
  return 0;
}
