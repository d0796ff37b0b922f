// libFuzzer target of the weight decoders: arbitrary and damaged packs must give
// false, never a read or write out of bounds. Lossless packs left intact must decode
// to their weights.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "packer/codebook.h"
#include "packer/pack.h"

using namespace pelk;

namespace {

// Turns one fuzz input into calls of the weight decoders. The first byte modulo 4 picks the
// routine, and Input hands out the rest in order, its position never passing the end. Single
// values read as zero once the bytes run out and longer runs are cut short, so even an empty input
// gives a complete call. Most results are ignored, since a crash or sanitizer report is the
// signal; only damaged_pack compares decoded weights and aborts on a difference.
struct Input {
  const uint8_t* d;
  size_t n, at = 0;
  uint8_t byte() { return at < n ? d[at++] : 0; }
  // Little-endian, read in turn: the compiler may evaluate the two sides of | in either order.
  uint16_t u16() {
    uint16_t low = byte();
    return uint16_t(low | byte() << 8);
  }
  uint32_t u32() {
    uint32_t low = u16();
    return low | uint32_t(u16()) << 16;
  }
  std::vector<uint8_t> bytes(size_t len) {
    len = std::min(len, n - at);
    std::vector<uint8_t> out(d + at, d + at + len);
    at += len;
    return out;
  }
  size_t left() const { return n - at; }
};

// Drops a tail of one to three bytes, so 7 bytes give one word. Copying avoids reading words from
// a byte buffer that may not be aligned for them.
std::vector<uint32_t> words(const std::vector<uint8_t>& b) {
  std::vector<uint32_t> w(b.size() / 4);
  if (!w.empty()) std::memcpy(w.data(), b.data(), w.size() * 4);
  return w;
}

// A pack of any shape and any bytes.
void raw_pack(Input& in) {
  PackView v;
  v.rows = in.byte() % 200;
  v.columns = 16 * (in.byte() % 9);
  v.mma12 = in.byte() & 1;
  v.h0 = in.u32();
  v.h1 = in.u32();
  v.h2 = in.u32();
  // Each length can be up to 65535, but bytes() cuts it to what is left, so the later parts may be
  // empty.
  size_t la = in.u16(), lb = in.u16();
  auto data = in.bytes(la), second = in.bytes(lb), third_bytes = in.bytes(in.left());
  auto third = words(third_bytes);
  v.data = data;
  v.second = second;
  v.third = third;
  std::vector<uint16_t> out(v.rows * v.columns);
  decode_any_pack(v, out);
  decode_mma_pack_v1(v, out);
  check_mma_offsets(v.data, v.second, v.third);
  if (auto full = expand_mma_pack(v)) decode_mma_pack(full->view(), out);
}

// A valid pack of fuzzed weights, then damaged.
void damaged_pack(Input& in) {
  uint8_t kind = in.byte() % 9;
  uint64_t rows = 64 * (1 + in.byte() % 2), cols = 32 * (1 + in.byte() % 2);
  std::vector<uint16_t> w(rows * cols);
  auto seed = in.bytes(64);
  // Repeats the seed byte in both halves and adds the index, so repeats of the seed differ: byte
  // 0x12 at index 3 gives 0x1215.
  for (size_t i = 0; i < w.size(); ++i) w[i] = seed.empty() ? 0 : uint16_t(seed[i % seed.size()] * 0x0101u + i);
  std::optional<PackedMatrix> pm;
  switch (kind) {
    case 0: pm = pack_mma_blocks(w, rows, cols); break;
    case 1: pm = pack_mma12(w, rows, cols); break;
    case 2: {
      // Clears the low four bits in w itself, because w is also what the decoded weights are
      // compared with.
      for (auto& v : w) v &= 0xFFF0;
      pm = pack_mma_fp8(w, rows, cols);
      break;
    }
    default: {
      // Clearing bit 14 takes the top bit out of an all-ones exponent, so infinity, 0x7F80,
      // becomes the finite 0x3F80.
      for (auto& v : w)
        if (!bf16_is_finite(v)) v &= 0xBFFF;
      if (kind == 3) pm = pack_i6(w, rows, cols);
      if (kind == 4) pm = pack_i5(w, rows, cols);
      if (kind == 5) pm = pack_i4(w, rows, cols);
      if (kind == 6) pm = pack_i3(w, rows, cols);
      if (kind == 7) pm = pack_rows(4 + in.byte() % 3, w, rows, cols);
      if (kind == 8) pm = pack_i4x(w, rows, cols);
    }
  }
  if (!pm) return;
  bool damaged = false;
  // One round of damage uses four bytes: the kind, a two-byte position and the mask.
  while (in.left() >= 4) {
    uint8_t what = in.byte() % 8;
    uint16_t at = in.u16();
    uint8_t x = in.byte();
    damaged = true;
    switch (what) {
      case 0: case 1: if (!pm->data.empty()) pm->data[at % pm->data.size()] ^= x; break;
      case 2: case 3: if (!pm->second.empty()) pm->second[at % pm->second.size()] ^= x; break;
      case 4: if (!pm->third.empty()) pm->third[at % pm->third.size()] ^= uint32_t(x) << (8 * (at % 4)); break;
      case 5: pm->h0 ^= uint32_t(x) << (8 * (at % 4)); pm->h1 ^= at; break;
      // The remainder is below the current size, so this always shortens the vector, possibly to
      // nothing. That is why each case tests for empty again.
      case 6: if (!pm->second.empty()) pm->second.resize(at % pm->second.size()); break;
      case 7: if (!pm->data.empty()) pm->data.resize(at % pm->data.size()); break;
    }
  }
  std::vector<uint16_t> out(rows * cols);
  bool ok = decode_any_pack(pm->view(), out);
  // The other kinds may change weights, so for them only the decoder's memory use is exercised.
  bool lossless = kind <= 2 || kind == 8;
  if (!damaged && lossless && (!ok || out != w)) std::abort();
}

void codebooks(Input& in) {
  uint32_t bits = in.byte() % 5;
  uint64_t rows = in.byte() % 5, cols = 16 * (in.byte() % 5);
  auto codes = in.bytes(in.u16() % 512), scales = in.bytes(in.u16() % 64), table = in.bytes(in.u16() % 128);
  if (auto m = open_codebook_rows(bits, rows, cols, codes, scales, table)) {
    std::vector<uint16_t> out(rows * cols);
    decode_codebook_rows(*m, out);
  }
  CodebookRows c{codes, table, rows, cols * 16, uint8_t(in.byte() % 5)};
  // The matrix decoder runs only on rows that pass this check, and the output is sized from the
  // same shape.
  if (codebook_rows_well_formed(c)) {
    std::vector<uint16_t> out(c.rows * c.cols);
    decode_codebook_rows_matrix(c, out);
  }
}

void one_block(Input& in) {
  auto block = in.bytes(1280);
  // A short input is padded with zeros to the full block size, while the stream keeps whatever
  // length is left.
  block.resize(1280, 0);
  std::array<uint8_t, 10> exps;
  for (auto& e : exps) e = in.byte();
  auto stream = in.bytes(in.left());
  uint16_t out[1024];
  decode_mma_block(block, stream, exps, out);
  std::vector<uint8_t> b12(block.begin(), block.end());
  b12.resize(1536, 0);
  decode_mma12_block(b12, stream, exps[0] % 121, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  switch (in.byte() % 4) {
    case 0: raw_pack(in); break;
    case 1: damaged_pack(in); break;
    case 2: codebooks(in); break;
    case 3: one_block(in); break;
  }
  return 0;
}
