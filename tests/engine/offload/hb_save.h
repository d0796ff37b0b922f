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

// A save of E experts of 64 neurons over 32 latent values, the up packs in a.safetensors and the
// down packs with the signs in b.safetensors; every member's bytes are random and kept here.
struct HbSave {
  ScratchDir dir;
  NemotronHConfig config;
  std::vector<uint32_t> bits;
  std::array<TensorSet, 2> files;
  JsonValue packs = json_object();
  std::mt19937 rng{7};

  explicit HbSave(std::vector<uint32_t> expert_bits, uint64_t gap = 0) : bits(std::move(expert_bits)) {
    auto c = parse_config_nh(edited("nemotron_h.json", {{"hybrid_override_pattern", R"("E")"},
                                                              {"num_hidden_layers", "1"},
                                                              {"n_routed_experts", std::to_string(bits.size())},
                                                              {"num_experts_per_tok", "1"},
                                                              {"moe_intermediate_size", "64"},
                                                              {"moe_latent_size", "32"}}),
                             "config.json", std::nullopt);
    EXPECT_TRUE(c) << c.error();
    config = *c;
    for (size_t e = 0; e < bits.size(); ++e)
      for (int m = 0; m < 2; ++m) add(e, m);
    // A filler between the first expert's up scales and its codebook ("pelk_b" < "pelk_bz" < "pelk_c").
    if (gap) member(0, kX + ".0.up_proj.pelk_bz", gap);
    files[1]["backbone.layers.0.mixer.pelk_rot_signs"] = {{32}, "I8", std::vector<uint8_t>(32, 1)};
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
    const HbPartBytes b = hb_part_bytes(w, 64, 32);
    member(m, pack + ".pelk_data", b.codes);
    member(m, pack + ".pelk_blocks", b.scales);
    member(m, pack + ".pelk_codebook", b.table);
    packs.add(pack, parse_json(std::string(R"({"layout":")") + (w == 3 ? "c3r" : "c2r") + R"(","tiers":[)" +
                               std::to_string((w == 3 ? 11u : 12u) << 24) + R"(,0,0],"shape":[64,32],"transposed":)" +
                               (m ? "true" : "false") + "}")
                        .value);
  }
  const std::vector<uint8_t>& bytes(size_t e, int m, const char* member) const {
    return files[m].at(kX + "." + std::to_string(e) + (m ? ".down_proj" : ".up_proj") + ".pelk_" + member).bytes;
  }
  // Expert e's two matrices, straight from the kept bytes.
  std::pair<HbView, HbView> views(size_t e) const {
    auto view = [&](int m) {
      return HbView{bytes(e, m, "data"), bytes(e, m, "blocks"), bytes(e, m, "codebook"), 64, 32, bits[e]};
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
    const HbLayout L = *hb_matrix_layout(bits[e], 64, 32);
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

}  // namespace pelk::test
