// A small Zurezuzizud save written by the tests: chosen bits per expert, random member bytes kept
// for the comparisons, the up packs and the down packs in two files.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "../weights/tiny_model.h"
#include "offload/moe_hb.h"
#include "packer/bf16.h"

namespace pelk::test {

inline const std::string kX = "backbone.layers.0.mixer.experts";

// The sizes of a save's experts layer.
struct HbSaveShape {
  uint64_t neurons = 64, latent = 32, hidden = 1024, shared = 1024, k = 1;
};

// A save of E experts of 64 neurons over 32 latent values (or the shape given), the up packs in
// a.safetensors and the down packs with the signs in b.safetensors; every member's bytes are random
// and kept here.
struct HbSave {
  ScratchDir dir;
  NemotronHConfig config;
  std::vector<uint32_t> bits;
  HbSaveShape shape;
  std::array<TensorSet, 2> files;
  JsonValue packs = json_object();
  std::mt19937 rng{7};

  explicit HbSave(std::vector<uint32_t> expert_bits, uint64_t gap = 0, HbSaveShape sizes = {})
      : bits(std::move(expert_bits)), shape(sizes) {
    auto c = parse_config_nh(
        edited("nemotron_h.json", {{"hybrid_override_pattern", R"("E")"},
                                   {"num_hidden_layers", "1"},
                                   {"n_routed_experts", std::to_string(bits.size())},
                                   {"num_experts_per_tok", std::to_string(shape.k)},
                                   {"moe_intermediate_size", std::to_string(shape.neurons)},
                                   {"moe_latent_size", std::to_string(shape.latent)},
                                   {"hidden_size", std::to_string(shape.hidden)},
                                   {"moe_shared_expert_intermediate_size", std::to_string(shape.shared)}}),
        "config.json", std::nullopt);
    EXPECT_TRUE(c) << c.error();
    config = *c;
    for (size_t e = 0; e < bits.size(); ++e)
      for (int m = 0; m < 2; ++m) add(e, m);
    // A filler between the first expert's up scales and its codebook ("pelk_b" < "pelk_bz" < "pelk_c").
    if (gap) member(0, kX + ".0.up_proj.pelk_bz", gap);
    std::vector<uint8_t> signs(shape.latent, 1);
    for (size_t i = 0; i < signs.size(); ++i)
      if (rng() & 1) signs[i] = uint8_t(-1);
    files[1]["backbone.layers.0.mixer.pelk_rot_signs"] = {{shape.latent}, "I8", std::move(signs)};
  }
  // The layer's other tensors, plain bf16 (read at 6 bits), and the manifest of a current save.
  void add_layer_tensors(std::string router_dtype = "BF16", std::string bias_dtype = "F32") {
    const std::string mixer = "backbone.layers.0.mixer";
    const uint64_t E = bits.size(), D = shape.hidden;
    auto matrix = [&](const std::string& name, uint64_t rows, uint64_t cols, float scale) {
      std::normal_distribution<float> dist(0.0f, scale);
      std::vector<uint8_t> b(rows * cols * 2);
      for (size_t i = 0; i < b.size(); i += 2) {
        const uint16_t v = f32_to_bf16_rne(dist(rng));
        b[i] = uint8_t(v), b[i + 1] = uint8_t(v >> 8);
      }
      files[1][name] = {{rows, cols}, "BF16", std::move(b)};
    };
    matrix(mixer + ".gate.weight", E, D, 0.1f);
    if (router_dtype != "BF16")
      files[1][mixer + ".gate.weight"] = {{E, D}, router_dtype, std::vector<uint8_t>(E * D * 4)};
    std::vector<uint8_t> bias(E * (bias_dtype == "F32" ? 4 : 2), 0);
    files[1][mixer + ".gate.e_score_correction_bias"] = {{E}, bias_dtype, std::move(bias)};
    matrix(mixer + ".fc1_latent_proj.weight", shape.latent, D, 0.1f);
    matrix(mixer + ".fc2_latent_proj.weight", D, shape.latent, 0.1f);
    matrix(mixer + ".shared_experts.up_proj.weight", shape.shared, D, 0.1f);
    matrix(mixer + ".shared_experts.down_proj.weight", D, shape.shared, 0.1f);
  }
  void write_manifest(const std::string& format = "pelk-v7", const std::string& layout = "hb") const {
    JsonValue j = manifest();
    j.add("format", json_string(format));
    j.add("layout", json_string(layout));
    dir.write("pelk.json", json_to_string(j));
  }
  void member(int file, const std::string& name, uint64_t bytes, std::string dtype = "U8") {
    std::vector<uint8_t> b(bytes);
    for (uint8_t& v : b) v = uint8_t(rng());
    // Scales and table entries are finite bf16 values, so that the experts compute.
    if (name.ends_with("pelk_blocks") || name.ends_with("pelk_codebook")) {
      std::normal_distribution<float> dist(0.0f, name.ends_with("pelk_blocks") ? 0.05f : 1.0f);
      for (size_t i = 0; i + 1 < b.size(); i += 2) {
        const uint16_t v = f32_to_bf16_rne(dist(rng));
        b[i] = uint8_t(v), b[i + 1] = uint8_t(v >> 8);
      }
    }
    files[file][name] = {{bytes}, dtype, std::move(b)};
  }
  void add(size_t e, int m) {
    const uint32_t w = bits[e];
    const std::string pack = kX + "." + std::to_string(e) + (m ? ".down_proj" : ".up_proj");
    const HbPartBytes b = hb_part_bytes(w, shape.neurons, shape.latent);
    member(m, pack + ".pelk_data", b.codes);
    member(m, pack + ".pelk_blocks", b.scales);
    member(m, pack + ".pelk_codebook", b.table);
    packs.add(pack, parse_json(std::string(R"({"layout":")") + (w == 3 ? "c3r" : "c2r") + R"(","tiers":[)" +
                               std::to_string((w == 3 ? 11u : 12u) << 24) + R"(,0,0],"shape":[)" + std::to_string(shape.neurons) + "," + std::to_string(shape.latent) +
                               R"(],"transposed":)" +
                               (m ? "true" : "false") + "}")
                        .value);
  }
  const std::vector<uint8_t>& bytes(size_t e, int m, const char* member) const {
    return files[m].at(kX + "." + std::to_string(e) + (m ? ".down_proj" : ".up_proj") + ".pelk_" + member).bytes;
  }
  // Expert e's two matrices, straight from the kept bytes.
  std::pair<HbView, HbView> views(size_t e) const {
    auto view = [&](int m) {
      return HbView{bytes(e, m, "data"), bytes(e, m, "blocks"), bytes(e, m, "codebook"), shape.neurons, shape.latent,
                    bits[e]};
    };
    return {view(0), view(1)};
  }
  JsonValue manifest() const {
    JsonValue j = json_object();
    j.add("packs", packs);
    return j;
  }
  Checkpoint write() {
    write_tensors(dir.file("a.safetensors"), files[0]);
    write_tensors(dir.file("b.safetensors"), files[1]);
    std::string index = R"({"metadata":{},"weight_map":{)";
    bool first = true;
    for (int f = 0; f < 2; ++f)
      for (const auto& [name, t] : files[f]) {
        index += (first ? "\"" : ",\"") + name + "\":\"" + (f ? "b" : "a") + ".safetensors\"";
        first = false;
      }
    std::ofstream(dir.file("model.safetensors.index.json")) << index << "}}";
    auto ck = open_checkpoint(dir.str());
    EXPECT_TRUE(ck) << ck.error().message;
    return *ck;
  }
  // The two places of expert e as the blocks lay them out, padding zero, from the kept bytes.
  std::pair<std::vector<uint8_t>, std::vector<uint8_t>> expected(size_t e) const {
    const HbLayout L = *hb_matrix_layout(bits[e], shape.neurons, shape.latent);
    std::vector<uint8_t> code(L.code_block, 0), side(L.side_block, 0);
    auto put = [](std::vector<uint8_t>& to, uint64_t at, const std::vector<uint8_t>& from) {
      std::copy(from.begin(), from.end(), to.begin() + std::ptrdiff_t(at));
    };
    put(code, 0, bytes(e, 0, "data"));
    put(code, L.codes, bytes(e, 1, "data"));
    put(side, 0, bytes(e, 0, "blocks"));
    put(side, L.scales, bytes(e, 0, "codebook"));
    put(side, L.down_scales, bytes(e, 1, "blocks"));
    put(side, L.down_table, bytes(e, 1, "codebook"));
    return {code, side};
  }
};

// A whole experts layer of two 2-bit and three 3-bit experts of 64 neurons over a latent of 128,
// written as a current Zurezuzizud save.
inline constexpr HbSaveShape kLayerShape{.neurons = 64, .latent = 128, .hidden = 128, .shared = 64, .k = 2};
struct HbLayerSave {
  HbSave save;
  Checkpoint ck;
  explicit HbLayerSave(std::vector<uint32_t> bits = {2, 3, 2, 3, 3}) : save(std::move(bits), 0, kLayerShape) {
    save.add_layer_tensors();
    ck = save.write();
    save.write_manifest();
  }
  const std::vector<uint8_t>& tensor(const std::string& name) const {
    return save.files[1].at("backbone.layers.0.mixer." + name).bytes;
  }
};

}  // namespace pelk::test
