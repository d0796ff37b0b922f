// A tiny Qwen3 model written by the tests: a plain checkpoint of seeded bf16 weights, and the
// lossless packed save of the same weights made with the packer's codec core.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fixture.h"
#include "packer/json.h"
#include "packer/pack.h"
#include "packer/safetensors.h"
#include "seeded.h"
#include "weights/dense.h"

namespace pelk::test {

// Two heads of 32 make q_proj 64 x 64, while the single key/value head makes k_proj and v_proj 32
// x 64. write_tiny_save stores this text as config.json whatever ModelConfig it receives, so that
// configuration has to describe the same sizes.
inline constexpr const char* kTinyConfig = R"({
  "architectures": ["Qwen3ForCausalLM"], "hidden_size": 64, "num_hidden_layers": 2,
  "num_attention_heads": 2, "num_key_value_heads": 1, "head_dim": 32, "intermediate_size": 128,
  "vocab_size": 128, "rope_theta": 1000000, "max_position_embeddings": 256, "rms_norm_eps": 1e-6,
  "tie_word_embeddings": false, "eos_token_id": 5})";

// Copies the values in the host's byte order, two bytes each, so 4096 values become 8192 bytes;
// stacked() reverses it.
inline std::vector<uint8_t> bytes_of(const std::vector<uint16_t>& v) {
  std::vector<uint8_t> b(v.size() * 2);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

// The field order matters: the tensors here are built by position as shape, dtype, bytes. The byte
// count has to match the shape and dtype, so a 64 x 64 BF16 tensor holds 8192 bytes.
struct TinyTensor {
  std::vector<uint64_t> shape;
  std::string dtype = "BF16";
  std::vector<uint8_t> bytes;
};

// name -> tensor, in name order (the order the files are written in).
using TensorSet = std::map<std::string, TinyTensor>;

// Returns void because ASSERT_FALSE needs it. A failed write therefore ends only this helper, and
// its caller carries on with the failure recorded.
inline void write_tensors(const std::string& path, const TensorSet& tensors,
                          const std::vector<std::pair<std::string, std::string>>& metadata = {}) {
  std::vector<TensorRef> refs;
  for (const auto& [name, t] : tensors) refs.push_back({t.shape, name, t.dtype, t.bytes});
  auto e = write_safetensors(path, metadata, refs);
  ASSERT_FALSE(e) << *e;
}

// The plain checkpoint's tensors.
inline TensorSet tiny_checkpoint(const ModelConfig& c) {
  TensorSet t;
  // Each tensor takes the next seed, so the values depend on the order of the calls below, not on
  // the map's name order. With kTinyConfig the embedding gets 1, lm_head 2, layer 0 takes 3 to 13
  // and model.norm gets 25. Adding a tensor in the middle changes the values of those created
  // after it.
  uint64_t seed = 1;
  auto matrix = [&](const std::string& name, uint64_t rows, uint64_t cols) {
    t[name] = {{rows, cols}, "BF16", bytes_of(seeded_bf16(rows * cols, seed++))};
  };
  auto vector = [&](const std::string& name, uint64_t n) { t[name] = {{n}, "BF16", bytes_of(seeded_bf16(n, seed++))}; };
  matrix("model.embed_tokens.weight", c.vocab_size, c.hidden_size);
  // A tied model has no lm_head tensor, and the seeds of the later tensors then move down by one.
  if (!c.tie_word_embeddings) matrix("lm_head.weight", c.vocab_size, c.hidden_size);
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    matrix(p + "self_attn.q_proj.weight", c.num_attention_heads * c.head_dim, c.hidden_size);
    matrix(p + "self_attn.k_proj.weight", c.num_key_value_heads * c.head_dim, c.hidden_size);
    matrix(p + "self_attn.v_proj.weight", c.num_key_value_heads * c.head_dim, c.hidden_size);
    matrix(p + "self_attn.o_proj.weight", c.hidden_size, c.num_attention_heads * c.head_dim);
    matrix(p + "mlp.gate_proj.weight", c.intermediate_size, c.hidden_size);
    matrix(p + "mlp.up_proj.weight", c.intermediate_size, c.hidden_size);
    matrix(p + "mlp.down_proj.weight", c.hidden_size, c.intermediate_size);
    vector(p + "input_layernorm.weight", c.hidden_size);
    vector(p + "post_attention_layernorm.weight", c.hidden_size);
    vector(p + "self_attn.q_norm.weight", c.head_dim);
    vector(p + "self_attn.k_norm.weight", c.head_dim);
  }
  vector("model.norm.weight", c.hidden_size);
  return t;
}

