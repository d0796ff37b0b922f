// Test driver for checks across the two halves: packs a raw bf16 matrix in the mma or mma12
// form or a block layout, or decodes pack buffers given as files, so that Python tests can hold
// the engine's codec against the package's packers and the GPU kernel library.
//
//   cross_tool encode mma|compact|mma12|i6|i5|i4|i4x|i3 WEIGHTS.bin ROWS COLS OUT_DIR
//       writes OUT_DIR/data.bin, second.bin, third.bin (u32 little-endian), words.txt (h0 h1 h2 0,
//       the four parameter words a library call takes) and decoded.bin (the pack decoded again)
//   cross_tool decode mma|mma12 IN_DIR ROWS COLS OUT.bin
//       reads the same four files and writes the decoded bf16 matrix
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
  if (argc != 7) {
    std::fprintf(stderr, "usage: cross_tool encode|decode FORM IN ROWS COLS OUT\n");
    return 2;
  }
  std::string verb = argv[1], form = argv[2], in = argv[3], out = argv[6];
  uint64_t rows = std::stoull(argv[4]), cols = std::stoull(argv[5]);
  bool twelve = form == "mma12";
  if (verb == "encode") {
    auto raw = read_bytes(in);
    std::vector<uint16_t> w(raw.size() / 2);
    std::memcpy(w.data(), raw.data(), w.size() * 2);
    std::optional<PackedMatrix> pm;
    if (form == "mma") pm = pack_mma_blocks(w, rows, cols);
    else if (form == "compact") pm = pack_mma_fp8(w, rows, cols);
    else if (form == "mma12") pm = pack_mma12(w, rows, cols);
    else if (form == "i6") pm = pack_i6(w, rows, cols);
    else if (form == "i5") pm = pack_i5(w, rows, cols);
    else if (form == "i4") pm = pack_i4(w, rows, cols);
    else if (form == "i4x") pm = pack_i4x(w, rows, cols);
    else if (form == "i3") pm = pack_i3(w, rows, cols);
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
  auto data = read_bytes(in + "/data.bin");
  auto second = read_bytes(in + "/second.bin");
  auto third_bytes = read_bytes(in + "/third.bin");
  std::vector<uint32_t> third(third_bytes.size() / 4);
  std::memcpy(third.data(), third_bytes.data(), third.size() * 4);
  uint32_t h0 = 0, h1 = 0, h2 = 0;
  std::ifstream(in + "/words.txt") >> h0 >> h1 >> h2;
  PackView view{data, second, third, rows, cols, h0, h1, h2, twelve};
  std::vector<uint16_t> decoded(rows * cols);
  bool ok = twelve ? decode_mma12_pack(view, decoded) : decode_mma_pack(view, decoded);
  if (!ok) {
    std::printf("damaged\n");
    return 1;
  }
  write_bytes(out, decoded.data(), decoded.size() * 2);
  return 0;
}
