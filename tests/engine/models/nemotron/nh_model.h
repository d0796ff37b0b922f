// A tiny Nemotron-H checkpoint written by the tests: a Mamba-2 layer, attention, Mamba-2 and an
// experts layer ("M*ME") of seeded tensors named and shaped as the configuration says, with the
// router's score bias in float32; and a stand-in experts factory that records its calls and gives
// a block holding one small device buffer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "models/nemotron/weights.h"
#include "packer/bf16.h"
#include "tests/engine/weights/fixture.h"
#include "tests/engine/weights/seeded.h"
#include "tests/engine/weights/tiny_model.h"
#include "weights/inventory.h"

namespace pelk::test {

// Hidden 64; 2 Mamba heads of 64 in one group with a state of 32 (an in_proj of 2 + 2 x (128 +
// 32) = 322 rows, kept plain); 2 attention heads of 64 over one key-value head; 4 experts of 64
// neurons over a latent of 64, 2 a token.
inline std::string tiny_nh_config(std::vector<Edit> more = {}) {
  std::vector<Edit> edits = {{"hybrid_override_pattern", R"("M*ME")"},
                             {"num_hidden_layers", "4"},
                             {"hidden_size", "64"},
                             {"vocab_size", "128"},
                             {"mamba_num_heads", "2"},
                             {"n_groups", "1"},
                             {"ssm_state_size", "32"},
                             {"num_attention_heads", "2"},
                             {"num_key_value_heads", "1"},
                             {"head_dim", "64"},
                             {"n_routed_experts", "4"},
                             {"moe_intermediate_size", "64"},
                             {"moe_shared_expert_intermediate_size", "64"},
                             {"moe_latent_size", "64"}};
  edits.insert(edits.end(), more.begin(), more.end());
  return edited("nemotron_h.json", edits);
}

inline std::vector<uint8_t> seeded_f32(size_t n, uint64_t seed) {
  std::vector<uint8_t> out(4 * n);
  const std::vector<uint16_t> v = seeded_bf16(n, seed);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t bits = uint32_t(v[i]) << 16;
    std::memcpy(out.data() + 4 * i, &bits, 4);
  }
  return out;
}

// Every tensor the configuration names, seeded.
inline TensorSet tiny_nh_tensors(const NemotronHConfig& c) {
  TensorSet t;
  uint64_t seed = 11;
  for (const PackGroup& g : nh_pack_groups(c))
    for (const GroupMember& m : g.members)
      t[m.name] = {{m.rows, g.cols}, "BF16", bytes_of(seeded_bf16(m.rows * g.cols, seed++))};
  for (const TensorSpec& s : nh_plain_tensors(c)) {
    uint64_t n = 1;
    for (uint64_t d : s.shape) n *= d;
    const bool f32 = std::string_view(s.dtype) == "F32";
    t[s.name] = {s.shape, s.dtype, f32 ? seeded_f32(n, seed++) : bytes_of(seeded_bf16(n, seed++))};
  }
  return t;
}

struct TinyNh {
  ScratchDir dir;
  NemotronHConfig config;
  TensorSet tensors;

  explicit TinyNh(std::vector<Edit> edits = {}) {
    dir.write("config.json", tiny_nh_config(std::move(edits)));
    auto c = read_config_nh(dir.str());
    EXPECT_TRUE(c) << c.error();
    config = *c;
    tensors = tiny_nh_tensors(config);
    write();
  }
  void write() const { write_tensors(dir.file("model.safetensors"), tensors); }
  std::vector<PresentTensor> present() const {
    std::vector<PresentTensor> out;
    for (const auto& [name, t] : tensors) out.push_back({name, t.dtype, t.shape});
    return out;
  }
};

// A block that only holds device memory.
struct StandInBlock final : MoeBlock {
  DeviceBuffer held;
  explicit StandInBlock(DeviceBuffer b) : held(std::move(b)) {}
  Status forward(MoeEngine&, CUdeviceptr, uint64_t, CUdeviceptr) override { return "a stand-in block does not run"; }
  bool is_resident() const override { return true; }
  uint64_t gpu_bytes() const override { return held.bytes; }
  std::vector<LinearShape> linear_shapes() const override { return {}; }
};

// Records (layer, layout) of each call; gives a stand-in block of `bytes`, or `refusal` when set.
struct RecordingFactory {
  std::vector<std::pair<uint64_t, Layout>> calls;
  std::string refusal;
  uint64_t bytes = 4096;

  MoeBlockFactory factory() {
    return [this](uint64_t layer, const NemotronHConfig& config, const Checkpoint& checkpoint,
                  Layout layout) -> Result<std::unique_ptr<MoeBlock>, std::string> {
      calls.emplace_back(layer, layout);
      EXPECT_EQ(config.layer_kinds.at(layer), NhLayerKind::moe);
      const std::string gate = config.weight_prefix + "layers." + std::to_string(layer) + ".mixer.gate.weight";
      EXPECT_TRUE(find_tensor(checkpoint, gate));
      if (!refusal.empty()) return err(refusal);
      auto b = alloc_device(bytes);
      if (!b) return err(std::move(b.error()));
      return std::unique_ptr<MoeBlock>(std::make_unique<StandInBlock>(std::move(*b)));
    };
  }
};

}  // namespace pelk::test