// The bf16 values of the named tensors stacked by rows.
inline std::vector<uint16_t> stacked(const TensorSet& t, const std::vector<std::string>& names) {
  std::vector<uint16_t> out;
  for (const std::string& n : names) {
    // at() throws when a name is absent, so a missing tensor cannot pass as a shorter matrix.
    const auto& b = t.at(n).bytes;
    size_t at = out.size();
    // Appending whole tensors stacks rows only because they are row-major and share a column
    // count. The tiny q, k and v projections give 4096 + 2048 + 2048 values, which is 128 rows of
    // 64.
    out.resize(at + b.size() / 2);
    std::memcpy(out.data() + at, b.data(), b.size());
  }
  return out;
}

// The manifest entry and member tensors of one lossless pack.
inline JsonValue add_pack(TensorSet& out, const std::string& pack, const std::vector<uint16_t>& weights,
                          uint64_t rows, uint64_t cols, bool force_mma12) {
  std::optional<PackedMatrix> pm = force_mma12 ? pack_mma12(weights, rows, cols) : pack_mma(weights, rows, cols);
  EXPECT_TRUE(pm.has_value()) << pack;
  JsonValue entry = json_object();
  // The layout is read from the packed result rather than from force_mma12, so the entry describes
  // the pack actually made.
  entry.add("layout", json_string(pm->mma12 ? "mma12" : "mma"));
  // The member tensors below are flat byte arrays, so the matrix's dimensions are recorded only in
  // this entry.
  JsonValue shape = json_array();
  shape.push(json_number(rows));
  shape.push(json_number(cols));
  entry.add("shape", shape);
  if (pm->mma12) {
    // One byte is enough for mma12: the decoder's h0 is that byte repeated in all four positions,
    // so 0x12 stands for 0x12121212.
    entry.add("hb", json_number(pm->h0 & 0xFF));
  } else {
    JsonValue tiers = json_array();
    for (uint32_t w : {pm->h0, pm->h1, pm->h2}) tiers.push(json_number(w));
    entry.add("tiers", tiers);
  }
  auto members = tensor_core_members(pm->mma12);
  // The third member is held as 32-bit words but stored as U8, so its shape counts bytes: 10 words
  // become 40.
  std::vector<uint8_t> third(pm->third.size() * 4);
  std::memcpy(third.data(), pm->third.data(), third.size());
  out[pack + ".pelk_" + std::string(members[0])] = {{pm->data.size()}, "U8", pm->data};
  out[pack + ".pelk_" + std::string(members[1])] = {{pm->second.size()}, "U8", pm->second};
  out[pack + ".pelk_" + std::string(members[2])] = {{third.size()}, "U8", third};
  return entry;
}

// Writes the lossless save of a checkpoint's tensors into `dir`: pelk.json, model.safetensors and
// engine.safetensors. Returns the manifest written.
inline JsonValue write_tiny_save(const ScratchDir& dir, const ModelConfig& c, const TensorSet& source,
                                 bool mma12 = false) {
  dir.write("config.json", kTinyConfig);
  TensorSet parts;
  JsonValue packs = json_object();
  for (uint64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    for (const MatrixRequest& r : dense_matrix_requests(c)) {
      // The requests cover the whole model, so each layer keeps those whose first name has its
      // prefix. The prefix's closing dot keeps layer 1 from also matching layer 10.
      if (!r.names[0].starts_with(p)) continue;
      // Drops the seven characters of ".weight". A pack of several stacked matrices is thus named
      // after the first of them.
      std::string pack = r.names[0].substr(0, r.names[0].size() - 7);
      packs.add(pack, add_pack(parts, pack, stacked(source, r.names), r.rows, r.cols, mma12));
    }
    // Norms are not packed; they are copied as the checkpoint's bf16 bytes under their own names.
    for (const char* norm : {"input_layernorm", "post_attention_layernorm", "self_attn.q_norm", "self_attn.k_norm"})
      parts[p + norm + ".weight"] = source.at(p + norm + ".weight");
  }
  parts["model.norm.weight"] = source.at("model.norm.weight");
  // The layer loop takes only names under a layer prefix, so the output head is packed here,
  // before the parts are written.
  if (!c.tie_word_embeddings)
    packs.add("lm_head", add_pack(parts, "lm_head", stacked(source, {"lm_head.weight"}), c.vocab_size, c.hidden_size, mma12));
  write_tensors(dir.file("model.safetensors"), parts);

  // The embedding's pack goes to a file of its own, with its entry in that file's metadata instead
  // of among the manifest's packs.
  TensorSet engine;
  JsonValue embed = add_pack(engine, "embed", stacked(source, {"model.embed_tokens.weight"}), c.vocab_size,
                             c.hidden_size, mma12);
  write_tensors(dir.file("engine.safetensors"), engine, {{"embed", json_to_string(embed)}});

  JsonValue manifest = json_object();
  manifest.add("format", json_string("pelk-v4"));
  // This is the layout asked for, while each pack's entry carries its own.
  manifest.add("layout", json_string(mma12 ? "mma12" : "mma"));
  manifest.add("packs", packs);
  dir.write("pelk.json", json_to_string(manifest));
  return manifest;
}

}  // namespace pelk::test
