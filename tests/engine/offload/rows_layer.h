// A store layer of four codebook-row experts (64 neurons over `width` columns) in host memory
// behind two GPU places, and the host products of a selection as the reference. Without code
// types the experts are 2-bit rows at a fixed stride; with them, each expert has its own up and
// down types and sits where the part's per-expert tables say.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fixture.h"
#include "offload/hb_host.h"
#include "offload/host_share.h"
#include "packer/codebook.h"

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
  std::vector<ExpertCodeTypes> types;               // one per expert
  std::vector<uint64_t> code_starts, book_starts;  // where each expert's regions start
  std::mt19937 rng{11};

  explicit RowsLayer(uint8_t threads, uint64_t shorter_books = 0, uint64_t width_ = 256,
                     const std::vector<ExpertCodeTypes>& mixed = {})
      : width(width_), types(mixed.empty() ? std::vector<ExpertCodeTypes>(kE) : mixed) {
    MatrixPart part;
    if (!mixed.empty()) {
      lay_out_mixed(part);
    } else {
      codes.resize(kE * (down_codes() + up_codes()));
      for (uint8_t& b : codes) b = uint8_t(rng());
      std::vector<uint16_t> values = random_bf16(kE * (kDownBook + kUpBook) / 2, 0.1f, rng);
      books.resize(values.size() * 2);
      std::memcpy(books.data(), values.data(), books.size());
      for (uint64_t e = 0; e < kE; ++e) {
        code_starts.push_back(e * (down_codes() + up_codes()));
        book_starts.push_back(e * (kDownBook + kUpBook));
      }
      part.slot_bytes = {down_codes() + up_codes(), kDownBook + kUpBook - shorter_books};
    }
    places = *alloc_device_zeroed(2 * (part.slot_bytes[0] + part.slot_bytes[1]));
    part.memory = {*pin_host_copy(codes), *pin_host_copy(books)};
    part.device_base = {places.ptr, places.ptr + 2 * part.slot_bytes[0]};
    HostHalf half;
    half.kind = 2;
    half.width = width;
    half.rows = kN;
    half.clamp = 7.0f;
    half.last_host_use.assign(kE, 0);
    std::vector<MatrixPart> parts;
    parts.push_back(std::move(part));
    EXPECT_EQ(make_expert_store(*cell, 0, kE, 2, std::move(parts), half), std::nullopt);
    auto store = cell->write();
    store->planning_mode = 1;
    store->threads_switch = threads;
    store->host_threads = 2;
  }

  // Each expert's own view: the down's codes and codebooks first, then the up's.
  CodebookExpert expert(uint64_t e) const {
    const ExpertCodeTypes t = types[e];
    const uint64_t dc = kN * codebook_row_bytes(t.down, width), db = kN * codebook_entries(t.down) * 2;
    const uint64_t uc = 2 * kN * codebook_row_bytes(t.up, width), ub = 2 * kN * codebook_entries(t.up) * 2;
    const uint8_t* c = codes.data() + code_starts[e];
    const uint8_t* b = books.data() + book_starts[e];
    return {{{c + dc, uc}, {b + db, ub}, 2 * kN, width, t.up}, {{c, dc}, {b, db}, kN, width, t.down}, 7.0f};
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

 private:
  // Codes below each type's K, written through the packer's row writer; every expert's regions
  // start at a multiple of 64 after the one before, so no stride finds them.
  void lay_out_mixed(MatrixPart& part) {
    ExpertTables tables;
    uint64_t largest_codes = 0, largest_books = 0;
    for (uint64_t e = 0; e < kE; ++e) {
      std::vector<uint8_t> expert_codes, expert_books;
      for (auto [type, rows] : {std::pair{types[e].down, kN}, std::pair{types[e].up, 2 * kN}}) {
        const uint32_t K = codebook_entries(type);
        std::vector<uint8_t> chosen(rows * width);
        for (uint8_t& c : chosen) c = uint8_t(rng() % K);
        std::vector<uint16_t> book = random_bf16(rows * K, 0.1f, rng);
        auto m = write_codebook_rows(type, rows, width, chosen, book);
        EXPECT_TRUE(m.has_value());
        expert_codes.insert(expert_codes.end(), m->codes.begin(), m->codes.end());
        expert_books.insert(expert_books.end(), m->codebook.begin(), m->codebook.end());
      }
      code_starts.push_back(codes.size());
      book_starts.push_back(books.size());
      tables.offsets[0].push_back(codes.size());
      tables.offsets[1].push_back(books.size());
      tables.sizes[0].push_back(uint32_t(expert_codes.size()));
      tables.sizes[1].push_back(uint32_t(expert_books.size()));
      tables.code_types[0].push_back(types[e].up);
      tables.code_types[1].push_back(types[e].down);
      codes.insert(codes.end(), expert_codes.begin(), expert_codes.end());
      books.insert(books.end(), expert_books.begin(), expert_books.end());
      codes.resize((codes.size() + 64) / 64 * 64, 0xEE);
      books.resize((books.size() + 64) / 64 * 64, 0xEE);
      largest_codes = std::max<uint64_t>(largest_codes, expert_codes.size());
      largest_books = std::max<uint64_t>(largest_books, expert_books.size());
    }
    tables.byte_table.assign(kE, 0);
    part.tables = std::move(tables);
    part.slot_bytes = {largest_codes, largest_books + 16};
  }
};

}  // namespace pelk::test
