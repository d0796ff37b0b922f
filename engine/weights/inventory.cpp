/*
 * Derives from a model's configuration which weight matrices can be packed and which tensors stay
 * plain, and checks a checkpoint's tensors against that. Matrices with a common column count form
 * groups, and PackGroup::packable decides for a group as a whole; members of a layer's unpackable
 * groups join the plain list as BF16. Both lists come from the same group functions, so a change
 * to a group's sizes reaches both. check_tensor_inventory joins them for a Qwen35Config, leaves
 * out what packs replace, and reports missing, differing and unknown tensors in one message.
 */
#include "weights/inventory.h"

#include <unordered_map>

#include "packer/fp8.h"

namespace pelk {

// The columns must be a multiple of 16 and each member's rows a nonzero multiple of 64. One member
// of 32 rows therefore keeps a companion of 128 rows from being packed too.
bool PackGroup::packable() const {
  if (cols % 16 != 0) return false;
  for (const GroupMember& m : members)
    if (m.rows == 0 || m.rows % 64 != 0) return false;
  return true;
}

// `members` must not be empty, as the first one names the group. Prefix p with q_proj and k_proj
// gives the group p.q_proj with the members p.q_proj.weight and p.k_proj.weight.
void add_pack_group(std::vector<PackGroup>& groups, std::string_view prefix,
                    const std::vector<std::pair<std::string, uint64_t>>& members, uint64_t cols) {
  PackGroup g;
  g.name = std::string(prefix) + "." + members.front().first;
  for (const auto& [short_name, rows] : members)
    g.members.push_back({std::string(prefix) + "." + short_name + ".weight", rows});
  g.cols = cols;
  groups.push_back(std::move(g));
}

void add_pack_group(std::vector<PackGroup>& groups, std::string_view prefix, std::string_view short_name,
                    uint64_t rows, uint64_t cols) {
  add_pack_group(groups, prefix, {{std::string(short_name), rows}}, cols);
}

namespace {

std::string layer_prefix(const std::string& weight_prefix, uint64_t layer) {
  return weight_prefix + "layers." + std::to_string(layer);
}

// A tied model gets no group for an output matrix. Both groups have fixed short names, unlike the
// layer groups, which are named after a tensor.
void add_whole_model_groups(std::vector<PackGroup>& groups, const std::string& embed_name, uint64_t vocab,
                            uint64_t hidden, bool tied) {
  groups.push_back({"embed", {{embed_name, vocab}}, hidden});
  if (!tied) groups.push_back({"lm_head", {{"lm_head.weight", vocab}}, hidden});
}

// The members of the layer's groups that cannot be packed, as BF16 matrices.
void add_unpackable(std::vector<TensorSpec>& specs, const std::vector<PackGroup>& groups) {
  for (const PackGroup& g : groups) {
    if (g.packable()) continue;
    for (const GroupMember& m : g.members) specs.push_back({m.name, {m.rows, g.cols}, "BF16"});
  }
}

}  // namespace

// Leaves out the routed experts, which nh_expert_pack_groups lists. The layer index must be within
// layer_kinds.
std::vector<PackGroup> nh_layer_pack_groups(const NemotronHConfig& c, uint64_t layer) {
  std::vector<PackGroup> groups;
  const std::string mixer = layer_prefix(c.weight_prefix, layer) + ".mixer";
  const uint64_t H = c.hidden_size;
  switch (c.layer_kinds[layer]) {
    case NhLayerKind::mamba: {
      const uint64_t inner = c.mamba_num_heads * c.mamba_head_dim;
      // With 64 heads of 64, 8 groups and a state of 128, `inner` is 4096 and in_proj has 64 + 2 x
      // (4096 + 1024) = 10304 rows, which is 161 x 64 and meets the row rule.
      add_pack_group(groups, mixer, "in_proj", c.mamba_num_heads + 2 * (inner + c.n_groups * c.ssm_state_size), H);
      add_pack_group(groups, mixer, "out_proj", H, inner);
      break;
    }
    case NhLayerKind::attention:
      // The three projections share the input width H, so they can form one group although their
      // rows may differ. o_proj has another column count and needs its own.
      add_pack_group(groups, mixer,
                     {{"q_proj", c.head_dim * c.num_attention_heads},
                      {"k_proj", c.head_dim * c.num_key_value_heads},
                      {"v_proj", c.head_dim * c.num_key_value_heads}},
                     H);
      add_pack_group(groups, mixer, "o_proj", H, c.head_dim * c.num_attention_heads);
      break;
    case NhLayerKind::moe:
      add_pack_group(groups, mixer, "fc1_latent_proj", c.moe_latent_size, H);
      add_pack_group(groups, mixer, "fc2_latent_proj", H, c.moe_latent_size);
      add_pack_group(groups, mixer + ".shared_experts", "up_proj", c.moe_shared_expert_intermediate_size, H);
      add_pack_group(groups, mixer + ".shared_experts", "down_proj", H, c.moe_shared_expert_intermediate_size);
      break;
  }
  return groups;
}

// Gives an empty list for a layer without experts, so a caller need not test the kind first. The
// up and down matrices have rows and columns swapped, so each is its own group.
std::vector<PackGroup> nh_expert_pack_groups(const NemotronHConfig& c, uint64_t layer) {
  std::vector<PackGroup> groups;
  if (c.layer_kinds[layer] != NhLayerKind::moe) return groups;
  const std::string experts = layer_prefix(c.weight_prefix, layer) + ".mixer.experts";
  for (uint64_t e = 0; e < c.n_routed_experts; ++e) {
    const std::string p = experts + "." + std::to_string(e);
    groups.push_back({p + ".up_proj", {{p + ".up_proj.weight", c.moe_intermediate_size}}, c.moe_latent_size});
    groups.push_back({p + ".down_proj", {{p + ".down_proj.weight", c.moe_latent_size}}, c.moe_intermediate_size});
  }
  return groups;
}

std::vector<PackGroup> nh_pack_groups(const NemotronHConfig& c) {
  std::vector<PackGroup> groups;
  // Layers ascend, a layer's own groups come before those of its experts, and the whole-model
  // groups close the list.
  for (uint64_t i = 0; i < c.layer_kinds.size(); ++i) {
    for (PackGroup& g : nh_layer_pack_groups(c, i)) groups.push_back(std::move(g));
    for (PackGroup& g : nh_expert_pack_groups(c, i)) groups.push_back(std::move(g));
  }
  add_whole_model_groups(groups, c.weight_prefix + "embeddings.weight", c.vocab_size, c.hidden_size,
                         c.tie_word_embeddings);
  return groups;
}

// Lists the tensors that are plain whatever their size; nh_plain_tensors adds the matrices that
// fail packable. An attention layer has only its norm here.
std::vector<TensorSpec> nh_layer_specs(const NemotronHConfig& c, uint64_t layer) {
  const std::string p = layer_prefix(c.weight_prefix, layer);
  std::vector<TensorSpec> specs{{p + ".norm.weight", {c.hidden_size}, "BF16"}};
  switch (c.layer_kinds[layer]) {
    case NhLayerKind::mamba: {
      // With 64 heads of 64, 8 groups and a state of 128 this is 4096 + 2 x 8 x 128 = 6144
      // channels.
      const uint64_t conv = c.mamba_num_heads * c.mamba_head_dim + 2 * c.n_groups * c.ssm_state_size;
      specs.push_back({p + ".mixer.conv1d.weight", {conv, 1, c.conv_kernel}, "BF16"});
      specs.push_back({p + ".mixer.conv1d.bias", {conv}, "BF16"});
      specs.push_back({p + ".mixer.A_log", {c.mamba_num_heads}, "BF16"});
      specs.push_back({p + ".mixer.D", {c.mamba_num_heads}, "BF16"});
      specs.push_back({p + ".mixer.dt_bias", {c.mamba_num_heads}, "BF16"});
      specs.push_back({p + ".mixer.norm.weight", {c.mamba_num_heads * c.mamba_head_dim}, "BF16"});
      break;
    }
    case NhLayerKind::attention: break;
    case NhLayerKind::moe:
      specs.push_back({p + ".mixer.gate.weight", {c.n_routed_experts, c.hidden_size}, "BF16"});
      specs.push_back({p + ".mixer.gate.e_score_correction_bias", {c.n_routed_experts}, "F32"});
      break;
  }
  return specs;
}

std::vector<TensorSpec> nh_plain_tensors(const NemotronHConfig& c) {
  std::vector<TensorSpec> specs;
  for (uint64_t i = 0; i < c.layer_kinds.size(); ++i) {
    for (TensorSpec& s : nh_layer_specs(c, i)) specs.push_back(std::move(s));
    add_unpackable(specs, nh_layer_pack_groups(c, i));
    add_unpackable(specs, nh_expert_pack_groups(c, i));
  }
  specs.push_back({c.weight_prefix + "norm_f.weight", {c.hidden_size}, "BF16"});
  return specs;
}

namespace {

std::vector<PackGroup> qwen35_layer_groups(const Qwen35Config& c, uint64_t layer) {
  std::vector<PackGroup> groups;
  const std::string p = layer_prefix(c.weight_prefix, layer);
  const uint64_t H = c.hidden_size;
  if (c.attention_layers[layer]) {
    // q_proj has twice the rows that o_proj has columns: 16 heads of 256 give 8192 rows against
    // 4096 columns.
    add_pack_group(groups, p + ".self_attn",
                   {{"q_proj", 2 * c.num_attention_heads * c.head_dim},
                    {"k_proj", c.num_key_value_heads * c.head_dim},
                    {"v_proj", c.num_key_value_heads * c.head_dim}},
                   H);
    add_pack_group(groups, p + ".self_attn", "o_proj", H, c.num_attention_heads * c.head_dim);
  } else {
    const uint64_t value = c.linear_num_value_heads * c.linear_value_head_dim;
    // 32 value heads and 16 key heads, all of 128 channels, give 4096 + 2 x 2048 = 8192 rows.
    const uint64_t qkv = value + 2 * c.linear_num_key_heads * c.linear_key_head_dim;
    add_pack_group(groups, p + ".linear_attn", {{"in_proj_qkv", qkv}, {"in_proj_z", value}}, H);
    // Each matrix has one row per value head. With 32 heads the row rule fails and both end up in
    // the plain list; 64 heads would meet it.
    add_pack_group(groups, p + ".linear_attn", {{"in_proj_b", c.linear_num_value_heads}, {"in_proj_a", c.linear_num_value_heads}},
                   H);
    add_pack_group(groups, p + ".linear_attn", "out_proj", H, value);
  }
  add_pack_group(groups, p + ".mlp", {{"gate_proj", c.intermediate_size}, {"up_proj", c.intermediate_size}}, H);
  add_pack_group(groups, p + ".mlp", "down_proj", H, c.intermediate_size);
  return groups;
}

}  // namespace

std::vector<PackGroup> qwen35_pack_groups(const Qwen35Config& c) {
  std::vector<PackGroup> groups;
  for (uint64_t i = 0; i < c.attention_layers.size(); ++i)
    for (PackGroup& g : qwen35_layer_groups(c, i)) groups.push_back(std::move(g));
  add_whole_model_groups(groups, c.weight_prefix + "embed_tokens.weight", c.vocab_size, c.hidden_size,
                         c.tie_word_embeddings);
  return groups;
}

std::vector<TensorSpec> qwen35_plain_tensors(const Qwen35Config& c) {
  std::vector<TensorSpec> specs;
  const uint64_t H = c.hidden_size;
  for (uint64_t i = 0; i < c.attention_layers.size(); ++i) {
    const std::string p = layer_prefix(c.weight_prefix, i);
    specs.push_back({p + ".input_layernorm.weight", {H}, "BF16"});
    specs.push_back({p + ".post_attention_layernorm.weight", {H}, "BF16"});
    if (c.attention_layers[i]) {
      specs.push_back({p + ".self_attn.q_norm.weight", {c.head_dim}, "BF16"});
      specs.push_back({p + ".self_attn.k_norm.weight", {c.head_dim}, "BF16"});
    } else {
      // The same sum as the rows of in_proj_qkv in qwen35_layer_groups, so the two must change
      // together.
      const uint64_t conv =
          c.linear_num_value_heads * c.linear_value_head_dim + 2 * c.linear_num_key_heads * c.linear_key_head_dim;
      specs.push_back({p + ".linear_attn.conv1d.weight", {conv, 1, c.linear_conv_kernel_dim}, "BF16"});
      specs.push_back({p + ".linear_attn.A_log", {c.linear_num_value_heads}, "F32"});
      specs.push_back({p + ".linear_attn.dt_bias", {c.linear_num_value_heads}, "BF16"});
      // Sized by the channels of one head, whereas the mamba norm in nh_layer_specs spans all
      // heads.
      specs.push_back({p + ".linear_attn.norm.weight", {c.linear_value_head_dim}, "F32"});
    }
    add_unpackable(specs, qwen35_layer_groups(c, i));
  }
  specs.push_back({c.weight_prefix + "norm.weight", {H}, "BF16"});
  return specs;
}

// Works on groups, not specs: it copies the packable ones in their order and leaves the input as
// it was.
std::vector<PackGroup> filter_specs(const std::vector<PackGroup>& groups) {
  std::vector<PackGroup> out;
  for (const PackGroup& g : groups)
    if (g.packable()) out.push_back(g);
  return out;
}

// Picks a replacement for the requested layout; no value means that none applies. For i4, an
// expert's down_proj gets i4r, its up_proj gets no replacement, and a matrix outside the experts
// gets i6.
std::optional<Layout> nh_tensor_layout(Layout layout, std::string_view group_name) {
  // The dots matter: a name with .mixer.shared_experts. does not contain this text, so shared
  // experts count as ordinary matrices.
  const bool expert = group_name.find(".mixer.experts.") != std::string_view::npos;
  if (!expert && (layout == Layout::i4 || layout == Layout::hb)) return Layout::i6;
  if (expert && group_name.size() >= 10 && group_name.ends_with(".down_proj")) {
    if (layout == Layout::i6) return Layout::i6r;
    if (layout == Layout::i5) return Layout::i5r;
    if (layout == Layout::i4) return Layout::i4r;
  }
  return std::nullopt;
}

namespace {

std::string strip_weight(std::string_view name) {
  if (name.ends_with(".weight")) name.remove_suffix(7);
  return std::string(name);
}

}  // namespace

// On success the result is the number of visual and mtp tensors that were passed over; these are
// neither expected nor reported as unknown.
Result<uint64_t, std::string> check_tensor_inventory(const Qwen35Config& config,
                                                     const std::vector<PresentTensor>& present,
                                                     const std::unordered_set<std::string>& pack_names) {
  std::vector<TensorSpec> expected;
  // A matrix that a pack replaces is not expected as a plain tensor. Pack names lack the .weight
  // ending, so it is stripped before the lookup.
  for (const PackGroup& g : filter_specs(qwen35_pack_groups(config)))
    for (const GroupMember& m : g.members)
      if (!pack_names.count(strip_weight(m.name))) expected.push_back({m.name, {m.rows, g.cols}, "BF16"});
  for (TensorSpec& s : qwen35_plain_tensors(config)) expected.push_back(std::move(s));

  std::vector<std::string> problems = compare_specs(expected, present);
  std::unordered_set<std::string> expected_names;
  for (const TensorSpec& s : expected) expected_names.insert(s.name);
  std::unordered_set<std::string> allowed;
  // A pack's own tensors are allowed by name, so the loop below does not report them as unknown.
  for (const std::string& p : pack_names)
    for (const char* member : {".pelk_data", ".pelk_blocks", ".pelk_block_base"}) allowed.insert(p + member);
  uint64_t skipped = 0;
  for (const PresentTensor& t : present) {
    // A tensor with an expected name but a wrong shape is already in `problems` through
    // compare_specs, so it must not be reported again as unknown.
    if (expected_names.count(t.name) || allowed.count(t.name)) continue;
    if (t.name.starts_with("model.visual.") || t.name.starts_with("mtp.")) {
      ++skipped;
      continue;
    }
    problems.push_back(t.name + ": not a tensor of this model");
  }
  if (auto message = problems_to_error(problems)) return err(std::move(*message));
  return skipped;
}

std::vector<PresentTensor> list_checkpoint_tensors(const Checkpoint& checkpoint) {
  std::vector<PresentTensor> out;
  for (const SafetensorsFile& f : checkpoint.files)
    for (const SafetensorsTensor& t : f.tensors) out.push_back({t.name, t.dtype, t.shape});
  return out;
}

// Problems come in the order of `expected`, and tensors beyond it are ignored. The map's keys and
// pointers refer into `present`, which must not change meanwhile.
std::vector<std::string> compare_specs(const std::vector<TensorSpec>& expected,
                                       const std::vector<PresentTensor>& present) {
  std::unordered_map<std::string_view, const PresentTensor*> by_name;
  // emplace keeps the first entry of a name, so a later duplicate is not compared.
  for (const PresentTensor& t : present) by_name.emplace(t.name, &t);
  std::vector<std::string> problems;
  for (const TensorSpec& s : expected) {
    auto it = by_name.find(s.name);
    if (it == by_name.end()) {
      problems.push_back("no " + s.name);
      continue;
    }
    const PresentTensor& t = *it->second;
    // BF16 is accepted where F32 is wanted, but not the reverse; the shape must match exactly in
    // both cases.
    const bool dtype_ok = t.dtype == s.dtype || (t.dtype == "BF16" && std::string_view(s.dtype) == "F32");
    if (!dtype_ok || t.shape != s.shape)
      problems.push_back(s.name + ": " + t.dtype + " " + shape_list_text(t.shape) + ", where " + s.dtype + " " +
                         shape_list_text(s.shape) + " is wanted");
  }
  return problems;
}

// An empty list gives no value, which check_tensor_inventory takes as success. Ten problems give
// the first 8 joined by semicolons, then "(and 2 more)".
std::optional<std::string> problems_to_error(const std::vector<std::string>& problems) {
  if (problems.empty()) return std::nullopt;
  std::string message;
  for (size_t i = 0; i < problems.size() && i < 8; ++i) {
    if (i) message += "; ";
    message += problems[i];
  }
  if (problems.size() > 8) message += " (and " + std::to_string(problems.size() - 8) + " more)";
  return message;
}

}  // namespace pelk
