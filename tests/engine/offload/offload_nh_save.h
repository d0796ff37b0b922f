// A Nemotron-H experts layer written by the tests: a plain checkpoint of seeded bf16 weights, and
// the pelk-v7 save of the same weights packed by the repo's own readers at the level's layouts.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../weights/tiny_model.h"
#include "offload/moe_nh.h"
#include "packer/bf16.h"
#include "weights/read.h"

namespace pelk::test {

// Draws the weights of one experts layer from a seeded generator and writes them to a directory,
// either as plain tensors or as packed ones with a manifest. The shape feeds the config, the
// config gives the pack groups, and `plain` holds the bytes both ways of writing start from. The
// constructor fills everything and the two writers are const, so one object can write several
// directories of the same weights. The generator is shared by the bias and the matrices, which
// makes the order of the draws part of the result.
struct NhLayerShape {
  uint64_t experts = 8, k = 2, hidden = 128, latent = 64, neurons = 64, shared = 64;
  std::string pattern = "ME";  // the experts layer is the first "E"
};

struct NhSave {
  NhLayerShape shape;
  NemotronHConfig config;
  uint64_t layer = 0;
  std::string mixer;
  TensorSet plain;
  std::mt19937 rng;

  explicit NhSave(NhLayerShape s = {}, uint32_t seed = 5) : shape(std::move(s)), rng(seed) {
    auto c = parse_config_nh(
        edited("nemotron_h.json", {{"hybrid_override_pattern", "\"" + shape.pattern + "\""},
                                   {"num_hidden_layers", std::to_string(shape.pattern.size())},
                                   {"n_routed_experts", std::to_string(shape.experts)},
                                   {"num_experts_per_tok", std::to_string(shape.k)},
                                   {"moe_intermediate_size", std::to_string(shape.neurons)},
                                   {"moe_latent_size", std::to_string(shape.latent)},
                                   {"hidden_size", std::to_string(shape.hidden)},
                                   {"routed_scaling_factor", "2.5"},
                                   {"moe_shared_expert_intermediate_size", std::to_string(shape.shared)}}),
        "config.json", std::nullopt);
    EXPECT_TRUE(c) << c.error();
    config = *c;
    // The default pattern "ME" puts the experts at layer 1, so the mixer is
    // "backbone.layers.1.mixer".
    layer = shape.pattern.find('E');
    mixer = "backbone.layers." + std::to_string(layer) + ".mixer";
    const uint64_t E = shape.experts, D = shape.hidden, H = shape.latent, N = shape.neurons, S = shape.shared;
    // Rows are outputs and columns inputs: the gate maps D hidden values to E scores. Each draw
    // below moves the one generator on, so adding or reordering a matrix changes the weights of
    // those after it.
    matrix(mixer + ".gate.weight", E, D, 0.1f);
    std::vector<float> bias(E);
    std::normal_distribution<float> b(0.0f, 0.05f);
    for (float& v : bias) v = b(rng);
    std::vector<uint8_t> bias_bytes(E * 4);
    std::memcpy(bias_bytes.data(), bias.data(), bias_bytes.size());
    plain[mixer + ".gate.e_score_correction_bias"] = {{E}, "F32", std::move(bias_bytes)};
    matrix(mixer + ".fc1_latent_proj.weight", H, D, 0.1f);
    matrix(mixer + ".fc2_latent_proj.weight", D, H, 0.1f);
    matrix(mixer + ".shared_experts.up_proj.weight", S, D, 0.1f);
    matrix(mixer + ".shared_experts.down_proj.weight", D, S, 0.1f);
    for (uint64_t e = 0; e < E; ++e) {
      matrix(mixer + ".experts." + std::to_string(e) + ".up_proj.weight", N, H, 0.15f);
      matrix(mixer + ".experts." + std::to_string(e) + ".down_proj.weight", H, N, 0.15f);
    }
  }
  void matrix(const std::string& name, uint64_t rows, uint64_t cols, float scale) {
    plain[name] = {{rows, cols}, "BF16", bytes_of(random_bf16(rows * cols, scale))};
  }
  std::vector<uint16_t> random_bf16(size_t n, float scale) {
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<uint16_t> out(n);
    for (auto& v : out) v = f32_to_bf16_rne(dist(rng));
    return out;
  }
  // Reads a tensor back as bf16 values, two bytes each; `name` is the full key with its ".weight",
  // and an absent one throws from `at`.
  std::vector<uint16_t> values(const std::string& name) const {
    const std::vector<uint8_t>& b = plain.at(name).bytes;
    std::vector<uint16_t> out(b.size() / 2);
    std::memcpy(out.data(), b.data(), b.size());
    return out;
  }
  // Every matrix of the layer: the four besides the experts, then the experts' in item order.
  std::vector<PackGroup> groups() const {
    std::vector<PackGroup> g = nh_layer_pack_groups(config, layer);
    for (PackGroup& e : nh_expert_pack_groups(config, layer)) g.push_back(std::move(e));
    return g;
  }
  static Checkpoint open(const ScratchDir& dir) {
    auto ck = open_checkpoint(dir.str());
    EXPECT_TRUE(ck) << ck.error().message;
    return std::move(*ck);
  }
  Checkpoint write_plain(const ScratchDir& dir) const {
    write_tensors(dir.file("model.safetensors"), plain);
    return open(dir);
  }
  // The save at `level`: each matrix packed at its read layout (the experts' down projections at
  // the level's block layout instead with `block_downs`), the router tensors as they are.
  Checkpoint write_save(const ScratchDir& dir, Layout level, bool block_downs = false) const {
    // Declared before `from`, so that the checkpoint is destroyed ahead of the directory it was
    // opened on.
    ScratchDir source;
    Checkpoint from = write_plain(source);
    TensorSet saved;
    JsonValue packs = json_object();
    for (const PackGroup& g : groups()) {
      Layout at = expert_read_layout(level, g.name);
      // The leading dot keeps the shared expert out, since ".shared_experts." does not contain
      // ".experts.". Both matrices of an expert match, but the up projection is read at the
      // level's block layout anyway, so only the downs change.
      if (block_downs && g.name.find(".experts.") != std::string::npos) at = level;
      auto pm = read_model_tensor(from, nullptr, g, at);
      EXPECT_TRUE(pm) << pm.error();
      std::vector<uint8_t> third(pm->third.size() * 4);
      // An empty vector may hand out a null pointer, which memcpy does not allow even for 0 bytes.
      // The tensor is still saved, with length 0.
      if (!third.empty()) std::memcpy(third.data(), pm->third.data(), third.size());
      saved[g.name + ".pelk_data"] = {{pm->data.size()}, "U8", pm->data};
      saved[g.name + ".pelk_blocks"] = {{pm->second.size()}, "U8", pm->second};
      saved[g.name + ".pelk_block_base"] = {{third.size()}, "U8", third};
      JsonValue entry = json_object();
      // The pack's own layout, which can differ from the level in the manifest: at i4 the latent
      // and shared matrices say i6.
      entry.add("layout", json_string(layout_name(at)));
      JsonValue tiers = json_array();
      for (uint32_t v : {pm->h0, pm->h1, pm->h2}) tiers.push(json_number(v));
      entry.add("tiers", tiers);
      JsonValue shape_list = json_array();
      shape_list.push(json_number(pm->rows));
      shape_list.push(json_number(pm->columns));
      entry.add("shape", shape_list);
      packs.add(g.name, entry);
    }
    // The router tensors go in under their plain names and get no entry in `packs`.
    for (const char* t : {".gate.weight", ".gate.e_score_correction_bias"}) saved[mixer + t] = plain.at(mixer + t);
    write_tensors(dir.file("model.safetensors"), saved);
    JsonValue manifest = json_object();
    manifest.add("format", json_string("pelk-v7"));
    manifest.add("layout", json_string(layout_name(level)));
    manifest.add("packs", packs);
    dir.write("pelk.json", json_to_string(manifest));
    return open(dir);
  }
};

}  // namespace pelk::test
