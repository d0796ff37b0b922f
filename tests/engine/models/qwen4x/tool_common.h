// What the qwen4x tools share: their comma lists and JSON strings, and the engine built from a model
// directory and its expert-offloaded pack with the run's state it needs beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "models/qwen4x/engine.h"
#include "offload/store.h"
#include "packer/bf16.h"
#include "packer/json.h"
#include "tests/engine/weights/device_reads.h"
#include "weights/offload_pack.h"
#include "weights/qwen4x_config.h"

namespace pelk::test {

inline std::vector<uint64_t> list_of(const std::string& text) {
  std::vector<uint64_t> out;
  std::stringstream s(text);
  for (std::string item; std::getline(s, item, ',');)
    if (!item.empty()) out.push_back(std::stoull(item));
  return out;
}

inline std::string quoted(const std::string& text) {
  std::string out;
  write_json_string(text, out);
  return out;
}

// Row `row` of `vocab` bf16 logits in a device buffer, widened to float; {"error": ...} when it
// cannot be read.
inline nlohmann::json logits_row(const DeviceBuffer& buffer, uint64_t row, uint64_t vocab) {
  std::vector<uint16_t> bits(vocab);
  if (Status st = read_device_16(buffer, row * vocab * 2, bits)) return nlohmann::json{{"error", *st}};
  nlohmann::json out = nlohmann::json::array();
  for (uint16_t b : bits) out.push_back(bf16_to_f32(b));
  return out;
}

// Declared so that the engine goes first, then the run's state and the pack it was made from.
struct BuiltQx {
  std::optional<OffloadPack> pack;
  QxLoadState load;
  QxRunnerContext runner;
  std::unique_ptr<Qwen4xEngine> engine;
};

// `before` may set up the run's store before the engine is made.
inline Result<std::unique_ptr<BuiltQx>, std::string> build_qx_engine(
    const std::string& dir, const std::string& pack_dir, const OptsQx& options, uint64_t places = 0,
    const std::function<void(QxRunnerContext&)>& before = {}) {
  auto config = read_config_qwen4x(dir);
  if (!config) return err(std::move(config).error());
  auto pack = read_offload_pack(pack_dir, config->hidden_size, config->moe_intermediate_size);
  if (!pack) return err(std::move(pack).error());
  auto built = std::make_unique<BuiltQx>();
  built->pack = std::move(*pack);
  built->runner = QxRunnerContext{&built->load, new_expert_store(), std::make_shared<Qwen4xSettings>(), places};
  if (before) before(built->runner);
  auto made = make_qwen4x_engine(dir, *built->pack, options, built->runner);
  if (!made) return err(std::move(made).error());
  built->engine = std::move(*made);
  return built;
}

}  // namespace pelk::test
