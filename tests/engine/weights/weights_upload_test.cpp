// Uploads of packed matrices and checkpoint tensors on the simulated device, tensor maps, and the
// mapping of pack files.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim.h"
#include "tiny_model.h"
#include "weights/map.h"
#include "weights/upload.h"

namespace pelk {
namespace {

using UploadTest = test::SimDeviceTest;

// Sends small packed matrices and checkpoint tensors to the simulated device, then checks sizes,
// bytes read back and error texts. The matrix made here has three data bytes and serves the upload
// and map tests. Comparing sim.live() before and after an upload shows whether device buffers were
// released, both on success and after a forced allocation failure. The last test uses no device
// and maps files from a scratch folder.
PackedMatrix small_matrix() {
  PackedMatrix m;
  m.data = {1, 2, 3};
  m.h0 = 0x02000000;
  m.rows = 64;
  m.columns = 16;
  return m;  // blocks and block_base empty
}

TEST_F(UploadTest, EmptyMembersGetAByteAndTheirLength) {
  const auto before = sim.live();
  {
    auto t = upload_host_tensor(small_matrix());
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->variant, TensorVariant::words);
    EXPECT_EQ(t->second.bytes, 0u);
    EXPECT_EQ(t->third_bytes(), 0u);
    // An empty member still has a device address, so the upload holds three buffers, while
    // total_bytes counts only the three bytes of data.
    EXPECT_NE(t->second_ptr(), 0u);
    EXPECT_EQ(t->total_bytes, 3u);
    EXPECT_EQ(sim.live(), before + 3);
  }
  EXPECT_EQ(sim.live(), before);
}

TEST_F(UploadTest, FailuresLeaveNothing) {
  for (unsigned long long nth : {1ull, 2ull, 3ull}) {
    SCOPED_TRACE(nth);
    const auto before = sim.live();
    // Makes the nth allocation fail. With nth at 3, two buffers already exist and have to be
    // released before the error is returned.
    sim.fail("cuMemAlloc", nth, 0);
    auto t = upload_host_tensor(small_matrix());
    // Disarmed before the checks, since a failed ASSERT leaves the test at once.
    sim.fail("cuMemAlloc", 0, 0);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), "cuMemAlloc: out of memory (2)");
    EXPECT_EQ(sim.live(), before);
  }
}

TEST_F(UploadTest, MapsReplaceAndTake) {
  TensorMap map;
  EXPECT_FALSE(put_tensor(map, "embed", *upload_host_tensor(small_matrix())));
  PackedMatrix second = small_matrix();
  second.data = {9};
  // Putting under a name in use hands back the earlier tensor, told apart by size: 3 bytes for the
  // old one and 1 for the new.
  auto old = put_tensor(map, "embed", *upload_host_tensor(std::move(second)));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->total_bytes, 3u);
  EXPECT_EQ(map.at("embed").total_bytes, 1u);
  EXPECT_FALSE(take_tensor(map, "lm_head"));
  EXPECT_EQ(err_lm_head_not_packed(), "the LM head is not packed");
  EXPECT_TRUE(take_tensor(map, "embed"));
  EXPECT_FALSE(take_tensor(map, "embed"));
  EXPECT_EQ(err_embedding_not_packed(), "the embedding is not packed");
}

TEST_F(UploadTest, CheckpointTensorsOnTheDevice) {
  test::ScratchDir dir;
  test::TensorSet t;
  t["w"] = {{2, 2}, "BF16", {1, 2, 3, 4, 5, 6, 7, 8}};
  t["f"] = {{1}, "F32", {0, 0, 128, 63}};
  test::write_tensors(dir.file("model.safetensors"), t);
  auto c = open_checkpoint(dir.str());
  ASSERT_TRUE(c);
  auto w = upload_checkpoint_tensor(*c, "w");
  ASSERT_TRUE(w) << w.error();
  std::vector<uint8_t> back(8);
  ASSERT_EQ((*driver())->cuMemcpyDtoH_v2(back.data(), w->ptr, 8), 0);
  EXPECT_EQ(back, t["w"].bytes);
  // This upload accepts BF16 only, while upload_any_tensor below takes the same F32 tensor. Their
  // errors for a missing name differ too: only the latter puts the folder in front.
  EXPECT_EQ(upload_checkpoint_tensor(*c, "f").error(), "f: F32 where bf16 is wanted");
  EXPECT_EQ(upload_checkpoint_tensor(*c, "x").error(), "no tensor x");
  EXPECT_EQ(read_checkpoint_tensor(*c, "x").error(), "no tensor x");
  EXPECT_EQ(upload_any_tensor(*c, "x").error(), dir.str() + ": no tensor x");
  EXPECT_TRUE(upload_any_tensor(*c, "f"));
}

TEST(PackMapping, MapsAndRefuses) {
  test::ScratchDir dir;
  dir.write("pack.bin", "packed bytes");
  dir.write("empty.bin", "");
  {
    auto m = map_pack_file(dir.file("pack.bin"));
    ASSERT_TRUE(m) << m.error();
    // The length is passed explicitly because the mapped bytes are not a NUL-terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*m)->data), (*m)->len), "packed bytes");
    EXPECT_FALSE((*m)->pinned);
  }
  EXPECT_EQ(map_pack_file(dir.file("empty.bin")).error(), dir.file("empty.bin") + ": an empty file");
  EXPECT_EQ(map_pack_file(dir.file("none")).error(), dir.file("none") + ": No such file or directory (os error 2)");
  // No file stays open.
  size_t fds = 0;
  // With an error code, read_symlink returns an empty path instead of throwing, so a descriptor
  // that cannot be read is simply not counted.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    if (std::filesystem::read_symlink(e.path(), ec).string().find(dir.str()) != std::string::npos) ++fds;
  EXPECT_EQ(fds, 0u);
}

}  // namespace
}  // namespace pelk
