// What a save holds beside its weights, as its runners read it: the format tag that names its
// layout, and the small files (config.json, the tokenizer's and the generation configuration).
// The package's verify judges them by the same rules and in the same words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "packer/json.h"

namespace pelk {

// The format tag agrees with the manifest's "layout" and with its packs' layouts and words (the
// old formats' mma packs are of the old encoding); none when it does.
std::optional<std::string> format_label_fault(const JsonValue& manifest);

// A tensor of the save by its name and shape (a pack's member, or a tensor kept as it is).
using TensorShape = std::pair<std::string, std::vector<uint64_t>>;

// The small files of the save in `dir`: config.json is there, parses and agrees with the tensors
// (its layers, hidden and vocabulary sizes); every other JSON file among them parses; a
// tokenizer_config.json has the tokenizer's files beside it. None when all hold.
std::optional<std::string> companion_fault(const std::string& dir, const std::vector<TensorShape>& tensors);

// The configuration's layers and sizes are those of the tensors; `config` is config.json's
// object (its text_config when that holds the language model's numbers is looked at instead).
std::optional<std::string> config_fault(const std::string& config_path, const JsonValue& config,
                                        std::vector<TensorShape> tensors);

}  // namespace pelk
