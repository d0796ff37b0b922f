// The engine cache's packer tells the progress line what it has packed: every byte of the
// save's parts, a tensor at a time.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/prepare.h"
#include "packer/safetensors.h"
#include "tests/engine/weights/tiny_model.h"

namespace pelk {
namespace {

namespace fs = std::filesystem;

TEST(DenseCachePacker, TellsEveryPackedByteOfTheParts) {
  test::ScratchDir model, out;
  auto config = parse_config(test::kTinyConfig, "config.json", std::nullopt);
  ASSERT_TRUE(config) << config.error();
  model.write("config.json", test::kTinyConfig);
  test::write_tensors(model.file("model.safetensors"), test::tiny_checkpoint(*config));
  const fs::path save = out.path / "save";

  uint64_t told = 0, calls = 0;
  auto failure = dense_cache_packer().pack(model.str(), save, Layout::mma, [&](uint64_t bytes) {
    told += bytes;
    ++calls;
  });
  ASSERT_FALSE(failure) << *failure;

  uint64_t in_parts = 0, tensors = 0;
  for (const auto& e : fs::directory_iterator(save)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".safetensors") || name == "engine.safetensors") continue;  // the embedding is apart
    auto header = read_safetensors_header(e.path().string());
    ASSERT_TRUE(header.ok()) << header.error().text();
    for (const auto& t : header->tensors) in_parts += t.length, ++tensors;
  }
  EXPECT_GT(in_parts, 0u);
  EXPECT_EQ(told, in_parts);
  EXPECT_EQ(calls, tensors);
}

}  // namespace
}  // namespace pelk
