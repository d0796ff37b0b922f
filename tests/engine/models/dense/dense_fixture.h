// What the tests that build a whole dense engine on the simulated device share: the GPU library
// built here, the skip when the build carries no kernels, the tiny Qwen3 with heads of 128 (or
// another head size) in a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "made_up_tables.h"
#include "models/dense/engine.h"
#include "tests/engine/weights/tiny_model.h"

namespace pelk::test {

inline std::string tiny_config_with_head_dim(uint64_t head_dim) {
  std::string config = kTinyConfig;
  const std::string key = "\"head_dim\": 32";
  config.replace(config.find(key), key.size(), "\"head_dim\": " + std::to_string(head_dim));
  return config;
}

// Writes the tiny model's config.json and plain checkpoint into `dir`; its configuration.
inline ModelConfig write_tiny_model(ScratchDir& dir, uint64_t head_dim = 128) {
  const std::string text = tiny_config_with_head_dim(head_dim);
  auto c = parse_config(text, "config.json", std::nullopt);
  EXPECT_TRUE(c) << c.error();
  dir.write("config.json", text);
  write_tensors(dir.file("model.safetensors"), tiny_checkpoint(*c));
  return *c;
}

// A suite on the simulated device: binds the GPU library built here once, and skips every test
// of a build that carries no kernel image.
class DeviceSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("PELK_GPU_LIB", PELK_GPULIB_PATH, 1);
    auto d = open_device(0);
    ASSERT_TRUE(d) << d.error();
    kernels() = d->module != nullptr;
  }
  void SetUp() override {
    if (!kernels()) GTEST_SKIP() << kNoKernelsMessage;
  }
  static bool& kernels() {
    static bool present = false;
    return present;
  }
};

}  // namespace pelk::test
