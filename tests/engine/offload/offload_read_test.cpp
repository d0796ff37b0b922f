// The router parts read from a checkpoint: a tensor's dtype and bytes, and the selection bias as
// 32-bit floats from F32 or BF16.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <unistd.h>

#include "offload/moe_read.h"
#include "packer/safetensors.h"

namespace pelk {
namespace {

// Writes a small checkpoint, reads a tensor back by name, then gives read_score_bias raw bytes
// directly, so decoding is checked apart from the file.
TEST(RouterParts, ReadFromACheckpoint) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("pelk-moe-read-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Little-endian: 00 00 80 3f is 0x3f800000, which is 1.0, and 00 00 00 c0 is 0xc0000000, which
  // is -2.0.
  const std::vector<uint8_t> bias32 = {0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0};  // 1.0, -2.0
  // BF16 keeps a float's upper 16 bits: 0x3f80 and 0xc000. The fifth byte completes no value, so
  // two floats must come out.
  const std::vector<uint8_t> bias16 = {0x80, 0x3f, 0x00, 0xc0, 0x11};     // 1.0, -2.0 and a stray byte
  ASSERT_EQ(write_safetensors((dir / "model.safetensors").string(), {},
                              {{{2}, "gate.e_score_correction_bias", "F32", bias32},
                               {{5}, "gate.weight", "U8", bias16}}),
            std::nullopt);
  auto checkpoint = open_checkpoint(dir.string());
  ASSERT_TRUE(checkpoint) << checkpoint.error().text();
  auto got = read_typed_tensor(*checkpoint, "gate.e_score_correction_bias");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dtype, "F32");
  EXPECT_EQ(got->bytes, bias32);
  auto missing = read_typed_tensor(*checkpoint, "gate.bias");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no tensor gate.bias");

  EXPECT_EQ(*read_score_bias("F32", bias32), (std::vector<float>{1.0f, -2.0f}));
  EXPECT_EQ(*read_score_bias("BF16", bias16), (std::vector<float>{1.0f, -2.0f}));
  // F16 values are two bytes wide as well, so only the dtype name can make this call fail.
  auto refused = read_score_bias("F16", bias16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the router's score-correction bias is F16, where F32 or BF16 is wanted");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelk
