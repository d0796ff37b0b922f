// Packs a raw bf16 matrix with the engine's codec for the library's tests
// (tests/python/test_gpulib_mma.py), and decodes the pack again on the host:
//
//   mma_pack_tool mma|compact|mma12 WEIGHTS.bin ROWS COLS OUT_DIR
//
// writes OUT_DIR/data.bin, second.bin, third.bin (u32 little-endian), words.txt (four words, as
// the library takes them) and decoded.bin (the host decoders' bf16 matrix).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "packer/pack.h"

using namespace pelk;

namespace {

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::string& path, const void* data, size_t n) {
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: mma_pack_tool mma|compact|mma12 WEIGHTS.bin ROWS COLS OUT_DIR\n");
    return 2;
  }
  std::string form = argv[1], out = argv[5];
  uint64_t rows = std::stoull(argv[3]), cols = std::stoull(argv[4]);
  auto raw = read_bytes(argv[2]);
  std::vector<uint16_t> w(raw.size() / 2);
  std::memcpy(w.data(), raw.data(), w.size() * 2);
  std::optional<PackedMatrix> pm;
  if (form == "mma") pm = pack_mma_blocks(w, rows, cols);
  else if (form == "compact") pm = pack_mma_fp8(w, rows, cols);
  else if (form == "mma12") pm = pack_mma12(w, rows, cols);
  if (!pm) {
    std::printf("no pack\n");
    return 1;
  }
  std::vector<uint16_t> decoded(rows * cols);
  if (!decode_any_pack(pm->view(), decoded)) {
    std::printf("damaged\n");
    return 1;
  }
  write_bytes(out + "/data.bin", pm->data.data(), pm->data.size());
  write_bytes(out + "/second.bin", pm->second.data(), pm->second.size());
  write_bytes(out + "/third.bin", pm->third.data(), pm->third.size() * 4);
  write_bytes(out + "/decoded.bin", decoded.data(), decoded.size() * 2);
  std::ofstream(out + "/words.txt") << pm->h0 << " " << pm->h1 << " " << pm->h2 << " 0\n";
  return 0;
}
