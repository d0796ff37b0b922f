/*
 * Compares the tensors a checkpoint stores with those the configuration calls for, without reading
 * any data. Both checks build their expected list from plain_specs and the model's plain tensors,
 * then leave the comparison to compare_specs. Only the whole-model check goes on to refuse stored
 * tensors that nothing accounts for.
 */
#include "models/nemotron/checks.h"

#include <string_view>

namespace pelk {

namespace {

// The packed set names matrices without the suffix, so "a.weight" is looked up as "a"; other names
// pass unchanged.
std::string without_weight(std::string_view name) {
  if (name.ends_with(".weight")) name.remove_suffix(7);
  return std::string(name);
}

}  // namespace

std::vector<TensorSpec> plain_specs(const std::vector<PackGroup>& specs,
                                    const std::unordered_set<std::string>& packed) {
  std::vector<TensorSpec> out;
  // Members of a group share its column count but have their own row counts.
  for (const PackGroup& g : specs)
    for (const GroupMember& m : g.members)
      if (!packed.count(without_weight(m.name))) out.push_back({m.name, {m.rows, g.cols}, "BF16"});
  return out;
}

std::optional<std::string> check_nh_checkpoint(const NemotronHConfig& config, const std::vector<PresentTensor>& present,
                                               const std::unordered_set<std::string>& packed) {
  std::vector<TensorSpec> expected = plain_specs(filter_specs(nh_pack_groups(config)), packed);
  for (TensorSpec& s : nh_plain_tensors(config)) expected.push_back(std::move(s));
  std::vector<std::string> problems = compare_specs(expected, present);
  // Missing or mismatched tensors are reported alone; the search for foreign tensors runs only
  // when there are none, so it starts with an empty list.
  if (!problems.empty()) return problems_to_error(problems);

  std::unordered_set<std::string> accepted;
  for (const TensorSpec& s : expected) accepted.insert(s.name);
  // The pieces of a packed matrix are allowed here, not required: a missing one is not noticed by
  // this check.
  for (const std::string& n : packed)
    for (const char* member : {".pelk_data", ".pelk_blocks", ".pelk_block_base", ".pelk_codebook"})
      accepted.insert(n + member);
  // The rotation signs are likewise optional, and only a moe layer may have them.
  for (uint64_t i = 0; i < config.layer_kinds.size(); ++i)
    if (config.layer_kinds[i] == NhLayerKind::moe)
      accepted.insert(config.weight_prefix + "layers." + std::to_string(i) + ".mixer.pelk_rot_signs");
  for (const PresentTensor& t : present) {
    if (accepted.count(t.name) || t.name.starts_with("mtp.")) continue;  // mtp.: a prediction head not read
    problems.push_back(t.name + ": not a tensor of this model");
  }
  return problems_to_error(problems);
}

std::optional<std::string> check_nh_layers(const NemotronHConfig& config, const std::vector<uint64_t>& layers,
                                           const std::vector<PresentTensor>& present,
                                           const std::unordered_set<std::string>& packed) {
  // Groups of all the listed layers are gathered first, so that one comparison reports on them
  // together.
  std::vector<PackGroup> specs;
  for (uint64_t i : layers)
    for (PackGroup& g : nh_layer_pack_groups(config, i)) specs.push_back(std::move(g));
  std::vector<TensorSpec> expected = plain_specs(specs, packed);
  for (uint64_t i : layers)
    for (TensorSpec& s : nh_layer_specs(config, i)) expected.push_back(std::move(s));
  return problems_to_error(compare_specs(expected, present));
}

}  // namespace pelk
