// A store layer of four codebook-row experts (2-bit codes, 64 neurons over `width` columns) in
// host memory behind two GPU places, and the host products of a selection as the reference.
#pragma once

#include <cstring>
#include <random>
#include <vector>

#include "fixture.h"
#include "offload/hb_host.h"
#include "offload/host_share.h"

namespace pelk::test {

struct RowsLayer {
  static constexpr uint64_t kN = 64, kE = 4;
  uint64_t width;
  uint64_t down_codes() const { return kN * width / 4; }
  uint64_t up_codes() const { return 2 * kN * width / 4; }
  static constexpr uint64_t kDownBook = kN * 4 * 2, kUpBook = 2 * kN * 4 * 2;

  DeviceBuffer places;
  SharedStore cell = new_expert_store();
  std::vector<uint8_t> codes, books;
  std::mt19937 rng{11};

  explicit RowsLayer(uint8_t threads, uint64_t shorter_books = 0, uint64_t width_ = 256) : width(width_) {
    places = *alloc_device_zeroed(2 * (down_codes() + up_codes() + kDownBook + kUpBook));
    codes.resize(kE * (down_codes() + up_codes()));
    for (uint8_t& b : codes) b = uint8_t(rng());
    std::vector<uint16_t> values = random_bf16(kE * (kDownBook + kUpBook) / 2, 0.1f, rng);
    books.resize(values.size() * 2);
    std::memcpy(books.data(), values.data(), books.size());
    HostHalf half;
    half.kind = 2;
    half.width = width;
    half.rows = kN;
    half.clamp = 7.0f;
    half.last_host_use.assign(kE, 0);
    MatrixPart part;
    part.memory = {*pin_host_copy(codes), *pin_host_copy(books)};
    part.slot_bytes = {down_codes() + up_codes(), kDownBook + kUpBook - shorter_books};
    part.device_base = {places.ptr, places.ptr + 2 * (down_codes() + up_codes())};
    std::vector<MatrixPart> parts;
    parts.push_back(std::move(part));
    EXPECT_EQ(make_expert_store(*cell, 0, kE, 2, std::move(parts), half), std::nullopt);
    auto store = cell->write();
    store->planning_mode = 1;
    store->threads_switch = threads;
    store->host_threads = 2;
  }
  CodebookExpert expert(uint64_t e) const {
    const uint8_t* c = codes.data() + e * (down_codes() + up_codes());
    const uint8_t* b = books.data() + e * (kDownBook + kUpBook);
    return {{{c + down_codes(), up_codes()}, {b + kDownBook, kUpBook}, 2 * kN, width, 1},
            {{c, down_codes()}, {b, kDownBook}, kN, width, 1},
            7.0f};
  }
  // The host products of every pair (k a token) on the bf16 rows z, summed per token in pair order.
  std::vector<float> reference(const std::vector<int64_t>& ids, const std::vector<float>& weights, uint64_t k,
                               const std::vector<uint16_t>& z) const {
    std::vector<CodebookExpert> experts;
    for (int64_t id : ids) experts.push_back(expert(uint64_t(id)));
    std::vector<CbPair> pairs;
    for (size_t p = 0; p < ids.size(); ++p) pairs.push_back({&experts[p], p / k, weights[p]});
    const uint64_t tokens = ids.size() / k;
    std::vector<float> rows(ids.size() * width), sums(tokens * width, 0.0f);
    EXPECT_TRUE(run_cb_products(host_level(), Activations::of_bf16(z), pairs, rows, 1, false));
    for (size_t p = 0; p < ids.size(); ++p)
      for (uint64_t c = 0; c < width; ++c) sums[(p / k) * width + c] += rows[p * width + c];
    return sums;
  }
};

}  // namespace pelk::test
