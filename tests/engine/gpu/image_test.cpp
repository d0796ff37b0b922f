// The embedded kernel image: the container the CUDA toolkit writes (magic, version, one compressed
// ELF cubin per architecture of the build, in order), and every kernel name resolving through the
// driver exactly when the image holds it.
#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <set>
#include <sstream>

#include "gpu/dev.h"
#include "sim_driver.h"

namespace pelk {
namespace {

template <class T>
T at(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct Cubin {
  unsigned arch;
  uint64_t flags;
  std::vector<unsigned char> elf;
};

std::vector<Cubin> read_image(std::span<const unsigned char> image) {
  std::vector<Cubin> out;
  const unsigned char* p = image.data();
  EXPECT_EQ(at<uint32_t>(p), 0xBA55ED50u);
  EXPECT_EQ(at<uint16_t>(p + 4), 1);
  EXPECT_EQ(at<uint16_t>(p + 6), 16);
  uint64_t size = at<uint64_t>(p + 8);
  EXPECT_LE(16 + size, image.size());
  for (const unsigned char* e = p + 16; e < p + 16 + size;) {
    EXPECT_EQ(at<uint16_t>(e), 2) << "an ELF entry";
    uint32_t header = at<uint32_t>(e + 4);
    uint64_t payload = at<uint64_t>(e + 8);
    Cubin c{at<uint32_t>(e + 0x1c), at<uint64_t>(e + 0x28), {}};
    c.elf.resize(at<uint64_t>(e + 0x38));
    size_t n = ZSTD_decompress(c.elf.data(), c.elf.size(), e + header, at<uint32_t>(e + 0x10));
    EXPECT_EQ(n, c.elf.size()) << (ZSTD_isError(n) ? ZSTD_getErrorName(n) : "");
    out.push_back(std::move(c));
    e += header + payload;
  }
  return out;
}

bool elf_has(const std::vector<unsigned char>& elf, const std::string& name) {
  std::string needle = name + '\0';
  return std::search(elf.begin(), elf.end(), needle.begin(), needle.end()) != elf.end();
}

TEST(KernelImage, OneCompressedCubinPerArchitecture) {
  std::span<const unsigned char> image = kernel_image();
  if (image.empty()) GTEST_SKIP() << kNoKernelsMessage;
  std::vector<unsigned> archs;
  std::stringstream list(PELK_CUDA_ARCHS);
  for (std::string a; std::getline(list, a, ',');) archs.push_back(unsigned(std::stoul(a)));
  auto cubins = read_image(image);
  ASSERT_EQ(cubins.size(), archs.size());
  for (size_t i = 0; i < cubins.size(); ++i) {
    EXPECT_EQ(cubins[i].arch, archs[i]);
    EXPECT_TRUE(cubins[i].flags & 0x8000) << "zstd-compressed";
    EXPECT_EQ(std::memcmp(cubins[i].elf.data(), "\x7f" "ELF", 4), 0);
    EXPECT_EQ(cubins[i].elf[4], 2) << "64-bit";
    EXPECT_TRUE(elf_has(cubins[i].elf, "pk_187"));
  }
}

TEST(KernelImage, EveryEngineNameResolvesExactlyWhenTheImageHasIt) {
  auto device = open_device(0);
  ASSERT_TRUE(device) << device.error();
  if (!device->module) GTEST_SKIP() << kNoKernelsMessage;
  auto cubins = read_image(kernel_image());
  ASSERT_FALSE(cubins.empty());
  // The cubin the driver runs: the device's major version, the highest minor not above its own.
  const std::vector<unsigned char>* elf = nullptr;
  for (const Cubin& c : cubins)
    if (int(c.arch / 10) == device->major && int(c.arch % 10) <= device->minor) elf = &c.elf;
  ASSERT_NE(elf, nullptr);
  int found = 0;
  for (int i = 0; i < 198; ++i) {
    std::string name = "pk_" + std::to_string(i);
    auto k = get_kernel(device->module, name);
    if (elf_has(*elf, name)) {
      EXPECT_TRUE(k) << name << ": " << k.error();
      ++found;
    } else {
      ASSERT_FALSE(k) << name;
      EXPECT_EQ(k.error(), name + ": named symbol not found (500)");
    }
  }
  EXPECT_GE(found, 2);
}

}  // namespace
}  // namespace pelk
